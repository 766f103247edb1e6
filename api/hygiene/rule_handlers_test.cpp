/*
 * Runs the rules commands by name with JSON arguments and compares the answer text, the rows left
 * in the database and the mailboxChanged events. Most cases use the HygieneRig fixture, where
 * changed() also empties the event queue, so each look covers only what happened since the one
 * before. RulesNotReady builds a core of its own and drops its opened part, to see which answers
 * come before the readiness check.
 */
#include "api/hygiene/rule_handlers.hpp"

#include <gtest/gtest.h>

#include "api/hygiene/hygiene_test_rig.hpp"
#include "core/unicode.hpp"

namespace qm::api {
namespace {

using testing::both_accounts;

class Rules : public testing::HygieneRig {
 protected:
  // Splices its arguments in without escaping. `account` must be a whole JSON token, such as null
  // or "A1" with its quotes, while `value` lands between quotes and may carry JSON escapes. The
  // name is "n " and the id, so an id of two spaces gives an n followed by three.
  static std::string rule(const std::string& id, const std::string& account, const std::string& value,
                          const std::string& actions = R"([{"kind":"archive"}])", bool enabled = true) {
    return R"({"id":")" + id + R"(","name":"n )" + id + R"(","isEnabled":)" + (enabled ? "true" : "false") +
           R"(,"accountId":)" + account + R"(,"conditions":[{"field":"from","match":"contains","value":")" + value +
           R"("}],"matchAll":true,"actions":)" + actions + "}";
  }
};

TEST_F(Rules, SavingReplacesTheListAndFillsBlankIdsAndAccounts) {
  // Used as the condition's value, to show that ten thousand characters come back uncut.
  const std::string long_name(10'000, 'n');
  // The first rule has a blank id and an empty account, which the save has to turn into a made id
  // and null. Its value holds the JSON escape for a newline, which must survive the round trip as
  // well.
  ASSERT_EQ(answer("rules.save", R"({"rules":[)" + rule("  ", "\"\"", "a\\nb") + "," + rule("R2", "\"A1\"", long_name) + "]}"),
            "null");
  EXPECT_EQ(changed(), both_accounts);
  const std::string list = answer("rules.list");
  const auto at = list.find(R"("id":")") + 6;
  const std::string made = list.substr(at, 36);
  EXPECT_EQ(made.size(), 36u);
  EXPECT_EQ(made, core::to_upper(made)) << made;
  EXPECT_EQ(list, R"([{"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"contains",)"
                  R"("value":"a\nb"}],"id":")" + made + R"(","isEnabled":true,"matchAll":true,"name":"n   "},)"
                  R"({"accountId":"A1","actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"contains",)"
                  R"("value":")" + long_name + R"("}],"id":"R2","isEnabled":true,"matchAll":true,"name":"n R2"}])");
  // An unknown action kind fails the command. Only the start of the message is compared, so the
  // wording after the command's name may change.
  EXPECT_EQ(answer("rules.save", R"({"rules":[{"id":"X","name":"n","isEnabled":true,"conditions":[],"matchAll":true,)"
                                 R"("actions":[{"kind":"explode"}]}]})")
                .rfind("error: rules.save: ", 0),
            0u);
  EXPECT_EQ(answer("rules.save", R"({"rules":[]})"), "null");
  EXPECT_EQ(answer("rules.list"), "[]");
}

