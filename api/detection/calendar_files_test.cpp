/*
 * Checks how an event title becomes a file name and a file URL, how calendar files are created on
 * disk, and what the "calendar.add" command answers. The name and folder tests call the functions
 * directly inside a temporary folder. The command tests go through the rig: a message or item is
 * stored first, the command is sent as JSON, then the answer, the written file and the
 * addedToCalendar table are compared. They start in test-only mode, and the last one opens the
 * core again without it, so it works in the user's real private folder and has to clean up after
 * itself.
 */
#include "api/detection/calendar_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "api/detection/detection_test_rig.hpp"
#include "api/saved_files.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::now_ms;

// Reads the bytes unchanged, without newline translation. A file that can't be opened gives an
// empty string, so comparing with expected content then fails instead of crashing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CalendarFileNames, SafeNamesAndBases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal with \x85 is split before the "b" because a hex escape takes in as many hex digits
  // as follow, and "b" is one. The two bytes are the UTF-8 form of the control character U+0085,
  // which has to vanish from the name. COM10 stays as it is because the reserved device names end
  // at COM9.
  const Case safe[] = {{"../../boot.ini", "boot.ini"}, {"report.pdf.", "report.pdf"}, {"nul.txt", "_nul.txt"},
                       {"COM1", "_COM1"},             {"COM10", "COM10"},          {"", "attachment"},
                       {"a\xc2\x85" "b", "ab"},        {" x ", "x"}};
  for (const auto& c : safe) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;

  // 59 letters and " bc" make 62 characters. The cut after 60 keeps the letters and the space, so
  // the expected base ends in a space: nothing is trimmed after the cut.
  const std::string sixty_one = std::string(59, 'a') + " bc";
  // A title of literally "attachment" also gives "event", because that word is what safe_file_name
  // answers for an empty name and the two can't be told apart afterwards. The case with the
  // two-byte letter is 30 + 40 + 1 = 71 characters long and keeps 30 x and 30 e.
  const Case bases[] = {{"Q3/Q4 review", "Q3-Q4 review"},
                        {"???***", "event"},
                        {"...", "event"},
                        {"attachment", "event"},
                        {"   ", "event"},
                        {sixty_one, std::string(59, 'a') + " "},
                        {std::string(30, 'x') + std::string(40, 'e') + "\xc3\xa9", std::string(30, 'x') + std::string(30, 'e')},
                        {"Line\r\nbreak", "Linebreak"}};
  for (const auto& c : bases) EXPECT_EQ(detection::calendar_file_base(c.in), c.out) << c.in;
  // A 10,000-character title is cut like any other.
  EXPECT_EQ(detection::calendar_file_base(std::string(10'000, 'z')), std::string(60, 'z'));
}

TEST(CalendarFileNames, FileUrls) {
  struct Case {
    const char* path;
    const char* url;
  };
  // A drive path has no leading slash and "/tmp" has one, yet both must end up with three. Letters
  // outside ASCII are escaped byte by byte, so one accented letter becomes two "%XX" groups.
  const Case cases[] = {{"C:\\Users\\A B\\x.ics", "file:///C:/Users/A%20B/x.ics"},
                        {"/tmp/A B/x.ics", "file:///tmp/A%20B/x.ics"},
                        {"/tmp/\xc3\xa9t\xc3\xa9.ics", "file:///tmp/%C3%A9t%C3%A9.ics"},
                        {"", "file:///"}};
  for (const auto& c : cases) EXPECT_EQ(detection::file_url_from_path(c.path), c.url) << c.path;
}

TEST(CalendarFileNames, UniqueFilesAreCreatedExclusivelyAndPrivately) {
  testing::TempFolder temp;
  const fs::path folder = temp.path() / "cal";
  ASSERT_TRUE(detection::ensure_folder(folder));
  // With the plain name and "(2)" occupied, the empty title falls back to "event" and the first
  // free name is "(3)". The old content is read again below to show that a taken name is passed
  // over, not overwritten.
  std::ofstream(folder / "event.ics") << "old";
  std::ofstream(folder / "event (2).ics") << "old";
  auto made = detection::create_unique_file(folder, "", "BEGIN");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->filename(), "event (3).ics");
  EXPECT_EQ(slurp(*made), "BEGIN");
  EXPECT_EQ(slurp(folder / "event.ics"), "old");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the next name is never followed.
  fs::create_symlink(temp.path() / "target", folder / "event (4).ics");
  // The link points at a target that doesn't exist, so a check that follows links would take the
  // name for free. Exclusive creation counts the link itself as a taken name and moves on to
  // "(5)"; the missing target afterwards proves that nothing was written through it.
  auto next = detection::create_unique_file(folder, "event", "x");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename(), "event (5).ics");
  EXPECT_FALSE(fs::exists(temp.path() / "target"));

  // Every name taken.
  const fs::path full = temp.path() / "full";
  ASSERT_TRUE(detection::ensure_folder(full));
  std::ofstream(full / "x.ics") << "";
  // The plain name and the numbers 2 to 1000 make exactly 1000 files, the whole range that is
  // tried.
  for (int n = 2; n <= 1000; ++n) std::ofstream(full / ("x (" + std::to_string(n) + ").ics")) << "";
  auto none = detection::create_unique_file(full, "x", "y");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "every name for this event is taken");

  // A file where the folder should be, and a link to a folder.
  std::ofstream(temp.path() / "plain") << "";
  auto not_folder = detection::ensure_folder(temp.path() / "plain");
  ASSERT_FALSE(not_folder);
  fs::create_directory_symlink(folder, temp.path() / "link");
  auto linked = detection::ensure_folder(temp.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, (temp.path() / "link").string() + " isn't a folder");
}

