// qm-dev store call: runs one operation of the sync engine's or the outbox's store interface
// on a data folder, with its arguments as one JSON object, and prints the answer as JSON.
// Times are RFC 3339 texts given in the arguments ("now", "at", "cutOff", ...), never the
// clock, so a run is repeatable.
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"

namespace qm::dev {
// One entry of a server flag map, and one destination UID of a move, as this tool reads them.
struct FlagEntry {
  std::uint32_t uid = 0;
  // These three are copied by position into the store's flag value in flag_map, so their order
  // there matters, not here. A flag that nothing is read into stays false.
  bool seen = false;
  bool flagged = false;
  bool answered = false;
};
// The new UIDs of a move are read as a list of these pairs, which uid_map turns into the map that
// record_moves takes.
struct NewUid {
  std::string messageID;
  std::uint32_t uid = 0;
};
}  // namespace qm::dev

// The JSON forms of the records passing through the interfaces, for this tool only.
template <>
struct qm::core::json::Record<qm::mime::MessageHeader> {
  using R = qm::mime::MessageHeader;
  // The record specializations stand at global scope because a specialization has to be declared
  // in a namespace enclosing its template. That is why qm::dev is closed above and opened again
  // below them.
  static constexpr std::string_view name = "MessageHeader";
  // The JSON keys are not the member names: "messageId" is read into message_id, for instance. The
  // spelling also differs between records, with "messageId" here but "messageID" in SyncMessage
  // and NewUid, so a key cannot simply be carried from one to the other.
  static constexpr auto fields = std::tuple{
      field("uid", &R::uid),         field("messageId", &R::message_id),
      field("inReplyTo", &R::in_reply_to), defaulted("references", &R::references),
      defaulted("subject", &R::subject), defaulted("from", &R::from),
      defaulted("to", &R::to),       defaulted("cc", &R::cc),
      field("date", &R::date),       defaulted("isSeen", &R::is_seen),
      defaulted("isFlagged", &R::is_flagged), defaulted("isAnswered", &R::is_answered),
      defaulted("isBulk", &R::is_bulk), field("listId", &R::list_id)};
};

// Each specialization has to be declared before the first code that would instantiate Record for
// its type. They therefore come ahead of Args and answer, whose templates read and write these
// records.
template <>
struct qm::core::json::Record<qm::mime::FetchedAttachment> {
  using R = qm::mime::FetchedAttachment;
  static constexpr std::string_view name = "FetchedAttachment";
  static constexpr auto fields =
      std::tuple{field("filename", &R::filename), field("mimeType", &R::mime_type), field("contentId", &R::content_id),
                 field("data", &R::data), defaulted("section", &R::section), defaulted("size", &R::size),
                 defaulted("isInline", &R::is_inline)};
};

template <>
struct qm::core::json::Record<qm::mime::ParsedBody> {
  using R = qm::mime::ParsedBody;
  static constexpr std::string_view name = "ParsedBody";
  static constexpr auto fields =
      std::tuple{field("text", &R::text), field("html", &R::html), defaulted("textExpected", &R::text_expected),
                 defaulted("attachments", &R::attachments), field("calendar", &R::calendar)};
};

template <>
struct qm::core::json::Record<qm::store::Folder> {
  using R = qm::store::Folder;
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{
      field("id", &R::id), field("accountID", &R::accountID), field("name", &R::name), field("role", &R::role),
      defaulted("uidValidity", &R::uidValidity), defaulted("highestUID", &R::highestUID),
      field("lastSyncedAt", &R::lastSyncedAt), defaulted("historyComplete", &R::historyComplete),
      field("backfillBelowUID", &R::backfillBelowUID), defaulted("olderOnServer", &R::olderOnServer)};
};

template <>
struct qm::core::json::Record<qm::store::ListedFolder> {
  using R = qm::store::ListedFolder;
  static constexpr std::string_view name = "ListedFolder";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("role", &R::role)};
};

