/*
 * Drives call_tool from end to end against an ApiCore opened in a temporary folder, with a back
 * end that gives fixed answers. The fixture adds one account and switches assistants on; each call
 * then builds a request, runs the coroutine to its end on the runtime and returns its ToolOutput.
 * Two clocks are set by hand: a manual one moves the 60-second window, and a fixed wall time gives
 * the last contact and the tally's day. Tests read and change the assistants record under its
 * mutex, because calls work on the same record from the runtime.
 */
#include "mcp/tools.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "mcp/results.hpp"
#include "runtime/runtime.hpp"

namespace qm::mcp {
namespace {

// A back end that answers fixed records and remembers what it was asked.
class FakeBackend final : public AssistantBackend {
 public:
  std::vector<AssistantAccount> list_accounts() override { return {{"A1", "Me", "me@example.com"}}; }
  asio::awaitable<BackendResult<SearchOutcome>> search_mail(std::string query, std::optional<std::string> account,
                                                            std::uint64_t limit) override {
    // Joins what arrived after the argument checks, with "-" for no account, so a row can show
    // trimming, defaults and limits at once: " x " with limit 1000 is seen here as "x|-|50".
    asked = query + "|" + account.value_or("-") + "|" + std::to_string(limit);
    co_return SearchOutcome{};
  }
  asio::awaitable<BackendResult<AssistantConversation>> read_conversation(std::string thread) override {
    asked = thread;
    // The hook is empty in most tests, and calling an empty std::function throws, hence the check.
    // It runs before the answer is given, so a change it makes is in place when the executor gets
    // the result.
    if (during) during();
    // A default error, which the executor turns into "Quillmarch couldn't do that."
    co_return std::unexpected(BackendError{});
  }
  asio::awaitable<BackendResult<AssistantToday>> get_today() override { co_return AssistantToday{}; }
  asio::awaitable<BackendResult<std::vector<AssistantConversation>>> list_waiting_on(std::uint64_t limit) override {
    asked = std::to_string(limit);
    co_return std::vector<AssistantConversation>{};
  }
  asio::awaitable<BackendResult<std::vector<AssistantDeadline>>> list_deadlines(std::uint64_t days) override {
    asked = std::to_string(days);
    // The first member is left empty on purpose: AnswerTexts expects JSON with no entry for it.
    co_return std::vector<AssistantDeadline>{{std::nullopt, "Rent", "Friday", "T9"}};
  }
  asio::awaitable<BackendResult<SavedDraft>> save_draft(DraftRequest request, std::string client) override {
    // Keeps the list sizes rather than the addresses, then the account and the client label: one
    // recipient, no cc and an empty account_id give "1|0|-|" and the label.
    asked = std::to_string(request.to.size()) + "|" + std::to_string(request.cc.size()) + "|" +
            request.account_id.value_or("-") + "|" + client;
    if (during) during();
    // The false selects the answer for a draft that is saved locally but has no copy in Drafts
    // yet.
    co_return SavedDraft{"me@example.com", false};
  }
  std::string asked;
  // Runs while a read or a draft is under way.
  std::function<void()> during;
};

class Executor : public ::testing::Test {
 protected:
  void SetUp() override {
    api::OpenOptions options;
    options.executor = rt_.executor();
    options.clock = clock_;
    core_ = api::testing::open_core(folder_.path(), options);
    ASSERT_TRUE(core_);
    // Without an account every call would stop at the readiness check with no_account_text.
    ASSERT_TRUE(api::testing::add_account(*core_->opened->store, "A1", "me@example.com", 1));
    // The store's wall clock is separate from options.clock: moving the manual clock ages the
    // calls in the window but leaves the tally's day as it is.
    core_->opened->store->set_wall_clock([this] { return wall_; });
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.isOn = true;
  }

  // Blocks until the tool has answered, so a test may read backend_->asked and the tally straight
  // afterwards. The arguments must be valid JSON, as the parse result is dereferenced unchecked;
  // they need not be an object, which some rows make use of.
  ToolOutput call(std::string tool, std::string args = "{}", std::string client = "Claude") {
    WireRequest request;
    request.tool = std::move(tool);
    request.client = std::move(client);
    request.arguments = *core::json::parse(args);
    std::weak_ptr<api::ApiCore> weak = core_;
    return runtime::block_on(rt_.executor(), call_tool(weak, std::move(request), backend_));
  }

