#include "core/signin.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/https_anchor.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

constexpr std::array<std::string_view, 38> code_words = {
    "code",   "passcode", "verification", "verify",     "one-time",      "one time", "otp",   "sign-in",
    "sign in", "signin",  "log in",       "login",      "log-in",        "2fa",      "two-factor",
    "security code", "confirm", "c\u00f3digo",
    // German writes "code" and "password" into one word with what they are for.
    "best\u00e4tigungscode", "sicherheitscode", "anmeldecode", "verifizierungscode", "authentifizierungscode",
    "einmalcode", "zugangscode", "einmalpasswort", "einmal-passwort", "einmalkennwort", "aktivierungscode",
    "freischaltcode", "pr\u00fcfcode", "verifikationscode", "registrierungscode", "pushtan", "smstan", "phototan",
    "chiptan", "mtan"};

// Code words of Japanese, written without spaces between words: found wherever they stand,
// as no word boundary lies between two letters ("認証コードは482913"): authentication,
// confirmation, sign-in, log-in, security and one-time codes, one-time passwords, and
// identity checks ("本人確認のためのコード").
constexpr std::array<std::string_view, 14> unspaced_code_words = {
    "\u8a8d\u8a3c\u30b3\u30fc\u30c9",                            // 認証コード
    "\u78ba\u8a8d\u30b3\u30fc\u30c9",                            // 確認コード
    "\u30b5\u30a4\u30f3\u30a4\u30f3\u30b3\u30fc\u30c9",          // サインインコード
    "\u30ed\u30b0\u30a4\u30f3\u30b3\u30fc\u30c9",                // ログインコード
    "\u30bb\u30ad\u30e5\u30ea\u30c6\u30a3\u30b3\u30fc\u30c9",    // セキュリティコード
    "\u30ef\u30f3\u30bf\u30a4\u30e0\u30b3\u30fc\u30c9",          // ワンタイムコード
    "\u30ef\u30f3\u30bf\u30a4\u30e0\u30d1\u30b9\u30ef\u30fc\u30c9",  // ワンタイムパスワード
    "\u8a8d\u8a3c\u756a\u53f7",                                  // 認証番号
    "\u78ba\u8a8d\u756a\u53f7",                                  // 確認番号
    "\u672c\u4eba\u78ba\u8a8d",                                  // 本人確認
    "\u30d1\u30b9\u30b3\u30fc\u30c9",                            // パスコード
    "\u691c\u8a3c\u30b3\u30fc\u30c9",                            // 検証コード
    "\u78ba\u8a8d\u7528\u30b3\u30fc\u30c9",                      // 確認用コード
    "pin\u30b3\u30fc\u30c9"};                                      // PINコード

constexpr std::array<std::string_view, 8> promotion_words = {"promo code", "use code", "discount", "coupon",
                                                             "% off",      "sale",     "offer",    "voucher"};

constexpr std::array<std::string_view, 9> sign_in_phrases = {
    "sign in",    "log in",    "login",          "magic link", "sign me in", "log me in", "verify your email",
    "confirm your email", "verify email"};

// "(?i)\b(?:" + the words as literals joined by "|" + ")s?\b", then "|" and each unspaced
// word. The strong words leave out "code", "confirm", "código" and the unspaced words, which
// say no more than "code" does.
std::string word_pattern(bool strong_only) {
  std::string pattern = "(?i)\\b(?:";
  bool first = true;
  for (auto word : code_words) {
    if (strong_only && (word == "code" || word == "confirm" || word == "c\u00f3digo")) continue;
    if (!first) pattern.push_back('|');
    first = false;
    pattern.append(Regex::escape(word));
  }
  pattern.append(")s?\\b");
  if (!strong_only)
    for (auto word : unspaced_code_words) pattern.append("|").append(Regex::escape(word));
  return pattern;
}

const Regex& any_code_word() {
  static const Regex re(word_pattern(false));
  return re;
}

const Regex& strong_code_word() {
  static const Regex re(word_pattern(true));
  return re;
}

const Regex& bank_words() {
  static const Regex re(R"re((?i)\b(?:debited|credited|txn|transactions?|spent|payment of|purchase|refund(?:ed)?)\b)re");
  return re;
}

