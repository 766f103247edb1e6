// The rule-writing request: its texts and "mail_rule" schema, the reading of an answer, and
// the clean-up that keeps only what the user's own words ask for.
#include <algorithm>
#include <array>

#include "core/address.hpp"
#include "core/html_anchors.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/prompts.hpp"

namespace qm::intel::ai {

using core::json::Kind;
using core::json::Value;

namespace {

struct ActionHint {
  std::string_view action;
  std::string_view pattern;
  bool target_counts;
};
constexpr std::array<ActionHint, 6> action_hints{{
    {"flag", R"(\b(flag\w*|star|starred|important)\b)", false},
    {"move", R"(\b(move|file|put|folder)\b)", true},
    {"trash", R"(\b(trash|delete|bin|remove|get rid of)\b)", false},
    {"archive", R"(\barchiv)", false},
    {"markread", R"(\bread\b)", false},
    {"category", R"(\b(category|categor|label|tag)\b)", true},
}};

struct UnsupportedHint {
  std::string_view pattern;
  std::string_view note;
};
constexpr std::array<UnsupportedHint, 3> unsupported_hints{{
    {R"(\b(older|newer|before|after|since|days?|weeks?|months?|years?|yesterday|today)\b)", "how old the mail is"},
    {R"(\battach|\bpdfs?\b)", "attachments"},
    {R"(\b(reply|replies|respond|forward))", "replying or forwarding"},
}};

// The hint expressions, compiled once and shared.
const core::Regex& compiled(std::string_view pattern) {
  static const std::array<core::Regex, 9> all = [] {
    return std::array<core::Regex, 9>{
        core::Regex(action_hints[0].pattern),      core::Regex(action_hints[1].pattern),
        core::Regex(action_hints[2].pattern),      core::Regex(action_hints[3].pattern),
        core::Regex(action_hints[4].pattern),      core::Regex(action_hints[5].pattern),
        core::Regex(unsupported_hints[0].pattern), core::Regex(unsupported_hints[1].pattern),
        core::Regex(unsupported_hints[2].pattern)};
  }();
  for (std::size_t i = 0; i < action_hints.size(); ++i)
    if (action_hints[i].pattern == pattern) return all[i];
  for (std::size_t i = 0; i < unsupported_hints.size(); ++i)
    if (unsupported_hints[i].pattern == pattern) return all[action_hints.size() + i];
  static const core::Regex never("(?!)");
  return never;
}

// The member's text; empty when the value is no object, lacks the key or holds no text.
std::string json_text_field(const Value& value, std::string_view key) {
  const std::string* text = jv::get_text(value, key);
  return text ? *text : std::string();
}

bool matches_any_unsupported(std::string_view text) {
  for (const UnsupportedHint& h : unsupported_hints)
    if (compiled(h.pattern).search(text)) return true;
  return false;
}

}  // namespace

std::string rule_system_text(std::string_view language) {
  return "You turn one person's request into an email rule. A rule checks each new email's From (address or name), "
         "To or Cc, Subject, or mailing list for text that it contains, is, or ends with. It can then archive the "
         "email, move it to Trash, move it to one of the listed folders, flag it, mark it as read, or add it to one "
         "of the listed categories. Use only what the request says: never invent addresses, words, folders or "
         "categories. Write one condition for each thing the request names, never the same text twice. Choose only "
         "the actions the request asks for, usually one. A company or domain such as uber.com goes in From with "
         "ends with. When the request asks for something a rule can't check or do (how old the email is, its date, "
         "its body, attachments, replying, forwarding), leave it out and say what in unsupported." +
         language_instruction("the rule's name and the note in unsupported", language);
}

std::string rule_user_text(std::string_view folders, std::string_view categories, std::string_view request) {
  std::string out = "Folders: ";
  out += folders;
  out += "\nCategories: ";
  out += categories;
  out += "\n\nRequest: ";
  out += request;
  return out;
}

Value schema_string_field(std::string_view description) {
  return jv::object({{"type", jv::text("string")}, {"description", jv::text(description)}});
}

Value rule_request_prompt() {
  auto enum_of = [](std::initializer_list<std::string_view> names) {
    std::vector<Value> items;
    for (std::string_view n : names) items.push_back(jv::text(n));
    return jv::object({{"type", jv::text("string")}, {"enum", jv::array(std::move(items))}});
  };
  Value condition = jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("field"), jv::text("match"), jv::text("value")})},
       {"properties",
        jv::object({{"field", enum_of({"from", "to", "subject", "list"})},
                    {"match", enum_of({"contains", "is", "ends with"})},
                    {"value", schema_string_field("The text from the request: an address, a domain, a name or words")}})}});
  Value actions = jv::object({{"type", jv::text("array")},
                              {"maxItems", jv::integer(3)},
                              {"description", jv::text("What to do with a matching email")},
                              {"items", enum_of({"archive", "trash", "move", "flag", "markRead", "category"})}});
  return jv::object(
      {{"type", jv::text("object")},
       {"additionalProperties", jv::boolean(false)},
       {"required", jv::array({jv::text("name"), jv::text("conditions"), jv::text("matchAll"), jv::text("actions"),
                               jv::text("target"), jv::text("unsupported")})},
       {"properties",
        jv::object(
            {{"name", schema_string_field("A short name for the rule, such as 'Uber receipts'")},
             {"conditions", jv::object({{"type", jv::text("array")},
                                        {"maxItems", jv::integer(4)},
                                        {"description", jv::text("What a matching email has: one condition for each "
                                                                 "thing the request names")},
                                        {"items", condition}})},
             {"matchAll", jv::object({{"type", jv::text("boolean")},
                                      {"description", jv::text("True when every condition must match, false when any "
                                                               "one is enough")}})},
             {"actions", actions},
             {"target", schema_string_field("The folder to move to or the category to add to, exactly as listed, or "
                                            "empty")},
             {"unsupported", schema_string_field("What the request asks that a rule can't check or do, in a few words, "
                                                 "or empty")}})}});
}