class CalendarAdd : public testing::DetectionRig {
 protected:
  // Puts the rig into test-only mode below the temporary folder, so that calendar files land there
  // and the file opener isn't needed.
  void SetUp() override {
    TestMode mode;
    mode.active = true;
    mode.temp_dir = temp.path();
    mode.scratch = temp.path() / "scratch";
    open(mode);
  }
};

TEST_F(CalendarAdd, WritesTheInvitationIntoTheDataFolderAndRemembersIt) {
  add_loaded("A1/INBOX#1", "t1", 0, [](store::Message& m) { m.calendarICS = testing::invitation_ics(); });
  // No item "zz" is stored, yet the command succeeds: when both ids are given, the message's
  // invitation decides.
  const auto first = read_answer<records::CalendarAddResult>("calendar.add", R"({"messageId":"A1/INBOX#1","itemId":"zz"})");
  EXPECT_FALSE(first.opened);
  EXPECT_EQ(first.addedAtMs, now_ms);
  EXPECT_FALSE(first.previouslyAddedMs);
  const fs::path path = first.path;
  EXPECT_EQ(path.parent_path().filename(), "Calendar");
  EXPECT_EQ(path.filename(), "Budget.ics");
  const std::string ics = slurp(path);
  EXPECT_NE(ics.find("SUMMARY:Budget"), std::string::npos) << ics;
  EXPECT_EQ(text("SELECT \"key\", destination, title, addedAt FROM addedToCalendar"),
            "meeting|uid:u1@x.test,calendar,Budget," + std::to_string(now_ms));

  // Adding the same invitation again is allowed. The answer carries the time of the first
  // addition, and the file gets the next free name because the first one still lies in the folder.
  const auto second = read_answer<records::CalendarAddResult>("calendar.add", R"({"messageId":"A1/INBOX#1"})");
  EXPECT_EQ(second.previouslyAddedMs, first.addedAtMs);
  EXPECT_EQ(fs::path(second.path).filename(), "Budget (2).ics");
}

TEST_F(CalendarAdd, ItemsAndRefusals) {
  add_loaded("A1/INBOX#1", "t1", 0);
  // A megabyte of text that is no calendar has to be answered like a message without any calendar
  // text.
  add_loaded("A1/INBOX#2", "t1", 1, [](store::Message& m) { m.calendarICS = std::string(1 << 20, 'x'); });
  item("<A1/INBOX#1@x.test>", "m|1", std::nullopt, std::nullopt);
  const auto added = read_answer<records::CalendarAddResult>("calendar.add", R"({"itemId":"m|1"})");
  EXPECT_EQ(fs::path(added.path).filename(), "Item m1.ics");
  EXPECT_EQ(text("SELECT destination FROM addedToCalendar"), "calendar");

  // An id given as null and an id left out mean the same.
  EXPECT_EQ(answer("calendar.add", R"({"messageId":null,"itemId":null})"), "error: Nothing to add.");
  EXPECT_EQ(answer("calendar.add", "{}"), "error: Nothing to add.");
  EXPECT_EQ(answer("calendar.add", R"({"itemId":"gone"})"), "error: This isn't here any more.");
  EXPECT_EQ(answer("calendar.add", R"({"messageId":"gone"})"), "error: This message isn't here any more.");
  EXPECT_EQ(answer("calendar.add", R"({"messageId":"A1/INBOX#1"})"), "error: This message has no invitation.");
  EXPECT_EQ(answer("calendar.add", R"({"messageId":"A1/INBOX#2"})"), "error: This message has no invitation.");
}

TEST_F(CalendarAdd, OutsideTestModeTheFileGoesToTheFileOpener) {
  open(TestMode{});
  add_loaded("A1/INBOX#1", "t1", 0, [](store::Message& m) { m.calendarICS = testing::invitation_ics(); });
  EXPECT_EQ(answer("calendar.add", R"({"messageId":"A1/INBOX#1"})"), "error: Files can't be opened from here.");
  // The refusal must leave no record, or the views would show an event as added that never reached
  // a calendar.
  EXPECT_EQ(text("SELECT count(*) FROM addedToCalendar"), "0");

  // This is the user's real folder and may hold earlier files, so their names are noted first and
  // the clean-up spares them.
  std::set<std::string> before;
  if (auto folder = detection::calendar_export_folder(*core))
    for (const auto& p : fs::directory_iterator(*folder)) before.insert(p.path().filename().string());
  std::vector<fs::path> handed;
  core->open_file = [&](const fs::path& p) -> std::expected<void, std::string> {
    handed.push_back(p);
    return {};
  };
  const auto added = read_answer<records::CalendarAddResult>("calendar.add", R"({"messageId":"A1/INBOX#1"})");
  EXPECT_TRUE(added.opened);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], fs::path(added.path));
  struct stat folder {};
  // lstat looks at the entry itself, so a link in the folder's place would fail the directory
  // check instead of passing for its target.
  ASSERT_EQ(::lstat(handed[0].parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::getuid());

  core->open_file = [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("no program"); };
  EXPECT_EQ(answer("calendar.add", R"({"messageId":"A1/INBOX#1"})"),
            "error: The calendar file couldn't be opened: no program");
  // The files this test wrote into the user's private folder go again.
  for (const auto& p : fs::directory_iterator(handed[0].parent_path()))
    if (!before.contains(p.path().filename().string())) fs::remove(p.path());
}

}  // namespace
}  // namespace qm::api