// The words and signs that rule out the number after them (card endings, account,
// reference and order numbers, amounts, phone and room numbers), each optionally followed by
// "no", "number", "num" or "id", ending the text before a candidate. Matched forwards,
//   (?i)(?:\b(?:ending(?:\s+(?:in|with))?|ends\s+(?:in|with)|cards?|a/c|acct|accounts?|ref|
//   reference|txn|transaction|utr|rrn|order|invoice|amount|rs|inr|usd|balance|phone|mobile|
//   tel|call|suite|ste|unit|floor|room|box)\b|[$€£₹#*]|x{2,})[\s.:#()\-]*
//   (?:(?:no|number|num|id)\b[\s.:#\-]*)?$
// costs a backtracking engine a rescan of the separators from every "#" in a run of them:
// about 2 ms per candidate for 1 KiB of "#", seconds for a crafted body. Only whether it
// matches matters, so this is the same pattern reversed, run anchored over the reversed text:
// one start, linear time.
const Regex& reject_before_reversed() {
  static const Regex re(
      R"re((?i)^(?:[\s.:#\-]*\b(?:on|rebmun|mun|di))?[\s.:#()\-]*(?:\b(?:(?:(?:ni|htiw)\s+)?gnidne|(?:ni|htiw)\s+sdne|s?drac|c/a|tcca|s?tnuocca|fer|ecnerefer|nxt|noitcasnart|rtu|nrr|redro|eciovni|tnuoma|sr|rni|dsu|ecnalab|enohp|elibom|let|llac|etius|ets|tinu|roolf|moor|xob)\b|[$€£₹#*]|x{2,}))re");
  return re;
}

// `text` from its last ASCII digit on (all of it when it has none). A context pattern that
// matches no digit and at most looks at one for a word boundary gives the same answer on
// this tail as on the whole text; the tail is at most the text since the candidate before,
// so testing every candidate reads the text about once.
std::string_view from_last_digit(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i)
    if (text[i - 1] >= '0' && text[i - 1] <= '9') return text.substr(i - 1);
  return text;
}

// The text with its characters in reverse order. Each invalid UTF-8 sequence becomes the
// byte 0xFF, which is never valid, so reversing can't join stray bytes into a character.
std::string reversed_text(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t write = out.size();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      out[--write] = text[pos++];
      continue;
    }
    const char32_t c = decode_utf8(text, pos);
    if (c == replacement_char && text.substr(at, pos - at) != "\xEF\xBF\xBD") {
      out[--write] = '\xFF';
    } else {
      write -= pos - at;
      out.replace(write, pos - at, text.substr(at, pos - at));
    }
  }
  return out.substr(write);
}

const Regex& street_after() {
  static const Regex re(
      R"re(^\s+(?:[A-Za-z0-9.'\-]+\s+){0,3}(?:St|Street|Ave|Avenue|Rd|Road|Blvd|Boulevard|Dr|Drive|Ln|Lane|Way|Pkwy|Parkway|Ct|Court|Pl|Place|Hwy|Highway|Sq|Square|Floor|Fl)\b)re");
  return re;
}

const Regex& state_before_zip() {
  static const Regex re(R"re([A-Za-z,]\s+[A-Z]{2}\s+$)re");
  return re;
}

const Regex& code_word_near() {
  static const Regex re = [] {
    std::string pattern =
        "(?i)\\b(?:codes?|c\u00f3digos?|otp|passcode|pin|password|one-time password|best\u00e4tigungscode|"
        "sicherheitscode|anmeldecode|verifizierungscode|authentifizierungscode|einmalcode|zugangscode|"
        "einmalpasswort|einmal-passwort|einmalkennwort|aktivierungscode|freischaltcode|pr\u00fcfcode|"
        "verifikationscode|registrierungscode|pushtan|smstan|phototan|chiptan|mtan)\\b";
    for (auto word : unspaced_code_words) pattern.append("|").append(Regex::escape(word));
    return Regex(pattern);
  }();
  return re;
}

const Regex& is_your_code_after() {
  static const Regex re(
      R"re((?i)^\W{0,3}\s*(?:is|as)\s+(?:your|the)\b[^\n]{0,40}?\b(?:code|otp|pin|passcode|password)\b)re");
  return re;
}

const Regex& enter_before() {
  static const Regex re(R"re((?i)\b(?:enter|use|type|input|paste)\s+(?:the\s+|this\s+)?$)re");
  return re;
}

const Regex& code_word_line_end() {
  static const Regex re(R"re((?i)\b(?:code|otp|passcode)\W*$)re");
  return re;
}

// How long a code lasts, in the five languages: "expires in 10 minutes", "caduca en 10
// minutos", "válido por 10 minutos", "läuft in 10 Minuten ab", "expire dans 10 minutes", with
// the number first, "10 Minuten gültig", "10分間有効", and "有効期限は10分".
const Regex& expiry_phrase() {
  static const Regex re(
      "(?:expire[sd]?|expirera|expira|expirar\u00e1|caduca|vence|valid|v\u00e1lido|valable|g\u00fcltig|l\u00e4uft|"
      "verf\u00e4llt)"
      "(?: in| for| en| em| por| durante| dans| pendant| f\u00fcr| noch)? (\\d{1,3}) ?"
      "(minutes?|mins?|minutos?|minuten|minute|hours?|hrs?|horas?|heures?|stunden?)\\b"
      "|(\\d{1,3}) ?(minuten|stunden?)(?: lang)? g\u00fcltig"
      "|(\\d{1,3}) ?(\u5206|\u6642\u9593)\u9593?(?:\u6709\u52b9|\u4ee5\u5185)"
      "|\u6709\u52b9\u671f\u9650(?:\u306f|\uff1a|:)\\s*(\\d{1,3}) ?(\u5206|\u6642\u9593)");
  return re;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z'); }

bool followed_by_number(std::string_view text, std::size_t p) {
  if (p + 1 >= text.size()) return false;
  const char c = text[p];
  return (c == ',' || c == '-' || c == '.' || c == '/' || c == ':') && is_digit(text[p + 1]);
}

std::size_t digit_run_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_digit(text[from])) ++from;
  return from;
}