std::optional<std::vector<SuggestedCondition>> read_rule_conditions(const Value& conditions) {
  if (conditions.kind != Kind::array) return std::nullopt;
  std::vector<SuggestedCondition> out;
  for (const Value& e : conditions.items) {
    if (e.kind != Kind::object) return std::nullopt;
    const std::string* field = jv::get_text(e, "field");
    const std::string* match = jv::get_text(e, "match");
    const std::string* value = jv::get_text(e, "value");
    if (!field || !match || !value) return std::nullopt;
    if (out.size() < max_rule_conditions) out.push_back({*field, *match, *value});
  }
  return out;
}

std::optional<RuleSuggestion> parse_rule_suggestion(const Value& answer) {
  if (answer.kind != Kind::object) return std::nullopt;
  const Value* conditions = jv::get(answer, "conditions");
  if (!jv::is(conditions, Kind::array)) return std::nullopt;
  RuleSuggestion s;
  auto read = read_rule_conditions(*conditions);
  if (!read) return std::nullopt;
  s.conditions = std::move(*read);
  const Value* actions = jv::get(answer, "actions");
  if (!jv::is(actions, Kind::array)) return std::nullopt;
  for (const Value& a : actions->items) {
    if (a.kind != Kind::string) return std::nullopt;
    if (s.actions.size() < max_rule_actions) s.actions.push_back(a.string);
  }
  s.name = json_text_field(answer, "name");
  s.target = json_text_field(answer, "target");
  s.unsupported = json_text_field(answer, "unsupported");
  const Value* all = jv::get(answer, "matchAll");
  s.matchAll = jv::is(all, Kind::boolean) ? all->boolean : true;
  return s;
}

std::vector<std::string> keep_requested_actions(const std::vector<std::string>& actions,
                                                std::string_view lowered_request, std::string_view target) {
  const std::string lowered_target = core::to_lower(target);
  std::vector<std::string> out;
  for (const std::string& action : actions) {
    const std::string lowered = core::to_lower(action);
    for (const ActionHint& hint : action_hints) {
      if (hint.action != lowered) continue;
      const bool asked = compiled(hint.pattern).search(lowered_request) ||
                         (hint.target_counts && !lowered_target.empty() &&
                          lowered_request.find(lowered_target) != std::string_view::npos);
      if (asked) out.push_back(action);
      break;
    }
  }
  return out;
}

