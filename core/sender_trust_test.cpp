#include "core/sender_trust.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(SenderTrust, DmarcVouchesOnlyForTheDomainItPassedFor) {
  struct Case {
    const char* name;
    SenderAuthentication sender;
    bool vouches;
  } cases[] = {
      {"same domain", {true, "bank.example", "boss@bank.example", true}, true},
      {"letter case and a final dot", {true, "Bank.Example.", "boss@BANK.example", true}, true},
      {"another domain", {true, "evil.example", "boss@bank.example", true}, false},
      {"a sub-domain of the shown one", {true, "mail.bank.example", "boss@bank.example", true}, false},
      {"a parent of the shown one", {true, "bank.example", "boss@mail.bank.example", true}, false},
      {"no stated domain", {true, std::nullopt, "boss@bank.example", true}, false},
      {"DMARC did not pass", {false, "bank.example", "boss@bank.example", true}, false},
      {"two From fields", {true, "bank.example", "boss@bank.example", false}, false},
      {"no shown address", {true, "bank.example", "", true}, false},
      {"shown address without a domain", {true, "bank.example", "boss@", true}, false},
      {"the last @ decides", {true, "evil.example", "\"boss@bank.example\"@evil.example", true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(authentication_vouches_for_sender(c.sender), c.vouches) << c.name;
}

}  // namespace
}  // namespace qm::core
