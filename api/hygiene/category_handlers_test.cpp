/*
 * Drives the category and Notifications commands by name with JSON text, then checks the answer
 * text and reads the stored rows back with SQL. Messages, categories and overrides are seeded
 * straight into the store, while rules go in through rules.save or categories.save so that they
 * take the same path as real edits. The switch and remove commands answer with a token holding
 * what they changed, and the tests hand that text unchanged to the matching undo command. Rows
 * read back as text have commas between columns, spaces between rows and "-" for a null.
 */
#include "api/hygiene/category_handlers.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/hygiene/hygiene_test_rig.hpp"
#include "store/insights/categories.hpp"
#include "store/records/mail_rules.hpp"

namespace qm::api {
namespace {

using testing::both_accounts;

// Holds the readers and seeding helpers these tests share on top of the rig. The readers sort
// their rows, so an expected string also fixes the order.
class Categories : public testing::HygieneRig {
 protected:
  // Names are joined by a space with nothing to mark where one ends, so "Keep Bank as
  // notifications" is two rules, "Keep" and "Bank as notifications".
  std::string rule_names() { return text("SELECT json_extract(payload, '$.name') FROM mailRule ORDER BY sortOrder"); }
  // The condition goes into the SQL as it stands, and the default "1" selects all messages. The
  // list of user categories has commas of its own: "updates,notifications,x,correction" is
  // category updates, list "notifications,x", source correction.
  std::string categories_of(const std::string& where = "1") {
    return text("SELECT id, categoryID, userCategoryIDs, decisionSource FROM message WHERE " + where + " ORDER BY id");
  }
  // Writes the row without going through categories.save, so no rule comes with it and the test
  // chooses the id. Both values are pasted into SQL and JSON, so they must not contain quotes.
  void add_category(const std::string& id, const std::string& name) {
    exec("INSERT INTO userCategory (id, payload) VALUES ('" + id + "', '{\"id\":\"" + id + "\",\"name\":\"" + name +
         "\",\"symbol\":\"tag\",\"sorted\":0,\"unsorted\":false,\"startsOver\":false}')");
  }
  // The id of the saved category in an answer.
  static std::string id_in(const std::string& view) {
    // The 6 is the length of the text "id":" including its quotes, so the result starts at the id
    // itself. The answer has to contain an id, so use this on successful saves.
    const auto at = view.find(R"("id":")") + 6;
    return view.substr(at, view.find('"', at) - at);
  }
};

// ---- Notifications senders ----

TEST_F(Categories, ASenderGoesToNotificationsAndItsUndoPutsEverythingBack) {
  // One sender in two spellings and two conversations, each row starting with different values, so
  // the undo has to restore row by row. The third message belongs to someone else.
  add("A1/INBOX#1", "T1", 1, "Alerts@Bank.example", [](store::Message& m) { m.fromName = "Bank"; m.userCategoryIDs = "x"; });
  add("A1/INBOX#2", "T2", 2, "alerts@bank.example", [](store::Message& m) { m.decisionSource = "rules"; });
  add("A1/INBOX#3", "T3", 3, "friend@example.com");
  ASSERT_EQ(answer("rules.save", R"({"rules":[{"id":"R1","name":"Keep","isEnabled":true,"conditions":[],"matchAll":true,)"
                                 R"("actions":[{"kind":"flag"}]}]})"),
            "null");
  // The result is dropped here; the call after the switch is the one that is compared.
  changed();
  const std::string token = answer("senders.setNotifications", R"({"threadId":"T1","on":true})");
  // The address comes back in lower case, and previousOverride is null because this sender had no
  // override before the switch.
  EXPECT_EQ(token.substr(0, token.find(R"(,"rows")")),
            R"({"address":"alerts@bank.example","madeCategory":true,"name":"Bank","on":true,"previousOverride":null)");
  // The rows carry the values from before the switch, and they cover T2 as well although the
  // command named T1: the switch works on the sender, not on one conversation.
  EXPECT_NE(token.find(R"("rows":[{"categoryId":"primary","decisionSource":null,"id":"A1/INBOX#1","userCategoryIds":"x"},)"
                       R"({"categoryId":"primary","decisionSource":"rules","id":"A1/INBOX#2","userCategoryIds":""}])"),
            std::string::npos)
      << token;
  EXPECT_EQ(changed(), both_accounts);
  // The new category goes in front of the existing "x", which is kept, and the built-in category
  // moves from primary to updates.
  EXPECT_EQ(categories_of("threadID <> 'T3'"),
            "A1/INBOX#1,updates,notifications,x,correction A1/INBOX#2,updates,notifications,correction");
  EXPECT_EQ(rule_names(), "Keep Bank as notifications");
  EXPECT_EQ(answer("senders.notifications"), R"(["alerts@bank.example"])");
  // Switching on again leaves one rule, at the end.
  ASSERT_NE(answer("senders.setNotifications", R"({"threadId":"T2","on":true})").find("madeCategory\":false"),
            std::string::npos);
  // The rule is named after the sender name in the conversation given. T2's message has another
  // name than T1's, so the sender's rule is now called after Ann and the one called after Bank is
  // gone.
  EXPECT_EQ(rule_names(), "Keep Ann as notifications");

  // A rule the user changes meanwhile survives the undo of the first switch.
  ASSERT_EQ(answer("rules.save", R"({"rules":[{"id":"R1","name":"Keep, renamed","isEnabled":true,"conditions":[],)"
                                 R"("matchAll":true,"actions":[{"kind":"flag"}]},)"
                                 R"({"id":"R2","name":"New","isEnabled":true,"conditions":[],"matchAll":true,)"
                                 R"("actions":[{"kind":"archive"}]}]})"),
            "null");
  // This token is from the first switch, so the undo has to reach back past both the second switch
  // and the rule edit to the values the rows had at the start.
  ASSERT_EQ(answer("senders.undoNotifications", token), "null");
  EXPECT_EQ(categories_of("threadID <> 'T3'"), "A1/INBOX#1,primary,x,- A1/INBOX#2,primary,,rules");
  EXPECT_EQ(text("SELECT COUNT(*) FROM senderOverride"), "0");
  EXPECT_EQ(rule_names(), "Keep, renamed New");
  // The first switch made the category, as madeCategory in its token says, so the undo removes it
  // again.
  EXPECT_EQ(text("SELECT COUNT(*) FROM userCategory"), "0");
  EXPECT_EQ(answer("senders.notifications"), "[]");
}

TEST_F(Categories, TheNotificationsCategoryIsFoundByNameInAnyCase) {
  // The id differs from the "notifications" a switch would give a category it makes, so a match
  // here can come from the name alone.
  add_category("C1", "nOTIFICATIONS");
  add("A1/INBOX#1", "T1", 1, "me@example.com", [](store::Message& m) { m.fromName = "  "; });
  const std::string token = answer("senders.setNotifications", R"({"threadId":"T1","on":true})");
  // A sender name of blanks is replaced by the address in the token. The rule name below still
  // uses the two blanks as they are, which gives three spaces before "as".
  EXPECT_NE(token.find(R"("madeCategory":false,"name":"me@example.com")"), std::string::npos) << token;
  EXPECT_EQ(categories_of(), "A1/INBOX#1,updates,C1,correction");
  EXPECT_EQ(rule_names(), "   as notifications");
  EXPECT_EQ(answer("senders.notifications"), R"(["me@example.com"])");
  EXPECT_EQ(answer("senders.setNotifications", R"({"threadId":"T-none","on":true})"),
            "error: This conversation isn't here any more.");
}

TEST_F(Categories, SwitchingOffWithoutTheCategoryIsRefusedAndWithItRewritesTheSender) {
  add("A1/INBOX#1", "T1", 1, "shop@example.com");
  EXPECT_EQ(answer("senders.setNotifications", R"({"threadId":"T1","on":false})"),
            "error: Mail from this sender isn't going to Notifications.");
  // The refusal comes before any write: the row still has its category and a null source.
  EXPECT_EQ(categories_of(), "A1/INBOX#1,primary,,-");
  add_category("notifications", "Notifications");
  // An override from earlier, so that the undo has a value to put back instead of a row to delete.
  exec("INSERT INTO senderOverride (address, categoryID, updatedAt) VALUES ('shop@example.com', 'promotions', 1)");
  const std::string token = answer("senders.setNotifications", R"({"threadId":"T1","on":false})");
  EXPECT_NE(token.find(R"("previousOverride":"promotions")"), std::string::npos) << token;
  EXPECT_EQ(categories_of(), "A1/INBOX#1,primary,,correction");
  ASSERT_EQ(answer("senders.undoNotifications", token), "null");
  EXPECT_EQ(categories_of(), "A1/INBOX#1,primary,,-");
  EXPECT_EQ(text("SELECT address, categoryID FROM senderOverride"), "shop@example.com,promotions");
  EXPECT_EQ(text("SELECT COUNT(*) FROM userCategory"), "1") << "a category the switch didn't make stays";
}

// ---- The category list and editor ----

TEST_F(Categories, TheListShowsTheBuiltInsThenTheUsersByName) {
  // Added out of order and in mixed case: comparing bytes would put "Bills" before "apples", while
  // the list must give apples, Bills, cars.
  add_category("C1", "cars");
  add_category("C2", "Bills");
  add_category("C3", "apples");
  // A payload that can't be parsed is left out of the list and doesn't make the whole command
  // fail.
  exec("INSERT INTO userCategory (id, payload) VALUES ('C4', 'not json')");
  add("A1/INBOX#1", "T1", 1, "a@example.com", [](store::Message& m) { m.userCategoryIDs = "C2"; });
  const std::string list = answer("categories.list");
  std::vector<std::string> names;
  // The step of 8 is the length of the text "name":" with its quotes. The opening quote in the
  // pattern keeps shortName from matching.
  for (std::size_t at = 0; (at = list.find(R"("name":")", at)) != std::string::npos; at += 8)
    names.push_back(list.substr(at + 8, list.find('"', at + 8) - at - 8));
  EXPECT_EQ(names, (std::vector<std::string>{"Primary", "Updates", "Promotions", "apples", "Bills", "cars"}));
  // The one unread message counts here under Primary and again under Bills below, since a user
  // category comes on top of the built-in one.
  EXPECT_NE(list.find(R"({"definition":null,"id":"primary","isBuiltIn":true,"name":"Primary","shortName":"Primary",)"
                      R"("sorting":{"kind":"none"},"symbol":"person","unread":1})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("id":"C2","isBuiltIn":false,"name":"Bills","shortName":"Bills","sorting":{"kind":"none"},)"
                      R"("symbol":"tag","unread":1})"),
            std::string::npos)
      << list;
}

TEST_F(Categories, SavingMakesTheOwnRuleAndTheEditorReadsItBack) {
  EXPECT_EQ(answer("categories.save", R"({"name":"  ","symbol":"","definition":"","field":"from","value":""})"),
            "error: Name, e.g. Invoices to pay");
  // 400 characters, with the limit falling inside the run of 20 spaces. What is kept must be the
  // 290 d's alone, so spaces left at the end by the cut are removed too.
  const std::string long_definition = std::string(290, 'd') + std::string(20, ' ') + std::string(90, 'e');
  // The \n reaches the command as a JSON escape. Trimming takes the spaces off both ends but stops
  // at the line break, so the name is stored with it. The field "to" is stored as "from", and an
  // empty symbol becomes "tag".
  const std::string view = answer("categories.save", R"({"name":" Invoices\n ","symbol":"","definition":")" +
                                                         long_definition + R"(","field":"to","value":" acme "})");
  const std::string id = id_in(view);
  EXPECT_EQ(id.size(), 36u) << view;
  EXPECT_NE(view.find(R"("sorting":{"byDescription":false,"kind":"waiting"},"symbol":"tag")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("definition":")" + std::string(290, 'd') + R"(","id")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("name":"Invoices\n")"), std::string::npos) << view;
  EXPECT_EQ(text("SELECT json_extract(payload, '$.name'), json_extract(payload, '$.conditions[0].field'), "
                 "json_extract(payload, '$.conditions[0].match'), json_extract(payload, '$.conditions[0].value') FROM mailRule"),
            "File into Invoices\n,from,contains,acme");

  // The category's own rule fills field and value and isn't counted in otherRules, which stays 0.
  const std::string editor = answer("categories.editor", R"({"id":")" + id + "\"}");
  EXPECT_NE(editor.find(R"("field":"from","otherRules":0,"value":"acme"})"), std::string::npos) << editor;
  // An empty id opens the editor for a new category, with a null category and "from" as the
  // starting field.
  EXPECT_EQ(answer("categories.editor", R"({"id":""})"),
            R"({"canSortByDescription":false,"category":null,"field":"from","otherRules":0,"value":""})");
  EXPECT_EQ(answer("categories.editor", R"({"id":"primary"})"), "error: This category isn't here any more.");
  EXPECT_EQ(answer("categories.save", R"({"id":"primary","name":"P","symbol":"","definition":"","field":"from","value":""})"),
            "error: This category isn't here any more.");

  // The same value under a new name keeps the rule's old name; an empty value removes it.
  ASSERT_NE(answer("categories.save", R"({"id":")" + id + R"(","name":"Bills","symbol":"doc","definition":"","field":"from","value":"acme"})")
                .find(R"("name":"Bills")"),
            std::string::npos);
  EXPECT_EQ(rule_names(), "File into Invoices\n");
  ASSERT_NE(answer("categories.save", R"({"id":")" + id + R"(","name":"Bills","symbol":"doc","definition":"","field":"from","value":""})")
                .find(R"("sorting":{"kind":"none"})"),
            std::string::npos);
  EXPECT_EQ(rule_names(), "");
}

TEST_F(Categories, RemovingTheOwnRuleTakesOnlyItsMessagesOutOfTheCategory) {
  const std::string id = id_in(answer("categories.save", R"({"name":"Acme","symbol":"","definition":"","field":"from","value":"acme"})"));
  // Seeded as if the rule had filed it: the address contains "acme". The second message doesn't
  // match and is filed by hand, so it must still be in the category once the rule is gone.
  add("A1/INBOX#1", "T1", 1, "billing@acme.example", [&](store::Message& m) { m.userCategoryIDs = id; });
  add("A1/INBOX#2", "T2", 2, "friend@example.com");
  ASSERT_EQ(answer("categories.set", R"({"threadIds":["T2"],"categoryId":")" + id + "\"}"), "null");
  ASSERT_NE(answer("categories.save", R"({"id":")" + id + R"(","name":"Acme","symbol":"","definition":"","field":"from","value":""})")
                .find("Acme"),
            std::string::npos);
  EXPECT_EQ(text("SELECT id, userCategoryIDs FROM message ORDER BY id"), "A1/INBOX#1, A1/INBOX#2," + id);
}

TEST_F(Categories, DeletingTakesTheCategoryOffMessagesAndRules) {
  add("A1/INBOX#1", "T1", 1, "a@example.com", [](store::Message& m) { m.userCategoryIDs = "a,b,c"; });
  add("A1/INBOX#2", "T2", 2, "a@example.com", [](store::Message& m) { m.userCategoryIDs = "b"; });
  add_category("b", "B");
  // R1 has no action left once "b" is gone, so the whole rule goes; R2 loses that action and stays
  // for its archive action. R3 has no actions to begin with and isn't in the list at the end
  // either.
  ASSERT_EQ(answer("rules.save", R"({"rules":[)"
                                 R"({"id":"R1","name":"only b","isEnabled":true,"conditions":[],"matchAll":true,"actions":[{"kind":"category","categoryId":"b"}]},)"
                                 R"({"id":"R2","name":"b and archive","isEnabled":true,"conditions":[],"matchAll":true,"actions":[{"kind":"category","categoryId":"b"},{"kind":"archive"}]},)"
                                 R"({"id":"R3","name":"nothing","isEnabled":true,"conditions":[],"matchAll":true,"actions":[]}]})"),
            "null");
  // An id with a comma names no category: no message loses "a" or "b" through it.
  ASSERT_EQ(answer("categories.delete", R"({"id":"a,b"})"), "null");
  // Matched as plain text, "a,b" would be found inside "a,b,c", so the id has to be compared with
  // whole entries.
  EXPECT_EQ(text("SELECT userCategoryIDs FROM message ORDER BY id"), "a,b,c b");
  ASSERT_EQ(answer("categories.delete", R"({"id":"b"})"), "null");
  EXPECT_EQ(text("SELECT id, userCategoryIDs FROM message ORDER BY id"), "A1/INBOX#1,a,c A1/INBOX#2,");
  EXPECT_EQ(rule_names(), "b and archive");
  EXPECT_EQ(text("SELECT COUNT(*) FROM userCategory"), "0");
  // Deleting a category that is already gone is no error.
  EXPECT_EQ(answer("categories.delete", R"({"id":"b"})"), "null");
}

TEST_F(Categories, ApplyingRulesFilesInboxMailAndClearsTheWaitingState) {
  const std::string saved = answer("categories.save", R"({"name":"Acme","symbol":"","definition":"","field":"from","value":"acme"})");
  const std::string id = id_in(saved);
  // All three senders match the rule, but one is waiting to be archived and one is outside the
  // inbox, so the count is 1.
  add("A1/INBOX#1", "T1", 1, "billing@acme.example");
  add("A1/INBOX#2", "T2", 2, "news@acme.example", [](store::Message& m) { m.pendingAction = "archive"; });
  add("A1/Archive#3", "T3", 3, "old@acme.example");
  EXPECT_EQ(answer("categories.applyRules", R"({"id":")" + id + "\"}"), "1");
  EXPECT_EQ(text("SELECT id FROM message WHERE userCategoryIDs <> '' ORDER BY id"), "A1/INBOX#1");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.unsorted') FROM userCategory"), "0");
  EXPECT_EQ(answer("categories.applyRules", R"({"id":"nothing files here"})"), "0");
  EXPECT_EQ(answer("categories.skipSorting", R"({"id":"unknown"})"), "null");
}

