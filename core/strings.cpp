/*
 * Cuts, trims, searches and rewrites UTF-8 text held in string views. Functions returning views
 * copy nothing, so their results point into the caller's text and must not outlive it; those
 * returning strings own their bytes. Splitting on a single character goes through for_each_piece,
 * and the paragraph functions rest on replace_all to unify line ends first. Where white space or
 * control characters matter beyond ASCII, the text is walked with decode_utf8, which moves the
 * position past each character it reads.
 */
#include "core/strings.hpp"

#include <array>
#include <charconv>

#include "core/unicode.hpp"

namespace qm::core {

std::string_view trim_char(std::string_view text, char ch) {
  while (!text.empty() && text.front() == ch) text.remove_prefix(1);
  while (!text.empty() && text.back() == ch) text.remove_suffix(1);
  return text;
}

std::string_view trim_horizontal(std::string_view text) {
  // Line feeds and carriage returns don't count as space here, so trimming stops at them and keeps
  // any spaces beyond.
  return trim_if(text, [](char32_t c) { return c != '\n' && c != '\r' && is_white_space(c); });
}

std::vector<std::string_view> split_whitespace_vec(std::string_view text) {
  std::vector<std::string_view> words;
  // word_start is npos between words. For " ab c" it becomes 1 at the a, the space at 3 pushes two
  // bytes from 1, and the c left open at the end is pushed after the loop.
  std::size_t pos = 0, word_start = std::string_view::npos;
  while (pos < text.size()) {
    // Kept before decoding moves pos, since a word ends where the space begins, not after it.
    const std::size_t at = pos;
    const bool space = is_white_space(decode_utf8(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

// Only the first '=' divides: a="b=c" gives a and b=c. All quotes at either end of the value go,
// while the key is kept as written.
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, eq)), std::string(trim_char(text.substr(eq + 1), '"'))};
}

namespace {

// Calls fn once more than there are separators, so "a,,b" gives an empty middle piece and empty
// text gives one empty piece. Callers drop the empty ones themselves. It can't be stopped early.
template <typename Fn>
void for_each_piece(std::string_view text, char separator, Fn fn) {
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    fn(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> comma_items_without_brackets(std::string_view text) {
  std::vector<std::string> items;
  for_each_piece(text, ',', [&](std::string_view piece) {
    // Alternate both trims until neither removes anything: "< a@b >" and " <a@b> " both clean.
    for (std::size_t before = piece.size() + 1; before != piece.size();) {
      before = piece.size();
      piece = trim(piece);
      while (!piece.empty() && (piece.front() == '<' || piece.front() == '>')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == '<' || piece.back() == '>')) piece.remove_suffix(1);
    }
    if (!piece.empty()) items.emplace_back(piece);
  });
  return items;
}

std::vector<std::string> lines_without_blanks(std::string_view text) {
  std::vector<std::string> lines;
  for_each_piece(text, '\n', [&](std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  });
  return lines;
}

// Gives one entry per piece, so positions hold even when a piece isn't a number: "2024-x/+7" gives
// 2024, nullopt, 7. Trailing characters or a value too large for 64 bits also give nullopt.
std::vector<std::optional<std::int64_t>> date_numbers(std::string_view text) {
  std::vector<std::optional<std::int64_t>> numbers;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find_first_of("-/", start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::optional<std::int64_t> value;
    std::string_view digits = piece;
    // from_chars doesn't accept a leading plus, so one is taken off first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.front() != '-' && digits.front() != '+') {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc{} && ptr == digits.data() + digits.size()) value = v;
    }
    numbers.push_back(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return numbers;
}

std::optional<std::string_view> first_piece_with_at(std::string_view text, char separator) {
  std::optional<std::string_view> found;
  for_each_piece(text, separator, [&](std::string_view piece) {
    piece = trim(piece);
    if (!found && piece.find('@') != std::string_view::npos) found = piece;
  });
  return found;
}

// Only the text is lowered, so the needle must already be in lower case to match.
std::optional<std::size_t> find_ascii_case_insensitive(std::string_view text, std::string_view needle,
                                                       std::size_t start) {
  if (needle.empty()) return start <= text.size() ? std::optional(start) : std::nullopt;
  const std::size_t m = needle.size();
  // The length is checked first because the unsigned subtraction would otherwise wrap.
  if (m > text.size() || start > text.size() - m) return std::nullopt;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  const auto matches_at = [&](std::size_t i) {
    for (std::size_t j = 0; j < m; ++j)
      if (lower(static_cast<unsigned char>(text[i + j])) != static_cast<unsigned char>(needle[j])) return false;
    return true;
  };
  if (m < 4 || text.size() - start < 256) {
    for (std::size_t i = start; i + m <= text.size(); ++i)
      if (matches_at(i)) return i;
    return std::nullopt;
  }
  // Longer texts are stepped through by the byte under the needle's last place (Horspool),
  // a letter and its capital stepping alike.
  std::array<std::size_t, 256> skip;
  skip.fill(m);
  // The needle's last byte is left out: its skip would be 0 and the search would never advance.
  // For "from", f skips 3, r 2, o 1 and any other byte 4. A repeated byte keeps its later, smaller
  // skip, so no match is jumped over.
  for (std::size_t j = 0; j + 1 < m; ++j) {
    const auto c = static_cast<unsigned char>(needle[j]);
    skip[c] = m - 1 - j;
    if (c >= 'a' && c <= 'z') skip[c - 'a' + 'A'] = m - 1 - j;
  }
  for (std::size_t i = start; i + m <= text.size(); i += skip[static_cast<unsigned char>(text[i + m - 1])])
    if (matches_at(i)) return i;
  return std::nullopt;
}

std::string_view tail_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  return text.substr(next_char_boundary(text, text.size() - n));
}

// The pieces point into a local copy, so fn must copy what it keeps. Returning false stops the
// walk.
void for_each_paragraph(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  const std::string unified = replace_all(text, "\r\n", "\n");
  const std::string_view all = unified;
  std::size_t start = 0;
  while (true) {
    const auto end = all.find("\n\n", start);
    if (end == std::string_view::npos) {
      fn(all.substr(start));
      return;
    }
    if (!fn(all.substr(start, end - start))) return;
    start = end + 2;
  }
}

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_paragraph(text, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  return pieces;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (auto word : split_whitespace_vec(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match without advancing, and the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    // Continues after the match, so inserted text is never searched again.
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string single_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A run of breaks becomes one space, but existing spaces stay and end the run.
  bool in_run = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = decode_utf8(text, pos);
    const bool breaks = is_control(c) || c == 0x2028 || c == 0x2029;
    if (breaks) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out.append(text.substr(begin, pos - begin));
      in_run = false;
    }
  }
  return out;
}

}  // namespace qm::core
