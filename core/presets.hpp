#pragma once
// The mail providers that the add-account form offers, with their servers and the help
// texts shown while setting an account up. Constant data, in the order the form lists it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"

namespace qm::core {

// Stored as its name text in account records; the numbers are the declaration order.
enum class ProviderKind { gmail, icloud, yahoo, outlook, fastmail, aol, zoho, gmx, proton, custom };

enum class Security { tls, startTls, none };

// A server as the presets give it: host name (empty for the custom row), TCP port, security.
struct PresetEndpoint {
  std::string_view host;
  std::uint16_t port = 0;
  Security security = Security::tls;
};

struct ProviderPreset {
  std::optional<std::string_view> passwordHelpUrl;
  std::optional<std::string_view> helpTitle;
  std::string_view name;
  std::span<const std::string_view> domains;
  std::string_view passwordHelp;
  std::string_view summary;
  std::span<const std::string_view> steps;
  std::string_view passwordLabel;
  PresetEndpoint imap;
  PresetEndpoint smtp;
  ProviderKind provider = ProviderKind::custom;
  bool usesMicrosoftSignIn = false;
  bool asksUsername = false;
};

// The ten presets in table order.
std::span<const ProviderPreset> provider_presets();

// The first preset of `kind`.
const ProviderPreset& preset_for(ProviderKind kind);

// The stored names: "gmail", ..., "custom"; "tls", "startTls", "none". The display form of
// a security ("SSL/TLS", "STARTTLS") is what the hints show.
std::string_view provider_kind_name(ProviderKind kind);
std::optional<ProviderKind> provider_kind_from_name(std::string_view name);
std::string_view security_name(Security security);

}  // namespace qm::core

// Stored as its name, exact case; an unknown name lists the accepted ones in this order.
template <>
struct qm::core::json::Enum<qm::core::ProviderKind> {
  static constexpr std::array<std::string_view, 10> names{"gmail", "icloud", "yahoo", "outlook", "fastmail",
                                                          "aol",   "zoho",   "gmx",   "proton",  "custom"};
};
