/*
 * Checks the folder, quoting, UID set, COPYUID and date helpers against fixed expected values. The
 * COPYUID cases start from whole wire lines and so depend on parse_response() too. The date cases
 * hold only when the local zone is UTC.
 */
#include "imap/protocol_text.hpp"

#include <gtest/gtest.h>


#include "imap/response_reader.hpp"

namespace qm::imap {
namespace {

// Many rows set one rule against another: "inbox" beats \trash, \junk beats the name Sent, and
// \all beats \trash by its place in the role table. "Old Sent" and "Sent Folder" show that the
// last part must match a known word entirely.
TEST(FolderRole, FromNameAttributesAndWords) {
  struct Case {
    std::string name;
    std::optional<std::string> delimiter;
    std::vector<std::string> attributes;
    FolderRole role;
  } cases[] = {
      {"inbox", "/", {"\\trash"}, FolderRole::inbox},
      {"INBOXES", "/", {}, FolderRole::other},
      {"Sent", "/", {"\\junk"}, FolderRole::junk},
      {"X", "/", {"\\all", "\\trash"}, FolderRole::archive},
      {"X", "/", {"\\Drafts", "\\Sent"}, FolderRole::sent},
      {"Archive/2023", "/", {}, FolderRole::other},
      {"Trash/", "/", {}, FolderRole::other},
      {"Sent Mail", std::nullopt, {}, FolderRole::sent},
      {"INBOX/Sent Items", "/", {}, FolderRole::sent},
      {"INBOX.Sent", ".", {}, FolderRole::sent},
      {"Sent Folder", "/", {}, FolderRole::other},
      {"Papierkorb", "/", {}, FolderRole::other},
      {"Old Sent", "/", {}, FolderRole::other},
      {"[Gmail]/All Mail", "/", {}, FolderRole::archive},
      {"JUNK E-MAIL", "/", {}, FolderRole::junk},
  };
  // The name tells which row failed, except that the two rows called "X" share it.
  for (const auto& c : cases) EXPECT_EQ(folder_role_from_list(c.name, c.delimiter, c.attributes), c.role) << c.name;
}

TEST(FolderRole, ListEntriesLowerCaseTheirAttributesAndSelectability) {
  // \NonExistent is not in the table of attribute_text(), so this covers its fallback, and it
  // alone makes the folder unselectable.
  auto f = listed_folder_from_entry({{"\\HasNoChildren", "\\NonExistent", "\\Sent"}, "/", "Gesendet"});
  EXPECT_EQ(f.attributes, (std::vector<std::string>{"\\hasnochildren", "\\nonexistent", "\\sent"}));
  EXPECT_FALSE(is_selectable(f.attributes));
  EXPECT_FALSE(is_selectable({"\\noselect"}));
  EXPECT_TRUE(is_selectable({"\\marked"}));
}

TEST(Quoting, EscapesAndLineBreaks) {
  EXPECT_EQ(imap_quote("a\"b\\c\r\nd"), "\"a\\\"b\\\\c  d\"");
  EXPECT_EQ(imap_quote(""), "\"\"");
  EXPECT_EQ(imap_quote("Entwürfe"), "\"Entwürfe\"");
  EXPECT_EQ(quoted_exact("pa\"ss"), "\"pa\\\"ss\"");
  EXPECT_EQ(quoted_exact("line\nbreak"), std::nullopt);
  // The length of 4 takes the NUL into the view; without it the view would end at "nul" and be
  // accepted.
  EXPECT_EQ(quoted_exact(std::string_view("nul\0", 4)), std::nullopt);
}

TEST(UidSets, TextAndExpansion) {
  EXPECT_EQ(uid_set_text({10, 1, 2, 10}), "1:2,10");
  // The two ends of the 32-bit range must not join into one run.
  EXPECT_EQ(uid_set_text({4294967295u, 0}), "0,4294967295");
  EXPECT_EQ(uid_set_text({}), "");
  EXPECT_EQ(expand_uid_set({{5, 3}}), (std::vector<std::uint32_t>{3, 4, 5}));
  auto big = expand_uid_set({{1, 200000}});
  ASSERT_EQ(big.size(), 100000u);
  EXPECT_EQ(big.back(), 100000u);
  // Adding 7 brings the total to exactly 100,000, which is not yet past the limit, so 8 is taken
  // as well.
  EXPECT_EQ(expand_uid_set({{1, 99999}, {7, std::nullopt}, {8, std::nullopt}}).size(), 100001u);
  // A member after a capped range is still taken; collection stops once past 100,000.
  EXPECT_EQ(expand_uid_set({{1, 200000}, {7, std::nullopt}, {8, std::nullopt}}).size(), 100001u);
  EXPECT_EQ(parse_uid_set("304,319:320"), (std::optional<std::vector<UidSetMember>>{{{304, std::nullopt}, {319, 320}}}));
  // "*" is valid in an IMAP sequence set, but this parser takes digits only.
  EXPECT_EQ(parse_uid_set("1:*"), std::nullopt);
}

TEST(CopyUid, MapsPairsByPositionFromOkAnswersOnly) {
  auto map_of = [](std::string wire) {
    std::map<std::uint32_t, std::uint32_t> m;
    collect_copyuid(*parse_response(std::move(wire)), m);
    return m;
  };
  // Three sources meet two targets, so UID 3 has no partner and is missing from the map.
  EXPECT_EQ(map_of("a1 OK [COPYUID 9 1:3 7,9] done\r\n"), (std::map<std::uint32_t, std::uint32_t>{{1, 7}, {2, 9}}));
  EXPECT_EQ(map_of("* OK [COPYUID 9 5 50] moved\r\n"), (std::map<std::uint32_t, std::uint32_t>{{5, 50}}));
  EXPECT_TRUE(map_of("a1 NO [COPYUID 9 1 2] no\r\n").empty());
  // The answer is OK, but "x" is no number, so the source set fails to parse and nothing is added.
  EXPECT_TRUE(map_of("a1 OK [COPYUID 9 x 2] odd\r\n").empty());
}

TEST(ImapDate, CalendarDateWithoutLeadingZero) {
  // The tests run with TZ=UTC.
  EXPECT_EQ(imap_date({1709668800, 0}), "5-Mar-2024");   // 20:00 UTC
  // A zone east of UTC would already give 1-Jan-2024 here.
  EXPECT_EQ(imap_date({1704067199, 0}), "31-Dec-2023");  // the last second of the year
  // This is midnight UTC, so a zone west of it would still give 31-Jan-2024.
  EXPECT_EQ(imap_date({1706745600, 0}), "1-Feb-2024");
}

}  // namespace
}  // namespace qm::imap
