// Tasks from requests with a deadline, bills with a due date, and meetings with a date and a
// time, read sentence by sentence.
#include <array>

#include "core/unicode.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/meeting_links.hpp"
#include "intel/detection/rules.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::Regex;

// Compared with the lowered text, so entries must be lower case.
constexpr std::array<std::string_view, 3> BILL_WORDS{"invoice", "your bill", "payment due"};

// A request is a sentence of ordinary length. The request pattern tries every "please" as a
// start and reads to the end of the sentence from each, so a long sentence with many of
// them would cost its length squared; longer sentences are not read as requests.
constexpr std::size_t max_request_sentence_bytes = 600;

// Group 1 is the action and group 2 the deadline, up to the end of the sentence. "Could you please
// send the report by Friday?" gives "send the report" and "Friday?". The action is matched lazily,
// so it ends at the first deadline word that has text after it.
const Regex& ask_by_pattern() {
  static const Regex re(
      "(?i)\\b(?:could you(?: please)?|can you(?: please)?|would you(?: please)?|will you|please|kindly|i need you "
      "to|we need you to|need you to|make sure (?:to|you)|remember to|don't forget to|do not forget "
      "to)\\s+(.+?)\\s+(?:by|before|no later than|until)\\s+(.+)$");
  return re;
}
// Removes the "due" left behind by "send the report, due by Friday", together with its comma.
const Regex& due_suffix_pattern() {
  static const Regex re("(?i)[,;]?\\s*\\bdue$");
  return re;
}
// Anchored at the start, so it must run on the trimmed action. It rejects phrases that open like a
// request but ask for no work, such as "find attached".
const Regex& not_a_task_pattern() {
  static const Regex re(
      "(?i)^(find|see|note|let (me|us) know|feel free|do not reply|don't reply|reply|contact|call us|allow|expect|keep "
      "in mind)\\b");
  return re;
}
// Case-sensitive, so the capitals "US" are not replaced by the sender's name.
const Regex& me_us_pattern() {
  static const Regex re("\\b(me|us)\\b");
  return re;
}
const Regex& bill_due_pattern() {
  static const Regex re("(?i)\\bdue\\b|\\bpay(?:ment)? by\\b");
  return re;
}
// The number must be at least three characters long and start with a capital or a digit, so
// "invoice for" gives none.
const Regex& invoice_number_pattern() {
  static const Regex re("(?i:\\binvoice)\\s*(?i:no\\.?|number|#)?\\s*([A-Z0-9][A-Z0-9-]{2,})");
  return re;
}
// The currency may stand before or after the amount. The number has to end in a digit, which
// leaves the sentence's full stop out: "$1,250.00." gives "$1,250.00". It needs at least two
// digits.
const Regex& amount_pattern() {
  static const Regex re(
      "((?:[\u20ac$\u00a3\u20b9\u00a5]|\\b(?:USD|EUR|GBP|INR|JPY|AUD|CAD|CHF|SGD|AED|Rs\\.?))\\s?\\d[\\d.,]*\\d|"
      "\\d[\\d.,]*\\d\\s?(?:[\u20ac$\u00a3\u20b9\u00a5]|\\b(?:USD|EUR|GBP|INR)\\b))");
  return re;
}
const Regex& meeting_word_pattern() {
  static const Regex re(
      "(?i)\\b(meeting|call|sync|review|catch-up|catch up|1:1|interview|appointment|demo|standup|stand-up)\\b");
  return re;
}
const Regex& past_tense_pattern() {
  static const Regex re("(?i)\\b(yesterday|last|earlier|was|were|had|went)\\b");
  return re;
}
// Decides which time in a sentence counts: "moved from 3pm to 4pm" starts at 4pm, the last one
// named.
const Regex& reschedule_pattern() {
  static const Regex re(
      "(?i)\\b(move|moved|moving|reschedule|rescheduled|push|pushed|shift|shifted|change|changed|bring|brought)\\b");
  return re;
}

