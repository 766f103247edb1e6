// The compose commands' copies of a draft in the Drafts folder of a real Dovecot: saved with
// its mirror, taken through the Outbox and back, saved again and discarded, the folder holds
// at most the newest copy and nothing once the draft is gone. The account's worker does no
// pass meanwhile (the back end's clock stands still), so the store has not fetched the copies:
// only what the draft recorded names them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/accounts/draft_store.hpp"
#include "tests/peers/api_triage_peer.hpp"

namespace qm::api::peers {
namespace {

using Json = nlohmann::json;

struct ComposeDovecot : ::testing::Test {
  ApiPeer rig;
  const std::string subject = "Plan for Monday " + std::to_string(::getpid());

  void SetUp() override {
    // Delivered first: it waits until the server knows the new user, whom the worker then signs in as.
    rig.deliver("INBOX", "From: Bob <bob@example.com>\r\nSubject: Hello\r\nMessage-ID: <hello@example.com>\r\n\r\nHi.\r\n");
    rig.start();
    ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 1; }));
    core::Draft d = core::Draft::make(ApiPeer::account_id);
    d.id = "F46D";
    d.subject = subject;
    d.to = {core::Contact{"Bob", "bob@example.com"}};
    d.body = "<p>First words</p>";
    ASSERT_TRUE(store::save_draft(rig.db(), d));
  }

  Json call(std::string_view name, const Json& args) {
    auto answer = rig.call(name, args.dump());
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? Json::parse(*answer) : Json();
  }
  Json window() { return call("compose.open", {{"id", "F46D"}}); }
  std::optional<std::int64_t> recorded_uid() {
    auto c = rig.db().read([](store::Connection& c) { return store::draft_server_copy(c, "F46D"); });
    return c && *c ? std::optional((*c)->uid) : std::nullopt;
  }
  // Saves the window's text with its mirror and waits until the new copy is recorded.
  void save_with_mirror(const std::string& body) {
    const auto before = recorded_uid();
    Json w = window();
    w["body"] = body;
    call("compose.save", {{"draft", w}, {"mirror", true}});
    ASSERT_TRUE(rig.wait_until([&] {
      const auto now = recorded_uid();
      return now && now != before;
    })) << "the copy of the draft was not recorded";
  }
  // How many messages with the draft's subject the server's Drafts folder holds.
  std::size_t copies_in_drafts() {
    const std::string flags = rig.server_flags("Drafts", subject);
    if (flags == "-") return 0;
    std::size_t n = 0;
    for (std::size_t at = 0; (at = flags.find("flags=", at)) != std::string::npos; at += 6) ++n;
    return n;
  }
};

TEST_F(ComposeDovecot, ASendTakenBackKeepsTheDraftsCopyRemovableBySaveAndDiscard) {
  save_with_mirror("<p>First words</p>");
  ASSERT_EQ(copies_in_drafts(), 1u);

  call("compose.send", {{"draft", window()}});
  EXPECT_EQ(call("compose.undoSend", {{"id", "F46D"}})["state"], "editing");

  // Saved again after the undo: the new copy replaces the first one.
  save_with_mirror("<p>Second words</p>");
  EXPECT_TRUE(rig.wait_until([&] { return copies_in_drafts() == 1; })) << copies_in_drafts() << " copies";

  // Through the Outbox and back once more, then discarded: nothing of it stays on the server.
  call("compose.send", {{"draft", window()}});
  EXPECT_EQ(call("compose.undoSend", {{"id", "F46D"}})["state"], "editing");
  EXPECT_EQ(call("compose.discard", {{"id", "F46D"}}), Json());
  EXPECT_TRUE(rig.wait_until([&] { return copies_in_drafts() == 0; })) << copies_in_drafts() << " copies";
}

}  // namespace
}  // namespace qm::api::peers
