#pragma once
// The text rules: flights, trains and stays from booking mails, parcels from shipping
// mails, tasks from requests with a deadline, bills with a due date, and meetings with a
// date and a time. `detect_with_rules` runs them in a fixed order with their gates; the
// pieces are exposed for the tests and for the model-answer checks. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/detected_item.hpp"
#include "core/regex.hpp"
#include "intel/detection/detection_input.hpp"
#include "intel/detection/rule_helpers.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::detection {

// The items the text rules find in one message, in rule order: flights, trains (only
// without a flight), a stay, a parcel; then, unless the message is a promotion, a task per
// request with a deadline or else (not for bulk mail) one bill; then, not for bulk mail, one
// meeting.
std::vector<core::DetectedItem> detect_with_rules(const DetectionText& text, const DetectionInput& input,
                                                  const date::time_zone* zone);

// The subject without leading "Re:", "Fwd:", "AW:", "TR:", "SV:" markers, trimmed.
std::string clean_subject(std::string_view subject);

// --- Travel -------------------------------------------------------------------------------

struct TravelLine {
  core::Instant start;
  std::optional<core::Instant> end;
  std::optional<core::Place> from;
  std::optional<core::Place> to;
};

struct DatedLine {
  core::Instant date;
  std::optional<FoundTime> time;
};

// A booking reference ("Booking reference: ABC123", "Confirmation number 1234 567 890").
std::optional<std::string> find_booking_reference(std::string_view text);
// A line with a date and times of day, and a route when it has an arrow or " to ".
// `number_span` is cut out of the route with the date and the times. Only the line's first
// max_travel_line_bytes (to the end of the character there) are read.
inline constexpr std::size_t max_travel_line_bytes = 64 * 1024;
std::optional<TravelLine> parse_travel_line(std::string_view line, core::Instant message_date,
                                            const date::time_zone* zone,
                                            std::optional<std::pair<std::size_t, std::size_t>> number_span);
// One side of a route: "Outbound: London Heathrow (LHR)" is {London Heathrow, LHR}.
std::optional<core::Place> parse_place(std::string_view side);
// The first line the pattern matches that has a date phrase: its first date and time.
std::optional<DatedLine> find_dated_line(const std::vector<std::string>& lines, const core::Regex& pattern,
                                         core::Instant message_date, const date::time_zone* zone);

std::vector<core::DetectedItem> flight_rule(const DetectionText& text, const DetectionInput& input,
                                            const date::time_zone* zone);
std::vector<core::DetectedItem> train_rule(const DetectionText& text, const DetectionInput& input,
                                           const date::time_zone* zone);
std::vector<core::DetectedItem> stay_rule(const DetectionText& text, const DetectionInput& input,
                                          const date::time_zone* zone);

// --- Parcels ------------------------------------------------------------------------------

std::vector<core::DetectedItem> delivery_rule(const DetectionText& text, const DetectionInput& input,
                                              const date::time_zone* zone);

// --- Tasks, bills, meetings ----------------------------------------------------------------

// The first blank-separated word of a name.
std::string first_word(std::string_view name);
// The text without white space and punctuation at both ends ($, + and ~ stay).
std::string trim_punctuation(std::string_view text);
// The first character upper-cased (full mapping), the rest unchanged.
std::string capitalize_first(std::string_view text);
core::DetectedItem make_task_item(std::string title, core::Instant due, bool all_day, const DetectionInput& input,
                                  const date::time_zone* zone);

std::vector<core::DetectedItem> ask_by_rule(const DetectionText& text, const DetectionInput& input,
                                            const date::time_zone* zone);
std::vector<core::DetectedItem> bill_rule(const DetectionText& text, const DetectionInput& input,
                                          const date::time_zone* zone);
std::vector<core::DetectedItem> meeting_rule(const DetectionText& text, const DetectionInput& input,
                                             const date::time_zone* zone);

// The common fields of a rule's item: source, not cancelled; `finish_rule_item` sets the key.
core::DetectedItem new_rule_item(core::DetectedKind kind, const DetectionInput& input);
void finish_rule_item(core::DetectedItem& item, const DetectionInput& input, const date::time_zone* zone);
// The subject, a line feed and the body.
std::string combined_text(const DetectionText& text);
// Whether an entry of `words` is a substring of the lower-cased text.
bool any_word_in(std::string_view lowered, std::span<const std::string_view> words);

}  // namespace qm::intel::detection
