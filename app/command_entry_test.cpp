/*
 * Follows a page's command call from raw JSON text to reply text, first piece by piece and then
 * with a back end behind it. A payload becomes a CallRequest, answer_call runs it and folds
 * results, returned errors and exceptions into one CallAnswer, and reply_text wraps that for the
 * page. The scripted back end isolates the folding; the CoreBackend tests run over a real ApiCore
 * and tell a test build from an ordinary one. The last two tests read the generated configuration,
 * with no back end involved.
 */
#include "app/command_entry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/config.hpp"
#include "app/core_backend.hpp"
#include "runtime/runtime.hpp"

namespace qm::app {
namespace {

TEST(CommandEntry, ReadsTheRequest) {
  // The args column is exact text. The second row sends "b" before "a" and expects "a" first, so
  // args_json is written anew with sorted keys, not cut out of the payload. An explicit null is
  // accepted as args, but a missing key is refused.
  const struct {
    const char* payload;
    const char* name;  // nullptr: refused
    const char* args;
  } cases[] = {
      {R"({"name":"app.info","args":null})", "app.info", "null"},
      {R"({"args":{"b":[1,2],"a":"x"},"name":"messages.setSeen"})", "messages.setSeen", R"({"a":"x","b":[1,2]})"},
      {R"({"name":"app.info"})", nullptr, nullptr},
      {R"({"name":7,"args":null})", nullptr, nullptr},
      {R"({"args":null})", nullptr, nullptr},
      {R"([1,2])", nullptr, nullptr},
      {R"(not json)", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = read_call_request(c.payload);
    if (!c.name) {
      EXPECT_FALSE(r) << c.payload;
      continue;
    }
    // Stops the test on failure, because the next two lines dereference r. The streamed r.error()
    // is evaluated only when the assertion fails, so it never runs on a request that was read.
    ASSERT_TRUE(r) << c.payload << ": " << r.error();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->args_json, c.args);
  }
  EXPECT_EQ(read_call_request(R"({"name":"x"})").error(), "qm_call: command qm_call missing required key args");
}

// Only the interface's top frame holds this start's token; a call without it, with another or
// with a near miss is refused.
TEST(CommandEntry, BridgeToken) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_bridge_token(), token);
  EXPECT_TRUE(bridge_token_matches(token, token));
  // Differs from the token in its last character alone: a final 0 becomes 1, and any other digit
  // becomes 0, so the change can't give the same token back.
  std::string near = token;
  near.back() = near.back() == '0' ? '1' : '0';
  // The two cut or extended forms have 31 and 33 characters, so a comparison that accepted a
  // matching prefix or suffix would fail here.
  for (const std::string& other : {std::string(), near, token.substr(1), token + "0", std::string(32, '0')}) {
    EXPECT_FALSE(bridge_token_matches(other, token)) << other;
  }
  // Two empty strings are equal and still refused. A request without a token reads as an empty
  // one, so it must not match even if the expected token were empty too.
  EXPECT_FALSE(bridge_token_matches("", ""));
  EXPECT_EQ(read_call_request(R"({"name":"a","args":null,"token":"f00d"})")->token, "f00d");
  // Unlike a wrong name, a token of the wrong type doesn't make the request unreadable; it reads
  // as empty and is left for the token check to refuse.
  EXPECT_EQ(read_call_request(R"({"name":"a","args":null,"token":7})")->token, "");
  EXPECT_EQ(read_call_request(R"({"name":"a","args":null})")->token, "");
  // Freezing keeps the token member from being changed, while the property flags keep the whole
  // object from being replaced; either one alone would leave the other way open.
  EXPECT_EQ(bridge_token_script("ab12"),
            "Object.defineProperty(window, '__quillmarch_bridge', {value: Object.freeze({token: 'ab12'}), writable: false, "
            "configurable: false, enumerable: false});");
}