// The two ranges cover dashes, curly quotes, bullets and similar marks. U+2028 and U+2029 lie
// between them and are white space, which `trim_punctuation` tests separately.
bool is_task_punctuation(char32_t c) {
  switch (c) {
    case U'!': case U'"': case U'#': case U'%': case U'&': case U'\'': case U'(': case U')': case U'*':
    case U',': case U'-': case U'.': case U'/': case U':': case U';': case U'?': case U'[': case U'\\':
    case U']': case U'_': case U'{': case U'}': case U'\u00a1': case U'\u00a7': case U'\u00ab':
    case U'\u00b6': case U'\u00b7': case U'\u00bb': case U'\u00bf': case U'@':
      return true;
    default:
      return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E);
  }
}

// Only the space separates words, and a run of spaces counts once.
std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (const char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

std::string first_word(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size() && name[pos] == ' ') ++pos;
  // A name made only of spaces comes back unchanged, which is why callers test for a non-space
  // character as well as for empty.
  if (pos == name.size()) return std::string(name);
  const std::size_t end = name.find(' ', pos);
  return std::string(name.substr(pos, end == std::string_view::npos ? name.npos : end - pos));
}

std::string trim_punctuation(std::string_view text) {
  return std::string(
      core::trim_if(text, [](char32_t c) { return core::is_white_space(c) || is_task_punctuation(c); }));
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t pos = 0;
  // Moves `pos` past the whole first character, so a multi-byte letter is upper-cased intact:
  // "über" becomes "Über".
  core::decode_utf8(text, pos);
  return core::to_upper(text.substr(0, pos)) + std::string(text.substr(pos));
}

core::DetectedItem make_task_item(std::string title, core::Instant due, bool all_day, const DetectionInput& input,
                                  const date::time_zone* zone) {
  core::DetectedItem item = new_rule_item(core::DetectedKind::task, input);
  item.title = std::move(title);
  item.start = due;
  item.isAllDay = all_day;
  finish_rule_item(item, input, zone);
  return item;
}

// Each request that passes the checks becomes its own task, in body order. Bulk mail and receipts
// are turned away first, since both use "please" without asking the reader for work.
std::vector<core::DetectedItem> ask_by_rule(const DetectionText& text, const DetectionInput& input,
                                            const date::time_zone* zone) {
  std::vector<core::DetectedItem> out;
  if (input.isBulk || is_receipt(text)) return out;
  const std::string first_name = first_word(input.sender.name);
  for (const std::string& sentence : split_sentences(text.body)) {
    if (sentence.size() > max_request_sentence_bytes) continue;
    const auto m = ask_by_pattern().find(sentence);
    if (!m) continue;
    const std::string_view deadline = m->group(2);
    const auto dates = parse_model_date(deadline, input.date, zone);
    if (dates.empty()) continue;
    // The task starts as all-day on the first date in the deadline. A time such as "Friday 5pm"
    // makes it due at 17:00 that day; if that time can't be placed, the all-day date stands.
    core::Instant due = dates.front().at;
    bool all_day = true;
    if (const auto times = find_times_of_day(deadline); !times.empty()) {
      if (auto at = at_time_of_day(due, times.front().hour, times.front().minute, zone)) {
        due = *at;
        all_day = false;
      }
    }
    std::string action = trim_punctuation(m->group(1));
    // Runs before the word count so that a trailing "due" does not count as a word.
    if (const auto suffix = due_suffix_pattern().find(action)) action.erase(suffix->start(), suffix->end() - suffix->start());
    if (not_a_task_pattern().search(action)) continue;
    // "send me the file" becomes "send Anna the file" when the sender's first name is Anna.
    // Without a usable name the pronoun stays.
    if (!first_name.empty() && first_name.find_first_not_of(' ') != std::string::npos) {
      action = me_us_pattern().replace_all(action, first_name);
    }
    const std::size_t words = word_count(action);
    // More than ten words is too long for a title, and fewer than three characters says nothing.
    if (words > 10 || core::char_count(action) < 3) continue;
    std::string title = capitalize_first(action);
    // A one- or two-word action gets the subject for context: "Please confirm by Friday" under
    // "Re: Team lunch" becomes "Confirm: Team lunch".
    if (words < 3) title += ": " + clean_subject(text.subject);
    out.push_back(make_task_item(std::move(title), due, all_day, input, zone));
  }
  return out;
}

