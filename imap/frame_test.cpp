// The operation frame and selecting, against the scripted server.
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Folds a result into one string, so that a table row can hold either a success or an error text
// in the same field. A status with validity 1700, next UID 9 and 5 messages becomes "status
// 1700/9/5".
std::string outcome(const std::expected<FolderStatus, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  return "status " + std::to_string(r->uid_validity) + "/" + std::to_string(r->uid_next) + "/" +
         std::to_string(r->exists);
}

// select_folder on a connection made beforehand (ensure_connected), so that lost connections
// are retried once.
TEST(Frame, SelectAnswersAndFailures) {
  struct Case {
    const char* name;
    // One script serves one connection, so a row with two scripts expects exactly one
    // reconnection. Tags begin at a4 because sign-in uses up three commands, and they begin again
    // on a new connection, which is why second scripts also expect a4.
    std::vector<Script> scripts;  // the first one starts with the signed-in opening
    // Without UIDNEXT the middle number is worked out: highest UID 40 gives 41. UID 4294967295
    // stays as it is, since one more would not fit in 32 bits. When STATUS is refused too, 0
    // stands for unknown and selecting still succeeds. A missing UIDVALIDITY is also 0, and of
    // several EXISTS answers the last one counts.
    std::string expected;
    // Holds what follows the first sign-in only. A retry shows up as "reconnecting" and a second
    // LOGIN, CAPABILITY and NOOP before the repeated SELECT.
    std::vector<std::string> log_after_sign_in;
  };
  // The size rows sit on either side of 536870912 bytes (512 MiB). A literal of 536870900 is
  // within the limit for one literal, but the text before it takes up more than the 12 bytes left,
  // so the whole answer goes over: that counts as a lost connection and is retried. A literal of
  // 536870913 is over by itself: that counts as unreadable and is not retried, so those rows need
  // just one script.
  const std::vector<Case> cases = {
      {"counts from codes and EXISTS",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 3 EXISTS"), send("* 0 RECENT"),
                             send("* OK [UIDVALIDITY 1700] valid"), send("* OK [UIDNEXT 9] next"), send("* 5 EXISTS"),
                             send("* FLAGS (\\Seen)"), send("a4 OK [READ-WRITE] done")}},
       "status 1700/9/5", {"SELECT"}},
      // Without UIDNEXT in the answer: one more than the highest UID, else STATUS.
      {"no UIDNEXT, messages: the highest UID",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 3 EXISTS"), send("a4 OK"),
                             expect("a5 UID FETCH * (UID)"), send("* 3 FETCH (UID 40)"), send("a5 OK")}},
       "status 0/41/3", {"SELECT", "UID FETCH"}},
      {"no UIDNEXT, empty folder: STATUS",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 0 EXISTS"), send("a4 OK done"),
                             expect("a5 STATUS \"INBOX\" (UIDNEXT)"), send("* STATUS \"INBOX\" (UIDNEXT 7)"),
                             send("a5 OK")}},
       "status 0/7/0", {"SELECT", "STATUS"}},
      {"no UIDNEXT, the last message went meanwhile: STATUS",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 1 EXISTS"), send("a4 OK"),
                             expect("a5 UID FETCH * (UID)"), send("* 1 EXPUNGE"), send("a5 OK"),
                             expect("a6 STATUS \"INBOX\" (UIDNEXT)"), send("* STATUS INBOX (MESSAGES 0 UIDNEXT 9)"),
                             send("a6 OK")}},
       "status 0/9/1", {"SELECT", "UID FETCH", "STATUS"}},
      {"no UIDNEXT, STATUS refused: 0 and the folder stays open",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK"), expect("a5 STATUS \"INBOX\" (UIDNEXT)"),
                             send("a5 BAD not on the selected mailbox")}},
       "status 0/0/0", {"SELECT", "STATUS"}},
      {"no UIDNEXT, the highest UID there is",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 2 EXISTS"), send("a4 OK"),
                             expect("a5 UID FETCH * (UID)"), send("* 2 FETCH (UID 4294967295)"), send("a5 OK")}},
       "status 0/4294967295/2", {"SELECT", "UID FETCH"}},
      {"no UIDNEXT, lost while looking: SELECT again on a new connection",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 2 EXISTS"), send("a4 OK"),
                             expect("a5 UID FETCH * (UID)"), close()},
        signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 2 EXISTS"), send("a4 OK"),
                             expect("a5 UID FETCH * (UID)"), send("* 2 FETCH (UID 12)"), send("a5 OK")}},
       "status 0/13/2",
       {"SELECT", "UID FETCH", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "UID FETCH"}},
      {"refused", {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 NO [NONEXISTENT] Unknown Mailbox")}},
       "The server refused: [NONEXISTENT] Unknown Mailbox", {"SELECT"}},
      {"IMAP turned off",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 NO User is authenticated but not connected.")}},
       "Signed in, but your organisation has turned off IMAP for this mailbox, and Quillmarch reads mail over IMAP. "
       "Its IT admin can turn it on.",
       {"SELECT"}},
      {"lost once: retried on a new connection",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), close()},
        signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 2 EXISTS"), send("* OK [UIDNEXT 3] n"), send("a4 OK")}},
       "status 0/3/2", {"SELECT", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT"}},
      {"OK then closed: lost and retried",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send_and_close("a4 OK")},
        signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 7 EXISTS"), send("a4 OK [UIDNEXT 8] n")}},
       "status 0/8/7", {"SELECT", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT"}},
      {"timed out twice: the second failure is reported",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), stall()},
        signed_in() + Script{expect("a4 SELECT \"INBOX\""), stall()}},
       "The mail server didn't answer in time.",
       {"SELECT", "no answer in 30 s", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "no answer in 30 s"}},
      {"unreadable answer: dropped, not retried",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 1 FETCH (UID"), stall()}},
       "The mail server sent a reply Quillmarch couldn't read.", {"SELECT"}},
      {"answer over 512 MiB: lost, retried, lost again",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* OK [X {536870900}"), stall()},
        signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 1 EXISTS {536870900}"), stall()}},
       "Lost the connection to the mail server.", {"SELECT", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT"}},
      {"literal over the limit: unreadable",
       {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* OK [X {536870913}"), stall()}},
       "The mail server sent a reply Quillmarch couldn't read.", {"SELECT"}},
      {"nesting too deep", {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 1 FETCH " + std::string(200, '(')), stall()}},
       "The mail server sent a reply Quillmarch couldn't read.", {"SELECT"}},
  };
  for (const auto& c : cases) {
    // A fresh rig, server and client for each row keep tags, log and current folder from carrying
    // over into the next one.
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), c.scripts);
    auto client = rig.client(server.port());
    // Connecting is an operation of its own here. If select_folder made the connection itself, a
    // loss would be final and the retry rows would fail.
    ASSERT_TRUE(rig.run(client->ensure_connected()).has_value()) << c.name;
    EXPECT_EQ(outcome(rig.run(client->select_folder("INBOX"))), c.expected) << c.name;
    auto labels = log_labels(*client);
    // Needs at least three entries in the log; the successful sign-in asserted above has written
    // them.
    labels.erase(labels.begin(), labels.begin() + 3);  // LOGIN, CAPABILITY, NOOP of the first sign-in
    EXPECT_EQ(labels, c.log_after_sign_in) << c.name;
    // Compared with an empty list instead of asking whether it is empty, so that a failure prints
    // the entries.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// The counterpart of the "lost once" row: here select_folder has to connect first, so the
// connection is new within the operation and its loss ends the operation. The single connection
// counted below shows that no second attempt was made.
TEST(Frame, FailureOnAConnectionMadeInTheSameOperationIsNotRetried) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"INBOX\""), close()}});
  auto client = rig.client(server.port());
  EXPECT_EQ(outcome(rig.run(client->select_folder("INBOX"))), "Lost the connection to the mail server.");
  EXPECT_EQ(server.connections(), 1u);
  // The first connection of a client is no reconnection.
  EXPECT_EQ(log_labels(*client), (std::vector<std::string>{"LOGIN", "CAPABILITY", "NOOP", "SELECT"}));
}

