/*
 * Tests opening a conversation, finding a draft's copy and the day subtraction. The fixture opens
 * a store in a temporary folder with account A1, an inbox and a drafts folder; the tests feed it
 * headers through the same insert function for fetched messages and read back through Store's
 * public calls. The day tests need no store.
 */
#include "store/thread_view.hpp"

#include <gtest/gtest.h>

#include "store/fetched_headers.hpp"
#include "store/test_support.hpp"

namespace qm::store {
namespace {

using testing::HeaderBuilder;
using testing::run_sql;
using testing::TempFolder;

class OpeningThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Ann', 'ann@example.com', 0, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Drafts', 'A1', 'Drafts', 'drafts')");
  }

  // A failed ASSERT here leaves only this helper, so a test body calling it runs on; a failure
  // during SetUp does keep the test body from running.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void add(const mime::MessageHeader& h, std::int64_t uid, std::string_view folder = "A1/INBOX") {
    auto r = store_->write([&](Connection& c) { return insert_fetched_messages(c, "A1", folder, uid, h); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Declared before store_, so the fixture lets go of its store pointer before the folder is
  // deleted.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

TEST_F(OpeningThreads, MergedAwayIdOpensTheSurvivingThread) {
  add(HeaderBuilder("<old@x>").date_ms(1000), 1);
  add(HeaderBuilder("<young@x>").date_ms(2000), 2);
  // Referencing both earlier messages joins their two threads. The one dated 1000 keeps its id,
  // and the id of the one dated 2000 must then lead to it through the alias, with all three
  // messages.
  add(HeaderBuilder("<link@x>").references({"<old@x>", "<young@x>"}).date_ms(3000), 3);
  auto thread = store_->thread_messages("A1:<young@x>");
  ASSERT_TRUE(thread && *thread);
  EXPECT_EQ((*thread)->threadID, "A1:<old@x>");
  EXPECT_EQ((*thread)->messages.size(), 3u);
  EXPECT_FALSE(store_->thread_messages("A1:<never@x>").value());
}

TEST_F(OpeningThreads, OnlyMessagesWithoutAMoveOnTheirWayAreShown) {
  add(HeaderBuilder("<a@x>"), 1);
  // The table holds a single message, so the missing WHERE touches just that row and leaves the
  // thread with nothing to load.
  exec("UPDATE message SET pendingAction = 'trash'");
  EXPECT_FALSE(store_->thread_messages("A1:<a@x>").value());
  exec("UPDATE message SET pendingAction = 'restore'");
  EXPECT_TRUE(store_->thread_messages("A1:<a@x>").value());
}

TEST_F(OpeningThreads, DraftCopyIsTheNewestServerCopy) {
  add(HeaderBuilder("<d@x>"), 4, "A1/Drafts");
  add(HeaderBuilder("<d@x>"), 9, "A1/Drafts");
  // A negative UID must not count as a server copy, though it shares the Message-ID.
  add(HeaderBuilder("<d@x>"), -1, "A1/Drafts");
  EXPECT_EQ(store_->find_draft_copy("<d@x>", "A1").value(), (std::pair<std::int64_t, std::string>{9, "A1"}));
  EXPECT_FALSE(store_->find_draft_copy("<d@x>", "A2").value());
  add(HeaderBuilder("<i@x>"), 5);
  // This message has a valid UID and the right account, but sits in the inbox, so the role
  // condition alone rules it out.
  EXPECT_FALSE(store_->find_draft_copy("<i@x>", "A1").value());
}

TEST(DaysBefore, SubtractsWholeDaysAndStopsAtTheEarliestTime) {
  const auto earliest = *core::instant_from_seconds(core::Instant::min_seconds);
  const auto at = *core::instant_from_seconds(1'700'000'000, 5);
  EXPECT_EQ(days_before(at, 3), *core::instant_from_seconds(1'700'000'000 - 3 * 86'400, 5));
  EXPECT_EQ(days_before(at, 0), at);
  EXPECT_EQ(days_before(at, 1'000'000'000), earliest);
  // Here days times 86,400 would not fit in 64 bits, unlike the line above, where the product fits
  // but still reaches past the earliest time.
  EXPECT_EQ(days_before(at, UINT64_MAX), earliest);
}

}  // namespace
}  // namespace qm::store
