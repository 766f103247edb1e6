/*
 * Exercises filing by sender against a real store: messages are inserted through the fixture,
 * set_sender_category runs, and the rows are read back as one compact string. The cases cover
 * which addresses match, how the id list changes, what the returned snapshot holds, and how the
 * recorded override affects new mail. Restoring a change is not exercised here.
 */
#include "store/insights/sender_overrides.hpp"

#include <gtest/gtest.h>

#include "store/mail/fetched_headers.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

// Message ids have the form folder#uid, for example "A1/INBOX#1", and the tests build the ids they
// look up from the same two parts.
class SenderOverrides : public FileStore {
 protected:
  // Each message starts in "promotions" without a decisionSource, so a row that was left alone
  // reads "promotions|-|" followed by its ids.
  void from(std::int64_t uid, std::string_view folder, std::string_view address, std::string_view ids,
            std::string_view thread = "T") {
    auto m = mail(folder, uid, thread);
    m.fromAddress = address;
    m.userCategoryIDs = ids;
    m.categoryID = "promotions";
    add(m);
  }
  // The coalesce is needed because || with a NULL operand gives NULL in SQLite, which would lose
  // the whole string for messages without a decisionSource.
  std::string row(std::string_view id) {
    return text_of("SELECT categoryID || '|' || coalesce(decisionSource, '-') || '|' || userCategoryIDs FROM message "
                   "WHERE id = ?",
                   id);
  }
  core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }
};