// The changing operations' rule: retried only while fewer than two commands had gone out.
TEST(Frame, WriteRuleCountsCommands) {
  // With false the connection drops during the first SELECT, when one command has gone out, and
  // the operation is repeated. With true it drops during the second, when two have gone out, and
  // the loss is reported.
  for (const bool second_fails : {false, true}) {
    ClientRig rig;
    Script first = signed_in() + Script{expect("a4 SELECT \"A\"")};
    // The bare OK carries no UIDNEXT, yet SELECT "B" follows directly: select_mailbox does not
    // look for the missing value, as select_folder would with a STATUS or UID FETCH.
    if (second_fails) first = first + Script{send("a4 OK"), expect("a5 SELECT \"B\""), close()};
    else first = first + Script{close()};
    // The second script starts with "A" again because a retry runs the whole body from its
    // beginning, not from the command that failed. When the second SELECT fails, this script stays
    // unused.
    std::vector<Script> scripts = {first, signed_in() + Script{expect("a4 SELECT \"A\""), send("a4 OK"),
                                                               expect("a5 SELECT \"B\""), send("a5 OK")}};
    FakeImapServer server(rig.rt.executor(), scripts);
    auto client = rig.client(server.port());
    // Makes the connection beforehand, so that the number of commands sent is what decides about
    // the retry, not the newness of the connection.
    ASSERT_TRUE(rig.run(client->ensure_connected()).has_value());
    auto r = rig.run(client->run_operation<int>(
        RetryRule::write, true, [&](ImapSession& s) -> asio::awaitable<std::expected<int, SessionFailure>> {
          for (const char* name : {"A", "B"}) {
            auto sel = co_await client->select_mailbox(s, name);
            // The failure is handed on unchanged, as the frame around the body decides by it
            // whether to run the body again.
            if (!sel) co_return std::unexpected(sel.error());
          }
          // An arbitrary value, checked below to show that the result of the repeated run is the
          // one that reaches the caller.
          co_return 2;
        }));
    if (second_fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(imap_error_display(r.error()), "Lost the connection to the mail server.");
      EXPECT_EQ(server.connections(), 1u);
    } else {
      EXPECT_EQ(r, 2);
      EXPECT_EQ(server.connections(), 2u);
    }
  }
}