// Calls `take` with each digit candidate in text order until it returns false.
template <typename Take>
void for_each_digit_candidate(std::string_view text, Take take) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t end = digit_run_end(text, i);
    const std::size_t len = end - i;
    if (i > 0) {
      const char p = text[i - 1];
      if (is_ascii_alnum(p) || p == '*' || p == ',' || p == '-' || p == '.' || p == '/' || p == ':') {
        i = end;
        continue;
      }
    }
    if (len == 3) {
      const std::size_t second = i + 4;
      if (i + 3 < text.size() && (text[i + 3] == '-' || text[i + 3] == ' ') && digit_run_end(text, second) == second + 3 &&
          !followed_by_number(text, second + 3)) {
        if (!take(CodeCandidate{std::string(text.substr(i, 7)), i, i + 7})) return;
        i += 7;
        continue;
      }
    } else if (len >= 4 && len <= 8) {
      bool year = false;
      if (len == 4) {
        const int value = std::stoi(std::string(text.substr(i, 4)));
        year = value >= 1900 && value <= 2100;
      }
      if (!followed_by_number(text, end) && !year)
        if (!take(CodeCandidate{std::string(text.substr(i, len)), i, end})) return;
    }
    i = end;
  }
}

template <typename Take>
void for_each_letter_digit_candidate(std::string_view text, Take take) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool digit = false, upper = false, lower = false;
    while (end < text.size() && is_ascii_alnum(text[end])) {
      digit |= is_digit(text[end]);
      upper |= is_upper(text[end]);
      lower |= !is_digit(text[end]) && !is_upper(text[end]);
      ++end;
    }
    const std::size_t len = end - i;
    if (len >= 6 && len <= 8 && digit && upper && !lower)
      if (!take(CodeCandidate{std::string(text.substr(i, len)), i, end})) return;
    i = end;
  }
}

// The nearest line above `line` that isn't blank, untrimmed; empty when there is none.
std::string_view line_above(std::string_view cleaned, const LineTable& lines, std::size_t line) {
  for (std::size_t above = line; above > 0;) {
    --above;
    const std::string_view text =
        cleaned.substr(lines.line_start(above), lines.line_end(above) - lines.line_start(above));
    if (!trim(text).empty()) return text;
  }
  return {};
}

// True when the nearest non-blank line above `line` names a code: a code word near its end,
// or a line ending in "code", "otp" or "passcode".
bool line_above_names_code(std::string_view cleaned, const LineTable& lines, std::size_t line) {
  const std::string_view prev = line_above(cleaned, lines, line);
  return near_code_word(prev) || code_word_line_end().search(prev);
}

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ascii_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  const std::string_view tail = text.substr(text.size() - word.size());
  for (std::size_t i = 0; i < word.size(); ++i)
    if (ascii_lower_char(tail[i]) != word[i]) return false;
  return true;
}

bool starts_with_ascii_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && ends_with_ascii_word(text.substr(0, word.size()), word);
}

bool ascii_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// Whether a code word of near_code_word could end close enough to the end of `before`. Every
// such word starts with "code", "otp", "pin" or "pass" in ASCII letters, or "pa" and a long s
// (caseless matching adds only the long s to these letters), or "c", an o with an acute accent
// and "digo", after no ASCII letter, digit or underscore; "code", "otp" and "pin" are also not
// followed by one, but for an "s"; or it is a German word that holds "code", "wort" or "tan"
// after other letters; or it is one of the Japanese words, which hold "コード", "パスワード",
// "番号" or "本人確認". The word ends at most 35 characters (140 bytes) before the end and is
// at most 34 bytes long: the last 256 bytes take them all.
bool may_be_near_code_word(std::string_view before) {
  const std::string_view window = before.substr(before.size() > 256 ? before.size() - 256 : 0);
  for (const std::string_view part : {"\u30b3\u30fc\u30c9", "\u30d1\u30b9\u30ef\u30fc\u30c9", "\u756a\u53f7",
                                      "\u672c\u4eba\u78ba\u8a8d"})
    if (window.find(part) != std::string_view::npos) return true;
  for (std::size_t i = 1; i < window.size(); ++i) {
    if (!ascii_word_char(window[i - 1])) continue;
    const std::string_view rest = window.substr(i);
    if (starts_with_ascii_word(rest, "code") || starts_with_ascii_word(rest, "wort") ||
        starts_with_ascii_word(rest, "tan"))
      return true;
  }
  const auto ends_word = [&](std::size_t at) {
    if (at >= window.size()) return true;
    const char next = ascii_lower_char(window[at]);
    if (next == 's' || next == '\xC5') return true;  // a plural, its s possibly the long s
    return !ascii_word_char(next);
  };
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i > 0 && ascii_word_char(window[i - 1])) continue;
    const std::string_view rest = window.substr(i);
    if (starts_with_ascii_word(rest, "code") && ends_word(i + 4)) return true;
    if (starts_with_ascii_word(rest, "otp") && ends_word(i + 3)) return true;
    if (starts_with_ascii_word(rest, "pin") && ends_word(i + 3)) return true;
    if (starts_with_ascii_word(rest, "pass") || (starts_with_ascii_word(rest, "pa") && rest.substr(2, 2) == "\xC5\xBF"))
      return true;
    if (starts_with_ascii_word(rest, "c") && (rest.substr(1, 2) == "\xC3\xB3" || rest.substr(1, 2) == "\xC3\x93") &&
        starts_with_ascii_word(rest.substr(std::min<std::size_t>(3, rest.size())), "digo"))
      return true;
  }
  return false;
}