// Read whole, as the elements of "pushed" in clear_pending_flags and of "carriedOut" in
// record_moves. Those operations take full records and not just message ids.
template <>
struct qm::core::json::Record<qm::store::SyncMessage> {
  using R = qm::store::SyncMessage;
  static constexpr std::string_view name = "SyncMessage";
  static constexpr auto fields = std::tuple{
      field("id", &R::id), field("accountID", &R::accountID), field("folderID", &R::folderID),
      field("messageID", &R::messageID), field("pendingAction", &R::pendingAction),
      field("movedToFolder", &R::movedToFolder), field("movedToUID", &R::movedToUID), field("uid", &R::uid),
      defaulted("isSeen", &R::isSeen), defaulted("isFlagged", &R::isFlagged), defaulted("isBodyLoaded", &R::isBodyLoaded)};
};

template <>
struct qm::core::json::Record<qm::store::UidRange> {
  using R = qm::store::UidRange;
  static constexpr std::string_view name = "UidRange";
  static constexpr auto fields = std::tuple{field("first", &R::first), field("last", &R::last)};
};

// JSON object keys are texts while a UID is a number, so a flag map travels as a list of entries
// such as [{"uid":5,"seen":true}] and flag_map builds the real map from it.
template <>
struct qm::core::json::Record<qm::dev::FlagEntry> {
  using R = qm::dev::FlagEntry;
  static constexpr std::string_view name = "FlagEntry";
  static constexpr auto fields = std::tuple{field("uid", &R::uid), defaulted("seen", &R::seen),
                                            defaulted("flagged", &R::flagged), defaulted("answered", &R::answered)};
};

template <>
struct qm::core::json::Record<qm::dev::NewUid> {
  using R = qm::dev::NewUid;
  static constexpr std::string_view name = "NewUid";
  static constexpr auto fields = std::tuple{field("messageID", &R::messageID), field("uid", &R::uid)};
};

template <>
struct qm::core::json::Record<qm::store::ServerDraftCopy> {
  using R = qm::store::ServerDraftCopy;
  static constexpr std::string_view name = "ServerDraftCopy";
  static constexpr auto fields = std::tuple{field("accountID", &R::accountID), field("folderID", &R::folderID),
                                            field("uidValidity", &R::uidValidity), field("uid", &R::uid)};
};

// No operation takes this as an argument, and the same holds for RecordedDraftCopy below; the
// forms serve for writing answers.
template <>
struct qm::core::json::Record<qm::store::DeletedDraft> {
  using R = qm::store::DeletedDraft;
  static constexpr std::string_view name = "DeletedDraft";
  static constexpr auto fields = std::tuple{field("deleted", &R::deleted), field("copy", &R::copy)};
};

template <>
struct qm::core::json::Record<qm::store::RecordedDraftCopy> {
  using R = qm::store::RecordedDraftCopy;
  static constexpr std::string_view name = "RecordedDraftCopy";
  static constexpr auto fields = std::tuple{field("stored", &R::stored), field("previous", &R::previous)};
};

namespace qm::dev {
namespace {

namespace json = core::json;
using store::SyncStoreResult;

// An argument that is missing or of the wrong form; its text says which.
struct BadArgument {
  // Thrown by Args and caught in cmd_call. Operations read their arguments before the one store
  // call they make, so when this is thrown that call has not begun.
  std::string text;
};

// Typed access to the argument object by key. It relies on keys and items running in parallel,
// entry i of one belonging to entry i of the other, and cmd_call makes one only after checking
// that the value is an object. Keys the operation does not ask for are not looked at, so a
// misspelled one shows up only as the missing argument it should have been, or not at all where
// get_or is used.
class Args {
 public:
  explicit Args(json::Value v) : v_(std::move(v)) {}
  template <class T>
  T get(std::string_view key) const {
    // A linear search in which the first matching key decides.
    for (std::size_t i = 0; i < v_.keys.size(); ++i) {
      if (v_.keys[i] != key) continue;
      // The conversion to T is also the check of the argument's form. A failure is reported with
      // the key in front, so a bad limit reads "limit" in quotes, a colon and then the reader's
      // own message.
      auto read = json::read_tree<T>(v_.items[i]);
      if (!read) throw BadArgument{"\"" + std::string(key) + "\": " + read.error().message};
      // The value sits inside a result object, so without the explicit move it would be copied,
      // which counts for long header lists.
      return std::move(*read);
    }
    throw BadArgument{"missing argument \"" + std::string(key) + "\""};
  }
  // As get, with a missing key giving T's empty value.
  template <class T>
  T get_or(std::string_view key) const {
    // Only an absent key gives the empty value. A key that is there goes through get, so a value
    // of the wrong form still throws instead of passing for an absent one.
    for (const auto& k : v_.keys)
      if (k == key) return get<T>(key);
    return T{};
  }

