/*
 * Scans message text for the signs that detection rules build on: clock times, days, deadline and
 * parcel words, tracking numbers, carriers, receipts and money notices. Sentence splitting is the
 * shared step beneath the date and money checks, which judge a body sentence by sentence. Patterns
 * are function-local statics, compiled on first use and then reused. Some ignore case and some
 * match small letters only, so whether a caller passes original or lowered text matters.
 */
#include "intel/detection/rule_helpers.hpp"

#include "core/unicode.hpp"
#include "intel/detection/dates.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::Regex;

// The am/pm form stands before the bare clock form so that "3:30 pm" is taken with its suffix and
// not cut to "3:30". Digits aren't range-checked here: "25:00" matches and is refused in
// read_time.
const Regex& time_of_day_pattern() {
  static const Regex re("(?i)\\b\\d{1,2}(?::\\d{2})?\\s?(?:am|pm)\\b|\\b\\d{1,2}:\\d{2}\\b|\\bnoon\\b|\\bmidnight\\b");
  return re;
}

const Regex& receipt_pattern() {
  static const Regex re(
      "(?i)\\b(?:debited|credited|txn|transaction alert|receipt|payment (?:received|successful|confirmed|complete)|"
      "has been paid|you(?:'ve| have) (?:paid|spent|sent)|order (?:confirmed|placed)|thanks for your "
      "(?:order|purchase|payment))\\b");
  return re;
}

// Has no case flag, so it must be given lowered text, as must the two patterns below.
const Regex& money_words_pattern() {
  static const Regex re(
      "\\b(payouts?|refund(s|ed)?|reimbursements?|remittance|disbursements?|direct deposit|(bank|wire|money) "
      "transfers?)\\b");
  return re;
}

const Regex& bank_account_pattern() {
  static const Regex re("\\b(your bank|bank account|account ending)\\b");
  return re;
}

const Regex& money_moving_pattern() {
  static const Regex re("\\b(arriv\\w*|deposit\\w*|credit\\w*|transfer\\w*|paid (in)?to|sent to|on (its|the) way)\\b");
  return re;
}

// Only the label ignores case. The code itself must be 8 to 34 capitals or digits, so an ordinary
// small-letter word after "tracking" isn't captured, and lowered text would lose codes with
// letters.
const Regex& tracking_labelled_pattern() {
  static const Regex re("(?i:\\btracking(?: number| no\\.?| id| #| code)?)\\s*(?i:is)?\\s*[:#]?\\s*([A-Z0-9]{8,34})\\b");
  return re;
}

const Regex& ups_tracking_pattern() {
  static const Regex re("\\b(1Z[0-9A-Z]{16})\\b");
  return re;
}

std::size_t ascii_digit_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (c >= '0' && c <= '9') ? 1 : 0;
  return n;
}

