#pragma once
// Base64 as the SMTP client and the message writer use it: standard alphabet, padded.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qm::smtp {

std::string base64(std::string_view bytes);

// Appends the Base64 of `bytes` cut into lines of 76 characters joined by CR LF; no line end
// after the last line (nothing at all for no bytes).
void append_base64_lines(std::string& out, std::span<const std::byte> bytes);
// The number of bytes append_base64_lines adds for `size` bytes.
std::size_t base64_lines_size(std::size_t size);

}  // namespace qm::smtp