std::vector<SuggestedCondition> keep_useful_conditions(const std::vector<SuggestedCondition>& conditions,
                                                       std::string_view lowered_request, std::string_view note) {
  const std::string lowered_note = core::to_lower(note);
  const bool note_quoted = !lowered_note.empty() && lowered_request.find(lowered_note) != std::string_view::npos;
  std::vector<std::string> kept_values;
  std::vector<SuggestedCondition> out;
  for (const SuggestedCondition& c : conditions) {
    const std::string v = core::to_lower(core::trim(c.value));
    if (v.empty()) continue;
    bool repeats = false;
    for (const std::string& k : kept_values)
      if (k.find(v) != std::string::npos || v.find(k) != std::string::npos) repeats = true;
    if (repeats) continue;
    if (note_quoted && lowered_note.find(v) != std::string::npos) continue;
    if (matches_any_unsupported(v)) continue;
    out.push_back(c);
    kept_values.push_back(v);
  }
  return out;
}

namespace {

// Whether a domain's last label is a top-level domain that names no one: a country's two
// letters, a common generic ending, or a name kept for examples and tests. Any other last
// label ("bank.attacker") is a word like the others and must be the user's.
bool is_top_level_domain(std::string_view label) {
  static constexpr std::string_view generic[]{"com", "net",  "org",     "edu",  "gov",     "mil",      "int",
                                              "info", "biz", "app", "dev", "example", "test", "invalid", "localhost"};
  if (label.size() == 2 && std::ranges::all_of(label, [](char c) { return c >= 'a' && c <= 'z'; })) return true;
  return std::ranges::find(generic, label) != std::end(generic);
}

// The words of a lower-cased value (runs of letters and digits) of three characters or more; the
// ending of an address or domain ("com", "co.uk", "example") names no one and is left out.
std::vector<std::string> value_words(std::string_view v) {
  std::vector<std::string> words;
  std::vector<std::string> labels;  // every run, for the domain's ending
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) labels.push_back(word);
    if (core::char_count(word) >= 3) words.push_back(word);
    word.clear();
  };
  for (std::size_t pos = 0; pos < v.size();) {
    const std::size_t here = pos;
    const char32_t c = core::decode_utf8(v, pos);
    if (core::is_alphanumeric(c)) word.append(v, here, pos - here);
    else flush();
  }
  flush();
  const bool domain_like = v.find(' ') == std::string_view::npos && v.find('.') != std::string_view::npos;
  // At most two labels of ending ("com.br"), and never every word.
  for (int dropped = 0; domain_like && dropped < 2 && labels.size() > 1 && is_top_level_domain(labels.back());
       ++dropped) {
    if (!words.empty() && words.back() == labels.back()) words.pop_back();
    labels.pop_back();
  }
  return words;
}