 private:
  json::Value v_;
};

// The answer's JSON, or the failure's text.
using Answer = std::expected<std::string, std::string>;

// Turns a store result into what cmd_call prints. A result without a value becomes the text null,
// so a successful operation still prints valid JSON. The choice has to be if constexpr, because
// write_json(*r) would not compile for void.
template <class T>
Answer answer(SyncStoreResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    return std::string("null");
  else
    return json::write_json(*r);
}

// Being no template, this overload wins over the general one for a UidSet. The set is copied to a
// vector to be written as a plain array of numbers.
Answer answer(SyncStoreResult<store::UidSet> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::write_json(std::vector<std::uint32_t>(r->begin(), r->end()));
}

// Written by hand, without a Record for the pair, giving [{"folderName":"INBOX","message":{...}}]
// for one push and [] for none.
Answer answer(SyncStoreResult<std::vector<store::PendingFlagPush>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  json::Writer w;
  w.begin_array();
  // The names bind to the members by position, so this depends on PendingFlagPush declaring the
  // folder name first and the message second.
  for (const auto& [folder, message] : *r) {
    w.begin_object();
    w.key("folderName");
    w.string(folder);
    w.key("message");
    json::write_value(w, message);
    w.end_object();
  }
  w.end_array();
  return w.text();
}

using Op = std::function<Answer(store::FolderSyncStore&, store::OutboxStore&, const Args&)>;

// Builds the map apply_server_flags takes. A UID given twice keeps its last entry whole, and the
// flags are not merged: 5 with seen, then 5 with flagged, leaves 5 flagged but not seen.
store::ServerFlagMap flag_map(const std::vector<FlagEntry>& entries) {
  store::ServerFlagMap out;
  // The braces fill the flag value by position as seen, flagged, answered. All three are bool, so
  // a changed order would still compile.
  for (const auto& e : entries) out[e.uid] = {e.seen, e.flagged, e.answered};
  return out;
}

// Message ID to new UID, for record_moves. As in flag_map the last entry wins: "a" with 7 and then
// "a" with 9 gives 9.
std::map<std::string, std::uint32_t> uid_map(const std::vector<NewUid>& entries) {
  std::map<std::string, std::uint32_t> out;
  for (const auto& e : entries) out[e.messageID] = e.uid;
  return out;
}

// The table from operation name to the lambda that reads the arguments and makes the store call.
// It is built on the first call and lives until the program ends, so the returned reference and
// iterators into it stay valid. To add an operation, add an entry under a new name: of two entries
// with the same name the map keeps just one, and the compiler does not object.
const std::map<std::string, Op, std::less<>>& operations() {
  using S = store::FolderSyncStore;
  using O = store::OutboxStore;
  using V32 = std::vector<std::uint32_t>;
  using Ids = std::vector<std::string>;
  using Headers = std::vector<mime::MessageHeader>;
  // Every lambda gets both stores so that all fit the one Op type, and leaves the store it does
  // not need unnamed.
  static const std::map<std::string, Op, std::less<>> ops{
      // FolderSyncStore, in its order.
      {"folders", [](S& s, O&, const Args& a) { return answer(s.folders(a.get<std::string>("accountID"))); }},
      {"folder", [](S& s, O&, const Args& a) { return answer(s.folder(a.get<std::string>("folderID"))); }},
      {"upsert_folder",
       [](S& s, O&, const Args& a) {
         // C++ leaves open the order in which a call's arguments are evaluated. With several bad
         // arguments, which one the error names is therefore not fixed.
         return answer(s.upsert_folder(a.get<std::string>("accountID"), a.get<std::vector<store::ListedFolder>>("folders")));
       }},
      {"delete_folder", [](S& s, O&, const Args& a) { return answer(s.delete_folder(a.get<std::string>("folderID"))); }},
      {"reset_folder",
       [](S& s, O&, const Args& a) {
         return answer(s.reset_folder(a.get<std::string>("folderID"), a.get<std::uint32_t>("uidValidity")));
       }},
      {"save_fetched_headers",
       [](S& s, O&, const Args& a) {
         // The folder is passed as a whole Folder record, not as an id as in most operations here.
         // The same goes for save_searched_headers.
         return answer(s.save_fetched_headers(a.get<store::Folder>("folder"), a.get<Headers>("headers")));
       }},
      {"set_backfill_state",
       [](S& s, O&, const Args& a) {
         return answer(s.set_backfill_state(a.get<std::string>("folderID"), a.get<Headers>("headers"),
                                            a.get<std::uint32_t>("serverCount")));
       }},
      {"lower_backfill_mark",
       [](S& s, O&, const Args& a) {
         return answer(s.lower_backfill_mark(a.get<std::string>("folderID"), a.get<Headers>("headers"),
                                             a.get<std::uint32_t>("askedFor")));
       }},
      {"mark_history_complete",
       [](S& s, O&, const Args& a) { return answer(s.mark_history_complete(a.get<std::string>("folderID"))); }},
      {"set_last_synced",
       [](S& s, O&, const Args& a) {
         return answer(s.set_last_synced(a.get<std::string>("folderID"), a.get<core::Instant>("at")));
       }},
      {"message_count", [](S& s, O&, const Args& a) { return answer(s.message_count(a.get<std::string>("folderID"))); }},
      {"flag_refresh_range",
       [](S& s, O&, const Args& a) { return answer(s.flag_refresh_range(a.get<std::string>("folderID"))); }},
      {"newest_uid_range",
       [](S& s, O&, const Args& a) {
         return answer(s.newest_uid_range(a.get<std::string>("folderID"), a.get<std::uint32_t>("limit")));
       }},
      {"uid_bounds", [](S& s, O&, const Args& a) { return answer(s.uid_bounds(a.get<std::string>("folderID"))); }},
      {"uids_below_backfill_mark",
       [](S& s, O&, const Args& a) { return answer(s.uids_below_backfill_mark(a.get<std::string>("folderID"))); }},
      {"known_uids",
       [](S& s, O&, const Args& a) { return answer(s.known_uids(a.get<std::string>("folderID"), a.get<V32>("uids"))); }},
      {"apply_server_flags",
       [](S& s, O&, const Args& a) {
         return answer(s.apply_server_flags(a.get<std::string>("folderID"), flag_map(a.get<std::vector<FlagEntry>>("flags"))));
       }},
      {"delete_vanished_in_range",
       [](S& s, O&, const Args& a) {
         // Read once into a variable because begin and end must come from the same vector; two
         // separate reads would give iterators of two different ones. Making it a UidSet also
         // drops repeated UIDs.
         const auto server = a.get<V32>("serverUids");
         return answer(s.delete_vanished_in_range(a.get<std::string>("folderID"), store::UidSet(server.begin(), server.end()),
                                                  a.get<store::UidRange>("range")));
       }},
      {"delete_vanished_among",
       [](S& s, O&, const Args& a) {
         // As above, but the candidates are a list of UIDs and not a range. Being read in its own
         // statement, "serverUids" is checked before the other arguments.
         const auto server = a.get<V32>("serverUids");
         return answer(s.delete_vanished_among(a.get<std::string>("folderID"), store::UidSet(server.begin(), server.end()),
                                               a.get<V32>("uids")));
       }},
      {"message_for_sync",
       [](S& s, O&, const Args& a) { return answer(s.message_for_sync(a.get<std::string>("messageID"))); }},
      {"save_message_body",
       [](S& s, O&, const Args& a) {
         return answer(s.save_message_body(a.get<std::string>("messageID"), a.get<mime::ParsedBody>("body")));
       }},
      {"messages_needing_bodies",
       [](S& s, O&, const Args& a) {
         // "earliest" is the one argument in this table that may be left out, and then it is
         // passed as an empty optional. The others must be given, even if "roles" is an empty
         // array.
         return answer(s.messages_needing_bodies(a.get<std::string>("accountID"),
                                                 a.get<std::vector<store::FolderRole>>("roles"),
                                                 a.get_or<std::optional<core::Instant>>("earliest"),
                                                 a.get<std::uint32_t>("limit")));
       }},
      {"pending_flag_changes",
       [](S& s, O&, const Args& a) { return answer(s.pending_flag_changes(a.get<std::string>("accountID"))); }},
      {"clear_pending_flags",
       [](S& s, O&, const Args& a) {
         return answer(s.clear_pending_flags(a.get<std::vector<store::SyncMessage>>("pushed")));
       }},
      {"due_pending_actions",
       [](S& s, O&, const Args& a) {
         return answer(s.due_pending_actions(a.get<std::string>("accountID"), a.get<core::Instant>("cutOff")));
       }},
      {"purge_settled_actions",
       [](S& s, O&, const Args& a) {
         return answer(s.purge_settled_actions(a.get<std::string>("accountID"), a.get<core::Instant>("cutOff")));
       }},
      {"revert_pending_actions",
       [](S& s, O&, const Args& a) { return answer(s.revert_pending_actions(a.get<Ids>("messageIDs"))); }},
      {"delete_messages_by_id",
       [](S& s, O&, const Args& a) { return answer(s.delete_messages_by_id(a.get<Ids>("messageIDs"))); }},
      {"record_moves",
       [](S& s, O&, const Args& a) {
         // "newUids" is a list of NewUid pairs, converted by uid_map before the call.
         return answer(s.record_moves(a.get<std::vector<store::SyncMessage>>("carriedOut"),
                                      a.get<std::string>("destinationFolderID"),
                                      uid_map(a.get<std::vector<NewUid>>("newUids"))));
       }},
      {"uids_with_pending_actions",
       [](S& s, O&, const Args& a) { return answer(s.uids_with_pending_actions(a.get<std::string>("folderID"))); }},
      {"delete_local_up_to_uid",
       [](S& s, O&, const Args& a) {
         return answer(s.delete_local_up_to_uid(a.get<std::string>("folderID"), a.get<std::uint32_t>("uid")));
       }},
      {"save_server_search_hits",
       [](S& s, O&, const Args& a) {
         return answer(s.save_server_search_hits(a.get<std::string>("searchText"), a.get<Ids>("messageIDs"),
                                                 a.get<core::Instant>("at")));
       }},
      {"apply_rules_to_new_messages",
       [](S& s, O&, const Args& a) {
         return answer(s.apply_rules_to_new_messages(a.get<Ids>("messageIDs"), a.get<core::Instant>("at")));
       }},
      {"save_searched_headers",
       [](S& s, O&, const Args& a) {
         return answer(s.save_searched_headers(a.get<store::Folder>("folder"), a.get<Headers>("headers")));
       }},
      // OutboxStore, in its order.
      {"claim_due_drafts",
       [](S&, O& o, const Args& a) {
         // The claimer is a number from the arguments and not something taken from this process,
         // so separate runs can act as the same claimer or as different ones.
         return answer(o.claim_due_drafts(a.get<core::Instant>("now"), a.get<std::uint32_t>("claimer")));
       }},
      {"fail_interrupted_sends",
       [](S&, O& o, const Args& a) {
         return answer(o.fail_interrupted_sends(a.get<core::Instant>("now"), a.get<std::uint32_t>("claimer"),
                                                a.get<std::string>("message")));
       }},
      {"next_send_time", [](S&, O& o, const Args&) { return answer(o.next_send_time()); }},
      {"pull_forward_queued",
       [](S&, O& o, const Args& a) { return answer(o.pull_forward_queued(a.get<core::Instant>("to"))); }},
      {"save_draft", [](S&, O& o, const Args& a) { return answer(o.save_draft(a.get<core::Draft>("draft"))); }},
      {"save_draft_if_state",
       [](S&, O& o, const Args& a) {
         // "expected" is the state handed to the store along with the new draft, and it is
         // required: save_draft is the operation without it.
         return answer(o.save_draft_if_state(a.get<core::Draft>("draft"), a.get<core::DraftState>("expected")));
       }},
      {"load_draft", [](S&, O& o, const Args& a) { return answer(o.load_draft(a.get<std::string>("draftID"))); }},
      {"delete_draft", [](S&, O& o, const Args& a) { return answer(o.delete_draft(a.get<std::string>("draftID"))); }},
      {"delete_sent_draft",
       [](S&, O& o, const Args& a) { return answer(o.delete_sent_draft(a.get<std::string>("draftID"))); }},
      {"set_server_draft_uid",
       [](S&, O& o, const Args& a) {
         // Arguments are found by key, so their order in the JSON object is free. Their order in
         // this call has to follow the method's parameters.
         return answer(o.set_server_draft_uid(a.get<store::ServerDraftCopy>("copy"), a.get<std::string>("draftID")));
       }},
      {"own_server_drafts",
       [](S&, O& o, const Args& a) { return answer(o.own_server_drafts(a.get<std::string>("draftID"))); }},
      {"sending_identity",
       [](S&, O& o, const Args& a) { return answer(o.sending_identity(a.get<std::string>("accountID"))); }},
      {"record_sent_copy",
       [](S&, O& o, const Args& a) {
         return answer(o.record_sent_copy(a.get<std::string>("accountID"), a.get<mime::MessageHeader>("header"),
                                          a.get<mime::ParsedBody>("body")));
       }},
      {"mark_replied", [](S&, O& o, const Args& a) { return answer(o.mark_replied(a.get<std::string>("threadID"))); }},
      {"add_reply_reminder",
       [](S&, O& o, const Args& a) {
         // Three texts and then two times: swapping two of the same type here would compile and
         // only show in the stored data, so compare with the interface when changing this.
         return answer(o.add_reply_reminder(a.get<std::string>("messageID"), a.get<std::string>("accountID"),
                                            a.get<std::string>("subject"), a.get<core::Instant>("sentAt"),
                                            a.get<core::Instant>("dueAt")));
       }},
  };
  return ops;
}

// Looks up the operation, parses the arguments, opens the store and runs the one call. Name and
// JSON are checked before the folder is touched. Only the answer goes to stdout, so it can be
// piped, and failures go to stderr. The status is 2 for arguments that do not read and 1 when the
// store cannot be opened or the operation fails.
int cmd_call(std::span<const std::string> args) {
  // The JSON has to arrive as a single shell argument; anything after the third is not looked at.
  if (args.size() < 3) return usage_error("store call DIR OPERATION JSON");
  const auto& ops = operations();
  auto op = ops.find(args[1]);
  if (op == ops.end()) return usage_error("no such operation: " + args[1]);
  auto parsed = json::parse(args[2]);
  // Two cases share this message. Text that does not parse gets the parser's reason after a colon,
  // while valid JSON of another kind, such as [1], just gets a full stop. An operation without
  // arguments, such as next_send_time, still needs {}.
  if (!parsed || parsed->kind != json::Kind::object) {
    std::cerr << "The arguments must be one JSON object" << (parsed ? "." : ": " + parsed.error().message) << "\n";
    return 2;
  }
  auto opened = open_existing_store(args[0]);
  // Nothing is printed here because open_existing_store has already given the reason.
  if (!opened) return 1;
  // Both interfaces are set up over the same opened store, whichever one the operation uses.
  store::StoreFolderSync sync(opened);
  store::StoreOutbox outbox(opened);
  try {
    // The parsed value is moved into Args and must not be used after this line.
    auto result = op->second(sync, outbox, Args(std::move(*parsed)));
    if (!result) {
      std::cerr << result.error() << "\n";
      return 1;
    }
    std::cout << *result << "\n";
    return 0;
  } catch (const BadArgument& bad) {
    // Reached when an argument is missing or has the wrong form. Status 2 lets a script tell a
    // wrongly written call from an operation the store failed, which gives 1. Other exceptions are
    // not caught here.
    std::cerr << bad.text << "\n";
    return 2;
  }
}

// Nothing else here refers to this object: constructing it at program start is what registers the
// command. The arguments cmd_call receives begin after the two words of the name, so args[0] is
// DIR.
const Register store_call{"store call",
                          "DIR OPERATION JSON  runs one operation of the folder-sync or outbox store interface "
                          "(named as in store/sync/*_store.hpp) with its arguments as a JSON object; prints the "
                          "answer as JSON, or the failure's text with status 1",
                          cmd_call};

}  // namespace
}  // namespace qm::dev
