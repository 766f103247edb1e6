// The sensitive-data step of the pre-send checks. Found values live only in this run's
// locals: what leaves it is the masked form.
#include <array>
#include <cmath>
#include <map>

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/checks/issue.hpp"
#include "intel/checks/send_checks.hpp"
#include "intel/text_scan.hpp"
#include "intel/web_links.hpp"

namespace qm::intel {
namespace {

constexpr std::string_view dots4 = "\u2022\u2022\u2022\u2022";
constexpr std::string_view ellipsis = "\u2026";

const core::Regex& iban_pattern() {
  static const core::Regex pattern("\\b[A-Z]{2}\\d{2}(?: ?[A-Z0-9]){11,30}\\b");
  return pattern;
}
const core::Regex& aadhaar_grouped() {
  static const core::Regex pattern("[2-9]\\d{3}[ -]\\d{4}[ -]\\d{4}");
  return pattern;
}
const core::Regex& aadhaar_labelled() {
  static const core::Regex pattern("(?i)\\b(?:aadhaa?r|uid)\\b\\D{0,20}([2-9]\\d{11})");
  return pattern;
}
const core::Regex& pan_pattern() {
  static const core::Regex pattern("\\b[A-Z]{3}[ABCFGHLJPT][A-Z]\\d{4}[A-Z]\\b");
  return pattern;
}
const core::Regex& password_phrase() {
  static const core::Regex pattern(
      "(?i)\\b(?:password|passwd|pwd|passcode|passwort|kennwort|mot de passe|contraseña|wachtwoord|lösenord)\\b"
      "\\s*(?:is|:|=|ist|est|es)\\s*:?\\s*(\\S{6,})");
  return pattern;
}
const core::Regex& long_token() {
  static const core::Regex pattern("[A-Za-z0-9_\\-+/=]{32,}");
  return pattern;
}
// The opening line of a PEM (or OpenPGP armoured) private key.
const core::Regex& private_key_marker() {
  static const core::Regex pattern(
      "-----BEGIN (?:(?:RSA|EC|OPENSSH|DSA|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----");
  return pattern;
}

// Secret keys by their vendors' published prefixes, in the order they are tried. A pattern
// that fails to compile is left out (core::Regex never matches then).
const std::array<core::Regex, 8>& api_key_patterns() {
  static const std::array<core::Regex, 8> patterns{
      // OpenAI ("sk-", "sk-proj-") and Anthropic ("sk-ant-") secret keys, and "sk-live-" keys.
      core::Regex("\\bsk-(?:proj-|ant-|live-)?[A-Za-z0-9_-]{20,}"),
      // Stripe live secret ("sk_live_") and restricted ("rk_live_") keys.
      core::Regex("\\b[sr]k_live_[A-Za-z0-9]{16,}"),
      // AWS access key ids: long-term "AKIA", temporary "ASIA".
      core::Regex("\\b(?:AKIA|ASIA)[A-Z0-9]{16}\\b"),
      // GitHub personal (ghp_), OAuth (gho_), user-to-server (ghu_), server-to-server (ghs_)
      // and refresh (ghr_) tokens.
      core::Regex("\\bgh[pousr]_[A-Za-z0-9]{30,}"),
      // GitHub fine-grained personal access tokens.
      core::Regex("\\bgithub_pat_[A-Za-z0-9_]{22,}"),
      // Slack bot (xoxb), user (xoxp), app-level (xoxa), refresh (xoxr) and session (xoxs) tokens.
      core::Regex("\\bxox[bpars]-[A-Za-z0-9-]{10,}"),
      // Google API keys.
      core::Regex("\\bAIza[A-Za-z0-9_-]{35}\\b"),
      // GitLab personal access tokens.
      core::Regex("\\bglpat-[A-Za-z0-9_-]{20,}"),
  };
  return patterns;
}

// IBAN lengths by country code.
const std::map<std::string, std::size_t, std::less<>>& iban_lengths() {
  static const std::map<std::string, std::size_t, std::less<>> lengths{
      {"AD", 24}, {"AE", 23}, {"AT", 20}, {"BE", 16}, {"BG", 22}, {"CH", 21}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
      {"DK", 18}, {"EE", 20}, {"ES", 24}, {"FI", 18}, {"FR", 27}, {"GB", 22}, {"GR", 27}, {"HR", 21}, {"HU", 28},
      {"IE", 22}, {"IS", 26}, {"IT", 27}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MT", 31},
      {"NL", 18}, {"NO", 15}, {"PL", 28}, {"PT", 25}, {"RO", 24}, {"SA", 24}, {"SE", 24}, {"SI", 19}, {"SK", 24}};
  return lengths;
}

std::vector<char32_t> chars_of(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::decode_utf8(text, pos));
  return out;
}

std::string utf8_of(const std::vector<char32_t>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < chars.size(); ++i) core::append_utf8(out, chars[i]);
  return out;
}

