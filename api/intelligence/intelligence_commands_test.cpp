// The model server and cloud commands through the dispatcher, against the scripted model peer
// on loopback (tests/peers/model_server.py).
#include <gtest/gtest.h>

#include "api/intel/intel.hpp"
#include "records/settings_io.hpp"
#include "api/test_support.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
namespace jv = ai::jv;
using ai::AiFeature;
using ai::CloudProvider;
using ai::testing::ModelPeer;

// Calls commands by name with JSON arguments and checks four things: the answer, the stored
// settings, the saved keys and the requests the scripted peer received. A test opens the core,
// scripts the peer with a JSON array of replies that are used in order, and then calls. Cloud
// requests reach the peer because open() sets it as the developer cloud server; the local model
// server is reached through the address in the arguments. The list of requests keeps growing
// through a test, so later checks count the earlier calls too. Texts placed in scripted JSON go
// through this helper, which quotes and escapes them.
std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}
std::string reply(int status, const std::string& body) { return ModelPeer::reply(status, body); }
// Gives the ids in the order passed, which lets a test see whether a command keeps that order.
std::string models(std::initializer_list<std::string_view> ids) {
  std::string out = R"({"object":"list","data":[)";
  bool first = true;
  for (auto id : ids) {
    if (!first) out += ",";
    first = false;
    out += R"({"id":)" + json_text(id) + "}";
  }
  return out + "]}";
}
// A finished chat completion with `content` as the model's whole answer.
std::string chat(std::string_view content) {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) + R"(},"finish_reason":"stop"}]})";
}

struct Request {
  std::string method, target;
  // Empty when the request carried no such header, which differs from a header with an empty
  // value.
  std::optional<std::string> authorization;
};
// Reads the whole log again at each call, oldest request first. A header is logged as a pair of
// name and value, and names are compared without regard to case, as HTTP requires.
std::vector<Request> requests(ModelPeer& peer) {
  std::vector<Request> out;
  for (const auto& r : peer.requests().items) {
    Request one{*jv::get_text(r, "method"), *jv::get_text(r, "target"), std::nullopt};
    for (const auto& h : jv::get(r, "headers")->items)
      if (core::iequals_ascii(h.items[0].string, "authorization")) one.authorization = h.items[1].string;
    out.push_back(std::move(one));
  }
  return out;
}

// A refused command is recorded as a test failure and then read as JSON null, so the test goes on
// and reports the message instead of stopping on a missing answer.
core::json::Value parsed(const CommandAnswer& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
  auto v = core::json::parse(answer ? *answer : "null");
  return v ? *v : core::json::Value{};
}

// The core isn't opened in SetUp because tests differ in the mode they need: each calls open()
// first, and call() and intel() rely on that.
class Commands : public ::testing::Test {
 protected:
  void open(bool test_only) {
    OpenOptions options;
    options.secrets = secrets;
    TestMode mode;
    mode.active = test_only;
    auto opened = ApiCore::open(mode, folder.path(), std::filesystem::temp_directory_path(), nullptr, SyncSettings{},
                                options);
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    // Set before any command runs. A cloud request then goes to the peer on loopback, whatever
    // provider is connected.
    core->dev_overrides.values.cloud_server = peer.base();
  }
  std::shared_ptr<Intel> intel() { return *runtime::block_on(rt.executor(), core->intel()); }
  CommandAnswer call(std::string_view name, std::string_view args = "null") {
    return testing::call(rt, core, name, args);
  }
  // Writes the full set of fields, with both switches on. The address is passed through as given,
  // so a test can add spaces around it on purpose.
  std::string local_settings(std::string_view address, std::string_view model = "") {
    return R"({"engine":"localServer","serverAddress":)" + json_text(address) + R"(,"model":)" + json_text(model) +
           R"(,"writesSummaries":true,"suggestsReplies":true,"writingInstructions":""})";
  }

  runtime::Runtime rt{2};
  testing::TempFolder folder;
  ModelPeer peer;
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  // Declared last and so released first, while the folder, the peer and the runtime still exist.
  std::shared_ptr<ApiCore> core;
};

