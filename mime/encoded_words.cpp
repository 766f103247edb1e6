#include "mime/encoded_words.hpp"

#include <glib.h>
#include <iconv.h>

#include <memory>
#include <vector>

#include "core/unicode.hpp"
#include "mime/charset.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

// One encoded word, "=?" charset ["*" language] "?" B|Q "?" text "?=".
struct Word {
  std::size_t start = 0;
  std::size_t end = 0;       // one past the closing "?="
  std::string_view charset;  // as written, language suffix included
  bool base64 = false;
  std::string_view text;     // Base64: the letters, padding left out; Q: the text as written
  bool padded = false;       // Base64 text that ends in "="
  bool broken = false;       // no word to decode: Base64 text that is not letters and at most two
                             // "=", or a charset that can't be read here
};

bool is_base64_letter(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
}

bool is_folding_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool is_charset_letter(char ch) {
  return static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f && ch != '?' && ch != '=';
}

// The encoded word that starts at `pos`, if its shape is one. Each scan stops at the first "?"
// or the first letter a charset or a word's text can't hold, so trying every "=?" of the input
// stays linear.
std::optional<Word> word_at(std::string_view raw, std::size_t pos) {
  if (raw.substr(pos, 2) != "=?") return std::nullopt;
  std::size_t at = pos + 2;
  const std::size_t charset_start = at;
  while (at < raw.size() && is_charset_letter(raw[at])) ++at;
  if (at == charset_start || at + 2 >= raw.size() || raw[at] != '?' || raw[at + 2] != '?') return std::nullopt;
  Word word;
  word.start = pos;
  word.charset = raw.substr(charset_start, at - charset_start);
  if (word.charset.front() == '*') return std::nullopt;  // a language without a charset
  const char encoding = raw[at + 1];
  if (encoding == 'b' || encoding == 'B') {
    word.base64 = true;
  } else if (encoding != 'q' && encoding != 'Q') {
    return std::nullopt;
  }
  at += 3;
  const std::size_t text_start = at;
  while (at < raw.size() && raw[at] != '?' && !is_folding_space(raw[at])) ++at;
  if (raw.substr(at, 2) != "?=") return std::nullopt;
  word.text = raw.substr(text_start, at - text_start);
  word.end = at + 2;
  if (word.base64) {
    std::size_t letters = 0;
    while (letters < word.text.size() && is_base64_letter(word.text[letters])) ++letters;
    const std::size_t padding = word.text.size() - letters;
    word.padded = padding > 0;
    word.broken = padding > 2 || word.text.find_first_not_of('=', letters) != std::string_view::npos;
    word.text = word.text.substr(0, letters);
  }
  return word;
}

// The charset of a word as written, without its language ("utf-8*en").
std::string_view without_language(std::string_view charset) { return charset.substr(0, charset.find('*')); }

// The charset a word names, whatever its spelling ("utf8", "UTF-8", "utf-8*en").
std::string canonical_charset(std::string_view charset) {
  std::string name(without_language(charset));
  const char* canonical = g_mime_charset_canon_name(name.c_str());
  return core::ascii_lower(canonical != nullptr ? canonical : name);
}

// Whether the parser reads the run of words as they are: one spelling of the charset, one
// encoding, and Base64 text it decodes (it stops at the first padding of a run and drops a
// word whose letters don't fill whole groups of four).
bool parser_reads_run(const std::vector<Word>& run) {
  for (std::size_t i = 0; i < run.size(); ++i) {
    const Word& word = run[i];
    if (!core::iequals_ascii(word.charset, run.front().charset) || word.base64 != run.front().base64) return false;
    if (word.base64 && !word.padded && word.text.size() % 4 != 0) return false;
    if (word.padded && i + 1 < run.size()) return false;
  }
  return true;
}

// The bytes of one word's text.
void append_decoded(const Word& word, std::string& out) {
  if (!word.base64) {
    const std::string_view text = word.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        out.push_back(' ');
      } else if (text[i] == '=' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) &&
                 g_ascii_isxdigit(text[i + 2])) {
        out.push_back(static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2])));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return;
  }
  std::string padded(word.text);
  if (padded.size() % 4 == 1) padded.pop_back();  // a lone letter carries no whole byte
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (padded.empty()) return;
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(padded.c_str(), &length), &g_free);
  if (bytes) out.append(reinterpret_cast<const char*>(bytes.get()), length);
}

void append_word(std::string_view charset, std::string_view bytes, std::string& out) {
  std::unique_ptr<gchar, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
  out.append("=?").append(charset).append("?B?").append(encoded.get()).append("?=");
}

// A Q word that decodes to `text`: the parser joins the bytes of adjacent Q words and never
// reads them into a neighbouring Base64 run, whatever its padding.
void append_literal_word(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.append("=?utf-8?Q?");
  for (char ch : text) {
    if (g_ascii_isalnum(ch)) {
      out.push_back(ch);
    } else {
      const auto byte = static_cast<unsigned char>(ch);
      out.push_back('=');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    }
  }
  out.append("?=");
}

