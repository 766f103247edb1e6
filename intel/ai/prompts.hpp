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

namespace qm::intel::ai {

// ---------------------------------------------------------------------------------------
// Written email: a model's draft or rewrite turned into the plain email the compose window
// shows (prompts_written.cpp).

struct WrittenEmail {
  std::string subject;
  std::string body;
  friend bool operator==(const WrittenEmail&, const WrittenEmail&) = default;
};

enum class RewriteStyle : std::uint8_t { shorter, friendlier, moreFormal, fixGrammar };

// The subject line and the laid-out body of everything the model has written so far.
WrittenEmail split_written_email(std::string_view text);
// Greeting and sign-off on their own lines, paragraphs separated, runs of blank lines cut.
std::string lay_out_email_body(std::string_view text);
// Headings and added bold removed; bold lines of `source_draft` kept.
std::string tidy_written_email(std::string_view text, const std::optional<std::string>& source_draft);
// A laid-out body without the closing paragraph it ends with, when that paragraph is only a
// sign-off ("Best,", "Thanks!", "Kind regards,") with or without a name on the line after: the
// draft of a writer whose signature follows it. Any other body comes back as it was.
std::string without_sign_off(std::string body);
std::optional<std::string> strip_bold_markers(std::string_view line);
bool is_list_item_line(std::string_view line);

// A draft as it streams in, piece by piece. email() is always what split_written_email and
// then tidy_written_email (no source draft) give for the whole text so far, but the body is
// settled line by line: the part up to a line that neither the body's start (leading trim,
// lone list marker, greeting) nor its end (trailing trim, closing fence, sign-off, last
// list marker) can still change is laid out and tidied once and kept, and only the lines
// after it are worked on again. A draft without a line break yet is worked on whole.
class WrittenDraft {
 public:
  void append(std::string_view piece) { text_ += piece; }
  const std::string& text() const { return text_; }
  WrittenEmail email();

 private:
  // A stretch of the body from a line start, laid out and tidied, with what joining it to
  // its neighbours needs.
  struct Stretch {
    std::string text;
    bool holds = true;  // false when the result could differ with other text around it
    bool list_line = false;
    std::string first_line;
    std::string last_line;
  };
  static Stretch stretch(std::string_view text, bool start, bool end, bool list_beyond);
  bool find_body();
  bool settle_at(std::string_view body, std::size_t at, Stretch& last);
  WrittenEmail whole() const;

  std::string text_;
  // The subject line, once the first line of the draft is whole, and where the body starts.
  bool body_found_ = false;
  std::string subject_;
  std::size_t body_start_ = 0;
  // Offsets in the body: how far it was read for line starts, and the line starts after the
  // settled part.
  std::size_t scanned_ = 0;
  std::vector<std::size_t> line_starts_;
  // The settled part: the body up to `settled_`, as its first stretch (one result for each
  // answer to "does a list line follow the first line", which decides the lone marker) and
  // the stretches after it.
  bool settled_any_ = false;
  std::size_t settled_ = 0;
  bool list_line_ = false;
  std::string first_text_[2];
  std::string first_last_line_[2];
  bool has_middle_ = false;
  bool middle_gap_[2] = {false, false};
  std::string middle_text_;
  std::string middle_last_line_;
};
std::string rewrite_system_text(RewriteStyle style, std::string_view instructions);

// ---------------------------------------------------------------------------------------
// Rule writing: the "mail_rule" request and the reading and clean-up of its answer
// (prompts_rules.cpp).

struct SuggestedCondition {
  std::string field;
  std::string match;
  std::string value;
  friend bool operator==(const SuggestedCondition&, const SuggestedCondition&) = default;
};

struct RuleSuggestion {
  std::string name;
  std::vector<SuggestedCondition> conditions;
  std::vector<std::string> actions;
  std::string target;
  std::string unsupported;
  bool matchAll = true;
  friend bool operator==(const RuleSuggestion&, const RuleSuggestion&) = default;
};

// Conditions and actions read from one answer, at most; a longer list is cut.
inline constexpr std::size_t max_rule_conditions = 4;
inline constexpr std::size_t max_rule_actions = 3;

// The rule-writing system text with the language sentence.
std::string rule_system_text(std::string_view language);
std::string rule_user_text(std::string_view folders, std::string_view categories, std::string_view request);
core::json::Value schema_string_field(std::string_view description);
// The "mail_rule" schema.
core::json::Value rule_request_prompt();
std::optional<RuleSuggestion> parse_rule_suggestion(const core::json::Value& answer);
std::optional<std::vector<SuggestedCondition>> read_rule_conditions(const core::json::Value& conditions);
std::vector<std::string> keep_requested_actions(const std::vector<std::string>& actions,
                                                std::string_view lowered_request, std::string_view target);
std::vector<SuggestedCondition> keep_useful_conditions(const std::vector<SuggestedCondition>& conditions,
                                                       std::string_view lowered_request, std::string_view note);
// The note of what the rule can't do: the model's own when the request holds it, else the
// notes of the hints the request matches.
std::string final_unsupported_note(std::string_view trimmed_note, std::string_view lowered_request);
// The conditions whose value the user named: the value, or each of its words of three characters
// or more (a domain's top-level ending aside: "com", "co.uk", "example"; any other last label
// counts), occurs as whole words (or before a plural's ending) in the lower-cased request or in
// one of `names` (the folders and categories the model was shown). A value the model made up is
// dropped, also when some of its words are the request's ("bank.attacker") or it is a piece of
// the user's word ("ban"). A value that is only a domain's ending ("com", "co.uk") counts only
// where the request writes it alone, not as the end of a longer domain; a value holding
// invisible or control characters is dropped.
std::vector<SuggestedCondition> keep_named_conditions(const std::vector<SuggestedCondition>& conditions,
                                                      std::string_view lowered_request,
                                                      std::span<const std::string> names);
// The whole clean-up of a suggestion against the user's request and the names the model was
// shown, in order.
RuleSuggestion clean_rule_suggestion(RuleSuggestion suggestion, std::string_view request,
                                     std::span<const std::string> names = {});
bool text_matches_pattern(std::string_view pattern, std::string_view text);

}  // namespace qm::intel::ai
