// Settings files on disk: the atomic replace (also when the writer dies before its rename),
// and loading with the unreadable file kept beside under a numbered ".bad" name.
#include "records/settings_io.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "records/batched_save.hpp"
#include "records/settings_assistants.hpp"
#include "records/settings_compose.hpp"

namespace qm::api::records {
namespace {

namespace fs = std::filesystem;

// Each test gets an empty folder of its own, so names() can be compared with an exact list: a
// stray temporary file or an unexpected ".bad" file shows up as an extra name.
class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's inside this buffer, so the text must be writable and is the
    // folder's real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "qm-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next call reads it.
  static void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  // A missing file also gives an empty text, so a comparison with "" needs a separate check that
  // the file exists.
  static std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sorted because a directory is listed in no fixed order; a plain name comes before the same
  // name with ".bad-1" added.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_;
};

// "assistants.json" is only read at start-up: a damaged file gives the defaults (assistants off)
// and stays as it is; the first write keeps it beside before replacing it.
TEST_F(SettingsFolder, AssistantsStartUpNeverWritesADamagedFile) {
  const fs::path file = folder_ / "assistants.json";
  // The settings part sets isOn to true, yet the record is expected to equal the defaults: a fault
  // in one section must not let the other one through.
  const std::string damaged = R"({"settings":{"isOn":true,"excludedAccounts":["a"]},"marks":{"marks":{"d":{}}}})";
  put(file, damaged);
  AssistantsState state;
  load_assistants_file(state, folder_);
  EXPECT_EQ(state.record, AssistantsFile{});
  EXPECT_EQ(get(file), damaged);
  EXPECT_EQ(names(), std::vector<std::string>{"assistants.json"});

  state.record.settings.isOn = true;
  save_assistants_locked(state);
  EXPECT_EQ(get(folder_ / "assistants.json.bad-1"), damaged);
  EXPECT_EQ(read_assistants_file(get(file)).record, state.record);
  // The second save replaces a file the first one wrote, so no "bad-2" may appear.
  save_assistants_locked(state);
  EXPECT_EQ(names(), (std::vector<std::string>{"assistants.json", "assistants.json.bad-1"}));

  // A whole file is read as it stands.
  AssistantsState again;
  load_assistants_file(again, folder_);
  EXPECT_TRUE(again.record.settings.isOn);
  EXPECT_FALSE(again.keep_before_write);
}

TEST_F(SettingsFolder, ReplaceWritesTheWholeTextPrivatelyAndLeavesNoTemporaryFile) {
  const fs::path file = folder_ / "compose.json";
  put(file, "old");
  ASSERT_TRUE(replace_file(file, "{\n  \"undoSendSeconds\": 5\n}"));
  EXPECT_EQ(get(file), "{\n  \"undoSendSeconds\": 5\n}");
  ASSERT_TRUE(replace_file(file, ""));
  EXPECT_EQ(get(file), "");
  // This also proves that the file exists after the empty write. The mode is that of the new
  // temporary file, which the rename brings along, not that of the "old" file; the mask drops the
  // file type bits.
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"compose.json"});

  // The temporary file belongs in the target's own folder, so a missing folder fails the call
  // rather than being created.
  auto failed = replace_file(folder_ / "no-such-folder" / "compose.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST_F(SettingsFolder, AWriterKilledBetweenWriteAndRenameLeavesTheOldFileWhole) {
  const fs::path file = folder_ / "reader.json";
  const std::string old_text = write_remote_images_prefs(RemoteImagesPrefs{});
  put(file, old_text);
  const std::string new_text(256 * 1024, 'x');
  // The writer has to die for real, so it runs in a child process. SIGKILL can't be caught: no
  // destructor or clean-up step runs, just as in a crash.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)replace_file(file, new_text, [] { ::raise(SIGKILL); });
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the hook not been called, the child would have exited normally and this would fail.
  // WTERMSIG has a meaning only once this holds.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(get(file), old_text);
  // The finished temporary file is left behind under its own name; the settings file is whole.
  const auto left = names();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "reader.json");
  // rfind from position 0 can match only at the start, so this tests the prefix; the rest of the
  // name is random.
  EXPECT_EQ(left[1].rfind("reader.json.tmp-", 0), 0u);
  EXPECT_EQ(get(folder_ / left[1]), new_text);
}

