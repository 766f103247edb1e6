/*
 * Checks the two escaping functions against a plain byte-by-byte version of the same rules.
 * Hand-picked and random texts go through both, and the results must match exactly, which tests
 * the places where the serialiser's copied runs begin and end.
 */
#include "reader/serialize.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qm::reader {
namespace {

// The escaping byte by byte, as the serializer's runs must reproduce it.
std::string escaped_byte_by_byte(std::string_view text, bool attribute) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"' && attribute) out += "&quot;";
    else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') out += "&nbsp;", ++i;
    else out += c;
  }
  return out;
}

TEST(Serialize, EscapesTextAndAttributesAsByteByByte) {
  std::vector<std::string> texts = {"", "plain", "a&b<c>d\"e", "\xC2\xA0", "x\xC2", "\xC2\xC2\xA0", "\xC2\xA0\xA0",
                                    "caf\xC3\xA9 \xC2\xA9 &amp;"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(3);
  const char pieces[] = {'a', '&', '<', '>', '"', '\xC2', '\xA0', ' ', '\xC3'};
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 23, so empty texts occur too.
    std::string t(random() % 24, ' ');
    for (char& ch : t) ch = pieces[random() % sizeof pieces];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // The leading "<" shows that the functions append and leave what is already there untouched.
    std::string text = "<", attribute = "<";
    append_escaped_text(text, t);
    append_escaped_attribute(attribute, t);
    EXPECT_EQ(text, "<" + escaped_byte_by_byte(t, false));
    EXPECT_EQ(attribute, "<" + escaped_byte_by_byte(t, true));
  }
}

}  // namespace
}  // namespace qm::reader