// The first four characters, "…" and the last four.
std::string mask_ends(std::string_view value) {
  const auto chars = chars_of(value);
  const std::size_t n = chars.size();
  return utf8_of(chars, 0, 4) + std::string(ellipsis) + utf8_of(chars, n > 4 ? n - 4 : 0, n);
}

std::string last_chars(std::string_view value, std::size_t count) {
  const auto chars = chars_of(value);
  return utf8_of(chars, chars.size() > count ? chars.size() - count : 0, chars.size());
}

bool is_digit_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  return decimal_digit_value(core::decode_utf8(text, pos)).has_value();
}

// The character just before byte `pos`, when `pos` is not the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t begin = pos - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && pos - begin < 4) --begin;
  std::size_t end = begin;
  const char32_t c = core::decode_utf8(text, end);
  if (end != pos) return core::replacement_char;
  return c;
}

bool is_dash_or_digit(std::optional<char32_t> c) { return c && (*c == U'-' || decimal_digit_value(*c)); }

std::optional<char32_t> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return core::decode_utf8(text, pos);
}

std::size_t after_char(std::string_view text, std::size_t pos) {
  core::decode_utf8(text, pos);
  return pos;
}

// ---- Card numbers ----

bool meets_issuer_rules(std::string_view digits) {
  const std::size_t n = digits.size();
  const auto prefix = [&](std::size_t k) -> int {
    int value = 0;
    for (std::size_t i = 0; i < k && i < n; ++i) {
      if (digits[i] < '0' || digits[i] > '9') return -1;
      value = value * 10 + (digits[i] - '0');
    }
    return value;
  };
  const auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  if (n == 13) return prefix(1) == 4;
  if (n == 14) return in(prefix(3), 300, 305) || prefix(2) == 36 || prefix(2) == 38;
  if (n == 15) return prefix(2) == 34 || prefix(2) == 37;
  if (n >= 16 && n <= 19) {
    const int p1 = prefix(1), p2 = prefix(2), p3 = prefix(3), p4 = prefix(4);
    return p1 == 4 || in(p2, 51, 55) || in(p4, 2221, 2720) || p4 == 6011 || in(p3, 644, 649) || p2 == 65 ||
           in(p4, 3528, 3589) || p2 == 62 || p2 == 60 || p2 == 81 || p2 == 82 || p3 == 508;
  }
  return false;
}

bool luhn(const std::vector<int>& values) {
  int total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    int v = values[values.size() - 1 - i];
    if (i % 2 == 1) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    total += v;
  }
  return total % 10 == 0;
}

// The candidates of the card pattern \d(?:[ -]?\d){12,18}, searched by hand: the greedy match
// at a digit is found in at most 19 steps, with no search call per position.
std::vector<std::string> card_values(std::string_view text) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t i = pos;
    const std::size_t after_i = after_char(text, i);
    // A match right after a digit or "-" would be passed over: inside a long run of digits
    // only the run's first digit is looked at.
    if (!is_digit_at(text, i) || is_dash_or_digit(char_before(text, i))) {
      pos = after_i;
      continue;
    }
    // Ends of the significant characters (digits) of the greedy match at i.
    std::vector<std::size_t> digit_ends{after_i};
    std::size_t cur = after_i;
    while (digit_ends.size() < 19 && cur < text.size()) {
      if ((text[cur] == ' ' || text[cur] == '-') && is_digit_at(text, cur + 1)) {
        cur = after_char(text, cur + 1);
      } else if (is_digit_at(text, cur)) {
        cur = after_char(text, cur);
      } else {
        break;
      }
      digit_ends.push_back(cur);
    }
    if (digit_ends.size() < 13) {
      pos = after_i;
      continue;
    }
    std::optional<std::size_t> end;
    for (std::size_t k = digit_ends.size(); k >= 13; --k) {
      if (!is_dash_or_digit(char_at(text, digit_ends[k - 1]))) {
        end = digit_ends[k - 1];
        break;
      }
    }
    if (!end) {
      pos = after_i;
      continue;
    }
    const std::string_view candidate = text.substr(i, *end - i);
    pos = *end;

    std::string digits;
    std::vector<int> digit_values;
    bool all_decimal = true;
    for (std::size_t p = 0; p < candidate.size();) {
      const std::size_t start = p;
      const char32_t c = core::decode_utf8(candidate, p);
      if (!core::is_numeric(c)) continue;
      digits.append(candidate.substr(start, p - start));
      const auto v = decimal_digit_value(c);
      all_decimal = all_decimal && v.has_value();
      digit_values.push_back(v.value_or(0));
    }
    const std::size_t n = digit_values.size();
    const bool varied = std::any_of(digit_values.begin(), digit_values.end(),
                                    [&](int v) { return v != digit_values.front(); });
    if (n < 13 || n > 19 || !varied || !all_decimal || !meets_issuer_rules(digits) || !luhn(digit_values)) continue;
    values.push_back(std::string(dots4) + " " + last_chars(digits, 4));
  }
  return values;
}

