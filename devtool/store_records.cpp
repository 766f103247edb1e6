// qm-dev store commands that print stored records as JSON, one record per line: the
// messages of a conversation (as the thread loader hands them on) or of a folder, an
// account's folders, and a message's stored attachments. Keys are the records' field names;
// times are RFC 3339 text; attachment bytes are shown by their count only.
#include <iostream>
#include <string>

#include "core/json_record.hpp"
#include "devtool/registry.hpp"
#include "devtool/store_support.hpp"
#include "store/records/attachment.hpp"
#include "store/records/folder.hpp"
#include "store/records/message.hpp"
#include "store/db/row_values.hpp"
#include "store/db/store.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::dev {
namespace {

namespace json = core::json;
using store::Connection;
using store::StoreError;
using store::StoreResult;

// Keys and values come from the store's own field list, so a field added there is printed without
// a change here. The callback has no use for the index it is given.
void write_message(json::Writer& w, const store::Message& m) {
  w.begin_object();
  store::for_each_message_field([&](const auto& field, std::size_t) {
    w.key(field.name);
    json::write_value(w, m.*(field.member));
    return true;
  });
  w.end_object();
}

// store_mail.cpp has a different writer with the same name and parameters; the anonymous
// namespaces keep the two apart at link time.
void write_attachment(json::Writer& w, const store::Attachment& a) {
  w.begin_object();
  w.key("id");
  w.string(a.id);
  w.key("messageRowID");
  w.string(a.messageRowID);
  w.key("filename");
  w.string(a.filename);
  w.key("mimeType");
  w.string(a.mimeType);
  w.key("size");
  w.signed_integer(a.size);
  w.key("contentID");
  json::write_value(w, a.contentID);
  w.key("isInline");
  w.boolean(a.isInline);
  w.key("dataBytes");
  // Zero and null mean different things: an attachment whose data is present but empty gives 0,
  // one without data gives null. The size key above is the recorded value and is not computed from
  // these bytes.
  if (a.data)
    w.unsigned_integer(a.data->size());
  else
    w.null();
  w.key("section");
  json::write_value(w, a.section);
  w.key("localPath");
  json::write_value(w, a.localPath);
  w.end_object();
}

// Nests the message record under its own key, so the names that write_message takes from the field
// list cannot clash with the attachments and flags beside it.
void write_thread_message(json::Writer& w, const store::ThreadMessage& m) {
  w.begin_object();
  w.key("message");
  write_message(w, m.message);
  w.key("attachments");
  w.begin_array();
  for (const auto& a : m.attachments) write_attachment(w, a);
  w.end_array();
  w.key("isFromMe");
  w.boolean(m.isFromMe);
  w.key("isDraft");
  w.boolean(m.isDraft);
  w.key("folderRole");
  w.string(store::folder_role_name(m.folderRole));
  w.end_object();
}

// Unlike the message fields, these are listed by hand: a field added to store::Folder is printed
// only once it is added here.
void write_folder(json::Writer& w, const store::Folder& f) {
  w.begin_object();
  w.key("id");
  w.string(f.id);
  w.key("accountID");
  w.string(f.accountID);
  w.key("name");
  w.string(f.name);
  w.key("role");
  w.string(store::folder_role_name(f.role));
  w.key("uidValidity");
  w.unsigned_integer(f.uidValidity);
  w.key("highestUID");
  w.unsigned_integer(f.highestUID);
  w.key("lastSyncedAt");
  json::write_value(w, f.lastSyncedAt);
  w.key("historyComplete");
  w.boolean(f.historyComplete);
  w.key("backfillBelowUID");
  json::write_value(w, f.backfillBelowUID);
  w.key("olderOnServer");
  w.boolean(f.olderOnServer);
  w.end_object();
}

// Opens the existing database in `folder` and runs `op` in one read transaction; prints
// the store's error (with the read prefix) and returns 1 on failure.
template <class F>
int with_store(const std::string& folder, F&& op) {
  // A null pointer means open_existing_store has already printed the reason, so only the exit code
  // is left to set.
  auto opened = open_existing_store(folder);
  if (!opened) return 1;
  auto done = opened->read([&](Connection& c) -> StoreResult<void> { return op(c); });
  if (!done) return store_failed(done.error());
  return 0;
}

// A fresh writer for each record is what makes every line a complete JSON value; an empty list
// prints nothing.
template <class T, class Write>
void print_lines(const std::vector<T>& records, Write write) {
  for (const auto& record : records) {
    json::Writer w;
    write(w, record);
    std::cout << w.text() << "\n";
  }
}

// With --thread the messages come from the thread loader, with attachments and flags; with
// --folder they are read straight from the message table as bare records. Both ways load
// everything before the first line is printed.
int cmd_store_messages(std::span<const std::string> args) {
  const std::string thread = option(args, "--thread");
  const std::string folder = option(args, "--folder");
  // Comparing the two emptiness tests demands exactly one of the options: both given is false ==
  // false, neither is true == true, and either case ends in the usage error. An empty value counts
  // as not given.
  if (args.empty() || thread.empty() == folder.empty())
    return usage_error("store messages DIR (--thread ID | --folder ID [--light])");
  return with_store(args[0], [&](Connection& c) -> StoreResult<void> {
    if (!thread.empty()) {
      // load_threads takes a list of ids, so the single id is wrapped in an array.
      const std::string ids[] = {thread};
      auto threads = store::load_threads(c, ids, true);
      if (!threads) return std::unexpected(threads.error());
      for (const auto& t : *threads) print_lines(t.messages, write_thread_message);
      return {};
    }
    // --light passes false to message_select_columns; it is looked at only here, so it changes
    // nothing with --thread. Messages with the same date are ordered by seq.
    auto st = c.prepare("SELECT " + store::message_select_columns(!has_flag(args, "--light")) +
                        " FROM message WHERE folderID = ? ORDER BY date, seq");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind(1, folder); !bound) return std::unexpected(StoreError(bound.error()));
    auto messages = store::collect_message_rows(*st);
    if (!messages) return std::unexpected(messages.error());
    print_lines(*messages, write_message);
    return {};
  });
}

