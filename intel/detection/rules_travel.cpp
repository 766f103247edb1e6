// Flights, trains and stays from the text of booking mails.
#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/rules.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::Regex;

// Compared with the lowered text, so entries must be in lower case. A hit merely lets the flight
// rule go on; a line still needs a flight number, a date and a time to give an item.
constexpr std::array<std::string_view, 13> FLIGHT_WORDS{
    "flight", "boarding", "departure", "departs", "e-ticket",       "eticket",  "itinerary",
    "airline", "airways", "check-in opens", "baggage", "terminal", "your trip"};
// Broad words are affordable here because the stay rule also needs a check-in line with a date.
constexpr std::array<std::string_view, 15> STAY_WORDS{"hotel", "stay",  "reservation", "booking",  "nights",
                                                      "night", "room",  "apartment",   "suites",   "inn",
                                                      "hostel", "airbnb", "property",  "host",     "guests"};
// Entries must be in lower case, since the pattern built from them is searched in the lowered
// text. They are escaped there, so an entry is plain text and not a pattern.
constexpr std::array<std::string_view, 22> TRAIN_WORDS{
    "train", "rail",  "railway", "platform", "coach", "carriage", "eurostar",  "amtrak", "sncf", "deutsche bahn",
    "trenitalia", "renfe", "lner", "avanti", "gwr", "irctc", "trainline", "ouigo", "italo", "\u00f6bb", "sbb",
    "via rail"};
// Written as they are to be shown, because the name found becomes the carrier of the trip. The
// patterns made from this list are passed along with it, so both must come from the same array.
constexpr std::array<std::string_view, 23> RAIL_OPERATORS{
    "Eurostar", "Amtrak", "SNCF",  "TGV", "Ouigo", "Deutsche Bahn", "ICE", "Trenitalia", "Frecciarossa", "Italo",
    "Renfe",    "AVE",    "LNER",  "Avanti West Coast", "GWR", "ScotRail", "Southeastern", "Thameslink",
    "\u00d6BB", "SBB",    "NS",    "VIA Rail", "IRCTC"};
// Pairs that fit the shape of an airline code but are common in other text: without the list "Q3
// 2026" would read as flight 2026 of Q3. Capitals are enough, as the pattern matches no small
// letters.
constexpr std::array<std::string_view, 17> NOT_AIRLINE_CODES{"Q1", "Q2", "Q3", "Q4", "H1", "H2", "FY", "AM", "PM",
                                                             "NO", "ID", "PO", "TO", "AT", "ON", "IN", "OR"};
// All have six letters, the one length at which a word without digits passes as a reference.
// "BOOKING STATUS" would otherwise give "STATUS", with "BOOKING" taken as the label.
constexpr std::array<std::string_view, 3> NOT_REFERENCES{"NUMBER", "DETAIL", "STATUS"};

