/*
 * Pins the edge cases of the byte codecs: broken or cut-off escapes, base64 tails of zero, one and
 * two bytes, and characters that are no hexadecimal digit.
 */
#include "core/codec.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(Codec, PercentDecodeKeepsWhatIsNoEscape) {
  struct Case {
    std::string_view in, out;
    bool malformed;
  } cases[] = {
      {"a%20b", "a b", false}, {"%41%2c", "A,", false}, {"%zz", "%zz", true}, {"%4", "%4", true},
      {"a%", "a%", true},      {"%%41", "%A", true},    {"%ff", "\xff", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    bool malformed = false;
    EXPECT_EQ(percent_decode_bytes(c.in, &malformed), c.out) << c.in;
    EXPECT_EQ(malformed, c.malformed) << c.in;
  }
}

TEST(Codec, Base64EncodePadsEveryTail) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  // Bytes above 127 show a sign-extension error at once: ff fe fd splits into 63, 63, 59 and 61,
  // the letters "//79".
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
}

TEST(Codec, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('\0'), -1);
}

}  // namespace
}  // namespace qm::core
