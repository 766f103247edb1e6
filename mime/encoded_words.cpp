#include "mime/encoded_words.hpp"

#include <glib.h>

#include <memory>
#include <vector>

#include "core/unicode.hpp"

namespace qm::mime {
namespace {

struct Base64Word {
  std::size_t end = 0;       // one past the closing "?="
  std::string_view charset;  // as written, language suffix included
  std::string_view letters;  // the Base64 letters, padding left out
  bool padded = false;
};

bool is_base64_letter(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
}

bool is_folding_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The Base64 encoded word that starts at `pos`, if one does: "=?" charset "?" B "?" text "?=",
// the text Base64 letters followed by at most two "=".
std::optional<Base64Word> base64_word_at(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 2) != "=?") return std::nullopt;
  const std::size_t charset_start = pos + 2;
  const std::size_t charset_end = text.find('?', charset_start);
  if (charset_end == std::string_view::npos || charset_end == charset_start) return std::nullopt;
  Base64Word word;
  word.charset = text.substr(charset_start, charset_end - charset_start);
  for (char ch : word.charset) {
    if (is_folding_space(ch) || ch == '=') return std::nullopt;
  }
  if (charset_end + 2 >= text.size() || (text[charset_end + 1] != 'b' && text[charset_end + 1] != 'B') ||
      text[charset_end + 2] != '?')
    return std::nullopt;
  std::size_t at = charset_end + 3;
  const std::size_t letters_start = at;
  while (at < text.size() && is_base64_letter(text[at])) ++at;
  word.letters = text.substr(letters_start, at - letters_start);
  std::size_t padding = 0;
  while (at < text.size() && text[at] == '=') {
    if (++padding > 2) return std::nullopt;
    ++at;
  }
  if (text.substr(at, 2) != "?=") return std::nullopt;
  word.padded = padding > 0;
  word.end = at + 2;
  return word;
}

// The bytes of one word's Base64 letters, decoded on their own.
void append_decoded(std::string_view letters, std::string& out) {
  std::string padded(letters);
  if (padded.size() % 4 == 1) padded.pop_back();  // a lone letter carries no whole byte
  while (padded.size() % 4 != 0) padded.push_back('=');
  if (padded.empty()) return;
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(padded.c_str(), &length), &g_free);
  if (bytes) out.append(reinterpret_cast<const char*>(bytes.get()), length);
}

}  // namespace

std::optional<std::string> join_base64_word_runs(std::string_view raw) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // raw[0, copied) is in `out` already
  std::size_t pos = 0;
  while ((pos = raw.find("=?", pos)) != std::string_view::npos) {
    auto first = base64_word_at(raw, pos);
    if (!first) {
      pos += 2;
      continue;
    }
    std::vector<Base64Word> run{*first};
    bool padded_inside = false;
    for (;;) {
      std::size_t next = run.back().end;
      while (next < raw.size() && is_folding_space(raw[next])) ++next;
      auto word = base64_word_at(raw, next);
      if (!word || !core::iequals_ascii(word->charset, run.front().charset)) break;
      padded_inside = padded_inside || run.back().padded;
      run.push_back(*word);
    }
    if (padded_inside) {
      if (!out) out.emplace();
      out->append(raw.substr(copied, pos - copied));
      std::string bytes;
      for (const Base64Word& word : run) append_decoded(word.letters, bytes);
      std::unique_ptr<gchar, decltype(&g_free)> encoded(
          g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
      out->append("=?").append(run.front().charset).append("?B?").append(encoded.get()).append("?=");
      copied = run.back().end;
    }
    pos = run.back().end;
  }
  if (out) out->append(raw.substr(copied));
  return out;
}

}  // namespace qm::mime
