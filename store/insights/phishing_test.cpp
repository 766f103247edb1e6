/*
 * Checks phishing verdicts, the trusted checker and the written-to domains against a real store,
 * with rows written first and the public functions called on them afterwards. The base fixture
 * supplies the store and the helpers that build and insert messages; the `Phishing` fixture adds a
 * running uid that doubles as the date. `WrittenTo` builds on it with a second, plain query for
 * the domains, so the windowed and remembered answer can be compared with one computed afresh.
 * Within a test the steps build on the rows left by earlier ones, so their order matters.
 */
#include "store/insights/phishing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"
#include "store/records/own_addresses.hpp"

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

// gtest makes a new fixture object for each test, so `uid_` starts at 0 again and a test can name
// its first inbox message `A1/INBOX#1`.
class Phishing : public FileStore {
 protected:
  // Packs the three verdict columns into one string, such as `0|[]|NULL`. In SQL, joining with a
  // NULL gives NULL for the whole text, so the two nullable columns go through `coalesce`; that
  // also keeps "never judged" (NULL) apart from "judged, no reasons" (`[]`).
  std::string verdict(std::string_view id) {
    return text_of("SELECT isPhishing || '|' || coalesce(phishingReasons, 'NULL') || '|' || "
                   "coalesce(phishingImpersonating, 'NULL') FROM message WHERE id = ?",
                   id);
  }
  // Received mail of A1 with a checker, from `from`, newest by uid.
  void checked(std::string_view folder, std::string_view checker, std::string_view from) {
    // Counted up before use, and used as both uid and date: ids stay distinct and each message is
    // newer than the one before.
    ++uid_;
    auto m = mail(folder, uid_, "T", uid_);
    m.checkedBy = std::string(checker);
    m.fromAddress = from;
    add(m);
  }
  // An empty result means either no trusted checker or a failed read; the expectation inside
  // reports the failure, so the two can be told apart in the test output.
  std::optional<std::string> trusted() {
    auto got = trusted_checked_by(*store_, "A1");
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got.value_or(std::nullopt);
  }
  std::int64_t uid_ = 0;
};

// The update skips a row only when its decision is a correction and its reasons are not NULL. Of
// the five cases, "marked safe" and "category corrected after a verdict" meet both conditions and
// keep what they had; the other three take the new verdict.
TEST_F(Phishing, VerdictsNeverOverrideACorrectionThatHasOne) {
  struct Case {
    std::string name;
    std::optional<std::string> decision;
    std::optional<std::string> reasons_before;
    bool phishing_before;
    // What `verdict()` must return once the batch is written.
    std::string after;
  };
  const Case cases[] = {
      {"never judged", std::nullopt, std::nullopt, false, R"(1|["link","name"]|Bank)"},
      {"judged before", std::nullopt, R"(["x"])", false, R"(1|["link","name"]|Bank)"},
      {"marked safe", "correction", "[]", false, "0|[]|NULL"},
      {"corrected, never judged", "correction", std::nullopt, false, R"(1|["link","name"]|Bank)"},
      {"category corrected after a verdict", "correction", R"(["old"])", true, R"(1|["old"]|NULL)"},
  };
  std::vector<std::pair<std::string, PhishingVerdict>> verdicts;
  for (const auto& c : cases) {
    // Uids run from 1 in case order, which the check below relies on when it looks up case `i` as
    // message `i + 1`.
    auto m = mail("A1/INBOX", ++uid_, "T");
    m.decisionSource = c.decision;
    // Left unset when the case has no earlier reasons, since an empty list would count as a
    // verdict already given and change the outcome for a corrected message.
    if (c.reasons_before) m.phishingReasons = core::json::read_json<std::vector<std::string>>(*c.reasons_before).value();
    m.isPhishing = c.phishing_before;
    add(m);
    verdicts.push_back({m.id, {.reasons = {"link", "name"}, .impersonating = "Bank", .isPhishing = true}});
  }
  // An update that matches no row is not an error, so an id that is gone must not fail the batch
  // it shares a transaction with.
  verdicts.push_back({"no-such-message", {}});
  ASSERT_TRUE(set_phishing_verdict(*store_, verdicts));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(verdict("A1/INBOX#" + std::to_string(i + 1)), cases[i].after) << cases[i].name;

  // Not phishing: no impersonated name is stored, even when one is given.
  ASSERT_TRUE(set_phishing_verdict(*store_, std::vector<std::pair<std::string, PhishingVerdict>>{
      {"A1/INBOX#1", {.reasons = {}, .impersonating = "Bank", .isPhishing = false}}}));
  // This message was never corrected, so its phishing verdict from the first batch can be
  // replaced.
  EXPECT_EQ(verdict("A1/INBOX#1"), "0|[]|NULL");
  // An empty list returns success before a write is started.
  ASSERT_TRUE(set_phishing_verdict(*store_, {}));
}