TEST_F(Commands, ModelServerSettingsProbeAndTest) {
  open(false);
  auto events = core->subscribe_events();
  // One reply is enough: saving the settings asks the server for its models a single time, and the
  // status call further down must not ask again.
  peer.script("[" + reply(200, models({"llama3.2", "qwen"})) + "]");
  // The spaces around the address are there to be trimmed; the view read back holds it without
  // them.
  auto view = parsed(call("intelligence.setSettings", local_settings("  " + peer.base("/v1") + " ")));
  EXPECT_TRUE(jv::get(view, "engineAvailable")->boolean);
  EXPECT_EQ(*jv::get_text(*jv::get(view, "settings"), "serverAddress"), peer.base("/v1"));
  EXPECT_EQ(*jv::get_text(jv::get(view, "uses")->items[0], "writer"), "modelServer");
  const auto sent = take_ready_events(events);
  EXPECT_GE(std::count_if(sent.begin(), sent.end(),
                          [](const AppEvent& e) { return std::holds_alternative<event::IntelligenceChanged>(e.value); }),
            1);
  // Within a minute the status asks the server nothing.
  EXPECT_TRUE(jv::get(parsed(call("intelligence.status")), "engineAvailable")->boolean);
  EXPECT_EQ(requests(peer).size(), 1u);
  EXPECT_EQ(requests(peer)[0].target, "/v1/models");
  // The stored settings reach the file.
  intel()->flush();
  EXPECT_NE(records::read_file_text(folder.path() / "intelligence.json").text.find(peer.base("/v1")), std::string::npos);

  // The test uses the arguments' server and model, then probes the stored one.
  peer.script("[" + reply(200, chat("OK")) + "," + reply(200, models({"llama3.2"})) + "]");
  auto tested = parsed(call("intelligence.testServer", local_settings(peer.base("/v1"), "qwen")));
  EXPECT_EQ(*jv::get_text(tested, "model"), "qwen");
  // The model "qwen" came with the arguments of the test and must not end up in the stored
  // settings.
  EXPECT_EQ(intel()->local_prefs().model, "");

  peer.script("[" + reply(200, models({"b", "a"})) + "]");
  // The names come back in the server's order, not sorted.
  EXPECT_EQ(*call("intelligence.serverModels", R"({"address":")" + peer.base("/v1") + R"("})"), R"(["b","a"])");
  // Counted before the call to show that an address outside this computer is refused without a
  // request being sent.
  const auto before = requests(peer).size();
  auto outside = call("intelligence.serverModels", R"({"address":"http://192.0.2.1/v1"})");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message,
            "Quillmarch only uses a model server on this computer. Use an address like http://127.0.0.1:11434/v1.");
  EXPECT_EQ(requests(peer).size(), before);
}

TEST_F(Commands, AServerThatDoesNotAnswerIsNotAvailableWithoutError) {
  open(false);
  // Nothing is expected to listen on port 1. Saving still succeeds, and the failed probe shows
  // only as engineAvailable being false.
  auto view = call("intelligence.setSettings", local_settings("http://127.0.0.1:1/v1"));
  ASSERT_TRUE(view);
  EXPECT_FALSE(jv::get(parsed(view), "engineAvailable")->boolean);
  EXPECT_TRUE(call("intelligence.setLocale", R"({"locale":"en_GB","language":"  "})"));
  // The blank language isn't stored as given: the state answers "en".
  EXPECT_EQ(intel()->language(), "en");
}

// Uses are grouped by provider and kind: one summary and one rewrite make Anthropic's count 2,
// with the rewrite listed under drafts. The provider in use now gets a row even with nothing
// counted, and the detection use shows as "read" in a row whose provider is null.
TEST_F(Commands, ReceiptCountsTheLastSevenDays) {
  open(false);
  EXPECT_EQ(*call("intelligence.receipt"), R"({"isOnItsOwnOn":false,"rows":[]})");
  auto state = intel();
  state->count_use(AiFeature::summarize, CloudProvider::anthropic);
  state->count_use(AiFeature::rewrite, CloudProvider::anthropic);
  state->count_use(AiFeature::detection, CloudProvider::openAI);
  state->update([](IntelSettings& s) { s.cloud.provider = CloudProvider::gemini; });
  EXPECT_EQ(*call("intelligence.receipt"),
            R"({"isOnItsOwnOn":false,"rows":[)"
            R"({"briefs":0,"count":2,"drafts":1,"provider":"anthropic","questions":0,"read":0,"rules":0,"sent":0,"summaries":1},)"
            R"({"briefs":0,"count":0,"drafts":0,"provider":"gemini","questions":0,"read":0,"rules":0,"sent":0,"summaries":0},)"
            R"({"briefs":0,"count":1,"drafts":0,"provider":null,"questions":0,"read":1,"rules":0,"sent":0,"summaries":0}]})");
}