  // Returns a copy made while the lock is held, so the caller can look through it without the
  // mutex. It is a snapshot: later calls don't show in it.
  api::records::Tally tally() {
    std::lock_guard lock(core_->assistants.mu);
    return core_->assistants.record.tally;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the core before the folder,
  // the clock and the runtime it was opened with. Keep core_ declared after those three.
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  api::testing::TempFolder folder_;
  std::shared_ptr<api::ApiCore> core_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // The instant is 14:07:09 UTC. The tally goes by the local day, and from there the key
  // "2025-03-05" expected below holds for zones from UTC-12 to UTC+9:30.
  core::Instant wall_{1'741'183'629, 0};  // 2025-03-05 in UTC
};

TEST_F(Executor, ArgumentsAreCheckedInOrderWithTheirMessages) {
  struct Case {
    std::string tool;
    std::string args;
    std::string answer;  // the error text, or for a success what the back end was asked
    // A row with three entries therefore expects a refusal; a row that should succeed adds false.
    bool error = true;
  };
  const std::string in_text = "in: isn't available here: assistants can't search Trash, Junk or every folder.";
  // Unknown names are reported in name order, so {"b","a"} complains of a. Arguments that aren't
  // an object count as none given. A limit above the maximum is lowered (1000 to 50), while 0,
  // 20.0 and 2^63 are refused; null means the default. "login:" passes because a letter comes
  // before its "in", whereas the bracket in "(in:trash)" doesn't hide the operator. That row needs
  // the R"j( delimiter, since its text contains )" and would end a plain raw string. Lengths are
  // tried on both sides of the search limit: 500 passes, 501 doesn't.
  const std::vector<Case> cases{
      {"get_today", R"({"limit":1})", "get_today doesn't take limit."},
      {"get_today", R"({"b":1,"a":2})", "get_today doesn't take a."},
      {"search_mail", R"([1])", "search_mail needs query, as text."},
      {"search_mail", R"({"query":5})", "search_mail needs query, as text."},
      {"search_mail", R"({"query":"   "})", "Say what to search for."},
      {"search_mail", R"({"query":"x","limit":0})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":"x","limit":-3})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":"x","limit":2.5})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":"x","limit":20.0})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":"x","limit":"20"})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":"x","limit":9223372036854775808})", "limit must be a whole number, 1 or more."},
      {"search_mail", R"({"query":" x ","limit":1000})", "x|-|50", false},
      {"search_mail", R"({"query":"x","limit":null,"account_id":""})", "x|-|20", false},
      {"search_mail", R"({"query":"x","account_id":7})", "account_id must be text."},
      {"search_mail", R"({"query":"IN : inbox"})", in_text},
      {"search_mail", R"j({"query":"a (in:trash)"})j", in_text},
      {"search_mail", R"({"query":"login: x"})", "login: x|-|20", false},
      {"search_mail", "{\"query\":\"" + std::string(500, 'q') + "\"}", std::string(500, 'q') + "|-|20", false},
      {"search_mail", "{\"query\":\"" + std::string(501, 'q') + "\"}",
       "That search is too long: 500 characters at most."},
      {"search_mail", "{\"query\":\"" + std::string(1'000'000, 'q') + "\"}",
       "That search is too long: 500 characters at most."},
      {"search_mail", "\"lunch\"", "search_mail needs query, as text."},
      {"read_conversation", R"({"max_chars":5})", "read_conversation needs thread_id, as text."},
      {"read_conversation", R"({"thread_id":"T1"})", "Quillmarch couldn't do that."},
      {"list_waiting_on", R"({"limit":51})", "50", false},
      {"list_deadlines", R"({})", "7", false},
      {"save_draft", R"({"to":"a@b.c","subject":"s"})", "save_draft needs body, as text."},
      {"save_draft", R"({"to":"a@b.c","body":"b"})", "save_draft needs subject, as text."},
      {"save_draft", R"({"subject":"s","body":"b"})", "save_draft needs to."},
      {"save_draft", R"({"to":null,"subject":"s","body":"b"})", "to must be a list of addresses."},
      {"save_draft", R"({"to":["a@b.c",3],"subject":"s","body":"b"})", "to must be a list of addresses."},
      {"save_draft", R"({"to":[],"cc":["c@d.e"],"subject":"s","body":"b"})", "A draft needs someone to go to."},
      {"save_draft", R"({"to":"a@b.c","cc":{},"subject":"s","body":"b"})", "cc must be a list of addresses."},
      {"save_draft", R"({"to":"a@b.c","subject":"s","body":"b","account_id":""})", "1|0|-|Claude", false},
      {"save_draft", "{\"to\":\"a@b.c\",\"subject\":\"s\",\"body\":\"" + std::string(20001, 'b') + "\"}",
       "That body is too long: 20000 characters at most."},
      {"save_draft", "{\"to\":\"a@b.c\",\"body\":\"b\",\"subject\":\"" + std::string(501, 's') + "\"}",
       "That subject is too long: 500 characters at most."},
      {"send_mail", R"({})", "Unknown tool: send_mail"},
  };
  // The manual clock stands still here, so these 36 rows and the two calls after them share one
  // window. Past 120 calls in this test, further rows would get the window's refusal instead of
  // their own answer.
  for (const auto& c : cases) {
    // Cleared so that a row can't pass on what an earlier row left behind.
    backend_->asked.clear();
    const auto out = call(c.tool, c.args);
    // The arguments are cut to 80 characters because one row holds a million, which would swamp a
    // failure message.
    EXPECT_EQ(out.isError, c.error) << c.tool << " " << c.args.substr(0, 80) << ": " << out.text;
    EXPECT_EQ(c.error ? out.text : backend_->asked, c.answer) << c.tool << " " << c.args.substr(0, 80);
  }

  // 30 to and 21 cc; 10,000 addresses are read and refused as well.
  std::string to, cc;
  // Neither list is over 50 alone; together they make 51, so to and cc are counted as one total.
  // The addresses repeat, and the refusal shows that duplicates aren't merged before counting:
  // merged, only two would be left.
  for (int i = 0; i < 30; ++i) to += (i ? "," : "") + std::string("\"t@x.y\"");
  for (int i = 0; i < 21; ++i) cc += (i ? "," : "") + std::string("\"c@x.y\"");
  EXPECT_EQ(call("save_draft", "{\"to\":[" + to + "],\"cc\":[" + cc + "],\"subject\":\"s\",\"body\":\"b\"}").text,
            "Too many recipients: 50 at most.");
  std::string many;
  for (int i = 0; i < 10'000; ++i) many += (i ? "," : "") + std::string("\"t@x.y\"");
  EXPECT_EQ(call("save_draft", "{\"to\":[" + many + "],\"subject\":\"s\",\"body\":\"b\"}").text,
            "Too many recipients: 50 at most.");
}