TEST_F(SettingsFolder, AnUnreadableFileIsKeptBesideUnderTheNextFreeNumber) {
  const fs::path file = folder_ / "reader.json";
  const std::optional<fs::path> path = file;
  const RemoteImagesPrefs defaults;

  auto missing = load_settings_file(path, defaults, read_remote_images_prefs);
  EXPECT_EQ(missing.outcome, LoadOutcome::missing);
  EXPECT_EQ(load_settings_file(std::optional<fs::path>(), defaults, read_remote_images_prefs).outcome,
            LoadOutcome::missing);

  put(file, R"({"remoteImages":"always"})");
  auto read = load_settings_file(path, defaults, read_remote_images_prefs);
  EXPECT_EQ(read.outcome, LoadOutcome::read);
  EXPECT_EQ(read.record.remoteImages, RemoteImagesMode::always);
  EXPECT_FALSE(read.kept_as);
  EXPECT_EQ(names(), std::vector<std::string>{"reader.json"});

  // One key reads and the other doesn't. The loader called here has no `write` argument, so it
  // only renames the file, and "reader.json" is gone until the next put.
  put(file, R"({"remoteImages":"ask","reader.remoteContentSenders":"a"})");
  auto part = load_settings_file(path, defaults, read_remote_images_prefs);
  EXPECT_EQ(part.outcome, LoadOutcome::partly_read);
  EXPECT_EQ(part.record.remoteImages, RemoteImagesMode::ask);
  EXPECT_EQ(part.kept_as, folder_ / "reader.json.bad-1");

  put(file, "{\"remoteImages\":\"ask\"");
  // "bad-1" is taken by the step above and "bad-2" by this file, so the search must go on to 3 and
  // leave both as they are.
  put(folder_ / "reader.json.bad-2", "someone else's");
  auto broken = load_settings_file(path, defaults, read_remote_images_prefs);
  EXPECT_EQ(broken.outcome, LoadOutcome::unreadable);
  // This value comes from the reader's result, which takes the place of `defaults` even when the
  // text was unusable.
  EXPECT_EQ(broken.record.remoteImages, RemoteImagesMode::ask);
  EXPECT_EQ(broken.kept_as, folder_ / "reader.json.bad-3");
  EXPECT_EQ(names(), (std::vector<std::string>{"reader.json.bad-1", "reader.json.bad-2", "reader.json.bad-3"}));
  EXPECT_EQ(get(folder_ / "reader.json.bad-1"), R"({"remoteImages":"ask","reader.remoteContentSenders":"a"})");
  EXPECT_EQ(get(folder_ / "reader.json.bad-2"), "someone else's");
  EXPECT_EQ(get(folder_ / "reader.json.bad-3"), "{\"remoteImages\":\"ask\"");

  // A path that can't be read as a file is left alone.
  fs::create_directory(file);
  // The read fails on a directory, and the loader returns before it reaches keep_bad_file, so
  // nothing is renamed.
  auto not_opened = load_settings_file(path, defaults, read_remote_images_prefs);
  EXPECT_EQ(not_opened.outcome, LoadOutcome::not_opened);
  EXPECT_EQ(not_opened.record, defaults);
  EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(SettingsFolder, BatchedSavesWriteTheNewestTextOnFlushAndOnClose) {
  const fs::path file = folder_ / "privacy.json";
  {
    // A window far longer than the test: only flush() and the destructor write.
    BatchedSave saves(file, std::chrono::hours(1));
    saves.save("first");
    // Replaces the pending "first", which never reaches the disk.
    saves.save("second");
    EXPECT_FALSE(fs::exists(file));
    saves.flush();
    EXPECT_EQ(get(file), "second");
    saves.flush();  // nothing pending: nothing written
    EXPECT_EQ(get(file), "second");
    // Still pending when the block ends, so only the destructor can write it.
    saves.save("third");
  }
  EXPECT_EQ(get(file), "third");
  EXPECT_EQ(names(), std::vector<std::string>{"privacy.json"});
}

}  // namespace
}  // namespace qm::api::records
