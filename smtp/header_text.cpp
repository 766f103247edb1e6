#include "smtp/header_text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <date/tz.h>

#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "smtp/encoding.hpp"

namespace qm::smtp {

namespace {

constexpr std::string_view kFold = "\r\n ";

// Splits at single blanks: two blanks in a row give an empty word between them.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// The folding of the subject and the references: a blank between words while the line stays
// within 76 characters, a fold otherwise.
std::string fold_words(const std::vector<std::string_view>& words, std::size_t running) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      if (running + 1 + words[i].size() <= 76 || running <= 1) {
        out += ' ';
        running += 1;
      } else {
        out += kFold;
        running = 1;
      }
    }
    out += words[i];
    running += words[i].size();
  }
  return out;
}

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

bool attribute_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_percent_encoded(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (attribute_char(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::size_t percent_encoded_size(std::string_view value) {
  std::size_t n = 0;
  for (unsigned char c : value) n += attribute_char(c) ? 1 : 3;
  return n;
}

std::string percent_encoded(std::string_view value) {
  std::string out;
  out.reserve(percent_encoded_size(value));
  append_percent_encoded(out, value);
  return out;
}

}  // namespace

bool unwritable_in_header(char32_t c) {
  return core::is_control(c) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// `text` without the characters `drop` names; the bytes of every other character, invalid
// UTF-8 included, copied as they are.
template <class Drop>
std::string without(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    if (!drop(core::decode_utf8(text, pos))) out.append(text.substr(begin, pos - begin));
  }
  return out;
}

// What a reader shows as a line break or a tab: in one line of text, a blank.
bool line_break_or_tab(char32_t c) {
  return c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string header_text_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;  // a run of breaks (and the characters left out among them) gives one blank
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (line_break_or_tab(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else if (!unwritable_in_header(c)) {
      out.append(text.substr(begin, pos - begin));
      in_run = false;
    }
  }
  return out;
}

std::string header_clean(std::string_view text) {
  return without(text, [](char32_t c) { return c != '\t' && unwritable_in_header(c); });
}

std::string id_clean(std::string_view text) {
  return without(text, [](char32_t c) { return c <= 0x20 || c == '<' || c == '>' || unwritable_in_header(c); });
}

std::string type_clean(std::string_view text) {
  std::string out(core::trim(header_text_clean(text)));
  return out.empty() ? std::string("application/octet-stream") : out;
}

std::string encoded_words(std::string_view text, std::size_t first_bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t most = out.empty() ? first_bytes : 45;
    std::size_t end = pos;
    std::size_t after_blank = 0;  // where the piece would end just after its last blank
    while (end < text.size()) {
      std::size_t next = end;
      core::decode_utf8(text, next);
      if (next - pos > most) break;
      end = next;
      if (text[end - 1] == ' ') after_blank = end;
    }
    if (end == pos) core::decode_utf8(text, end);  // a first piece too small for its character
    // A piece that has to end inside the text ends after a blank when one stands in its second
    // half: readers that show each encoded word apart (or put a blank at each seam) then cut
    // between words, not inside one.
    if (end < text.size() && after_blank > pos && (after_blank - pos) * 2 >= end - pos) end = after_blank;
    if (!out.empty()) out += kFold;
    out += "=?UTF-8?B?";
    out += base64(text.substr(pos, end - pos));
    out += "?=";
    pos = end;
  }
  return out;
}

std::size_t first_encoded_word_bytes(std::size_t column) {
  // "=?UTF-8?B?" and "?=" take 12 characters, and every 3 bytes of text 4 more.
  constexpr std::size_t frame = 12;
  const std::size_t room = column + frame < kEncodedLineLength ? kEncodedLineLength - column - frame : 0;
  return std::min<std::size_t>(45, 3 * (room / 4));
}

namespace {

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Where the unit that starts at `pos` ends: a unit is a run of blanks and tabs and the word
// after it, what text folded at its blanks moves to the next line whole.
std::size_t unit_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && blank_or_tab(text[pos])) ++pos;
  while (pos < text.size() && !blank_or_tab(text[pos])) ++pos;
  return pos;
}

// The bytes of the longest unit: the most that can stand on a line of its own once a text is
// folded at its blanks.
std::size_t longest_unit(std::string_view text) {
  std::size_t longest = 0;
  for (std::size_t pos = 0, end; pos < text.size(); pos = end) {
    end = unit_end(text, pos);
    longest = std::max(longest, end - pos);
  }
  return longest;
}

// The mailbox on one line (encoded words keep their own folds), and whether its name went as
// encoded words.
struct MailboxLine {
  std::string text;
  bool encoded = false;
  // The limit its lines are folded to.
  std::size_t line_limit() const { return encoded ? kEncodedLineLength : kFoldedLineLength; }
};

// `first_bytes`: the text of the first encoded word, should the name go so.
MailboxLine mailbox_line(std::string_view name, std::string_view address, std::size_t first_bytes) {
  const std::string_view trimmed_address = core::trim(address);
  const std::string clean_address = header_clean(trimmed_address);
  // A name is one line of text: a control character inside an encoded word would still be
  // a line break once decoded, which readers refuse in an address.
  const std::string single_line_name = header_text_clean(name);
  const std::string_view n = core::trim(single_line_name);
  if (n.empty() || n == trimmed_address) return {clean_address};
  bool encode = false;
  for (unsigned char c : n)
    if ((c < 0x20 && c != '\t') || c > 0x7e || c == '"' || c == '\\') encode = true;
  // Text shaped like an encoded word would be decoded by readers (many do so inside quotes
  // too): the name "=?UTF-8?B?...?=" must reach them as those characters.
  if (n.find("=?") != std::string_view::npos) encode = true;
  // A word that no fold can bring within a line's 998 characters goes as encoded words, as
  // in the subject.
  if (!encode && longest_unit(n) >= 901) encode = true;
  std::string shown;
  if (encode) {
    shown = encoded_words(n, first_bytes);
  } else {
    bool plain = true;
    for (const auto piece : split_blanks(n)) {
      if (piece.empty()) plain = false;
      for (unsigned char c : piece)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '-' ||
              c == '_'))
          plain = false;
    }
    shown = plain ? std::string(n) : "\"" + std::string(n) + "\"";
  }
  return {shown + " <" + clean_address + ">", encode};
}

}  // namespace