TEST_F(Executor, AnswerTexts) {
  // Account data comes back as bare JSON, while the deadline and search answers below are expected
  // through wrap_untrusted. The test calls that same helper, so it checks that the wrapping is
  // applied, not its wording.
  EXPECT_EQ(call("list_accounts"), (ToolOutput{R"([{"account_id":"A1","address":"me@example.com","name":"Me"}])", false}));
  EXPECT_EQ(call("list_deadlines", R"({"days":1})").text,
            wrap_untrusted("1 deadline in the next 1 days.",
                           json::parse(R"({"deadlines":[{"thread_id":"T9","title":"Rent","when":"Friday"}]})")));
  EXPECT_EQ(call("search_mail", R"({"query":"x"})").text, wrap_untrusted("0 conversations.", json::parse(R"({"conversations":[]})")));
  EXPECT_EQ(call("save_draft", R"({"to":"a@b.c","subject":"s","body":"b"})").text,
            "Saved on this computer for me@example.com, but not yet in Drafts, because the mail server couldn't take "
            "a copy just now: Quillmarch tries again for the next ten minutes. Nothing was sent: the user reads it "
            "and sends it themselves.");
}

TEST_F(Executor, ClientLabels) {
  // One control character and two invisible ones: nothing is left after removal, so the fallback
  // name is used.
  EXPECT_EQ(client_label("\x01\u200b\ufeff"), "An assistant");
  EXPECT_EQ(client_label("  "), "An assistant");
  // The control character is dropped, not replaced; the single space between the words is the one
  // that followed it.
  EXPECT_EQ(client_label(" Claude\x7f Code "), "Claude Code");
  EXPECT_EQ(client_label(std::string(100, 'x')), std::string(40, 'x'));
  // The accented letter takes two bytes in UTF-8 but counts as one character: 1 + 39 = 40. A cut
  // by bytes would keep only 38 of the y's.
  EXPECT_EQ(client_label("\u00e9" + std::string(50, 'y')), "\u00e9" + std::string(39, 'y'));
}

