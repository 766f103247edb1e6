/*
 * Checks the category payload format, the sort state codes and the upkeep of category ids on
 * messages. The payload tests need no database; the others use a fixture that writes categories
 * and messages directly and reads the id lists back as raw text, so stray commas and order count.
 * The two recategorize tests differ in aim: one compares the result with a single UPDATE over the
 * table, the other checks which messages keep the category and how the sorting state is reset.
 */
#include "store/insights/categories.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"
#include "store/records/mail_rules.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

TEST(CategoryPayload, WritesKeysInOrderAndOnlyPresentOptionals) {
  StoredCategory bare{.id = "c1", .name = "Bills", .symbol = "doc"};
  EXPECT_EQ(category_payload(bare),
            R"({"id":"c1","name":"Bills","symbol":"doc","sorted":0,"unsorted":false,"startsOver":false})");
  // The first payload has no "definition" or "sortBefore" key at all, while the three remaining
  // sorting fields are written even at their defaults. Here both optionals are set, so their keys
  // appear between "symbol" and "sorted".
  StoredCategory full = bare;
  full.definition = "to pay";
  full.sortBefore = 2.5;
  full.sorted = 3;
  full.unsorted = true;
  EXPECT_EQ(category_payload(full),
            R"({"id":"c1","name":"Bills","symbol":"doc","definition":"to pay","sortBefore":2.5,"sorted":3,)"
            R"("unsorted":true,"startsOver":false})");
  // JSON has no NaN. The optional is still present, so the key stays and its value becomes null.
  full.sortBefore = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(category_payload(full).find(R"("sortBefore":null)"), std::string::npos);
}

TEST(CategoryPayload, ReadsLenientlyButRefusesDamage) {
  struct Case {
    std::string_view payload;
    bool reads;
  };
  // Order, unknown keys and null optionals are forgiven. A missing required key, a repeated key, a
  // wrong kind or text after the object each refuse the payload as a whole; no part of it is
  // returned.
  const Case cases[] = {
      {R"({"symbol":"s","name":"N","id":"x","other":[1,2]})", true},
      {R"({"id":"x","name":"N","symbol":"s","definition":null,"sortBefore":null})", true},
      {R"({"id":"x","name":"N","symbol":"s","sortBefore":4})", true},
      {R"({"id":"x","name":"N"})", false},                            // no symbol
      {R"({"id":"x","name":"N","symbol":"s","id":"y"})", false},      // repeated key
      {R"({"id":"x","name":"N","symbol":"s","sorted":"1"})", false},  // wrong kind
      {R"({"id":"x","name":"N","symbol":"s"} x)", false},             // trailing text
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_category_payload(c.payload).has_value(), c.reads) << c.payload;
  auto read = read_category_payload(R"({"id":"x","name":"N","symbol":"s","sortBefore":4})");
  ASSERT_TRUE(read);
  // A whole number in the JSON is accepted for the double field, and a missing key leaves its
  // optional empty.
  EXPECT_EQ(read->sortBefore, 4.0);
  EXPECT_FALSE(read->definition);
}

TEST(CategoryPayload, SortStateCodes) {
  struct Case {
    std::optional<double> sortBefore;
    bool unsorted;
    std::optional<std::string> definition;
    CategorySortState expected;
  };
  // The second row shows that a position wins over `unsorted`. The fourth holds only whitespace,
  // which trims to nothing and so counts as no definition. The last shows that a definition has no
  // effect once the category is not unsorted.
  const Case cases[] = {
      {1.0, false, std::nullopt, CategorySortState::positioned},
      {1.0, true, "d", CategorySortState::positioned},
      {std::nullopt, true, "bills", CategorySortState::unsorted_with_definition},
      {std::nullopt, true, " \n ", CategorySortState::unsorted_without_definition},
      {std::nullopt, true, std::nullopt, CategorySortState::unsorted_without_definition},
      {std::nullopt, false, "bills", CategorySortState::sorted},
  };
  for (const auto& c : cases) {
    StoredCategory cat{.id = "c", .name = "n", .symbol = "s", .definition = c.definition, .sortBefore = c.sortBefore};
    cat.unsorted = c.unsorted;
    // Compared as integers so that a failure prints the two codes.
    EXPECT_EQ(static_cast<int>(category_sort_state(cat)), static_cast<int>(c.expected));
  }
}

