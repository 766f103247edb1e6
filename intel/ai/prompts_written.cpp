// A model's written email made plain: the subject line, the body's layout (greeting,
// sign-off, paragraphs), headings and added bold removed, and the rewrite request's text.
#include <array>
#include <set>

#include "core/markdown.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "intel/ai/prompts.hpp"

namespace qm::intel::ai {
namespace {

constexpr std::array<std::string_view, 7> greeting_words{"Hi",           "Hello",          "Hey",         "Dear",
                                                         "Good morning", "Good afternoon", "Good evening"};
constexpr std::array<std::string_view, 15> sign_off_words{
    "Best regards", "Kind regards", "Warm regards", "Regards", "Best wishes",   "Many thanks", "Thanks so much",
    "Thank you",    "Thanks",       "Best",         "Cheers",  "Sincerely",     "All the best", "Talk soon",
    "Speak soon"};

const core::Regex& first_line_bullet() {
  static const core::Regex re(R"(^\s*(?:[-*•])\s+)");
  return re;
}
const core::Regex& blank_line_run() {
  static const core::Regex re(R"(\n{3,})");
  return re;
}
const core::Regex& heading_marker() {
  static const core::Regex re(R"(^\s{0,3}#{1,6}\s+)");
  return re;
}
const core::Regex& list_marker() {
  static const core::Regex re(R"(^\s*([-*•]|\d+[.)])\s+)");
  return re;
}
const core::Regex& bullet_marker() {
  static const core::Regex re(R"(^\s*[-*•]\s+)");
  return re;
}

// The length of a match of `re` at the very start of `text`, or nothing.
std::optional<std::size_t> match_at_start(const core::Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m || m->start() != 0) return std::nullopt;
  return m->end();
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::size_t space_words(std::string_view text) {
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    if ((sp == std::string_view::npos ? text.size() : sp) > start) ++n;
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return n;
}

bool is_blank(std::string_view line) { return core::trim(line).empty(); }

std::string_view trim_spaces_tabs(std::string_view text) {
  return core::trim_if(text, [](char32_t c) { return c == ' ' || c == '\t'; });
}
std::string_view trim_line_ends(std::string_view text) {
  return core::trim_if(text, [](char32_t c) { return c == '\n' || c == '\r'; });
}

std::string greeting_layout(std::string text) {
  for (std::string_view g : greeting_words) {
    if (!(text.starts_with(std::string(g) + " ") || text.starts_with(std::string(g) + ","))) continue;
    const auto comma = text.find(',');
    if (comma == std::string::npos) return text;
    if (core::char_count(std::string_view(text).substr(0, comma)) > core::char_count(g) + 40) return text;
    std::size_t next = comma + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\n')) ++next;
    if (next >= text.size()) return text;
    std::size_t after = next;
    char32_t c = core::decode_utf8(text, after);
    std::string ch;
    core::append_utf8(ch, c);
    return text.substr(0, comma + 1) + "\n\n" + core::to_upper(ch) + text.substr(after);
  }
  return text;
}

std::string sign_off_layout(std::string text) {
  for (std::string_view w : sign_off_words) {
    const std::string needle = std::string(w) + ",";
    const auto at = text.rfind(needle);
    if (at == std::string::npos) continue;
    if (at > 0) {
      const char before = text[at - 1];
      if (before != '.' && before != '!' && before != '?' && before != '\n' && before != ' ') continue;
    }
    const std::string name(core::trim(std::string_view(text).substr(at + needle.size())));
    const std::size_t name_chars = core::char_count(name);
    if (name_chars > 40 || (name.find('.') != std::string::npos && name_chars >= 4)) continue;
    const std::string before(trim_line_ends(trim_spaces_tabs(std::string_view(text).substr(0, at))));
    std::string out = before;
    if (!before.empty()) out += "\n\n";
    out += needle;
    if (!name.empty()) out += "\n" + name;
    return out;
  }
  return text;
}

}  // namespace

bool is_list_item_line(std::string_view line) {
  const std::string_view t = core::trim(line);
  for (std::string_view m : {"- ", "* ", "+ ", "\u2022 "})
    if (t.starts_with(m)) return true;
  std::size_t pos = 0;
  std::size_t digits = 0;
  while (pos < t.size()) {
    std::size_t next = pos;
    if (!core::is_numeric(core::decode_utf8(t, next))) break;
    pos = next;
    ++digits;
  }
  return digits > 0 && pos + 1 < t.size() && t[pos] == '.' && t[pos + 1] == ' ';
}

std::string lay_out_email_body(std::string_view input) {
  std::string text(core::trim(input));
  if (text.ends_with("```")) {
    text.resize(text.size() - 3);
    text = std::string(core::trim(text));
  }
  text = std::string(core::trim(core::replace_all(text, "\r\n", "\n")));
  if (text.empty()) return text;

  // A lone list marker on the first line.
  {
    const auto nl = text.find('\n');
    const std::string_view first = std::string_view(text).substr(0, nl);
    if (match_at_start(first_line_bullet(), first)) {
      bool list_follows = false;
      if (nl != std::string::npos)
        for (const std::string& line : split_lines(std::string_view(text).substr(nl + 1)))
          if (is_list_item_line(line)) {
            list_follows = true;
            break;
          }
      if (!list_follows)
        if (auto len = match_at_start(first_line_bullet(), text)) text.erase(0, *len);
    }
  }

  text = greeting_layout(std::move(text));
  text = sign_off_layout(std::move(text));

  std::vector<std::string> lines = split_lines(text);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string& next = lines[i + 1];
    if (line.empty() || next.empty()) continue;
    const char last = line.back();
    if (last != '.' && last != '!' && last != '?') continue;
    std::size_t p = 0;
    if (core::is_white_space(core::decode_utf8(next, p))) continue;
    if (is_list_item_line(line) || is_list_item_line(next)) continue;
    lines[i] += '\n';
  }
  return blank_line_run().replace_all(join_lines(lines), "\n\n");
}

