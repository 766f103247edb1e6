/*
 * Checks the insights in two layers: first the JSON payload alone, written and read without a
 * database, then the table through a file-backed store. The store tests save rows with the public
 * function, or with raw SQL where the state could not be saved that way, and read them back. The
 * last test pins down which messages make a thread wait for insights.
 */
#include "store/insights/thread_insights.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

// Dereferences the conversion without a check, so it may only be given times within the valid
// range.
core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }

// The two lists are written even when empty, while the three optional keys vanish when absent.
TEST(InsightsPayload, WritesOnlyPresentOptionalKeys) {
  EXPECT_EQ(insights_payload({}), R"({"bullets":[],"replies":[]})");
  const StoredInsights full{.oneLine = "Lunch moved", .bullets = {"a", "b"}, .replies = {"OK"}, .language = "de",
                            .writer = "local"};
  EXPECT_EQ(insights_payload(full),
            R"({"oneLine":"Lunch moved","bullets":["a","b"],"replies":["OK"],"language":"de","writer":"local"})");
}

TEST(InsightsPayload, ReadsObjectsArraysAndTurnsDamageIntoTheEmptyRecord) {
  const StoredInsights full{.oneLine = "x", .bullets = {"b"}, .replies = {"r"}, .language = "fr", .writer = "w"};
  struct Case {
    std::string_view payload;
    StoredInsights expected;
  };
  // The array form is positional, in the order oneLine, bullets, replies, language, writer, and a
  // short array leaves the rest at their defaults. A repeated key, a value of the wrong type or
  // text after the closing brace discards the whole record, so the "a" in the last case does not
  // survive.
  const Case cases[] = {
      {R"({"writer":"w","language":"fr","replies":["r"],"bullets":["b"],"oneLine":"x","extra":{}})", full},
      {R"(["x",["b"],["r"],"fr","w"])", full},
      {R"(["x",["b"]])", {.oneLine = "x", .bullets = {"b"}}},
      {R"({"oneLine":null,"language":null,"writer":null})", {}},
      {R"({"bullets":["a"]})", {.bullets = {"a"}}},
      {"not json", {}},
      {R"({"oneLine":"a","oneLine":"b"})", {}},
      {R"({"bullets":"a"})", {}},
      {R"({"oneLine":"a"} tail)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_insights_payload(c.payload), c.expected) << c.payload;
}

class Insights : public FileStore {
 protected:
  // Absent rows and failed reads both come back as nothing, but a failed read also fails the test.
  std::optional<ThreadInsightsRow> read(std::string_view thread) {
    auto got = thread_insights(*store_, thread);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got.value_or(std::nullopt);
  }
};

// The second save carries neither a oneLine nor a language. "first" and "de" must be gone
// afterwards, which shows that nothing is merged from the old row; the "en" comes from the
// reader's default.
TEST_F(Insights, SavingAgainReplacesTheRowWhole) {
  ASSERT_TRUE(save_thread_insights(*store_, "T1", "m1", {.oneLine = "first", .language = "de"}, at(1000)));
  ASSERT_TRUE(save_thread_insights(*store_, "T1", "m2", {.bullets = {"b"}}, at(2000)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM threadInsights"), 1);
  auto row = read("T1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->basisMessageID, "m2");
  EXPECT_EQ(row->createdAt, at(2000));
  EXPECT_EQ(row->insights, (StoredInsights{.bullets = {"b"}, .language = "en"}));
  EXPECT_FALSE(read("T404"));
}

TEST_F(Insights, UnreadablePayloadsReadAsEmptyButBadTimesFail) {
  exec("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES ('T1', 'm1', 'garbage', 5)");
  auto row = read("T1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->insights, (StoredInsights{.language = "en"}));
  EXPECT_EQ(row->basisMessageID, "m1");
  EXPECT_EQ(row->createdAt, at(5));
  // The same row, readable a moment ago, now has to fail because of its time alone: unlike the
  // payload, createdAt has no fallback value.
  exec("UPDATE threadInsights SET createdAt = 253402207200001");
  auto bad = thread_insights(*store_, "T1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
}

// Two records are enough to tell the cases apart: "en" is met only by T-de, "de" only by T-none,
// and "fr" by both.
TEST_F(Insights, LanguageConditionFindsAndDeletesOtherLanguages) {
  ASSERT_TRUE(save_thread_insights(*store_, "T-none", "m", {}, at(1)));
  ASSERT_TRUE(save_thread_insights(*store_, "T-de", "m", {.language = "de"}, at(1)));
  auto has = [&](std::string_view language) {
    auto got = store_->read([&](Connection& c) { return has_thread_insights(c, InsightsCondition::other_language, language); });
    EXPECT_TRUE(got);
    return got.value_or(false);
  };
  EXPECT_TRUE(has("en"));  // the German record
  EXPECT_TRUE(has("de"));  // the record without a language counts as English
  EXPECT_TRUE(has("fr"));
  // Deleting for "de" removes T-none, which counts as English, and keeps T-de, so asking for "de"
  // again finds nothing.
  auto deleted = store_->write(
      [](Connection& c) { return delete_thread_insights(c, InsightsCondition::other_language, "de"); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(has("de"));
  EXPECT_TRUE(read("T-de"));
}

TEST_F(Insights, ThreadsAwaitingInsightsTakeOnlyQualifyingInboxMail) {
  struct Case {
    std::string thread;
    void (*change)(Message&);
    bool awaits;
  };
  // Each change breaks a single requirement of an otherwise qualifying message, so a wrong result
  // points at one condition. T-archived also gets a new id, to keep it in line with its folder.
  // T-summarised is left unchanged here and is ruled out by the insights saved after the loop.
  const Case cases[] = {
      {"T-ok", [](Message&) {}, true},
      {"T-bulk", [](Message& m) { m.isBulk = true; }, false},
      {"T-phishing", [](Message& m) { m.isPhishing = true; }, false},
      {"T-unchecked", [](Message& m) { m.phishingReasons.reset(); }, false},
      {"T-read", [](Message& m) { m.isSeen = true; }, false},
      {"T-updates", [](Message& m) { m.categoryID = "updates"; }, false},
      {"T-moving", [](Message& m) { m.pendingAction = "archive"; }, false},
      {"T-archived", [](Message& m) { m.folderID = "A1/Archive"; m.id = "A1/Archive#1"; }, false},
      {"T-unloaded", [](Message& m) { m.isBodyLoaded = false; }, false},
      {"T-old", [](Message& m) { m.date = *core::instant_from_ms(10); }, false},
      {"T-summarised", [](Message&) {}, false},
      {"T-newer", [](Message& m) { m.date = *core::instant_from_ms(9000); }, true},
  };
  std::int64_t uid = 0;
  for (const auto& c : cases) {
    auto m = mail("A1/INBOX", ++uid, c.thread, 5000);
    m.isBodyLoaded = true;
    // An empty list means the message was checked and nothing was found; only a missing list, as
    // in T-unchecked, counts as not checked.
    m.phishingReasons = std::vector<std::string>{};
    c.change(m);
    add(m);
  }
  ASSERT_TRUE(save_thread_insights(*store_, "T-summarised", "m", {}, at(1)));
  // With 100 as the start, T-old at 10 falls out while the default of 5000 stays in.
  auto threads = store_->read([](Connection& c) { return threads_awaiting_insights(c, at(100), 10); });
  ASSERT_TRUE(threads) << threads.error().text();
  // The newest activity comes first: T-newer at 9000, then T-ok at 5000.
  EXPECT_EQ(*threads, (std::vector<std::string>{"T-newer", "T-ok"}));
  // A limit of 1 has to cut after sorting, so the newer thread remains.
  auto one = store_->read([](Connection& c) { return threads_awaiting_insights(c, at(100), 1); });
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"T-newer"});
}

}  // namespace
}  // namespace qm::store