// The save tells how many unreadable rules it kept (they don't run), so the window can say so.
TEST_F(Rules, ARuleThatCantBeReadIsKeptThroughEveryRewrite) {
  // Valid JSON, but without the name, conditions and actions of a rule, so the list leaves it out.
  exec("INSERT INTO mailRule (id, sortOrder, payload) VALUES ('BAD', 0, '{\"id\":\"BAD\",\"future\":1}')");
  EXPECT_EQ(answer("rules.list"), "[]");
  ASSERT_EQ(answer("rules.save", R"({"rules":[)" + rule("R1", "null", "x") + "]}"), "1");
  // A rewrite that comes from another command: deleting a category must keep the unreadable rule
  // too.
  ASSERT_EQ(answer("categories.delete", R"({"id":"c"})"), "null");
  // BAD was stored at position 0 and now stands at 1: kept rules go behind the saved ones, with
  // their payload unchanged.
  EXPECT_EQ(text("SELECT id, sortOrder, payload FROM mailRule ORDER BY sortOrder"),
            "R1,0," + text("SELECT payload FROM mailRule WHERE id = 'R1'") + " BAD,1,{\"id\":\"BAD\",\"future\":1}");
  exec("INSERT INTO mailRule (id, sortOrder, payload) VALUES ('WORSE', 2, 'not json')");
  // R1 is gone with the empty list, while BAD and WORSE are both kept, which makes 2.
  EXPECT_EQ(answer("rules.save", R"({"rules":[]})"), "2");
  // A new rule that takes an unreadable rule's id replaces it: nothing of it is kept then.
  EXPECT_EQ(answer("rules.save", R"({"rules":[)" + rule("BAD", "null", "x") + "," + rule("WORSE", "null", "y") + "]}"),
            "null");
  EXPECT_EQ(text("SELECT id FROM mailRule ORDER BY sortOrder"), "BAD WORSE");
}

