/*
 * Runs the attachment commands by name through MessageRig, on real files in a temporary folder,
 * and checks the answer, the bytes on disk and the path kept in the store. Lambdas set on `core`
 * stand in for the save dialog, the file manager and the opener and note what they were given.
 * SavedAttachments covers ordinary use, TestOnlyAttachments the mode in which those lambdas must
 * not be called. Replacing a file and clearing old copies are also tested by direct calls, where
 * links and ages can be set up exactly.
 */
#include "api/message/attachment_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <mutex>

#include "api/message/test_rig.hpp"
#include "mime/safety.hpp"
#include "store/mail/attachment_files.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using store::testing::file_bytes;

// One message with three attachments: a plain document, a text whose name has no extension, and a
// risky one. No dialog is set at the start, so "attachment.saveAs" writes to Downloads until a
// test calls dialog().
class SavedAttachments : public testing::MessageRig {
 protected:
  void SetUp() override {
    open();
    put({.id = "m1"});
    attach("pdf", "m1", "report.pdf", "%PDF-1.4 report", "application/pdf");
    attach("txt", "m1", "notes", "plain words", "text/plain");
    // A document with macros: the safety rules call it risky, not blocked.
    attach("docm", "m1", "budget.docm", "PK\x03\x04 macros", "application/vnd.ms-word.document.macroEnabled.12");
  }
  // The dialog answers `chosen` (nothing: cancelled) and remembers what it suggested.
  void dialog(std::optional<fs::path> chosen) {
    // `chosen` is captured by value because the callback is used after dialog() has returned.
    core->ask_save_location = [this, chosen](const std::string& suggested) {
      // The handler calls this through runtime::in_store, so it may run on another thread than the
      // test.
      std::lock_guard lock(mu);
      suggestions.push_back(suggested);
      return chosen;
    };
  }
  std::string local_path(const std::string& id) {
    auto a = store::attachment(db(), id);
    // A failed read, an unknown attachment and one without a saved path all give "-".
    return a && *a && (*a)->localPath ? *(*a)->localPath : "-";
  }
  std::mutex mu;
  std::vector<std::string> suggestions;
  std::vector<fs::path> opened_files;
};

TEST_F(SavedAttachments, SaveAsFollowsTheDialog) {
  const fs::path place = temp.path() / "chosen";
  fs::create_directories(place);
  // An empty `chosen` is a cancelled dialog; an empty `written` means no file is looked for.
  struct Case {
    const char* id;
    std::optional<fs::path> chosen;
    std::string answer;  // the JSON answer
    std::optional<fs::path> written;
  };
  const Case cases[] = {
      // Cancelled: null, nothing recorded.
      {"pdf", std::nullopt, "null", std::nullopt},
      // A name typed without an extension gets the MIME type's.
      {"pdf", place / "typed", "\"" + (place / "typed.pdf").string() + "\"", place / "typed.pdf"},
      {"txt", place / "mine.txt", "\"" + (place / "mine.txt").string() + "\"", place / "mine.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    dialog(c.chosen);
    // The raw string ends just after the quote that opens the id; the id and the closing quote and
    // brace follow.
    auto answer = run("attachment.saveAs", std::string(R"({"id":")") + c.id + "\"}");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.answer);
    if (c.written) {
      EXPECT_TRUE(fs::exists(*c.written));
      EXPECT_EQ(local_path(c.id), c.written->string());
    }
  }
  // What is suggested comes from the attachment, not from the name typed last time, and a
  // cancelled dialog has been asked too. "notes" gets its ".txt" from the MIME type.
  EXPECT_EQ(suggestions, (std::vector<std::string>{"report.pdf", "report.pdf", "notes.txt"}));
}