WrittenEmail split_written_email(std::string_view input) {
  std::string_view text = core::trim_start(input);
  if (text.starts_with("```")) {
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : core::trim_start(text.substr(nl + 1));
  }
  const auto nl = text.find('\n');
  const std::string_view raw_first = text.substr(0, nl);
  const std::string first(core::trim_horizontal(core::markdown_to_plain_text(raw_first)));
  const std::string lowered = core::to_lower(first);
  WrittenEmail out;
  if (lowered.size() > 7 && lowered.starts_with("subject:")) {
    const std::size_t cut = core::byte_len_of_chars(first, 8);
    out.subject = std::string(core::trim_horizontal(std::string_view(first).substr(cut)));
    if (nl != std::string_view::npos) out.body = lay_out_email_body(text.substr(nl));
    return out;
  }
  std::size_t skip = 0;
  while (skip < raw_first.size() && (raw_first[skip] == '*' || raw_first[skip] == '_' || raw_first[skip] == '#'))
    ++skip;
  const std::string rest = core::to_lower(raw_first.substr(skip));
  if (nl == std::string_view::npos && !rest.empty() && rest.size() <= 8 &&
      std::string_view("subject:").starts_with(rest))
    return out;
  out.body = lay_out_email_body(text);
  return out;
}

std::optional<std::string> strip_bold_markers(std::string_view line) {
  const std::string_view t = core::trim_horizontal(line);
  for (std::string_view marker : {std::string_view("**"), std::string_view("__")}) {
    if (core::char_count(t) <= 4 || !t.starts_with(marker) || !t.ends_with(marker)) continue;
    const std::string_view inner = t.substr(2, t.size() - 4);
    if (inner.find(marker) != std::string_view::npos || core::trim(inner).empty()) return std::nullopt;
    return std::string(inner);
  }
  return std::nullopt;
}

std::string tidy_written_email(std::string_view text, const std::optional<std::string>& source_draft) {
  std::set<std::string> kept_bold;
  if (source_draft) {
    const std::string_view src = *source_draft;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
      if (auto inner = strip_bold_markers(src.substr(start, end - start))) kept_bold.insert(std::move(*inner));
    };
    for (std::size_t pos = 0; pos < src.size();) {
      const std::size_t here = pos;
      const char32_t c = core::decode_utf8(src, pos);
      if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029) {
        take(here);
        start = pos;
      }
    }
    take(src.size());
  }

  std::vector<std::string> lines = split_lines(core::replace_all(text, "\r\n", "\n"));
  for (std::string& line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (auto len = match_at_start(heading_marker(), line)) line.erase(0, *len);
    if (auto inner = strip_bold_markers(line)) {
      if (kept_bold.contains(*inner)) continue;
      if (space_words(*inner) < 9) line = std::move(*inner);
    }
  }

  std::optional<std::size_t> last;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!is_blank(lines[i])) {
      previous = last;
      last = i;
    }
  if (last) {
    if (auto len = match_at_start(bullet_marker(), lines[*last])) {
      const std::string content = lines[*last].substr(*len);
      const bool in_list = previous && match_at_start(list_marker(), lines[*previous]).has_value();
      if (!in_list && space_words(content) <= 4) lines[*last] = content;
    }
  }

  std::string out = blank_line_run().replace_all(join_lines(lines), "\n\n");
  const auto first = out.find_first_not_of('\n');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out;
}

std::string rewrite_system_text(RewriteStyle style, std::string_view instructions) {
  std::string_view sentence;
  switch (style) {
    case RewriteStyle::shorter: sentence = "Make it shorter and clearer. Keep every fact, name, date and request."; break;
    case RewriteStyle::friendlier:
      sentence = "Make it warmer and friendlier while keeping it professional and keeping every fact.";
      break;
    case RewriteStyle::moreFormal: sentence = "Make it more formal and polished. Keep every fact."; break;
    case RewriteStyle::fixGrammar: sentence = "Fix spelling, grammar and punctuation only. Change nothing else."; break;
  }
  std::string out = "You edit email drafts. " + std::string(sentence) +
                    " The draft is Markdown: keep its **bold**, *italic*, [links](\u2026) and lists where they still "
                    "fit, and add none of your own: no headings, no new bold, and the greeting, sign-off and name stay "
                    "plain lines. Reply with the rewritten text only, no preamble.";
  if (style != RewriteStyle::fixGrammar) out += style_guide_text(instructions, "The writer", "the rewritten text");
  return out;
}

}  // namespace qm::intel::ai
