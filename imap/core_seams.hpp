#pragma once
// Services of the core library that this module uses but that core does not offer yet: the
// provider kind, the server endpoint, the test-only checks, the connection-failure explanation
// and the normaliser of network failure texts. They stand here, with the exact names and
// behaviour core will give them, so that merging means deleting this file (and its .cpp) and
// including core's headers instead. Nothing else in imap/ defines core vocabulary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::imap {

enum class ProviderKind { gmail, icloud, yahoo, outlook, fastmail, aol, zoho, gmx, proton, custom };

enum class Security { tls, startTls, none };

struct ServerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::tls;
};

// Nothing when allowed; otherwise the refusal sentence.
std::optional<std::string> check_test_server(bool test_only, bool allow_emulator_host, std::string_view host);
std::optional<std::string> check_test_account(bool test_only, std::string_view address);

// The sentence shown for a failed connection to `endpoint`.
std::string explain_connection_error(std::string_view technical, const ServerEndpoint& endpoint, ProviderKind provider,
                                     bool allow_security_hint);

// The one place where the technical texts of this module's network failures (glibc, Asio,
// OpenSSL) are turned into the wording that explain_connection_error looks for. Core's
// normalize_network_error takes this function's place.
std::string normalize_network_error(std::string_view technical);

}  // namespace qm::imap
