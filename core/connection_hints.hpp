#pragma once
// Plain sentences for a failed connection to a mail server: what went wrong and what to try.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/presets.hpp"

namespace qm::core {

// The sentence for the user. `failure` is the low-level failure text, in any wording the
// resolver, Asio or OpenSSL produce (see normalize_network_error) or one of our own
// dialogue time limits. `security_hint_allowed` is true for the outgoing server.
std::string explain_connection_error(std::string_view failure, std::string_view host, std::uint16_t port,
                                     ProviderKind kind, bool security_hint_allowed);

// Begins with a space.
std::string port_hint(std::uint16_t port, ProviderKind kind, bool security_hint_allowed);
// Empty or begins with a space.
std::string security_hint(std::uint16_t port, ProviderKind kind, bool security_hint_allowed);

}  // namespace qm::core