TEST_F(Categories, ConcurrentEditsOfTheRuleListAreAllKept) {
  // Eight saves of new categories at once, each adding its own rule: none may be lost.
  std::vector<std::thread> threads;
  // Two saves that read the same list and each wrote it back with their own rule would leave one
  // rule too few. The index is captured by value because the loop changes it while the threads
  // start.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const std::string name = "C" + std::to_string(i);
      EXPECT_NE(answer("categories.save", R"({"name":")" + name + R"(","symbol":"","definition":"","field":"from","value":")" + name + "\"}")
                    .find(name),
                std::string::npos);
    });
  // The threads use the fixture and must all have ended before the rules are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(text("SELECT COUNT(*) FROM mailRule"), "8");
}

// ---- Corrections ----

TEST_F(Categories, FilingIntoABuiltInCategoryWritesTheOverrideButNeverForTheUser) {
  add("A1/INBOX#1", "T1", 1, "Shop@Example.com");
  add("A1/INBOX#2", "T1", 2, "shop@example.com", [](store::Message& m) { m.pendingAction = "archive"; });
  add("A1/INBOX#3", "T2", 3, "ann@example.com");
  add("A1/Sent#4", "T2", 4, "ME@example.com");  // the user's own reply is the newest
  add("A1/INBOX#5", "T3", 5, "x@example.com", [](store::Message& m) { m.pendingAction = "trash"; });
  // T3's one message is waiting for the trash and T-none has no messages: both are passed over
  // without failing the command or leaving a correction.
  ASSERT_EQ(answer("categories.set", R"({"threadIds":["T1","T2","T3","T-none"],"categoryId":"updates"})"), "null");
  EXPECT_EQ(changed(), both_accounts);
  EXPECT_EQ(categories_of(), "A1/INBOX#1,updates,,correction A1/INBOX#2,updates,,correction A1/INBOX#3,updates,,correction "
                             "A1/INBOX#5,primary,,- A1/Sent#4,updates,,correction");
  EXPECT_EQ(text("SELECT address, categoryID, updatedAt FROM senderOverride"),
            "shop@example.com,updates," + std::to_string(testing::now_ms));
  // One correction for each conversation that was filed. T1's names the first message, not the
  // newer one waiting to be archived, and T2's is recorded even though the address is the user's
  // own.
  EXPECT_EQ(text("SELECT messageRowID, address, field, value FROM correction ORDER BY id"),
            "A1/INBOX#1,shop@example.com,category,updates A1/Sent#4,me@example.com,category,updates");
}

