#pragma once
// What a model wrote about a conversation: at most one record per thread in
// `threadInsights`, with the id of the message it was written from and when. The payload
// is a compact JSON object; a payload that does not read is an empty record (language "en").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

struct StoredInsights {
  std::optional<std::string> oneLine;
  std::vector<std::string> bullets;
  std::vector<std::string> replies;
  std::optional<std::string> language;  // absent reads as "en" in `thread_insights`
  std::optional<std::string> writer;    // the provider that wrote them

  friend bool operator==(const StoredInsights&, const StoredInsights&) = default;
};

// The compact payload: "oneLine", "language" and "writer" only when present.
std::string insights_payload(const StoredInsights& insights);
// The payload read as an object (any key order, unknown keys skipped, null for an optional
// key is absent) or as an array of the five values; anything else is the empty record.
StoredInsights read_insights_payload(std::string_view payload);

struct ThreadInsightsRow {
  StoredInsights insights;  // its language always present
  std::string basisMessageID;
  core::Instant createdAt;

  friend bool operator==(const ThreadInsightsRow&, const ThreadInsightsRow&) = default;
};

// Replaces the thread's insights in a write transaction of its own.
StoreResult<void> save_thread_insights(Store& store, std::string_view thread_id, std::string_view basis_message_id,
                                       const StoredInsights& insights, core::Instant now);

// The thread's insights, or nothing without a row. A createdAt out of the range of times
// fails with StoreError::Invalid.
StoreResult<std::optional<ThreadInsightsRow>> thread_insights(Store& store, std::string_view thread_id);

// The conditions over stored insights that callers may ask about: a closed set, so no caller
// hands SQL text to the store.
enum class InsightsCondition : std::uint8_t {
  other_language,  // written in a language other than the given one (no language counts as "en")
};

// Whether some stored insights meet the condition with `language`, in the caller's
// transaction.
StoreResult<bool> has_thread_insights(Connection& c, InsightsCondition condition, std::string_view language);
// Deletes the stored insights that meet the condition with `language`, in the caller's
// write transaction; the number deleted.
StoreResult<std::int64_t> delete_thread_insights(Connection& c, InsightsCondition condition,
                                                 std::string_view language);

// Threads to write insights for next: an unread, loaded, non-bulk, phishing-checked and not
// phishing Inbox message of the primary category since `since` without a pending action,
// and no stored insights; newest activity first, at most `limit`. The caller's transaction.
StoreResult<std::vector<std::string>> threads_awaiting_insights(Connection& c, core::Instant since,
                                                                std::int64_t limit);

}  // namespace qm::store

template <>
struct qm::core::json::Record<qm::store::StoredInsights> {
  using R = qm::store::StoredInsights;
  static constexpr std::string_view name = "StoredInsights";
  static constexpr auto fields =
      std::tuple{omitted_when_absent("oneLine", &R::oneLine), defaulted("bullets", &R::bullets),
                 defaulted("replies", &R::replies), omitted_when_absent("language", &R::language),
                 omitted_when_absent("writer", &R::writer)};
};