TEST_F(Commands, CloudConnectTestSwitchAndRemove) {
  open(true);
  // Only one of the two models is kept in the view: the speech model can't write text and is left
  // out.
  peer.script("[" + reply(200, models({"gpt-6.1-sol", "whisper-2"})) + "]");
  auto view = parsed(call("cloud.connect", R"({"provider":"openAI","key":"sk-one","model":"ignored"})"));
  const auto& cloud = *jv::get(view, "cloud");
  EXPECT_EQ(*jv::get_text(cloud, "provider"), "openAI");
  EXPECT_TRUE(jv::get(cloud, "hasKey")->boolean);
  EXPECT_TRUE(jv::get(cloud, "hasSavedKey")->boolean);
  // The model in the arguments isn't taken over for this provider; it stays empty until chosen
  // through the access settings.
  EXPECT_EQ(*jv::get_text(cloud, "model"), "");
  ASSERT_EQ(jv::get(cloud, "models")->items.size(), 1u);
  EXPECT_EQ(secrets->get("ai-key.openAI")->value_or(""), "sk-one");
  ASSERT_EQ(requests(peer).size(), 1u);
  EXPECT_EQ(requests(peer)[0].target, "/v1/models");
  EXPECT_EQ(requests(peer)[0].authorization, "Bearer sk-one");

  // A rejected key: the test fails with the provider's sentence and marks the key.
  peer.script("[" + reply(401, R"({"error":{"message":"bad key"}})") + "]");
  auto tested = call("cloud.test");
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message, "OpenAI didn't accept your key. Check it in Settings \u203a Intelligence.");
  // The mark outlives the failed call. It is what holds back work the app does on its own while
  // the user can still ask for things.
  EXPECT_TRUE(intel()->snapshot().key_rejected);
  auto status = parsed(call("intelligence.status"));
  // The provider's last problem stands beside "cloud", not inside it.
  EXPECT_EQ(*jv::get_text(status, "problem"), tested.error().message);
  EXPECT_FALSE(jv::get(*jv::get(status, "cloud"), "problem"));

  // Another provider: the old key goes, the access choices start afresh.
  ASSERT_TRUE(call("cloud.setAccess", R"({"model":"","modelOnItsOwn":"","allowed":["ask"],"onItsOwn":["summaries"],)"
                                      R"("excludedAccounts":[],"dailyLimit":100})"));
  peer.script("[" + reply(200, R"({"data":[{"id":"claude-x","display_name":"Claude X"}]})") + "]");
  view = parsed(call("cloud.connect", R"({"provider":"anthropic","key":"sk-two"})"));
  // Only one provider's key is kept at a time: connecting the second removes the first one's entry
  // and clears the mark of the rejected key.
  EXPECT_FALSE(secrets->get("ai-key.openAI")->has_value());
  EXPECT_EQ(secrets->get("ai-key.anthropic")->value_or(""), "sk-two");
  EXPECT_EQ(jv::get(*jv::get(view, "cloud"), "dailyLimit")->unsigned_integer, 200u);
  EXPECT_FALSE(intel()->snapshot().key_rejected);

  // Takes away both the provider and its saved key, so the test command afterwards has nothing to
  // check and asks for a key.
  view = parsed(call("cloud.remove"));
  EXPECT_TRUE(jv::get(*jv::get(view, "cloud"), "provider")->kind == core::json::Kind::null);
  EXPECT_FALSE(secrets->get("ai-key.anthropic")->has_value());
  auto none = call("cloud.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Add a key first.");
}