// The share is tested in whole numbers as count * 5 against total * 4. Eight of ten gives 40
// against 40 and passes; seven of ten gives 35 against 40 and fails. Eight beside three dashes
// gives 40 against 44 and fails, because a dash adds to the total without forming a group of its
// own.
TEST_F(Phishing, TrustedCheckerNeedsTenRowsFourFifthsAndThreeDomains) {
  struct Case {
    std::string name;
    int same_checker;  // rows checked by mx.example.com, sender domains cycling over `domains`
    // Must be at least 1, as the row number is taken modulo this value.
    int domains;
    // Each comes from a different host, so none of them forms a group larger than one.
    int others;  // rows checked by other hosts
    int dashes;  // rows with checker "-"
    bool trusted;
  };
  const Case cases[] = {
      {"nine rows", 9, 3, 0, 0, false},
      {"ten rows, one domain", 10, 1, 0, 0, false},
      {"ten rows, three domains", 10, 3, 0, 0, true},
      {"eight of ten", 8, 3, 2, 0, true},
      {"seven of ten", 7, 3, 3, 0, false},
      {"dashes count in the total", 8, 3, 0, 3, false},
  };
  for (const auto& c : cases) {
    // Rows left from the previous case would count in this one's total. `uid_` is not reset, which
    // does no harm because nothing here looks a message up by id.
    exec("DELETE FROM message");
    for (int i = 0; i < c.same_checker; ++i)
      checked("A1/INBOX", "mx.example.com", "s" + std::to_string(i) + "@d" + std::to_string(i % c.domains) + ".com");
    for (int i = 0; i < c.others; ++i) checked("A1/INBOX", "other" + std::to_string(i) + ".com", "x@y.com");
    for (int i = 0; i < c.dashes; ++i) checked("A1/INBOX", "-", "x@y.com");
    EXPECT_EQ(trusted().has_value(), c.trusted) << c.name;
    if (c.trusted) {
      EXPECT_EQ(trusted(), "mx.example.com") << c.name;
    }
  }
}

// Nine rows count, one short of the minimum. The next three would each lift the total to ten if
// they were not left out: one by the sent folder, one by the drafts folder, and one because its
// sender equals the account's address once lower-cased.
TEST_F(Phishing, OwnMailNeverCountsTowardsTheTrustedChecker) {
  for (int i = 0; i < 9; ++i) checked("A1/INBOX", "mx.example.com", "s@d" + std::to_string(i % 3) + ".com");
  checked("A1/Sent", "mx.example.com", "s@d9.com");
  checked("A1/Drafts", "mx.example.com", "s@d9.com");
  checked("A1/INBOX", "mx.example.com", "ME@example.com");
  EXPECT_FALSE(trusted());
  // Received mail counts outside the inbox too. This is the tenth row, giving 50 against 40 and
  // four sender domains.
  checked("A1/Archive", "mx.example.com", "s@d9.com");
  EXPECT_EQ(trusted(), "mx.example.com");
}

