#include "api/saved_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/unicode.hpp"
#include "store/db/test_support.hpp"

namespace qm::api {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kanji = "\u8cc7";         // 3 bytes
const std::string acute_e = "e\u0301";      // a letter and its combining mark: 3 bytes, one character
const std::string mark = "\u0301";          // 2 bytes

// Names longer than a file system takes (255 bytes on Linux, whatever the characters) keep
// their extension and lose the end of their stem, never half a character.
TEST(FileNames, LongNamesAreCutToTheFileSystemsLimitKeepingTheExtension) {
  struct Case {
    const char* name;
    std::string offered;
    std::string fitted;
  };
  // A real 111-character Japanese name: 277 bytes.
  const std::string japanese = "2024-Q3_meeting_minutes_" + repeat(kanji, 83) + ".pdf";
  const Case cases[] = {
      {"111 Japanese characters, 277 bytes", japanese, "2024-Q3_meeting_minutes_" + repeat(kanji, 75) + ".pdf"},
      {"exactly at the limit", repeat("a", 251) + ".pdf", repeat("a", 251) + ".pdf"},
      {"one byte over", repeat("a", 252) + ".pdf", repeat("a", 251) + ".pdf"},
      {"short", "report.pdf", "report.pdf"},
      {"no extension", repeat("x", 300), repeat("x", 255)},
      {"no extension, Japanese", repeat(kanji, 100), repeat(kanji, 85)},
      {"a long extension stays", repeat("a", 300) + ".backup-final-version", repeat("a", 234) + ".backup-final-version"},
      {"an extension that leaves no room is cut with the rest", "r." + repeat("e", 300), "r." + repeat("e", 253)},
      {"a leading dot is no extension", "." + repeat("h", 300), "." + repeat("h", 254)},
      // A code point cut would keep the "e" and drop its accent.
      {"a combining mark at the cut", repeat("a", 249) + acute_e + acute_e + ".pdf", repeat("a", 249) + ".pdf"},
      {"a combining mark just inside", repeat("a", 248) + acute_e + acute_e + ".pdf", repeat("a", 248) + acute_e + ".pdf"},
      // A single character longer than the room is cut at a code point: something is kept.
      {"one letter with hundreds of marks", "e" + repeat(mark, 300) + ".txt", "e" + repeat(mark, 125) + ".txt"},
  };
  for (const Case& c : cases) {
    const std::string fitted = fit_file_name(c.offered);
    EXPECT_EQ(fitted, c.fitted) << c.name;
    EXPECT_LE(fitted.size(), max_file_name_bytes) << c.name;
    EXPECT_TRUE(core::is_valid_utf8(fitted)) << c.name;
  }
  // The name offered for saving is cut the same way.
  EXPECT_EQ(attachment_file_name(japanese, "application/pdf"), "2024-Q3_meeting_minutes_" + repeat(kanji, 75) + ".pdf");
  EXPECT_EQ(attachment_file_name(repeat(kanji, 100), "application/pdf"), repeat(kanji, 83) + ".pdf");
}

// Numbered names of a taken long name stay within the limit too: the stem gives way to the
// number, the extension stays.
TEST(FileNames, NumberedCopiesOfALongNameFit) {
  store::testing::TempFolder temp;
  const std::string name = repeat(kanji, 83) + "ab.pdf";  // 255 bytes
  const std::string once = repeat(kanji, 82) + " (2).pdf";
  auto first = unique_file_path(temp.path(), name);
  auto second = unique_file_path(temp.path(), name);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->filename().string(), name);
  EXPECT_EQ(second->filename().string(), once);
  // A name over the limit is cut before it is tried.
  auto cut = unique_file_path(temp.path(), repeat("z", 400));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->filename().string(), repeat("z", 255));
  auto again = unique_file_path(temp.path(), repeat("z", 400));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->filename().string(), repeat("z", 251) + " (2)");
}

}  // namespace
}  // namespace qm::api
