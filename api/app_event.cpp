/*
 * Turns app events and sync states into JSON text. to_json for an event visits the variant it
 * holds; the matching handler opens the object with tag and adds its fields, and one shared
 * end_object afterwards closes it. Nested states go through their own functions but the same
 * Writer, so the calls must come in exactly the order of the output. Keys appear in the order they
 * are written, and tests compare the whole text, so moving a line changes the result.
 */
#include "api/app_event.hpp"

#include "core/json_writer.hpp"

namespace qm::api {

namespace {

using core::json::Writer;

// Joins several lambdas into one callable, so that std::visit picks the handler by the type held.
// There is no catch-all handler in the uses below: an alternative that none of them accepts stops
// the build instead of being skipped.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Writes a value only, so the caller must have written its key. A missing text becomes null, which
// keeps it apart from an empty one.
void opt_string(Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// An empty list comes out as [], not as null.
void strings(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Leaves the object open so that the caller can add fields; whoever calls it must see to the
// matching end_object. It also makes "kind" the first key.
void tag(Writer& w, const char* kind) {
  w.begin_object();
  w.key("kind");
  w.string(kind);
}

// The one JSON form of a sync state, the account views' too.
void write_sync_state(Writer& w, const SyncState& s) { core::json::write_value(w, s); }

// The switch has no default, so compilers can warn when a new step lacks a name. A value that no
// case covers falls through to "check".
const char* step_name(UpdateState::FailedStep s) {
  switch (s) {
    case UpdateState::FailedStep::check: return "check";
    case UpdateState::FailedStep::download: return "download";
    case UpdateState::FailedStep::verify: return "verify";
    case UpdateState::FailedStep::install: return "install";
  }
  return "check";
}

// These names are part of the JSON, so renaming one changes what readers of the event receive. A
// value without a case reads as "notConfigured".
const char* reason_name(UpdateState::UnavailableReason r) {
  switch (r) {
    case UpdateState::UnavailableReason::testOnly: return "testOnly";
    case UpdateState::UnavailableReason::noTray: return "noTray";
    case UpdateState::UnavailableReason::notHere: return "notHere";
    case UpdateState::UnavailableReason::notConfigured: return "notConfigured";
    case UpdateState::UnavailableReason::store: return "store";
  }
  return "notConfigured";
}

// Writes one complete object, so it can stand wherever a value is due, such as after the "state"
// key of updateChanged.
void write_update_state(Writer& w, const UpdateState& s) {
  std::visit(Overload{
                 [&](const UpdateState::Idle&) { tag(w, "idle"); },
                 [&](const UpdateState::Checking&) { tag(w, "checking"); },
                 [&](const UpdateState::UpToDate&) { tag(w, "upToDate"); },
                 [&](const UpdateState::Downloading& v) { tag(w, "downloading"); w.key("version"); w.string(v.version); },
                 [&](const UpdateState::Ready& v) {
                   tag(w, "ready");
                   w.key("version");
                   w.string(v.version);
                   w.key("notes");
                   // The key is there even when the version has no notes; its value is then null.
                   opt_string(w, v.notes);
                 },
                 [&](const UpdateState::Installing& v) { tag(w, "installing"); w.key("version"); w.string(v.version); },
                 [&](const UpdateState::Failed& v) {
                   tag(w, "failed");
                   w.key("step");
                   w.string(step_name(v.step));
                   w.key("detail");
                   w.string(v.detail);
                 },
                 [&](const UpdateState::Unavailable& v) { tag(w, "unavailable"); w.key("reason"); w.string(reason_name(v.reason)); },
             },
             s.value);
  // Closes the object that tag opened in whichever handler ran. A handler that closed it too would
  // end the enclosing object early.
  w.end_object();
}

}  // namespace

// Gives a state on its own in the same form that it has inside an accounts event, since both use
// write_sync_state.
std::string to_json(const SyncState& state) {
  Writer w;
  write_sync_state(w, state);
  return w.take();
}

std::string to_json(const AppEvent& e) {
  Writer w;
  // Writes a key and its text together, for fields that can't be missing. Optional ones write
  // their key first and then call opt_string.
  const auto str = [&](const char* key, const std::string& value) {
    w.key(key);
    w.string(value);
  };
  std::visit(Overload{
                 [&](const event::Accounts& v) {
                   tag(w, "accounts");
                   w.key("states");
                   w.begin_array();
                   // The states keep the order of the event's list; nothing is sorted here. With
                   // no states the result is {"kind":"accounts","states":[]}.
                   for (const auto& s : v.states) {
                     w.begin_object();
                     str("accountId", s.accountId);
                     w.key("state");
                     write_sync_state(w, s.state);
                     w.end_object();
                   }
                   w.end_array();
                 },
                 [&](const event::MailboxChanged& v) { tag(w, "mailboxChanged"); str("accountId", v.accountId); },
                 [&](const event::NewMail& v) {
                   tag(w, "newMail");
                   str("accountId", v.accountId);
                   w.key("messageIds");
                   strings(w, v.messageIds);
                 },
                 [&](const event::OutboxChanged&) { tag(w, "outboxChanged"); },
                 [&](const event::Sent& v) { tag(w, "sent"); str("draftId", v.draftId); },
                 [&](const event::SendWaiting& v) {
                   tag(w, "sendWaiting");
                   str("draftId", v.draftId);
                   str("message", v.message);
                   w.key("announce");
                   w.boolean(v.announce);
                 },
                 [&](const event::SendFailed& v) {
                   tag(w, "sendFailed");
                   str("draftId", v.draftId);
                   str("message", v.message);
                 },
                 [&](const event::ComposeMailto& v) { tag(w, "composeMailto"); str("url", v.url); },
                 [&](const event::ReplyReminder& v) {
                   tag(w, "replyReminder");
                   w.key("threadId");
                   opt_string(w, v.threadId);
                   str("messageId", v.messageId);
                   str("accountId", v.accountId);
                   str("subject", v.subject);
                   w.key("recipient");
                   // The key is already written, so each branch must write exactly one value: an
                   // object with name and address, or null.
                   if (v.recipient) {
                     w.begin_object();
                     str("name", v.recipient->name);
                     str("address", v.recipient->address);
                     w.end_object();
                   } else {
                     w.null();
                   }
                   w.key("sentAtMs");
                   // Written as a signed number, so a negative time keeps its sign.
                   w.signed_integer(v.sentAtMs);
                   w.key("automatic");
                   w.boolean(v.automatic);
                 },
                 [&](const event::OpenThread& v) { tag(w, "openThread"); str("threadId", v.threadId); },
                 [&](const event::NewMessage&) { tag(w, "newMessage"); },
                 [&](const event::OpenSettings&) { tag(w, "openSettings"); },
                 [&](const event::UpdateChanged& v) {
                   tag(w, "updateChanged");
                   w.key("state");
                   // The inner object is opened and closed in there, with a "kind" of its own; the
                   // outer one stays open until after the visit.
                   write_update_state(w, v.state);
                 },
                 [&](const event::AiDraft& v) {
                   tag(w, "aiDraft");
                   str("requestId", v.requestId);
                   str("subject", v.subject);
                   str("body", v.body);
                   w.key("finished");
                   w.boolean(v.finished);
                   w.key("error");
                   // Separate from "finished": both keys are in each aiDraft event, and the error
                   // is null when there is none.
                   opt_string(w, v.error);
                 },
                 [&](const event::InsightsChanged& v) {
                   tag(w, "insightsChanged");
                   w.key("threadIds");
                   strings(w, v.threadIds);
                 },
                 [&](const event::IntelligenceChanged&) { tag(w, "intelligenceChanged"); },
                 [&](const event::MorningBrief& v) {
                   tag(w, "morningBrief");
                   str("day", v.day);
                   w.key("written");
                   opt_string(w, v.written);
                   w.key("counts");
                   w.begin_object();
                   // Each name stands beside its number, so the loop can't pair them wrongly. The
                   // row order is the key order in the JSON, and a count of zero is written like
                   // the others.
                   const std::pair<const char*, std::uint32_t> counts[] = {
                       {"needsReply", v.counts.needsReply}, {"meetings", v.counts.meetings},
                       {"deadlines", v.counts.deadlines},   {"waitingOn", v.counts.waitingOn},
                       {"parcels", v.counts.parcels},       {"trips", v.counts.trips}};
                   for (const auto& [key, n] : counts) {
                     w.key(key);
                     w.unsigned_integer(n);
                   }
                   w.end_object();
                 },
                 [&](const event::OpenToday&) { tag(w, "openToday"); },
                 [&](const event::ComposeShared& v) { tag(w, "composeShared"); str("shareId", v.shareId); },
                 [&](const event::QuitRequested&) { tag(w, "quitRequested"); },
             },
             e.value);
  // Ends the object for every kind of event. Those without fields consist of the tag alone, such
  // as {"kind":"openToday"}.
  w.end_object();
  return w.take();
}

}  // namespace qm::api