int cmd_store_folders(std::span<const std::string> args) {
  const std::string account = option(args, "--account");
  if (args.empty() || account.empty()) return usage_error("store folders DIR --account ID");
  return with_store(args[0], [&](Connection& c) -> StoreResult<void> {
    auto folders = store::folders_of_account(c, account);
    if (!folders) return std::unexpected(folders.error());
    print_lines(*folders, write_folder);
    return {};
  });
}

int cmd_store_attachments(std::span<const std::string> args) {
  const std::string message = option(args, "--message");
  if (args.empty() || message.empty()) return usage_error("store attachments DIR --message ID");
  return with_store(args[0], [&](Connection& c) -> StoreResult<void> {
    auto st = c.prepare("SELECT * FROM attachment WHERE messageRowID = ? ORDER BY rowid");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto bound = st->bind(1, message); !bound) return std::unexpected(StoreError(bound.error()));
    // SELECT * leaves the column order to the table, so the columns are resolved once from the
    // prepared statement and then reused for each row.
    auto columns = store::AttachmentColumns::resolve(*st);
    if (!columns) return std::unexpected(columns.error());
    // All rows are collected before printing, so a row that cannot be read ends the command with
    // an error and no partial list.
    auto attachments = store::collect_rows(
        *st, [&](const store::Statement& row) { return store::read_attachment_row(row, *columns); });
    if (!attachments) return std::unexpected(attachments.error());
    print_lines(*attachments, write_attachment);
    return {};
  });
}

const Register store_messages{"store messages",
                              "DIR (--thread ID | --folder ID [--light])  prints the messages of a conversation (with "
                              "attachments, sender, draft and role flags) or of a folder as JSON lines",
                              cmd_store_messages};
const Register store_folders{"store folders", "DIR --account ID  prints the account's folders as JSON lines",
                             cmd_store_folders};
const Register store_attachments{"store attachments",
                                 "DIR --message ID  prints the message's stored attachments as JSON lines",
                                 cmd_store_attachments};

}  // namespace
}  // namespace qm::dev
