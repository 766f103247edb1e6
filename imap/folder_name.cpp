/*
 * Translates folder names between the bytes exchanged with the server and UTF-8 text. Decoding
 * turns each "&...-" run into UTF-16 units and then UTF-8; encoding first repairs the text, then
 * gathers neighbouring characters outside printable ASCII into shared runs. The display functions
 * fall back to the raw name when decoding refuses it, whereas the sending functions choose between
 * passing bytes through and encoding them. No state is kept between calls, so the caller must say
 * each time whether the connection speaks UTF-8.
 */
#include "imap/folder_name.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/unicode.hpp"

namespace qm::imap {
namespace {

// A character's index is its 6-bit value. "," stands where plain base64 has "/", and "=" is
// absent, so padded input is refused.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int base64_value(char c) {
  const auto at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Does no checking of its own: surrogates must be combined or refused before the call. For
// example, U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The code points of valid UTF-8 text (callers make it valid first).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte alone. A stray continuation byte would pass for a
    // two-byte lead, hence the need for valid input.
    const int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool has_8bit(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

// Different wire names can decode alike: "&AGE-" and "a" both give "a". Re-encoding the result may
// therefore not restore the server's name.
std::optional<std::string> decode_modified_utf7(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const auto run = name.substr(i + 1, end - i - 1);
    i = end + 1;
    if (run.empty()) {
      out += '&';
      continue;
    }
    // Base64 of UTF-16BE without padding; leftover bits must be fewer than 6 and zero.
    std::uint32_t bits = 0;
    // Counts the low bits not yet consumed; older ones may simply shift out of the top. In "AOk"
    // the values 0, 14 and 36 make 18 bits: the unit 0x00E9 and two zero bits left over.
    int nbits = 0;
    std::vector<char16_t> units;
    for (char ch : run) {
      const int v = base64_value(ch);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<char16_t>((bits >> nbits) & 0xffff));
      }
    }
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || units.empty()) return std::nullopt;
    for (std::size_t k = 0; k < units.size(); ++k) {
      const char16_t u = units[k];
      if (u >= 0xd800 && u <= 0xdbff) {
        if (k + 1 >= units.size() || units[k + 1] < 0xdc00 || units[k + 1] > 0xdfff) return std::nullopt;
        // D83D DE00 gives 0x10000 + 0xF600, which is U+1F600. The low half is then skipped, or the
        // next pass would refuse it as unpaired.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xd800) << 10) | (units[k + 1] - 0xdc00)));
        ++k;
      } else if (u >= 0xdc00 && u <= 0xdfff) {
        return std::nullopt;
      } else {
        append_utf8(out, u);
      }
    }
  }
  return out;
}

std::string encode_modified_utf7(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  std::string out;
  std::vector<char16_t> run;
  // Writes the pending units as one run and empties it. At most 4 bits carry over between units,
  // so 32 bits suffice.
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    std::uint32_t bits = 0;
    int nbits = 0;
    for (char16_t u : run) {
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out += kBase64[(bits >> nbits) & 0x3f];
      }
    }
    // Fills the last character with zero bits, which the decoder insists on: the 1001 left from
    // U+00E9 becomes 100100, "k".
    if (nbits > 0) out += kBase64[(bits << (6 - nbits)) & 0x3f];
    out += '-';
    run.clear();
  };
  for (const char32_t cp : code_points(valid)) {
    if (cp >= 0x20 && cp <= 0x7e) {
      flush();
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      run.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      run.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      run.push_back(static_cast<char16_t>(cp));
    }
  }
  // Without this, a name ending in non-ASCII would lose its tail.
  flush();
  return out;
}

std::string folder_display_name(std::string_view name, bool utf8) {
  if (!utf8)
    if (auto decoded = decode_modified_utf7(name)) return *decoded;
  return core::to_valid_utf8(name);
}

std::string folder_shown_path(std::string_view name, std::optional<char> delimiter, std::string_view prefix,
                              bool utf8) {
  std::string rest(name);
  // The strict size comparison keeps a name equal to the prefix from becoming empty.
  if (!prefix.empty() && rest.size() > prefix.size() && rest.starts_with(prefix)) rest.erase(0, prefix.size());
  // The delimiter is ASCII and never part of a modified UTF-7 run ("&...-" holds base64
  // only), so the levels are split before decoding.
  if (delimiter && *delimiter != '/' && *delimiter != '\0') std::replace(rest.begin(), rest.end(), *delimiter, '/');
  return folder_display_name(rest, utf8);
}

std::string folder_wire_name(std::string_view identity, bool utf8) {
  // An ASCII identity must not be encoded again: "Caf&AOk-" would become "Caf&-AOk-", another
  // folder.
  if (utf8 || !has_8bit(identity)) return std::string(identity);
  return encode_modified_utf7(identity);
}

std::string new_folder_wire_name(std::string_view typed, bool utf8) {
  return utf8 ? std::string(typed) : encode_modified_utf7(typed);
}

}  // namespace qm::imap
