// The outside-assistant commands of the settings page, with the server they switch.
#include <gtest/gtest.h>

#include "api/assistant_handlers.hpp"
#include "api/test_support.hpp"
#include "mcp/results.hpp"
#include "mcp/server.hpp"
#include "runtime/runtime.hpp"

namespace qm::mcp {
namespace {

// Opens a core in a temporary folder and installs the assistant server on it, so the tests send
// commands by name and can also look at, or fill in, the core's own state behind them.
class AssistantsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    api::TestMode test;
    test.active = true;  // a test copy's socket name, so tests never meet a real program
    auto core = api::ApiCore::open(test, folder_.path(), folder_.path(), nullptr, api::SyncSettings{},
                                   api::OpenOptions{std::make_shared<sync::MemorySecrets>(), rt_.executor(), nullptr});
    ASSERT_TRUE(core) << core.error();
    core_ = *core;
    api::set_self_ref(*core_, core_);
    install_assistant_server(*core_, rt_.executor());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so core_ may still be null
    // here.
    if (core_) stop_assistant_server(*core_);
  }

  // Takes the arguments as JSON text and parses the answer. A missing answer is recorded as a
  // failure before null is returned, so a test that expects nullptr can't pass by accident.
  json command(std::string_view name, std::string_view args = "null") {
    auto answer = api::testing::call(rt_, core_, name, args);
    EXPECT_TRUE(answer) << name;
    return answer ? json::parse(*answer) : json();
  }

  // Declared first and so destroyed last: the executor lent to the core outlives the fixture's
  // hold on it.
  runtime::Runtime rt_{2};
  api::testing::TempFolder folder_;
  std::shared_ptr<api::ApiCore> core_;
};

TEST_F(AssistantsCommands, SetStoresTheChoiceAndSwitchesTheServer) {
  // The list goes in unsorted with "b" twice and must come back sorted, with each id once.
  auto view = command("assistants.set", R"({"isOn":true,"excludedAccounts":["b","nobody","b","a"]})");
  EXPECT_EQ(view["isOn"], true);
  EXPECT_EQ(view["excludedAccounts"], json::parse(R"(["a","b","nobody"])"));
  EXPECT_EQ(view["startProblem"], nullptr);
  EXPECT_EQ(view["supported"], true);
  EXPECT_EQ(view["lastConnectedMs"], nullptr);
  ASSERT_TRUE(core_->assistant_server.handle);
  // A copy, because switching off clears the handle and the path is still needed to see that the
  // socket file has gone.
  const auto socket = core_->assistant_server.handle->socket_path;
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_NE(store::testing::file_bytes(folder_.path() / "assistants.json").find("\"nobody\""), std::string::npos);

  view = command("assistants.set", R"({"isOn":false,"excludedAccounts":[]})");
  EXPECT_EQ(view["isOn"], false);
  EXPECT_FALSE(core_->assistant_server.handle);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(command("assistants.get")["isOn"], false);
}

TEST_F(AssistantsCommands, WeekOfUseAndTheSnippet) {
  const core::Instant now{1'741'183'629, 0};  // 2025-03-05 UTC
  {
    std::lock_guard lock(core_->assistants.mu);
    auto& days = core_->assistants.record.tally.days;
    days["2025-03-06"]["Zed"] = {1, 1, 0};     // after today: still counts
    days["2025-02-27"]["Claude"] = {0, 1, 1};  // six days ago: counts
    days["2025-02-26"]["Claude"] = {9, 9, 9};  // seven: doesn't
    days["2025-03-01"]["Idle"] = {0, 0, 0};    // nothing done: left out
    days["2025-03-02"]["Able"] = {2, 0, 0};
    core_->assistants.record.tally.lastConnected = core::Instant{1'741'183'629, 987'654'321};
  }
  const auto view = api::build_assistants_view(*core_, now, core::utc_zone());
  std::vector<std::string> clients;
  for (const auto& row : view.week) clients.push_back(row.client);
  // Each of the three sums to 2 within the week: Able 2 + 0 + 0, Claude 0 + 1 + 1, Zed 1 + 1 + 0.
  EXPECT_EQ(clients, (std::vector<std::string>{"Able", "Claude", "Zed"}));  // equal sums by label
  // The first two numbers of a row count as reads: Able 2 + 0, Claude 0 + 1 and Zed 1 + 1 make 5.
  EXPECT_EQ(view.totalReads, 5u);
  // Nanoseconds are cut, not rounded: 987,654,321 of them give 987 ms, not 988.
  EXPECT_EQ(view.lastConnectedMs, 1'741'183'629'987);

  // The quotes and the backslash in the path must come out escaped, or the snippet wouldn't be
  // valid JSON.
  EXPECT_EQ(api::assistant_snippet("/opt/q \"x\"\\"),
            "{\n  \"mcpServers\": {\n    \"quillmarch\": {\n      \"command\": \"/opt/q \\\"x\\\"\\\\\",\n"
            "      \"args\": [\"--mcp\"]\n    }\n  }\n}");
  // On Linux this link names the running program, here the test itself, so the view's snippet must
  // hold that path.
  EXPECT_NE(view.snippet.find(std::filesystem::read_symlink("/proc/self/exe").string()), std::string::npos);
}

TEST_F(AssistantsCommands, MarkOfADraft) {
  // A draft without a mark answers null; it isn't an error.
  EXPECT_EQ(command("assistants.mark", R"({"draftId":"d1"})"), nullptr);
  {
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.marks.marks["srv-1"] = {"Claude", {"n@x.test"}, {1'700'000'000, 0}};
  }
  EXPECT_EQ(command("assistants.mark", R"({"draftId":"srv-1"})"),
            json::parse(R"({"client":"Claude","neverWrittenTo":["n@x.test"]})"));
  EXPECT_EQ(command("assistants.mark", R"({"draftId":"SRV-1"})"), nullptr);  // exact key
  // A message that isn't there leaves the marks alone.
  EXPECT_EQ(command("assistants.mark", R"({"draftId":"d2","fromMessageId":"nope"})"), nullptr);
}

}  // namespace
}  // namespace qm::mcp
