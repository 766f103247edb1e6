// The compose commands' copies of a draft in the Drafts folder of a real Dovecot: saved with
// its mirror, taken through the Outbox and back, saved again and discarded, the folder holds
// at most the newest copy and nothing once the draft is gone. The account's worker does no
// pass meanwhile (the back end's clock stands still), so the store has not fetched the copies:
// only what the draft recorded names them. The same on a server without UIDPLUS (the relay in
// front of Dovecot's no-uidplus variant takes APPENDUID and UID EXPUNGE away), where a send
// goes to an SMTP server of the variant peers; and a drafts folder another client deleted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/accounts/draft_store.hpp"
#include "sync/engine_outbox.hpp"
#include "sync/jobs.hpp"
#include "tests/peers/api_triage_peer.hpp"
#include "tests/peers/smtp_peer.hpp"

namespace qm::api::peers {
namespace {

using Json = nlohmann::json;

struct ComposeDovecot : ::testing::Test {
  explicit ComposeDovecot(const std::string& variant = "default") : rig(variant) {}

  ApiPeer rig;
  const std::string subject = "Plan for Monday " + std::to_string(::getpid());
  std::string drafts = "Drafts";  // the account's drafts folder on the server

  // Before the worker starts: folders the account's first pass finds.
  virtual void prepare() {}