std::string fold_at_blanks(std::string_view text, std::size_t column, std::size_t trailing, std::size_t limit) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  std::size_t line_start = 0;
  for (;;) {
    const auto line_end_at = text.find("\r\n", line_start);
    const bool last_line = line_end_at == std::string_view::npos;
    const std::string_view line = text.substr(line_start, last_line ? std::string_view::npos : line_end_at - line_start);
    // Units: a run of blanks and tabs and the word after it; blanks that end the line stay
    // with the unit before them, so no line is blanks alone. A fold goes before a unit that
    // would take its line past `limit`.
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t end = unit_end(line, pos);
      std::size_t after = end;
      while (after < line.size() && blank_or_tab(line[after])) ++after;
      if (after == line.size()) end = after;
      const std::size_t width = end - pos + (last_line && end == line.size() ? trailing : 0);
      if (pos > 0 && column + width > limit) {
        out += "\r\n";
        column = 0;
      }
      out.append(line.substr(pos, end - pos));
      column += end - pos;
      pos = end;
    }
    if (last_line) return out;
    out += "\r\n";
    column = 0;
    line_start = line_end_at + 2;
  }
}

std::string mailbox(std::string_view name, std::string_view address, std::size_t column, std::size_t trailing) {
  const auto line = mailbox_line(name, address, first_encoded_word_bytes(column));
  return fold_at_blanks(line.text, column, trailing, line.line_limit());
}

std::string address_list(const std::vector<core::Contact>& contacts, std::size_t column) {
  std::string out;
  // `running` decides between a blank and a fold after each comma, from a start of 14 (the
  // written shape of every list that fits); `column` is where the line really is, from which
  // a long mailbox is folded.
  std::size_t running = 14;
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    // The first mailbox starts at `column`; a later one after ", " only when its first line
    // fits there (`running` is never less than the column), else after a fold.
    const auto mailbox = mailbox_line(contacts[i].name, contacts[i].address, first_encoded_word_bytes(i == 0 ? column : 1));
    const std::string& line = mailbox.text;
    const auto first_fold = line.find("\r\n");
    const std::size_t first_line = first_fold == std::string::npos ? line.size() : first_fold;
    if (i > 0) {
      if (first_line + running <= 74) {
        out += ", ";
        running += 2;
        column += 2;
      } else {
        out += ",";
        out += kFold;
        running = 1;
        column = 1;
      }
    }
    const std::string m = fold_at_blanks(line, column, i + 1 < contacts.size() ? 1 : 0, mailbox.line_limit());
    out += m;
    const auto last_fold = m.rfind("\r\n");
    if (last_fold == std::string::npos) {
      running += m.size();
      column += m.size();
    } else {
      running = column = m.size() - (last_fold + 2);
    }
  }
  return out;
}

std::string subject_value(std::string_view text) {
  const std::string cleaned = header_text_clean(text);
  const std::string_view subject = cleaned;
  // The first encoded word shares its line with "Subject: ".
  const std::size_t first_bytes = first_encoded_word_bytes(9);
  // A subject that holds "=?" goes encoded, so that text shaped like an encoded word is read as
  // the characters typed, not decoded into others.
  if (!printable_ascii(subject) || subject.find("=?") != std::string_view::npos)
    return encoded_words(subject, first_bytes);
  const auto words = split_blanks(subject);
  for (const auto w : words)
    if (w.size() >= 901) return encoded_words(subject, first_bytes);
  return fold_words(words, 9);
}

