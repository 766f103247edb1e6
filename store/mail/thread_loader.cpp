/*
 * Reads messages and attachments for lists of ids through SELECT ... IN statements of at most
 * thread_loader_batch ids each. Both readers follow one path per batch: build the SQL with one
 * placeholder per id, prepare, bind, resolve the columns, then step until no row is left. The
 * first error ends the read and is returned in place of partial results. load_threads does no
 * reading here itself but passes the ids on to build_thread_messages.
 */
#include "store/mail/thread_loader.hpp"

#include <algorithm>
#include <tuple>

#include "store/db/row_values.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::store {

namespace {

// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count) {
  std::string out;
  // Slightly more than needed: three parameters take 7 characters and 9 are reserved. A count of
  // zero would give an empty string, but the batch loops below never produce an empty batch.
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A template because thread ids arrive as std::string and message ids as std::string_view. SQLite
// numbers parameters from 1, hence the index shift.
template <class Text>
StoreResult<void> bind_texts(Statement& st, std::span<const Text> texts) {
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (auto bound = st.bind(static_cast<int>(i) + 1, std::string_view(texts[i])); !bound)
      return std::unexpected(StoreError(std::move(bound.error())));
  return {};
}

// A batch of one id, the usual case, has a constant text and goes through the cache.
StoreResult<Statement> prepare_batch(Connection& c, const std::string& sql, std::size_t count) {
  // The text for several ids varies with their number, so caching it could add an entry for each
  // batch size.
  auto st = count == 1 ? c.prepare_cached(sql) : c.prepare(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  return std::move(*st);
}

// Appends to `out`, so successive batches collect in one vector; on an error the rows already
// added stay there and the caller drops them.
StoreResult<void> read_message_batch(Connection& c, std::span<const std::string> thread_ids, bool full,
                                     std::vector<LoadedMessage>& out) {
  // The NULL test must be spelled out, since comparing NULL with 'restore' is not true in SQL and
  // would drop messages without a pending action. The inner join leaves out a message whose folder
  // row does not exist.
  const std::string sql = "SELECT " + message_select_columns(full) +
                          ", folder.role AS folderRole FROM message JOIN folder ON folder.id = message.folderID\n"
                          "WHERE message.threadID IN (" +
                          placeholders(thread_ids.size()) +
                          ") AND (message.pendingAction IS NULL OR message.pendingAction = 'restore')\n"
                          "ORDER BY message.date, message.seq";
  auto st = prepare_batch(c, sql, thread_ids.size());
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto bound = bind_texts(*st, thread_ids); !bound) return bound;
  auto columns = MessageColumns::resolve(*st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto role_column = column_named(*st, "folderRole");
  if (!role_column) return std::unexpected(std::move(role_column.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return {};
    auto message = read_message_row(*st, *columns);
    if (!message) return std::unexpected(std::move(message.error()));
    auto role_text = read_text(*st, *role_column);
    if (!role_text) return std::unexpected(std::move(role_text.error()));
    auto role = parse_folder_role(*role_text);
    if (!role) return std::unexpected(std::move(role.error()));
    out.emplace_back(std::move(*message), *role);
  }
}

}  // namespace

StoreResult<std::vector<LoadedMessage>> read_loaded_messages(Connection& c, std::span<const std::string> thread_ids,
                                                             bool full) {
  std::vector<LoadedMessage> loaded;
  // 1001 ids are read as 500, 500 and 1; an empty list runs no statement.
  for (std::size_t start = 0; start < thread_ids.size(); start += thread_loader_batch) {
    const auto batch = thread_ids.subspan(start, std::min(thread_loader_batch, thread_ids.size() - start));
    if (auto read = read_message_batch(c, batch, full, loaded); !read) return std::unexpected(std::move(read.error()));
  }
  // Each statement orders only its own rows, so joined batches need one more sort by the same
  // keys. A single batch is already in order.
  if (thread_ids.size() > thread_loader_batch)
    std::sort(loaded.begin(), loaded.end(), [](const LoadedMessage& a, const LoadedMessage& b) {
      return std::tie(a.message.date, a.message.seq) < std::tie(b.message.date, b.message.seq);
    });
  return loaded;
}

// Messages without attachments get no entry. The ids of one batch share a statement ordered by
// rowid, which keeps each message's list in row order without sorting afterwards.
StoreResult<AttachmentsByMessage> read_message_attachments(Connection& c, std::span<const std::string_view> message_ids) {
  AttachmentsByMessage by_message;
  for (std::size_t start = 0; start < message_ids.size(); start += thread_loader_batch) {
    const auto batch = message_ids.subspan(start, std::min(thread_loader_batch, message_ids.size() - start));
    const std::string sql =
        "SELECT * FROM attachment WHERE messageRowID IN (" + placeholders(batch.size()) + ") ORDER BY rowid";
    auto st = prepare_batch(c, sql, batch.size());
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    auto columns = AttachmentColumns::resolve(*st);
    if (!columns) return std::unexpected(std::move(columns.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(std::move(row.error())));
      // Ends this batch only; the outer loop may have more ids to ask about.
      if (!*row) break;
      auto attachment = read_attachment_row(*st, *columns);
      if (!attachment) return std::unexpected(std::move(attachment.error()));
      // The list is looked up by messageRowID before the row that holds that id is moved into it.
      auto& list = by_message[attachment->messageRowID];
      list.push_back(std::move(*attachment));
    }
  }
  return by_message;
}


StoreResult<std::vector<ThreadMessages>> load_threads(Connection& c, std::span<const std::string> thread_ids,
                                                      bool with_messages) {
  // The clock is read once per call, so all the conversations are measured against the same
  // moment.
  return build_thread_messages(c, thread_ids, with_messages, Store::default_waiting_on_days, core::now());
}

}  // namespace qm::store