  void SetUp() override {
    // Delivered first: it waits until the server knows the new user, whom the worker then signs in as.
    rig.deliver("INBOX", "From: Bob <bob@example.com>\r\nSubject: Hello\r\nMessage-ID: <hello@example.com>\r\n\r\nHi.\r\n");
    prepare();
    rig.start();
    ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 1; }));
    make_draft("F46D", subject);
  }

  void make_draft(const std::string& id, const std::string& draft_subject) {
    core::Draft d = core::Draft::make(ApiPeer::account_id);
    d.id = id;
    d.subject = draft_subject;
    d.to = {core::Contact{"Bob", "bob@example.com"}};
    d.body = "<p>First words</p>";
    ASSERT_TRUE(store::save_draft(rig.db(), d));
  }

  Json call(std::string_view name, const Json& args) {
    auto answer = rig.call(name, args.dump());
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? Json::parse(*answer) : Json();
  }
  Json window(const std::string& id = "F46D") { return call("compose.open", {{"id", id}}); }
  std::optional<store::ServerDraftCopy> recorded_copy(const std::string& id = "F46D") {
    auto c = rig.db().read([&](store::Connection& c) { return store::draft_server_copy(c, id); });
    return c ? *c : std::nullopt;
  }
  // Saves the window's text with its mirror and waits until the new copy is recorded (a copy in
  // a folder made again may have the UID of the one before it, under another UIDVALIDITY).
  void save_with_mirror(const std::string& body, const std::string& id = "F46D") {
    const auto before = recorded_copy(id);
    Json w = window(id);
    w["body"] = body;
    call("compose.save", {{"draft", w}, {"mirror", true}});
    ASSERT_TRUE(rig.wait_until([&] {
      const auto now = recorded_copy(id);
      return now && now != before;
    })) << "the copy of the draft was not recorded";
  }
  // How many messages with the subject the server's drafts folder holds.
  std::size_t copies_in_drafts(const std::string& of_subject) {
    const std::string flags = rig.server_flags(drafts, of_subject);
    if (flags == "-") return 0;
    std::size_t n = 0;
    for (std::size_t at = 0; (at = flags.find("flags=", at)) != std::string::npos; at += 6) ++n;
    return n;
  }
  std::size_t copies_in_drafts() { return copies_in_drafts(subject); }
  // The account's state as the sidebar shows it.
  sync::SyncState account_state() {
    const auto states = rig.core->opened->engine->account_states();
    const auto found = states.find(ApiPeer::account_id);
    return found == states.end() ? sync::SyncState{} : found->second;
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

// The account's drafts folder is one the server doesn't make again by itself (Dovecot makes
// its configured Drafts anew whenever it is opened): another client deletes it while the
// account's connection still has it selected from the last save, so that Dovecot answers the
// next save's APPEND with [SERVERBUG] rather than TRYCREATE.
struct ComposeDraftFolderDeleted : ComposeDovecot {
  ComposeDraftFolderDeleted() { drafts = "Draft"; }
  void prepare() override { rig.doveadm("mailbox create", "Draft"); }
};

TEST_F(ComposeDraftFolderDeleted, TheNextSaveMakesItAgain) {
  save_with_mirror("<p>First words</p>");
  ASSERT_EQ(copies_in_drafts(), 1u);
  rig.delete_folder_as_another_client("Draft");
  ASSERT_EQ(copies_in_drafts(), 0u);
  save_with_mirror("<p>Second words</p>");
  EXPECT_EQ(copies_in_drafts(), 1u);
  EXPECT_NE(account_state().kind, sync::SyncState::Kind::failed) << account_state().text;
}

// The peer's Drafts is an automatic folder: another client's DELETE is followed at once by a new,
// empty Drafts, which this session's APPEND meets over its stale selection of the old one.
using ComposeAutomaticDraftsDeleted = ComposeDovecot;

TEST_F(ComposeAutomaticDraftsDeleted, TheNextSaveLandsInTheFolderTheServerMadeAgain) {
  save_with_mirror("<p>First words</p>");
  ASSERT_EQ(copies_in_drafts(), 1u);
  rig.delete_folder_as_another_client("Drafts");
  ASSERT_EQ(copies_in_drafts(), 0u);
  save_with_mirror("<p>Second words</p>");
  EXPECT_EQ(copies_in_drafts(), 1u);
  EXPECT_NE(account_state().kind, sync::SyncState::Kind::failed) << account_state().text;
}

struct ComposeWithoutUidplus : ComposeDovecot {
  ComposeWithoutUidplus() : ComposeDovecot("no-uidplus") {
    const auto variants = smtp::peers::peer_env("smtp-variants");
    rig.smtp = {"127.0.0.1", variants.port("QM_VARIANT_UTF8"), core::Security::none};
  }
};

TEST_F(ComposeWithoutUidplus, ThreeSavesLeaveOneCopyAndADiscardOrASendNone) {
  for (const char* body : {"<p>One</p>", "<p>Two</p>", "<p>Three</p>"}) save_with_mirror(body);
  EXPECT_TRUE(rig.wait_until([&] { return copies_in_drafts() == 1; })) << copies_in_drafts() << " copies";
  EXPECT_EQ(call("compose.discard", {{"id", "F46D"}}), Json());
  EXPECT_EQ(copies_in_drafts(), 0u);

  const std::string sent_subject = "Sent plan " + std::to_string(::getpid());
  make_draft("A07C", sent_subject);
  for (const char* body : {"<p>One</p>", "<p>Two</p>", "<p>Three</p>"}) save_with_mirror(body, "A07C");
  EXPECT_TRUE(rig.wait_until([&] { return copies_in_drafts(sent_subject) == 1; }))
      << copies_in_drafts(sent_subject) << " copies";
  call("compose.send", {{"draft", window("A07C")}});
  rig.pass_time(std::chrono::seconds(11));  // past the undo delay
  sync::OutboxEnvironment env;
  env.wall = [wall = rig.wall_ms] { return *core::instant_from_ms(wall->load()); };
  env.monotonic = rig.clock.get();
  auto host = sync::engine_outbox_host(rig.core->opened->engine, sync::stored_account_lookup(rig.core->opened->store));
  auto claimed = runtime::block_on(rig.rt.executor(), sync::run_outbox_pass(host, env));
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(*claimed, 1u);
  auto gone = store::draft(rig.db(), "A07C");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the draft was not sent";
  EXPECT_EQ(copies_in_drafts(sent_subject), 0u);
  EXPECT_NE(rig.server_flags("Sent", sent_subject), "-");
  EXPECT_NE(account_state().kind, sync::SyncState::Kind::failed) << account_state().text;
}

// Another client left a message in Drafts marked \Deleted: without UIDPLUS, old copies can't be
// expunged alone, so quick saves stop the mirror. The copies uploaded until then, and the one a
// discard can't remove, stay known to the worker (not forgotten), and go with the first pass
// after the mark is gone; the other client's message stays.
TEST_F(ComposeWithoutUidplus, CopiesLeftWhenTheMirrorStopsGoOnceRemovingThemIsSafe) {
  const std::string marked = "Marked elsewhere " + std::to_string(::getpid());
  rig.deliver("Drafts", "From: Ann <ann@example.com>\r\nSubject: " + marked +
                            "\r\nMessage-ID: <marked@example.com>\r\n\r\nOld.\r\n");
  rig.doveadm("flags add", {"\\Deleted", "mailbox", "Drafts", "header", "subject", marked});
  Json w = window();
  for (int save = 1; save <= 6; ++save) {
    w["body"] = "<p>Words " + std::to_string(save) + "</p>";
    call("compose.save", {{"draft", w}, {"mirror", true}});
  }
  const std::string stopped = sync::drafts_unmirrored_text("Drafts");
  ASSERT_TRUE(rig.wait_until([&] { return account_state().text == stopped; })) << account_state().text;
  EXPECT_EQ(call("compose.discard", {{"id", "F46D"}}), Json());
  // Every copy still in Drafts is waiting for its removal.
  auto worker = rig.core->opened->engine->worker(ApiPeer::account_id)->worker();
  const auto due = [&] {
    return worker->with_status([](sync::WorkerStatus& s) {
      const auto found = s.draft_removals_due.find("F46D");
      return found == s.draft_removals_due.end() ? std::size_t{0} : found->second.size();
    });
  };
  ASSERT_TRUE(rig.wait_until([&] {
    const auto left = copies_in_drafts();
    return left >= 1 && due() >= left;
  })) << copies_in_drafts() << " copies, " << due() << " due";
  EXPECT_NE(rig.server_flags("Drafts", marked), "-");

  rig.doveadm("flags remove", {"\\Deleted", "mailbox", "Drafts", "header", "subject", marked});
  EXPECT_EQ(call("sync.refresh", {{"accountId", ApiPeer::account_id}}), Json());
  EXPECT_TRUE(rig.wait_until([&] { return copies_in_drafts() == 0; })) << copies_in_drafts() << " copies";
  EXPECT_NE(rig.server_flags("Drafts", marked), "-");
}

}  // namespace
}  // namespace qm::api::peers