// Two characters with at least one letter among them, then one to four digits: "BA 117" gives "BA"
// and "117". Case matters, which keeps "at 10" out. As with the other pattern functions here, the
// expression is compiled on the first call and shared afterwards.
const Regex& flight_number_pattern() {
  static const Regex re("\\b([A-Z][A-Z0-9]|[0-9][A-Z])\\s?(\\d{1,4})\\b");
  return re;
}
// The number must follow the word "train" or one of the named services, since bare digits would
// match nearly anything in a booking. The words match in any case, but a letter after the digits
// must be a capital.
const Regex& train_number_pattern() {
  static const Regex re(
      "(?i:\\btrain\\s*(?:no\\.?|number|#)?|\\b(?:eurostar|amtrak|ice|tgv|avanti|lner|italo|frecciarossa|ave))\\s*"
      "[:#]?\\s*(\\d{2,5}[A-Z]?)\\b");
  return re;
}
// The label matches in any case while the reference must be capitals or digits, so ordinary words
// after "booking" are not taken. Grouped digits such as "1234 567 890" need their own branch
// because the other one allows no spaces.
const Regex& booking_reference_pattern() {
  static const Regex re(
      "(?i:\\b(?:booking reference|booking ref\\.?|booking code|booking number|booking no\\.?|booking|"
      "confirmation (?:code|number|no\\.?|#)|confirmation|reservation (?:code|number|no\\.?)|record locator|pnr|"
      "itinerary (?:number|no\\.?))\\b)\\s*(?i:is)?\\s*[:#]?\\s*(\\d{3,4}(?: \\d{3}){1,3}\\b|[A-Z0-9]{5,8}\\b)");
  return re;
}
// The word "to" needs white space on both sides, so the letters inside a place name do not split
// it. Arrows need none.
const Regex& route_arrow_pattern() {
  static const Regex re("(?i)\\s*(?:\u2192|->|\u27f6|\u2794)\\s*|\\s+to\\s+");
  return re;
}
// The group repeats, so "Outbound: Flight London" loses both labels in one match.
const Regex& leg_labels_pattern() {
  static const Regex re(
      "^(?i:(outbound|return|inbound|departure|departs|depart|arrival|arrives|arrive|from|flight|train|journey|"
      "leg \\d+)\\b:?\\s*)+");
  return re;
}
const Regex& code_in_parens_pattern() {
  static const Regex re("\\(([A-Z]{3})\\)");
  return re;
}
const Regex& bare_code_pattern() {
  static const Regex re("^[A-Z]{3}$");
  return re;
}
const Regex& check_in_pattern() {
  static const Regex re("(?i)\\bcheck[- ]?in\\b");
  return re;
}
const Regex& check_out_pattern() {
  static const Regex re("(?i)\\bcheck[- ]?out\\b");
  return re;
}
// Has no case flag because it is searched in the lowered text. At most two digits are taken, and
// "100 nights" does not match at all instead of being read as a shorter stay.
const Regex& nights_pattern() {
  static const Regex re("\\b(\\d{1,2})\\s+nights?\\b");
  return re;
}
// Quotes mark where the name ends, so it may hold commas and full stops, which would end an
// unquoted one.
const Regex& stay_name_quoted_pattern() {
  static const Regex re(
      "(?i:\\b(?:stay|staying|booking|reservation|room|booked|apartment)\\s+at)\\s+[\u201c\"\u2018']"
      "([^\u201d\"\u2019'\\n]{3,60})[\u201d\"\u2019']");
  return re;
}
// Without quotes the name must begin with a capital and ends at a comma, a full stop or a line
// end: "stay at Casa do Rio, Lisbon" gives "Casa do Rio", and "stay at our hotel" gives nothing.
const Regex& stay_name_pattern() {
  static const Regex re("(?i:\\b(?:stay|staying|reservation|booking)\\s+at)\\s+([A-Z][^,.\\n]{2,50})");
  return re;
}
// Joins the list into one expression of whole words, so "rail" is not found in "trail".
const Regex& train_words_pattern() {
  static const Regex re([] {
    std::string pattern = "\\b(?:";
    for (std::size_t i = 0; i < TRAIN_WORDS.size(); ++i) {
      if (i) pattern += '|';
      pattern += Regex::escape(TRAIN_WORDS[i]);
    }
    return pattern + ")\\b";
  }());
  return re;
}

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The middle dot is also what parse_travel_line writes where it cut something out. Without it
// here, the words on either side of a removed date or time would run together into one place.
bool is_place_separator(char32_t c) {
  return c == U'\u00b7' || c == U'\u2022' || c == U'|' || c == U',' || c == U';';
}

// The pieces of `text` between route separators.
std::vector<std::string_view> split_route(std::string_view text) {
  // The tail is added after the loop even when it is empty, so there is at least one piece and
  // callers may use front() and back() without a check.
  std::vector<std::string_view> out;
  std::size_t piece = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (is_place_separator(core::decode_utf8(text, pos))) {
      out.push_back(text.substr(piece, here - piece));
      piece = pos;
    }
  }
  out.push_back(text.substr(piece));
  return out;
}

std::optional<std::string> nonempty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Walks characters and not bytes, so numerals outside ASCII can count too.
bool has_numeric_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_numeric_char(core::decode_utf8(text, pos))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> find_booking_reference(std::string_view text) {
  std::optional<std::string> found;
  // Returning true moves on to the next match and false ends the search, so a refused candidate
  // does not hide a good one later in the text.
  booking_reference_pattern().for_each(text, [&](const core::RegexMatch& m) {
    const std::string_view candidate = m.group(1);
    if (!has_ascii_digit(candidate) && candidate.size() != 6) return true;
    if (is_one_of(candidate, NOT_REFERENCES)) return true;
    found = std::string(candidate);
    return false;
  });
  return found;
}