TEST_F(Executor, WindowOfOneHundredTwentyCallsInSixtySeconds) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_FALSE(call("list_accounts").isError) << i;
    // Puts the first call at 0 s and the other 119 at 10 s, so that exactly one call leaves the
    // window at 60 s.
    if (i == 0) clock_->advance(std::chrono::seconds(10));
  }
  const std::string refused = "That's too many requests: Quillmarch takes 120 a minute. Wait a moment, then try again.";
  EXPECT_EQ(call("list_accounts").text, refused);
  // Now at 59 s, the first call still counts.
  clock_->advance(std::chrono::seconds(49));
  EXPECT_EQ(call("list_accounts").text, refused);  // refused calls don't move the window
  clock_->advance(std::chrono::seconds(1));        // the first call is 60 s old: forgotten
  EXPECT_FALSE(call("list_accounts").isError);
  // The 119 calls from 10 s and the one just made fill the window again; only one place had come
  // free.
  EXPECT_EQ(call("list_accounts").text, refused);
}

TEST_F(Executor, RefusedToolsAndArgumentsUseTheWindowAndTheLastContact) {
  const std::vector<std::pair<std::string, std::string>> refused{
      {"send_mail", "{}"}, {"search_mail", R"({"query":"in:trash"})"}, {"get_today", R"({"limit":1})"}};
  // Takes the three kinds of refusal in turn, 40 of each: an unknown tool, a forbidden search and
  // an argument the tool doesn't take. All of them use up the window, so the valid call after the
  // loop is turned away.
  for (int i = 0; i < 120; ++i) {
    const auto& [tool, args] = refused[static_cast<std::size_t>(i) % refused.size()];
    ASSERT_TRUE(call(tool, args).isError) << i;
    if (i == 0) {
      // Checked after the first call, which names an unknown tool: the contact is recorded even
      // though the call is refused.
      EXPECT_EQ(tally().lastConnected, wall_);
    }
  }
  EXPECT_EQ(call("list_accounts").text,
            "That's too many requests: Quillmarch takes 120 a minute. Wait a moment, then try again.");
  EXPECT_TRUE(tally().days.empty());
}

TEST_F(Executor, TallyAndLastContact) {
  EXPECT_FALSE(tally().lastConnected);
  call("list_accounts");
  EXPECT_EQ(tally().lastConnected, wall_);
  EXPECT_TRUE(tally().days.empty());  // list_accounts counts as nothing
  call("send_mail");
  call("search_mail", R"({"query":""})");
  EXPECT_TRUE(tally().days.empty());  // errors aren't tallied
  {
    // Old days are planted directly in the record. The next counted call drops what lies before
    // the sixth day back: from 2025-03-05 that day is 2025-02-27, so "Kept" stays and "Old" goes.
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.tally.days["2025-02-26"]["Old"].lookups = 3;
    core_->assistants.record.tally.days["2025-02-27"]["Kept"].lookups = 4;
  }
  call("search_mail", R"({"query":"x"})", "Claude");
  call("search_mail", R"({"query":"x"})", "Other");
  call("save_draft", R"({"to":"a@b.c","subject":"s","body":"b"})", "Claude");
  const auto days = tally().days;
  EXPECT_FALSE(days.contains("2025-02-26"));
  EXPECT_TRUE(days.contains("2025-02-27"));
  // The second number counts searches and the third saved drafts.
  EXPECT_EQ(days.at("2025-03-05").at("Claude"), (api::records::AssistantCounts{0, 1, 1}));
  EXPECT_EQ(days.at("2025-03-05").at("Other"), (api::records::AssistantCounts{0, 1, 0}));
  // Written to the file.
  EXPECT_NE(store::testing::file_bytes(folder_.path() / "assistants.json").find("\"Other\""), std::string::npos);
}

// A day keeps ten client labels; the calls of further clients count under one more label, so
// a hundred names can't grow the file without bound. Each call writes the file once.
TEST_F(Executor, TheTallyKeepsTenClientsADayAndEachCallWritesTheFileOnce) {
  // Reads the counter under the lock; the test compares values before and after a call, since
  // opening the core may have written already.
  const auto writes = [this] {
    std::lock_guard lock(core_->assistants.mu);
    return core_->assistants.writes;
  };
  std::size_t before = writes();
  call("search_mail", R"({"query":"x"})", "Client 0");
  // The last contact and the tally go out together: a counted call costs one write, not two.
  EXPECT_EQ(writes(), before + 1);
  before = writes();
  call("search_mail", R"({"query":""})", "Client 0");  // refused by its argument check
  // A refused call isn't tallied but is still written once, for the last contact.
  EXPECT_EQ(writes(), before + 1);
  // Clients 0 to 9 take the ten labels; clients 10 to 109 make the 100 calls under the shared
  // label. The whole test makes 112 calls, which keeps it inside one window.
  for (int i = 1; i < 110; ++i) call("search_mail", R"({"query":"x"})", "Client " + std::to_string(i));
  // A client that already has a label keeps counting under it after the ten are taken, so Client 3
  // reaches 2.
  call("search_mail", R"({"query":"x"})", "Client 3");
  const auto day = tally().days.at("2025-03-05");
  // Ten client labels and the shared one, which comes on top of the limit.
  ASSERT_EQ(day.size(), 11u);
  EXPECT_EQ(day.at("Client 3"), (api::records::AssistantCounts{0, 2, 0}));
  EXPECT_FALSE(day.contains("Client 10"));
  EXPECT_EQ(day.at(std::string(other_assistants_label)), (api::records::AssistantCounts{0, 100, 0}));
  EXPECT_LT(store::testing::file_bytes(folder_.path() / "assistants.json").size(), 3000u);
}

