// "accounts.remove" killed part way: a child process runs the command and is killed at each
// point between the write that deletes the account's rows and the end; the next start's sweep
// then deletes every password-store entry the account still owed, and nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "api/accounts/account_handlers.hpp"
#include "api/test_support.hpp"
#include "runtime/runtime.hpp"
#include "store/accounts/account_store.hpp"

extern char** environ;

namespace qm::api {
namespace {

namespace fs = std::filesystem;

std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : text) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// A password store kept in files, one per key, so that what a killed process did to it is
// still there for the next one. The process dies by SIGKILL just before its `kill_before`-th
// deletion, or just after its `kill_after`-th (0: never).
class FileSecrets final : public sync::SecretStore {
 public:
  explicit FileSecrets(fs::path folder, int kill_before = 0, int kill_after = 0)
      : folder_(std::move(folder)), kill_before_(kill_before), kill_after_(kill_after) {
    fs::create_directories(folder_);
  }
  void fmt(std::string& sink) const override { sink += "FileSecrets"; }
  std::expected<void, sync::SecretStoreError> set(std::string_view key, std::string_view value) override {
    std::ofstream(folder_ / hex(key), std::ios::binary | std::ios::trunc) << value;
    return {};
  }
  std::expected<std::optional<std::string>, sync::SecretStoreError> get(std::string_view key) override {
    std::ifstream in(folder_ / hex(key), std::ios::binary);
    if (!in) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(std::istreambuf_iterator<char>(in), {})};
  }
  std::expected<void, sync::SecretStoreError> remove(std::string_view key) override {
    ++removals_;
    if (removals_ == kill_before_) ::raise(SIGKILL);
    std::error_code ec;
    fs::remove(folder_ / hex(key), ec);
    if (removals_ == kill_after_) ::raise(SIGKILL);
    return {};
  }
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.insert(unhex(entry.path().filename().string()));
    return out;
  }

 private:
  fs::path folder_;
  int kill_before_;
  int kill_after_;
  int removals_ = 0;
};

std::shared_ptr<ApiCore> open_with(const fs::path& data, std::shared_ptr<sync::SecretStore> secrets) {
  OpenOptions options;
  options.secrets = std::move(secrets);
  return testing::open_core(data, std::move(options));
}

int env_number(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

// The child: removes the account and is killed where the parent said (run by the test below).
TEST(AccountRemoveKilled, Child) {
  const char* data = std::getenv("QM_KILL_DATA");
  if (!data) GTEST_SKIP() << "run by ARestartFinishesWhatAKilledRemovalOwed";
  runtime::Runtime rt{1};
  auto core = open_with(data, std::make_shared<FileSecrets>(fs::path(data) / "keyring", env_number("QM_KILL_BEFORE"),
                                                            env_number("QM_KILL_AFTER")));
  ASSERT_TRUE(core);
  EXPECT_EQ(testing::call(rt, core, "accounts.remove", R"({"id":"acct"})"), "null");
}

TEST(AccountRemoveKilled, ARestartFinishesWhatAKilledRemovalOwed) {
  struct Point {
    const char* what;
    int kill_before;  // the deletion the child dies just before (0: none)
    int kill_after;   // the deletion the child dies just after (0: none)
  };
  // The account owes two entries: its password, then its identity's relay password.
  const Point points[] = {
      {"after the rows' write, before any entry is deleted", 1, 0},
      {"after the account's own entry, before the identity's", 2, 0},
      {"after the account's own entry was deleted, before it left the owed list", 0, 1},
      {"after the last entry was deleted, before it left the owed list", 0, 2},
      {"not killed", 0, 0},
  };
  char self[4096] = {};
  const auto length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  for (const auto& p : points) {
    SCOPED_TRACE(p.what);
    testing::TempFolder temp;
    const fs::path data = temp.path() / "data";
    {
      auto core = open_with(data, std::make_shared<FileSecrets>(data / "keyring"));
      ASSERT_TRUE(core);
      auto& db = *core->opened->store;
      ASSERT_TRUE(testing::add_account(db, "acct", "me@example.test", 1));
      ASSERT_TRUE(testing::add_account(db, "kept", "other@example.test", 2));
      const auto alias = store::Identity::make("acct", "Alias", "alias@example.test");
      ASSERT_TRUE(store::save_identity(db, alias));
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"acct", "pw"},
                                       {"identity:" + alias.id, "relay"},
                                       {"kept", "other pw"},
                                       {"ai-key.openai", "model key"}})
        ASSERT_TRUE(core->opened->secrets->set(key, value));
    }

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QM_KILL_DATA=" + data.string());
    env.push_back("QM_KILL_BEFORE=" + std::to_string(p.kill_before));
    env.push_back("QM_KILL_AFTER=" + std::to_string(p.kill_after));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=AccountRemoveKilled.Child";
    std::vector<char*> argv{self, filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self, nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (p.kill_before || p.kill_after) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // The next start: the sweep runs before any worker starts.
    runtime::Runtime rt{1};
    auto secrets = std::make_shared<FileSecrets>(data / "keyring");
    auto core = open_with(data, secrets);
    ASSERT_TRUE(core);
    runtime::block_on(rt.executor(), sweep_removed_account_secrets(core));
    auto accounts = store::accounts(*core->opened->store);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ(accounts->front().id, "kept");
    EXPECT_EQ(secrets->keys(), (std::set<std::string>{"ai-key.openai", "kept"}));
    auto owed = store::removed_account_secrets(*core->opened->store);
    ASSERT_TRUE(owed);
    EXPECT_TRUE(owed->empty());
  }
}

}  // namespace
}  // namespace qm::api
