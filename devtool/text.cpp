// qm-dev text ... and qm-dev signin ...: the text routines and the body derivation on
// standard input.
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/signin.hpp"
#include "core/text.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

using ordered_json = nlohmann::ordered_json;

// Prints JSON even when a value holds invalid UTF-8 (replaced by U+FFFD).
void print_json(const ordered_json& j) {
  std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The routine is a template argument, so each instantiation is an ordinary function that Register
// can take without a capture. The command's arguments are ignored.
template <std::string (*Routine)(std::string_view)>
int filter_stdin(std::span<const std::string>) {
  std::cout << Routine(read_stdin()) << "\n";
  return 0;
}

const Register html2text{"text html2text", "< body.html   prints the plain text of HTML", filter_stdin<core::html_to_text>};
const Register tidy{"text tidy", "< text   prints the text with its white space tidied", filter_stdin<core::tidy_whitespace>};
const Register snippet{"text snippet", "< text   prints the preview of a plain text", filter_stdin<core::make_snippet>};
const Register footer{"text footer", "< text   prints the text without the sender's footer", filter_stdin<core::strip_footer>};
const Register links{"text links", "< text   prints the text without web addresses and picture placeholders",
                     filter_stdin<core::strip_link_placeholders>};

// The subject comes from the command line, not standard input, and has to be exactly one argument:
// unquoted words would arrive as several and give the usage error.
int cmd_subject(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev text subject '<subject>'");
  std::cout << core::normalize_subject(args[0]) << "\n";
  return 0;
}
const Register subject{"text subject", "'<subject>'   prints the normalised subject", cmd_subject};

int cmd_derive(std::span<const std::string> args) {
  const std::string date = option(args, "--date");
  std::int64_t date_ms = 0;
  const auto [end, ec] = std::from_chars(date.data(), date.data() + date.size(), date_ms);
  // The whole option must be a number that fits: for "12x" the parse yields 12 but end stops at
  // the x, and a value too large for 64 bits sets ec. A leading space or plus sign fails too,
  // while a minus is accepted.
  if (date.empty() || ec != std::errc{} || end != date.data() + date.size())
    return usage_error("usage: qm-dev signin derive --subject S --date MS [--html] < body");
  // Exactly one of the two is filled and the other stays nullopt, so an empty body still differs
  // from one that wasn't given.
  std::optional<std::string> text, html;
  (has_flag(args, "--html") ? html : text) = read_stdin();

  const auto fields = core::derive_body_fields(option(args, "--subject"), date_ms, text, html);
  if (!fields) {
    std::cerr << "qm-dev: " << fields.error() << "\n";
    return 1;
  }
  ordered_json j;
  j["bodyText"] = fields->bodyText;
  j["snippet"] = fields->snippet;
  // A missing value is written as null, so the key is present either way and the output keeps its
  // four keys in this order.
  j["signInCode"] = fields->signInCode ? ordered_json(*fields->signInCode) : ordered_json(nullptr);
  j["magicLink"] = fields->magicLink ? ordered_json(*fields->magicLink) : ordered_json(nullptr);
  print_json(j);
  return 0;
}
const Register derive{"signin derive", "--subject S --date MS [--html] < body   prints the four derived body fields",
                      cmd_derive};

// Reads a stored SignInCode text as the store does.
int cmd_format(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("usage: qm-dev signin format '<SignInCode JSON>'");
  const auto code = core::json::read_json<core::SignInCode>(args[0]);
  if (!code) {
    std::cerr << "qm-dev: " << code.error().message << "\n";
    return 1;
  }
  const auto view = core::format_sign_in_code(*code);
  ordered_json out;
  out["code"] = view.code;
  out["display"] = view.display;
  // No expiry in the view becomes an explicit null.
  out["expiresAtMs"] = view.expiresAtMs ? ordered_json(*view.expiresAtMs) : ordered_json(nullptr);
  print_json(out);
  return 0;
}
const Register format{"signin format", "'<SignInCode JSON>'   prints the code as the thread list shows it", cmd_format};

}  // namespace
}  // namespace qm::dev
