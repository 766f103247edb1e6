#include "mime/charset.hpp"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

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

// The bytes of one code unit of the charset `label` (normalised).
std::size_t code_unit_bytes(std::string_view label) {
  for (std::string_view wide : {"utf-32", "utf32", "ucs-4", "ucs4"}) {
    if (label.starts_with(wide)) return 4;
  }
  for (std::string_view wide : {"utf-16", "utf16", "ucs-2", "ucs2", "unicode"}) {
    if (label.starts_with(wide)) return 2;
  }
  return 1;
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

}  // namespace

const char* unmarked_byte_order(std::string_view label, std::string_view bytes) {
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  const bool marked16 = starts("\xFE\xFF") || starts("\xFF\xFE");
  if (label == "utf-16" || label == "utf16") return marked16 ? nullptr : "UTF-16BE";
  // UCS-2 is UTF-16 without surrogates; the system's UCS-2 decoder ignores a mark.
  if (label == "ucs-2" || label == "ucs2" || label == "unicode" || label == "iso-10646-ucs-2") {
    return marked16 ? "UTF-16" : "UTF-16BE";
  }
  if (label == "utf-32" || label == "utf32") {
    if (starts(std::string_view("\0\0\xFE\xFF", 4)) || starts(std::string_view("\xFF\xFE\0\0", 4))) return nullptr;
    return "UTF-32BE";
  }
  return nullptr;
}

std::string normalize_charset_label(std::string_view label) {
  std::string_view trimmed = core::trim(label);
  while (!trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '"' || trimmed.back() == '\'')) trimmed.remove_suffix(1);
  return core::ascii_lower(trimmed);
}

std::string decode_charset(std::string_view bytes, std::string_view label) {
  std::string name = normalize_charset_label(label);
  if (is_utf8_label(name) || !is_charset_token(name)) return core::to_valid_utf8(bytes);
  detail::ensure_gmime();
  const char* superset = superset_of(name);
  const char* without_mark = unmarked_byte_order(name, bytes);
  // A code unit the decoder rejects is skipped whole: skipping one byte of a wider unit would
  // read every unit after it out of step.
  const std::size_t unit = code_unit_bytes(name);
  iconv_t cd = g_mime_iconv_open("UTF-8", without_mark != nullptr ? without_mark
                                          : superset != nullptr  ? superset
                                                                 : name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return core::to_valid_utf8(bytes);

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

}  // namespace qm::mime