// The order of the steps matters: labels go first, then the code in parentheses, and only then are
// the ends trimmed, because removing the code can leave a space or a dash at the end. `trimmed`
// points into `text`, which must not change after that.
std::optional<core::Place> parse_place(std::string_view side) {
  std::string text(side);
  if (const auto m = leg_labels_pattern().find(text)) text.erase(m->start(), m->end() - m->start());
  std::optional<std::string> code;
  if (const auto m = code_in_parens_pattern().find(text)) {
    code = std::string(m->group(1));
    text.erase(m->start(), m->end() - m->start());
  }
  const std::string_view trimmed = core::trim_if(std::string_view(text), [](char32_t c) {
    return core::is_white_space(c) || c == U':' || c == U'-' || c == U'\u2013';
  });
  // Tried on the trimmed text and only when no code stood in parentheses; "LHR" alone then becomes
  // both the name and the code.
  if (!code && bare_code_pattern().search(trimmed)) code = std::string(trimmed);
  bool has_letter = false;
  for (std::size_t pos = 0; pos < trimmed.size() && !has_letter;) {
    has_letter = core::is_alphabetic(core::decode_utf8(trimmed, pos));
  }
  // Counted in characters, so accented letters do not use up the limit faster. Longer text is
  // refused, not cut.
  if (!has_letter || core::char_count(trimmed) > 40) return std::nullopt;
  return core::Place{std::string(trimmed), code};
}

