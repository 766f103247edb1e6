/*
 * Checks the address choice and the error conversion as plain function calls, without a server or
 * a back end.
 */
#include "api/microsoft/account_commands.hpp"

#include <gtest/gtest.h>

namespace qm::api::microsoft {
namespace {

TEST(MicrosoftAccountAddress, Table) {
  // One error serves every refusal, whether the address is missing, blank or without an "@".
  const ApiError none{"Microsoft didn't share the account's address. Type it above and try again.", std::nullopt};
  struct Case {
    std::optional<std::string> named, typed;
    std::expected<std::string, ApiError> address;
  } cases[] = {
      {"Other@Example.COM", "typed@example.com", "other@example.com"},
      {std::nullopt, "  Typed@Example.com ", "typed@example.com"},
      {"", "typed@example.com", "typed@example.com"},     // a blank claim counts as none
      {"   ", "typed@example.com", "typed@example.com"},
      {std::nullopt, std::nullopt, std::unexpected(none)},
      {std::nullopt, "   ", std::unexpected(none)},
      {"no-at-sign", "typed@example.com", std::unexpected(none)},
      {"ÄNNE@Example.com", std::nullopt, "änne@example.com"},
  };
  // The whole expected value is compared, error included; the label shows a missing address as a
  // dash.
  for (const auto& c : cases)
    EXPECT_EQ(microsoft_account_address(c.named, c.typed), c.address) << c.named.value_or("-") << " / " << c.typed.value_or("-");
}

TEST(ConnectionErrorToApiError, KeepsMessagesAndHelp) {
  using E = imap::ImapError;
  EXPECT_EQ(connection_error_to_api_error(E{E::SignInRefused{"no", "https://x#y"}}), (ApiError{"no", "https://x#y"}));
  EXPECT_EQ(connection_error_to_api_error(E{E::Failed{"later", std::nullopt}}), (ApiError{"later", std::nullopt}));
  EXPECT_EQ(connection_error_to_api_error(E{E::Other{"test only", "h"}}), (ApiError{"test only", "h"}));
  // A kind without a text or link of its own, so the message has to come from imap_error_display
  // and the help stays empty.
  const E unsafe{E::MoveUnsafe{}};
  EXPECT_EQ(connection_error_to_api_error(unsafe), (ApiError{imap::imap_error_display(unsafe), std::nullopt}));
}

}  // namespace
}  // namespace qm::api::microsoft
