#include "mime/charset.hpp"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include <optional>

#include "core/unicode.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

// Labels that mail in the wild uses for a superset of the named charset; decoding with the
// superset gives the same text for conforming input and the intended text for the rest
// (the mapping web browsers apply to the same labels).
const char* superset_of(std::string_view label) {
  if (label == "iso-8859-1" || label == "iso8859-1" || label == "latin1" || label == "l1") return "WINDOWS-1252";
  if (label == "gb2312" || label == "gb_2312-80" || label == "x-gbk") return "GBK";
  if (label == "shift_jis" || label == "shift-jis" || label == "sjis" || label == "x-sjis" || label == "ms_kanji") {
    return "CP932";
  }
  if (label == "ks_c_5601-1987") return "CP949";
  return nullptr;
}

// The labels of wide charsets whose code units are little-endian when no mark says otherwise.
bool names_little_endian(std::string_view label) {
  return label.ends_with("le") || label == "unicodelittle";
}

// How wide text is read: in which order, and the bytes of a leading byte-order mark to leave out.
struct WideOrder {
  bool little = false;
  std::size_t mark = 0;
};

WideOrder wide_order(std::string_view label, std::string_view bytes, std::size_t unit) {
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (unit == 4) {
    if (starts(std::string_view("\0\0\xFE\xFF", 4))) return {false, 4};
    if (starts(std::string_view("\xFF\xFE\0\0", 4))) return {true, 4};
  } else {
    if (starts("\xFE\xFF")) return {false, 2};
    if (starts("\xFF\xFE")) return {true, 2};
  }
  return {names_little_endian(label), 0};
}

// The system's decoder for wide text in one order. UCS-2 is UTF-16 without surrogates; read as
// UTF-16, a pair that a sender wrote still decodes.
const char* wide_decoder(std::size_t unit, bool little) {
  if (unit == 4) return little ? "UTF-32LE" : "UTF-32BE";
  return little ? "UTF-16LE" : "UTF-16BE";
}

bool is_utf8_label(std::string_view label) {
  return label.empty() || label == "utf8" || label == "utf-8" || label == "ascii" || label == "us-ascii";
}

// A charset name is a plain token. iconv reads more than a name in what it is given
// ("utf-8//IGNORE" silently drops every byte it cannot convert, "//TRANSLIT" rewrites
// them), so a label with anything else in it names no charset we know.
bool is_charset_token(std::string_view label) {
  return !label.empty() && label.size() <= 64 && std::all_of(label.begin(), label.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == ':' ||
           ch == '+';
  });
}

// `bytes` read with the system's decoder `decoder`, as valid UTF-8; a unit the decoder rejects
// is one U+FFFD and skipped whole (`unit` bytes: skipping one byte of a wider unit would read
// every unit after it out of step). Nothing when there is no such decoder.
// `*rejected` (when given) tells whether the decoder rejected any unit.
std::optional<std::string> convert(std::string_view bytes, const char* decoder, std::size_t unit,
                                   bool* rejected = nullptr) {
  iconv_t cd = g_mime_iconv_open("UTF-8", decoder);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (error == 0) break;
    if (error == E2BIG) continue;
    if (rejected != nullptr) *rejected = true;
    if (error == EILSEQ) {  // a unit the charset does not allow: one replacement, go on after it
      core::append_utf8(out, core::replacement_char);
      const std::size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
      continue;
    }
    if (error == EINVAL) core::append_utf8(out, core::replacement_char);  // cut short at the end
    break;
  }
  char* out_ptr = buffer;
  std::size_t out_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &out_ptr, &out_left);  // the shift state's closing bytes
  out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
  g_mime_iconv_close(cd);
  return core::to_valid_utf8(out);
}

}  // namespace

std::size_t wide_unit_bytes(std::string_view label) {
  static constexpr std::string_view two[] = {
      "utf-16", "utf16", "utf-16be", "utf16be", "utf-16le",      "utf16le",         "ucs-2",     "ucs2",
      "ucs-2be", "ucs-2le", "unicode", "unicodebig", "unicodelittle", "iso-10646-ucs-2", "csunicode"};
  static constexpr std::string_view four[] = {"utf-32", "utf32",   "utf-32be", "utf32be", "utf-32le",        "utf32le",
                                              "ucs-4",  "ucs4",    "ucs-4be",  "ucs-4le", "iso-10646-ucs-4", "csucs4"};
  if (std::find(std::begin(two), std::end(two), label) != std::end(two)) return 2;
  if (std::find(std::begin(four), std::end(four), label) != std::end(four)) return 4;
  return 1;
}