// Whether is_your_code_after could match `after`: past the signs and spaces that open it, "is"
// or "as" (its "s" possibly the long s). Bytes outside ASCII are passed over as possible signs
// or spaces. The walk stops at the next ASCII letter or digit, which is at the latest where the
// next candidate starts, so all the walks together read the text about once.
bool may_be_is_your_code_after(std::string_view after) {
  std::size_t i = 0;
  while (i < after.size() && !ascii_word_char(after[i])) ++i;
  if (i + 1 >= after.size()) return false;
  const char first = ascii_lower_char(after[i]);
  if (first != 'i' && first != 'a') return false;
  return ascii_lower_char(after[i + 1]) == 's' ||
         (i + 2 < after.size() && after[i + 1] == '\xC5' && after[i + 2] == '\xBF');
}

// Whether enter_before could match `before`: it must end in white space after one of the
// words "enter", "use", "type", "input", "paste", "the" or "this". Spaces, control characters
// and bytes outside ASCII are passed over from the end (the spaces before a candidate are its own, so
// these walks too read the text about once); a word with a byte outside ASCII in its last
// six may be one of them written with the long s, and counts as possible.
bool may_be_enter_before(std::string_view before) {
  std::size_t end = before.size();
  const auto spacing = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x80;
  };
  while (end > 0 && spacing(before[end - 1])) --end;
  if (end == before.size()) return false;
  const std::string_view word = before.substr(0, end);
  const std::string_view last = word.substr(word.size() > 6 ? word.size() - 6 : 0);
  if (std::any_of(last.begin(), last.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return true;
  // With "the" or "this" the word before must be one of the others, checked when scored.
  constexpr std::array<std::string_view, 7> words = {"enter", "use", "type", "input", "paste", "the", "this"};
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return ends_with_ascii_word(word, w); });
}

// The parts of a candidate's line that its context tests read.
struct CandidateContext {
  std::size_t line = 0;
  std::string_view before;  // from the line start, its last 1024 bytes
  std::string_view after;   // to the line end
};

CandidateContext context_of(const CodeCandidate& candidate, std::string_view cleaned, const LineTable& lines) {
  CandidateContext context;
  context.line = lines.line_of(candidate.start);
  const std::size_t line_start = lines.line_start(context.line);
  const std::size_t line_end = lines.line_end(context.line);
  context.before = tail_bytes(cleaned.substr(line_start, candidate.start - line_start), 1024);
  context.after = cleaned.substr(candidate.end, line_end - candidate.end);
  return context;
}

// Whether score_code_candidate could give the candidate a rank below `rank`: a cheap test
// that never says no where the scoring would say yes. Only a rank below the best so far can
// change the answer (among equals the first wins), so the others need not be scored.
bool may_rank_below(const CodeCandidate& candidate, std::string_view cleaned, const LineTable& lines, bool strong,
                    bool bank, std::uint8_t rank) {
  if (rank == 0) return false;
  const CandidateContext context = context_of(candidate, cleaned, lines);
  if (may_be_near_code_word(context.before) || may_be_is_your_code_after(context.after)) return true;
  if (bank || rank == 1) return false;
  if (may_be_enter_before(context.before)) return true;
  if (rank == 2) return false;
  // Alone on its line: the scoring's own tests, which read only this line and the one above.
  if (lines.content_start(context.line) < candidate.start || !rest_is_punctuation(context.after)) return false;
  return strong || line_above_names_code(cleaned, lines, context.line);
}

