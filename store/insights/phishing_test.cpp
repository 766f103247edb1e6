#include "store/insights/phishing.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

class Phishing : public FileStore {
 protected:
  std::string verdict(std::string_view id) {
    return text_of("SELECT isPhishing || '|' || coalesce(phishingReasons, 'NULL') || '|' || "
                   "coalesce(phishingImpersonating, 'NULL') FROM message WHERE id = ?",
                   id);
  }
  // Received mail of A1 with a checker, from `from`, newest by uid.
  void checked(std::string_view folder, std::string_view checker, std::string_view from) {
    ++uid_;
    auto m = mail(folder, uid_, "T", uid_);
    m.checkedBy = std::string(checker);
    m.fromAddress = from;
    add(m);
  }
  std::optional<std::string> trusted() {
    auto got = trusted_checked_by(*store_, "A1");
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got.value_or(std::nullopt);
  }
  std::int64_t uid_ = 0;
};

TEST_F(Phishing, VerdictsNeverOverrideACorrectionThatHasOne) {
  struct Case {
    std::string name;
    std::optional<std::string> decision;
    std::optional<std::string> reasons_before;
    bool phishing_before;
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
    auto m = mail("A1/INBOX", ++uid_, "T");
    m.decisionSource = c.decision;
    if (c.reasons_before) m.phishingReasons = core::json::read_json<std::vector<std::string>>(*c.reasons_before).value();
    m.isPhishing = c.phishing_before;
    add(m);
    verdicts.push_back({m.id, {.reasons = {"link", "name"}, .impersonating = "Bank", .isPhishing = true}});
  }
  verdicts.push_back({"no-such-message", {}});
  ASSERT_TRUE(set_phishing_verdict(*store_, verdicts));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(verdict("A1/INBOX#" + std::to_string(i + 1)), cases[i].after) << cases[i].name;

  // Not phishing: no impersonated name is stored, even when one is given.
  ASSERT_TRUE(set_phishing_verdict(*store_, std::vector<std::pair<std::string, PhishingVerdict>>{
      {"A1/INBOX#1", {.reasons = {}, .impersonating = "Bank", .isPhishing = false}}}));
  EXPECT_EQ(verdict("A1/INBOX#1"), "0|[]|NULL");
  ASSERT_TRUE(set_phishing_verdict(*store_, {}));
}

TEST_F(Phishing, TrustedCheckerNeedsTenRowsFourFifthsAndThreeDomains) {
  struct Case {
    std::string name;
    int same_checker;  // rows checked by mx.example.com, sender domains cycling over `domains`
    int domains;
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

TEST_F(Phishing, OwnMailNeverCountsTowardsTheTrustedChecker) {
  for (int i = 0; i < 9; ++i) checked("A1/INBOX", "mx.example.com", "s@d" + std::to_string(i % 3) + ".com");
  checked("A1/Sent", "mx.example.com", "s@d9.com");
  checked("A1/Drafts", "mx.example.com", "s@d9.com");
  checked("A1/INBOX", "mx.example.com", "ME@example.com");
  EXPECT_FALSE(trusted());
  checked("A1/Archive", "mx.example.com", "s@d9.com");
  EXPECT_EQ(trusted(), "mx.example.com");
}

TEST_F(Phishing, AuthenticationCountsOnlyFromTheTrustedCheckerByteForByte) {
  for (int i = 0; i < 10; ++i) checked("A1/INBOX", "mx.example.com", "s@d" + std::to_string(i % 3) + ".com");
  const core::AuthenticationResult pass{.spf = true, .dkim = true, .dmarc = true, .mailedBy = "d.com",
                                        .signedBy = "d.com"};
  struct Case {
    std::optional<std::string> checker;
    bool kept;
  };
  const Case cases[] = {{std::nullopt, true}, {"mx.example.com", true}, {"MX.example.com", false},
                        {"-", false}, {"evil.example", false}};
  for (const auto& c : cases) {
    auto m = mail("A1/INBOX", 100, "T");
    m.authentication = pass;
    m.checkedBy = c.checker;
    auto got = trusted_authentication(*store_, m);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.kept) << c.checker.value_or("(none)");
  }
  EXPECT_FALSE(keep_if_checked_by(pass, std::string("a"), std::nullopt));
  EXPECT_TRUE(keep_if_checked_by(pass, std::nullopt, std::nullopt));
}

TEST_F(Phishing, WrittenToDomainsComeFromOwnMailInSentFolders) {
  auto domains = [&] {
    auto got = written_to_domains(*store_);
    EXPECT_TRUE(got);
    return got.value_or(std::set<std::string>{});
  };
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
  exec("INSERT INTO identity (id, accountID, payload) VALUES ('i1', 'A1', '{\"address\":\"ID@Work.com\"}')");
  sent("A1/Sent", "id@work.com", "boss@ÄÖ.de", "trailing@");
  exec("UPDATE message SET cc = 'not json' WHERE id = 'A1/Sent#1'");
  EXPECT_EQ(domains(), (std::set<std::string>{"friends.org", "äö.de"}));

  exec("DELETE FROM identity");
  exec("DELETE FROM message WHERE id IN ('A1/Sent#1', 'A1/Sent#2', 'A1/INBOX#3', 'A1/Sent#4')");
  exec("DELETE FROM account");
  EXPECT_TRUE(domains().empty());
}

}  // namespace
}  // namespace qm::store
