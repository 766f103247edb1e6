/*
 * Checks who counts as written to, how often, and which addresses are suggested in what order. The
 * fixture holds one account with a sent folder and an inbox, and each test fills them with mail
 * described by a small struct. Suggestions are read from tables that follow the messages, so two
 * tests change and delete mail and folders and ask again after each change. The last of these
 * compares the answers with a query that works on the messages directly.
 */
#include "store/accounts/contacts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/unicode.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;

// Tests name only the fields that matter to them. An empty recipient list is stored as "[]", while
// other text goes in as it stands, so a test can also store a list that isn't JSON.
struct Mail {
  std::string folder;  // "sent" or "inbox"
  std::string from_name, from;
  std::string to, cc;  // JSON lists
  std::int64_t date = 0;
  bool bulk = false;
};

class Contacts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened);
    store_ = *opened;
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      if (auto r = run_sql(c, "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                              "VALUES ('A1', 'Me', 'Me@Example.com', 0, '{}', 0)");
          !r)
        return r;
      return run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/sent', 'A1', 'Sent', 'sent'), "
                        "('A1/inbox', 'A1', 'Inbox', 'inbox')");
    }));
  }
  // Ids run m1, m2 and so on in the order of the calls, and later SQL refers to messages by them.
  // Sender, recipients, date and bulk flag are set by an UPDATE after the insert, so the kept
  // tables must follow updates even for new mail.
  void add(const Mail& m) {
    const std::string id = "m" + std::to_string(++next_);
    ASSERT_TRUE(store_->write([&](Connection& c) -> StoreResult<void> {
      if (auto r = testing::insert_message(c, {.id = id, .folder = "A1/" + m.folder, .uid = next_}); !r) return r;
      return run_sql(c,
                     "UPDATE message SET fromName = ?, fromAddress = ?, \"to\" = ?, cc = ?, date = ?, isBulk = ? "
                     "WHERE id = ?",
                     m.from_name, m.from, m.to.empty() ? "[]" : m.to, m.cc.empty() ? "[]" : m.cc, m.date,
                     m.bulk ? 1 : 0, id);
    }));
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
  // failed read is reported and gives an empty list.
  std::vector<core::Contact> suggest(std::string_view pattern) {
    auto found = store_->read([&](Connection& c) { return contacts(c, pattern, 10); });
    EXPECT_TRUE(found) << (found ? "" : found.error().text());
    return found.value_or(std::vector<core::Contact>{});
  }
  std::shared_ptr<Store> store_;
  std::int64_t next_ = 0;
};

// A list of one person without a name. The address goes in unescaped, so it must hold no quote or
// backslash.
std::string to(std::string_view address) { return R"([{"name":"","address":")" + std::string(address) + R"("}])"; }

TEST_F(Contacts, WrittenToMeansSentFolderAndTheExactAddress) {
  add({.folder = "sent", .from = "me@example.com", .to = R"([{"name":"Bob","address":"Bob_1@Example.com"}])"});
  // A forged From with the user's address in the inbox is not mail the user wrote.
  add({.folder = "inbox", .from = "me@example.com", .to = to("eve@example.com")});
  struct Case {
    const char* address;
    bool expected;
  };
  // "_" and "%" are wildcards in LIKE. A pattern match would let "bobx1" fit the stored "bob_1",
  // and "%@example.com" fit everyone there; "ob_1" would pass a search for a part of the address.
  const Case cases[] = {
      {"bob_1@example.com", true}, {"BOB_1@EXAMPLE.COM", true}, {"bobx1@example.com", false},
      {"%@example.com", false},    {"b%", false},               {"ob_1@example.com", false},
      {"eve@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto written = has_written_to(*store_, c.address);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.expected);
  }
}

TEST_F(Contacts, CountsComeFromSentMailOncePerMessage) {
  // Ann is in To and in Cc with different capitals but counts once for this message. The text
  // without "@" and the user's own address are dropped.
  add({.folder = "sent",
       .to = R"([{"name":"A","address":"Ann@x.org"},{"name":"","address":"no-at-sign"}])",
       .cc = R"([{"name":"","address":"ann@x.org"},{"name":"","address":"me@example.com"}])"});
  // A Cc that isn't JSON must not lose the message: its To still counts and brings Ann to 2.
  add({.folder = "sent", .to = to("ann@x.org"), .cc = "not json"});
  add({.folder = "inbox", .from = "me@example.com", .to = to("forged@x.org")});
  auto counts = written_to_counts(*store_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"ann@x.org", 2}}));
}

