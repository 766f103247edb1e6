#pragma once
// The password of the accounts that "--dev-imap-account" adds against the local test servers.
// Only a test build holds it; the delivered build has no such text at all.

#include <optional>
#include <string_view>

namespace qm::app {

// The fixed password of the test accounts; nothing in the delivered build.
std::optional<std::string_view> fixed_test_password();

}  // namespace qm::app
