#include "store/mail/thread_guard.hpp"

#include <algorithm>
#include <iterator>

#include "store/db/statement_steps.hpp"
#include "store/records/message_queries.hpp"

namespace qm::store {

namespace {

// The danger test and the conditions, as constant SQL; only the number of placeholders varies.
constexpr std::string_view guard_danger =
    "message.isPhishing = 1 OR message.isSpam = 1 OR folder.role IN ('trash', 'junk') "
    "OR (message.pendingAction IS NOT NULL AND message.pendingAction <> 'restore') "
    "OR message.signInCode IS NOT NULL OR message.magicLink IS NOT NULL";

std::string_view guard_condition_sql(GuardCondition condition) {
  switch (condition) {
    case GuardCondition::undecided_in_ordinary_folder:
      return "message.decidedAt IS NULL AND folder.role IN ('inbox', 'archive', 'other')";
    case GuardCondition::phishing_unscreened:
      return phishing_pending_condition;
  }
  return "0";
}

std::string guard_statement(GuardCondition condition, std::size_t placeholders) {
  std::string text = "SELECT message.threadID, message.accountID, MAX(";
  text += guard_danger;
  text += "), MAX(";
  text += guard_condition_sql(condition);
  text += ") FROM message JOIN folder ON folder.id = message.folderID WHERE message.threadID IN (";
  text += steps::placeholders(placeholders);
  text += ") GROUP BY message.threadID";
  return text;
}

}  // namespace

StoreResult<std::map<std::string, ThreadGuard>> thread_guard_flags(Store& store, std::span<const std::string> thread_ids,
                                                                          const std::set<std::string>& allowed_accounts,
                                                                          GuardCondition condition) {
  const std::set<std::string> ids(thread_ids.begin(), thread_ids.end());
  if (ids.empty()) return std::map<std::string, ThreadGuard>{};
  return store.read([&](Connection& connection) -> StoreResult<std::map<std::string, ThreadGuard>> {
    constexpr std::size_t batch_size = 500;
    std::map<std::string, ThreadGuard> flags;
    auto next = ids.begin();
    while (next != ids.end()) {
      const auto batch = std::min<std::size_t>(batch_size, static_cast<std::size_t>(std::distance(next, ids.end())));
      auto statement = connection.prepare_cached(guard_statement(condition, batch));
      if (!statement) return std::unexpected(StoreError(statement.error()));
      for (std::size_t i = 0; i < batch; ++i, ++next)
        if (auto bound = statement->bind(static_cast<int>(i + 1), *next); !bound)
          return std::unexpected(StoreError(bound.error()));
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        if (!*row) break;
        auto thread = statement->column_text(0);
        auto account = statement->column_text(1);
        auto danger = statement->column_optional_bool(2);
        auto meets = statement->column_optional_bool(3);
        if (!thread) return std::unexpected(StoreError(thread.error()));
        if (!account) return std::unexpected(StoreError(account.error()));
        if (!danger) return std::unexpected(StoreError(danger.error()));
        if (!meets) return std::unexpected(StoreError(meets.error()));
        ThreadGuard guard = ThreadGuard::cleared;
        if (danger->value_or(true) || !allowed_accounts.contains(*account))
          guard = ThreadGuard::blocked;
        else if (meets->value_or(true))
          guard = ThreadGuard::unscreened;
        flags[*thread] = guard;
      }
    }
    return flags;
  });
}

}  // namespace qm::store
