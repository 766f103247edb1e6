#pragma once
// The byte codecs shared by every module: hexadecimal digits, percent-decoding and base64
// encoding. (Transfer decoding of message parts, base64 and quoted-printable, is the message
// parser's, in mime/parts.)

#include <string>
#include <string_view>

namespace qm::core {

// The value of a hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

// "%" followed by two hexadecimal digits becomes that byte; every other byte, a "%" that
// does not start such an escape included, is copied. Sets `*malformed` (when given) to
// whether any "%" did not start an escape. The result may be any bytes.
std::string percent_decode_bytes(std::string_view text, bool* malformed = nullptr);

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace qm::core
