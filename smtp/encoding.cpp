#include "smtp/encoding.hpp"

#include <openssl/evp.h>

namespace qm::smtp {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void append_base64_lines(std::string& out, std::span<const std::byte> bytes) {
  constexpr std::size_t kLineInput = 57;  // 57 bytes make one line of 76 characters
  if (bytes.empty()) return;
  const std::size_t lines = (bytes.size() + kLineInput - 1) / kLineInput;
  const std::size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3) + 2 * (lines - 1));
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  // One encoder call per line, written straight into its place in the reserved output.
  while (left > 0) {
    const std::size_t take = std::min(left, kLineInput);
    const int n = EVP_EncodeBlock(dst, src, static_cast<int>(take));
    dst += n;
    src += take;
    left -= take;
    if (left > 0) {
      *dst++ = '\r';
      *dst++ = '\n';
    }
  }
}

}  // namespace qm::smtp