// Needs a date and at least one time, otherwise there is no leg; the places are optional and are
// left to the caller to require. `number_span` holds byte offsets into the whole line. They stay
// valid for the shortened one, which is a prefix of it.
std::optional<TravelLine> parse_travel_line(std::string_view whole_line, core::Instant message_date,
                                            const date::time_zone* zone,
                                            std::optional<std::pair<std::size_t, std::size_t>> number_span) {
  // A line of a booking is short; a line of megabytes (a table flattened to one line) is read
  // up to the bound, so one line costs at most that much.
  const std::string_view line = whole_line.substr(0, core::next_char_boundary(whole_line, max_travel_line_bytes));
  const auto dates = parse_model_date(line, message_date, zone);
  if (dates.empty()) return std::nullopt;
  const FoundDate& day = dates.front();
  // The first time found is the departure and the second the arrival. Further times are not used,
  // but they are still cut out below so that they cannot end up in a place name.
  const auto times = find_times_of_day(line);
  if (times.empty()) return std::nullopt;
  TravelLine out;
  const auto start = at_time_of_day(day.at, times[0].hour, times[0].minute, zone);
  if (!start) return std::nullopt;
  out.start = *start;
  if (times.size() >= 2) {
    auto end = at_time_of_day(day.at, times[1].hour, times[1].minute, zone);
    // With 21:40 and 00:55 on 12 March, the end first falls before the start and then moves to 13
    // March 00:55. If the arrival cannot be worked out, the leg is kept with its start alone.
    if (end && *end < out.start) {
      // Landing after midnight: the next calendar day.
      const auto civil = timestamp_to_civil(*end, zone);
      end = civil ? add_calendar_days(*civil, 1) : std::nullopt;
    }
    out.end = end;
  }

  // Cut the date, the times and the number out of the line, the last first.
  std::vector<std::pair<std::size_t, std::size_t>> spans{{day.start, day.end}};
  for (const FoundTime& t : times) spans.emplace_back(t.start, t.end);
  if (number_span) spans.push_back(*number_span);
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Which spans are cut is decided walking from the end of the line (a span reaching past the
  // start of the one cut after it stays); the cut line is then written in one pass from the
  // front, so a line of many times costs its length, not its length for every time.
  std::vector<std::pair<std::size_t, std::size_t>> taken;
  std::optional<std::size_t> previous_start;
  for (const auto& [from, to] : spans) {
    // The number was found in the whole line, so its span can lie past the bound that shortened
    // `line`.
    if (from > to || to > line.size()) continue;
    // For "LH 12 March 2026" with the number at 0 to 5, the date from 3 on is cut first; the
    // number reaches past 3 and stays. This keeps the taken spans apart from each other.
    if (previous_start && to > *previous_start) continue;
    taken.emplace_back(from, to);
    previous_start = from;
  }
  std::string cut;
  // The separator is four bytes in UTF-8, a space, two bytes for the dot and a space, so this is
  // an upper bound and the string need not grow.
  cut.reserve(line.size() + 4 * taken.size());
  std::size_t copied = 0;
  // `taken` runs from the end of the line to its front, so it is walked backwards. As the spans do
  // not overlap, span->first is never below `copied` and the subtraction cannot wrap.
  for (auto span = taken.rbegin(); span != taken.rend(); ++span) {
    cut.append(line.substr(copied, span->first - copied)).append(" \u00b7 ");
    copied = span->second;
  }
  cut.append(line.substr(copied));

  const auto arrow = route_arrow_pattern().find(cut);
  // A line without a route still gives its times. The flight rule accepts that, while the train
  // rule asks for a destination.
  if (!arrow) return out;
  const std::string_view cut_view = cut;
  // The places are the pieces next to the arrow: the last one before it and the first one after
  // it. In "Frankfurt to Lisbon, 09:15" the comma ends the destination.
  const auto before = split_route(cut_view.substr(0, arrow->start()));
  const auto after = split_route(cut_view.substr(arrow->end()));
  out.from = parse_place(before.back());
  out.to = parse_place(after.front());
  return out;
}

// Pattern and date must be on the same line; a matching line without a date is passed over and the
// search goes on. The time is returned apart from the date, so the caller can tell a day without a
// time from one at midnight.
std::optional<DatedLine> find_dated_line(const std::vector<std::string>& lines, const Regex& pattern,
                                         core::Instant message_date, const date::time_zone* zone) {
  for (const std::string& line : lines) {
    if (!pattern.search(line)) continue;
    const auto dates = parse_model_date(line, message_date, zone);
    if (dates.empty()) continue;
    DatedLine out{dates.front().at, std::nullopt};
    const auto times = find_times_of_day(line);
    if (!times.empty()) out.time = times.front();
    return out;
  }
  return std::nullopt;
}

// Each line gives at most one flight, so an outbound and a return line become two items. The
// booking reference is searched once in the whole mail and shared by them.
std::vector<core::DetectedItem> flight_rule(const DetectionText& text, const DetectionInput& input,
                                            const date::time_zone* zone) {
  std::vector<core::DetectedItem> out;
  if (!any_word_in(text.lowered, FLIGHT_WORDS)) return out;
  const auto reference = find_booking_reference(combined_text(text));
  for (const std::string& line : text.lines) {
    std::optional<std::string> number;
    std::pair<std::size_t, std::size_t> span;
    flight_number_pattern().for_each(line, [&](const core::RegexMatch& m) {
      // Goes on along the same line, so a refused pair such as "Q3" does not hide a real flight
      // number after it.
      if (is_one_of(m.group(1), NOT_AIRLINE_CODES)) return true;
      number = std::string(m.group(1)) + std::string(m.group(2));
      span = {m.start(), m.end()};
      return false;
    });
    if (!number) continue;
    const auto leg = parse_travel_line(line, input.date, zone, span);
    if (!leg) continue;
    core::DetectedItem item = new_rule_item(core::DetectedKind::flight, input);
    item.title = leg->to ? "Flight to " + leg->to->name + " (" + *number + ")" : "Flight " + *number;
    item.start = leg->start;
    item.end = leg->end;
    core::Travel travel;
    travel.number = number;
    travel.carrier = nonempty(input.sender.name);
    travel.from = leg->from;
    travel.to = leg->to;
    travel.confirmation = reference;
    item.travel = std::move(travel);
    // Comes after the title, times and travel are filled in, as in the other two rules; a new
    // field should be set before this call.
    finish_rule_item(item, input, zone);
    out.push_back(std::move(item));
  }
  return out;
}

// Unlike a flight, a train needs no number, so the destination is required instead: a line with
// just a date and a time would be too little.
std::vector<core::DetectedItem> train_rule(const DetectionText& text, const DetectionInput& input,
                                           const date::time_zone* zone) {
  static const std::vector<std::unique_ptr<Regex>> operator_patterns = word_patterns(RAIL_OPERATORS);
  std::vector<core::DetectedItem> out;
  if (!train_words_pattern().search(text.lowered)) return out;
  const std::string combined = combined_text(text);
  const auto reference = find_booking_reference(combined);
  const auto rail_operator = first_matching_name(RAIL_OPERATORS, operator_patterns, combined);
  for (const std::string& line : text.lines) {
    std::optional<std::string> number;
    std::optional<std::pair<std::size_t, std::size_t>> span;
    if (const auto m = train_number_pattern().find(line)) {
      number = std::string(m->group(1));
      span = std::pair{m->start(), m->end()};
    }
    const auto leg = parse_travel_line(line, input.date, zone, span);
    // Keeps out lines such as "Train 23 Oct 2026 08:10 Paris London", where nothing marks the
    // route.
    if (!leg || !leg->to) continue;
    core::DetectedItem item = new_rule_item(core::DetectedKind::train, input);
    item.title = "Train to " + leg->to->name;
    if (number) item.title += " (" + *number + ")";
    item.start = leg->start;
    item.end = leg->end;
    core::Travel travel;
    travel.number = number;
    // A rail operator named anywhere in the mail goes before the sender, and the sender's name is
    // the fallback.
    travel.carrier = rail_operator ? rail_operator : nonempty(input.sender.name);
    travel.from = leg->from;
    travel.to = leg->to;
    travel.confirmation = reference;
    item.travel = std::move(travel);
    finish_rule_item(item, input, zone);
    out.push_back(std::move(item));
  }
  return out;
}

// Gives at most one stay. The check-in must be a dated line; the check-out is either a dated line
// too or is counted from the number of nights.
std::vector<core::DetectedItem> stay_rule(const DetectionText& text, const DetectionInput& input,
                                          const date::time_zone* zone) {
  if (!any_word_in(text.lowered, STAY_WORDS)) return {};
  const auto check_in = find_dated_line(text.lines, check_in_pattern(), input.date, zone);
  if (!check_in) return {};
  auto check_out = find_dated_line(text.lines, check_out_pattern(), input.date, zone);
  if (!check_out) {
    const auto nights_text = first_group(nights_pattern(), text.lowered);
    if (!nights_text) return {};
    int nights = 0;
    // The pattern allows two digits at most, so the sum stays within 99. Each byte is checked
    // before the subtraction turns it into a value.
    for (const char c : *nights_text) {
      if (c < '0' || c > '9') return {};
      nights = nights * 10 + (c - '0');
    }
    const auto civil = timestamp_to_civil(check_in->date, zone);
    const auto out_date = civil ? add_calendar_days(*civil, nights) : std::nullopt;
    if (!out_date) return {};
    check_out = DatedLine{*out_date, std::nullopt};
  }
  // Compares the days without their times. The strict comparison refuses a check-out on the day of
  // check-in, and with it "0 nights".
  if (!(check_in->date < check_out->date)) return {};

  // Pieces of the subject: after its last colon, split at commas, without numbers.
  const std::string cleaned = clean_subject(text.subject);
  std::string_view rest = cleaned;
  // "Your reservation: Hotel Aurora, Lisbon" leaves "Hotel Aurora, Lisbon", which the loop splits
  // into two pieces. `rest` points into `cleaned`, so that string must outlive the loop.
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) rest = rest.substr(colon + 1);
  std::vector<std::string> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t comma = rest.find(',', from);
    const std::string_view piece = core::trim(rest.substr(from, comma == std::string_view::npos ? rest.npos : comma - from));
    // Pieces with numerals are likely dates or numbers of the booking and not names, so they are
    // dropped along with empty and overlong ones.
    if (!piece.empty() && !has_numeric_char(piece) && core::char_count(piece) <= 60) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }

  const std::string combined = combined_text(text);
  std::string name;
  std::optional<std::string> location;
  // Sources for the name go from the most to the least exact: a quoted name, a capitalised one
  // after "at", the subject, then the sender.
  if (auto quoted = first_group(stay_name_quoted_pattern(), combined)) {
    name = *quoted;
    for (const std::string& piece : pieces) {
      // The subject often repeats the name, so the first piece that differs from it becomes the
      // location.
      if (piece != name) {
        location = piece;
        break;
      }
    }
  } else if (auto plain = first_group(stay_name_pattern(), combined)) {
    name = *plain;
    if (!pieces.empty()) location = pieces.front();
  } else if (!pieces.empty() && text.subject.find(':') != std::string::npos) {
    // Without a colon the subject is just a phrase such as "Hotel", which is no name for the stay;
    // the last branch then uses it as a location at most.
    name = pieces[0];
    if (pieces.size() > 1) location = pieces[1];
  } else {
    name = input.sender.name.empty() ? "your booking" : input.sender.name;
    if (!pieces.empty()) location = pieces.front();
  }

  core::DetectedItem item = new_rule_item(core::DetectedKind::stay, input);
  item.title = "Stay at " + name;
  item.start = check_in->date;
  if (check_in->time) {
    // If the time cannot be placed on that day, the date set above remains as the start. The end
    // is handled the same way.
    if (auto at = at_time_of_day(check_in->date, check_in->time->hour, check_in->time->minute, zone)) item.start = *at;
  }
  item.end = check_out->date;
  if (check_out->time) {
    if (auto at = at_time_of_day(check_out->date, check_out->time->hour, check_out->time->minute, zone)) item.end = *at;
  }
  // Depends on the check-in alone: a stay from 15:00 with its end counted in nights is not
  // all-day, although the end has no time of its own.
  item.isAllDay = !check_in->time.has_value();
  item.location = location;
  core::Travel travel;
  travel.confirmation = find_booking_reference(combined);
  item.travel = std::move(travel);
  finish_rule_item(item, input, zone);
  return {std::move(item)};
}

}  // namespace qm::intel::detection
