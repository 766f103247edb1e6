#pragma once
// One place where the failure texts of the system's resolver (glibc), of Asio's error codes
// and of OpenSSL are turned into the wording that the connection hints look for.

#include <string>
#include <string_view>

namespace qm::core {

// For a known name-lookup, connection or TLS failure text (any letter case, possibly inside
// a longer text), one canonical phrase of its family: "no such host", "connection refused",
// "connection timed out", "certificate not trusted" or "tls handshake failed". A text that
// names one of our own dialogue time limits ("greeting timeout", ...) and any unknown text
// are returned unchanged.
std::string normalize_network_error(std::string_view raw);

}  // namespace qm::core
