/*
 * Reduces host names and links to texts that can be compared. registrable_domain splits a host
 * into labels and keeps the last two or three; href_host narrows one view of the link step by step
 * until the host is left; fold_dot_lookalikes rewrites shown text. The three share no state and do
 * not call each other, so combining them is left to the caller.
 */
#include "core/domains.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/unicode.hpp"

namespace qm::core {
namespace {

// Second-level registrations under which every organisation gets three labels.
constexpr std::array<std::string_view, 9> two_label_suffixes{"co.uk", "co.in", "com.au", "co.jp",  "com.br",
                                                             "org.uk", "ac.uk", "gov.in", "net.in"};

// The second-level names that country registries keep for kinds of organisation ("com.mx",
// "co.nz", "gob.es", "gouv.fr"): under a country's two-letter code they are no organisation.
constexpr std::array<std::string_view, 16> country_second_levels{"com", "co",  "net", "org", "gov",  "gob",
                                                                 "edu", "ac",  "or",  "ne",  "go",   "mil",
                                                                 "nic", "gouv", "ltd", "plc"};

// Expects lower-cased text: "MX" fails, and so does a single é, which also has size 2 in UTF-8.
bool is_country_code(std::string_view label) {
  return label.size() == 2 && std::ranges::all_of(label, [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_special_scheme(std::string_view scheme) {
  const std::string lower = ascii_lower(scheme);
  return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp" || lower == "file";
}

}  // namespace

std::string registrable_domain(std::string_view host) {
  // The pieces below are views into this string, so it must outlive them.
  const std::string lower = to_lower(host);
  std::vector<std::string_view> pieces;
  const std::string_view text = lower;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    if (end > start) pieces.push_back(text.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const auto join = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < pieces.size(); ++i) {
      if (i > from) out += '.';
      out += pieces[i];
    }
    return out;
  };
  // Also guards the joins below: with at least three pieces, size() - 3 cannot wrap around.
  if (pieces.size() <= 2) return join(0);
  const std::string last_two = join(pieces.size() - 2);
  for (const auto suffix : two_label_suffixes) {
    if (last_two == suffix) return join(pieces.size() - 3);
  }
  if (is_country_code(pieces.back()) &&
      std::ranges::find(country_second_levels, pieces[pieces.size() - 2]) != country_second_levels.end())
    return join(pieces.size() - 3);
  return last_two;
}

std::optional<std::string> href_host(std::string_view link) {
  const std::string_view text = trim(link);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const std::string_view stops = is_special_scheme(text.substr(0, sep)) ? std::string_view("/?#\\") : "/?#";
  // This cut comes before the search for "@", so that one in a path or query is not taken for the
  // end of user information.
  rest = rest.substr(0, rest.find_first_of(stops));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // Brackets are tried before the port's colon, because an IPv6 address has colons of its own.
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::nullopt;
  return to_lower(rest);
}

std::string fold_dot_lookalikes(std::string_view text) {
  static constexpr std::array<std::string_view, 5> dots{"\u2024", "\u3002", "\uFE52", "\uFF0E", "\uFF61"};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // substr stops at the end of the text, so a cut-off character simply fails to match and is
    // copied byte by byte.
    const auto dot = std::ranges::find_if(dots, [&](std::string_view d) { return text.substr(i, d.size()) == d; });
    if (dot != dots.end()) {
      out += '.';
      i += dot->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace qm::core
