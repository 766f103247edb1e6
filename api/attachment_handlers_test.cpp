/*
 * Runs "attachment.save" as a command against a core opened on a temporary folder, and checks the
 * answer, the files on disk and the path recorded in the database. The fixture provides one
 * account, one folder and one message; each test adds its attachments as rows and saves them by
 * id. The tests cover the numbering of taken names, the mark on the file, links and full folders,
 * a Downloads path that can't be a folder, and refusals. No account worker is started, so saves
 * that succeed here use stored bytes.
 */
#include "api/attachment_handlers.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>

#include "api/test_support.hpp"
#include "mime/safety.hpp"
#include "store/records/test_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::call;

// One message of account A1 with attachments added per test; the Downloads folder does not
// exist until the first save makes it.
class AttachmentSave : public ::testing::Test {
 protected:
  // Ends with the message "A1/INBOX#1" in place, the row that attach() names as the owner of its
  // attachments.
  void SetUp() override {
    auto opened = ApiCore::open(TestMode{}, temp.path() / "data", downloads, nullptr, SyncSettings{},
                                OpenOptions{std::make_shared<sync::MemorySecrets>(), rt.executor(), {}});
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    ASSERT_TRUE(testing::add_account(db(), "A1", "me@example.com", 0));
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')");
    auto m = store::testing::sample_message("A1/INBOX#1", "T1", 0, "A1/INBOX", 1);
    ASSERT_TRUE(db().write([&](store::Connection& c) { return store::testing::insert_message_record(c, m); }));
  }
  store::Store& db() { return *core->opened->store; }
  // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but runs on.
  // The same holds for attach().
  void exec(const std::string& sql) {
    auto r = db().write([&](store::Connection& c) { return store::testing::run_sql(c, sql); });
    ASSERT_TRUE(r) << r.error().text();
  }
  // An attachment with stored bytes, or (data none) with only a body part to fetch.
  void attach(const std::string& id, const std::string& name, std::optional<std::string> data,
              const std::string& mime = "application/octet-stream", std::optional<std::string> section = "2") {
    std::optional<std::string> bytes = std::move(data);
    auto r = db().write([&](store::Connection& c) -> store::StoreResult<void> {
      auto st = c.prepare(
          "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data, section) "
          "VALUES (?, 'A1/INBOX#1', ?, ?, 0, 0, ?, ?)");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      (void)st->bind(1, id);
      (void)st->bind(2, name);
      (void)st->bind(3, mime);
      // A null here, unlike an empty blob, means the bytes are not stored, which sends the save to
      // the body part in `section`.
      if (bytes)
        (void)st->bind_blob(4, std::as_bytes(std::span(bytes->data(), bytes->size())));
      else
        (void)st->bind(4, std::nullopt);
      (void)st->bind(5, section);
      if (auto ran = st->run(); !ran) return std::unexpected(store::StoreError(ran.error()));
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  // The id is pasted into the JSON unescaped, so test ids must not contain quotes or backslashes.
  CommandAnswer save(const std::string& id) { return call(rt, core, "attachment.save", R"({"id":")" + id + "\"}"); }
  // Gives "-" when no path is recorded and "?" when the read fails, so a broken query can't pass
  // for an attachment that was never saved.
  std::string local_path(const std::string& id) {
    auto r = db().read([&](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare("SELECT localPath FROM attachment WHERE id = ?");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      (void)st->bind(1, id);
      (void)st->step();
      return st->column_optional_text(0).value_or(std::nullopt).value_or("-");
    });
    return r.value_or("?");
  }
  // A missing folder sets the error code and counts as 0 files.
  std::size_t files_in_downloads() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(downloads, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  // The order of these members matters: `downloads` is built from `temp`, and since members are
  // destroyed in reverse, the core goes before the folder and the runtime it uses.
  runtime::Runtime rt{2};
  testing::TempFolder temp;
  fs::path downloads = temp.path() / "home" / "Downloads";
  std::shared_ptr<ApiCore> core;
};

// Adds quotes but no escapes, which is enough for paths without characters that JSON must escape.
std::string json_text(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST_F(AttachmentSave, ATakenNameGetsTheNextFreeNumberBeforeItsExtension) {
  struct Case {
    std::string name, second, third;
  };
  // The number goes before the last extension only, as in "archive.tar (2).gz", and the leading
  // dot of ".profile" starts no extension. Counting begins at 2, the plain name being the first.
  const Case cases[] = {{"report.pdf", "report (2).pdf", "report (3).pdf"},
                        {"README", "README (2)", "README (3)"},
                        {".profile", ".profile (2)", ".profile (3)"},
                        {"archive.tar.gz", "archive.tar (2).gz", "archive.tar (3).gz"}};
  fs::create_directories(downloads);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(downloads / c.name, "already here");
    attach(c.name, c.name, "bytes of " + c.name);
    // Saves the same attachment twice: the first save takes (2), the second finds it taken and
    // takes (3), and the recorded path follows the latest save.
    for (const auto& expected : {c.second, c.third}) {
      const auto answer = save(c.name);
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, json_text(downloads / expected));
      EXPECT_EQ(store::testing::file_bytes(downloads / expected), "bytes of " + c.name);
      EXPECT_EQ(local_path(c.name), (downloads / expected).string());
    }
    EXPECT_EQ(store::testing::file_bytes(downloads / c.name), "already here");
  }
}

TEST_F(AttachmentSave, MakesTheDownloadsFolderAndMarksTheFileAsFromTheInternet) {
  attach("a", "notes.txt", "hello", "text/plain");
  const auto answer = save("a");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, json_text(downloads / "notes.txt"));
  char origin[64] = {};
  // Reads the attribute from the name itself without following a link. The result is a length with
  // no terminating zero, which is why the string below is built from `n`.
  const auto n = ::lgetxattr((downloads / "notes.txt").c_str(), "user.xdg.origin.url", origin, sizeof origin);
  // Missing support for user attributes skips the rest of the test; any other error, such as the
  // attribute not being there, fails it.
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_GE(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(origin, static_cast<std::size_t>(n)), "about:internet");
}

// A link planted under a free-looking name is never followed and never replaced, whether it
// points at a file or nowhere; and when every numbered name is taken nothing is overwritten.
TEST_F(AttachmentSave, NeverWritesThroughALinkOrOverAnExistingFile) {
  fs::create_directories(downloads);
  testing::write_file(temp.path() / "elsewhere", "keep me");
  fs::create_symlink(temp.path() / "elsewhere", downloads / "report.pdf");
  // A link to nowhere looks free to a check that follows links, so this name shows that the link
  // itself counts as taken.
  fs::create_symlink(temp.path() / "nowhere", downloads / "report (2).pdf");
  attach("a", "report.pdf", "new bytes");
  EXPECT_EQ(save("a"), json_text(downloads / "report (3).pdf"));
  EXPECT_EQ(store::testing::file_bytes(temp.path() / "elsewhere"), "keep me");
  // Opening the dangling link for writing would have created its target.
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));

  // With the two links and the (3) saved above, this fills every name up to (999), so the next
  // save has none left.
  for (int n = 4; n <= 999; ++n)
    testing::write_file(downloads / ("report (" + std::to_string(n) + ").pdf"), "taken");
  const auto full = save("a");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ApiError::plain(std::make_error_code(std::errc::file_exists).message()));
  EXPECT_EQ(store::testing::file_bytes(temp.path() / "elsewhere"), "keep me");
  EXPECT_EQ(store::testing::file_bytes(downloads / "report (999).pdf"), "taken");
  // The failed save leaves the path of the earlier, successful one on the attachment.
  EXPECT_EQ(local_path("a"), (downloads / "report (3).pdf").string());
}