TEST_F(Phishing, AuthenticationCountsOnlyFromTheTrustedCheckerByteForByte) {
  // Ten rows over three domains make `mx.example.com` the trusted checker for the cases below.
  for (int i = 0; i < 10; ++i) checked("A1/INBOX", "mx.example.com", "s@d" + std::to_string(i % 3) + ".com");
  const core::AuthenticationResult pass{.spf = true, .dkim = true, .dmarc = true, .mailedBy = "d.com",
                                        .signedBy = "d.com"};
  struct Case {
    std::optional<std::string> checker;
    bool kept;
  };
  // A message without a checker keeps its result, while a named one must match exactly: capitals
  // alone are enough to drop it.
  const Case cases[] = {{std::nullopt, true}, {"mx.example.com", true}, {"MX.example.com", false},
                        {"-", false}, {"evil.example", false}};
  for (const auto& c : cases) {
    // Never added to the store, so the same uid can serve each case and the trusted checker stays
    // as set up.
    auto m = mail("A1/INBOX", 100, "T");
    m.authentication = pass;
    m.checkedBy = c.checker;
    auto got = trusted_authentication(*store_, m);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.kept) << c.checker.value_or("(none)");
  }
  // With no trusted checker, a result that names its checker is dropped, but one that names none
  // is still kept.
  EXPECT_FALSE(keep_if_checked_by(pass, std::string("a"), std::nullopt));
  EXPECT_TRUE(keep_if_checked_by(pass, std::nullopt, std::nullopt));
}

TEST_F(Phishing, WrittenToDomainsComeFromOwnMailInSentFolders) {
  auto domains = [&] {
    auto got = written_to_domains(*store_);
    EXPECT_TRUE(got);
    return got.value_or(std::set<std::string>{});
  };
  // Also used for the inbox, to place a message with an own From address outside the sent folders.
  auto sent = [&](std::string_view folder, std::string_view from, std::string to, std::string cc) {
    auto m = mail(folder, ++uid_, "T");
    m.fromAddress = from;
    m.to = {{"A", std::move(to)}};
    m.cc = {{"B", std::move(cc)}};
    add(m);
  };
  sent("A1/Sent", "Me@Example.com", "ann@Friends.ORG", "bob@cc.example");
  sent("A1/Sent", "alias@elsewhere.com", "x@alias-only.com", "nodomain");
  sent("A1/INBOX", "me@example.com", "x@forged.com", "y@forged.com");  // a forged From in the inbox
  // Own addresses include those in identity payloads. The payload and the From line below differ
  // in case and match only after lower-casing.
  exec("INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'A1', '{\"address\":\"ID@Work.com\"}')");
  sent("A1/Sent", "id@work.com", "boss@ÄÖ.de", "trailing@");
  // A Cc column that cannot be parsed yields no contacts and no error, so `cc.example` is missing
  // from the result while the To domain of the same message still counts.
  exec("UPDATE message SET cc = 'not json' WHERE id = 'A1/Sent#1'");
  EXPECT_EQ(domains(), (std::set<std::string>{"friends.org", "äö.de"}));

  exec("DELETE FROM identity");
  exec("DELETE FROM message WHERE id IN ('A1/Sent#1', 'A1/Sent#2', 'A1/INBOX#3', 'A1/Sent#4')");
  exec("DELETE FROM account");
  // The previous call's answer may still be kept, so this also shows that the deletions are
  // noticed.
  EXPECT_TRUE(domains().empty());
}

