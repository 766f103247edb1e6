/*
 * Turns iCalendar text into logical lines and properties, and texts back into escaped, folded
 * lines. For reading, visit_ics_lines undoes the folding and hands over one line at a time, and
 * parse_ics_content_line splits such a line into name, parameters and value. The value is still
 * escaped then, so a text value needs unescape_ics_text afterwards. For writing, the order is
 * reversed: ics_escape_text first, then append_folded_ics_line, as escaping makes a line longer.
 */
#include "core/ics_lines.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Changes ASCII letters only, so the bytes of UTF-8 characters stay as they are whatever the
// locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The three replacements run one after another, as separate passes: removing "\n " can
// bring an LF next to a tab that the third pass then removes ("\n\n \t" unfolds to "").
std::string unfolded_text(std::string_view text) {
  // CRLF goes first, so the two passes below find folds after either kind of line ending.
  std::string out = replace_all(text, "\r\n", "\n");
  out = replace_all(out, "\n ", "");
  return replace_all(out, "\n\t", "");
}

std::string_view trim_blanks(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

}  // namespace

// The views handed to visit point into a local string and end with this call; unfold_ics_lines
// copies them for that reason. A visitor stops the walk by returning false.
void visit_ics_lines(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  const std::string unfolded = unfolded_text(text);
  const std::string_view all = unfolded;
  std::size_t start = 0;
  // Without a further line feed, end is the text's size and start goes one past it, which ends the
  // loop.
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    const std::string_view line = trim_blanks(all.substr(start, end - start));
    if (!line.empty() && !visit(line)) return;
    start = end + 1;
  }
}

std::vector<std::string> unfold_ics_lines(std::string_view text) {
  std::vector<std::string> lines;
  visit_ics_lines(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::string unescape_ics_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char next = value[i + 1];
    if (next == 'n' || next == 'N') {
      out += '\n';
    } else if (next == ',' || next == ';' || next == '\\') {
      out += next;
    } else {
      out += c;
      out += next;
    }
    // Skips the escaped character too, so two backslashes and an "n" give a backslash and "n", not
    // a line break.
    ++i;
  }
  return out;
}

// RFC 5545: a parameter value may be a quoted string, and a quoted string may hold ":", ";"
// and ","; the line's value starts at the first colon outside quotes.
// A quote that is never closed quotes nothing: the line is then split as if it had none.
std::optional<IcsProperty> parse_ics_content_line(std::string_view line) {
  std::size_t colon = std::string_view::npos;
  std::vector<std::size_t> semicolons;
  for (const bool honour_quotes : {true, false}) {
    bool quoted = false;
    semicolons.clear();
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"' && honour_quotes) {
        quoted = !quoted;
      } else if (!quoted && c == ';') {
        semicolons.push_back(i);
      } else if (!quoted && c == ':') {
        colon = i;
        break;
      }
    }
    // A second pass is needed only if a quote stayed open and hid the colon: X;A="b:c is then
    // split at the colon after b.
    if (colon != std::string_view::npos || !quoted) break;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  IcsProperty property;
  property.value = std::string(line.substr(colon + 1));
  // The colon ends the last piece before the value.
  semicolons.push_back(colon);
  bool first = true;
  std::size_t start = 0;
  for (const std::size_t end : semicolons) {
    const std::string_view piece = line.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (first) {
      property.name = ascii_upper(piece);
      first = false;
    } else if (property.params.size() < max_ics_params) {
      if (auto kv = split_key_value(piece)) property.params.push_back({ascii_upper(kv->first), std::move(kv->second)});
    }
  }
  return property;
}

// The view returned points into params and must not outlive it.
std::optional<std::string_view> find_ics_param(const std::vector<IcsParam>& params, std::string_view upper_name) {
  for (const auto& p : params)
    if (p.name == upper_name) return std::string_view(p.value);
  return std::nullopt;
}

std::string ics_line_name(std::string_view line) {
  return ascii_upper(line.substr(0, line.find_first_of(":;")));
}

std::string ics_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r':
        // CRLF is one line break, so its line feed is skipped.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fold_ics_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 24);
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t begin = pos;
    decode_utf8(line, pos);
    const std::size_t width = pos - begin;
    // A character is moved whole: with 74 octets used, a "€" of three would make 77, so it starts
    // the next line.
    if (count + width > ics_fold_octets) {
      out += "\r\n ";
      // The blank that marks a continued line counts towards its length.
      count = 1;
    }
    out.append(line.substr(begin, width));
    count += width;
  }
  return out;
}

void append_ics_line(std::string& out, std::string_view line) {
  out.append(line);
  out += "\r\n";
}

void append_folded_ics_line(std::string& out, std::string_view line) {
  out += fold_ics_line(line);
  out += "\r\n";
}

std::string ics_utc_stamp(Instant at) { return format_utc(at, "%Y%m%dT%H%M%SZ"); }

}  // namespace qm::core