TEST_F(SavedAttachments, SaveAsRefusesANameThatMakesAProgramAndReplacesOnlyWhole) {
  const fs::path place = temp.path() / "chosen";
  fs::create_directories(place);
  // The attachment itself is allowed; the name typed in the dialog would make it a program.
  dialog(place / "report.exe");
  // Refused before any file is made, so no path is recorded either.
  EXPECT_EQ(fails("attachment.saveAs", R"({"id":"pdf"})"), program_name_text);
  EXPECT_FALSE(fs::exists(place / "report.exe"));
  EXPECT_EQ(local_path("pdf"), "-");

  // An existing file is replaced by the new bytes through a file beside it; nothing is left over.
  testing::write_file(place / "old.pdf", "the user's old file");
  dialog(place / "old.pdf");
  ASSERT_TRUE(run("attachment.saveAs", R"({"id":"pdf"})"));
  EXPECT_EQ(file_bytes(place / "old.pdf"), "%PDF-1.4 report");
  // One entry means that the file written beside the target was renamed, not left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(place), fs::directory_iterator()), 1);

  // A write that can't finish leaves the old file as it was.
  if (::geteuid() != 0) {
    // Without write permission on the folder no file can be made beside the target, though old.pdf
    // itself could still be written. Root passes over such permissions, hence the condition.
    fs::permissions(place, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // The dialog still answers old.pdf, but the attachment is now the text one, so a write that
    // got through would show as "plain words".
    const auto failed = fails("attachment.saveAs", R"({"id":"txt"})");
    // Given back before the checks, so the temporary folder can be deleted whatever they find.
    fs::permissions(place, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(file_bytes(place / "old.pdf"), "%PDF-1.4 report");
  }
}

TEST_F(SavedAttachments, ReplacingNeverFollowsALinkBesideTheTarget) {
  // Even a planted link named like the temporary file can't redirect the write.
  const fs::path place = temp.path() / "chosen";
  fs::create_directories(place);
  testing::write_file(temp.path() / "victim", "keep");
  // First the plain case: a target that doesn't exist yet.
  ASSERT_TRUE(replace_with_marked_file(place / "new.txt", "bytes"));
  EXPECT_EQ(file_bytes(place / "new.txt"), "bytes");
  // Now the target itself is a link. Writing through it would change "victim"; the rename must put
  // a regular file in the link's place.
  fs::create_symlink(temp.path() / "victim", place / "link.txt");
  ASSERT_TRUE(replace_with_marked_file(place / "link.txt", "bytes"));
  EXPECT_FALSE(fs::is_symlink(place / "link.txt"));
  EXPECT_EQ(file_bytes(temp.path() / "victim"), "keep");
}

TEST_F(SavedAttachments, ShowInFolderAnswers) {
  // The answers are taken in the order the handler checks: unknown attachment, never saved, no
  // file manager, a failing one, a working one, and last a file that has gone.
  EXPECT_EQ(fails("attachment.showInFolder", R"({"id":"nope"})"), "This attachment isn't here any more.");
  EXPECT_EQ(fails("attachment.showInFolder", R"({"id":"pdf"})"),
            "It isn't saved any more. Save it again to show it in its folder.");
  // Saved without a dialog: into Downloads.
  auto saved = run("attachment.saveAs", R"({"id":"pdf"})");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, "\"" + (temp.path() / "Downloads" / "report.pdf").string() + "\"");
  EXPECT_EQ(fails("attachment.showInFolder", R"({"id":"pdf"})"), "Folders can't be shown from here.");
  core->show_in_folder = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager"));
  };
  // The callback gives only the reason; the handler puts the sentence around it.
  EXPECT_EQ(fails("attachment.showInFolder", R"({"id":"pdf"})"), "Its folder couldn't be shown: no file manager");
  fs::path shown;
  core->show_in_folder = [&](const fs::path& p) -> std::expected<void, std::string> {
    shown = p;
    return {};
  };
  EXPECT_EQ(run("attachment.showInFolder", R"({"id":"pdf"})"), "null");
  EXPECT_EQ(shown, temp.path() / "Downloads" / "report.pdf");
  // Deleted without telling the store, whose recorded path stays: the handler has to look at the
  // disk.
  fs::remove(shown);
  EXPECT_EQ(fails("attachment.showInFolder", R"({"id":"pdf"})"),
            "It isn't saved any more. Save it again to show it in its folder.");
}

