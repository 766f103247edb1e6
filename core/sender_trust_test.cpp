/*
 * Checks the sender rule with two tables of cases. The first builds SenderAuthentication directly
 * to try the DMARC comparison; the second goes through stored_authentication_vouches_for_sender,
 * so it covers the filling of that struct as well as the DKIM comparison.
 */
#include "core/sender_trust.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// In the last row the search from the end picks evil.example after the quoted part, which equals
// the passed domain; searching from the front would yield a string that doesn't match.
TEST(SenderTrust, DmarcVouchesOnlyForTheDomainItPassedFor) {
  struct Case {
    const char* name;
    // The rows give only the first four members, so dkim_pass stays false and the DKIM branch
    // can't turn a refused row true.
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
  // EXPECT_EQ goes on after a failure, so every failing row is reported, under its name.
  for (const auto& c : cases) EXPECT_EQ(authentication_vouches_for_sender(c.sender), c.vouches) << c.name;
}

// Structured data (bookings, parcels) is trusted on a DMARC pass for the shown From, or on a
// DKIM signature by a domain of the From address's organisation; a throwaway domain's
// passing signature on mail that claims to come from an airline vouches for nothing.
TEST(SenderTrust, DkimVouchesOnlyForTheSignersOrganisation) {
  // Under co.uk the registrable domain takes one more label: mx.shop.co.uk and orders.shop.co.uk
  // both reduce to shop.co.uk and match, while evil.co.uk and shop.co.uk differ.
  struct Case {
    const char* name;
    // Filled by position: reordering the flags in AuthenticationResult would still compile but
    // change what the rows mean.
    AuthenticationResult result;
    const char* from;
    bool vouches;
  } cases[] = {
      {"dmarc flag", {false, false, true, std::nullopt, std::nullopt}, "news@airline.example", true},
      {"dkim by the From domain", {false, true, false, std::nullopt, "airline.example"}, "news@airline.example", true},
      {"dkim by a sub-domain", {false, true, false, std::nullopt, "mail.airline.example"}, "news@airline.example", true},
      {"dkim by a sibling under co.uk", {false, true, false, std::nullopt, "mx.shop.co.uk"}, "a@orders.shop.co.uk", true},
      {"dkim by a throwaway domain", {false, true, false, std::nullopt, "throwaway.example"}, "news@airline.example",
       false},
      {"dkim by another co.uk name", {false, true, false, std::nullopt, "evil.co.uk"}, "a@shop.co.uk", false},
      {"dkim without a signer", {false, true, false, std::nullopt, std::nullopt}, "news@airline.example", false},
      {"signer named but dkim failed", {false, false, false, std::nullopt, "airline.example"}, "news@airline.example",
       false},
      {"spf alone", {true, false, false, "airline.example", std::nullopt}, "news@airline.example", false},
      {"no From domain", {false, true, false, std::nullopt, "airline.example"}, "news", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_authentication_vouches_for_sender(c.result, c.from), c.vouches) << c.name;
}

}  // namespace
}  // namespace qm::core
