// qm-dev store commands for incoming mail: storing fetched headers given as JSON lines (as
// the sync would hand them over) and printing one opened conversation.
#include <iostream>
#include <string>

#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/db/store.hpp"
#include "store/records/folder.hpp"
#include "store/mail/thread_loader.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;
using store::Connection;
using store::StoreError;
using store::StoreResult;

// One line of `store ingest`: where the header was fetched and the header's fields.
struct IngestLine {
  // Used as the id, the name and the address of the account row that cmd_store_ingest inserts:
  // "work" here gives a row with "work" in all three. The folder below likewise becomes both id
  // and name of its row.
  std::string account;
  std::string folder;
  std::int64_t uid = 0;
  std::optional<std::string> messageID;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  std::string subject;
  core::Contact from;
  std::vector<core::Contact> to;
  std::int64_t dateMs = 0;
  bool isSeen = false;
  bool isBulk = false;
};

}  // namespace
}  // namespace qm::dev

// A specialization of qm::core::json::Record cannot be declared inside qm::dev, so that namespace
// is closed above and reopened below. This has to follow the full definition of IngestLine, whose
// member pointers it takes, and come before cmd_store_ingest, whose read_json<IngestLine> uses it.
template <>
struct qm::core::json::Record<qm::dev::IngestLine> {
  using R = qm::dev::IngestLine;
  static constexpr std::string_view name = "IngestLine";
  // Pairs each JSON key with the member it fills. A new member needs an entry here, a copy into
  // the MessageHeader in cmd_store_ingest and a mention in the help text of store_ingest.
  static constexpr auto fields =
      std::tuple{field("account", &R::account),          field("folder", &R::folder),
                 field("uid", &R::uid),                  defaulted("messageID", &R::messageID),
                 defaulted("inReplyTo", &R::inReplyTo),  defaulted("references", &R::references),
                 defaulted("subject", &R::subject),      defaulted("from", &R::from),
                 defaulted("to", &R::to),                defaulted("dateMs", &R::dateMs),
                 defaulted("isSeen", &R::isSeen),        defaulted("isBulk", &R::isBulk)};
};

namespace qm::dev {
namespace {

// Prepares and runs one statement with a as ?1 and b as ?2, and returns no rows. The first step
// that fails ends the call, with its error wrapped in a StoreError.
StoreResult<void> run(Connection& c, std::string_view sql, std::string_view a, std::string_view b = {}) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  auto bound = st->bind(1, a);
  // SQLite refuses to bind a parameter number that the statement lacks, so b is bound only when
  // the text contains ?2. The account insert uses just ?1 and skips this; the folder insert takes
  // both.
  if (bound && sql.find("?2") != std::string_view::npos) bound = st->bind(2, b);
  if (!bound) return std::unexpected(StoreError(bound.error()));
  if (auto r = st->run(); !r) return std::unexpected(StoreError(r.error()));
  return {};
}

// Handles standard input line by line: each header is stored in a write call of its own and
// answered with one JSON object. A line that cannot be parsed or has an unusable date is reported
// and skipped, while a store error stops the run with the rest of the input unread.
int cmd_store_ingest(std::span<const std::string> args) {
  if (args.empty()) return usage_error("store ingest DIR < headers.jsonl");
  // Opens the store directly, without the has_store_file check that cmd_store_thread goes through,
  // so a directory with no mail.sqlite is not turned away at this point.
  auto opened = store::Store::open(args[0]);
  if (!opened) {
    std::cerr << store::update_failure_text(opened.error()) << "\n";
    return 1;
  }
  std::string line;
  // Stays 1 once a line has been rejected, so the exit code reports it even when all later lines
  // are stored.
  int status = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto in = json::read_json<IngestLine>(line);
    if (!in) {
      std::cerr << "qm-dev: " << in.error().message << "\n";
      status = 1;
      continue;
    }
    auto date = core::instant_from_ms(in->dateMs);
    if (!date) {
      std::cerr << "qm-dev: " << date.error() << "\n";
      status = 1;
      continue;
    }
    mime::MessageHeader h;
    h.message_id = in->messageID;
    h.in_reply_to = in->inReplyTo;
    h.references = in->references;
    h.subject = in->subject;
    h.from = in->from;
    h.to = in->to;
    h.date = *date;
    h.is_seen = in->isSeen;
    h.is_bulk = in->isBulk;
    auto stored = (*opened)->write([&](Connection& c) -> StoreResult<std::optional<store::InsertedMessage>> {
      // Rows go in from parent to child: the folder row names the account, and the message is
      // inserted with both ids. OR IGNORE lets each line repeat these inserts, since a row that
      // already exists is left as it is.
      if (auto r = run(c,
                       "INSERT OR IGNORE INTO account (id, name, address, colorIndex, configuration, createdAt) "
                       "VALUES (?1, ?1, ?1, 0, '{}', 0)",
                       in->account);
          !r)
        return std::unexpected(r.error());
      // The role is 'inbox' whatever the folder is called, so a folder "sent" created here is an
      // inbox too.
      if (auto r = run(c,
                       "INSERT OR IGNORE INTO folder (id, accountID, name, role) VALUES (?1, ?2, ?1, 'inbox')",
                       in->folder, in->account);
          !r)
        return std::unexpected(r.error());
      return store::insert_fetched_messages(c, in->account, in->folder, in->uid, h);
    });
    if (!stored) {
      std::cerr << store::update_failure_text(stored.error()) << "\n";
      return 1;
    }
    json::Writer w;
    w.begin_object();
    w.key("new");
    w.boolean(stored->has_value());
    // There are two layers: stored holds success or an error, and the optional inside it is empty
    // when the insert gave back no message. Such a line prints "new" as false and no ids.
    if (*stored) {
      w.key("id");
      w.string((*stored)->id);
      w.key("threadID");
      w.string((*stored)->threadID);
    }
    w.end_object();
    std::cout << w.text() << "\n";
  }
  return status;
}