// The accepted candidate with the lowest rank, the first in the text among equals. A
// candidate that can't rank below the best so far is passed over unscored. Every other one is
// scored: the scoring reads a bounded stretch around the candidate and otherwise only the
// text since the candidate before, so the whole search stays linear in the text.
template <typename ForEach>
std::optional<RankedCandidate> best_candidate(ForEach for_each, std::string_view cleaned, const LineTable& lines,
                                              bool strong, bool bank) {
  std::optional<RankedCandidate> best;
  for_each(cleaned, [&](const CodeCandidate& candidate) {
    const std::uint8_t to_beat = best ? best->rank : 3;
    if (!may_rank_below(candidate, cleaned, lines, strong, bank, to_beat)) return true;
    auto ranked = score_code_candidate(candidate, cleaned, lines, strong, bank);
    if (ranked && ranked->rank < to_beat) best = std::move(ranked);
    return !best || best->rank != 0;  // nothing can beat the first rank 0
  });
  return best;
}

std::optional<Instant> expiry(std::string_view lowered, Instant at) {
  const auto m = expiry_phrase().find(lowered);
  if (!m) return std::nullopt;
  // The number and its unit, from whichever wording matched.
  std::string_view number;
  std::string_view unit_word;
  for (int g = 1; g <= 7; g += 2)
    if (!m->group(g).empty()) {
      number = m->group(g);
      unit_word = m->group(g + 1);
      break;
    }
  if (number.empty() || unit_word.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : number) {
    if (!is_digit(c)) return std::nullopt;  // \d also takes digits of other scripts
    n = n * 10 + (c - '0');
  }
  const bool minutes = unit_word.front() == 'm' || unit_word == "\u5206";
  const std::int64_t unit = minutes ? 60 : 3600;
  const auto expires = add_seconds(at, n * unit);
  if (!expires) return std::nullopt;
  return *expires;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Sign-in phrases count only where a word starts: "blog in" and "design in" hold none.
bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains_phrase(text, p); });
}

bool is_sign_in_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x23) || (c >= 0x25 && c <= 0x2A) || (c >= 0x2C && c <= 0x2F) || c == 0x3A ||
         c == 0x3B || c == 0x3F || c == 0x40 || (c >= 0x5B && c <= 0x5D) || c == 0x5F || c == 0x7B || c == 0x7D ||
         c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF ||
         (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) ||
         (c >= 0x3008 && c <= 0x3011);
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string SignInCode::to_json() const { return json::write_json(*this); }

SignInCodeView format_sign_in_code(const SignInCode& code) {
  SignInCodeView view;
  view.code = code.code;
  const bool six_digits =
      code.code.size() == 6 && std::all_of(code.code.begin(), code.code.end(), [](char c) { return is_digit(c); });
  view.display = six_digits ? code.code.substr(0, 3) + " " + code.code.substr(3) : code.code;
  if (code.expiresAt) view.expiresAtMs = code.expiresAt->to_ms();
  return view;
}

LineTable::LineTable(std::string_view text) : text_(text) {
  ends_.reserve(static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; })));
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' || text[i] == '\r') ends_.push_back(i);
}