TEST_F(Rules, ThePreviewListsInboxMatchesWithoutPendingActions) {
  // Message i arrives at minute i, so #25 is the newest match, and 25 matches exceed the default
  // limit of 20.
  for (int i = 1; i <= 25; ++i) add("A1/INBOX#" + std::to_string(i), "T" + std::to_string(i), i, "shop@example.com");
  // Three newer messages that must not count: one with a pending action, one outside the Inbox and
  // one from another sender. If #26 were let in, it would head the list and raise the total.
  add("A1/INBOX#26", "T26", 26, "shop@example.com", [](store::Message& m) { m.pendingAction = "trash"; });
  add("A1/Archive#27", "T27", 27, "shop@example.com");
  add("A2/INBOX#28", "T28", 28, "other@example.com");
  const std::string disabled = rule("P", "null", "shop", R"([{"kind":"flag"}])", false);
  const std::string preview = answer("rules.preview", R"({"rule":)" + disabled + "}");
  // The date is 1,700,000,000,000 less an hour (3,600,000) plus 25 minutes (1,500,000), which is
  // 1,699,997,900,000.
  EXPECT_EQ(preview.rfind(R"({"messages":[{"dateMs":1699997900000,"from":"Ann","id":"A1/INBOX#25","subject":)", 0), 0u)
      << preview;
  EXPECT_TRUE(preview.ends_with(R"(,"total":25})")) << preview;
  std::size_t shown = 0;
  // Each listed message has one "id" key; the ++at moves past a hit so that it isn't found again.
  for (std::size_t at = 0; (at = preview.find(R"("id":)", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 20u);
  EXPECT_EQ(answer("rules.preview", R"({"rule":)" + disabled + R"(,"limit":0})"), R"({"messages":[],"total":25})");
  // A null limit must act like a missing one; equal length is taken as enough evidence of that.
  EXPECT_EQ(answer("rules.preview", R"({"rule":)" + disabled + R"(,"limit":null})").size(), preview.size());
}

TEST_F(Rules, ApplyingToTheInboxActsOnMatchesAndAnnouncesOnlyAChange) {
  add("A1/INBOX#1", "T1", 1, "shop@example.com");
  add("A1/INBOX#2", "T2", 2, "shop@example.com", [](store::Message& m) { m.pendingAction = "trash"; });
  add("A1/INBOX#3", "T3", 3, "friend@example.com");
  const std::string flag_and_move = R"([{"kind":"flag"},{"kind":"move","folderId":"A1/Archive"}])";
  // No message comes from "nobody", so the run changes nothing and must send no event.
  EXPECT_EQ(answer("rules.applyToInbox", rule("R", "null", "nobody", flag_and_move)), "0");
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(answer("rules.applyToInbox", rule("R", "null", "shop", flag_and_move)), "1");
  EXPECT_EQ(changed(), both_accounts);
  // Message 2 has the right sender but is left alone because its trash action is still pending.
  // Message 1 gets both actions: the flag, marked as pending, and the move, kept as "folder:" and
  // the target's id.
  EXPECT_EQ(text("SELECT id, isFlagged, hasPendingFlags, pendingAction FROM message ORDER BY id"),
            "A1/INBOX#1,1,1,folder:A1/Archive A1/INBOX#2,0,0,trash A1/INBOX#3,0,0,-");
}

TEST_F(Rules, ARunThatFailsPartWayAnnouncesWhatItChangedAndTheNextRunFinishes) {
  constexpr int messages = 1'500;  // two write transactions
  // Inserted in one transaction, where add() would open 1,500 of them.
  auto added = db().write([&](store::Connection& c) -> store::StoreResult<void> {
    for (int i = 1; i <= messages; ++i) {
      auto m = store::testing::sample_message("A1/INBOX#" + std::to_string(i), "T" + std::to_string(i),
                                              testing::now_ms - 3'600'000 + i, "A1/INBOX", i);
      m.accountID = "A1";
      m.fromAddress = "shop@example.com";
      if (auto r = store::testing::insert_message_record(c, m); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(added) << added.error().text();
  // Any write past the first transaction's thousand messages fails.
  exec("CREATE TEMP TRIGGER stop_rules AFTER UPDATE ON main.message WHEN (SELECT COUNT(*) FROM main.message WHERE "
       "isFlagged = 1) > 1000 BEGIN SELECT RAISE(ABORT, 'stopped here'); END");
  const std::string flag = rule("R", "null", "shop", R"([{"kind":"flag"}])");
  const std::string failed = answer("rules.applyToInbox", flag);
  EXPECT_EQ(failed.rfind("error: The mail database couldn't be read: ", 0), 0u) << failed;
  // The update that would make a 1,001st flagged message aborts the second transaction. Exactly
  // 1,000 shows that the first one stayed committed and that nothing of the second was left
  // behind.
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE isFlagged = 1 AND hasPendingFlags = 1"), "1000");
  EXPECT_EQ(changed(), both_accounts) << "the committed part is announced";
  exec("DROP TRIGGER temp.stop_rules");
  // The rule acts again on the 1,000 messages already flagged, so the answer is 1,500 and not the
  // remaining 500.
  EXPECT_EQ(answer("rules.applyToInbox", flag), std::to_string(messages));
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE isFlagged = 1 AND hasPendingFlags = 1"), std::to_string(messages));
}

TEST(RulesNotReady, ADisabledRuleAnswersZeroWithoutTheBackEnd) {
  runtime::Runtime rt{1};
  auto core = testing::open_core();
  ASSERT_TRUE(core);
  // Leaves a core that exists but has no store or engine to offer.
  core->opened.reset();
  const std::string disabled = R"({"id":"R","name":"n","isEnabled":false,"conditions":[],"matchAll":true,"actions":[]})";
  EXPECT_EQ(testing::call(rt, core, "rules.applyToInbox", disabled), "0");
  const std::string enabled = R"({"id":"R","name":"n","isEnabled":true,"conditions":[],"matchAll":true,"actions":[]})";
  EXPECT_EQ(testing::call(rt, core, "rules.applyToInbox", enabled).error().message, "This part of Quillmarch isn't ready yet.");
  // The blank name is reported instead of the missing back end, so the form's own check has to
  // come before the readiness check.
  EXPECT_EQ(testing::call(rt, core, "categories.save", R"({"name":" ","symbol":"","definition":"","field":"from","value":""})")
                .error()
                .message,
            "Name, e.g. Invoices to pay");
}

TEST_F(Rules, ARuleFromASenderArchivesItsMailInItsAccount) {
  // The conversation belongs to A2, so the rule must name that account, and the address must keep
  // its capitals.
  add("A2/INBOX#1", "T1", 1, "Shop@Example.com", [](store::Message& m) { m.fromName = "Shop"; });
  const std::string made = answer("rules.fromSender", R"({"id":"T1"})");
  // The id is made anew each time, so the text is compared up to it here and after it below.
  EXPECT_EQ(made.substr(0, made.find(R"("id":")")),
            R"({"accountId":"A2","actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"equals",)"
            R"("value":"Shop@Example.com"}],)");
  EXPECT_NE(made.find(R"("isEnabled":true,"matchAll":true,"name":"Mail from Shop"})"), std::string::npos) << made;
  EXPECT_EQ(text("SELECT COUNT(*) FROM mailRule"), "0");
  EXPECT_EQ(answer("rules.fromSender", R"({"id":"T-none"})"), "error: This conversation isn't here any more.");
}

}  // namespace
}  // namespace qm::api