TEST_F(AttachmentSave, ADownloadsPathThatIsAFileAnswersTheSystemsText) {
  // Makes only the parent, leaving the Downloads path itself free to become a plain file.
  fs::create_directories(downloads.parent_path());
  testing::write_file(downloads, "a file");
  attach("a", "notes.txt", "hello", "text/plain");
  // Takes the expected error from the same call on the same path, so the test doesn't depend on
  // the wording of one system.
  std::error_code expected;
  fs::create_directories(downloads, expected);
  ASSERT_TRUE(expected);
  EXPECT_EQ(save("a").error(), ApiError::plain(expected.message()));
}

TEST_F(AttachmentSave, RefusedAttachmentsWriteNothing) {
  // Asks the safety rule for its text, so that the cases check which rule refused and not how it
  // is worded.
  const std::string program(mime::attachment_name_verdict("setup.exe", "application/octet-stream").text);
  struct Case {
    std::string name;
    std::optional<std::string> data;
    std::optional<std::string> section;
    std::string message;
  };
  // One case for each place a save can stop: stored name, safe name, content, no source for the
  // bytes, and the fetch. The literal "\x7F" "ELF binary" is split because the E would otherwise
  // be read as another hex digit of the escape.
  const Case cases[] = {
      {"setup.exe", "x", "2", program},
      // The stored name passes; the name it would be saved under does not.
      {"setup.exe.", "x", "2", program},
      {"report.pdf", "\x7F" "ELF binary", "2",
       mime::attachment_block_reason("\x7F" "ELF binary", "report.pdf", "application/octet-stream").value_or("?")},
      {"report.pdf", std::nullopt, std::nullopt, "This attachment can't be downloaded."},
      // Bytes that must come from the server, for an account whose worker isn't running.
      {"report.pdf", std::nullopt, "2", "This account isn't connected. Sign in again first."},
  };
  // Names repeat among the cases, so each attachment gets a numbered id of its own: att1, att2 and
  // so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "att" + std::to_string(++n);
    attach(id, c.name, c.data, "application/octet-stream", c.section);
    EXPECT_EQ(save(id).error(), ApiError::plain(c.message));
    EXPECT_EQ(local_path(id), "-");
  }
  EXPECT_EQ(save("no such attachment").error(), ApiError::plain("This attachment can't be downloaded."));
  // Checked once after all the refusals, so a file left behind by any of them would show.
  EXPECT_EQ(files_in_downloads(), 0u);
}

}  // namespace
}  // namespace qm::api