std::size_t LineTable::line_of(std::size_t offset) const {
  return static_cast<std::size_t>(std::lower_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
}

std::size_t LineTable::line_start(std::size_t line) const { return line == 0 ? 0 : ends_[line - 1] + 1; }

std::size_t LineTable::line_end(std::size_t line) const { return line < ends_.size() ? ends_[line] : text_.size(); }

std::size_t LineTable::content_start(std::size_t line) const {
  // Remembered for the last line asked about: candidates on one line come one after the
  // other, and each would otherwise rescan the line's leading white space.
  if (content_line_ == line) return content_start_;
  const std::size_t end = line_end(line);
  std::size_t pos = line_start(line);
  while (pos < end) {
    std::size_t next = pos;
    if (!is_white_space(decode_utf8(text_, next))) break;
    pos = next;
  }
  content_line_ = line;
  content_start_ = pos;
  return pos;
}

bool matches_reject_before(std::string_view before) {
  return reject_before_reversed().search(reversed_text(from_last_digit(before)));
}

// Words before a number that make it something other than a code (besides the ones
// reject_before_reversed knows): tracking, postal, order, invoice, phone, amount, account,
// reference, flight, booking, client, member and room numbers, numbers of photos, videos,
// slides, products, items, articles and models, and promotion, discount, coupon, voucher, gift,
// tracking, bar and parcel codes ("código promocional", "código de barras"), in English, Spanish, German, French and
// Portuguese, also as "order confirmation code", "Product code", "código de producto" and with
// "is" before the number. Japanese writes its words without spaces, so they stand without word
// boundaries: product, order, member, booking, postal, reception, inquiry, application,
// account, phone, customer, slip and tracking numbers and codes ("商品番号", "会員コード",
// "予約確認番号"), points and coupons, with "は" ("is") after them or not.
const Regex& other_number_before_pattern() {
  static const Regex re(
      "(?i)(?:\\b(?:tracking|zip|postal|postcode|flight|booking|seguimiento|pedido|orden|factura|importe|"
      "tel(?:é|e)fono|m(?:ó|o)vil|cuenta|referencia|vuelo|reserva|sendungsnummer|bestellung|bestellnummer|rechnung|"
      "rechnungsnummer|betrag|telefon|handy|konto|kundennummer|referenz|flug|buchung|suivi|commande|facture|montant|"
      "t(?:é|e)l(?:é|e)phone|t(?:é|e)l|compte|r(?:é|e)f(?:é|e)rence|vol|r(?:é|e)servation|rastreamento|fatura|valor|"
      "telefone|celular|conta|refer(?:ê|e)ncia|voo|order|auftrag|auftragsnummer|encomenda|room|zimmer|zimmernummer|"
      "raum|habitaci(?:ó|o)n|chambre|salle|quarto|sala|pr|pull request|merge request|mr|issue|ticket|bug|commit|"
      "build|version|revision|patch|line|port|page|photo|foto|picture|pic|image|bild|imagen|imagem|video|"
      "v(?:í|i)deo|vid(?:é|e)o|slide|folie|diapositiva|diapo|product|produkt|producto|produto|produit|item|"
      "article|artikel|art(?:í|i)culo|artigo|model|modell|modelo|mod(?:è|e)le|customer|client|cliente|kunde|member|"
      "socio|s(?:ó|o)cio|mitglied|mitgliedsnummer|membre|promo|promocional|promoci(?:ó|o)n|promo(?:ç|c)(?:ã|a)o|"
      "promotion|promotionnel|promotional|discount|descuento|desconto|rabatt|r(?:é|e)duction|remise|coupon|"
      "cup(?:ó|o)n|cupom|gutschein|voucher|gift|regalo|cadeau|geschenk|rastreio|barras|barcode|"
      "strichcode|env(?:í|i)o|paquete|pacote|colis|paket|membership|referral|parrainage|referido|indica(?:ç|c)(?:ã|a)o|"
      "redemption|invitation|invitaci(?:ó|o)n|convite|einladung|teilnehmer|"
      "pickup|abholung|retiro|retirada|recogida|gift card|giftcard|tarjeta (?:de )?regalo|vale[- ]presente|"
      "cart(?:ã|a)o[- ]presente|carte[- ]cadeau|geschenkkarte|gutscheinkarte)\\b[\\s.:#()\\-]*"
      "(?:(?:confirmation|best(?:ä|ae)tigungs?|confirmaci(?:ó|o)n|confirma(?:ç|c)(?:ã|a)o)\\b[\\s.:#\\-]*)?"
      "(?:(?:no|nr|number|num|n(?:º|°|o)|id|codes?|c(?:ó|o)digo|nummer|num(?:é|e)ro|n(?:ú|u)mero)\\b[\\s.:#\\-]*)?"
      "(?:(?:is|ist|lautet|es|est|(?:é|e)|ser(?:á|a))\\b[\\s:]*)?"
      "|(?:(?:商品|注文|会員|予約|郵便|受付|お?問い?合わ?せ|申し?込み?|管理|口座|電話|お客様|顧客|伝票|追跡|配送|お届け)"
      "(?:確認)?(?:番号|コード|ID)|会員|ポイント|クーポン(?:コード|番号)?)[\\s.:#\\-：]*"
      "(?:は[\\s:：]*)?)$");
  return re;
}

bool names_other_number_before(std::string_view before) {
  const auto m = other_number_before_pattern().find_checked(tail_bytes(before, 128));
  return !m || m->has_value();
}

bool names_other_number_after(std::string_view after) {
  static const Regex re("^\\s*の\\s*(?:商品|注文|会員|予約|ポイント|クーポン)");
  return re.search(after);
}

bool near_code_word(std::string_view text) {
  const std::string_view window = tail_bytes(text, 256);
  // A word counts when the rest of the window after it has at most 35 characters, no line
  // feed and no sentence end ("." "!" or "?" last or before white space, or "。"): when it ends at or
  // after `need`. One walk over the window finds that offset; only the words that can end
  // there are then searched for, so the cost doesn't grow with how many code words the window
  // holds.
  std::array<std::size_t, 36> last_starts{};  // the starts of the last 36 characters, a ring
  std::size_t chars = 0;
  std::size_t after_stop = 0;  // just past the last line feed or sentence end
  const auto walk = [&](std::size_t from) {
    chars = 0;
    after_stop = from;
    for (std::size_t pos = from; pos < window.size();) {
      last_starts[chars++ % last_starts.size()] = pos;
      const auto byte = static_cast<unsigned char>(window[pos]);
      const char32_t c = byte < 0x80 ? byte : decode_utf8(window, pos);
      if (byte < 0x80) ++pos;
      if (c == '\n') {
        after_stop = pos;
      } else if (c == 0x3002) {  // the ideographic full stop, with no space after it
        after_stop = pos;
      } else if (c == '.' || c == '!' || c == '?') {
        std::size_t next = pos;
        if (pos == window.size() || is_white_space(decode_utf8(window, next))) after_stop = pos;
      }
    }
  };
  // The last 35 characters take at most 140 bytes. The walk starts at an ASCII byte (where
  // every reading of the bytes before puts a character start) some 160 bytes from the end, and
  // again from the window's start when that left fewer than 36 characters to count.
  std::size_t start = window.size() > 160 ? window.size() - 160 : 0;
  while (start < window.size() && static_cast<unsigned char>(window[start]) >= 0x80) ++start;
  walk(start);
  if (start > 0 && chars <= 35) walk(0);
  // The start of the 35th character from the end: a word ending there has 35 after it.
  const std::size_t within = chars <= 35 ? 0 : last_starts[(chars - 35) % last_starts.size()];
  const std::size_t need = std::max(within, after_stop);
  // Each word is at most 34 bytes long (the longest, ワンタイムパスワード, takes 30), so one that ends at or after `need` starts at most 34 bytes before it. The
  // engine looks behind the start offset for a word boundary, so starting there finds the
  // words that a search of the whole window finds there.
  std::size_t from = need > 40 ? need - 40 : 0;
  while (from > 0 && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80) --from;
  while (auto m = code_word_near().find(window, from)) {
    if (m->end() >= need) return true;
    from = m->end();
  }
  return false;
}

// Whether the last code word before a candidate is named as something else's code: "Tu código
// de socio, válido hasta mayo, es 482913", "your member code, valid until May, is 482913". The
// rule before the number reads only up to a clause; this one reads from the code word itself.
bool code_word_names_other_number(std::string_view before) {
  static const Regex qualifier(
      "(?i)^[\\s:]*(?:(?:de|do|da|del|du|des|d')\\s*)?(?:socio|s\u00f3cio|cliente|client|kunden?|mitglied|membre|"
      "membro|member|customer|producto|produto|produit|produkt|product|pedido|encomenda|commande|bestellung|order|"
      "reserva|r\u00e9servation|reservation|booking|buchung|postal|promo|promocional|promoci\u00f3n|"
      "promo\u00e7\u00e3o|promotion|promotionnel|descuento|desconto|rabatt|r\u00e9duction|cup\u00f3n|cupom|"
      "coupon|gutschein|voucher|regalo|cadeau|geschenk|gift|rastreio|rastreamento|seguimiento|suivi|tracking|barras|"
      "barcode|env\u00edo|envio|recogida|retirada|retiro|retrait|pickup|abholung|invitaci\u00f3n|invitacion|convite|"
      "invitation|einladung|parrainage|referido|indica\u00e7\u00e3o|membership|teilnehmer|redemption)\\b");
  const std::string_view window = tail_bytes(before, 256);
  std::optional<std::size_t> start;
  std::size_t end = 0;
  for (std::size_t from = 0; auto m = code_word_near().find(window, from);) {
    start = m->start();
    end = m->end();
    if (m->end() <= from) break;
    from = m->end();
  }
  if (!start) return false;
  return qualifier.search(window.substr(end)) || names_other_number_before(window.substr(0, *start));
}

bool rest_is_punctuation(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    if (!is_white_space(c) && !is_sign_in_punctuation(c)) return false;
  }
  return true;
}