// ---- IBANs ----

std::vector<std::string> iban_values(std::string_view text) {
  std::vector<std::string> values;
  iban_pattern().for_each(text, [&](const core::RegexMatch& m) {
    std::vector<char32_t> chars;
    for (const char32_t c : chars_of(m.str())) {
      if (!core::is_white_space(c)) chars.push_back(c);
    }
    std::size_t length = chars.size();
    if (chars.size() >= 2 && chars[0] < 0x80 && chars[1] < 0x80) {
      const std::string code{static_cast<char>(chars[0]), static_cast<char>(chars[1])};
      if (const auto it = iban_lengths().find(code); it != iban_lengths().end()) length = it->second;
    }
    if (length < 15 || length > 34 || chars.size() < length) return true;
    chars.resize(length);
    std::rotate(chars.begin(), chars.begin() + 4, chars.end());
    int remainder = 0;
    for (const char32_t c : chars) {
      if (const auto v = decimal_digit_value(c)) {
        remainder = (remainder * 10 + *v) % 97;
      } else if (c >= U'A' && c <= U'Z') {
        remainder = (remainder * 100 + static_cast<int>(c - U'A') + 10) % 97;
      } else {
        return true;
      }
    }
    if (remainder != 1) return true;
    std::rotate(chars.rbegin(), chars.rbegin() + 4, chars.rend());
    values.push_back(utf8_of(chars, 0, 4) + " " + std::string(dots4) + " " + utf8_of(chars, length - 2, length));
    return true;
  });
  return values;
}

// ---- Aadhaar numbers ----

