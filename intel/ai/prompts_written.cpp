// A model's written email made plain: the subject line, the body's layout (greeting,
// sign-off, paragraphs), headings and added bold removed, and the rewrite request's text.
#include <algorithm>
#include <array>
#include <set>

#include "core/markdown.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "intel/ai/prompts.hpp"
#include "intel/text_scan.hpp"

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

// Whether greeting_layout gives the same start for `text`, whole lines, as for any longer
// text that begins with it: its comma and the letter after it are found, or the comma is
// known to be too far. (A line break tells a greeting word from a longer one.)
bool greeting_settled(std::string_view text) {
  for (std::string_view g : greeting_words) {
    if (!(text.starts_with(std::string(g) + " ") || text.starts_with(std::string(g) + ","))) continue;
    const std::size_t limit = core::char_count(g) + 40;
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return !has_fewer_chars_than(text, limit + 1);
    if (core::char_count(text.substr(0, comma)) > limit) return true;
    std::size_t next = comma + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\n')) ++next;
    return next < text.size();
  }
  return true;
}

// The end of `text` without spaces and tabs, then without line feeds and carriage returns;
// nothing when no text is left, as the trim would then go on into whatever comes before.
std::optional<std::string_view> trim_end_before_sign_off(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return text;
}

// The sign-off on lines of its own. `whole`: the text is the whole body. Else it is the
// last stretch of a body: the text before the sign-off is trimmed at its end only, and
// nothing comes back when the layout would reach into the text before the stretch.
std::optional<std::string> sign_off_layout(std::string text, bool whole) {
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
    std::string before;
    if (whole) {
      before = std::string(trim_line_ends(trim_spaces_tabs(std::string_view(text).substr(0, at))));
    } else {
      const auto trimmed = trim_end_before_sign_off(std::string_view(text).substr(0, at));
      if (!trimmed) return std::nullopt;
      before = std::string(*trimmed);
    }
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

namespace {

// Whether the paragraph step puts a blank line between `line` and the `next` one: a
// sentence end followed by a line that starts a new sentence, neither in a list.
bool needs_paragraph_gap(std::string_view line, std::string_view next) {
  if (line.empty() || next.empty()) return false;
  const char last = line.back();
  if (last != '.' && last != '!' && last != '?') return false;
  std::size_t p = 0;
  if (core::is_white_space(core::decode_utf8(next, p))) return false;
  return !is_list_item_line(line) && !is_list_item_line(next);
}

// Which ends of a body a stretch of its text holds. The first steps of the layout (leading
// trim, lone list marker, greeting) belong to the start; the last ones (trailing trim,
// closing fence, sign-off, a lone list marker on the last line) to the end. The steps on
// lines and paragraphs apply to any stretch that starts at a line.
struct Ends {
  bool start = true;
  bool end = true;
};

std::string_view trim_ends(std::string_view text, Ends ends) {
  if (ends.start && ends.end) return core::trim(text);
  if (ends.start) return core::trim_start(text);
  if (ends.end) return core::trim_end(text);
  return text;
}

struct LaidOut {
  std::string text;
  // False when the result could differ with other text around the stretch.
  bool holds = true;
  // A list line among the lines after the body's first line (stretches only).
  bool list_line = false;
  // The first and the last whole line as the paragraph step reads them (stretches only).
  std::string first_line;
  std::string last_line;
};

// The layout of a stretch of a body. `list_beyond`: a list line follows the body's first
// line somewhere after the stretch.
LaidOut lay_out_stretch(std::string_view input, Ends ends, bool list_beyond) {
  LaidOut out;
  const bool stretch = !(ends.start && ends.end);
  std::string text(trim_ends(input, ends));
  if (ends.end && text.ends_with("```")) {
    text.resize(text.size() - 3);
    text = std::string(trim_ends(text, ends));
  }
  text = std::string(trim_ends(core::replace_all(text, "\r\n", "\n"), ends));
  if (text.empty()) {
    out.holds = !stretch;
    return out;
  }
  if (stretch) {
    std::string_view later = text;
    if (ends.start) {
      const auto nl = later.find('\n');
      later = nl == std::string_view::npos ? std::string_view() : later.substr(nl + 1);
    }
    for (const std::string& line : split_lines(later))
      if (is_list_item_line(line)) {
        out.list_line = true;
        break;
      }
    // Past 40 characters no sign-off before the last stretch can be followed by a name alone.
    if (ends.end && !ends.start && has_fewer_chars_than(core::trim_start(text), 41)) out.holds = false;
  }

  // A lone list marker on the first line.
  if (ends.start) {
    const auto nl = text.find('\n');
    const std::string_view first = std::string_view(text).substr(0, nl);
    if (match_at_start(first_line_bullet(), first)) {
      bool list_follows = list_beyond;
      if (!list_follows && nl != std::string::npos)
        for (const std::string& line : split_lines(std::string_view(text).substr(nl + 1)))
          if (is_list_item_line(line)) {
            list_follows = true;
            break;
          }
      if (!list_follows)
        if (auto len = match_at_start(first_line_bullet(), text)) {
          // The marker's white space could run on into the text after the stretch.
          if (!ends.end && *len >= text.size()) out.holds = false;
          text.erase(0, *len);
        }
    }
    if (!ends.end && !greeting_settled(text)) out.holds = false;
    text = greeting_layout(std::move(text));
  }
  if (ends.end) {
    auto signed_off = sign_off_layout(std::move(text), ends.start);
    if (!signed_off) {
      out.holds = false;
      return out;
    }
    text = std::move(*signed_off);
  }

  std::vector<std::string> lines = split_lines(text);
  if (stretch) {
    out.first_line = lines.front();
    out.last_line = lines.size() >= 2 ? lines[lines.size() - 2] : lines.back();
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (needs_paragraph_gap(lines[i], lines[i + 1])) lines[i] += '\n';
  out.text = blank_line_run().replace_all(join_lines(lines), "\n\n");
  return out;
}

struct Tidied {
  std::string text;
  bool first_line_empty = false;
  std::size_t filled_lines = 0;  // lines that are not blank, counted up to 2
};

// The tidying of a stretch of laid-out text.
Tidied tidy_stretch(std::string_view text, const std::set<std::string>& kept_bold, Ends ends) {
  std::vector<std::string> lines = split_lines(core::replace_all(text, "\r\n", "\n"));
  for (std::string& line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (auto len = match_at_start(heading_marker(), line)) line.erase(0, *len);
    if (auto inner = strip_bold_markers(line)) {
      if (kept_bold.contains(*inner)) continue;
      if (space_words(*inner) < 9) line = std::move(*inner);
    }
  }

  Tidied out;
  out.first_line_empty = lines.front().empty();
  std::optional<std::size_t> last;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!is_blank(lines[i])) {
      previous = last;
      last = i;
    }
  out.filled_lines = previous ? 2 : last ? 1 : 0;
  if (last && ends.end) {
    if (auto len = match_at_start(bullet_marker(), lines[*last])) {
      const std::string content = lines[*last].substr(*len);
      const bool in_list = previous && match_at_start(list_marker(), lines[*previous]).has_value();
      if (!in_list && space_words(content) <= 4) lines[*last] = content;
    }
  }

  out.text = blank_line_run().replace_all(join_lines(lines), "\n\n");
  if (ends.start) {
    const auto first = out.text.find_first_not_of('\n');
    out.text.erase(0, first == std::string::npos ? out.text.size() : first);
  }
  return out;
}

}  // namespace

std::string lay_out_email_body(std::string_view input) { return lay_out_stretch(input, Ends{}, false).text; }

namespace {

// The draft without the white space before it and an opening code fence line.
std::string_view after_opening_fence(std::string_view input) {
  std::string_view text = core::trim_start(input);
  if (text.starts_with("```")) {
    const auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : core::trim_start(text.substr(nl + 1));
  }
  return text;
}

// The subject of a first line that is a subject line ("Subject: ...", plain or in Markdown).
std::optional<std::string> subject_of_line(std::string_view raw_first) {
  const std::string first(core::trim_horizontal(core::markdown_to_plain_text(raw_first)));
  const std::string lowered = core::to_lower(first);
  if (lowered.size() <= 7 || !lowered.starts_with("subject:")) return std::nullopt;
  const std::size_t cut = core::byte_len_of_chars(first, 8);
  return std::string(core::trim_horizontal(std::string_view(first).substr(cut)));
}

}  // namespace

WrittenEmail split_written_email(std::string_view input) {
  const std::string_view text = after_opening_fence(input);
  const auto nl = text.find('\n');
  const std::string_view raw_first = text.substr(0, nl);
  WrittenEmail out;
  if (auto subject = subject_of_line(raw_first)) {
    out.subject = std::move(*subject);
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

  return tidy_stretch(text, kept_bold, Ends{}).text;
}

std::string without_sign_off(std::string body) {
  const std::string_view trimmed = core::trim_end(body);
  const auto gap = trimmed.rfind("\n\n");
  const std::size_t start = gap == std::string_view::npos ? 0 : gap + 2;
  const std::vector<std::string> lines = split_lines(trimmed.substr(start));
  if (lines.empty() || lines.size() > 2) return body;
  std::string_view closing = core::trim(lines.front());
  if (!closing.empty() && (closing.back() == ',' || closing.back() == '!' || closing.back() == '.'))
    closing.remove_suffix(1);
  const std::string lowered = core::ascii_lower(closing);
  const bool sign_off = std::any_of(sign_off_words.begin(), sign_off_words.end(),
                                    [&](std::string_view w) { return core::ascii_lower(w) == lowered; });
  if (!sign_off) return body;
  if (lines.size() == 2) {
    // The same reading of a name as the sign-off layout's: short, and no sentence.
    const std::string_view name = core::trim(lines.back());
    const std::size_t chars = core::char_count(name);
    if (chars > 40 || (name.find('.') != std::string_view::npos && chars >= 4)) return body;
  }
  body.resize(start);
  body.resize(core::trim_end(body).size());
  return body;
}

WrittenDraft::Stretch WrittenDraft::stretch(std::string_view text, bool start, bool end, bool list_beyond) {
  static const std::set<std::string> no_kept_bold;
  const Ends ends{start, end};
  LaidOut laid = lay_out_stretch(text, ends, list_beyond);
  Stretch out;
  if (!laid.holds) {
    out.holds = false;
    return out;
  }
  Tidied tidied = tidy_stretch(laid.text, no_kept_bold, ends);
  // A first line that tidying empties would join the blank lines before the stretch; the
  // last list marker is judged by the line before it, which must be in the last stretch.
  if (!start && tidied.first_line_empty) out.holds = false;
  if (end && tidied.filled_lines < 2) out.holds = false;
  out.text = std::move(tidied.text);
  out.list_line = laid.list_line;
  out.first_line = std::move(laid.first_line);
  out.last_line = std::move(laid.last_line);
  return out;
}

WrittenEmail WrittenDraft::whole() const {
  WrittenEmail w = split_written_email(text_);
  w.body = tidy_written_email(w.body, std::nullopt);
  return w;
}

bool WrittenDraft::find_body() {
  const std::string_view text = after_opening_fence(text_);
  const auto nl = text.find('\n');
  // Until the first line is whole, whether it is a subject line can still change.
  if (nl == std::string_view::npos) return false;
  std::size_t start = static_cast<std::size_t>(text.data() - text_.data());
  if (auto subject = subject_of_line(text.substr(0, nl))) {
    subject_ = std::move(*subject);
    start += nl;
  }
  body_start_ = start;
  body_found_ = true;
  return true;
}

// Settles the body up to the line start `at` when the stretch from there to the end of
// the text so far, and the one before it, give the same result on their own as within the
// whole body. The stretch from `at` comes back in `last`.
bool WrittenDraft::settle_at(std::string_view body, std::size_t at, Stretch& last) {
  Stretch tail = stretch(body.substr(at), false, true, false);
  if (!tail.holds) return false;
  if (!settled_any_) {
    // The lone list marker on the first line goes when no list line follows it anywhere:
    // both answers are kept, as the lines still to come may hold one.
    const std::string_view head = body.substr(0, at);
    Stretch first[2] = {stretch(head, true, false, false), stretch(head, true, false, true)};
    if (!first[0].holds || !first[1].holds) return false;
    for (int v = 0; v < 2; ++v) {
      first_text_[v] = std::move(first[v].text);
      first_last_line_[v] = std::move(first[v].last_line);
    }
    list_line_ = first[0].list_line;
    settled_any_ = true;
  } else {
    Stretch middle = stretch(body.substr(settled_, at - settled_), false, false, false);
    if (!middle.holds) return false;
    if (!has_middle_) {
      for (int v = 0; v < 2; ++v) middle_gap_[v] = needs_paragraph_gap(first_last_line_[v], middle.first_line);
      has_middle_ = true;
    } else if (needs_paragraph_gap(middle_last_line_, middle.first_line)) {
      middle_text_ += '\n';
    }
    middle_text_ += middle.text;
    middle_last_line_ = std::move(middle.last_line);
    list_line_ = list_line_ || middle.list_line;
  }
  settled_ = at;
  line_starts_.erase(line_starts_.begin(), std::upper_bound(line_starts_.begin(), line_starts_.end(), at));
  last = std::move(tail);
  return true;
}

WrittenEmail WrittenDraft::email() {
  if (!body_found_ && !find_body()) return whole();
  const std::string_view body = std::string_view(text_).substr(body_start_);
  for (; scanned_ < body.size(); ++scanned_)
    if (body[scanned_] == '\n') line_starts_.push_back(scanned_ + 1);

  // The latest line start that can be settled, of the last few that could be: the last
  // stretch needs two lines with text and more than 40 characters, and must not start
  // with a line break.
  Stretch last;
  bool have_last = false;
  int tries = 0;
  for (std::size_t i = line_starts_.size(); i-- > 0 && tries < 3;) {
    const std::size_t at = line_starts_[i];
    if (line_starts_.size() - i < 2 || body.size() - at <= 40 || body[at] == '\n' || body[at] == '\r') continue;
    ++tries;
    if (settle_at(body, at, last)) {
      have_last = true;
      break;
    }
  }
  if (!have_last) {
    if (!settled_any_) return whole();
    last = stretch(body.substr(settled_), false, true, false);
    if (!last.holds) return whole();
  }

  const int v = list_line_ || last.list_line ? 1 : 0;
  WrittenEmail out;
  out.subject = subject_;
  out.body.reserve(first_text_[v].size() + middle_text_.size() + last.text.size() + 2);
  out.body = first_text_[v];
  std::string_view before = first_last_line_[v];
  if (has_middle_) {
    if (middle_gap_[v]) out.body += '\n';
    out.body += middle_text_;
    before = middle_last_line_;
  }
  if (needs_paragraph_gap(before, last.first_line)) out.body += '\n';
  out.body += last.text;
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