TEST_F(SavedAttachments, OpenAsksForRiskyFilesAndWritesPrivateCopies) {
  // Makes sure the sample still counts as risky; if the rules changed, the checks below would
  // prove nothing about cautions.
  ASSERT_EQ(mime::attachment_verdict("PK\x03\x04 macros", "budget.docm",
                                     "application/vnd.ms-word.document.macroEnabled.12").kind,
            mime::AttachmentVerdict::Kind::Caution);
  fs::path handed;
  core->open_file = [&](const fs::path& p) -> std::expected<void, std::string> {
    handed = p;
    return {};
  };
  auto folder = opened_copies_folder(*core);
  ASSERT_TRUE(folder) << folder.error();
  // The folder is the user's own, shared with tests running beside this one: only copies of this
  // attachment are counted.
  const auto count = [&] {
    // A copy lies one level down, inside its UUID-named folder, so the subfolders holding this
    // file name are counted.
    return std::ranges::count_if(fs::directory_iterator(*folder), [](const fs::directory_entry& e) {
      return fs::exists(e.path() / "budget.docm");
    });
  };
  const auto before = count();

  const auto risky = ok("attachment.open", R"({"id":"docm"})");
  EXPECT_EQ(risky["opened"], false);
  EXPECT_TRUE(risky["caution"].is_string() && !risky["caution"].get<std::string>().empty()) << risky;
  EXPECT_EQ(count(), before);  // nothing written

  const auto confirmed = ok("attachment.open", R"({"id":"docm","confirmed":true})");
  EXPECT_EQ(confirmed, (nlohmann::json{{"opened", true}, {"caution", nullptr}}));
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(handed.filename(), "budget.docm");
  EXPECT_EQ(file_bytes(handed), "PK\x03\x04 macros");
  // Two levels up from the copy: first its own UUID-named folder, then the folder of opened
  // copies.
  EXPECT_EQ(handed.parent_path().parent_path(), *folder);
  struct stat st{};
  ASSERT_EQ(::stat(handed.parent_path().c_str(), &st), 0);
  // The copy's folder must have exactly 0700. For the folder above it, the mask 077 looks at the
  // bits of group and others alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the opened-copies folder is closed to others";

  core->open_file = [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected(std::string("no program")); };
  // The PDF brings no caution, so it reaches the opener without `confirmed`.
  EXPECT_EQ(fails("attachment.open", R"({"id":"pdf"})"), "It couldn't be opened: no program");
  core->open_file = nullptr;
  EXPECT_EQ(fails("attachment.open", R"({"id":"pdf"})"), "Attachments can't be opened from here.");
  // Only this copy's folder is removed, because the folder above is shared with other tests.
  fs::remove_all(handed.parent_path());
}

TEST_F(SavedAttachments, CleaningRemovesOnlyOldUuidFolders) {
  const fs::path folder = temp.path() / "opened";
  fs::create_directories(folder);
  // One moment serves both for setting the ages and for judging them, so a slow run can't push an
  // entry over the limit.
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    std::string name;
    bool directory;
    std::chrono::hours age;
    bool stays;
  };
  // Each entry that stays fails one condition: too young, wrong name, upper-case digits, or not a
  // folder. The first meets them all and goes.
  const Entry entries[] = {
      {"0b6a4c2e-1f3d-4a5b-9c8d-7e6f5a4b3c2d", true, std::chrono::hours(25), false},
      {"1b6a4c2e-1f3d-4a5b-9c8d-7e6f5a4b3c2d", true, std::chrono::hours(1), true},
      {"not-a-uuid", true, std::chrono::hours(25), true},
      {"2B6A4C2E-1F3D-4A5B-9C8D-7E6F5A4B3C2D", true, std::chrono::hours(25), true},  // upper case: not ours
      {"3b6a4c2e-1f3d-4a5b-9c8d-7e6f5a4b3c2d", false, std::chrono::hours(25), true},  // a file
  };
  for (const auto& e : entries) {
    if (e.directory) {
      fs::create_directory(folder / e.name);
      testing::write_file(folder / e.name / "copy.txt", "x");
    } else {
      testing::write_file(folder / e.name, "x");
    }
    // Set after the file inside is written, since making that file would update the folder's time
    // again.
    fs::last_write_time(folder / e.name, now - e.age);
  }
  // A link with a UUID name to an old folder elsewhere: the link may go, its target never.
  fs::create_directories(temp.path() / "precious");
  testing::write_file(temp.path() / "precious" / "keep.txt", "keep");
  // Old enough to be deleted if the link to it were followed, so its age can't be what saves it.
  fs::last_write_time(temp.path() / "precious", now - std::chrono::hours(48));
  fs::create_directory_symlink(temp.path() / "precious", folder / "4b6a4c2e-1f3d-4a5b-9c8d-7e6f5a4b3c2d");

  clean_opened_copies(folder, now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder / e.name), e.stays) << e.name;
  EXPECT_EQ(file_bytes(temp.path() / "precious" / "keep.txt"), "keep");
}