TEST_F(SenderOverrides, RewritesEveryMessageOfTheSenderAndReturnsTheRowsFromBefore) {
  struct Case {
    std::string folder;
    std::string address;
    std::string before;
    std::string after;  // categoryID|decisionSource|userCategoryIDs after adding "n"
  };
  const Case cases[] = {
      {"A1/INBOX", "News@Shop.COM", "z,b", "updates|correction|b,n,z"},  // ASCII capitals stored
      {"A1/Archive", "news@shop.com", "n", "updates|correction|n"},
      {"A2/INBOX", "news@shop.com", ",,a,,", "updates|correction|a,n"},   // other account, empty parts
      {"A1/INBOX", "other@shop.com", "b", "promotions|-|b"},               // someone else
  };
  // The uid is the case's index plus one, so the four messages get the ids "A1/INBOX#1",
  // "A1/Archive#2", "A2/INBOX#3" and "A1/INBOX#4".
  for (std::size_t i = 0; i < std::size(cases); ++i)
    from(static_cast<std::int64_t>(i + 1), cases[i].folder, cases[i].address, cases[i].before);

  auto change = set_sender_category(*store_, "NEWS@shop.com", "updates", "n", true, at(1234));
  ASSERT_TRUE(change) << change.error().text();
  EXPECT_EQ(change->address, "news@shop.com");
  EXPECT_FALSE(change->previousOverride);
  ASSERT_EQ(change->rows.size(), 3u);
  // The snapshot has to show the state before the rewrite, although the call has already stored
  // "updates" and "correction" by now.
  for (const auto& r : change->rows) {
    EXPECT_EQ(r.categoryID, "promotions");
    EXPECT_FALSE(r.decisionSource);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(row(cases[i].folder + "#" + std::to_string(i + 1)), cases[i].after) << cases[i].address;
  EXPECT_EQ(text_of("SELECT categoryID || '|' || updatedAt FROM senderOverride WHERE address = ?", "news@shop.com"),
            "updates|1234");

  // The second call changes no ids and reports the first call's override.
  auto again = set_sender_category(*store_, "news@shop.com", "updates", "n", true, at(2000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->previousOverride, "updates");
  // Rows come back in order of seq, so index 0 is the message inserted first. Its list already
  // shows "n", since this snapshot was taken after the first call.
  EXPECT_EQ(again->rows[0].userCategoryIDs, "b,n,z");
  EXPECT_EQ(again->rows[0].decisionSource, "correction");
  EXPECT_EQ(row("A1/INBOX#1"), "updates|correction|b,n,z");
}

// Removing "n" from "n" leaves an empty string, not NULL, and "n,,x," shrinks to "x" because the
// empty parts go as well.
TEST_F(SenderOverrides, RemovingTheOnlyIdLeavesTheEmptyListAndNewMailTakesTheOverride) {
  from(1, "A1/INBOX", "a@b.com", "n");
  from(2, "A1/INBOX", "a@b.com", "n,,x,");
  auto change = set_sender_category(*store_, "a@b.com", "primary", "n", false, at(5));
  ASSERT_TRUE(change);
  EXPECT_EQ(row("A1/INBOX#1"), "primary|correction|");
  EXPECT_EQ(row("A1/INBOX#2"), "primary|correction|x");

  // New mail from the address is filed under the override.
  testing::HeaderBuilder header("<new@b.com>");
  header.from("A", "A@B.com").bulk();
  auto category = store_->read([&](Connection& c) { return choose_category(c, header); });
  ASSERT_TRUE(category);
  EXPECT_EQ(*category, "primary");
}

// An exclusion for the thread beats the added id: the list ends up empty, while the category and
// decisionSource still change as for other messages.
TEST_F(SenderOverrides, ExcludedConversationsLoseTheAddedCategoryAgain) {
  from(1, "A1/INBOX", "a@b.com", "", "T-excluded");
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T-excluded', 'n', 0)");
  ASSERT_TRUE(set_sender_category(*store_, "a@b.com", "updates", "n", true, at(5)));
  EXPECT_EQ(row("A1/INBOX#1"), "updates|correction|");
}

// The look-up goes through an index of addresses lower-cased by SQLite, which knows ASCII
// only; addresses outside ASCII are still found by the full lower-casing, also one that
// lower-cases into ASCII.
TEST_F(SenderOverrides, AddressesOutsideAsciiAreFoundByTheFullLowerCasing) {
  struct Case {
    const char* stored;
    bool kate;   // one of "kate@shop.com"'s messages
    bool osten;  // one of "östen@shop.com"'s
  };
  const Case cases[] = {
      {"kate@shop.com", true, false},
      {"KATE@Shop.Com", true, false},
      {"\u212Aate@shop.com", true, false},  // KELVIN SIGN lower-cases to "k"
      {"katé@shop.com", false, false},
      {"kate@shop.com.example", false, false},
      {"Östen@Shop.com", false, true},
      {"ÖSTEN@SHOP.COM", false, true},
      {"osten@shop.com", false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) from(static_cast<std::int64_t>(i + 1), "A1/INBOX", cases[i].stored, "");
  // Returns the ids of the snapshot in row order; a failed call is reported and gives an empty
  // list.
  const auto found = [&](std::string_view address) {
    auto change = set_sender_category(*store_, address, "updates", "n", true, at(5));
    EXPECT_TRUE(change) << change.error().text();
    std::vector<std::string> ids;
    if (change)
      for (const auto& r : change->rows) ids.push_back(r.id);
    return ids;
  };
  // The expected ids follow insertion order: 1, 2 and 3 for kate, 6 and 7 for östen.
  std::vector<std::string> kate, osten;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].kate) kate.push_back("A1/INBOX#" + std::to_string(i + 1));
    if (cases[i].osten) osten.push_back("A1/INBOX#" + std::to_string(i + 1));
  }
  EXPECT_EQ(found("Kate@shop.com"), kate);
  EXPECT_EQ(found("östen@shop.com"), osten);
  // The two senders share no message, so five rows are rewritten once and the three near misses
  // keep their first state.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(row("A1/INBOX#" + std::to_string(i + 1)),
              cases[i].kate || cases[i].osten ? "updates|correction|n" : "promotions|-|")
        << cases[i].stored;
}

// With no rows there is nothing to group and no UPDATE runs, but the override is stored all the
// same, ready for the sender's first message.
TEST_F(SenderOverrides, ASenderWithoutMailOnlyGetsTheOverride) {
  auto change = set_sender_category(*store_, "Nobody@Ünï.com", "updates", "n", true, at(5));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->address, "nobody@ünï.com");
  EXPECT_TRUE(change->rows.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM senderOverride"), 1);
}

}  // namespace
}  // namespace qm::store