class Categories : public FileStore {
 protected:
  // Bypasses `edit_category`, so a test can set any sorting state it needs.
  void store_category(const StoredCategory& c) {
    auto done = store_->write([&](Connection& conn) { return save_category(conn, c); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Gives nullopt both for a missing row and for a payload that does not read; the tests below
  // rely on either meaning.
  std::optional<StoredCategory> stored(std::string_view id) {
    auto got = store_->read([&](Connection& c) { return load_category(c, id); });
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }
  // The text exactly as stored, not split, so that leftover commas and the order of ids are part
  // of what is compared.
  std::string user_ids(std::string_view id) {
    return text_of("SELECT userCategoryIDs FROM message WHERE id = ?", id);
  }
  // `ids` goes into the message unchecked, which lets tests start from lists such as ",,b,". The
  // tests then address the message as "A1/INBOX#" plus the uid.
  void message_with(std::int64_t uid, std::string_view thread, std::string_view ids, std::string_view from = "a@x.com",
                    std::string_view subject = "Hello") {
    auto m = mail("A1/INBOX", uid, thread);
    m.userCategoryIDs = ids;
    m.fromAddress = from;
    m.subject = subject;
    add(m);
  }
};

TEST_F(Categories, EditKeepsSortingStateOnlyWhileTheDefinitionIsTheSame) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_definition;  // nullopt with `absent_row` for a new one
    bool absent_row;
    std::optional<std::string> new_definition;
    bool keeps;
  };
  // Two rows keep the state although the text differs, because only the trimmed definitions are
  // compared and an absent one counts as empty.
  const Case cases[] = {
      {"new category", std::nullopt, true, "x", false},
      {"only outer spaces differ", "bills to pay", false, "  bills to pay \n", true},
      {"absent to blank", std::nullopt, false, "   ", true},
      {"changed", "bills", false, "receipts", false},
      {"removed", "bills", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A separate id for each case, so no case sees a row left by another.
    const std::string id = "cat-" + c.name;
    if (!c.absent_row) {
      // Position 7, count 5 and unsorted all differ from a fresh state, so keeping and starting
      // over can be told apart field by field.
      StoredCategory old{.id = id, .name = "Old", .symbol = "s", .definition = c.stored_definition, .sortBefore = 7.0};
      old.sorted = 5;
      old.unsorted = true;
      store_category(old);
    }
    ASSERT_TRUE(edit_category(*store_, {.id = id, .name = "New", .symbol = "t", .definition = c.new_definition}));
    auto now = stored(id);
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(now->name, "New") << c.name;
    EXPECT_EQ(now->symbol, "t") << c.name;
    // The new text is stored as typed, outer spaces included, even when it counts as unchanged for
    // the sorting state.
    EXPECT_EQ(now->definition, c.new_definition) << c.name;
    if (c.keeps) {
      EXPECT_EQ(now->sortBefore, 7.0) << c.name;
      EXPECT_EQ(now->sorted, 5) << c.name;
      EXPECT_TRUE(now->unsorted) << c.name;
      EXPECT_FALSE(now->startsOver) << c.name;
    } else {
      EXPECT_FALSE(now->sortBefore) << c.name;
      EXPECT_EQ(now->sorted, 0) << c.name;
      EXPECT_FALSE(now->unsorted) << c.name;
      EXPECT_TRUE(now->startsOver) << c.name;
    }
  }
}

TEST_F(Categories, EditOfAnUnreadableCategoryStartsOver) {
  // The row exists but lacks "name" and "symbol", so it cannot be read. The edit must replace it
  // through the id conflict rather than fail on it.
  exec("INSERT INTO userCategory (id, payload) VALUES ('bad', '{\"id\":\"bad\"}')");
  EXPECT_FALSE(stored("bad"));
  ASSERT_TRUE(edit_category(*store_, {.id = "bad", .name = "Fixed", .symbol = "s"}));
  auto now = stored("bad");
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->startsOver);
}

TEST_F(Categories, DeleteTakesTheIdOffEveryMessageAsAWholeItem) {
  struct Case {
    std::string before, after;
  };
  // The id is removed at the start, middle and end of a list and when it stands alone. "xy,a" and
  // "a,xx" contain the letter but not ",x,", so they must stay as they are.
  const Case cases[] = {
      {"x,a,b", "a,b"}, {"a,x,b", "a,b"}, {"a,b,x", "a,b"}, {"x", ""}, {"xy,a", "xy,a"}, {"a,xx", "a,xx"}, {"", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) message_with(static_cast<std::int64_t>(i + 1), "T", cases[i].before);
  store_category({.id = "x", .name = "X", .symbol = "s"});
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T9', 'x', 0), ('T9', 'y', 0)");
  ASSERT_TRUE(delete_category(*store_, "x"));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(user_ids("A1/INBOX#" + std::to_string(i + 1)), cases[i].after) << cases[i].before;
  EXPECT_FALSE(stored("x"));
  // Of the two exclusions for T9, the one for x went with its category and the one for y is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM categoryExclusion"), 1);
  // An id without a row still leaves every message.
  message_with(50, "T", "a,ghost");
  ASSERT_TRUE(delete_category(*store_, "ghost"));
  // Deleting a row that is not there is no error, and the step that cleans the messages still
  // runs.
  EXPECT_EQ(user_ids("A1/INBOX#50"), "a");
}

TEST_F(Categories, ListSortsByLowerCasedNameStablyAndSkipsUnreadable) {
  store_category({.id = "1", .name = "banana", .symbol = "s"});
  store_category({.id = "2", .name = "Banana", .symbol = "s"});
  store_category({.id = "3", .name = "apple", .symbol = "s", .definition = "fruit"});
  store_category({.id = "4", .name = "Ápple", .symbol = "s"});
  // Has no symbol and is therefore skipped. Its name "A" would sort first, so it would show at
  // once if it were listed.
  exec("INSERT INTO userCategory (id, payload) VALUES ('5', '{\"id\":\"5\",\"name\":\"A\"}')");
  auto list = list_categories(*store_);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.id);
  // "apple" comes first; "banana" and "Banana" are equal in lower case and keep their row order.
  // "ápple" comes last because byte order decides: its first UTF-8 byte, 0xC3, is above "b", 0x62.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "2", "4"}));
  EXPECT_EQ((*list)[0].shortName, "apple");
  EXPECT_EQ((*list)[0].definition, "fruit");
  EXPECT_FALSE((*list)[0].isBuiltIn);

  auto states = store_->read([](Connection& c) { return user_categories(c); });
  ASSERT_TRUE(states);
  // Five rows but four states: the unreadable payload is left out here as well.
  EXPECT_EQ(states->size(), 4u);
  EXPECT_EQ(states->at("1"), CategorySortState::sorted);
}

TEST_F(Categories, StartingOverListsOnlyFlaggedCategories) {
  // A new category is flagged by the edit itself, while the one stored directly below keeps the
  // default of false.
  ASSERT_TRUE(edit_category(*store_, {.id = "n", .name = "New", .symbol = "s"}));
  store_category({.id = "o", .name = "Old", .symbol = "s"});
  auto ids = store_->read([](Connection& c) { return categories_starting_over(c); });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"n"});
}

