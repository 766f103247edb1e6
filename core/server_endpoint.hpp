#pragma once
// One mail server {host, port, security}: an account's incoming and outgoing servers, a
// sending identity's own outgoing server, the provider presets.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"

namespace qm::core {

// How a connection to one server is protected. Names in declaration order are the stored
// texts, compared exactly.
enum class Security : std::uint8_t {
  tls = 0,       // TLS from the first byte
  startTls = 1,  // a plain connection upgraded with STARTTLS
  none = 2,      // no encryption
};

struct ServerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::tls;

  friend bool operator==(const ServerEndpoint&, const ServerEndpoint&) = default;
};

}  // namespace qm::core

template <>
struct qm::core::json::Enum<qm::core::Security> {
  static constexpr std::array<std::string_view, 3> names{"tls", "startTls", "none"};
};

template <>
struct qm::core::json::Record<qm::core::ServerEndpoint> {
  static constexpr std::string_view name = "ServerEndpoint";
  static constexpr auto fields = std::tuple{field("host", &ServerEndpoint::host), field("port", &ServerEndpoint::port),
                                            field("security", &ServerEndpoint::security)};
};
