/*
 * Exercises rule application and the rule preview against a real message store. Most tests insert
 * messages, build rules in memory, run them in one write transaction at a fixed time and compare
 * the row's columns, read back through SQL, with literal text. The larger ones keep two identical
 * sets of messages and demand that one big call, single-message calls, or a stopped and repeated
 * stepwise run end in the same state. Rules skip a message that already has a pending action, so a
 * case that needs a fresh start inserts its own message under a new uid.
 */
#include "store/changes/rule_application.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"
#include "store/records/mail_rules.hpp"

namespace qm::store {
namespace {

using core::ConditionField;
using core::ConditionMatch;
using core::MailRule;
using core::RuleCondition;
using core::StoredAction;

// Builds an enabled rule with one condition and no account restriction. The default condition
// matches senders at example.com, which the fixture's plain messages satisfy, so a test that must
// not match changes either the message's address or the condition.
MailRule rule(std::string id, std::vector<StoredAction> actions,
              RuleCondition condition = RuleCondition::make(ConditionField::from, ConditionMatch::endsWith,
                                                            "@example.com")) {
  return MailRule{std::move(id), "Rule", true, std::nullopt, {std::move(condition)}, false, std::move(actions)};
}

// Holds the fixed time and the two shortcuts that the tests share; the store itself comes from the
// base class.
class RuleApplication : public testing::LocalChanges {
 protected:
  // Two hours after the base time, so a pending action made by a rule gets base_ms + 3,600,000 as
  // its pendingSince: 7,200,000 less the one hour that rule_action_time takes off.
  static constexpr std::int64_t now_ms = base_ms + 7'200'000;
  static core::Instant now() { return *core::instant_from_ms(now_ms); }