// Gives at most one bill, due on the first date in the first body sentence that has both a due
// phrase and a date. Bulk mail is not checked here; `detect_with_rules` holds that gate.
std::vector<core::DetectedItem> bill_rule(const DetectionText& text, const DetectionInput& input,
                                          const date::time_zone* zone) {
  if (!any_word_in(text.lowered, BILL_WORDS)) return {};
  std::optional<core::Instant> due;
  for (const std::string& sentence : split_sentences(text.body)) {
    if (!bill_due_pattern().search(sentence)) continue;
    const auto dates = parse_model_date(sentence, input.date, zone);
    if (dates.empty()) continue;
    due = dates.front().at;
    break;
  }
  if (!due) return {};
  // The number and the amount may stand in the subject or anywhere in the body, not only in the
  // due sentence.
  const std::string combined = combined_text(text);
  std::string title;
  if (auto number = first_group(invoice_number_pattern(), combined)) {
    title = "Pay invoice " + *number;
  } else {
    title = "Pay " + (input.sender.name.empty() ? std::string("the") : input.sender.name) + " invoice";
  }
  core::DetectedItem item = make_task_item(std::move(title), *due, true, input, zone);
  // Can be set after the key is made because `finish_rule_item` does not read the notes.
  item.notes = first_group(amount_pattern(), combined);
  return {std::move(item)};
}

// Returns the first sentence that has a meeting word, a date and a time and passes the other
// checks. Each failed check moves on to the next sentence, so a past meeting mentioned early does
// not hide a coming one.
std::vector<core::DetectedItem> meeting_rule(const DetectionText& text, const DetectionInput& input,
                                             const date::time_zone* zone) {
  if (is_receipt(text)) return {};
  const std::string first_name = first_word(input.sender.name);
  for (const std::string& sentence : split_sentences(text.body)) {
    const auto word = first_group(meeting_word_pattern(), sentence);
    if (!word) continue;
    if (past_tense_pattern().search(sentence)) continue;
    // Leaves requests with a deadline to `ask_by_rule`, as in "please review the draft by Friday
    // 3pm". The length is tested first so the costly pattern never runs on a long sentence.
    if (sentence.size() <= max_request_sentence_bytes && ask_by_pattern().search(sentence)) continue;
    const auto dates = parse_model_date(sentence, input.date, zone);
    if (dates.empty()) continue;
    const auto times = find_times_of_day(sentence);
    if (times.empty()) continue;
    const core::Instant day = dates.front().at;
    std::optional<core::Instant> start;
    std::optional<core::Instant> end;
    if (reschedule_pattern().search(sentence)) {
      start = at_time_of_day(day, times.back().hour, times.back().minute, zone);
    } else {
      start = at_time_of_day(day, times.front().hour, times.front().minute, zone);
      // A second time is the end only when it is later than the start: "10:00-10:30" gives both,
      // while "3pm or 2pm" keeps 3pm and falls back to the one-hour length.
      if (start && times.size() > 1) {
        const auto second = at_time_of_day(day, times[1].hour, times[1].minute, zone);
        if (second && *second > *start) end = second;
      }
    }
    if (!start) continue;
    if (!end) {
      // Adding the hour can fail, and the sentence is then skipped rather than giving a meeting
      // without an end.
      const auto plus_hour = core::add_seconds(*start, 3600);
      if (!plus_hour) continue;
      end = *plus_hour;
    }
    const std::string lowered_word = lower(*word);
    const std::string title_word = lowered_word == "1:1" ? lowered_word : capitalize_first(lowered_word);
    core::DetectedItem item = new_rule_item(core::DetectedKind::meeting, input);
    // With a usable first name the title reads "Call with Anna", otherwise just "Call".
    item.title = first_name.empty() || first_name.find_first_not_of(' ') == std::string::npos
                     ? title_word
                     : title_word + " with " + first_name;
    item.start = start;
    item.end = end;
    // The link is looked for in the text as written: the body the sentences came from has its
    // web addresses removed.
    const std::string_view body = text.linkedBody ? *text.linkedBody : text.body;
    // The span covers the one local view above, which has to outlive the call.
    item.videoLink = find_meeting_link(std::span<const std::string_view>(&body, 1));
    item.organizer = core::Contact{input.sender.name, input.sender.address};
    finish_rule_item(item, input, zone);
    return {std::move(item)};
  }
  return {};
}

}  // namespace qm::intel::detection