std::optional<RankedCandidate> score_code_candidate(const CodeCandidate& candidate, std::string_view cleaned,
                                                    const LineTable& lines, bool strong, bool bank) {
  const CandidateContext context = context_of(candidate, cleaned, lines);
  const std::size_t line = context.line;
  const std::string_view before = context.before;
  const std::string_view after = context.after;
  auto ranked = [&](std::uint8_t rank) { return RankedCandidate{candidate.start, rank, candidate.code}; };

  // The candidate continues a longer number ("4111 1111", "12-345678").
  if (before.size() >= 2 && is_digit(before[before.size() - 2]) && (before.back() == '-' || before.back() == ' '))
    return std::nullopt;
  if (matches_reject_before(before)) return std::nullopt;
  // The words since the number before are all the named check reads: it matches no digit.
  if (names_other_number_before(from_last_digit(before)) || names_other_number_after(after)) return std::nullopt;
  if (street_after().search(after)) return std::nullopt;
  if (candidate.code.size() == 5 && state_before_zip().search(from_last_digit(before))) return std::nullopt;

  if (near_code_word(before)) {
    if (code_word_names_other_number(before)) return std::nullopt;
    return ranked(0);
  }
  if (is_your_code_after().search(after)) return ranked(0);
  // In a message about money only a code named right before or right after it counts.
  if (bank) return std::nullopt;
  if (enter_before().search(from_last_digit(before))) return ranked(1);

  if (lines.content_start(line) < candidate.start || !rest_is_punctuation(after)) return std::nullopt;
  if (strong) return ranked(2);
  if (line_above_names_code(cleaned, lines, line)) return ranked(2);
  return std::nullopt;
}