TEST_F(SavedAttachments, AttachmentNamesNeverLeaveTheirFolder) {
  // The order matters, since the files gather in one Downloads folder: ".." takes
  // "attachment.txt", so the later names with nothing usable in them are numbered from (2) to (5).
  // Path parts, control characters and invisible direction marks are dropped from the others.
  const std::pair<const char*, const char*> names[] = {
      {"../../escape.txt", "escape.txt"},
      {"a/b/c.txt", "c.txt"},
      {"..", "attachment.txt"},
      {"bad\x01name\x7f.txt", "badname.txt"},
      {"evil\u202Etxt.pdf", "eviltxt.pdf"},
      // Names stored before blank names were listed under made-up ones: never the folder itself.
      {".", "attachment (2).txt"},
      {"   ", "attachment (3).txt"},
      {"a/..", "attachment (4).txt"},
      {"\t\u202E\u200B", "attachment (5).txt"},
  };
  int n = 0;
  for (const auto& [offered, saved] : names) {
    // The ids count from n1 in the order of the table; the second half of the test relies on that.
    const std::string id = "n" + std::to_string(++n);
    attach(id, "m1", offered, "text", "text/plain");
    auto answer = run("attachment.saveAs", R"({"id":")" + id + "\"}");
    ASSERT_TRUE(answer) << offered << ": " << answer.error().message;
    EXPECT_EQ(*answer, "\"" + (temp.path() / "Downloads" / saved).string() + "\"") << offered;
  }
  EXPECT_FALSE(fs::exists(temp.path() / "escape.txt"));

  // The copy that is opened, too, is a file of its own inside its private folder.
  fs::path handed;
  core->open_file = [&](const fs::path& p) -> std::expected<void, std::string> {
    handed = p;
    return {};
  };
  // These are "..", ".", the blanks and "a/..". Each copy gets a new folder, so the name is
  // "attachment.txt" every time, without a number.
  for (const std::string id : {"n3", "n6", "n7", "n8"}) {
    EXPECT_EQ(ok("attachment.open", R"({"id":")" + id + "\"}"), (nlohmann::json{{"opened", true}, {"caution", nullptr}}));
    EXPECT_EQ(handed.filename(), "attachment.txt") << id;
    EXPECT_EQ(file_bytes(handed), "text") << id;
    fs::remove_all(handed.parent_path());
  }
}