  // Applies in a write transaction of its own, as new mail is filed.
  StoreResult<std::int64_t> apply(std::span<const MailRule> rules, std::vector<std::string> ids) {
    // The lambda borrows the rules and ids, which is fine because the call returns only after the
    // transaction has ended. Its result, a count or an error, is handed back as it is.
    return store_->write([&](Connection& c) { return apply_mail_rules(c, rules, ids, now()); });
  }
  // The expression goes into the SQL text as written, so it can be a column or a whole
  // concatenation, while the id is bound as a parameter. Callers wrap columns that may be NULL in
  // coalesce, so that NULL compares as the word NULL.
  std::string column(std::string_view column_expression, std::string_view id) {
    return value("SELECT " + std::string(column_expression) + " FROM message WHERE id = ?", id);
  }
};

// Runs each combination of move, trash and archive on a message of its own. Cases with several
// inner lists test precedence between rules, and those with one list of two actions test it inside
// a rule.
TEST_F(RuleApplication, TheMoveThatWinsFollowsThePrecedence) {
  const auto archive = StoredAction::archive();
  const auto trash = StoredAction::trash();
  const auto work = StoredAction::move("A1/Work");
  const auto news = StoredAction::move("A1/News");
  const struct {
    std::string name;
    std::vector<std::vector<StoredAction>> rules;  // every rule matches, in list order
    // The pendingAction text afterwards: a move is stored as "folder:" and the folder's path, and
    // "NULL" stands for no pending action.
    std::string expected;
  } cases[] = {
      {"archive alone", {{archive}}, "archive"},
      {"trash then move", {{trash}, {work}}, "trash"},
      {"move then trash", {{work}, {trash}}, "trash"},
      {"trash inside one rule after a move", {{work, trash}}, "trash"},
      {"move then archive", {{work}, {archive}}, "folder:A1/Work"},
      {"archive then move", {{archive}, {work}}, "folder:A1/Work"},
      {"two moves: the later", {{work}, {news}}, "folder:A1/News"},
      {"two moves in one rule", {{news, work}}, "folder:A1/Work"},
      {"archive twice", {{archive}, {archive}}, "archive"},
      {"no move at all", {{StoredAction::flag()}}, "NULL"},
  };
  // Grows by one for each case, because the action left by one case would make the rules skip that
  // message in the next.
  std::int64_t uid = 1;
  for (const auto& c : cases) {
    add(message(uid));
    std::vector<MailRule> rules;
    // The ids come from the list size before the push, so a case with two rules has R0 and R1.
    for (const auto& actions : c.rules) rules.push_back(rule("R" + std::to_string(rules.size()), actions));
    const std::string id = "A1/INBOX#" + std::to_string(uid++);
    auto acted = apply(rules, {id});
    ASSERT_TRUE(acted) << c.name << ": " << acted.error().text();
    EXPECT_EQ(*acted, 1) << c.name;
    EXPECT_EQ(column("coalesce(pendingAction, 'NULL')", id), c.expected) << c.name;
    // A pending time goes with a pending action. In the last case the flag action counts as acting
    // on the message but leaves pendingSince NULL.
    EXPECT_EQ(column("coalesce(pendingSince, 'NULL')", id),
              c.expected == "NULL" ? "NULL" : std::to_string(now_ms - 3'600'000))
        << c.name;
  }
}

// Six ids go in and one message is acted on: the first has another sender, the second matches, the
// next three are already pending, and the last id does not exist, which is no error.
TEST_F(RuleApplication, OnlyMatchingEnabledRulesActAndPendingMessagesAreLeftAlone) {
  Message from_news = message(1);
  from_news.fromAddress = "letters@news.example";
  add(from_news);
  for (std::int64_t uid = 2; uid <= 5; ++uid) {
    Message m = message(uid);
    // Messages 3, 4 and 5 get one kind of pending action each, while message 2 stays free. All
    // four have a matching sender, so the pending action alone keeps the last three from being
    // archived.
    if (uid > 2) m.pendingAction = uid == 3 ? "trash" : uid == 4 ? "moved" : "restore";
    add(m);
  }
  // Trash wins over archive, so if this disabled rule were applied, message 2 would end as "trash"
  // instead of "archive".
  MailRule disabled = rule("D", {StoredAction::trash()});
  disabled.isEnabled = false;
  const std::vector<MailRule> rules{disabled, rule("M", {StoredAction::archive()})};
  auto acted = apply(rules, {"A1/INBOX#1", "A1/INBOX#2", "A1/INBOX#3", "A1/INBOX#4", "A1/INBOX#5", "A1/INBOX#404"});
  ASSERT_TRUE(acted) << acted.error().text();
  EXPECT_EQ(*acted, 1);
  EXPECT_EQ(column("coalesce(pendingAction, 'NULL')", "A1/INBOX#1"), "NULL");
  EXPECT_EQ(column("pendingAction", "A1/INBOX#2"), "archive");
  EXPECT_EQ(column("pendingAction", "A1/INBOX#3"), "trash");
  EXPECT_EQ(column("pendingAction", "A1/INBOX#4"), "moved");
  EXPECT_EQ(column("pendingAction", "A1/INBOX#5"), "restore");
}

// Covers the ways a rule list can come to nothing: disabled, no conditions, a value of blanks,
// another account, or no rules at all.
TEST_F(RuleApplication, RulesThatNeverActWriteNothing) {
  Message m = message(1);
  // An untidy list shows up any write: a message that is acted on comes out with "a,b", so finding
  // "b,,a" afterwards means the row was left alone.
  m.userCategoryIDs = "b,,a";
  add(m);
  MailRule disabled = rule("D", {StoredAction::trash()});
  disabled.isEnabled = false;
  MailRule no_conditions = rule("N", {StoredAction::trash()});
  no_conditions.conditions.clear();
  const MailRule blank = rule("B", {StoredAction::trash()},
                              RuleCondition::make(ConditionField::subject, ConditionMatch::contains, " \t "));
  // The message belongs to account A1, so the account restriction is what stops this rule; its
  // condition on the sender does match.
  MailRule other_account = rule("O", {StoredAction::trash()});
  other_account.accountID = "A2";
  const struct {
    std::string name;
    std::vector<MailRule> rules;
  } cases[] = {{"only disabled", {disabled}},
               {"no conditions", {no_conditions}},
               {"blank value", {blank}},
               {"other account", {other_account}},
               {"no rules", {}}};
  for (const auto& c : cases) {
    auto acted = apply(c.rules, {"A1/INBOX#1"});
    ASSERT_TRUE(acted) << c.name;
    EXPECT_EQ(*acted, 0) << c.name;
    EXPECT_EQ(column("coalesce(pendingAction, 'NULL') || ' ' || userCategoryIDs", "A1/INBOX#1"), "NULL b,,a")
        << c.name;
  }
  // This rule would match the message, but with an empty id list there is nothing to act on, and
  // the result is a plain 0.
  EXPECT_EQ(apply(std::vector{rule("R", {StoredAction::trash()})}, {}), 0);
}

TEST_F(RuleApplication, OnlyDisabledRulesReadNoMessage) {
  // A message row that does not read would fail any load that reads its To; with only
  // disabled rules none is attempted, and rules that don't look at To and Cc never read them.
  add(message(1));
  // Replaces the stored recipients with text that cannot be parsed. The column name needs its
  // quotes because TO is an SQL keyword.
  exec("UPDATE message SET \"to\" = 'not json' WHERE id = 'A1/INBOX#1'");
  MailRule disabled = rule("D", {StoredAction::trash()}, RuleCondition::make(ConditionField::to, ConditionMatch::contains, "@"));
  disabled.isEnabled = false;
  EXPECT_EQ(apply(std::vector{disabled}, {"A1/INBOX#1"}), 0);
  // The same condition in an enabled rule makes the load parse To, and the bad text fails the
  // whole call instead of counting as a message that does not match.
  auto failed = apply(std::vector{rule("R", {StoredAction::trash()},
                                       RuleCondition::make(ConditionField::to, ConditionMatch::contains, "@"))},
                      {"A1/INBOX#1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Json);
  // This rule looks at the sender, so the broken To is not read and the message is flagged. The
  // failed call before it left no pending action that would make the rules skip it.
  EXPECT_EQ(apply(std::vector{rule("F", {StoredAction::flag()})}, {"A1/INBOX#1"}), 1);
}

// Messages with the same outcome are written together, many to a statement: the result is
// the one each message gets when the rules run on it alone.
TEST_F(RuleApplication, ManyMessagesAtOnceEndAsEachAlone) {
  // Two copies of each message, the first set applied in one call past the statement size,
  // the second message by message.
  constexpr std::int64_t count = 1203;
  // Derives each property from a different remainder of the uid, so that many mixtures of old
  // state and matching rules fall into one batch. The copies differ only in uid and thread: uid 7
  // becomes 10007 in T10007 and 20007 in T20007. Each copy spreads over 50 threads, so an
  // exclusion on one thread covers several messages.
  const auto make = [](std::int64_t uid, std::int64_t copy) {
    Message m = message(copy * 10'000 + uid, "A1/INBOX", "T" + std::to_string(copy * 10'000 + uid % 50));
    m.isSeen = uid % 3 == 0;
    m.isFlagged = uid % 5 == 0;
    m.hasPendingFlags = uid % 7 == 0;
    m.userCategoryIDs = uid % 4 == 0 ? "b,,a" : uid % 4 == 1 ? "news" : "";
    m.subject = uid % 2 ? "Weekly digest" : "Lunch";
    m.fromAddress = uid % 6 == 0 ? "ann@example.com" : "bo@elsewhere.org";
    if (uid % 11 == 0) m.pendingAction = "trash";
    return m;
  };
  // Inserts both copies, 2406 messages, in one transaction; the first failed insert ends both
  // loops and its error is returned.
  auto added = store_->write([&](Connection& c) -> StoreResult<void> {
    for (std::int64_t copy = 1; copy <= 2; ++copy)
      for (std::int64_t uid = 1; uid <= count; ++uid)
        if (auto r = testing::insert_message_record(c, make(uid, copy)); !r) return r;
    return {};
  });
  ASSERT_TRUE(added) << added.error().text();
  // Excludes news from the same conversation in both copies. It holds uids 7, 57, 107 and so on,
  // those whose remainder by 50 is 7.
  for (std::int64_t copy = 1; copy <= 2; ++copy)
    exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T" +
         std::to_string(copy * 10'000 + 7) + "', 'news', 0)");
  const std::vector rules{
      rule("digest", {StoredAction::markRead(), StoredAction::category("news")},
           RuleCondition::make(ConditionField::subject, ConditionMatch::contains, "DIGEST")),
      rule("ann", {StoredAction::flag(), StoredAction::archive()},
           RuleCondition::make(ConditionField::from, ConditionMatch::equals, "Ann@Example.com")),
      rule("all", {StoredAction::category("a")}, RuleCondition::make(ConditionField::from, ConditionMatch::contains, "@")),
  };
  // With 500 messages read at a time, the 1203 ids take three rounds of 500, 500 and 203, which
  // covers two full batches and a partial one.
  std::vector<std::string> together;
  for (std::int64_t uid = 1; uid <= count; ++uid) together.push_back("A1/INBOX#" + std::to_string(10'000 + uid));
  auto acted = apply(rules, together);
  ASSERT_TRUE(acted) << acted.error().text();
  std::int64_t acted_alone = 0;
  // The reference run gives each message of the second copy a call and a transaction of its own,
  // so no outcome can be shared between messages.
  for (std::int64_t uid = 1; uid <= count; ++uid) {
    auto one = apply(rules, {"A1/INBOX#" + std::to_string(20'000 + uid)});
    ASSERT_TRUE(one) << one.error().text();
    acted_alone += *one;
  }
  EXPECT_EQ(*acted, acted_alone);
  // Multiples of 11 start out pending and are skipped: 1203 / 11 is 109 in whole numbers, which
  // leaves 1094 messages acted on.
  EXPECT_EQ(*acted, count - count / 11);
  // In SQL, || joins text, so the three flags become digits: "101" is read, not flagged, with
  // flags pending.
  const char* state =
      "isSeen || isFlagged || hasPendingFlags || ' ' || userCategoryIDs || ' ' || coalesce(pendingAction, 'NULL') || "
      "' ' || coalesce(pendingSince, 'NULL')";
  // Stops at the first difference, since one mistake in batching could otherwise report hundreds
  // of messages.
  for (std::int64_t uid = 1; uid <= count; ++uid)
    ASSERT_EQ(column(state, "A1/INBOX#" + std::to_string(10'000 + uid)),
              column(state, "A1/INBOX#" + std::to_string(20'000 + uid)))
        << uid;
  // Uid 7 starts unread with flags pending and no categories. The digest rule marks it read, its
  // news category is excluded, and the last rule adds "a".
  EXPECT_EQ(column(state, "A1/INBOX#10007"), "101 a NULL NULL") << "the exclusion keeps news out";
  // Uid 12 starts read with "b,,a". The second rule flags and archives it, which also sets the
  // pending flags, and "a" from the last rule merges into the tidied list.
  EXPECT_EQ(column(state, "A1/INBOX#10012"), "111 a,b archive " + std::to_string(now_ms - 3'600'000));
}

// Both rules match both messages, so their actions add up: each message ends read and flagged,
// with "news" and "a" joined to the categories it had.
TEST_F(RuleApplication, FlagsAreMarkedForTheServerAndCategoriesNormalised) {
  Message seen = message(1);
  seen.isSeen = true;
  // Holds an empty part and a repeated "b". Together with "news" and "a" from the rules it must
  // come out as "a,b,news".
  seen.userCategoryIDs = "b,,a,b";
  add(seen);
  Message other = message(2);
  other.userCategoryIDs = "z";
  add(other);
  const std::vector rules{rule("R1", {StoredAction::markRead(), StoredAction::category("news")}),
                          rule("R2", {StoredAction::flag(), StoredAction::category("a")})};
  auto acted = apply(rules, {"A1/INBOX#1", "A1/INBOX#2"});
  ASSERT_TRUE(acted) << acted.error().text();
  EXPECT_EQ(*acted, 2);
  const char* state = "isSeen || isFlagged || hasPendingFlags || ' ' || userCategoryIDs";
  EXPECT_EQ(column(state, "A1/INBOX#1"), "111 a,b,news");
  EXPECT_EQ(column(state, "A1/INBOX#2"), "111 a,news,z");

  // A counted message without a category action still comes out normalised.
  Message untidy = message(3);
  untidy.userCategoryIDs = "b,,a,b";
  add(untidy);
  ASSERT_TRUE(apply(std::vector{rule("R3", {StoredAction::flag()})}, {"A1/INBOX#3"}));
  EXPECT_EQ(column("userCategoryIDs", "A1/INBOX#3"), "a,b");
}

// An exclusion is a pair of conversation and category. In T1 it blocks "news" but not "keep", and
// the same rule still adds both in T2.
TEST_F(RuleApplication, ACategoryTheUserTookOutOfTheConversationStaysOut) {
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T1', 'news', 0)");
  add(message(1, "A1/INBOX", "T1"));
  add(message(2, "A1/INBOX", "T2"));
  const std::vector rules{rule("R", {StoredAction::category("news"), StoredAction::category("keep")})};
  ASSERT_TRUE(apply(rules, {"A1/INBOX#1", "A1/INBOX#2"}));
  EXPECT_EQ(column("userCategoryIDs", "A1/INBOX#1"), "keep");
  EXPECT_EQ(column("userCategoryIDs", "A1/INBOX#2"), "keep,news");
}

// Each case must count as one message acted on, even where the stored state already equals the
// outcome. The count therefore tells how many messages received an action, not how many rows
// changed.
TEST_F(RuleApplication, AMessageAlreadyAsTheRulesLeaveItStillCountsAndOnlyWhatDiffersIsWritten) {
  // Each case: the stored state before (isSeen, isFlagged, hasPendingFlags, userCategoryIDs),
  // an exclusion on the conversation or none, the actions, and the state after.
  const struct {
    std::string name;
    bool seen, flagged, pending_flags;
    std::string categories;
    std::optional<std::string> excluded;
    std::vector<StoredAction> actions;
    // An empty category list leaves two spaces in a row, as in "111  NULL".
    std::string expected;  // isSeen isFlagged hasPendingFlags categories pendingAction
  } cases[] = {
      {"flagged and pending already", false, true, true, "a", std::nullopt, {StoredAction::flag()}, "011 a NULL"},
      {"flagged but not pending", false, true, false, "a", std::nullopt, {StoredAction::flag()}, "011 a NULL"},
      {"read already, flag asked", true, false, true, "", std::nullopt, {StoredAction::flag()}, "111  NULL"},
      {"untidy list", false, true, true, "b,a", std::nullopt, {StoredAction::flag()}, "011 a,b NULL"},
      {"category present already", false, false, false, "news", std::nullopt, {StoredAction::category("news")},
       "000 news NULL"},
      {"excluded category still taken out", false, true, true, "a,x", "x", {StoredAction::flag()}, "011 a NULL"},
      {"a move is always written", false, true, true, "", std::nullopt, {StoredAction::flag(), StoredAction::archive()},
       "011  archive"},
  };
  std::int64_t uid = 100;
  for (const auto& c : cases) {
    // A conversation for each case keeps an exclusion inserted for one case from touching the
    // others.
    const std::string thread = "T" + std::to_string(uid);
    Message m = message(uid, "A1/INBOX", thread);
    m.isSeen = c.seen;
    m.isFlagged = c.flagged;
    m.hasPendingFlags = c.pending_flags;
    m.userCategoryIDs = c.categories;
    add(m);
    if (c.excluded)
      exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('" + thread + "', '" + *c.excluded +
           "', 0)");
    const std::string id = "A1/INBOX#" + std::to_string(uid++);
    auto acted = apply(std::vector{rule("R", c.actions)}, {id});
    ASSERT_TRUE(acted) << c.name << ": " << acted.error().text();
    EXPECT_EQ(*acted, 1) << c.name;
    EXPECT_EQ(column("isSeen || isFlagged || hasPendingFlags || ' ' || userCategoryIDs || ' ' || "
                     "coalesce(pendingAction, 'NULL')",
                     id),
              c.expected)
        << c.name;
  }
}

// Two moves in separate stored rules show which order is used: had the list been read the other
// way round, the message would end in A1/Archive.
TEST_F(RuleApplication, StoredRulesActInTheirListOrder) {
  // Through the stored list, as new mail is filed: the later move of the list wins.
  add(message(1));
  ASSERT_TRUE(replace_mail_rules(*store_, std::vector{rule("first", {StoredAction::move("A1/Archive")}),
                                                      rule("second", {StoredAction::move("A1/Work")})}));
  // A payload with nothing but an id is not a complete rule. Reading the list must still succeed
  // and the two good rules must still act.
  exec("INSERT INTO mailRule (id, sortOrder, payload) VALUES ('broken', 5, '{\"id\":\"broken\"}')");
  // The rules are read and applied in the same write transaction, so the list cannot change
  // between the two steps.
  auto acted = store_->write([&](Connection& c) -> StoreResult<std::int64_t> {
    auto rules = read_mail_rules(c);
    if (!rules) return std::unexpected(rules.error());
    return apply_mail_rules(c, *rules, std::vector<std::string>{"A1/INBOX#1"}, now());
  });
  ASSERT_TRUE(acted) << acted.error().text();
  EXPECT_EQ(column("pendingAction", "A1/INBOX#1"), "folder:A1/Work");
}

TEST(RuleActionTime, AnHourEarlierInWholeMilliseconds) {
  // 12:00:00.7505 UTC on 2023-11-14.
  const auto noon = core::instant_from_seconds(1'699'963'200, 750'500'000);
  ASSERT_TRUE(noon);
  EXPECT_EQ(rule_action_time(*noon), 1'699'959'600'750);
  // One hour before this time falls outside the range of times, so the time comes back unchanged.
  const auto earliest = core::instant_from_ms(-377'705'023'201'000);
  ASSERT_TRUE(earliest);
  EXPECT_EQ(rule_action_time(*earliest), -377'705'023'201'000);
}

// The 1002 ids make batches of 500, 500 and 2. The unknown id stands first and must cost neither
// an error nor a row, so 1001 messages come back. Their order is not checked, because the database
// decides it.
TEST_F(RuleApplication, MessagesLoadByIdPastTheBatchSizeWithoutBodies) {
  auto r = store_->write([&](Connection& c) -> StoreResult<void> {
    for (std::int64_t uid = 1; uid <= 1001; ++uid) {
      Message m = message(uid);
      // Both bodies are stored, so their absence after loading shows that the load leaves them
      // out.
      m.bodyText = "Body";
      m.bodyHTML = "<p>Body</p>";
      if (auto r = testing::insert_message_record(c, m); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids{"A1/INBOX#404404"};
  for (std::int64_t uid = 1001; uid >= 1; --uid) ids.push_back("A1/INBOX#" + std::to_string(uid));
  auto loaded = store_->read([&](Connection& c) { return load_messages_by_id(c, ids); });
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->size(), 1001u);
  EXPECT_TRUE(std::ranges::none_of(*loaded, [](const Message& m) { return m.bodyText || m.bodyHTML; }));
  EXPECT_TRUE(store_->read([&](Connection& c) { return load_messages_by_id(c, {}); })->empty());
}

// The messages are stored in a different order from their dates, and three of the six must be
// missing: one from another sender, one pending and one outside the Inbox. The rule names no
// account, so the Inbox of A2 is listed as well.
TEST_F(RuleApplication, ThePreviewListsMatchingInboxMessagesNewestFirst) {
  const auto add_from = [&](std::int64_t uid, std::string_view folder, std::string name, std::string address,
                            std::optional<std::string> action = std::nullopt) {
    Message m = message(uid, folder);
    m.fromName = std::move(name);
    m.fromAddress = std::move(address);
    m.pendingAction = std::move(action);
    add(m);
  };
  add_from(1, "A1/INBOX", "Ann", "ann@example.com");
  // An empty name makes the row show the address instead.
  add_from(3, "A1/INBOX", "", "bo@example.com");
  add_from(2, "A1/INBOX", "Cy", "cy@elsewhere.org");
  add_from(4, "A1/INBOX", "Di", "di@example.com", "trash");
  add_from(5, "A1/Archive", "Ed", "ed@example.com");
  add_from(6, "A2/INBOX", "Fa", "fa@example.com");
  auto rows = inbox_messages_for_rules(*store_, rule("R", {StoredAction::archive()}));
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::string> got;
  // Message dates are the base time plus one second per uid, so the expected order, newest first,
  // is 6, 3, 1.
  for (const auto& row : *rows) got.push_back(row.id + " " + row.from + " " + std::to_string(row.date.to_ms()));
  EXPECT_EQ(got, (std::vector<std::string>{"A2/INBOX#6 Fa " + std::to_string(base_ms + 6000),
                                           "A1/INBOX#3 bo@example.com " + std::to_string(base_ms + 3000),
                                           "A1/INBOX#1 Ann " + std::to_string(base_ms + 1000)}));
  MailRule disabled = rule("D", {StoredAction::archive()});
  disabled.isEnabled = false;
  EXPECT_TRUE(inbox_messages_for_rules(*store_, disabled)->empty());
}

// Uids 3, 1 and 2 share a date and are stored in that order, which differs from the order of their
// uids and ids, so sorting ties by either would fail. Message 4 is stored last but has a later
// date and comes first.
TEST_F(RuleApplication, APreviewCountsEveryMatchAndReadsTheFirstOnes) {
  // Messages of one date come in the order they were stored.
  for (auto [uid, folder] : {std::pair{3, "A1/INBOX"}, {1, "A2/INBOX"}, {2, "A1/INBOX"}, {9, "A1/Archive"}}) {
    Message m = message(uid, folder);
    m.date = *core::instant_from_ms(base_ms);
    add(m);
  }
  add(message(4));
  const MailRule all = rule("R", {StoredAction::archive()});
  const std::vector<std::string> newest_first{"A1/INBOX#4", "A1/INBOX#3", "A2/INBOX#1", "A1/INBOX#2"};
  // The limits are none, some, exactly all and more than there are. The total stays 4 for each,
  // and the list is cut to the smaller of the limit and 4.
  for (std::size_t limit : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{20}}) {
    auto preview = preview_rule_on_inbox(*store_, all, limit);
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->total, 4u) << limit;
    std::vector<std::string> ids;
    for (const auto& row : preview->first) ids.push_back(row.id);
    EXPECT_EQ(ids, std::vector(newest_first.begin(), newest_first.begin() + std::min<std::size_t>(limit, 4))) << limit;
  }
  auto ids = inbox_message_ids_for_rule(*store_, all);
  ASSERT_TRUE(ids);
  // The ids come in no set order, so they are sorted before the comparison.
  std::ranges::sort(*ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"A1/INBOX#2", "A1/INBOX#3", "A1/INBOX#4", "A2/INBOX#1"}));
}

}  // namespace
}  // namespace qm::store

namespace qm::store {
namespace {

// Rules applied a few messages per transaction: a run that stops after some transactions
// leaves the earlier messages done and the rest untouched, and a second run then ends where
// one run in a single transaction ends. Each case has two identical sets of messages: the
// stepwise one (stopped, then run again) and the reference (one transaction).
TEST_F(RuleApplication, AStoppedStepwiseRunFinishedBySecondEndsAsOneWholeRun) {
  constexpr std::size_t per_transaction = 2;
  constexpr std::int64_t messages = 7;  // four transactions: 2, 2, 2, 1
  const struct {
    std::string name;
    std::optional<std::size_t> committed_before_stop;  // none: the first run is not stopped
  } cases[] = {
      {"stopped in the first transaction", 0},
      {"stopped after the first transaction", 1},
      {"stopped after the third transaction", 3},
      {"not stopped", std::nullopt},
  };
  // Sets are 100 uids apart, so message 3 of set 2 is uid 203. Messages 1, 4 and 7 share the
  // thread with remainder 1, which the exclusion below names. Five of the seven can be acted on:
  // message 5 matches no rule and message 6 is pending.
  const auto make = [](std::int64_t uid, std::int64_t set) {
    Message m = message(set * 100 + uid, "A1/INBOX", "T" + std::to_string(set * 100 + uid % 3));
    m.isSeen = uid % 2 == 0;
    m.userCategoryIDs = uid == 4 ? "b,,a" : "";
    if (uid == 3) m.subject = "Please file";
    if (uid == 5) m.fromAddress = "bo@elsewhere.org";  // matched by no rule
    if (uid == 6) m.pendingAction = "trash";           // left alone
    return m;
  };
  const std::vector rules{
      rule("all", {StoredAction::flag(), StoredAction::category("news")}),
      rule("file", {StoredAction::move("A1/Work")},
           RuleCondition::make(ConditionField::subject, ConditionMatch::contains, "file")),
  };
  // Row numbers are assigned by the database, so they are looked up by id after the inserts. They
  // come in uid order, which lets the checks use one index for rows and states alike.
  const auto rows_of = [&](std::int64_t set) {
    std::vector<std::int64_t> rows;
    for (std::int64_t uid = 1; uid <= messages; ++uid)
      rows.push_back(std::stoll(column("seq", "A1/INBOX#" + std::to_string(set * 100 + uid))));
    return rows;
  };
  const char* state =
      "isSeen || isFlagged || hasPendingFlags || ' ' || userCategoryIDs || ' ' || coalesce(pendingAction, 'NULL') || "
      "' ' || coalesce(pendingSince, 'NULL')";
  const auto states_of = [&](std::int64_t set) {
    std::vector<std::string> states;
    for (std::int64_t uid = 1; uid <= messages; ++uid)
      states.push_back(column(state, "A1/INBOX#" + std::to_string(set * 100 + uid)));
    return states;
  };

  // Each case takes two new set numbers, 1 and 2, then 3 and 4, so no case meets messages that an
  // earlier one changed.
  std::int64_t set = 1;
  for (const auto& c : cases) {
    const std::int64_t stepwise = set++;
    const std::int64_t reference = set++;
    for (std::int64_t uid = 1; uid <= messages; ++uid) {
      add(make(uid, stepwise));
      add(make(uid, reference));
    }
    exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T" +
         std::to_string(stepwise * 100 + 1) + "', 'news', 0), ('T" + std::to_string(reference * 100 + 1) +
         "', 'news', 0)");
    const std::vector<std::int64_t> rows = rows_of(stepwise);
    // Taken before any rule runs on this set; it is what messages after the stopping point must
    // still look like.
    const std::vector<std::string> before = states_of(stepwise);

    auto whole = store_->write(
        [&](Connection& conn) { return apply_mail_rules_to_rows(conn, rules, rows_of(reference), now()); });
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().text();

    if (c.committed_before_stop) {
      // The first write to a message past the committed transactions fails, as a crash there would
      // end the run.
      const std::size_t done = *c.committed_before_stop * per_transaction;
      std::string later;
      for (std::size_t i = done; i < rows.size(); ++i) later += (later.empty() ? "" : ", ") + std::to_string(rows[i]);
      // RAISE(ABORT) makes the updating statement fail, and the run must then roll that
      // transaction back. A TEMP trigger exists only on the connection that created it, so it has
      // to be made on the one the rules write through.
      exec("CREATE TEMP TRIGGER stop_rules AFTER UPDATE ON main.message WHEN NEW.seq IN (" + later +
           ") BEGIN SELECT RAISE(ABORT, 'stopped here'); END");
      const StepwiseRuleRun stopped = apply_mail_rules_in_steps(*store_, rules, rows, now(), per_transaction);
      // Dropped ahead of the assertions, so that the second run can write these rows and a failed
      // assertion cannot leave the trigger behind.
      exec("DROP TRIGGER IF EXISTS temp.stop_rules");
      ASSERT_TRUE(stopped.error) << c.name;
      EXPECT_NE(stopped.error->text().find("stopped here"), std::string::npos) << c.name;
      const std::vector<std::string> after_stop = states_of(stepwise);
      const std::vector<std::string> done_whole = states_of(reference);
      std::int64_t matched = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i < done) {
          EXPECT_EQ(after_stop[i], done_whole[i]) << c.name << ": message " << i + 1 << " was not done";
          // Indexes 4 and 5 are messages 5 and 6. After three committed transactions six messages
          // are done but four are counted.
          matched += i == 4 || i == 5 ? 0 : 1;  // the unmatched and the pending message
        } else {
          // Includes messages of the transaction that failed: a change made there before the error
          // must have been undone.
          EXPECT_EQ(after_stop[i], before[i]) << c.name << ": message " << i + 1 << " was written";
        }
      }
      EXPECT_EQ(stopped.acted_on, matched) << c.name;
    }
    // Goes over the whole list again, finished messages included, with the same time, so
    // pendingSince can be compared too.
    const StepwiseRuleRun finished = apply_mail_rules_in_steps(*store_, rules, rows, now(), per_transaction);
    // The text after << is evaluated only when the check fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(finished.error) << c.name << ": " << finished.error->text();
    EXPECT_EQ(states_of(stepwise), states_of(reference)) << c.name;
    // A repeated run may count fewer: after three committed transactions message 3 is already
    // pending from its move, so the second run counts 4 where the whole run counted 5.
    if (!c.committed_before_stop) {
      EXPECT_EQ(finished.acted_on, *whole) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::store