// The window's refusal as the server asks it before parsing a line: nothing is added to it.
TEST_F(Executor, TheWindowCanBeAskedWithoutCountingACall) {
  for (std::size_t i = 0; i < call_limit; ++i) {
    // If asking counted as a call, each round would use two places and this would fail in round
    // 61.
    EXPECT_FALSE(call_window_refusal(*core_));
    call("list_accounts");
  }
  const ToolOutput refused = error_output(too_many_text());
  EXPECT_EQ(call_window_refusal(*core_), refused);
  EXPECT_EQ(call("list_accounts"), refused);
  // All 120 calls were made at the same instant, so one full window forgets them together.
  clock_->advance(call_window);
  EXPECT_FALSE(call_window_refusal(*core_));
}

TEST_F(Executor, SwitchedOffWhileAToolRuns) {
  // Assistants switched off while the back end works: a read answers that they are off and is
  // not tallied; a draft that was saved says so and counts.
  backend_->during = [this] {
    // The hook takes the mutex itself while the tool is under way, so the executor must not hold
    // it across the back end's work.
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.isOn = false;
  };
  struct Case {
    std::string tool;
    std::string args;
    ToolOutput answer;
  };
  const std::vector<Case> cases{
      {"read_conversation", R"({"thread_id":"T1"})", error_output(std::string(switched_off_text))},
      {"save_draft", R"({"to":"a@b.c","subject":"s","body":"b"})",
       {"Saved on this computer for me@example.com, but not yet in Drafts, because the mail server couldn't take a "
        "copy just now: Quillmarch tries again for the next ten minutes. Nothing was sent: the user reads it and "
        "sends it themselves.",
        false}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(core_->assistants.mu);
      // Switched on again for each row, because the hook of the row before left it off and the
      // next call would stop at the readiness check.
      core_->assistants.record.settings.isOn = true;
    }
    // The read also fails in the back end, yet the switched-off message wins over that error. The
    // draft keeps its success text, since hiding it would leave the user with a saved draft nobody
    // mentioned.
    EXPECT_EQ(call(c.tool, c.args), c.answer) << c.tool;
  }
  const auto days = tally().days;
  ASSERT_EQ(days.size(), 1u);
  // Only the draft is counted; the read leaves the second number at 0.
  EXPECT_EQ(days.begin()->second.at("Claude"), (api::records::AssistantCounts{0, 0, 1}));
}

TEST_F(Executor, ReadinessAndClosing) {
  {
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.isOn = false;
  }
  EXPECT_EQ(call("list_accounts"), error_output(std::string(switched_off_text)));
  // The readiness check comes before the connection time is recorded, so a refused assistant
  // leaves no trace of contact.
  EXPECT_FALSE(tally().lastConnected);  // nothing recorded
  {
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.isOn = true;
  }
  // Removes the account behind the running core: the next call notices because readiness reads the
  // store anew.
  ASSERT_TRUE(core_->opened->store->write([](store::Connection& c) {
    return store::testing::run_sql(c, "DELETE FROM account");
  }));
  EXPECT_EQ(call("list_accounts"), error_output(std::string(no_account_text)));

  WireRequest request;
  request.tool = "list_accounts";
  // An empty weak pointer stands for a core that is already gone. The call must answer with the
  // closing text without touching any core, and no back end is passed either.
  std::weak_ptr<api::ApiCore> gone;
  EXPECT_EQ(runtime::block_on(rt_.executor(), call_tool(gone, request)), error_output(std::string(closing_text)));
}

}  // namespace
}  // namespace qm::mcp