// A sender's name longer than a file system takes (here 111 Japanese characters, 277 bytes)
// is shortened wherever it becomes a file, keeping its extension: the downloads folder, the
// place chosen in the dialog (the name suggested, or the long one typed there), the private
// copy that is opened.
TEST_F(SavedAttachments, LongNamesAreShortenedWhereverTheyBecomeFiles) {
  std::string kanji;
  for (int i = 0; i < 83; ++i) kanji += "\u8cc7";
  const std::string long_name = "2024-Q3_meeting_minutes_" + kanji + ".pdf";
  // 24 bytes before the characters, 83 × 3 = 249 for them and 4 for ".pdf".
  ASSERT_EQ(long_name.size(), 277u);
  // With 75 characters the name has 24 + 225 + 4 = 253 bytes; one more would make 256, over the
  // usual limit of 255.
  const std::string fitted = "2024-Q3_meeting_minutes_" + kanji.substr(0, 75 * 3) + ".pdf";
  // The number takes four bytes more, so one character fewer fits: 24 + 222 + 8 = 254, where 75
  // characters would need 257.
  const std::string numbered = "2024-Q3_meeting_minutes_" + kanji.substr(0, 74 * 3) + " (2).pdf";
  attach("jp", "m1", long_name, "%PDF-1.4 minutes", "application/pdf");
  const fs::path downloads = temp.path() / "Downloads";

  EXPECT_EQ(ok("attachment.save", R"({"id":"jp"})"), (downloads / fitted).string());
  // The same attachment again: the first file stays and the second gets a number, which must not
  // push the name over the limit.
  EXPECT_EQ(ok("attachment.save", R"({"id":"jp"})"), (downloads / numbered).string());
  EXPECT_EQ(file_bytes(downloads / numbered), "%PDF-1.4 minutes");

  const fs::path place = temp.path() / "chosen";
  fs::create_directories(place);
  // Both names end at the same file. The second round replaces the first one's file instead of
  // numbering it, because a place chosen in the dialog is overwritten.
  for (const std::string& typed : {fitted, long_name}) {
    dialog(place / typed);
    EXPECT_EQ(ok("attachment.saveAs", R"({"id":"jp"})"), (place / fitted).string());
    // The dialog is already offered the shortened name.
    EXPECT_EQ(suggestions.back(), fitted);
  }
  EXPECT_EQ(file_bytes(place / fitted), "%PDF-1.4 minutes");

  fs::path handed;
  core->open_file = [&](const fs::path& p) -> std::expected<void, std::string> {
    handed = p;
    return {};
  };
  EXPECT_EQ(ok("attachment.open", R"({"id":"jp"})"), (nlohmann::json{{"opened", true}, {"caution", nullptr}}));
  EXPECT_EQ(handed.filename(), fitted);
  EXPECT_EQ(file_bytes(handed), "%PDF-1.4 minutes");
  fs::remove_all(handed.parent_path());
}

// The same rig opened in test-only mode, where files go below "scratch" in the temporary folder.
class TestOnlyAttachments : public testing::MessageRig {
 protected:
  void SetUp() override {
    open(true);
    put({.id = "m1"});
    attach("pdf", "m1", "report.pdf", "%PDF-1.4 report", "application/pdf");
  }
};

TEST_F(TestOnlyAttachments, NeverShowADialogNorHandFilesToTheSystem) {
  bool asked = false, handed = false;
  // Both callbacks are set on purpose: the test must show that they are passed over, not that they
  // are missing.
  core->ask_save_location = [&](const std::string&) {
    asked = true;
    return std::optional<fs::path>(temp.path() / "x.pdf");
  };
  core->open_file = [&](const fs::path&) -> std::expected<void, std::string> {
    handed = true;
    return {};
  };
  EXPECT_EQ(run("attachment.saveAs", R"({"id":"pdf"})"), "\"" + (temp.path() / "scratch" / "Downloads" / "report.pdf").string() + "\"");
  // A second save finds the first file in place and takes a free name, as the branch without a
  // dialog does.
  EXPECT_EQ(run("attachment.saveAs", R"({"id":"pdf"})"),
            "\"" + (temp.path() / "scratch" / "Downloads" / "report (2).pdf").string() + "\"");
  EXPECT_EQ(ok("attachment.open", R"({"id":"pdf"})"), (nlohmann::json{{"opened", true}, {"caution", nullptr}}));
  // No file manager is set, yet this succeeds: the handler leaves for test-only mode before it
  // looks for one.
  EXPECT_EQ(run("attachment.showInFolder", R"({"id":"pdf"})"), "null");
  EXPECT_FALSE(asked);
  EXPECT_FALSE(handed);
  // The opening above did write its copy, in one new subfolder; just the handing over was left
  // out.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "scratch" / "Opened"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::api