TEST_F(Categories, SetMessageCategoriesAddsInOrderAndRespectsExclusions) {
  message_with(1, "T1", "z,b");
  message_with(2, "T1", "m");
  message_with(3, "T2", ",,b,");
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T2', 'm', 0)");
  // The last id has no message and must be passed over without failing the call.
  const std::vector<std::string> ids{"A1/INBOX#1", "A1/INBOX#2", "A1/INBOX#3", "A1/INBOX#404"};
  ASSERT_TRUE(store_->write([&](Connection& c) { return set_message_categories(c, "m", ids); }));
  EXPECT_EQ(user_ids("A1/INBOX#1"), "b,m,z");
  EXPECT_EQ(user_ids("A1/INBOX#2"), "m");  // already there: not rewritten
  // The list is rewritten with m in it, which drops the stray commas; the exclusion for T2 then
  // takes m off again.
  EXPECT_EQ(user_ids("A1/INBOX#3"), "b");  // the conversation was taken out of m
}

TEST(CategoryIds, JoinAndSplit) {
  EXPECT_EQ(join_id_set({}), "");
  // Byte order puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(join_id_set({"b", "B", "a"}), "B,a,b");
  EXPECT_EQ(split_id_list(",a,,b,a,"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(split_id_list("").empty());
}

TEST_F(Categories, RecategorizeTakesTheCategoryOffAsOneUpdateOverTheTableWould) {
  // Each row: the stored list, its conversation (T9 has x taken out by the user) and whether
  // the rule matches its sender. The lists after come from the single statement that takes c
  // off every member, followed by putting c back on the matches.
  const struct {
    std::string before;
    std::string thread;
    bool matches;
  } rows[] = {
      {"b,,c,a", "T1", false}, {"c,c", "T1", false},   {",c,", "T1", false}, {"c,x", "T9", false},
      {"c,x", "T9", true},     {"b,,c,a", "T1", true}, {"cc,c", "T1", false}, {"cc", "T1", false},
      {"", "T1", true},
  };
  // Empties the table and builds the same messages again, so the reference and the real call start
  // from equal data. The exclusion and the category are set once and stay for both.
  const auto fill = [&] {
    exec("DELETE FROM message");
    for (std::size_t i = 0; i < std::size(rows); ++i)
      message_with(static_cast<std::int64_t>(i + 1), rows[i].thread, rows[i].before,
                   rows[i].matches ? "news@shop.com" : "friend@x.com");
  };
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T9', 'x', 0)");
  store_category(StoredCategory{.id = "c", .name = "Shop", .symbol = "s"});
  const std::vector<core::MailRule> rules{core::new_mail_rule(
      "shop", {core::RuleCondition::make(core::ConditionField::from, core::ConditionMatch::endsWith, "@shop.com")},
      {core::StoredAction::category("c")})};

  fill();
  // Removal works on the text alone. "b,,c,a" leaves "b,,a", keeping its empty part. "c,c" leaves
  // "c", because the replacement uses up the comma the two share and the second id no longer
  // matches. In "cc,c" only the whole item c goes.
  auto reference = store_->write([&](Connection& c) -> StoreResult<void> {
    std::vector<std::string> matched;
    // The last row matches the rule but never had c, so it is not put back. Looking for the letter
    // alone is enough here, since no matching row holds "cc".
    for (std::size_t i = 0; i < std::size(rows); ++i)
      if (rows[i].matches && rows[i].before.find('c') != std::string::npos)
        matched.push_back("A1/INBOX#" + std::to_string(i + 1));
    if (auto r = c.execute(
            "UPDATE message SET userCategoryIDs = trim(replace(',' || userCategoryIDs || ',', ',c,', ','), ',') "
            "WHERE instr(',' || userCategoryIDs || ',', ',c,') > 0");
        !r)
      return std::unexpected(StoreError(r.error()));
    // Putting c back rewrites the list in order: "b,,a" becomes "a,b,c".
    return set_message_categories(c, "c", matched);
  });
  ASSERT_TRUE(reference) << reference.error().text();
  std::vector<std::string> expected;
  // Read before the next fill wipes the messages.
  for (std::size_t i = 0; i < std::size(rows); ++i) expected.push_back(user_ids("A1/INBOX#" + std::to_string(i + 1)));

  fill();
  ASSERT_TRUE(recategorize_messages(*store_, "c", rules));
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(user_ids("A1/INBOX#" + std::to_string(i + 1)), expected[i]) << rows[i].before << " " << rows[i].thread;
  // The reference itself: textual removal, normalised where c went back, x kept out of T9.
  EXPECT_EQ(expected, (std::vector<std::string>{"b,,a", "c", "", "", "c", "a,b,c", "cc", "cc", ""}));
}

TEST_F(Categories, RecategorizeKeepsRuleMatchesAndHandFiledConversationsOnly) {
  // c is carried by: a rule match (1), a non-match (2), a hand-filed conversation (3), a
  // hand-filed conversation taken out again (4); 5 never carried it and matches the rule.
  message_with(1, "T1", "a,c", "news@shop.com");
  // The counterpart to message 1: it has the category, but neither a rule nor a filing by hand
  // supports it.
  message_with(2, "T2", "c", "friend@x.com");
  message_with(3, "T3", "c,d", "friend@x.com");
  message_with(4, "T4", "c", "friend@x.com");
  message_with(5, "T5", "", "news@shop.com");
  // Both corrections file their conversation into c by hand; the exclusion below cancels the one
  // for T4, so message 4 counts as an ordinary member.
  exec("INSERT INTO correction (messageRowID, address, field, value, createdAt) VALUES "
      "('A1/INBOX#3', 'friend@x.com', 'category', 'c', 0), ('A1/INBOX#4', 'friend@x.com', 'category', 'c', 0)");
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T4', 'c', 0)");
  StoredCategory cat{.id = "c", .name = "Shop", .symbol = "s", .sortBefore = 3.0};
  cat.sorted = 2;
  // Position, count and flag all start away from the values expected at the end, so each reset can
  // be seen.
  cat.startsOver = true;
  store_category(cat);

  core::MailRule rule = core::new_mail_rule(
      "shop", {core::RuleCondition::make(core::ConditionField::from, core::ConditionMatch::endsWith, "@shop.com")},
      {core::StoredAction::category("c")});
  core::MailRule disabled = rule;
  disabled.id = "off";
  disabled.isEnabled = false;
  disabled.conditions[0].value = "@x.com";
  ASSERT_TRUE(replace_mail_rules(*store_, std::vector<core::MailRule>{rule, disabled}));

  // nullopt asks for the stored rules, unlike the empty list passed at the end, which means that
  // there are none.
  ASSERT_TRUE(recategorize_messages(*store_, "c", std::nullopt));
  EXPECT_EQ(user_ids("A1/INBOX#1"), "a,c");
  EXPECT_EQ(user_ids("A1/INBOX#2"), "");
  EXPECT_EQ(user_ids("A1/INBOX#3"), "c,d");
  EXPECT_EQ(user_ids("A1/INBOX#4"), "");
  EXPECT_EQ(user_ids("A1/INBOX#5"), "");  // recomputing never adds
  auto now = stored("c");
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->sortBefore);
  EXPECT_EQ(now->sorted, 0);
  // The recomputation is done, so `startsOver` gives way to `unsorted`.
  EXPECT_TRUE(now->unsorted);
  EXPECT_FALSE(now->startsOver);

  // Given rules are used as they are: none left for c, so only the hand-filed one stays.
  ASSERT_TRUE(recategorize_messages(*store_, "c", std::vector<core::MailRule>{}));
  // Message 1 stayed only through its rule, so without rules it loses c and keeps a. Message 3 is
  // not touched, because its filing by hand does not depend on rules.
  EXPECT_EQ(user_ids("A1/INBOX#1"), "a");
  EXPECT_EQ(user_ids("A1/INBOX#3"), "c,d");
}

}  // namespace
}  // namespace qm::store