TEST_F(Categories, RemovingExcludesAndTheUndoPutsBackExactlyWhatItTook) {
  add("A1/INBOX#1", "T1", 1, "a@example.com", [](store::Message& m) { m.userCategoryIDs = "a,c,x"; });
  add("A1/INBOX#2", "T1", 2, "b@example.com");
  add("A1/INBOX#3", "T2", 3, "c@example.com", [](store::Message& m) { m.userCategoryIDs = "x"; });
  // T2 is already excluded before the removal, so the token must not claim that exclusion as its
  // own.
  exec("INSERT INTO categoryExclusion (threadID, categoryID, createdAt) VALUES ('T2', 'x', 5)");
  const std::string token = answer("categories.remove", R"({"threadIds":["T1","T2","T-none"],"categoryId":"x"})");
  // messageIds lists the messages that really had "x", so A1/INBOX#2 is absent, while threadIds
  // repeats the request, unknown conversation included.
  EXPECT_EQ(token, R"({"categoryId":"x","correctionIds":[1,2],"excludedThreadIds":["T1"],"messageIds":["A1/INBOX#1","A1/INBOX#3"],)"
                   R"("threadIds":["T1","T2","T-none"]})");
  EXPECT_EQ(text("SELECT id, userCategoryIDs FROM message ORDER BY id"), "A1/INBOX#1,a,c A1/INBOX#2, A1/INBOX#3,");
  EXPECT_EQ(text("SELECT messageRowID, address, field FROM correction ORDER BY id"),
            "A1/INBOX#2,b@example.com,notCategory A1/INBOX#3,c@example.com,notCategory");
  // Twice: nothing more to take, the exclusion exists, one more correction.
  EXPECT_EQ(answer("categories.remove", R"({"threadIds":["T1"],"categoryId":"x"})"),
            R"({"categoryId":"x","correctionIds":[3],"excludedThreadIds":[],"messageIds":[],"threadIds":["T1"]})");

  ASSERT_EQ(answer("categories.undoRemove", token), "null");
  // "x" returns to A1/INBOX#1 and isn't added to A1/INBOX#2, which never had it. A1/INBOX#3 stays
  // empty although the token names it: T2's older exclusion still stands.
  EXPECT_EQ(text("SELECT id, userCategoryIDs FROM message ORDER BY id"), "A1/INBOX#1,a,c,x A1/INBOX#2, A1/INBOX#3,");
  EXPECT_EQ(text("SELECT threadID FROM categoryExclusion ORDER BY threadID"), "T2");
  // Corrections 1 and 2 are in the token and go; 3 belongs to the second removal and stays.
  EXPECT_EQ(text("SELECT id FROM correction"), "3");
  // Filing T2 into x again lifts the exclusion that kept it out.
  ASSERT_EQ(answer("categories.set", R"({"threadIds":["T2"],"categoryId":"x"})"), "null");
  EXPECT_EQ(text("SELECT userCategoryIDs FROM message WHERE id = 'A1/INBOX#3'"), "x");
  EXPECT_EQ(text("SELECT COUNT(*) FROM categoryExclusion"), "0");
}

TEST_F(Categories, AnIdThatCantStandInTheListChangesNoMessage) {
  // The stored list reads exactly like the first id tried, so treating that id as text would empty
  // it. An empty id would add a stray comma if it were appended.
  add("A1/INBOX#1", "T1", 1, "a@example.com", [](store::Message& m) { m.userCategoryIDs = "a,b"; });
  for (const char* id : {"a,b", ""}) {
    ASSERT_EQ(answer("categories.set", R"({"threadIds":["T1"],"categoryId":")" + std::string(id) + "\"}"), "null") << id;
    const std::string token = answer("categories.remove", R"({"threadIds":["T1"],"categoryId":")" + std::string(id) + "\"}");
    EXPECT_NE(token.find(R"("messageIds":[])"), std::string::npos) << token;
    ASSERT_EQ(answer("categories.undoRemove", token), "null");
    EXPECT_EQ(text("SELECT userCategoryIDs FROM message"), "a,b") << id;
  }
}

}  // namespace
}  // namespace qm::api