// Whether text in `charset` ("x-unknown", "utf-8*en") can be turned into UTF-8 here.
bool charset_readable(std::string_view charset) {
  // GMime's own iconv opening falls back to a guess for a name it doesn't know; the system's
  // conversion is asked directly, under the name GMime would give it.
  const std::string name(charset.substr(0, charset.find('*')));
  const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
  iconv_t cd = iconv_open("UTF-8", iconv_name != nullptr ? iconv_name : name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string unfolded(std::string_view space) {
  std::string out;
  for (char ch : space) {
    if (ch != '\r' && ch != '\n') out.push_back(ch);
  }
  return out;
}

}  // namespace

namespace {

std::optional<std::string> join_runs_once(std::string_view raw, bool& rewrote_wide) {
  // Every encoded word of the value in order; a word that ends the value's blank stretch before
  // the next one is adjacent to it.
  std::vector<Word> words;
  std::size_t pos = 0;
  std::string_view last_charset;  // the charset last looked up, and whether it could be read
  bool last_readable = true;
  while ((pos = raw.find("=?", pos)) != std::string_view::npos) {
    if (auto word = word_at(raw, pos)) {
      // A word in a charset that can't be read stays as it came, rather than losing the bytes
      // the conversion would drop.
      if (!word->broken) {
        if (last_charset.empty() || !core::iequals_ascii(word->charset, last_charset)) {
          last_charset = word->charset;
          last_readable = charset_readable(word->charset);
        }
        word->broken = !last_readable;
      }
      words.push_back(*word);
      pos = word->end;
    } else {
      pos += 2;
    }
  }
  auto adjacent = [&](std::size_t i) {  // words[i] and words[i + 1] stand apart only by blanks
    if (i + 1 >= words.size()) return false;
    for (std::size_t at = words[i].end; at < words[i + 1].start; ++at) {
      if (!is_folding_space(raw[at])) return false;
    }
    return true;
  };

  std::optional<std::string> out;
  std::size_t copied = 0;  // raw[0, copied) is in `out` already
  auto take_until = [&](std::size_t at) {
    if (!out) out.emplace();
    out->append(raw.substr(copied, at - copied));
    copied = at;
  };
  std::size_t i = 0;
  while (i < words.size()) {
    if (words[i].broken) {
      // Not a word to decode: its text stays as it came, and so do the blanks between it and
      // its neighbours (the parser would drop the word, and the blanks around an encoded word).
      // Written as a Q word that decodes to that text, taking the blanks the parser would drop.
      std::string text;
      if (i > 0 && adjacent(i - 1)) text = unfolded(raw.substr(words[i - 1].end, words[i].start - words[i - 1].end));
      text.append(raw.substr(words[i].start, words[i].end - words[i].start));
      if (adjacent(i) && !words[i + 1].broken) text += unfolded(raw.substr(words[i].end, words[i + 1].start - words[i].end));
      take_until(words[i].start);
      append_literal_word(text, *out);
      copied = words[i].end;
      ++i;
      continue;
    }
    std::vector<Word> run{words[i]};
    const std::string charset = canonical_charset(words[i].charset);
    while (adjacent(i) && !words[i + 1].broken && canonical_charset(words[i + 1].charset) == charset) {
      run.push_back(words[++i]);
    }
    ++i;
    // Wide text (UTF-16, UTF-32) is decoded here, where each word's byte-order mark and every
    // unit the decoder rejects are read as a mail reader shows them, and handed on as UTF-8:
    // the parser would read a mark in a later word as text and end the header at a bad unit.
    const std::string_view run_charset = without_language(run.front().charset);
    if (wide_unit_bytes(normalize_charset_label(run_charset)) > 1) {
      std::vector<std::string> word_bytes;
      for (const Word& word : run) append_decoded(word, word_bytes.emplace_back());
      const std::string text = decode_word_run(word_bytes, run_charset);
      rewrote_wide = true;
      take_until(run.front().start);
      if (text.empty()) {
        append_literal_word("", *out);
      } else {
        append_word("utf-8", text, *out);
      }
      copied = run.back().end;
      continue;
    }
    if (parser_reads_run(run)) continue;
    // Each word decoded on its own and the bytes joined, so that a character split across words
    // still decodes, then written as one Base64 word in the run's first spelling of the charset.
    std::string bytes;
    for (const Word& word : run) append_decoded(word, bytes);
    take_until(run.front().start);
    append_word(run.front().charset, bytes, *out);
    copied = run.back().end;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

}  // namespace

std::optional<std::string> join_base64_word_runs(std::string_view raw) {
  detail::ensure_gmime();
  bool rewrote_wide = false;
  auto joined = join_runs_once(raw, rewrote_wide);
  if (!joined || !rewrote_wide) return joined;
  // A wide run is written again as a UTF-8 word, which may now stand next to a UTF-8 word of
  // the value (or another rewritten run): a second pass joins those too.
  bool again_wide = false;
  if (auto again = join_runs_once(*joined, again_wide)) return again;
  return joined;
}

}  // namespace qm::mime
