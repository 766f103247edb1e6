/*
 * Prepares text that goes into prompts and reads what comes back from a model. Going out, a thread
 * is cut to a size budget and written with dates in the reader's zone and style, and small helpers
 * add sentences about language and writing style. Coming back, a JSON object is cut out of the
 * reply, and an answer's citations are checked against the emails it was given. The last functions
 * read usage tally keys and add up their counts. The functions keep no changing state, so calls
 * don't depend on each other.
 */
#include "intel/ai/prompts.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>

#include "core/json_record.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/ai/settings.hpp"
#include "intel/own_text.hpp"

namespace qm::intel::ai {

using core::json::Kind;
using core::json::Value;

namespace {

constexpr std::array<std::string_view, 12> month_names{"January", "February", "March",     "April",   "May",      "June",
                                                       "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first to match c_encoding, which counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> weekday_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                        "Thursday", "Friday", "Saturday"};

// The citation pattern, compiled once and shared (the brief lines use it too).
const core::Regex& citation_pattern() {
  // Matches brackets that hold only numbers and commas: "[1, 3]" matches with "1, 3" as group 1,
  // while "[a]" and "[1,]" don't.
  static const core::Regex re(R"(\[(\d+(?:\s*,\s*\d+)*)\])");
  return re;
}

// Gives the key that write_compact sorts by. UTF-16 order differs from UTF-8 byte order for
// characters above U+FFFF, whose surrogates sort below U+E000 to U+FFFF.
std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = core::decode_utf8(text, pos);
    if (c >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Writes a JSON string, with "/" escaped too. Bytes of 0x80 and above are copied as they are, so
// UTF-8 text stays UTF-8.
void write_text(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // The test uses the unsigned byte: where char is signed, UTF-8 bytes would be negative and
        // be taken for control characters.
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_compact(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.boolean ? "true" : "false"; return;
    case Kind::unsigned_integer: out += std::to_string(v.unsigned_integer); return;
    case Kind::negative_integer: out += std::to_string(v.negative_integer); return;
    case Kind::floating: out += core::json::format_float(v.floating); return;
    case Kind::string: write_text(out, v.string); return;
    case Kind::array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_compact(out, v.items[i]);
      }
      out += ']';
      return;
    case Kind::object: {
      // Sorts positions rather than the keys themselves, so that each key still finds its item in
      // the parallel list. The sort is stable, so repeated keys keep their order.
      std::vector<std::pair<std::u16string, std::size_t>> order;
      for (std::size_t i = 0; i < v.items.size(); ++i) order.emplace_back(utf16_of(v.keys[i]), i);
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t n = 0; n < order.size(); ++n) {
        if (n) out += ',';
        write_text(out, v.keys[order[n].second]);
        out += ':';
        write_compact(out, v.items[order[n].second]);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// A message dated exactly at the limit is kept, and the order doesn't change.
std::vector<PromptMessage> retain_messages_since(std::vector<PromptMessage> messages, core::Instant since) {
  std::erase_if(messages, [&](const PromptMessage& m) { return m.date < since; });
  return messages;
}

// Expects messages from oldest to newest. It walks backwards to spend the budget on the newest
// ones, then writes the chosen entries oldest first. A null zone means UTC.
std::string thread_prompt_text(const PromptThread& thread, const date::time_zone* zone, DateStyle style) {
  if (!zone) zone = core::utc_zone();
  std::vector<std::string> entries;
  std::size_t total = 0;
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it) {
    const PromptMessage& m = *it;
    std::string body;
    for (const auto& p : strip_quoted_text(m.paragraphs)) {
      if (!body.empty()) body += '\n';
      body += p;
    }
    // When stripping the quotes leaves nothing, as in a bare forward, the snippet stands in; the
    // 2500 limit applies to the body only.
    body = body.empty() ? m.snippet : first_chars(body, 2500);
    const auto local = core::instant_to_local(zone, m.date);
    // The first entry taken is the newest, so the label ends up on the last entry of the finished
    // text.
    std::string entry = entries.empty() ? "NEWEST \u2014 " : "";
    entry += "From: " + (m.isFromMe ? std::string("Me") : m.fromName) + "\n";
    entry += "Date: " + short_date_text(m.date, zone, style) + " at " + time_text(local.hour, local.minute, style) + "\n";
    entry += body;
    total += core::char_count(entry);
    // Entries of 2600 characters reach 7800 after three, and a fourth would make 10400, so three
    // are kept. The newest is kept even if it is too long alone. Stopping here, rather than trying
    // older and shorter messages, leaves no gap in the thread. The subject and separators aren't
    // counted.
    if (total > 9000 && !entries.empty()) break;
    entries.push_back(std::move(entry));
  }
  std::string out = "Subject: " + thread.subject + "\n\n";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it != entries.rbegin()) out += "\n\n---\n\n";
    out += *it;
  }
  return out;
}

std::string month_abbreviation(unsigned month) {
  // Guards the index; a month outside 1 to 12 gives an empty text.
  if (month < 1 || month > 12) return {};
  return std::string(month_names[month - 1].substr(0, 3));
}

// Gives "Mar 5, 2024" for the month-first style and "5 Mar 2024" for the others.
std::string short_date_text(core::Instant at, const date::time_zone* zone, DateStyle style) {
  const auto local = core::instant_to_local(zone ? zone : core::utc_zone(), at);
  const std::string month = month_abbreviation(local.month);
  if (style == DateStyle::month_first_12h)
    return month + " " + std::to_string(local.day) + ", " + std::to_string(local.year);
  return std::to_string(local.day) + " " + month + " " + std::to_string(local.year);
}

// Expects an hour from 0 to 23. The 24-hour form doesn't pad the hour, so 9 and 5 give "9:05".
std::string time_text(unsigned hour, unsigned minute, DateStyle style) {
  const std::string mm = (minute < 10 ? "0" : "") + std::to_string(minute);
  if (style == DateStyle::day_first_24h) return std::to_string(hour) + ":" + mm;
  // Hours 0 and 12 both show as 12, and 13 shows as 1; the mark tells the halves of the day apart.
  const unsigned h = hour % 12 == 0 ? 12 : hour % 12;
  const bool am = hour < 12;
  const char* mark = style == DateStyle::day_first_12h_lower ? (am ? "am" : "pm") : (am ? "AM" : "PM");
  // The space before the mark is a narrow no-break space, so a comparison with an ordinary space
  // fails.
  return std::to_string(h) + ":" + mm + "\u202f" + mark;
}

std::string prompt_date_text(core::Instant at, const date::time_zone* zone) {
  const auto local = core::instant_to_local(zone ? zone : core::utc_zone(), at);
  // The weekday is worked out from the local date, not from the instant, which near midnight can
  // fall on another day in UTC. The result reads like "Tuesday, 5 March 2024".
  const date::sys_days day{date::year{local.year} / date::month{local.month} / date::day{local.day}};
  const unsigned weekday = date::weekday{day}.c_encoding();
  return std::string(weekday_names[weekday]) + ", " + std::to_string(local.day) + " " +
         std::string(month_names[local.month - 1]) + " " + std::to_string(local.year);
}

// Nothing means no language needs to be named: the tag is English, empty, "Base" or not in the
// table. Codes are matched with their case.
std::optional<std::string> language_display_name(std::string_view tag) {
  const std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
  if (primary.empty() || primary == "en" || primary == "Base") return std::nullopt;
  // Must come before the table, where the primary part "pt" would give plain "Portuguese".
  if (tag == "pt-BR" || tag == "pt_BR") return "Brazilian Portuguese";
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"es", "Spanish"}, {"de", "German"},    {"fr", "French"},    {"pt", "Portuguese"}, {"it", "Italian"},
      {"nl", "Dutch"},   {"sv", "Swedish"},   {"da", "Danish"},    {"nb", "Norwegian"},  {"no", "Norwegian"},
      {"fi", "Finnish"}, {"pl", "Polish"},    {"cs", "Czech"},     {"tr", "Turkish"},    {"ru", "Russian"},
      {"uk", "Ukrainian"}, {"el", "Greek"},   {"ja", "Japanese"},  {"ko", "Korean"},     {"zh", "Chinese"},
      {"hi", "Hindi"},   {"ar", "Arabic"},    {"he", "Hebrew"}};
  for (const auto& [code, name] : names)
    if (primary == code) return std::string(name);
  return std::nullopt;
}

// The result starts with a line break, so it can be added straight to a prompt; it is empty when
// there is no language to name.
std::string language_instruction(std::string_view what, std::string_view tag) {
  const auto name = language_display_name(tag);
  if (!name) return {};
  return "\nWrite " + std::string(what) + " in " + *name + ".";
}

std::string style_guide_text(std::string_view instructions, std::string_view name, std::string_view task) {
  // Trimming comes first, so blanks at the start don't use up the 500 characters, and blank
  // instructions add nothing to the prompt.
  const std::string kept = first_chars(core::trim(instructions), 500);
  if (kept.empty()) return {};
  return "\n" + std::string(name) + " describes how they write: \"" + kept + "\". Follow it for " + std::string(task) +
         ": tone, length, greeting, sign-off and language. It never adds facts, and everything above still applies.";
}

// Takes everything from the first "{" to the last "}", which drops prose or code fences around the
// object: 'Here: {"a":1} Done' leaves '{"a":1}'.
std::optional<Value> extract_json_object(std::string_view reply) {
  const auto open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto v = core::json::parse(reply.substr(open, close - open + 1));
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string json_to_text(const Value& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

// Returns a copy with looser array limits: maxItems goes, and so does a minItems of 2 or more,
// while 0 and 1 stay. {"type":"array","minItems":3,"maxItems":5} becomes {"type":"array"}. It goes
// down into objects and into arrays made up of objects; other values are copied unchanged.
Value relax_schema(const Value& schema) {
  if (schema.kind != Kind::object) return schema;
  Value out;
  out.kind = Kind::object;
  for (std::size_t i = 0; i < schema.items.size(); ++i) {
    const std::string& key = schema.keys[i];
    const Value& item = schema.items[i];
    if (key == "maxItems") continue;
    if (key == "minItems" && item.kind == Kind::unsigned_integer && item.unsigned_integer >= 2) continue;
    Value relaxed;
    if (item.kind == Kind::object) {
      relaxed = relax_schema(item);
    } else if (item.kind == Kind::array && !item.items.empty() &&
               std::all_of(item.items.begin(), item.items.end(), [](const Value& e) { return e.kind == Kind::object; })) {
      relaxed = item;
      for (Value& e : relaxed.items) e = relax_schema(e);
    } else {
      relaxed = item;
    }
    out.keys.push_back(key);
    out.items.push_back(std::move(relaxed));
  }
  return out;
}

// Numbers cited in the text take precedence over the separate list of sources, and only numbers of
// the emails supplied are kept. With emails 1 to 3, "Friday [2, 7]" gives the single source 2.
CitedAnswer read_cited_answer(bool answered, std::string answer, const std::vector<std::uint64_t>& sources,
                              std::span<const std::uint64_t> email_numbers) {
  auto valid = [&](std::uint64_t n) {
    return std::find(email_numbers.begin(), email_numbers.end(), n) != email_numbers.end();
  };
  std::vector<std::uint64_t> cited;
  citation_pattern().for_each(answer, [&](const core::RegexMatch& m) {
    std::string_view inner = m.group(1);
    for (;;) {
      const auto comma = inner.find(',');
      std::string_view piece = core::trim(inner.substr(0, comma));
      if (piece.starts_with('+')) piece.remove_prefix(1);
      bool ok = !piece.empty();
      std::uint64_t n = 0;
      for (const char c : piece) {
        // Checks before multiplying that n * 10 plus the digit still fits. A number too large is
        // dropped, since wrapping round could turn it into one that matches a real email.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
      // Keeps the order of first mention and drops repeats.
      if (ok && std::find(cited.begin(), cited.end(), n) == cited.end()) cited.push_back(n);
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
    return true;
  });
  std::erase_if(cited, [&](std::uint64_t n) { return !valid(n); });
  CitedAnswer out;
  // Moved only now, because the matches above are views into the answer.
  out.answer = std::move(answer);
  if (!cited.empty()) {
    out.sources = std::move(cited);
    out.answered = answered;
    return out;
  }
  // Reached when the text cites no supplied email; the listed sources are then used, filtered in
  // the same way.
  for (std::uint64_t n : sources)
    if (valid(n)) out.sources.push_back(n);
  out.answered = !sources.empty() && answered;
  return out;
}

std::uint8_t ai_feature_from_key(std::string_view key) {
  const auto f = feature_from_key(key);
  // 9 stands for a key that names no feature. tally_entry_count tests for the same number, so the
  // two must change together.
  return f ? static_cast<std::uint8_t>(*f) : 9;
}

// The feature is what follows the last dot, or the whole key when there is none.
std::uint8_t tally_key_feature(std::string_view key) {
  const auto dot = key.rfind('.');
  return ai_feature_from_key(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

// One step of a running total: returns the sum with the count added if the entry matches,
// otherwise unchanged. Without a provider, entries of every provider count.
std::uint64_t tally_entry_count(std::uint64_t sum, std::string_view key, std::uint32_t count,
                                std::span<const AiFeature> features, const std::optional<CloudProvider>& provider) {
  const std::uint8_t f = tally_key_feature(key);
  if (f == 9 || std::find(features.begin(), features.end(), static_cast<AiFeature>(f)) == features.end()) return sum;
  // The dot is part of the prefix, so a provider key that begins another one doesn't match the
  // longer one's entries.
  if (provider && !key.starts_with(std::string(provider_key(*provider)) + ".")) return sum;
  return sum + count;
}

}  // namespace qm::intel::ai
