/*
 * These tests pin down a restricted mode: what switches it on, which servers and accounts it
 * admits, and which data folder it uses. Pure decisions are checked with a made-up environment and
 * literal paths, so they touch no disk. Folder checks work on real directories under a per-process
 * temporary base that the PrivateFolder fixture creates and deletes. The scratch folder's name,
 * which ends in a process id, links the parts: the mode derives it, private-folder preparation
 * makes it, and the cleanup reads the id back out to decide what may go.
 */
#include "core/test_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace qm::core {
namespace {

namespace fs = std::filesystem;

// The map is moved into the closure, so the returned lookup owns its variables and stays valid
// after the call. An unset name gives nullopt but a variable set to "" gives an empty string;
// later tests depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TestOnly, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {" localhost ", true},
      {"127.0.0.1", true},
      {"127.5.6.7", true},
      {"[::1]", true},
      {"::1", true},
      {" [::1] ", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {"localhost.localdomain", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::1", false},
      {"192.168.1.10", false},
      {"::ffff:10.0.0.1", false},
      {"127.1", false},
      {"127.0.0.1.example.com", false},
      {"[]", false},
      {"[", false},
      {"", false},
      {std::string_view("127.0.0.1\0.evil.example", 23), false},
      {std::string_view("localhost\0", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.local) << c.host;
}

TEST(TestOnly, AgentParts) {
  // The part must be exactly "agent" in lower case and stand after at least one dot: "x.agent.y"
  // passes, while "agent.x" fails because the first part doesn't count.
  for (const std::string_view name : {"a.b.agent", "x.agent.y", "agent.agent"}) EXPECT_TRUE(name_has_agent_part(name)) << name;
  for (const std::string_view name : {"agent.x", "a.b.agents", "a.b.Agent", "agent", "", ".", "a..b"})
    EXPECT_FALSE(name_has_agent_part(name)) << name;
}

TEST(TestOnly, MakeFromEnvironment) {
  const fs::path tmp = "/tmp";
  EXPECT_FALSE(make_test_only(env_of({}), "org.quillmarch.Quillmarch", false, tmp, 42).active);
  // A variable that is set but empty counts as not set.
  EXPECT_FALSE(make_test_only(env_of({{"AI_AGENT", ""}}), "org.quillmarch.Quillmarch", false, tmp, 42).active);
  for (const char* var : {"CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY"})
    EXPECT_TRUE(make_test_only(env_of({{var, "1"}}), "org.quillmarch.Quillmarch", false, tmp, 42).active) << var;
  // With no variable set, the id's "agent" part is enough to turn the mode on. The 42 passed in
  // ends up in the scratch folder's name under `tmp`.
  const auto from_id = make_test_only(env_of({}), "org.quillmarch.agent", true, tmp, 42);
  EXPECT_TRUE(from_id.active);
  EXPECT_TRUE(from_id.dev_switches);
  EXPECT_EQ(from_id.scratch, fs::path("/tmp/QuillmarchTestOnly-42"));
  EXPECT_FALSE(from_id.emulator_host);
}

TEST(TestOnly, ServerAndAccountChecks) {
  EXPECT_TRUE(check_test_server(false, false, "imap.gmail.com"));
  EXPECT_TRUE(check_test_server(true, false, "127.0.0.1"));
  EXPECT_TRUE(check_test_server(true, true, " 10.0.2.2 "));
  const auto refused = check_test_server(true, false, " 10.0.2.2 ");
  ASSERT_FALSE(refused);
  // Blanks are ignored when the host is compared, but the message quotes it as given, hence the
  // two blanks before the address and the one after it.
  EXPECT_EQ(refused.error(),
            "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not  10.0.2.2 .");

  EXPECT_TRUE(check_test_account(false, "ann@gmail.com"));
  EXPECT_TRUE(check_test_account(true, " ann@QUILLMARCH.test "));
  // The last "@" separates the domain, so "a@b" is the local part here.
  EXPECT_TRUE(check_test_account(true, "a@b@quillmarch.test"));
  // The local part can't be empty, and the domain must match whole: neither a subdomain nor a
  // longer name that begins with it will do.
  for (const std::string_view address : {"@quillmarch.test", "ann@mail.quillmarch.test", "ann@quillmarch.test.com",
                                         "quillmarch.test", "ann@gmail.com"}) {
    const auto result = check_test_account(true, address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error(), "Test-only mode (an AI agent is running Quillmarch): only test accounts at "
                              "@quillmarch.test are allowed, not " + std::string(address) + ".");
  }
}

TEST(TestOnly, DataFolder) {
  const TestOnly on{true, true, "/tmp", "/tmp/QuillmarchTestOnly-7", false};
  TestOnly no_switches = on;
  no_switches.dev_switches = false;
  TestOnly off = on;
  off.active = false;
  const fs::path normal = "/home/ann/.local/share/org.quillmarch.Quillmarch";
  using Args = std::vector<std::string>;
  struct Case {
    const char* label;
    // Only a reference is kept, so the modes have to outlive the table; they are locals declared
    // above it.
    const TestOnly& mode;
    Args args;
    fs::path expected;
  };
  // A kept name has 1 to 64 characters, and a refused one falls back to the scratch folder instead
  // of failing. The first option decides even when it is bad: "bad!" followed by "good" still
  // gives scratch. Outside the mode the option has no effect and the normal folder is used.
  const Case cases[] = {
      {"kept folder", on, {"quillmarch", "--dev-keep-database", "run-1"}, "/tmp/QuillmarchTestOnlyKept-run-1"},
      {"name with an underscore", on, {"--dev-keep-database", "run_1"}, on.scratch},
      {"empty name", on, {"--dev-keep-database", ""}, on.scratch},
      {"no name", on, {"--dev-keep-database"}, on.scratch},
      {"a name that climbs out", on, {"--dev-keep-database", "../x"}, on.scratch},
      {"65 characters", on, {"--dev-keep-database", std::string(65, 'a')}, on.scratch},
      {"64 characters", on, {"--dev-keep-database", std::string(64, 'a')}, "/tmp/QuillmarchTestOnlyKept-" + std::string(64, 'a')},
      {"only the first option counts", on, {"--dev-keep-database", "bad!", "--dev-keep-database", "good"}, on.scratch},
      {"without dev switches", no_switches, {"--dev-keep-database", "run-1"}, on.scratch},
      {"outside test-only mode", off, {"--dev-keep-database", "run-1"}, normal},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_data_folder(c.mode, normal, c.args), c.expected) << c.label;
}

TEST(TestOnly, NormalDataFolder) {
  const std::string id = "org.quillmarch.Quillmarch";
  EXPECT_EQ(default_data_folder(env_of({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ann"}}), id), fs::path("/data") / id);
  EXPECT_EQ(default_data_folder(env_of({{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann"}}), id),
            fs::path("/home/ann/.local/share") / id);
  // A relative XDG_DATA_HOME is ignored just like an empty one, and HOME supplies the base. With
  // neither variable there is no folder at all.
  EXPECT_EQ(default_data_folder(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/ann"}}), id),
            fs::path("/home/ann/.local/share") / id);
  EXPECT_FALSE(default_data_folder(env_of({}), id));
}

class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart; the removal that follows
    // clears what an interrupted run with the same id left behind.
    base_ = fs::temp_directory_path() / ("qm-private-folder-test-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directory(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(PrivateFolder, MadeClosedAndReusedOnlyWhenOurs) {
  const auto folder = base_ / "QuillmarchTestOnly-1";
  ASSERT_TRUE(prepare_private_folder(folder));
  struct stat info {};
  // lstat reports on the entry itself, where stat would follow a link and describe its target.
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(prepare_private_folder(folder)) << "our own folder is used again";

  const auto open_folder = base_ / "open";
  fs::create_directory(open_folder);
  // Set explicitly because the mode from create_directory depends on the umask, which could
  // already have closed the folder.
  fs::permissions(open_folder, fs::perms(0755));
  EXPECT_FALSE(prepare_private_folder(open_folder));

  const auto link = base_ / "link";
  // The link leads to a folder that was accepted above, so the refusal can only be due to the
  // link.
  fs::create_directory_symlink(folder, link);
  EXPECT_FALSE(prepare_private_folder(link));

  const auto file = base_ / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(prepare_private_folder(file));

  EXPECT_FALSE(prepare_private_folder(base_ / "missing" / "child"));
}

TEST_F(PrivateFolder, RefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by someone else";
  const auto folder = base_ / "planted";
  fs::create_directory(folder);
  // With the mode already 0700, the owner is the only thing left to object to.
  fs::permissions(folder, fs::perms(0700));
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const auto result = prepare_private_folder(folder);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The test-only data folder " + folder.string() +
                                " belongs to another user, so Quillmarch won't use it.");
}

// The throw-away folders of copies that ended without removing theirs go at the next start;
// a running copy's folder, a kept one, other names, links, files and other users' folders stay.
TEST_F(PrivateFolder, AbandonedTestFoldersAreRemoved) {
  // Each folder gets a subfolder and a file, so removing one has to be recursive.
  const auto make = [&](const std::string& name) {
    fs::create_directories(base_ / name / "webview");
    std::ofstream(base_ / name / "mail.sqlite") << "x";
  };
  make("QuillmarchTestOnly-41");       // ended
  make("QuillmarchTestOnly-42");       // running
  make("QuillmarchTestOnlyKept-run-1");
  make("QuillmarchTestOnly-mcp-43");
  make("QuillmarchTestOnly-044");
  make("QuillmarchTestOnly-");
  make("QuillmarchTestOnly-45x");
  make("elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "QuillmarchTestOnly-46");
  std::ofstream(base_ / "QuillmarchTestOnly-47") << "a file";
  std::vector<std::int64_t> asked;
  // Records each id it is asked about, so the test also sees which names were taken for test
  // folders.
  const auto running = [&](std::int64_t pid) {
    asked.push_back(pid);
    return pid == 42;
  };
  EXPECT_EQ(remove_abandoned_test_folders(base_, running), 1u);
  std::sort(asked.begin(), asked.end());
  // The link 46 and the file 47 are ruled out before the callback is asked. "044" is too: no
  // process id is written with a leading zero, so test_folder_name can't have made it.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{41, 42}));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(base_)) left.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"QuillmarchTestOnly-", "QuillmarchTestOnly-044", "QuillmarchTestOnly-42",
                                            "QuillmarchTestOnly-45x", "QuillmarchTestOnly-46", "QuillmarchTestOnly-47",
                                            "QuillmarchTestOnly-mcp-43", "QuillmarchTestOnlyKept-run-1", "elsewhere"}));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "mail.sqlite")) << "a link is never followed";
  EXPECT_EQ(remove_abandoned_test_folders(base_ / "missing", running), 0u);

  // The copy's own folder at exit, and this process as a running one.
  remove_test_folder(base_ / "QuillmarchTestOnly-42");
  EXPECT_FALSE(fs::exists(base_ / "QuillmarchTestOnly-42"));
  EXPECT_TRUE(process_running(::getpid()));
  // Process id 0 names no single process; kill() takes it as the caller's own process group, so a
  // plain probe would find it alive.
  EXPECT_FALSE(process_running(0));
  EXPECT_EQ(test_folder_name(1234), "QuillmarchTestOnly-1234");
}

}  // namespace
}  // namespace qm::core