// Turns one match into a 24-hour time, keeping the match's offsets in the text. "3:30pm" gives the
// numbers 3 and 30, then 15:30; "12am" becomes 0:00 and "12pm" stays 12:00. A missing minute
// counts as 0.
std::optional<FoundTime> read_time(const core::RegexMatch& m) {
  const std::string lowered = lower(m.str());
  FoundTime t{m.start(), m.end(), 0, 0};
  if (lowered == "noon") {
    t.hour = 12;
    return t;
  }
  // Hour and minute are already 0, which is midnight.
  if (lowered == "midnight") return t;
  std::vector<unsigned> numbers;
  for (std::size_t i = 0; i < lowered.size();) {
    if (lowered[i] < '0' || lowered[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    unsigned value = 0;
    bool fits = true;
    while (j < lowered.size() && lowered[j] >= '0' && lowered[j] <= '9') {
      value = value * 10 + static_cast<unsigned>(lowered[j] - '0');
      // Once fits is false it stays so, and a long run of digits that wraps around can't pass as a
      // small number. The loop still runs to the end of the run, so its tail isn't read as a
      // second number.
      if (value > 255) fits = false;
      ++j;
    }
    if (fits) numbers.push_back(value);
    i = j;
  }
  if (numbers.empty()) return std::nullopt;
  t.hour = numbers[0];
  t.minute = numbers.size() > 1 ? numbers[1] : 0;
  if (core::char_count(lowered) >= 2) {
    if (lowered.ends_with("pm") && t.hour < 12) t.hour += 12;
    else if (lowered.ends_with("am") && t.hour == 12) t.hour = 0;
  }
  if (t.hour > 23 || t.minute >= 60) return std::nullopt;
  return t;
}

}  // namespace

const Regex& web_address_start_pattern() {
  static const Regex re("^https?://");
  return re;
}

const Regex& due_or_pay_by_pattern() {
  static const Regex re("(?i)\\b(?:due|pay by)\\b");
  return re;
}

// Word boundaries on both sides mean "pay" counts but "payment" doesn't.
const Regex& deadline_cue_pattern() {
  static const Regex re(
      "(?i)\\b(?:due|by|before|until|till|deadline|no later than|last (?:date|day)|expires?|expiring|ends?|closes?|"
      "needs? to|must|have to|has to|should|please|remember|don't forget|renew|submit|pay|reply|respond|register|"
      "sign|complete|send|return|rsvp)\\b");
  return re;
}

// Matches small letters only, so the text has to be lowered first.
const Regex& parcel_words_pattern() {
  static const Regex re(
      "\\b(parcels?|packages?|shipments?|shipped|shipping|dispatched|couriers?|deliver(y|ies|ed)|tracking|track "
      "your|your (order|purchase|items?)|order (number|no|#\\s*\\d+)|pakete?|sendung|lieferung|colis|livraison|"
      "paquetes?|envío|entrega|pacco|spedizione|consegna|pakket|bezorging|leverans)\\b");
  return re;
}

// Times come back in text order. One out of range is left out without ending the scan, since the
// callback returns true either way: "25:00 or 3pm" yields just 15:00.
std::vector<FoundTime> find_times_of_day(std::string_view text) {
  std::vector<FoundTime> out;
  time_of_day_pattern().for_each(text, [&](const core::RegexMatch& m) {
    if (auto t = read_time(m)) out.push_back(*t);
    return true;
  });
  return out;
}

// The day is the one the zone sees, not the UTC day: 22:30 UTC on 22 October is 00:30 on the 23rd
// in Berlin, so 15:00 lands on the 23rd. Gives nullopt when either conversion fails.
std::optional<core::Instant> at_time_of_day(core::Instant at, unsigned hour, unsigned minute,
                                            const date::time_zone* zone) {
  const auto civil = timestamp_to_civil(at, zone);
  if (!civil) return std::nullopt;
  core::LocalDateTime local = civil->local;
  local.hour = hour;
  local.minute = minute;
  local.second = 0;
  auto placed = core::local_to_instant(civil->zone, local);
  if (!placed) return std::nullopt;
  return *placed;
}

// A line break ends a sentence. So does '.', '!' or '?', but only if white space and then an ASCII
// capital, a digit or an opening quote follow: "Pay now. Then reply" splits, while "3.5" and "e.g.
// this" stay whole.
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  auto flush = [&](std::size_t from, std::size_t to) {
    const std::string_view piece = core::trim(text.substr(from, to - from));
    if (!piece.empty()) out.emplace_back(piece);
  };
  std::size_t sentence_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Keeps the offset before the character, as decoding moves pos past it; the piece ends here
    // and the line break belongs to neither side.
    const std::size_t here = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (is_line_break(c)) {
      flush(sentence_start, here);
      sentence_start = pos;
      continue;
    }
    if (c != U'.' && c != U'!' && c != U'?') continue;
    // Look past the white space that follows (not past a line break: that ends the line).
    std::size_t look = pos;
    bool spaced = false;
    while (look < text.size()) {
      std::size_t next = look;
      const char32_t w = core::decode_utf8(text, next);
      if (!core::is_white_space(w) || is_line_break(w)) break;
      spaced = true;
      look = next;
    }
    // At the end of the text nothing is cut here; the last flush takes the remainder, closing mark
    // included.
    if (!spaced || look >= text.size()) continue;
    std::size_t next = look;
    const char32_t first = core::decode_utf8(text, next);
    if ((first >= U'A' && first <= U'Z') || (first >= U'0' && first <= U'9') || first == U'"' || first == U'\u201C') {
      flush(sentence_start, pos);
      sentence_start = look;
      // Skips just the white space, so the first character of the new sentence is still examined
      // by the loop.
      pos = look;
    }
  }
  flush(sentence_start, text.size());
  return out;
}

