#pragma once
// Prompt building blocks shared by the model jobs: the records a conversation is handed over
// in, dates and times as prompts write them, the language sentence and the writing-style
// paragraph, the JSON tools of structured requests (the reply's object, the compact schema
// text, relaxed schemas), cited answers and the usage-tally key readers. Pure functions.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/time.hpp"
#include "intel/ai/errors.hpp"

namespace qm::intel::ai {

struct PromptMessage {
  std::string id;
  std::string fromName;
  std::vector<std::string> paragraphs;
  std::string snippet;
  core::Instant date;
  bool isFromMe = false;
};

struct PromptThread {
  std::string subject;
  std::vector<PromptMessage> messages;  // oldest first
};

// Keeps, in order, the messages dated at or after `since`.
std::vector<PromptMessage> retain_messages_since(std::vector<PromptMessage> messages, core::Instant since);

// The conversation as prompts show it: each message's own words (quoted replies, forwarded
// parts and phone footers cut by the detection library's strip_quoted_text), newest kept
// always, 2,500 characters of body per message, about 9,000 in all, oldest first.
std::string thread_prompt_text(const PromptThread& thread, const date::time_zone* zone, DateStyle style);
// "Mar 5, 2025" (style 0) or "5 Mar 2025".
std::string short_date_text(core::Instant at, const date::time_zone* zone, DateStyle style);
// "9:05" (style 1), "2:30 PM" with a narrow no-break space (0, 2), "2:30 pm" (3).
std::string time_text(unsigned hour, unsigned minute, DateStyle style);
std::string month_abbreviation(unsigned month);
// "Wednesday, 5 March 2025".
std::string prompt_date_text(core::Instant at, const date::time_zone* zone);

std::optional<std::string> language_display_name(std::string_view tag);
// "\nWrite <what> in <language>." or empty.
std::string language_instruction(std::string_view what, std::string_view tag);
std::string style_guide_text(std::string_view instructions, std::string_view name, std::string_view task);

// The JSON object from the reply's first "{" to its last "}", or nothing.
std::optional<core::json::Value> extract_json_object(std::string_view reply);
// Compact JSON with keys in UTF-16 order, "\/" for the solidus, lower-case \u00XX escapes.
std::string json_to_text(const core::json::Value& value);
// The schema without "maxItems" and without a "minItems" of 2 or more, at every depth.
core::json::Value relax_schema(const core::json::Value& schema);

struct CitedAnswer {
  std::string answer;
  std::vector<std::uint64_t> sources;
  bool answered = false;
  friend bool operator==(const CitedAnswer&, const CitedAnswer&) = default;
};
// `email_numbers`: the "[n]" each email given to the model carried.
CitedAnswer read_cited_answer(bool answered, std::string answer, const std::vector<std::uint64_t>& sources,
                              std::span<const std::uint64_t> email_numbers);

// Feature index 0-8 of a key, 9 for any other text.
std::uint8_t ai_feature_from_key(std::string_view key);
std::uint8_t tally_key_feature(std::string_view key);
std::uint64_t tally_entry_count(std::uint64_t sum, std::string_view key, std::uint32_t count,
                                std::span<const AiFeature> features, const std::optional<CloudProvider>& provider);

}  // namespace qm::intel::ai
