/*
 * Runs the folder routines against real folders under a scratch root, with the runtime and
 * temporary places passed in, so the environment's own choices are not used. The tests cover the
 * choice of base, refusal of links, narrowing of modes, and the making of whole paths. Modes are
 * read back from the file system and compared as octal numbers.
 */
#include "core/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qm::core {
namespace {

namespace fs = std::filesystem;

// Gives a test its own root, named by process id and test name so that parallel runs don't
// collide. SetUp deletes leftovers first, which also lets a test call it again for a fresh tree.
struct UserPrivateFolder : ::testing::Test {
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() / ("qm-private-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "run");
    // Set explicitly because create_directories obeys the file mask; under 022 the folder would be
    // 0755 and rejected as a runtime folder.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root); }
  PrivatePlaces places() const { return {root / "run", root / "tmp", ::getuid()}; }
  // Reads the entry itself, not a link's target, and keeps the set-ID and sticky bits, so 02700
  // would not pass for 0700.
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(UserPrivateFolder, UsesTheRuntimeFolderWhenItIsClosedToOthers) {
  auto got = private_folder("opened", places());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, root / "run" / "quillmarch" / "opened");
  EXPECT_EQ(mode_of(root / "run" / "quillmarch"), 0700u);
  EXPECT_EQ(mode_of(*got), 0700u);
  // A second call finds the same folder.
  EXPECT_EQ(private_folder("opened", places()), got);
}

// Each case spoils the runtime folder differently, and all must end in the same path below tmp.
TEST_F(UserPrivateFolder, FallsBackToTheTemporaryFolder) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& run);
  } cases[] = {
      {"runtime folder open to others", [](const fs::path& run) { fs::permissions(run, fs::perms::all, fs::perm_options::replace); }},
      {"runtime folder missing", [](const fs::path& run) { fs::remove_all(run); }},
      {"runtime folder is a link", [](const fs::path& run) {
         fs::remove_all(run);
         fs::create_directory_symlink(run.parent_path() / "tmp", run);
       }},
  };
  for (const auto& c : cases) {
    // Rebuilds the tree, since the case before has opened, removed or replaced "run" and left a
    // base in tmp.
    SetUp();
    c.prepare(root / "run");
    auto got = private_folder("calendar", places());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, root / "tmp" / ("quillmarch-" + std::to_string(::getuid())) / "calendar") << c.name;
    EXPECT_EQ(mode_of(got->parent_path()), 0700u) << c.name;
  }
}

TEST_F(UserPrivateFolder, RefusesPlantedLinksAndNarrowsAnOpenMode) {
  // Someone made the base first as a link to a folder of their choosing: refused at the
  // runtime place, and in the temporary folder as well.
  fs::create_directories(root / "elsewhere");
  fs::permissions(root / "run", fs::perms::all, fs::perm_options::replace);  // force the temp place
  fs::create_directory_symlink(root / "elsewhere", root / "tmp" / ("quillmarch-" + std::to_string(::getuid())));
  auto got = private_folder("opened", places());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("isn't a folder of its own"), std::string::npos) << got.error();
  // Still empty, so no subfolder was made through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

  // A base of ours left open to others is narrowed to 0700 before use.
  fs::remove(root / "tmp" / ("quillmarch-" + std::to_string(::getuid())));
  // The remove above took away only the link, so a real folder can now stand under the same name.
  fs::create_directory(root / "tmp" / ("quillmarch-" + std::to_string(::getuid())));
  fs::permissions(root / "tmp" / ("quillmarch-" + std::to_string(::getuid())), fs::perms::all, fs::perm_options::replace);
  got = private_folder("opened", places());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(mode_of(got->parent_path()), 0700u);
}

// Folders made on the way to a data folder are the user's alone under any file mask; one
// already there keeps its mode, and a file in the way is an error.
TEST_F(UserPrivateFolder, MakesMissingFoldersClosedToOthers) {
  fs::create_directory(root / "shared");
  fs::permissions(root / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
  // With mask 0 nothing is stripped from a requested mode, so a folder made with 0777 would show
  // up as such. The mask belongs to the whole process and is put back before the checks.
  const mode_t mask = ::umask(0);
  // The trailing "" ends the path in a slash and so exercises the empty last part.
  const std::error_code made = make_private_folders(root / "shared" / "a" / "b" / "");
  const std::error_code again = make_private_folders(root / "shared" / "a" / "b");
  std::ofstream(root / "file") << "x";
  // The two failures arise at different points: here mkdir fails below the file with ENOTDIR,
  // while for the file itself mkdir reports EEXIST and the closing folder check gives the error.
  const std::error_code blocked = make_private_folders(root / "file" / "c");
  const std::error_code itself = make_private_folders(root / "file");
  ::umask(mask);
  EXPECT_FALSE(made) << made.message();
  EXPECT_FALSE(again) << again.message();
  EXPECT_EQ(mode_of(root / "shared"), 0755u);
  EXPECT_EQ(mode_of(root / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "shared" / "a" / "b"), 0700u);
  EXPECT_EQ(blocked, std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(itself, std::make_error_code(std::errc::not_a_directory));
}

// The base is made before the name is checked, so it is the second step of private_folder that
// fails for these names.
TEST_F(UserPrivateFolder, UseMustBeOnePlainName) {
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(private_folder(bad, places()).has_value()) << bad;
}

}  // namespace
}  // namespace qm::core
