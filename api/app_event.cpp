#include "api/app_event.hpp"

#include "core/json_writer.hpp"

namespace qm::api {

namespace {

using core::json::Writer;

void write_strings(Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

void write_state(Writer& w, const SyncState& state) {
  w.begin_object();
  w.key("kind");
  switch (state.kind) {
    case SyncState::Kind::idle:
      w.string("idle");
      break;
    case SyncState::Kind::syncing:
      w.string("syncing");
      w.key("step");
      w.string(state.text);
      break;
    case SyncState::Kind::failed:
      w.string("failed");
      w.key("message");
      w.string(state.text);
      break;
    case SyncState::Kind::needsSignIn:
      w.string("needsSignIn");
      w.key("message");
      w.string(state.text);
      break;
  }
  w.end_object();
}

void text_field(Writer& w, const char* key, const std::string& value) {
  w.key(key);
  w.string(value);
}

struct EventWriter {
  Writer& w;
  void kind(const char* name) {
    w.key("kind");
    w.string(name);
  }
  void operator()(const event::Accounts& e) {
    kind("accounts");
    w.key("states");
    w.begin_array();
    for (const auto& [id, state] : e.states) {
      w.begin_object();
      text_field(w, "accountId", id);
      w.key("state");
      write_state(w, state);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const event::MailboxChanged& e) {
    kind("mailboxChanged");
    text_field(w, "accountId", e.accountId);
  }
  void operator()(const event::NewMail& e) {
    kind("newMail");
    text_field(w, "accountId", e.accountId);
    w.key("messageIds");
    write_strings(w, e.messageIds);
  }
  void operator()(const event::OutboxChanged&) { kind("outboxChanged"); }
  void operator()(const event::Sent& e) {
    kind("sent");
    text_field(w, "draftId", e.draftId);
  }
  void operator()(const event::SendWaiting& e) {
    kind("sendWaiting");
    text_field(w, "draftId", e.draftId);
    text_field(w, "message", e.message);
    w.key("announce");
    w.boolean(e.announce);
  }
  void operator()(const event::SendFailed& e) {
    kind("sendFailed");
    text_field(w, "draftId", e.draftId);
    text_field(w, "message", e.message);
  }
  void operator()(const event::ComposeMailto& e) {
    kind("composeMailto");
    text_field(w, "url", e.url);
  }
  void operator()(const event::OpenThread& e) {
    kind("openThread");
    text_field(w, "threadId", e.threadId);
  }
  void operator()(const event::InsightsChanged& e) {
    kind("insightsChanged");
    w.key("threadIds");
    write_strings(w, e.threadIds);
  }
  void operator()(const event::IntelligenceChanged&) { kind("intelligenceChanged"); }
};

}  // namespace

std::string to_json(const SyncState& state) {
  Writer w;
  write_state(w, state);
  return w.take();
}

std::string to_json(const AppEvent& event) {
  Writer w;
  w.begin_object();
  std::visit(EventWriter{w}, event.value);
  w.end_object();
  return w.take();
}

}  // namespace qm::api