TEST_F(Contacts, CountsLookOnlyAtTheNewestSentMessages) {
  // Inbox mail newer than all of it takes no place in the window; the one sent message past
  // the window is stored last, so neither storage order nor oldest-first picks it.
  add({.folder = "inbox", .to = to("inbox@x.org"), .date = 1'000'000});
  // The loop runs in one write transaction, where add would open one per message. It fills the
  // window exactly, with dates from 1000 to 5999, and advances next_ so that the later add gets an
  // unused id.
  ASSERT_TRUE(store_->write([&](Connection& c) -> StoreResult<void> {
    for (std::int64_t i = 0; i < written_to_count_window; ++i) {
      const std::string id = "m" + std::to_string(++next_);
      if (auto r = testing::insert_message(c, {.id = id, .folder = "A1/sent", .uid = next_}); !r) return r;
      if (auto r = run_sql(c, "UPDATE message SET \"to\" = ?, date = ? WHERE id = ?", to("recent@x.org"), 1000 + i, id);
          !r)
        return r;
    }
    return {};
  }));
  add({.folder = "sent", .to = to("old@x.org"), .cc = to("recent@x.org"), .date = 999});
  auto counts = written_to_counts(*store_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"recent@x.org", written_to_count_window}}));
}

// With no account there are no own addresses, and the count returns an empty map before it queries
// any message. That is a success, not an error.
TEST(ContactsWithoutAccounts, NoCounts) {
  auto empty = Store::open_in_memory();
  ASSERT_TRUE(empty);
  auto counts = written_to_counts(**empty);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->empty());
}

TEST_F(Contacts, SuggestionsRankWrittenToAboveSendersThenByRecency) {
  add({.folder = "inbox", .from_name = "Carl", .from = "carl@x.org", .date = 10});
  // Two received messages at weight 1 make 2, still below one sent message at 3. Of the names Carl
  // and Carla the greater in text order is shown, because the query takes MAX.
  add({.folder = "inbox", .from_name = "Carla", .from = "carl@x.org", .date = 11});  // score 2
  add({.folder = "sent", .to = R"([{"name":"Cathy","address":"cathy@x.org"}])", .date = 5});  // score 3
  // Cathy and this address both score 3 with date 5, so the address decides and "cab" comes before
  // "cathy".
  add({.folder = "sent", .to = to("cab@x.org"), .date = 5});                                      // score 3, older
  add({.folder = "inbox", .from_name = "cid@x.org", .from = "cid@x.org", .date = 1});          // name = address
  add({.folder = "inbox", .from_name = "Cora", .from = "cora@x.org", .date = 50, .bulk = true});  // bulk
  // The pattern would match through the "c" in ".com", so only the rule on own addresses keeps it
  // out.
  add({.folder = "inbox", .from_name = "Me", .from = "me@example.com", .date = 60});               // own
  // The name Cy matches the pattern, so it is the missing "@" that keeps this sender out.
  add({.folder = "inbox", .from_name = "Cy", .from = "no-at-sign", .date = 60});
  const auto found = suggest("%c%");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& c : found) seen.emplace_back(c.name, c.address);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"cab@x.org", "cab@x.org"},
                                                                     {"Cathy", "cathy@x.org"},
                                                                     {"Carla", "carl@x.org"},
                                                                     {"cid@x.org", "cid@x.org"}}));
}

