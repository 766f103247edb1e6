#include "core/net_error_text.hpp"

#include <array>

#include "core/unicode.hpp"

namespace qm::core {

namespace {

struct Family {
  std::string_view phrase;
  std::array<std::string_view, 16> texts;  // lower case; unused slots empty
};

// Tested in this order, so that the failure itself wins over words of the context it was
// reported in ("TLS: connection timed out" is a time-out, not a TLS failure).
constexpr std::array<Family, 5> families{{
    {"certificate not trusted",
     {"certificate verify failed", "unable to get local issuer certificate", "self-signed certificate",
      "self signed certificate", "certificate has expired", "certificate is not yet valid", "hostname mismatch",
      "unable to verify the first certificate", "certificate signature failure", "certificate revoked",
      "unable to get issuer certificate", "invalid ca certificate", "certificate rejected", "ip address mismatch"}},
    {"no such host",
     {"host not found", "name or service not known", "temporary failure in name resolution",
      "non-recoverable failure in name resolution", "no address associated with hostname",
      "the query is valid, but it does not have associated data",
      "a non-recoverable error occurred during database lookup", "address family for hostname not supported",
      "service not found", "servname not supported"}},
    {"connection refused", {"connection refused"}},
    {"connection timed out", {"connection timed out", "operation timed out"}},
    {"tls handshake failed",
     {"wrong version number", "unexpected eof while reading", "stream truncated", "handshake failure",
      "unsupported protocol", "no protocols available", "tlsv1 alert protocol version", "packet length too long",
      "record layer failure", "decryption failed or bad record mac", "bad record mac",
      "unknown protocol", "tlsv1 alert internal error", "sslv3 alert"}},
}};

// Phrases our own IMAP and SMTP dialogues use for their time limits; the hints read them as
// they are.
constexpr std::array<std::string_view, 4> own_time_limits{"response timeout", "greeting timeout", "ehlo timeout",
                                                          "starttls timeout"};

}  // namespace

std::string normalize_network_error(std::string_view raw) {
  const auto lowered = ascii_lower(raw);
  for (const auto phrase : own_time_limits)
    if (lowered.find(phrase) != std::string::npos) return std::string(raw);
  for (const auto& family : families)
    for (const auto text : family.texts)
      if (!text.empty() && lowered.find(text) != std::string::npos) return std::string(family.phrase);
  return std::string(raw);
}

}  // namespace qm::core
