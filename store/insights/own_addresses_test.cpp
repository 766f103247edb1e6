// The user's own addresses compared the same way everywhere: an account address and an alias
// with capitals outside A to Z, sent mail from both written in other cases, and mail in the
// inbox whose From line claims the user's address.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store/accounts/contacts.hpp"
#include "store/accounts/replies.hpp"
#include "store/insights/phishing.hpp"
#include "store/insights/sender_overrides.hpp"
#include "store/mail/test_support.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/records/message_queries.hpp"
#include "store/records/own_addresses.hpp"
#include "core/unicode.hpp"

namespace qm::store {
namespace {

class OwnAddressTable : public testing::StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Östen', 'ÖSTEN@Example.com', 0, '{}', 0)");
    exec("INSERT INTO identity (id, accountID, payload) VALUES ('I1', 'A1', ?)",
         std::string(R"({"address":"ÄLIAS@example.com"})"));
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent')");
    // Sent from the alias and the account, each in another spelling, to a friend and to the
    // user's own addresses.
    auto sent = mail("A1/Sent", 1, "S1", 1000);
    sent.fromAddress = "älias@EXAMPLE.com";
    sent.to = {{"Bob", "Bob@Example.com"}};
    sent.cc = {{"", "ÄLIAS@example.com"}, {"", "östen@example.com"}};
    add(sent);
    auto sent2 = mail("A1/Sent", 2, "S2", 2000);
    sent2.fromAddress = "Östen@example.com";
    sent2.to = {{"", "carol@other.org"}};
    add(sent2);
    // Ten received messages checked by one server, from three domains, and three forged ones
    // claiming the account's address (their checker unknown).
    for (int i = 0; i < 10; ++i) {
      auto m = mail("A1/INBOX", 10 + i, "R" + std::to_string(i), 10'000 + i);
      m.fromAddress = "someone@d" + std::to_string(i % 3) + ".example";
      m.checkedBy = "mx.example.net";
      add(m);
    }
    for (int i = 0; i < 3; ++i) {
      auto m = mail("A1/INBOX", 30 + i, "F" + std::to_string(i), 20'000 + i);
      m.fromAddress = "ÖSTEN@EXAMPLE.COM";
      m.checkedBy = "-";
      add(m);
    }
  }

  Message mail(std::string_view folder, std::int64_t uid, std::string_view thread, std::int64_t date_ms) {
    auto m = testing::sample_message(std::string(folder) + "#" + std::to_string(uid), thread, date_ms, folder, uid);
    return m;
  }
};

TEST_F(OwnAddressTable, AreOneSetFullyLowerCased) {
  auto own = read_own_addresses(*store_);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(*own, (std::set<std::string>{"älias@example.com", "östen@example.com"}));
}

TEST_F(OwnAddressTable, ReplyAllLeavesEverySpellingOfThemOut) {
  auto own = read_own_addresses(*store_);
  ASSERT_TRUE(own);
  const store::OwnAddresses set(own->begin(), own->end());
  const std::vector<core::Contact> to_then_cc = {
      {"", "ÄLIAS@example.com"}, {"", "Älias@Example.COM"}, {"", "östen@EXAMPLE.com"}, {"Carol", "carol@other.org"}};
  const auto kept = reply_all_recipients(to_then_cc, set, {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].address, "carol@other.org");
}

TEST_F(OwnAddressTable, ContactsNeitherCountNorSuggestThem) {
  auto counts = written_to_counts(*store_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"bob@example.com", 1}, {"carol@other.org", 1}}));

  auto suggested = store_->read([](Connection& c) { return contacts(c, "%", 50); });
  ASSERT_TRUE(suggested) << suggested.error().text();
  std::set<std::string> addresses;
  for (const auto& person : *suggested) addresses.insert(core::to_lower(person.address));
  EXPECT_FALSE(addresses.contains("älias@example.com"));
  EXPECT_FALSE(addresses.contains("östen@example.com"));
  EXPECT_TRUE(addresses.contains("bob@example.com"));

  auto written = has_written_to(*store_, "ÄLIAS@EXAMPLE.COM");
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written) << "a sent message names the alias in another spelling";
}

TEST_F(OwnAddressTable, FilingASenderFindsEverySpellingOfIt) {
  auto change = set_sender_category(*store_, "Östen@Example.com", "updates", "", true, *core::instant_from_ms(1));
  ASSERT_TRUE(change) << change.error().text();
  EXPECT_EQ(change->address, "östen@example.com");
  std::set<std::string> ids;
  for (const auto& row : change->rows) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::string>{"A1/Sent#2", "A1/INBOX#30", "A1/INBOX#31", "A1/INBOX#32"}));
}

TEST_F(OwnAddressTable, PhishingTrustIgnoresMailClaimingToBeTheUsersAndSentMailCounts) {
  auto trusted = trusted_checked_by(*store_, "A1");
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(*trusted, "mx.example.net") << "the forged messages would have outvoted the checker";

  auto domains = written_to_domains(*store_);
  ASSERT_TRUE(domains) << domains.error().text();
  EXPECT_EQ(*domains, (std::set<std::string>{"example.com", "other.org"}));
}

TEST_F(OwnAddressTable, RepliesAreFoundByTheirSenderInAnySpellingButNeverFromTheUser) {
  // An answer in another thread, found by sender and subject only.
  auto answer = mail("A1/INBOX", 50, "other", 40'000);
  answer.fromAddress = "Émile@Example.FR";
  answer.subject = "Re: Plans";
  add(answer);
  WatchedSent to_emile{.subject = "Plans", .recipients = {"ÉMILE@example.fr"}, .date = *core::instant_from_ms(30'000)};
  // Mail to the user's own alias: a forged message from the user is no answer.
  WatchedSent to_self{.subject = "Subject A1/INBOX#30", .recipients = {"ÖSTEN@example.com"},
                      .date = *core::instant_from_ms(15'000)};
  const std::vector<WatchedSent> watched = {to_emile, to_self};
  auto own = read_own_addresses(*store_);
  ASSERT_TRUE(own);
  auto found = store_->read([&](Connection& c) { return find_replies(c, watched, *own); });
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  ASSERT_TRUE((*found)[0]);
  EXPECT_EQ((*found)[0]->fromAddress, "Émile@Example.FR");
  EXPECT_FALSE((*found)[1]) << (*found)[1]->fromAddress;
}

}  // namespace
}  // namespace qm::store