// Each step changes the store the previous one left, so the steps can't be reordered or run alone.
// The expected lists follow from the weights: 3 for a recipient of sent mail, 1 for a sender of
// non-bulk mail, and the newer date first among equals.
TEST_F(Contacts, SuggestionsFollowDeletesUpdatesAndFolderRoles) {
  add({.folder = "inbox", .from_name = "Dora", .from = "dora@x.org", .date = 10});                  // m1
  add({.folder = "inbox", .from_name = "Dan", .from = "dan@x.org", .date = 20});                    // m2
  add({.folder = "sent", .to = R"([{"name":"Dee","address":"Dee@X.org"}])", .date = 5});         // m3
  add({.folder = "inbox", .from_name = "Dee", .from = "dee@x.org", .date = 30});                   // m4
  auto addresses = [&](std::string_view pattern) {
    std::vector<std::string> out;
    for (const auto& c : suggest(pattern)) out.push_back(core::to_lower(c.address));
    return out;
  };
  // A failed ASSERT leaves only this lambda, and the test goes on to its next check.
  auto exec = [&](std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  struct Step {
    const char* name;
    const char* sql;  // applied before the check; none for the first
    std::vector<std::string> expected;  // for "%d%"
  };
  // Moving m3 to the inbox takes Dee from 4 to 1, level with Dora, whose date of 40 beats 30. Once
  // the inbox has the sent role, m3's recipient weighs 3 again and Dee is back at 4.
  const Step steps[] = {
      // Dee: 3 (sent, in capitals) + 1 (received) groups into one person.
      {"start", nullptr, {"dee@x.org", "dan@x.org", "dora@x.org"}},
      {"newest mail from Dan deleted", "DELETE FROM message WHERE id = 'm2'", {"dee@x.org", "dora@x.org"}},
      {"Dora's mail becomes newer", "UPDATE message SET date = 40 WHERE id = 'm1'", {"dee@x.org", "dora@x.org"}},
      {"the sent mail moves to the inbox", "UPDATE message SET folderID = 'A1/inbox' WHERE id = 'm3'",
       {"dora@x.org", "dee@x.org"}},
      {"the inbox becomes the sent folder", "UPDATE folder SET role = 'sent' WHERE id = 'A1/inbox'",
       {"dee@x.org", "dora@x.org"}},
      {"and back", "UPDATE folder SET role = 'inbox' WHERE id = 'A1/inbox'", {"dora@x.org", "dee@x.org"}},
      {"Dora's mail turns bulk", "UPDATE message SET isBulk = 1 WHERE id = 'm1'", {"dee@x.org"}},
      {"Dee's received mail now from Dot", "UPDATE message SET fromName = 'Dot', fromAddress = 'dot@y.org' WHERE id = 'm4'",
       {"dot@y.org"}},
      {"recipients rewritten", "UPDATE message SET \"to\" = '[{\"name\":\"Dix\",\"address\":\"dix@z.org\"}]', "
       "folderID = 'A1/sent' WHERE id = 'm3'", {"dix@z.org", "dot@y.org"}},
      {"folder removed with its mail", "DELETE FROM folder WHERE id = 'A1/sent'", {"dot@y.org"}},
  };
  for (const Step& step : steps) {
    if (step.sql) exec(step.sql);
    EXPECT_EQ(addresses("%d%"), step.expected) << step.name;
  }
  // Dot (30, 40, 60) loses the newest of three mails: equal scores with Eve (35, 50) now rank
  // Eve, the more recent, first.
  add({.folder = "inbox", .from_name = "Dot", .from = "dot@y.org", .date = 40});
  add({.folder = "inbox", .from_name = "Dot", .from = "dot@y.org", .date = 60});
  // Eve is matched through the "d" in her domain. She has 2 against Dot's 3 until one of Dot's
  // messages is deleted.
  add({.folder = "inbox", .from_name = "Eve", .from = "eve@d.org", .date = 35});
  add({.folder = "inbox", .from_name = "Eve", .from = "eve@d.org", .date = 50});
  EXPECT_EQ(addresses("%d%"), (std::vector<std::string>{"dot@y.org", "eve@d.org"}));
  // The kept newest date for Dot must fall back from 60 to 40, not just the score from 3 to 2.
  exec("DELETE FROM message WHERE fromAddress = 'dot@y.org' AND date = 60");
  EXPECT_EQ(addresses("%d%"), (std::vector<std::string>{"eve@d.org", "dot@y.org"}));

  // Nothing is left behind for mail that is gone.
  exec("DELETE FROM message");
  EXPECT_TRUE(suggest("%%").empty());
  // Counts both kept tables, since leftover rows could exist without showing up as suggestions.
  auto left = store_->read([](Connection& c) {
    return testing::count_rows(c, "SELECT (SELECT count(*) FROM contactMention) + (SELECT count(*) FROM contactName)");
  });
  EXPECT_EQ(left, 0);
}

// The suggestions straight from the messages, as the kept tables must answer them: random
// mail, changed and deleted at random, compared after every step.
TEST_F(Contacts, KeptTablesAnswerLikeTheMessagesThemselves) {
  // Expands the recipients of each sent message and groups by lower-cased address, with the same
  // weights and order as the kept tables. It doesn't check that the lists are valid JSON, so the
  // mail made below has to be.
  static constexpr const char* reference =
      "WITH people(name, address, weight, date) AS ( SELECT fromName, fromAddress, 1, date FROM message "
      "WHERE isBulk = 0 UNION ALL SELECT json_extract(person.value, '$.name'), json_extract(person.value, "
      "'$.address'), 3, message.date FROM message JOIN folder ON folder.id = message.folderID, "
      "json_each(message.\"to\") AS person WHERE folder.role = 'sent' UNION ALL SELECT json_extract(person.value, "
      "'$.name'), json_extract(person.value, '$.address'), 3, message.date FROM message JOIN folder ON folder.id = "
      "message.folderID, json_each(message.cc) AS person WHERE folder.role = 'sent' ), mine(address) AS ( SELECT "
      "lower(address) FROM account UNION SELECT lower(json_extract(payload, '$.address')) FROM identity ) SELECT "
      "MAX(CASE WHEN name != '' AND name != address THEN name END) AS name, lower(address), SUM(weight) AS score "
      "FROM people WHERE address LIKE '%@%' AND (lower(address) LIKE ?1 OR lower(name) LIKE ?1) AND lower(address) "
      "NOT IN (SELECT address FROM mine WHERE address IS NOT NULL) GROUP BY lower(address) ORDER BY score DESC, "
      "MAX(date) DESC, lower(address) LIMIT ?2";
  auto expected = [&](std::string_view pattern) {
    // The limit is 10, as in suggest. The random mail names only three people who can be
    // suggested, so the limit never cuts either list.
    auto r = store_->read([&](Connection& c) -> StoreResult<std::vector<core::Contact>> {
      auto st = c.prepare(reference);
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind_all(pattern, std::int64_t{10}); !b) return std::unexpected(StoreError(b.error()));
      std::vector<core::Contact> out;
      while (st->step().value_or(false)) {
        auto address = *st->column_text(1);
        out.push_back({st->column_optional_text(0)->value_or(address), address});
      }
      return out;
    });
    EXPECT_TRUE(r);
    return r.value_or(std::vector<core::Contact>{});
  };
  // The reference returns addresses in lower case, while a suggestion keeps a stored spelling, so
  // both sides are lowered before they are compared.
  auto lowered = [](std::vector<core::Contact> list) {
    for (auto& c : list) c.address = core::to_lower(c.address);
    return list;
  };
  // The fixed seed makes a build repeat the same steps, so a step number in a failure can be
  // reached again.
  std::mt19937 random(12);
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[random() % options.size()]);
  };
  // The choices cover a missing name, a name equal to the address, two spellings of one address, a
  // text without "@" and the user's own address. None holds a quote, which would break the JSON
  // here or the SQL text the list is put into below.
  auto person = [&] {
    return R"({"name":")" + pick({"", "Ann", "ann@x.org", "Bo", "Cy"}) + R"(","address":")" +
           pick({"ann@x.org", "ANN@x.org", "bo@y.org", "cy@z.org", "no-at", "me@example.com"}) + "\"}";
  };
  // Makes a list of none, one or two people. A comma is added only once the list is longer than
  // its opening bracket.
  auto people = [&] {
    std::string list = "[";
    for (unsigned i = random() % 3; i > 0; --i) list += (list.size() > 1 ? "," : "") + person();
    return list + "]";
  };
  auto exec = [&](std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  };
  for (int step = 0; step < 120; ++step) {
    // Picks from m1 up to one past the last id given out: with next_ at 4, m1 to m5. An id that
    // was deleted or not yet used makes the statement change nothing, which must leave the answers
    // equal too.
    const std::string id = "m" + std::to_string(random() % (next_ + 1) + 1);
    // Two of the six cases add mail and one deletes it, so the store tends to grow.
    switch (random() % 6) {
      case 0:
      case 1:
        add({.folder = pick({"sent", "inbox"}), .from_name = pick({"Ann", "Bo", ""}),
             .from = pick({"ann@x.org", "Ann@X.org", "bo@y.org", "me@example.com"}), .to = people(), .cc = people(),
             .date = static_cast<std::int64_t>(random() % 50), .bulk = random() % 4 == 0});
        break;
      case 2:
        exec("DELETE FROM message WHERE id = '" + id + "'");
        break;
      case 3:
        exec("UPDATE message SET date = " + std::to_string(random() % 50) + ", isBulk = " +
             std::to_string(random() % 2) + " WHERE id = '" + id + "'");
        break;
      case 4:
        // Folder and recipients change in one statement, so the old list must be taken out under
        // the old folder's role and the new one counted under the new role.
        exec("UPDATE message SET folderID = 'A1/" + pick({"sent", "inbox"}) + "', \"to\" = '" + people() +
             "' WHERE id = '" + id + "'");
        break;
      case 5:
        // Switches the sent folder to "archive" or back and leaves the inbox alone. While it is an
        // archive, its recipients carry no weight, and they must return with the role.
        exec("UPDATE folder SET role = CASE role WHEN 'sent' THEN 'archive' WHEN 'archive' THEN 'sent' ELSE role END");
        break;
    }
    // "%%" matches everyone; the others match by letters in names and addresses or by domain.
    // Dates lie below 50, so equal scores and dates can occur, and the address then settles the
    // order.
    for (const char* pattern : {"%a%", "%o%", "%%", "%x.org%"})
      ASSERT_EQ(lowered(suggest(pattern)), lowered(expected(pattern))) << "step " << step << " " << pattern;
  }
}

}  // namespace
}  // namespace qm::store