// Whether `text` occurs in `haystack` as whole words: it starts where a word starts and ends
// where one ends, or before a plural's "s" or "es" ("invoice" in "invoices"). A piece of a word
// ("ban" in "bank") is not the user's word.
// With `alone`, an occurrence that ends a longer domain ("com" in "uber.com") doesn't count.
bool occurs_as_words(std::string_view haystack, std::string_view text, bool alone = false) {
  if (text.empty()) return false;
  const auto word_char_before = [&](std::size_t at) {
    if (at == 0) return false;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(haystack[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return core::is_alphanumeric(core::decode_utf8(haystack, pos));
  };
  const auto word_char_at = [&](std::size_t at) {
    if (at >= haystack.size()) return false;
    std::size_t pos = at;
    return core::is_alphanumeric(core::decode_utf8(haystack, pos));
  };
  std::size_t first = 0;
  const bool starts_word = [&] {
    std::size_t pos = 0;
    return core::is_alphanumeric(core::decode_utf8(text, pos));
  }();
  const bool ends_word = [&] {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    return core::is_alphanumeric(core::decode_utf8(text, pos));
  }();
  for (std::size_t at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, first)) {
    first = at + 1;
    if (starts_word && word_char_before(at)) continue;
    if (alone && at >= 1 && haystack[at - 1] == '.' && word_char_before(at - 1)) continue;
    const std::size_t end = at + text.size();
    if (!ends_word || !word_char_at(end)) return true;
    for (const std::string_view plural : {"s", "es"})
      if (haystack.substr(end).starts_with(plural) && !word_char_at(end + plural.size())) return true;
  }
  return false;
}

// The domain ending a value is made of alone ("com", ".co.uk", "@de"), or nothing when it names
// more: one or two labels that are top-level domains, as value_words leaves them out.
std::optional<std::string_view> only_domain_ending(std::string_view v) {
  while (!v.empty() && (v.front() == '.' || v.front() == '@' || v.front() == '*')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  const std::size_t dot = v.find('.');
  if (dot != std::string_view::npos && v.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view last = dot == std::string_view::npos ? v : v.substr(dot + 1);
  if (!is_top_level_domain(last) || (dot != std::string_view::npos && !is_top_level_domain(v.substr(0, dot))))
    return std::nullopt;
  return v;
}

// Whether a value holds characters that show nothing (a zero-width space after "uber.com") or
// control characters: a rule matching on them matches no sender the user can see.
bool holds_invisible_characters(std::string_view v) {
  return core::has_control_character(v) || core::without_invisible_characters(v) != v;
}

}  // namespace

std::vector<SuggestedCondition> keep_named_conditions(const std::vector<SuggestedCondition>& conditions,
                                                      std::string_view lowered_request,
                                                      std::span<const std::string> names) {
  std::vector<std::string> lowered_names;
  for (const std::string& n : names) lowered_names.push_back(core::to_lower(n));
  const auto named = [&](std::string_view text) {
    if (occurs_as_words(lowered_request, text)) return true;
    return std::ranges::any_of(lowered_names, [&](const std::string& n) { return occurs_as_words(n, text); });
  };
  std::vector<SuggestedCondition> out;
  for (const SuggestedCondition& c : conditions) {
    const std::string v = core::to_lower(core::trim(c.value));
    if (holds_invisible_characters(v)) continue;
    // A domain's ending alone matches everyone under it ("com" for "trash receipts from
    // uber.com"): it is the user's only where the request writes it alone ("from .de").
    if (const auto ending = only_domain_ending(v)) {
      if (occurs_as_words(lowered_request, *ending, true)) out.push_back(c);
      continue;
    }
    // Every word counts, a domain's own last label too unless it is a top-level domain: a value
    // that merely shares a word with the request ("mail" of mail.attacker.example, "bank" of
    // bank.attacker, in "archive mail from the bank") is still the model's own.
    const auto words = value_words(v);
    if (named(v) || (!words.empty() && std::ranges::all_of(words, named))) out.push_back(c);
  }
  return out;
}

std::string final_unsupported_note(std::string_view trimmed_note, std::string_view lowered_request) {
  const std::string lowered_note = core::to_lower(trimmed_note);
  if (!lowered_note.empty() && lowered_request.find(lowered_note) != std::string_view::npos)
    return std::string(trimmed_note);
  std::string out;
  for (const UnsupportedHint& h : unsupported_hints) {
    if (!compiled(h.pattern).search(lowered_request)) continue;
    if (!out.empty()) out += ", ";
    out += h.note;
  }
  return out;
}

RuleSuggestion clean_rule_suggestion(RuleSuggestion suggestion, std::string_view request,
                                     std::span<const std::string> names) {
  const std::string lowered = core::to_lower(request);
  suggestion.actions = keep_requested_actions(suggestion.actions, lowered, suggestion.target);
  const std::string note(core::trim(suggestion.unsupported));
  suggestion.conditions = keep_useful_conditions(suggestion.conditions, lowered, note);
  suggestion.conditions = keep_named_conditions(suggestion.conditions, lowered, names);
  suggestion.unsupported = final_unsupported_note(note, lowered);
  return suggestion;
}

bool text_matches_pattern(std::string_view pattern, std::string_view text) {
  const core::Regex re(pattern);
  return re.ok() && re.search(text);
}

}  // namespace qm::intel::ai
