#pragma once
// Readers of the program's argument list (the program path first). They work in every build;
// whether a "--dev-" option acts is decided by the caller from the test-build switch.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::api {
struct MicrosoftSettings;
}

namespace qm::app {

using Args = std::span<const std::string>;

// True when args[1] is exactly "--mcp" (compared byte for byte): the assistant bridge.
bool is_mcp_start(Args args);

// True when any entry is exactly "--hidden".
bool has_hidden_arg(Args args);

// A copy of the entry after the first entry equal to `name`; nothing when no entry equals it or
// when that entry is the last one.
std::optional<std::string> arg_value_after(Args args, std::string_view name);

// Splits at every ",", trims white space around each piece and drops empty pieces; an absent
// value gives the empty list.
std::vector<std::string> split_comma_list(const std::optional<std::string>& value);

// An optional "+" and one or more decimal digits worth 0 to 65535 (leading zeros allowed);
// anything else fails.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The port after `name`, or `fallback` when the option is missing or its value doesn't parse.
std::uint16_t port_option(Args args, std::string_view name, std::uint16_t fallback);

// The first argument that, trimmed of white space, begins with "mailto:" in any ASCII case;
// that trimmed text.
std::optional<std::string> find_mailto_argument(Args args);

// The local Microsoft sign-in stand-in of "--dev-microsoft-authority": the authority, or the
// line to write on standard error when the option is refused.
struct MicrosoftTestEndpoint {
  std::string client_id;
  std::string authority;
  std::uint16_t imap_port = 3143;
  std::uint16_t smtp_port = 3025;
};
std::expected<MicrosoftTestEndpoint, std::string> microsoft_test_endpoint(Args args, std::string_view value,
                                                                           bool test_build, bool test_only);
// Points the back end's Microsoft sign-in at the stand-in: its client id and authority, and the
// IMAP and SMTP test servers on 127.0.0.1 without transport security.
void use_microsoft_test_endpoint(api::MicrosoftSettings& settings, const MicrosoftTestEndpoint& endpoint);

}  // namespace qm::app