// In the table above, a NO with this phrase makes select_folder report that IMAP is turned off.
// Run as a changing operation, the same phrase comes back as a plain refusal with its text intact.
TEST(Frame, RefusalKeepsTheServersWordsInChangingOperations) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(),
                        {signed_in() + Script{expect("a4 SELECT \"X\""), send("a4 NO authenticated but not connected")}});
  auto client = rig.client(server.port());
  auto r = rig.run(client->run_operation<FolderStatus>(
      RetryRule::write, true, [&](ImapSession& s) { return client->select_mailbox(s, "X"); }));
  ASSERT_FALSE(r.has_value());
  // Compares the error itself and not its display text, which pins down both the kind of error and
  // the exact words.
  EXPECT_EQ(r.error(), (ImapError{ImapError::Refused{"authenticated but not connected"}}));
}

// The steps build on one another: each call finds the current folder as the previous one left it,
// so they can't be reordered without changing the scripts.
TEST(Select, FolderBookkeeping) {
  ClientRig rig;
  // UIDNEXT is given where select_folder asks, which spares a further command and keeps the tags
  // in step. The a5 answer goes without, because select_if_needed does not look for it.
  Script first = signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"),
                                      // select_if_needed("Inbox"): names are compared byte for byte
                                      expect("a5 SELECT \"Inbox\""), send("a5 OK"), expect("a6 SELECT \"Inbox\""),
                                      close()};
  // The first SELECT here is the retry of the one cut off at a6. SELECT "Gone" being a5 proves
  // that ensure_folder_selected sent nothing in between.
  Script second = signed_in() + Script{expect("a4 SELECT \"Inbox\""), send("a4 OK [UIDNEXT 1]"), expect("a5 SELECT \"Gone\""),
                                       send("a5 NO [NONEXISTENT] no such folder")};
  FakeImapServer server(rig.rt.executor(), {first, second});
  auto client = rig.client(server.port());
  // Runs a body inside an operation frame, which supplies the session that select_if_needed and
  // ensure_folder_selected take as an argument.
  auto in_frame = [&](std::function<asio::awaitable<std::expected<void, SessionFailure>>(ImapSession&)> body) {
    return rig.run(client->run_operation<void>(RetryRule::read, false, std::move(body)));
  };
  EXPECT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  // Already open: nothing sent.
  EXPECT_TRUE(in_frame([&](ImapSession& s) { return client->select_if_needed(s, "INBOX"); }).has_value());
  EXPECT_TRUE(in_frame([&](ImapSession& s) { return client->select_if_needed(s, "Inbox"); }).has_value());
  // The connection drops during a SELECT; the retry reconnects and re-opens the current folder
  // with exactly one SELECT.
  EXPECT_TRUE(rig.run(client->select_folder("Inbox")).has_value());
  EXPECT_TRUE(in_frame([&](ImapSession& s) { return client->ensure_folder_selected(s); }).has_value());
  // A refused SELECT forgets the current folder.
  EXPECT_FALSE(rig.run(client->select_folder("Gone")).has_value());
  // After the refusal there is no falling back to "Inbox", the folder open before: the body fails
  // instead of working on a folder the caller has moved away from.
  auto none = in_frame([&](ImapSession& s) { return client->ensure_folder_selected(s); });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(imap_error_display(none.error()), "No folder is open on the mail server.");
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// In IMAP a line break ends the command, so the rest of such a name would be read as a new one.
// The name is turned down before a tag is used, hence "ok" still goes out as a4, though the log
// shows a SELECT for both attempts.
TEST(Select, NameWithALineBreakIsNotSentAndTheConnectionStays) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"ok\""), send("a4 OK [UIDNEXT 1]")}});
  auto client = rig.client(server.port());
  auto bad = rig.run(client->select_folder("bad\r\nname"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(imap_error_display(bad.error()), "That name can't be sent to the mail server.");
  EXPECT_TRUE(rig.run(client->select_folder("ok")).has_value());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(log_labels(*client), (std::vector<std::string>{"LOGIN", "CAPABILITY", "NOOP", "SELECT", "SELECT"}));
}

TEST(Frame, EnsureConnectedAndLogout) {
  ClientRig rig;
  // SELECT being a4 also shows that the second ensure_connected used no tag.
  FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"),
                                                                 expect("a5 LOGOUT"), send("* BYE"), send("a5 OK")}});
  auto client = rig.client(server.port());
  ASSERT_TRUE(rig.run(client->ensure_connected()).has_value());
  ASSERT_TRUE(rig.run(client->ensure_connected()).has_value());  // live: nothing sent
  ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  rig.run(client->logout());
  rig.run(client->logout());  // nothing left: sends and logs nothing
  // Read before the operation below, so that nothing it may log is counted here.
  EXPECT_EQ(log_labels(*client), (std::vector<std::string>{"LOGIN", "CAPABILITY", "NOOP", "SELECT", "LOGOUT"}));
  auto none = rig.run(client->run_operation<void>(
      RetryRule::read, false, [&](ImapSession& s) { return client->ensure_folder_selected(s); }));
  EXPECT_FALSE(none.has_value());  // logout forgot the current folder
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// The log has to be readable from another thread while an operation holds the session; if reading
// it waited for the operation, the check on the pending result would find it finished.
TEST(Frame, ProtocolLogAnswersWhileAnOperationWaits) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"INBOX\""), stall()}});
  auto client = rig.client(server.port());
  ASSERT_TRUE(rig.run(client->ensure_connected()).has_value());
  // Started without waiting for it, unlike rig.run, so the test thread is free to read the log
  // meanwhile.
  auto pending = asio::co_spawn(rig.rt.executor(), client->select_folder("INBOX"), asio::use_future);
  ASSERT_TRUE(runtime::testing::eventually([&] { return client->protocol_log().find("SELECT") != std::string::npos; }));
  // A wait of zero only polls: timeout means that the operation is still running. The get() after
  // it then waits for the end, so that the coroutine does not outlive the server and the rig; its
  // result doesn't matter here.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (void)pending.get();
}