bool verhoeff(const std::vector<int>& digits) {
  static constexpr int d[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                    {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                    {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                    {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  static constexpr int p[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                   {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                   {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                   {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
  int c = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) c = d[c][p[i % 8][digits[digits.size() - 1 - i]]];
  return c == 0;
}

std::optional<std::string> aadhaar_value(std::string_view candidate) {
  std::vector<int> digits;
  std::string shown;
  for (std::size_t p = 0; p < candidate.size();) {
    const std::size_t start = p;
    const char32_t c = core::decode_utf8(candidate, p);
    if (!core::is_numeric(c)) continue;
    const auto v = decimal_digit_value(c);
    if (!v) return std::nullopt;
    digits.push_back(*v);
    shown.append(candidate.substr(start, p - start));
  }
  if (digits.size() != 12 || !verhoeff(digits)) return std::nullopt;
  return std::string(dots4) + " " + std::string(dots4) + " " + last_chars(shown, 4);
}

// Every match of `pattern`, passing over (and searching again one character on) those that
// `passed_over` refuses.
template <typename Refuse>
std::vector<std::string_view> matches_unless(const core::Regex& pattern, std::string_view text, Refuse passed_over) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto m = pattern.find(text, pos);
    if (!m) break;
    if (passed_over(*m)) {
      pos = after_char(text, m->start());
      continue;
    }
    out.push_back(m->str());
    pos = m->end() > m->start() ? m->end() : after_char(text, m->start());
  }
  return out;
}

std::vector<std::string> aadhaar_values(std::string_view text) {
  std::vector<std::string> values;
  const auto grouped = matches_unless(aadhaar_grouped(), text, [&](const core::RegexMatch& m) {
    return is_dash_or_digit(char_before(text, m.start())) || is_dash_or_digit(char_at(text, m.end()));
  });
  const auto labelled = matches_unless(aadhaar_labelled(), text, [&](const core::RegexMatch& m) {
    return is_digit_at(text, m.end());
  });
  for (const auto* list : {&grouped, &labelled}) {
    for (const auto candidate : *list) {
      if (auto v = aadhaar_value(candidate)) values.push_back(std::move(*v));
    }
  }
  return values;
}

// ---- PANs ----

std::vector<std::string> pan_values(std::string_view text) {
  std::vector<std::string> values;
  pan_pattern().for_each(text, [&](const core::RegexMatch& m) {
    values.push_back("\u2022\u2022\u2022\u2022\u2022" + last_chars(m.str(), 5));
    return true;
  });
  return values;
}

// ---- Passwords and keys ----

std::optional<std::string> password_entry(std::string_view value) {
  static constexpr std::u32string_view strip = U".,;!?\"'\u201D\u2019)";
  auto chars = chars_of(value);
  std::size_t from = 0, to = chars.size();
  while (from < to && strip.find(chars[from]) != std::u32string_view::npos) ++from;
  while (to > from && strip.find(chars[to - 1]) != std::u32string_view::npos) --to;
  chars = std::vector<char32_t>(chars.begin() + static_cast<std::ptrdiff_t>(from), chars.begin() + static_cast<std::ptrdiff_t>(to));
  if (chars.size() < 6 || chars.front() == U'[' || chars.front() == U'{') return std::nullopt;
  std::u32string distinct(chars.begin(), chars.end());
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() < 3) return std::nullopt;
  bool has_lower = false, inner_upper = false, numeric = false, symbol = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    numeric = numeric || core::is_numeric(c);
    symbol = symbol || (!core::is_alphabetic(c) && !core::is_numeric(c));
    has_lower = has_lower || u_islower(static_cast<UChar32>(c));
    inner_upper = inner_upper || (i > 0 && u_isupper(static_cast<UChar32>(c)));
  }
  if (numeric || symbol || (has_lower && inner_upper)) return std::string("A password (\u2022\u2022\u2022\u2022\u2022\u2022)");
  return std::nullopt;
}

double entropy_bits(const std::string& chars) {
  std::array<std::size_t, 256> counts{};
  for (const unsigned char c : chars) ++counts[c];
  double h = 0;
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(chars.size());
    h -= p * std::log2(p);
  }
  return h;
}

std::vector<std::string> secret_values(std::string_view text) {
  std::vector<std::string> values;
  for (const auto& pattern : api_key_patterns()) {
    pattern.for_each(text, [&](const core::RegexMatch& m) {
      values.push_back(mask_ends(m.str()));
      return true;
    });
  }
  if (private_key_marker().search(text)) values.emplace_back("A private key");
  password_phrase().for_each(text, [&](const core::RegexMatch& m) {
    if (auto entry = password_entry(m.group(1))) values.push_back(std::move(*entry));
    return true;
  });

  // Every entry is longer than four characters: a token ends with an entry's last four
  // exactly when its own last four are the same.
  std::unordered_set<std::string> endings;
  for (const auto& entry : values) endings.insert(last_chars(entry, 4));
  const std::string without_links = replace_web_links(text, " ");
  long_token().for_each(without_links, [&](const core::RegexMatch& m) {
    const std::string_view token = m.str();  // ASCII by the pattern
    if (endings.contains(std::string(token.substr(token.size() - 4)))) return true;
    std::string chars;
    for (const char c : token) {
      if (c != '-') chars += c;
    }
    const bool all_hex = std::all_of(chars.begin(), chars.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    const bool upper = std::any_of(chars.begin(), chars.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool lower_case = std::any_of(chars.begin(), chars.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const bool digit = std::any_of(chars.begin(), chars.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_hex || !upper || !lower_case || !digit) return true;
    if (entropy_bits(chars) > 4.0) {
      values.push_back(mask_ends(token));
      endings.insert(std::string(token.substr(token.size() - 4)));
    }
    return true;
  });
  return values;
}

}  // namespace

std::vector<SendIssue> check_sensitive_data(const SendCheckInput& input) {
  const std::string_view text = input.ownWords;
  const std::pair<std::string_view, std::vector<std::string>> found[] = {
      {"A card number", card_values(text)},
      {"A bank account number (IBAN)", iban_values(text)},
      {"An Aadhaar number", aadhaar_values(text)},
      {"A PAN", pan_values(text)},
      {"A password or key", secret_values(text)},
  };
  std::vector<SendIssue> out;
  for (const auto& [title, values] : found) {
    if (values.empty()) continue;
    std::string detail = values.front();
    if (values.size() > 1) detail += " and " + std::to_string(values.size() - 1) + " more";
    detail += " is in the message. Anyone it's forwarded to can read it.";
    out.push_back(make_issue(SendCheckKind::sensitive, std::string(title), std::move(detail), issue_recipients(input)));
  }
  return out;
}

}  // namespace qm::intel
