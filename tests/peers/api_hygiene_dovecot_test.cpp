// The hygiene commands through the dispatcher against a real Dovecot: blocking and muting with
// their undo, their effect on mail that arrives later, archiving a list's mail and running a
// rule over the inbox. The commands change the store; the account's worker carries the
// changes to the server once the action grace has passed on the back end's clock.
#include <gtest/gtest.h>

#include "sync/engine.hpp"
#include "tests/peers/api_triage_peer.hpp"

namespace qm::api::peers {
namespace {

std::string message(const std::string& subject, const std::string& from, const std::string& extra = {}) {
  return "From: " + from + "\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n" + extra + "\r\nHello from " + subject + ".\r\n";
}

bool has(const std::string& flags, const char* flag) { return flags.find(flag) != std::string::npos; }

struct HygieneDovecot : ::testing::Test {
  ApiPeer rig;

  void SetUp() override {
    rig.deliver("INBOX", message("bob1", "Bob <bob@example.com>"));
    rig.deliver("INBOX", message("ann1", "Ann <ann@example.com>"));
    rig.deliver("INBOX", message("news1", "News <news@list.example>",
                                 "List-Id: <news.list.example>\r\nList-Unsubscribe: <https://list.example/u>\r\n"));
    rig.start();
    ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 1; }));
    ASSERT_TRUE(rig.wait_until([&] { return rig.store_text("SELECT COUNT(*) FROM message WHERE folderID = 'acct/INBOX'") == "3"; }));
  }
  std::string threads(const std::string& subject) { return R"({"threadIds":[")" + rig.thread_of(subject) + R"("]})"; }
  void pass_the_grace() { rig.pass_the_grace(); }
  // New mail fetched now rather than at the next IDLE wake-up.
  void sync_now() {
    rig.core->opened->engine->worker(ApiPeer::account_id)->worker()->request_sync(sync::request_full_pass |
                                                                                   sync::request_no_delay);
  }
};

TEST_F(HygieneDovecot, ABlockSendsTheConversationToTrashAndLaterMailFollowsUntilItsUndo) {
  const auto token = rig.call("triage.block", threads("bob1"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_NE(token->find(R"("addresses":["bob@example.com"])"), std::string::npos) << *token;
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "bob1") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "bob1") == "-"; }));

  // Later mail from the blocked sender goes to Trash too.
  rig.deliver("INBOX", message("bob2", "Bob <BOB@example.com>"));
  sync_now();
  // Marked as if an hour old, so the pass that fetched it carries it to the server (the mark
  // may be gone again before a look at the store could see it).
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "bob2") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "bob2") == "-"; }));

  ASSERT_EQ(rig.call("triage.undoSilence", *token), "null");
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "bob1") != "-"; }));
  EXPECT_EQ(rig.store_text("SELECT COUNT(*) FROM blockedSender"), "0");
}

TEST_F(HygieneDovecot, AMuteArchivesAndLaterMailOfTheConversationFollows) {
  const auto token = rig.call("triage.mute", threads("ann1"));
  ASSERT_TRUE(token) << token.error().message;
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "ann1") != "-"; }));
  rig.deliver("INBOX", message("Re: ann1", "Ann <ann@example.com>", "In-Reply-To: <ann1@example.com>\r\n"));
  sync_now();
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "Re: ann1") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "Re: ann1") == "-"; }));
}

// A mute taken back a few seconds later, as from the notice's Undo: the conversation was opened
// (marked read, pushed at once) and the move still waits for its grace. Nothing moves on the
// server, and the conversation is no longer muted.
TEST_F(HygieneDovecot, AMuteTakenBackWithinTheGraceLeavesTheConversationInTheServersInbox) {
  ASSERT_EQ(rig.call("messages.setSeen", R"({"threadIds":[")" + rig.thread_of("ann1") + R"("],"seen":true})"), "null");
  const auto token = rig.call("triage.mute", threads("ann1"));
  ASSERT_TRUE(token) << token.error().message;
  rig.pass_time(std::chrono::seconds(3));
  ASSERT_EQ(rig.call("triage.undoSilence", *token), "null");
  // The mute's job waits from the mute on: the rest of its grace.
  rig.pass_time(std::chrono::seconds(8));
  // A later move, carried out by the same kind of job, shows that the jobs have run.
  ASSERT_TRUE(rig.call("triage.move", threads("bob1").substr(0, threads("bob1").size() - 1) + R"(,"to":{"kind":"trash"}})"));
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Trash", "bob1") != "-"; }));
  EXPECT_NE(rig.server_flags("INBOX", "ann1"), "-");
  EXPECT_EQ(rig.server_flags("Archive", "ann1"), "-");
  EXPECT_EQ(rig.store_text("SELECT COUNT(*) FROM threadState WHERE muted = 1"), "0");
}

// Taken back after the server moved it: the conversation comes back to the Inbox and stays
// there, with a reply that arrives later.
TEST_F(HygieneDovecot, AMuteTakenBackAfterItsMoveBringsTheConversationBackForGood) {
  const auto token = rig.call("triage.mute", threads("ann1"));
  ASSERT_TRUE(token) << token.error().message;
  pass_the_grace();
  ASSERT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "ann1") != "-"; }));
  ASSERT_EQ(rig.call("triage.undoSilence", *token), "null");
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "ann1") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "ann1") == "-"; }));
  rig.deliver("INBOX", message("Re: ann1", "Ann <ann@example.com>", "In-Reply-To: <ann1@example.com>\r\n"));
  sync_now();
  ASSERT_TRUE(rig.wait_until([&] { return rig.store_text("SELECT COUNT(*) FROM message WHERE subject = 'Re: ann1'") == "1"; }));
  // Nothing is queued now; a move the fetch had queued would be due after this.
  rig.pass_time(std::chrono::seconds(11));
  sync_now();
  ASSERT_TRUE(rig.wait_until([&] { return rig.idle_passes() >= 2; }));
  EXPECT_NE(rig.server_flags("INBOX", "ann1"), "-");
  EXPECT_NE(rig.server_flags("INBOX", "Re: ann1"), "-");
  EXPECT_EQ(rig.server_flags("Archive", "ann1"), "-");
}

TEST_F(HygieneDovecot, ArchivingAListAndRunningARuleReachTheServer) {
  const auto archived = rig.call("subscriptions.archiveAll", R"({"id":"<news.list.example>"})");
  ASSERT_TRUE(archived) << archived.error().message;
  EXPECT_NE(archived->find(R"("kind":"archive")"), std::string::npos) << *archived;

  const std::string rule =
      R"({"id":"R","name":"Bob","isEnabled":true,"conditions":[{"field":"from","match":"contains","value":"bob@"}],)"
      R"("matchAll":true,"actions":[{"kind":"flag"},{"kind":"move","folderId":"acct/Trash"}]})";
  ASSERT_EQ(rig.call("rules.applyToInbox", rule), "1");
  pass_the_grace();
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("Archive", "news1") != "-"; }));
  EXPECT_TRUE(rig.wait_until([&] { return has(rig.server_flags("Trash", "bob1"), "\\Flagged"); }));
  EXPECT_TRUE(rig.wait_until([&] { return rig.server_flags("INBOX", "bob1") == "-"; }));
}

}  // namespace
}  // namespace qm::api::peers