// Compares calendar days in the zone, not instants, so "23 Oct 15:00" bears out an all-day 23
// October.
bool parse_rule_date(const DetectionInput& input, const date::time_zone* zone, core::Instant at,
                     std::string_view text) {
  const auto wanted = timestamp_to_civil(at, zone);
  if (!wanted) return false;
  for (const FoundDate& found : parse_model_date(text, input.date, zone)) {
    const auto day = timestamp_to_civil(found.at, zone);
    if (day && day->local.year == wanted->local.year && day->local.month == wanted->local.month &&
        day->local.day == wanted->local.day) {
      return true;
    }
  }
  return false;
}

// The first text is tested and kept whole, ahead of the body's sentences, which follow in their
// own order.
std::vector<std::string> sentences_mentioning_date(core::Instant at, std::string_view first, std::string_view body,
                                                   const DetectionInput& input, const date::time_zone* zone) {
  std::vector<std::string> out;
  // Without a local day no sentence could match, so the body isn't split or parsed.
  if (!timestamp_to_civil(at, zone)) return out;
  if (parse_rule_date(input, zone, at, first)) out.emplace_back(first);
  for (std::string& sentence : split_sentences(body)) {
    if (parse_rule_date(input, zone, at, sentence)) out.push_back(std::move(sentence));
  }
  return out;
}

std::optional<std::string> first_group(const Regex& pattern, std::string_view text) {
  const auto m = pattern.find(text);
  if (!m || !m->has_group(1)) return std::nullopt;
  return std::string(core::trim(m->group(1)));
}

// A labelled code wins if it has at least 6 digits; otherwise a 1Z code anywhere in the text is
// tried. "Tracking: ABCDEFGH12" has 2 digits and so falls through to that second search.
std::optional<std::string> find_tracking_number(std::string_view text) {
  if (auto labelled = first_group(tracking_labelled_pattern(), text); labelled && ascii_digit_count(*labelled) > 5) {
    return labelled;
  }
  return first_group(ups_tracking_pattern(), text);
}

// Results keep the order of names, because first_matching_name pairs the two lists by index.
// Escaping makes punctuation in a name match literally.
std::vector<std::unique_ptr<Regex>> word_patterns(std::span<const std::string_view> names) {
  std::vector<std::unique_ptr<Regex>> out;
  out.reserve(names.size());
  for (const std::string_view name : names) {
    out.push_back(std::make_unique<Regex>("\\b" + Regex::escape(name) + "\\b"));
  }
  return out;
}

// The order of names decides, not the position in the text: with two names present, the one listed
// earlier is returned.
std::optional<std::string> first_matching_name(std::span<const std::string_view> names,
                                               const std::vector<std::unique_ptr<Regex>>& patterns,
                                               std::string_view text) {
  for (std::size_t i = 0; i < names.size() && i < patterns.size(); ++i) {
    if (patterns[i] && patterns[i]->ok() && patterns[i]->search(text)) return std::string(names[i]);
  }
  return std::nullopt;
}

std::optional<std::string> find_carrier(std::string_view text) {
  static const std::vector<std::unique_ptr<Regex>> patterns = word_patterns(CARRIERS);
  return first_matching_name(CARRIERS, patterns, text);
}

bool is_receipt(const DetectionText& text) { return receipt_pattern().search(text.lowered); }

// One money word in the subject or extra is enough. The body needs more: a bank phrase and a word
// of movement in the same sentence, as in "A transfer has reached your bank", so that two
// unrelated sentences don't add up to a notice.
bool is_money_notice(const DetectionText& text, std::string_view extra) {
  std::string head = text.subject;
  // The line break keeps the end of the subject and the start of extra from joining into a phrase
  // such as "bank transfer".
  head += '\n';
  head += extra;
  if (money_words_pattern().search(lower(head))) return true;
  for (const std::string& sentence : split_sentences(text.body)) {
    const std::string lowered = lower(sentence);
    if (bank_account_pattern().search(lowered) && money_moving_pattern().search(lowered)) return true;
  }
  return false;
}

}  // namespace qm::intel::detection