void write_contact(json::Writer& w, const core::Contact& c) {
  w.begin_object();
  w.key("name");
  w.string(c.name);
  w.key("address");
  w.string(c.address);
  w.end_object();
}

void write_contacts(json::Writer& w, const std::vector<core::Contact>& contacts) {
  w.begin_array();
  for (const auto& c : contacts) write_contact(w, c);
  w.end_array();
}

// An absent time becomes null, so the key the caller has just written still gets a value.
void write_time(json::Writer& w, const std::optional<core::Instant>& at) {
  if (at)
    w.signed_integer(at->to_ms());
  else
    w.null();
}

void write_attachment(json::Writer& w, const store::Attachment& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("filename");
  w.string(a.filename);
  w.key("mimeType");
  w.string(a.mimeType);
  w.key("size");
  w.signed_integer(a.size);
  w.key("isInline");
  w.boolean(a.isInline);
  w.key("hasData");
  w.boolean(a.data.has_value());
  w.end_object();
}

void write_thread_message(json::Writer& w, const store::ThreadMessage& tm) {
  const store::Message& m = tm.message;
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("messageID");
  if (m.messageID)
    w.string(*m.messageID);
  else
    w.null();
  w.key("folderRole");
  w.string(store::folder_role_name(tm.folderRole));
  w.key("subject");
  w.string(m.subject);
  w.key("from");
  write_contact(w, {m.fromName, m.fromAddress});
  w.key("to");
  write_contacts(w, m.to);
  w.key("cc");
  write_contacts(w, m.cc);
  w.key("dateMs");
  w.signed_integer(m.date.to_ms());
  w.key("isSeen");
  w.boolean(m.isSeen);
  w.key("isFlagged");
  w.boolean(m.isFlagged);
  w.key("categoryID");
  w.string(m.categoryID);
  w.key("snippet");
  w.string(m.snippet);
  w.key("isBodyLoaded");
  w.boolean(m.isBodyLoaded);
  w.key("bodyText");
  if (m.bodyText)
    w.string(*m.bodyText);
  else
    w.null();
  // The plain text is printed in full, but of the HTML body only its presence.
  w.key("hasHTML");
  w.boolean(m.bodyHTML.has_value());
  w.key("attachments");
  w.begin_array();
  for (const auto& a : tm.attachments) write_attachment(w, a);
  w.end_array();
  w.key("isFromMe");
  w.boolean(tm.isFromMe);
  w.key("isDraft");
  w.boolean(tm.isDraft);
  w.end_object();
}