namespace {

// `text` with full-width digits and Latin letters ("４８２９１３", "ＰＩＮ") as the ASCII ones they
// show, as Japanese mail often writes its codes. Full-width signs stay: "：" before a code is
// no ":" of a time.
std::string with_full_width_folded(std::string text) {
  if (text.find("\xEF\xBC") == std::string::npos && text.find("\xEF\xBD") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (b(i) == 0xEF && i + 2 < text.size()) {
      const char32_t c = (char32_t{b(i)} & 0x0F) << 12 | (char32_t{b(i + 1)} & 0x3F) << 6 | (char32_t{b(i + 2)} & 0x3F);
      const bool alnum = (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A);
      if ((b(i + 1) & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80 && alnum) {
        out += static_cast<char>(c - 0xFF01 + 0x21);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<SignInCode> detect_sign_in_code(std::string_view subject, std::string_view text, Instant at) {
  const std::string_view body = strip_footer_view(text);
  std::string combined;
  combined.reserve(subject.size() + 1 + body.size());
  combined.append(subject).append("\n").append(body);
  combined = with_full_width_folded(std::move(combined));
  const std::string lowered = to_lower(combined);

  if (!any_code_word().search(lowered)) return std::nullopt;
  const bool strong = strong_code_word().search(lowered);
  if (!strong && contains_any(lowered, promotion_words)) return std::nullopt;
  const bool bank = bank_words().search(lowered);

  // strip_link_placeholders returns an untouched text as it is: no need to copy it then.
  const bool has_links = mentions_link_placeholder(combined);
  const std::string stripped = has_links ? strip_link_placeholders(combined) : std::string();
  const std::string_view cleaned = has_links ? std::string_view(stripped) : std::string_view(combined);
  const LineTable lines(cleaned);
  auto best = best_candidate([](std::string_view t, auto take) { for_each_digit_candidate(t, take); }, cleaned, lines,
                             strong, bank);
  if (!best)
    best = best_candidate([](std::string_view t, auto take) { for_each_letter_digit_candidate(t, take); }, cleaned,
                          lines, strong, bank);
  if (!best) return std::nullopt;
  return SignInCode{best->code, expiry(lowered, at)};
}

std::optional<std::string> find_magic_link(std::string_view subject, std::optional<std::string_view> html) {
  if (!html) return std::nullopt;
  const std::string lowered_subject = to_lower(subject);
  if (!contains_any_phrase(lowered_subject, sign_in_phrases) && lowered_subject.find("link") == std::string::npos)
    return std::nullopt;

  HttpsAnchorScanner anchors(*html);
  while (auto anchor = anchors.next()) {
    std::string href = replace_all(anchor->href, "&amp;", "&");
    const std::string label = to_lower(html_to_text(anchor->label));
    if (contains_any_phrase(label, sign_in_phrases) && !contains_white_space(href)) return href;
  }
  return std::nullopt;
}

std::expected<BodyFields, std::string> derive_body_fields(std::string_view subject, std::int64_t dateMs,
                                                          const std::optional<std::string>& text,
                                                          const std::optional<std::string>& html) {
  const auto at = instant_from_ms(dateMs);
  if (!at) return std::unexpected(at.error());

  BodyFields fields;
  fields.bodyText = text ? *text : html ? html_to_text(*html) : std::string();
  if (auto code = detect_sign_in_code(subject, fields.bodyText, *at)) fields.signInCode = code->to_json();
  fields.magicLink = find_magic_link(subject, html ? std::optional<std::string_view>(*html) : std::nullopt);
  fields.snippet = make_snippet(fields.bodyText);
  return fields;
}

namespace {

// The text as stored, before its number becomes an instant.
struct StoredSignInCode {
  std::string code;
  std::optional<std::int64_t> expiresAt;
};

}  // namespace
}  // namespace qm::core

template <>
struct qm::core::json::Record<qm::core::StoredSignInCode> {
  using R = StoredSignInCode;
  static constexpr std::string_view name = "SignInCode";
  static constexpr auto fields = std::tuple{field("code", &R::code), field("expiresAt", &R::expiresAt)};
};

namespace qm::core::json {

Status Codec<SignInCode>::read(SignInCode& out, const Value& v, const ReadContext& ctx) {
  StoredSignInCode stored;
  if (auto s = read_value(stored, v, ctx); !s) return s;
  std::optional<Instant> expires;
  if (stored.expiresAt) {
    const auto at = instant_from_ms(*stored.expiresAt);
    if (!at) {
      // Reported where the number ends, as the reader's own value errors are.
      const Value* number = v.kind == Kind::array && v.items.size() > 1 ? &v.items[1] : &v;
      for (std::size_t i = 0; v.kind == Kind::object && i < v.keys.size(); ++i)
        if (v.keys[i] == "expiresAt") number = &v.items[i];
      return std::unexpected(ctx.error(ErrorKind::invalid_value, at.error(), ReadContext::stop_offset(*number)));
    }
    expires = *at;
  }
  out = SignInCode{std::move(stored.code), expires};
  return {};
}

void Codec<SignInCode>::write(Writer& w, const SignInCode& code) {
  w.begin_object();
  w.key("code");
  w.string(code.code);
  w.key("expiresAt");
  if (code.expiresAt) {
    w.signed_integer(code.expiresAt->to_ms());
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace qm::core::json