std::optional<std::string> written_message_id(std::string_view id) {
  std::string cleaned = header_clean(id);
  if (cleaned.empty() || cleaned.size() > kLongestMessageId) return std::nullopt;
  return cleaned;
}

std::string references_value(const std::vector<std::string>& references) {
  std::vector<std::string> cleaned;
  for (const auto& r : references)
    if (auto id = written_message_id(r)) cleaned.push_back(std::move(*id));
  std::vector<std::string_view> words(cleaned.begin(), cleaned.end());
  return fold_words(words, 14);
}

std::string date_value(core::Instant at, const date::time_zone* zone) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto write = [&](const date::time_zone* z) -> std::optional<std::string> {
    std::int64_t offset = 0;
    core::LocalDateTime local;
    try {
      offset = z ? core::utc_offset_seconds(z, at) : 0;
      local = z ? core::instant_to_local(z, at) : core::instant_to_local(core::utc_zone(), at);
    } catch (const std::exception&) {
      return std::nullopt;  // outside what the zone database can answer
    }
    if (local.year < 0 || local.year > 9999) return std::nullopt;
    // Offsets with seconds (old local mean times) go to the nearest minute.
    const std::int64_t minutes = (offset >= 0 ? offset + 30 : offset - 30) / 60;
    const std::int64_t abs_minutes = minutes < 0 ? -minutes : minutes;
    const std::int64_t days = core::days_from_civil(local.year, local.month, local.day);
    const auto weekday = static_cast<std::size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %u %s %04d %02u:%02u:%02u %c%02lld%02lld", kDays[weekday].data(), local.day,
                  kMonths[local.month - 1].data(), local.year, local.hour, local.minute, local.second,
                  minutes < 0 ? '-' : '+', static_cast<long long>(abs_minutes / 60),
                  static_cast<long long>(abs_minutes % 60));
    return std::string(buf);
  };
  if (auto v = write(zone)) return *v;
  if (auto v = write(nullptr)) return *v;
  return {};
}

namespace {

// The quoted-printable writer, over the message text or over a count of its bytes.
template <class Out>
void write_quoted_printable(Out& out, std::string_view text) {
  // 1: printable as is, 2: blank or tab (as is unless last on the line), 0: always =XX.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = '!'; c <= '~'; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['='] = 0;
    t[' '] = 2;
    t['\t'] = 2;
    return t;
  }();
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    // One line: up to CR LF, a lone CR or a LF.
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (!first) out += "\r\n";
    first = false;
    std::size_t column = 0;
    for (std::size_t i = pos; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool raw = kClass[c] == 1 || (kClass[c] == 2 && i + 1 < end);
      const std::size_t width = raw ? 1 : 3;
      if (column + width > 75) {
        out += "=\r\n";
        column = 0;
      }
      if (raw) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      column += width;
    }
    if (end == text.size()) break;
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

struct ByteCount {
  std::size_t n = 0;
  ByteCount& operator+=(char) {
    ++n;
    return *this;
  }
  ByteCount& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

}  // namespace

void append_quoted_printable(std::string& out, std::string_view text) { write_quoted_printable(out, text); }

std::size_t quoted_printable_size(std::string_view text) {
  ByteCount count;
  write_quoted_printable(count, text);
  return count.n;
}

std::string parameter_form(std::string_view base, std::string_view name, std::string_view text) {
  const std::string cleaned = header_text_clean(text);
  const std::string_view value = cleaned;
  // A quoted value shaped like an encoded word is decoded by readers (Python's among them)
  // into another name: such a value goes in the extended form, which no reader decodes so.
  bool extended = value.find("=?") != std::string_view::npos;
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') extended = true;
  std::string parameter = extended ? std::string(name) + "*=UTF-8''" + percent_encoded(value)
                                   : std::string(name) + "=\"" + std::string(value) + "\"";
  // The parameter stands on a line of its own, after the fold and its blank.
  if (1 + parameter.size() <= kFoldedLineLength) return std::string(base) + ";" + std::string(kFold) + parameter;

  // RFC 2231 continuations of the percent-encoded value, each on a line of its own within 78
  // characters (its blank, the numbered name, the piece and the ";" after it). A piece ends
  // before the character that would take it past, so no character's bytes are divided
  // between two pieces (readers that decode each piece alone would show broken letters).
  std::string out = std::string(base) + ";";
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < value.size(); ++i) {
    const std::string head = std::string(name) + "*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "");
    const std::size_t room = kFoldedLineLength > head.size() + 2 ? kFoldedLineLength - head.size() - 2 : 0;
    if (i > 0) out += ";";
    out += kFold;
    out += head;
    std::size_t piece = 0;
    while (pos < value.size()) {
      std::size_t next = pos;
      core::decode_utf8(value, next);
      const std::string_view character = value.substr(pos, next - pos);
      const std::size_t size = percent_encoded_size(character);
      if (piece > 0 && piece + size > room) break;
      append_percent_encoded(out, character);
      piece += size;
      pos = next;
    }
  }
  return out;
}

}  // namespace qm::smtp