std::string normalize_charset_label(std::string_view label) {
  std::string_view trimmed = core::trim(label);
  while (!trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '"' || trimmed.back() == '\'')) trimmed.remove_suffix(1);
  return core::ascii_lower(trimmed);
}

namespace {

// `bytes` read with the decoder for `label`; nothing for the UTF-8 and ASCII labels and labels
// without a decoder.
std::optional<std::string> decode_with_decoder(std::string_view bytes, std::string_view label, bool* rejected) {
  std::string name = normalize_charset_label(label);
  if (is_utf8_label(name) || !is_charset_token(name)) return std::nullopt;
  detail::ensure_gmime();
  const char* superset = superset_of(name);
  const std::size_t unit = wide_unit_bytes(name);
  const char* decoder = superset != nullptr ? superset : name.c_str();
  if (unit > 1) {
    const WideOrder order = wide_order(name, bytes, unit);
    decoder = wide_decoder(unit, order.little);
    bytes.remove_prefix(order.mark);
  }
  return convert(bytes, decoder, unit, rejected);
}

}  // namespace

std::optional<std::string> decode_charset_strictly(std::string_view bytes, std::string_view label) {
  bool rejected = false;
  auto text = decode_with_decoder(bytes, label, &rejected);
  if (rejected) return std::nullopt;
  return text;
}

std::string decode_charset(std::string_view bytes, std::string_view label) {
  if (auto text = decode_with_decoder(bytes, label, nullptr)) return std::move(*text);
  return core::to_valid_utf8(bytes);
}

std::string decode_word_run(const std::vector<std::string>& words, std::string_view label) {
  const std::string name = normalize_charset_label(label);
  const std::size_t unit = wide_unit_bytes(name);
  std::string joined;
  if (unit == 1) {
    for (const std::string& word : words) joined += word;
    return decode_charset(joined, name);
  }
  // The words from one mark to the next are read in the order of the first one's mark (the
  // first words, before any mark, in the label's): each such stretch is written big-endian
  // without its mark, and the whole read in one pass.
  std::size_t stretch = 0;  // where the current stretch starts in `joined`
  bool little = names_little_endian(name);
  auto to_big_endian = [&] {
    if (!little) return;
    for (std::size_t at = stretch; at + unit <= joined.size(); at += unit) {
      const auto first = joined.begin() + static_cast<std::ptrdiff_t>(at);
      std::reverse(first, first + static_cast<std::ptrdiff_t>(unit));
    }
  };
  // U+FFFD as one unit in the current order, for the partial unit a word ends in.
  auto replacement = [&] {
    if (unit == 4) return little ? std::string_view("\xFD\xFF\0\0", 4) : std::string_view("\0\0\xFF\xFD", 4);
    return little ? std::string_view("\xFD\xFF") : std::string_view("\xFF\xFD");
  };
  for (const std::string& word : words) {
    std::string_view bytes = word;
    if (const WideOrder order = wide_order(name, bytes, unit); order.mark != 0) {
      to_big_endian();
      stretch = joined.size();
      little = order.little;
      bytes.remove_prefix(order.mark);
    }
    // Words of whole units are joined, so that a character split across two of them (a
    // surrogate pair) still reads as one. A word's bytes are its own, though: a partial unit at
    // its end is one bad unit, and the next word starts in step rather than reading every unit
    // after it shifted by the stray bytes.
    const std::size_t partial = bytes.size() % unit;
    joined += bytes.substr(0, bytes.size() - partial);
    if (partial != 0) joined += replacement();
  }
  to_big_endian();
  const std::string decoded = convert(joined, wide_decoder(unit, false), unit).value_or(std::string());
  // What is left that is no text: a mark inside a word (U+FEFF, or U+FFFE, one in the opposite
  // order) and NUL, which would end the text where the header is read as a C string.
  std::string text;
  text.reserve(decoded.size());
  for (std::size_t pos = 0; pos < decoded.size();) {
    const char32_t ch = core::decode_utf8(decoded, pos);
    if (ch == U'\uFEFF') continue;
    core::append_utf8(text, ch == U'\uFFFE' || ch == 0 ? core::replacement_char : ch);
  }
  return text;
}

}  // namespace qm::mime