// An operation whose task is cancelled while it waits for the server leaves the lock free and
// the connection dropped (what the server saw of the command is unknown); the next operation
// connects afresh.
TEST(Frame, CancelledOperationReleasesTheSessionAndDropsTheConnection) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"INBOX\""), stall()},
                                            signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")}});
  auto client = rig.client(server.port());
  ASSERT_TRUE(rig.run(client->ensure_connected()).has_value());
  // The task captures its own copy of the client pointer, so it does not depend on the test's
  // variable.
  auto task = runtime::spawn(rig.rt.executor(), [client]() -> asio::awaitable<void> {
    (void)co_await client->select_folder("INBOX");
  });
  // Cancelling before the SELECT is under way would test a different case, one in which the server
  // has seen nothing of the command.
  ASSERT_TRUE(runtime::testing::eventually([&] { return client->protocol_log().find("SELECT") != std::string::npos; }));
  task.cancel();
  // The time limit turns a task that ignores its cancellation into a failure instead of a test
  // that hangs.
  ASSERT_TRUE(task.wait_finished(std::chrono::seconds(10)));
  EXPECT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  // One "reconnecting" and no entry for a timeout: the first SELECT ended through the
  // cancellation, and the next operation connected once.
  EXPECT_EQ(log_labels(*client), (std::vector<std::string>{"LOGIN", "CAPABILITY", "NOOP", "SELECT", "reconnecting",
                                                           "LOGIN", "CAPABILITY", "NOOP", "SELECT"}));
}

}  // namespace
}  // namespace qm::imap
