/*
 * Checks that a rule list is stored in order, replaced completely or not at all, and still loads
 * when some payloads are damaged. The tests write through replace_mail_rules, or with plain SQL
 * where a payload must be one that serialize wouldn't produce. They read back through
 * load_mail_rules, or through rows when the stored positions matter.
 */
#include "store/records/mail_rules.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"

namespace qm::store {
namespace {

using core::ConditionField;
using core::ConditionMatch;
using core::MailRule;
using core::RuleCondition;
using core::StoredAction;
using testing::run_sql;

// Only the id and the account vary; the condition and the two actions are there so that comparing
// a loaded rule covers its nested lists too.
MailRule rule(std::string id, std::optional<std::string> account = std::nullopt) {
  return MailRule{std::move(id),
                  "Rule",
                  true,
                  std::move(account),
                  {RuleCondition::make(ConditionField::from, ConditionMatch::endsWith, "@news.example")},
                  false,
                  {StoredAction::move("A1/News"), StoredAction::flag()}};
}

class MailRuleRows : public testing::StoreOnFile {
 protected:
  // Reads the table directly, since load_mail_rules doesn't give out sortOrder.
  std::vector<std::pair<std::string, std::int64_t>> rows() {
    auto read = store_->read([](Connection& c) -> StoreResult<std::vector<std::pair<std::string, std::int64_t>>> {
      auto st = c.prepare("SELECT id, sortOrder FROM mailRule ORDER BY sortOrder");
      if (!st) return std::unexpected(StoreError(st.error()));
      std::vector<std::pair<std::string, std::int64_t>> out;
      // A failed step makes the condition false, so the code after the loop is reached only on an
      // error; the normal end returns from inside.
      while (auto row = st->step()) {
        if (!*row) return out;
        out.emplace_back(*st->column_text(0), *st->column_int64(1));
      }
      return std::unexpected(StoreError::invalid("step failed"));
    });
    EXPECT_TRUE(read);
    return read.value_or(decltype(rows()){});
  }
};

TEST_F(MailRuleRows, ReplacingStoresTheListInOrderAndLoadingReturnsIt) {
  // Stored first so that the next call has a row to remove: "old" must not turn up in the result.
  ASSERT_TRUE(replace_mail_rules(*store_, std::vector{rule("old")}));
  // The ids are out of order on purpose: sorting by id would give R0, R1, R2 instead of this list.
  const std::vector<MailRule> list{rule("R2", "A1"), rule("R0"), rule("R1")};
  ASSERT_TRUE(replace_mail_rules(*store_, list));
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::int64_t>>{{"R2", 0}, {"R0", 1}, {"R1", 2}}));
  auto loaded = load_mail_rules(*store_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, list);

  ASSERT_TRUE(replace_mail_rules(*store_, std::vector<MailRule>{}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(MailRuleRows, AFailedReplacementKeepsTheOldList) {
  const std::vector<MailRule> old{rule("R1"), rule("R2")};
  ASSERT_TRUE(replace_mail_rules(*store_, old));
  // The second X repeats an id, so its INSERT fails after the DELETE and the first INSERT have
  // run. Only the rollback can bring the old list back.
  auto failed = replace_mail_rules(*store_, std::vector{rule("X"), rule("X")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
  // Holds only if the load succeeded and its value equals `old`.
  EXPECT_EQ(load_mail_rules(*store_), old);
}

TEST_F(MailRuleRows, UnreadablePayloadsAreLeftOutAndTheRestLoads) {
  const std::string good = rule("G").serialize();
  // All but the last are well-formed JSON, so they fail on the shape of the rule and not on
  // syntax.
  const std::string payloads[] = {
      R"({"id":"B1","name":"n","isEnabled":true,"conditions":[],"matchAll":true,)"
      R"("actions":[{"category":{"categoryID":"c"}}]})",
      R"({"id":"B2","name":"n","isEnabled":true,"conditions":[],"matchAll":true,)"
      R"("actions":[{"archive":{},"trash":{}}]})",
      R"({"id":"B3","name":"n","isEnabled":true,"conditions":[],"matchAll":true,"actions":["archive"]})",
      R"({"id":"B4","name":"n","isEnabled":true,"conditions":[{"field":"listId","match":"equals","value":"x"}],)"
      R"("matchAll":true,"actions":[]})",
      R"({"id":"B5","name":"n","isEnabled":true,"conditions":[],"matchAll":true,"actions":[{"move":{}}]})",
      "not json",
  };
  auto stored = store_->write([&](Connection& c) -> StoreResult<void> {
    std::int64_t order = 0;
    // The row ids run from B0 to B5, one behind the ids inside the payloads, which play no part in
    // loading.
    for (const std::string& p : payloads) {
      auto r = run_sql(c, "INSERT INTO mailRule (id, sortOrder, payload) VALUES (?, ?, ?)", "B" + std::to_string(order),
                       order, p);
      if (!r) return r;
      ++order;
    }
    // Position 3 puts the good rule among the damaged ones, so loading has to carry on past a bad
    // payload to reach it and again after it.
    return run_sql(c, "INSERT INTO mailRule (id, sortOrder, payload) VALUES ('G', 3, ?)", good);
  });
  ASSERT_TRUE(stored) << stored.error().text();
  auto loaded = load_mail_rules(*store_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].id, "G");

  // A payload that isn't text at all is a database fault, not a damaged rule.
  ASSERT_TRUE(
      store_->write([](Connection& c) { return run_sql(c, "UPDATE mailRule SET payload = x'7b7d' WHERE id = 'G'"); }));
  // The blob already fails when the column is read as text, before any parsing, so the whole load
  // ends instead of skipping the row.
  auto failed = load_mail_rules(*store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace qm::store
