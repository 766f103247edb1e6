#pragma once
// One mail server {host, port, security}: an account's incoming and outgoing servers and a
// sending identity's own outgoing server.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "core/presets.hpp"

namespace qm::core {

// `security` is stored as its name ("tls", "startTls", "none"), compared exactly.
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