// What the plain statement over every sent row gives: the domains as they were read before
// they were picked on the index and kept between calls.
class WrittenTo : public Phishing {
 protected:
  // Filters by own address before the limit, where `written_to_domains` picks windows first and
  // passes rows over. The limit must stay equal to `written_to_domains_window`. Equal dates have
  // no second sort key here, so test data should not put a tie at the cut.
  std::set<std::string> expected() {
    static const std::string every_sent_row =
        "SELECT message.\"to\", message.cc FROM message JOIN folder ON folder.id = message.folderID WHERE "
        "folder.role = 'sent' AND unicode_lower(message.fromAddress) IN " + own_address_set_sql() +
        " ORDER BY message.date DESC LIMIT 5000";
    auto got = store_->read([&](Connection& c) -> StoreResult<std::set<std::string>> {
      auto st = steps::cached(c, every_sent_row);
      if (!st) return std::unexpected(std::move(st.error()));
      std::set<std::string> domains;
      while (true) {
        auto row = steps::step(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return domains;
        for (int column : {0, 1})
          for (const auto& person : read_contact_list(*st, column))
            if (auto domain = address_domain(person.address); domain && !domain->empty()) domains.insert(*domain);
      }
    });
    EXPECT_TRUE(got);
    return got.value_or(std::set<std::string>{});
  }
  // Every change, then two calls (the second one answered from what the first kept), each
  // giving what the plain statement gives.
  struct Change {
    const char* name;
    // Run once, on top of what the earlier changes in the list left behind.
    std::function<void()> make;
  };
  void expect_after_each(std::span<const Change> changes) {
    for (const Change& change : changes) {
      change.make();
      // Read directly from the store, without touching the kept result, so the first call below
      // still has to notice the change by itself.
      const auto want = expected();
      for (int call = 0; call < 2; ++call) {
        auto got = written_to_domains(*store_);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, want) << change.name << ", call " << call;
      }
    }
  }
  // Takes uid and date separately and leaves `uid_` alone, so callers must choose uids that are
  // not yet used in the folder.
  void sent(std::string_view folder, std::int64_t uid, std::int64_t date, std::string_view to,
            std::string_view from = "me@example.com") {
    auto m = mail(folder, uid, "T", date);
    m.fromAddress = from;
    m.to = {{"X", std::string(to)}};
    add(m);
  }
};

// More than 5,000 sent messages, some not from an own address, so the newest 5,000 own ones
// reach past the first 5,000 sent; each message has a Cc domain of its own, so the oldest one
// kept shows in the result.
TEST_F(WrittenTo, TheNewestOwnSentMailIsPickedPastMailOfOthers) {
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A2/Sent', 'A2', 'Sent', 'sent')");
  // Dates rise with `i` and are unique, so the cut falls on one definite message. The To domains
  // repeat every 300 rows and reveal nothing about it; only the Cc domain, built from `i`, does.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6500) "
       "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
       "date, isSeen, isFlagged, isAnswered, hasAttachments, categoryID, senderText, recipientsText) "
       "SELECT CASE WHEN i % 4 = 0 THEN 'A2/Sent#' ELSE 'A1/Sent#' END || i, CASE WHEN i % 4 = 0 THEN 'A2' ELSE "
       "'A1' END, CASE WHEN i % 4 = 0 THEN 'A2/Sent' ELSE 'A1/Sent' END, i, 'T', 'S', 'Me', "
       "CASE WHEN i % 7 = 0 THEN 'someone@else.com' WHEN i % 4 = 0 THEN 'TWO@Example.org' ELSE 'me@example.com' END, "
       "json_array(json_object('name', 'P', 'address', 'p@d' || (i % 300) || '.example')), "
       "json_array(json_object('name', 'C', 'address', 'c@cc' || i || '.example')), i * 10, 1, 0, 0, 0, "
       "'primary', '', '' FROM n");
  // With just the multiples of 7 passed over, the first window (uids 6500 to 1501) keeps 4286
  // rows, so the next asks for 714 from offset 5000, and further windows end at uid 668. Passing
  // over multiples of 9 as well leaves 4953, so the reading then runs to the end of the sent mail.
  // Being under 5000, that also keeps the equal dates of the last change away from a cut.
  const Change changes[] = {
      {"as stored", [] {}},
      {"more mail of others", [&] { exec("UPDATE message SET fromAddress = 'someone@else.com' WHERE uid % 9 = 0"); }},
      {"the newest mail dated back", [&] { exec("UPDATE message SET date = 1 WHERE uid BETWEEN 6200 AND 6499"); }},
  };
  expect_after_each(changes);
}