// The whole record: the conversation's summary, then its messages in reading order. Times
// are milliseconds since the epoch.
void write_thread(json::Writer& w, const store::ThreadMessages& t) {
  // Writes keys only, without begin_object or end_object: cmd_store_thread has already opened the
  // object and written threadID, and it adds the messages and closes the object afterwards.
  w.key("accountId");
  w.string(t.accountId);
  w.key("accountIds");
  w.begin_array();
  for (const auto& a : t.accountIds) w.string(a);
  w.end_array();
  w.key("subject");
  w.string(t.subject);
  w.key("participants");
  write_contacts(w, t.participants);
  w.key("correspondent");
  write_contact(w, t.correspondent);
  w.key("snippet");
  w.string(t.snippet);
  w.key("latestMessageId");
  w.string(t.latestMessageId);
  w.key("latestAtMs");
  w.signed_integer(t.latestAt.to_ms());
  w.key("messageCount");
  w.unsigned_integer(t.messageCount);
  w.key("unreadCount");
  w.unsigned_integer(t.unreadCount);
  // std::pair deduces const char* for each literal, so the pairs share one type although the names
  // differ in length, and the braced list can be looped over. An entry whose value is not a bool
  // would break that.
  for (auto [name, value] : {std::pair{"hasUnread", t.hasUnread}, std::pair{"isFlagged", t.isFlagged},
                             std::pair{"hasAttachments", t.hasAttachments}, std::pair{"hasDraft", t.hasDraft},
                             std::pair{"isPhishing", t.isPhishing}, std::pair{"isMuted", t.isMuted}}) {
    w.key(name);
    w.boolean(value);
  }
  w.key("pinnedAtMs");
  write_time(w, t.pinnedAt);
  w.key("snoozedUntilMs");
  write_time(w, t.snoozedUntil);
  w.key("resurfacedAtMs");
  write_time(w, t.resurfacedAt);
  w.key("waitingSinceMs");
  write_time(w, t.waitingSince);
  w.key("categoryId");
  w.string(t.categoryId);
  w.key("userCategoryIds");
  w.begin_array();
  for (const auto& c : t.userCategoryIDs) w.string(c);
  w.end_array();
  w.key("folderRoles");
  w.begin_array();
  for (auto role : t.folderRoles) w.string(store::folder_role_name(role));
  w.end_array();
  w.key("oneLine");
  if (t.oneLine)
    w.string(*t.oneLine);
  else
    w.null();
  w.key("signInCode");
  if (t.signInCode) {
    w.begin_object();
    w.key("code");
    w.string(t.signInCode->code);
    w.key("expiresAtMs");
    write_time(w, t.signInCode->expiresAt);
    w.end_object();
  } else {
    w.null();
  }
}

// Prints one object per call. An id without a conversation is a normal result, not an error:
// threadID is null, messages is an empty array and the exit code is 0.
int cmd_store_thread(std::span<const std::string> args) {
  if (args.size() < 2) return usage_error("store thread DIR ID");
  auto opened = open_existing_store(args[0]);
  if (!opened) return 1;
  auto thread = thread_messages(*opened, args[1]);
  if (!thread) return store_failed(thread.error());
  json::Writer w;
  w.begin_object();
  w.key("threadID");
  if (*thread) {
    // Taken from the loaded record and not from args[1], because an id that was merged away
    // resolves to a different conversation.
    w.string((*thread)->threadID);
    write_thread(w, **thread);
  } else {
    w.null();
  }
  w.key("messages");
  w.begin_array();
  if (*thread)
    for (const auto& m : (*thread)->messages) write_thread_message(w, m);
  w.end_array();
  w.end_object();
  std::cout << w.text() << "\n";
  return 0;
}

const Register store_ingest{"store ingest",
                            "DIR < headers.jsonl  stores fetched headers ({account, folder, uid, messageID, "
                            "inReplyTo, references, subject, from, to, dateMs, isSeen, isBulk} per line) and prints "
                            "each result",
                            cmd_store_ingest};
const Register store_thread{"store thread", "DIR ID  prints the opened conversation: its summary and its messages in reading order (merged-away "
                            "ids resolve)",
                            cmd_store_thread};

}  // namespace
}  // namespace qm::dev