TEST(CommandEntry, RefusesADeeplyNestedRequestWithoutParsingIt) {
  // With the outer object this is 100001 levels, far past the limit of 256 that the message names.
  const std::string deep = R"({"name":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto r = read_call_request(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "qm_call: the arguments are nested more than 256 levels deep");
  // Brackets inside a string don't count: the outer object is level 1, the array under "b" 2 and
  // the object in it 3. In the next line the escaped quote doesn't end the string, so its bracket
  // is still text and the depth is 0.
  EXPECT_EQ(json_depth(R"({"a":"[[[[","b":[{}]})"), 3u);
  EXPECT_EQ(json_depth(R"("\"[")"), 0u);
}

TEST(CommandEntry, ReplyForms) {
  // Result and api_error texts are already JSON and go in as they are; a shell_error is plain
  // text, so it is quoted and escaped. The page can tell the two errors apart by object or string.
  EXPECT_EQ(reply_text({CallAnswer::Kind::result, "[1]"}), R"({"result":[1]})");
  EXPECT_EQ(api::to_json(ApiError{"No such command: x", std::nullopt}), R"({"message":"No such command: x","help":null})");
  EXPECT_EQ(api::to_json(ApiError{"m", "https://quillmarch.app/guides"}), R"({"message":"m","help":"https://quillmarch.app/guides"})");
  EXPECT_EQ(reply_text({CallAnswer::Kind::api_error, R"({"message":"m","help":null})"}),
            R"({"error":{"message":"m","help":null}})");
  EXPECT_EQ(reply_text({CallAnswer::Kind::shell_error, "bad \"name\""}), R"({"error":"bad \"name\""})");
}

// A back end whose commands are scripted by the test.
class ScriptedBackend final : public ShellBackend {
 public:
  std::vector<std::pair<std::string, std::string>> calls;
  // The co_return statements make this a coroutine, so both throws surface where the caller awaits
  // it, not where it is called. The call is recorded first, so commands that throw are listed too.
  asio::awaitable<CommandOutcome> dispatch_command(std::string name, std::string args) override {
    calls.emplace_back(name, args);
    if (name == "throw") throw std::runtime_error("boom");
    if (name == "throw.other") throw 42;
    if (name == "fail") co_return std::unexpected(ApiError{"It failed.", "https://help.example.test"});
    co_return "{\"ok\":true}";
  }
  void send_app_event(AppEvent) override {}
  runtime::BroadcastReceiver<AppEvent> subscribe_app_events() override { return events.subscribe(); }
  asio::awaitable<std::optional<Picture>> fetch_remote_picture(std::string) override { co_return std::nullopt; }
  runtime::Broadcast<AppEvent> events;
};

TEST(CommandEntry, AnswersResultsErrorsAndCommandsThatStopped) {
  runtime::Runtime rt(2);
  auto backend = std::make_shared<ScriptedBackend>();
  // Waits for the answer before returning, so the checks run one at a time and the unlocked calls
  // list is not read while a command is adding to it.
  const auto call = [&](const char* name) {
    return runtime::block_on(rt.executor(), answer_call(backend, rt.executor(), CallRequest{name, "null"}));
  };
  auto r = call("ok");
  EXPECT_EQ(r.kind, CallAnswer::Kind::result);
  EXPECT_EQ(r.text, R"({"ok":true})");
  r = call("fail");
  EXPECT_EQ(r.kind, CallAnswer::Kind::api_error);
  EXPECT_EQ(r.text, R"({"message":"It failed.","help":"https://help.example.test"})");
  r = call("throw");
  EXPECT_EQ(r.kind, CallAnswer::Kind::api_error);
  EXPECT_EQ(r.text, R"({"message":"The command stopped: boom","help":null})");
  // An int carries no message to quote, unlike the runtime_error above, so the answer falls back
  // to a fixed wording.
  r = call("throw.other");
  EXPECT_EQ(r.text, R"({"message":"The command stopped: an unknown failure","help":null})");
  EXPECT_EQ(call("ok").kind, CallAnswer::Kind::result);  // later calls still work

  // The tray's refresh goes through the same dispatch as a page's call, with a null accountId, and
  // is therefore the last call recorded.
  runtime::block_on(rt.executor(), refresh_from_tray(backend));
  EXPECT_EQ(backend->calls.back(), (std::pair<std::string, std::string>{"sync.refresh", R"({"accountId":null})"}));
}

TEST(CoreBackend, AnswersAppInfoOnceWithTheLaunchLinkAndRefusesUnknownNames) {
  runtime::Runtime rt(1);
  auto core = api::ApiCore::open(api::TestMode{.active = true}, std::nullopt, std::filesystem::temp_directory_path(),
                                 nullptr, api::SyncSettings{});
  ASSERT_TRUE(core) << core.error();
  auto backend = std::make_shared<CoreBackend>(*core, false);
  backend->set_launch_mailto("mailto:a@b");
  const auto call = [&](const char* name) {
    return runtime::block_on(rt.executor(), answer_call(backend, rt.executor(), CallRequest{name, "null"}));
  };
  // The same call is made twice on purpose: the first takes the link, and the second must find
  // null in its place.
  EXPECT_NE(call("app.info").text.find(R"("launchMailto":"mailto:a@b")"), std::string::npos);
  EXPECT_NE(call("app.info").text.find(R"("launchMailto":null)"), std::string::npos);
  EXPECT_EQ(call("nope").text, R"({"message":"No such command: nope","help":null})");
  // Outside a test build the "dev." commands don't exist.
  EXPECT_EQ(call("dev.fail").text, R"({"message":"No such command: dev.fail","help":null})");
}

TEST(CoreBackend, TestBuildAnswersDevCommandsItselfAndEventsReachTheCoresChannel) {
  runtime::Runtime rt(1);
  auto core = api::ApiCore::open(api::TestMode{}, std::nullopt, std::filesystem::temp_directory_path(), nullptr,
                                 api::SyncSettings{});
  ASSERT_TRUE(core) << core.error();
  auto backend = std::make_shared<CoreBackend>(*core, true);
  // Subscribed before any event is sent, since the count below is of what this receiver holds.
  auto events = (*core)->subscribe_events();
  const auto call = [&](const char* name, const char* args) {
    return runtime::block_on(rt.executor(), answer_call(backend, rt.executor(), CallRequest{name, args}));
  };
  EXPECT_EQ(call("dev.echo", R"({"a":1})").text, R"({"a":1})");
  EXPECT_EQ(call("dev.sendEvents", R"({"count":2})").text, "2");
  const auto sent = api::take_ready_events(events);
  ASSERT_EQ(sent.size(), 2u);
  // Thread ids start at 1, so the second of the two events carries "2".
  EXPECT_EQ(api::to_json(sent[1]), R"({"kind":"openThread","threadId":"2"})");
  // This name is refused by the back end's own test commands and the next one by the core's
  // dispatcher; the page gets the same wording from both.
  EXPECT_EQ(call("dev.nope", "null").text, R"({"message":"No such command: dev.nope","help":null})");
  EXPECT_EQ(call("nope", "null").text, R"({"message":"No such command: nope","help":null})");
}

TEST(Config, WindowOperationsOnlyForTheMainWindowOnOurOwnPages) {
  const auto context = create_generated_context({});
  const auto& table = context.config.permissions;
  // The two refusals each change one thing from the allowed call, first the page's origin and then
  // the window's label. The webview label stays empty because these grants hold no webview
  // patterns.
  for (const char* op : {"window.minimize", "window.toggleMaximize", "window.close", "window.startDrag"}) {
    EXPECT_TRUE(command_allowed(table, op, "main", "", true)) << op;
    EXPECT_FALSE(command_allowed(table, op, "main", "", false)) << op;
    EXPECT_FALSE(command_allowed(table, op, "other", "", true)) << op;
  }
  // None of these has a row in the table, so even the main window on a local page is refused.
  for (const char* op : {"window.setSize", "window.hide", "window.setPosition", "window.create", "opener.open",
                         "dialog.open", "notification.notify", "updater.install", "autostart.enable"})
    EXPECT_FALSE(command_allowed(table, op, "main", "", true)) << op;
}

TEST(Config, ThePoliciesNameOnlyOurSchemes) {
  const auto c = create_generated_context({}).config;
  EXPECT_EQ(c.production_policy,
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: qm-img:; "
            "font-src 'self' data:; connect-src 'none'");
  EXPECT_EQ(c.development_policy.find("localhost"), std::string::npos);
  // Searching for "http" rules out https sources as well. The development policy does name a local
  // server, but by its number, which is why only "localhost" is searched for there.
  EXPECT_EQ(c.production_policy.find("http"), std::string::npos);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].min_width, 480);
  EXPECT_EQ(c.windows[0].min_height, 500);
  EXPECT_EQ(c.version.major, 1u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 0u);
  // The key is one unbroken Base64 text, so a character lost or a line break gained in editing
  // changes this length.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.identifier.find(".agent"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