TEST_F(WrittenTo, AnyChangeOfTheSentMailOrOwnAddressesIsSeenByTheNextCall) {
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A2/Sent', 'A2', 'Sent', 'sent')");
  sent("A1/Sent", 1, 100, "a@one.example");
  // Not from an own address at first, so `two.example` is absent until an identity or account
  // takes that address.
  sent("A1/Sent", 2, 200, "b@two.example", "Someone@else.com");
  sent("A2/Sent", 3, 300, "c@three.example", "two@example.org");
  sent("A1/Sent", 4, 400, "d@four.example");
  const Change changes[] = {
      {"as stored", [] {}},
      {"a newer message", [&] { sent("A1/Sent", 10, 900, "x@new.example"); }},
      {"received mail", [&] { sent("A1/INBOX", 11, 901, "x@received.example"); }},
      {"a recipient rewritten",
       [&] { exec("UPDATE message SET cc = '[{\"name\":\"C\",\"address\":\"c@rewritten.example\"}]' WHERE uid = 4"); }},
      {"sent mail deleted", [&] { exec("DELETE FROM message WHERE uid = 10"); }},
      {"a sender changed", [&] { exec("UPDATE message SET fromAddress = 'someone@else.com' WHERE uid = 1"); }},
      {"moved out of Sent", [&] { exec("UPDATE message SET folderID = 'A1/INBOX' WHERE uid = 4"); }},
      {"moved into Sent", [&] { exec("UPDATE message SET folderID = 'A1/Sent' WHERE uid = 11"); }},
      {"a sent folder filed as archive", [&] { exec("UPDATE folder SET role = 'archive' WHERE id = 'A2/Sent'"); }},
      {"and as sent again", [&] { exec("UPDATE folder SET role = 'sent' WHERE id = 'A2/Sent'"); }},
      {"an identity added",
       [&] {
         exec("INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'A1', "
              "'{\"address\":\"SOMEONE@else.com\"}')");
       }},
      {"its address changed", [&] { exec("UPDATE identity SET payload = '{\"address\":\"other@else.com\"}'"); }},
      {"an account address changed", [&] { exec("UPDATE account SET address = 'someone@else.com' WHERE id = 'A1'"); }},
      {"an identity removed", [&] { exec("DELETE FROM identity"); }},
      {"an account added",
       [&] { exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
                  "('A3', 'Three', 'me@example.com', 2, '{}', 0)"); }},
      {"a sent folder removed", [&] { exec("DELETE FROM folder WHERE id = 'A2/Sent'"); }},
      {"an account removed", [&] { exec("DELETE FROM account WHERE id = 'A1'"); }},
  };
  expect_after_each(changes);
}

// Each store answers from its own mail, a store opened after another closed included.
TEST_F(WrittenTo, StoresNeverShareWhatWasKept) {
  sent("A1/Sent", 1, 100, "a@first.example");
  // Fills the memo, which is one object shared by the whole process, before the second store
  // exists.
  ASSERT_EQ(written_to_domains(*store_), (std::set<std::string>{"first.example"}));
  // Declared before the store so that it is destroyed after it.
  testing::TempFolder other_folder;
  auto other = Store::open(other_folder.path());
  ASSERT_TRUE(other);
  // Same account id, address and folder as the first store but no messages, so a domain in its
  // answer could only have come from the other store.
  ASSERT_TRUE((*other)->write([](Connection& c) -> StoreResult<void> {
    if (auto r = testing::run_sql(c,
                                  "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                                  "VALUES ('A1', 'Me', 'me@example.com', 0, '{}', 0)");
        !r)
      return r;
    return testing::run_sql(c,
                            "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Sent', 'A1', 'Sent', 'sent')");
  }));
  EXPECT_EQ(written_to_domains(**other), (std::set<std::string>{}));
  // Asking the second store must not leave its empty answer behind for the first.
  EXPECT_EQ(written_to_domains(*store_), (std::set<std::string>{"first.example"}));
}

}  // namespace
}  // namespace qm::store
