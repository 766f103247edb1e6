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

namespace {
constexpr std::size_t kLineInput = 57;  // 57 bytes make one line of 76 characters
}

std::size_t base64_lines_size(std::size_t size) {
  if (size == 0) return 0;
  const std::size_t lines = (size + kLineInput - 1) / kLineInput;
  return 4 * ((size + 2) / 3) + 2 * (lines - 1);
}

void append_base64_lines(std::string& out, std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (bytes.empty()) return;
  const std::size_t added = base64_lines_size(bytes.size());
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Written in place, without filling the new room first: attachments are the bulk of what the
  // writer produces.
  // The room starts at the old size, whatever size the operation is handed: libstdc++ 12 hands
  // it the grown capacity instead of the size asked for when the string has to grow.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + added, [&](char* buf, std::size_t) {
    char* dst = buf + start;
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
    return start + added;
  });
}

}  // namespace qm::smtp
