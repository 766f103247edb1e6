/*
 * Reads one conversation, finds the server's copy of a draft, and subtracts days from a time
 * without running past the earliest one. Opening a conversation first looks its id up in
 * threadAlias, then passes the resulting id to load_threads on the same connection. Both reads
 * report store failures as errors and an absent result as an empty optional.
 */
#include "store/thread_view.hpp"

#include "store/row_values.hpp"

namespace qm::store {

core::Instant days_before(core::Instant at, std::uint64_t days) {
  constexpr std::uint64_t day = 86'400;
  const auto earliest = *core::instant_from_seconds(core::Instant::min_seconds);
  const std::uint64_t span = static_cast<std::uint64_t>(at.seconds - core::Instant::min_seconds);
  // Comparing by division avoids overflow: with days = UINT64_MAX the product below would wrap
  // round and could pass for a small step.
  if (days > span / day) return earliest;
  auto result = core::add_seconds(at, -static_cast<std::int64_t>(days * day));
  return result ? *result : earliest;
}

StoreResult<std::optional<ThreadMessages>> Store::thread_messages(std::string_view thread_id) {
  return read([&](Connection& c) -> StoreResult<std::optional<ThreadMessages>> {
    auto st = c.prepare_cached("SELECT canonicalID FROM threadAlias WHERE threadID = ?");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind(1, thread_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    // Without an alias row the id is used as it was given.
    std::string id(thread_id);
    if (*row) {
      auto canonical = read_text(*st, 0);
      if (!canonical) return std::unexpected(canonical.error());
      id = std::move(*canonical);
    }
    // The canonical id has been moved into `id` by now, so the statement can be reset before the
    // loader runs.
    st->reset();
    auto threads = load_threads(c, std::span(&id, 1), true);
    if (!threads) return std::unexpected(threads.error());
    // Reached for an unknown id, and also when each message has a pending action other than
    // "restore".
    if (threads->empty()) return std::nullopt;
    return std::move(threads->front());
  });
}

StoreResult<std::optional<std::pair<std::int64_t, std::string>>> Store::find_draft_copy(std::string_view message_id,
                                                                                        std::string_view account_id) {
  return read([&](Connection& c) -> StoreResult<std::optional<std::pair<std::int64_t, std::string>>> {
    // Rows without a positive UID are passed over and the highest UID wins: of 4, 9 and -1 the
    // answer is 9.
    auto st = c.prepare_cached(
        "SELECT message.uid, message.accountID FROM message JOIN folder ON folder.id = message.folderID WHERE "
        "folder.role = 'drafts' AND message.messageID = ? AND message.accountID = ? AND message.uid > 0 ORDER BY "
        "message.uid DESC LIMIT 1");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_all(message_id, account_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::nullopt;
    auto uid = read_int64(*st, 0);
    if (!uid) return std::unexpected(uid.error());
    auto account = read_text(*st, 1);
    if (!account) return std::unexpected(account.error());
    return std::pair{*uid, std::move(*account)};
  });
}

}  // namespace qm::store
