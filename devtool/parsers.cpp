// qm-dev commands for the core readers: addresses, mailto links, Markdown, the search syntax,
// connection hints and the provider presets.
#include <charconv>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/address.hpp"
#include "core/connection_hints.hpp"
#include "core/mailto.hpp"
#include "core/markdown.hpp"
#include "core/presets.hpp"
#include "core/search.hpp"
#include "core/strings.hpp"
#include "devtool/registry.hpp"

namespace qm::dev {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the commands here that answer in JSON. Text from the command line may hold invalid
// UTF-8; the replace handler prints U+FFFD for it where the default would throw.
void print(const Json& json) {
  std::cout << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json contacts_json(const std::vector<core::Contact>& contacts) {
  // An explicit array keeps an empty list as [] and makes push_back add each contact as an
  // element.
  Json list = Json::array();
  for (const auto& c : contacts) list.push_back({{"name", c.name}, {"address", c.address}});
  return list;
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

int cmd_mailto(std::span<const std::string> args) {
  if (args.size() != 1) return usage_error("mailto takes one link");
  const auto link = core::parse_mailto_link(args[0]);
  if (!link) {
    // The refusal goes to standard error, so standard output stays empty unless there is JSON to
    // print.
    std::cerr << "not a mailto link\n";
    return 1;
  }
  print({{"to", contacts_json(link->to)},
         {"cc", contacts_json(link->cc)},
         {"bcc", contacts_json(link->bcc)},
         {"subject", link->subject},
         {"body", link->body},
         {"inReplyTo", optional_json(link->inReplyTo)}});
  return 0;
}

int cmd_addresses(std::span<const std::string> args) {
  // The arguments are handed over together and give one result: either the contacts of the whole
  // input or a single error, with no partial list. The error is JSON on standard output as well,
  // so callers tell the two apart by the exit status or the "error" key.
  const auto result = core::parse_address_list(args);
  if (!result) {
    print({{"error", result.error()}});
    return 1;
  }
  print(contacts_json(*result));
  return 0;
}

int cmd_md2html(std::span<const std::string>) {
  // Prints the converted text itself, not JSON, with one newline added after it. Words after the
  // command name are ignored.
  std::cout << core::markdown_to_html(read_stdin()) << "\n";
  return 0;
}

int cmd_md2text(std::span<const std::string>) {
  std::cout << core::markdown_to_plain_text(read_stdin()) << "\n";
  return 0;
}

// Gives the same instant twice, as milliseconds for comparing and as RFC 3339 text for reading;
// null means the query sets no such limit.
Json instant_json(const std::optional<core::Instant>& at) {
  if (!at) return nullptr;
  return {{"ms", at->to_ms()}, {"utc", core::format_rfc3339(*at)}};
}

int cmd_search_parse(std::span<const std::string> args) {
  std::string text;
  // Joins the words with single spaces, so a query works without quotes around it: the arguments
  // from:ann and report become "from:ann report". No space is added while the text is still empty,
  // and no arguments at all give an empty query.
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  const auto q = core::parse_search_query(text);
  Json folders = Json::array();
  for (const auto f : q.folders) folders.push_back(core::search_folder_name(f));
  // "seen" has three states: null when the query doesn't ask, else true or false. Both match
  // expressions can be null too. "serverSearchKey" is made from the joined text with its
  // whitespace collapsed, not from the parsed query q.
  print({{"terms", q.terms},
         {"excluded", q.excluded},
         {"from", q.from},
         {"toOrCc", q.toOrCc},
         {"subject", q.subject},
         {"fileNames", q.fileNames},
         {"folders", folders},
         {"hasAttachment", q.hasAttachment},
         {"flagged", q.flagged},
         {"seen", q.seen ? Json(*q.seen) : Json(nullptr)},
         {"after", instant_json(q.after)},
         {"before", instant_json(q.before)},
         {"match", optional_json(core::search_match_expression(q))},
         {"excludedMatch", optional_json(core::search_excluded_expression(q))},
         {"serverSearchKey", core::collapse_whitespace(text)}});
  return 0;
}

int cmd_explain_error(std::span<const std::string> args) {
  // These defaults let the command run with the failure text alone; a repeated option overrides
  // the earlier value.
  std::string host = "mail.example.com";
  std::uint16_t port = 993;
  core::ProviderKind kind = core::ProviderKind::custom;
  bool smtp = false;
  std::string failure;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--smtp") {
      smtp = true;
    } else if ((a == "--host" || a == "--port" || a == "--provider") && i + 1 < args.size()) {
      const auto& value = args[++i];
      if (a == "--host") {
        host = value;
      } else if (a == "--port") {
        // port is 16 bits wide, so from_chars reports 65536 as out of range, and it rejects "-1"
        // because the type is unsigned. For "993x" it succeeds but stops at the x, which is why
        // the end is compared too. 0 is accepted.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        if (ec != std::errc() || end != value.data() + value.size()) return usage_error("--port takes 0 to 65535");
      } else {
        const auto parsed = core::provider_kind_from_name(value);
        if (!parsed) return usage_error("--provider takes gmail, icloud, yahoo, outlook, fastmail, aol, zoho, gmx, proton or custom");
        kind = *parsed;
      }
    } else {
      failure += (failure.empty() ? "" : " ") + a;
    }
  }
  std::cout << core::explain_connection_error(failure, host, port, kind, smtp) << "\n";
  return 0;
}

Json endpoint_json(const core::PresetEndpoint& e) {
  return {{"host", e.host}, {"port", e.port}, {"security", core::security_name(e.security)}};
}

int cmd_presets(std::span<const std::string>) {
  Json list = Json::array();
  for (const auto& p : core::provider_presets()) {
    // domains and steps are copied into vectors, which the JSON library stores as arrays of
    // strings. The help address and title print as null when a preset has none, so each entry has
    // the same keys.
    list.push_back({{"name", p.name},
                    {"summary", p.summary},
                    {"provider", core::provider_kind_name(p.provider)},
                    {"imap", endpoint_json(p.imap)},
                    {"smtp", endpoint_json(p.smtp)},
                    {"domains", std::vector<std::string_view>(p.domains.begin(), p.domains.end())},
                    {"passwordLabel", p.passwordLabel},
                    {"passwordHelp", p.passwordHelp},
                    {"passwordHelpUrl", p.passwordHelpUrl ? Json(*p.passwordHelpUrl) : Json(nullptr)},
                    {"helpTitle", p.helpTitle ? Json(*p.helpTitle) : Json(nullptr)},
                    {"steps", std::vector<std::string_view>(p.steps.begin(), p.steps.end())},
                    {"asksUsername", p.asksUsername}});
  }
  print(list);
  return 0;
}

const Register mailto{"mailto", "'mailto:...'  prints the link's recipients and fields as JSON", cmd_mailto};
const Register addresses{"addresses", "'a@b, \"Name, X\" <c@d>' ...  reads address lists strictly, prints JSON",
                         cmd_addresses};
const Register md2html{"md2html", " < draft.md  renders the Markdown subset to HTML", cmd_md2html};
const Register md2text{"md2text", " < draft.md  renders the Markdown subset to plain text", cmd_md2text};
const Register search_parse{"search-parse", "'query'  prints the parsed search query and its full-text expressions",
                            cmd_search_parse};
const Register explain_error{"explain-error",
                             "[--host H] [--port N] [--provider KIND] [--smtp] failure text  prints the hint",
                             cmd_explain_error};
const Register presets{"presets", "  prints the provider presets as JSON", cmd_presets};

}  // namespace
}  // namespace qm::dev
