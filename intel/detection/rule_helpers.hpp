#pragma once
// Small operations the text rules and the model-answer checks share: times of day, sentences,
// the sentences that mention a date, first groups, tracking numbers, carriers, and telling
// receipts and money notices from announcements. Pure; patterns compiled once.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.hpp"
#include "core/time.hpp"
#include "intel/detection/detection_input.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::detection {

struct FoundTime {
  std::size_t start = 0;
  std::size_t end = 0;
  unsigned hour = 0;
  unsigned minute = 0;

  friend bool operator==(const FoundTime&, const FoundTime&) = default;
};

// Parcel carriers in the order they are tried ("Amazon Logistics" before "Amazon").
inline constexpr std::array<std::string_view, 30> CARRIERS{
    "Amazon Logistics", "Royal Mail",  "Parcelforce",    "Evri",      "Hermes",     "DPD",
    "Yodel",            "UPS",         "FedEx",          "DHL",       "USPS",       "GLS",
    "Canada Post",      "Australia Post", "PostNL",      "La Poste",  "Colissimo",  "Chronopost",
    "Deutsche Post",    "OnTrac",      "Purolator",      "Correos",   "Poste Italiane", "An Post",
    "Blue Dart",        "Delhivery",   "Ekart",          "India Post", "Japan Post", "Amazon"};

// Patterns shared with the model-answer checks.
const core::Regex& web_address_start_pattern();
const core::Regex& due_or_pay_by_pattern();
const core::Regex& deadline_cue_pattern();
const core::Regex& parcel_words_pattern();

// "7pm", "7:30 PM", "19:30", "noon", "midnight" in text order; impossible times skipped.
std::vector<FoundTime> find_times_of_day(std::string_view text);

// `at`'s civil date in `zone` at hour:minute (the offset before a transition in a gap or
// fold); nothing when it can't be placed.
std::optional<core::Instant> at_time_of_day(core::Instant at, unsigned hour, unsigned minute,
                                            const date::time_zone* zone);

// Sentences: lines split at line breaks, and after ". ! ?" followed by white space and a
// capital A-Z, a digit or an opening double quote. Trimmed, empty ones left out.
std::vector<std::string> split_sentences(std::string_view text);

// Whether `text` mentions `at`: one of its dates (relative to the message date) falls on the
// same calendar day as `at` in `zone`. Dates in text are midnight or the message's time of
// day while the compared instants carry their own times, so only the days are compared.
bool parse_rule_date(const DetectionInput& input, const date::time_zone* zone, core::Instant at,
                     std::string_view text);

// `first` when it mentions `at`, then each sentence of `body` that does.
std::vector<std::string> sentences_mentioning_date(core::Instant at, std::string_view first, std::string_view body,
                                                   const DetectionInput& input, const date::time_zone* zone);

// The first match's first group, trimmed of white space; nothing when the pattern matches
// nowhere or the group took no part.
std::optional<std::string> first_group(const core::Regex& pattern, std::string_view text);

// A labelled tracking value with more than 5 ASCII digits, else a UPS "1Z" number.
std::optional<std::string> find_tracking_number(std::string_view text);

// One case-sensitive whole-word pattern per name.
std::vector<std::unique_ptr<core::Regex>> word_patterns(std::span<const std::string_view> names);
// The first name, in list order, whose pattern matches `text`.
std::optional<std::string> first_matching_name(std::span<const std::string_view> names,
                                               const std::vector<std::unique_ptr<core::Regex>>& patterns,
                                               std::string_view text);

std::optional<std::string> find_carrier(std::string_view text);

// A receipt or payment confirmation, read from the lower-cased text.
bool is_receipt(const DetectionText& text);
// Money coming in (payout, refund, transfer): money words in the subject or `extra`, or a
// body sentence naming a bank account and money on the move.
bool is_money_notice(const DetectionText& text, std::string_view extra);

}  // namespace qm::intel::detection