TEST_F(Commands, CloudConnectRefusesBeforeStoringAnything) {
  open(true);
  struct Case {
    std::string_view args, message;
  };
  // The escapes stand in raw strings, so JSON decodes them: the first key really ends in a line
  // break and the second holds a no-break space, which counts as a space. A custom provider may
  // leave the key empty, so those rows get as far as the address check. In the last row the name
  // is trimmed before it is put into the message.
  const Case cases[] = {
      {R"({"provider":"anthropic","key":"sk-1\n"})",
       "That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from Anthropic."},
      {R"({"provider":"mistral","key":"sk\u00a01"})",
       "That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from Mistral AI."},
      {R"({"provider":"deepSeek","key":""})", "Paste your DeepSeek API key"},
      {R"({"provider":"custom","key":""})", "Use the provider's HTTPS address, such as https://api.example.com/v1."},
      {R"({"provider":"custom","key":"","custom":{"name":"x","address":"http://models.example.net/v1"}})",
       "Use the provider's HTTPS address, such as https://api.example.com/v1."},
      {R"({"provider":"custom","key":"","custom":{"name":"x","address":"https://[::1]/v1"}})",
       "That's a server on this computer. Use a model server in Settings \u203a Intelligence for it, where nothing "
       "leaves this computer."},
      {R"({"provider":"custom","key":"a b","custom":{"name":" Models  ","address":"https://models.example.net/v1"}})",
       "That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from Models."},
  };
  for (const auto& c : cases) {
    auto answer = call("cloud.connect", c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error().message, c.message) << c.args;
  }
  // Checked after all rows together: no refusal may have reached the network or left a provider
  // behind.
  EXPECT_TRUE(requests(peer).empty());
  EXPECT_FALSE(intel()->snapshot().cloud.provider);
}

TEST_F(Commands, CustomProviderWithoutAModelList) {
  open(true);
  // The address is untidy on purpose. It is stored trimmed, with the host in lower case and
  // without the last slash, and the empty name is replaced by the host.
  const std::string_view no_model = R"({"provider":"custom","key":"","custom":{"name":"","address":" https://Models.Example.net/v1/ "}})";
  // Without a model list nothing can be picked for the user, so connecting fails until a model is
  // named.
  peer.script("[" + reply(404, "{}") + "]");
  auto refused = call("cloud.connect", no_model);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This provider lists no models. Type the name of the one to use.");
  EXPECT_FALSE(intel()->snapshot().cloud.provider);

  // A key left from an earlier connection. Connecting with an empty key must remove it, or it
  // would be sent to the new address.
  ASSERT_TRUE(secrets->set("ai-key.custom", "old"));
  // With a model named, the missing list is accepted and a short chat prompt proves instead that
  // the model answers.
  peer.script("[" + reply(404, "{}") + "," + reply(200, chat("OK")) + "]");
  auto view = parsed(call("cloud.connect", R"({"provider":"custom","key":"","model":" m1 ",)"
                                           R"("custom":{"name":"","address":" https://Models.Example.net/v1/ "}})"));
  const auto& cloud = *jv::get(view, "cloud");
  EXPECT_EQ(*jv::get_text(cloud, "model"), "m1");
  // hasKey is true without a saved key: for a custom provider it says that the connection is
  // usable, and hasSavedKey tells whether a key is stored.
  EXPECT_TRUE(jv::get(cloud, "hasKey")->boolean);
  EXPECT_FALSE(jv::get(cloud, "hasSavedKey")->boolean);
  EXPECT_EQ(*jv::get_text(*jv::get(cloud, "custom"), "address"), "https://models.example.net/v1");
  EXPECT_EQ(*jv::get_text(*jv::get(cloud, "custom"), "name"), "models.example.net");
  EXPECT_FALSE(secrets->get("ai-key.custom")->has_value());
  // The custom path follows the developer server: the list, then the test prompt.
  const auto sent = requests(peer);
  // Three requests: the list asked for by the refused call, then the list and the test prompt of
  // the successful one. The checks below therefore start at index 1.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].target, "/v1/models");
  EXPECT_EQ(sent[2].target, "/v1/chat/completions");
  // The custom provider is shared by the whole process and would otherwise still be set for the
  // next test.
  ai::set_custom_provider(std::nullopt);
}

}  // namespace
}  // namespace qm::api
