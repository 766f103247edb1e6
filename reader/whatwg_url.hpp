#pragma once
// Absolute URLs parsed and serialised the way browsers do (the WHATWG URL Standard), for the
// links a user opens: special schemes (http, https, ws, wss, ftp, file) get a host that is
// lower-cased, converted to ASCII (international names through IDNA/UTS 46) or read as an
// IPv4 or IPv6 address, default ports are dropped, dot segments resolved, and characters
// outside each component's set are percent-encoded. Relative references are not accepted:
// there is no base URL here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::reader {

struct WhatwgUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; may be empty (file:, non-special)
  std::optional<std::uint16_t> port;
  std::string path;  // serialised path (opaque or "/"-separated)
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string href() const;
};

// Nothing when the text is not a valid absolute URL.
std::optional<WhatwgUrl> parse_whatwg_url(std::string_view input);

}  // namespace qm::reader
