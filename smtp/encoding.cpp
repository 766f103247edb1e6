#include "smtp/encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace qm::smtp {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void append_base64_lines(std::string& out, std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::size_t kLineInput = 57;  // 57 bytes make one line of 76 characters
  if (bytes.empty()) return;
  const std::size_t lines = (bytes.size() + kLineInput - 1) / kLineInput;
  const std::size_t added = 4 * ((bytes.size() + 2) / 3) + 2 * (lines - 1);
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Written in place, without filling the new room first: attachments are the bulk of what the
  // writer produces.
  out.resize_and_overwrite(out.size() + added, [&](char* buf, std::size_t size) {
    char* dst = buf + size - added;
    std::size_t i = 0;
    while (i < n) {
      const std::size_t line_end = std::min(n, i + kLineInput);
      for (; i + 3 <= line_end; i += 3) {
        const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = kAlphabet[(v >> 6) & 63];
        dst[3] = kAlphabet[v & 63];
        dst += 4;
      }
      if (i < line_end) {  // the last one or two bytes of the whole input
        const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (i + 1 < line_end ? std::uint32_t{src[i + 1]} << 8 : 0);
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = i + 1 < line_end ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
        i = line_end;
      }
      if (i < n) {
        *dst++ = '\r';
        *dst++ = '\n';
      }
    }
    return size;
  });
}

}  // namespace qm::smtp
