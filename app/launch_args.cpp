/*
 * Reads options straight from the argument list and prepares the settings of a local sign-in
 * endpoint. An option's value is simply the entry after its name, and one that is missing or
 * doesn't parse gives an empty result or a fallback. A sign-in authority is stricter: it passes a
 * chain of checks, and a refusal comes back as a line of text. Only an accepted endpoint can go on
 * to use_microsoft_test_endpoint, which copies it into the back end's settings.
 */
#include "app/launch_args.hpp"

#include <boost/url/parse.hpp>

#include "api/api_core.hpp"
#include "http/address.hpp"
#include "core/test_mode.hpp"

namespace qm::app {

namespace {

// Unlike std::isspace, this doesn't depend on the locale and can take negative char values, such
// as the bytes of UTF-8 text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the storage of `text`, so it must be copied before that storage goes
// away.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `text` is lowered, so `prefix` must be in lower case already; "MAILTO:" as the prefix would
// never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_mcp_start(Args args) { return args.size() >= 2 && args[1] == "--mcp"; }

bool has_hidden_arg(Args args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

std::optional<std::string> arg_value_after(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    // The next entry is taken as it is, even when it looks like an option: "--a" followed by "--b"
    // gives "--b".
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> split_comma_list(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // On the last piece `comma` is npos, and substr then takes all that is left. "a, ,b" gives
    // "a", a blank piece that is dropped, and "b".
    const auto piece = trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A step starts from at most 65535, so the largest value reached is 65535 * 10 + 9 = 655359,
  // which 16 bits couldn't hold.
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // checked per digit, so a long run can't overflow
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_option(Args args, std::string_view name, std::uint16_t fallback) {
  const auto value = arg_value_after(args, name);
  if (!value) return fallback;
  return parse_port(*value).value_or(fallback);
}

std::optional<std::string> find_mailto_argument(Args args) {
  for (const auto& a : args) {
    const auto trimmed = trim(a);
    if (starts_with_ascii_ci(trimmed, "mailto:")) return std::string(trimmed);
  }
  return std::nullopt;
}

std::expected<MicrosoftTestEndpoint, std::string> microsoft_test_endpoint(Args args, std::string_view value,
                                                                           bool test_build, bool test_only) {
  MicrosoftTestEndpoint out;
  out.imap_port = port_option(args, "--dev-imap-port", 3143);
  out.smtp_port = port_option(args, "--dev-smtp-port", 3025);
  // A sign-in authority that a delivered program or a user's own copy would trust: refused
  // unless this is both a test build and a test-only copy.
  if (!test_build || !test_only)
    return std::unexpected(std::string("--dev-microsoft-authority works only in a test build in test-only mode."));
  const auto text = trim(value);
  const auto refused = [&] {
    return std::unexpected("--dev-microsoft-authority takes a stand-in on this computer, like http://127.0.0.1:<port>, not " +
                           std::string(value) + ".");
  };
  // This grammar has no fragment, so an address with "#" already fails here.
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return refused();
  const auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return refused();
  // A query is refused because the suffix added below would land inside it instead of in the path.
  if (url->has_query() || !url->has_authority()) return refused();
  const auto reading = api::http::read_address(text);
  if (!reading || !core::is_loopback_host(reading->host)) return refused();
  std::string authority(text);
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  const auto path = url->encoded_path();
  if (path.empty() || path == "/") authority += "/common/oauth2/v2.0";
  out.client_id = "clkknhioge-yuoz-ptffbu";
  out.authority = std::move(authority);
  return out;
}

void use_microsoft_test_endpoint(api::MicrosoftSettings& settings, const MicrosoftTestEndpoint& endpoint) {
  settings.client_id = endpoint.client_id;
  settings.authority = endpoint.authority;
  settings.imap = core::ServerEndpoint{"127.0.0.1", endpoint.imap_port, core::Security::none};
  settings.smtp = core::ServerEndpoint{"127.0.0.1", endpoint.smtp_port, core::Security::none};
}

}  // namespace qm::app
