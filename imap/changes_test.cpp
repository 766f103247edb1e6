// Setting flags, moving, deleting and appending against the scripted server: which commands
// each server's capabilities lead to, and what is (not) retried.
#include <gtest/gtest.h>

#include <ctime>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Turns results of different types into one string, so that the tables can compare them with
// `expected`. The choice is made at compile time because the branches wouldn't compile for each
// other's types: a void result has no value to read.
template <class T>
std::string shown(const std::expected<T, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  if constexpr (std::is_same_v<T, UidMap>) {
    // An empty map prints as the bare word "map". That is the expected result of a move whose
    // server told no new UIDs, and it differs from a failure, which prints its error text.
    std::string out = "map";
    for (const auto& [from, to] : *r) out += " " + std::to_string(from) + ">" + std::to_string(to);
    return out;
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    // "no uid" is a success too: the message was stored, but the server didn't say under which
    // UID.
    return *r ? "uid " + std::to_string(**r) : "no uid";
  } else {
    return "ok";
  }
}

// What run_on brings back from one scripted run. Everything is copied out, because client and
// server are gone when it returns.
struct Outcome {
  std::string result;
  // Names the commands and events in the client's log, so a test can show that a step such as the
  // expunge was not tried.
  std::vector<std::string> labels;  // after the first sign-in
  std::vector<std::string> problems;
  std::size_t connections = 0;
};

// Runs `op` on a fresh client (after ensure_connected, so that the first connection counts as
// made before the operation).
template <class Op>
Outcome run_on(std::vector<Script> scripts, Op op) {
  // Client, server and event loop are new for each run, so tags start at a1 again and no selected
  // folder or capability carries over from another case.
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), std::move(scripts));
  auto client = rig.client(server.port());
  // Signs in ahead of the operation, using a1 to a3; the conversations in the tables start at a4
  // for that reason. It also matters for retries, which can depend on whether the connection was
  // open before.
  EXPECT_TRUE(rig.run(client->ensure_connected()).has_value());
  Outcome out;
  out.result = shown(rig.run(op(*client)));
  out.labels = log_labels(*client);
  // Drops LOGIN, CAPABILITY and NOOP of the first sign-in. This relies on the connection above
  // having succeeded, as there must be at least three labels to erase. Those of a later sign-in
  // stay and appear in the expectations.
  out.labels.erase(out.labels.begin(), out.labels.begin() + 3);
  out.problems = server.problems();
  out.connections = server.connections();
  return out;
}

// The capability sets choose the path: with neither MOVE nor UIDPLUS a move is refused, with MOVE
// alone moving works but delete_messages is refused, and with UIDPLUS alone a move is a copy
// followed by an expunge.
const std::vector<std::string> kPlain = {"IMAP4rev1"};
const std::vector<std::string> kMoveOnly = {"IMAP4rev1", "MOVE"};
const std::vector<std::string> kUidplusOnly = {"IMAP4rev1", "UIDPLUS"};
const std::vector<std::string> kBoth = {"IMAP4rev1", "MOVE", "UIDPLUS"};
// X-GM-EXT-1 is what makes delete_messages look for the trash and drafts folders and take the way
// through the trash. MOVE is needed on that way as well.
const std::vector<std::string> kGmail = {"IMAP4rev1", "MOVE", "UIDPLUS", "X-GM-EXT-1"};

// Checks the exact text of the UID STORE commands: the sign, the flag, the order of the two flags
// and where a long list is cut.
TEST(SetFlags, StoreCommandsInOrderAndInBatches) {
  std::vector<std::uint32_t> many;
  // Counts down from 1200 to 1, so that the caller's order and the sorted order differ. In
  // ascending order the test couldn't tell whether the cut or the sorting comes first.
  for (std::uint32_t u = 1200; u >= 1; --u) many.push_back(u);
  struct Case {
    const char* name;
    std::optional<bool> seen, flagged;
    std::vector<std::uint32_t> uids;
    Script conversation;  // after SELECT of INBOX (a4)
    std::string expected;
  };
  // {7, 3, 4, 5} is sent as 3:5,7, sorted and with the run joined. The long list leads to
  // 701:1200, 201:700 and 1:200, that is 500, 500 and 200 UIDs. In the refusal case the script
  // ends after the NO to a6: the third batch must not be sent, and the first stays changed
  // although the call reports an error.
  const std::vector<Case> cases = {
      {"set one, clear the other", true, false, {7, 3, 4, 5},
       {expect("a5 UID STORE 3:5,7 +FLAGS.SILENT (\\Seen)"), send("a5 OK"),
        expect("a6 UID STORE 3:5,7 -FLAGS.SILENT (\\Flagged)"), send("a6 OK")},
       "ok"},
      {"only the star", std::nullopt, true, {9}, {expect("a5 UID STORE 9 +FLAGS.SILENT (\\Flagged)"), send("a5 OK")},
       "ok"},
      {"cut in the caller's order before each batch is sorted", false, std::nullopt, many,
       {expect("a5 UID STORE 701:1200 -FLAGS.SILENT (\\Seen)"), send("a5 OK"),
        expect("a6 UID STORE 201:700 -FLAGS.SILENT (\\Seen)"), send("a6 OK"),
        expect("a7 UID STORE 1:200 -FLAGS.SILENT (\\Seen)"), send("a7 OK")},
       "ok"},
      {"a refusal stops the rest", false, std::nullopt, many,
       {expect("a5 UID STORE 701:1200 -FLAGS.SILENT (\\Seen)"), send("a5 OK"),
        expect("a6 UID STORE 201:700 -FLAGS.SILENT (\\Seen)"), send("a6 NO [CANNOT] read-only")},
       "The server refused: [CANNOT] read-only"},
  };
  for (const auto& c : cases) {
    auto o = run_on({signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")} + c.conversation},
                    [&](ImapClient& client) { return client.set_flags(c.seen, c.flagged, c.uids, "INBOX"); });
    EXPECT_EQ(o.result, c.expected) << c.name;
    EXPECT_EQ(o.problems, std::vector<std::string>{}) << c.name;
  }
  ClientRig rig;  // nothing to do: not even a connection
  // A server without scripts, so a connection made for either of the two calls below would show in
  // the count.
  FakeImapServer server(rig.rt.executor(), {});
  auto client = rig.client(server.port());
  EXPECT_EQ(shown(rig.run(client->set_flags(true, std::nullopt, {}, "INBOX"))), "ok");
  EXPECT_EQ(shown(rig.run(client->set_flags(std::nullopt, std::nullopt, {1}, "INBOX"))), "ok");
  // Both ways of having nothing to do are covered above: no UIDs, and no flag with a value.
  EXPECT_EQ(server.connections(), 0u);
}

// One case for each mix of capabilities, then the failures. The labels matter as much as the
// result here, since they show which commands followed a refusal or a drop.
TEST(MoveMessages, EachServerTakesItsPath) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::vector<std::uint32_t> uids;
    Script conversation;           // after the sign-in
    // Present only where a retry is expected. Without it a client that wrongly repeated a move
    // would find no script to talk to.
    std::optional<Script> second;  // a second connection, after its sign-in
    std::string expected;
    std::vector<std::string> labels;
  };
  const auto select_inbox = Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")};
  // The UIDPLUS case passes 9, 3, 4, 5 and pairs the sorted set 3:5,9 with 20:23, giving 9>23 for
  // the UID named first. The two drops mark the limit of retrying: at the SELECT nothing has been
  // changed, so the client signs in again and moves on a second connection; once UID MOVE has been
  // sent the outcome is unknown, and the error goes to the caller.
  const std::vector<Case> cases = {
      {"MOVE: the new UIDs from an untagged COPYUID", kBoth, {3, 4, 5},
       select_inbox + Script{expect("a5 UID MOVE 3:5 \"Archive\""), send("* OK [COPYUID 7 3:5 10:12] Moved"),
                             send("* 3 EXPUNGE"), send("a5 OK Done")},
       std::nullopt, "map 3>10 4>11 5>12", {"SELECT", "UID MOVE"}},
      {"UIDPLUS only: copy, mark, expunge exactly these", kUidplusOnly, {9, 3, 4, 5},
       select_inbox + Script{expect("a5 UID COPY 3:5,9 \"Archive\""), send("a5 OK [COPYUID 7 3:5,9 20:23] Copied"),
                             expect("a6 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a6 OK"),
                             expect("a7 UID EXPUNGE 3:5,9"), send("a7 OK")},
       std::nullopt, "map 3>20 4>21 5>22 9>23", {"SELECT", "UID COPY", "UID STORE", "UID EXPUNGE"}},
      {"MOVE without UIDPLUS: moved, no map", kMoveOnly, {3},
       select_inbox + Script{expect("a5 UID MOVE 3 \"Archive\""), send("a5 OK")}, std::nullopt, "map",
       {"SELECT", "UID MOVE"}},
      {"neither: nothing is sent", kPlain, {3}, {}, std::nullopt,
       "This mail server can't move messages without risking others in the same folder, so they were left where "
       "they were.",
       {}},
      {"a refused move sends nothing more", kUidplusOnly, {3},
       select_inbox + Script{expect("a5 UID COPY 3 \"Archive\""), send("a5 NO [TRYCREATE] no such folder")},
       std::nullopt, "The server refused: [TRYCREATE] no such folder", {"SELECT", "UID COPY"}},
      {"a drop during the move is not retried", kBoth, {3}, select_inbox + Script{expect("a5 UID MOVE 3 \"Archive\""), close()},
       std::nullopt, "Lost the connection to the mail server.", {"SELECT", "UID MOVE"}},
      {"a drop at the SELECT is retried", kBoth, {3}, {expect("a4 SELECT \"INBOX\""), close()},
       select_inbox + Script{expect("a5 UID MOVE 3 \"Archive\""), send("a5 OK")}, "map",
       {"SELECT", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "UID MOVE"}},
  };
  for (const auto& c : cases) {
    std::vector<Script> scripts = {signed_in(c.capabilities) + c.conversation};
    // The second connection signs in with the same capabilities, because the client asks for them
    // again after a reconnect.
    if (c.second) scripts.push_back(signed_in(c.capabilities) + *c.second);
    auto o = run_on(scripts, [&](ImapClient& client) { return client.move_messages(c.uids, "INBOX", "Archive"); });
    EXPECT_EQ(o.result, c.expected) << c.name;
    EXPECT_EQ(o.labels, c.labels) << c.name;
    EXPECT_EQ(o.problems, std::vector<std::string>{}) << c.name;
  }
}

// Deletes 9, 3, 4 and 5 from different folders and servers. Four things decide what is sent:
// UIDPLUS, X-GM-EXT-1, whether a trash folder exists, and whether the messages are already in the
// trash or the drafts.
TEST(DeleteMessages, InPlaceOrThroughTheTrash) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string folder;
    Script conversation;  // after the sign-in
    std::string expected;
    std::vector<std::string> labels;
  };
  // One LIST answers both lookups, trash and drafts, when both roles are found. The folders are
  // recognised by the attributes \Trash and \Drafts, not by their names.
  const Script gmail_listing = {expect("a4 LIST \"\" *"), send("* LIST (\\HasNoChildren) \"/\" INBOX"),
                                send("* LIST (\\Trash) \"/\" \"[Gmail]/Trash\""),
                                send("* LIST (\\Drafts) \"/\" \"[Gmail]/Drafts\""), send("a4 OK")};
  // On the way through the trash COPYUID covers 3:5 and leaves out 9, so 10:12 is expunged and the
  // copy of 9 stays in the trash. With no COPYUID at all the work ends after the move, still as
  // "ok". Without a trash folder the second lookup sends its own LIST, which is why the SELECT is
  // a6 there. A refused mark must end the script before UID EXPUNGE, and a drop during the expunge
  // has no second connection to go on with.
  const std::vector<Case> cases = {
      {"no UIDPLUS: refused before anything is sent", kMoveOnly, "INBOX", {},
       "This mail server can't move messages without risking others in the same folder, so they were left where "
       "they were.",
       {}},
      {"UIDPLUS: mark and expunge exactly these, no folder lookup", kUidplusOnly, "Archive",
       {expect("a4 SELECT \"Archive\""), send("a4 OK [UIDNEXT 1]"), expect("a5 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"),
        send("a5 OK"), expect("a6 UID EXPUNGE 3:5,9"), send("a6 OK")},
       "ok", {"SELECT", "UID STORE", "UID EXPUNGE"}},
      {"Gmail-like: moved to the trash and deleted there", kGmail, "INBOX",
       gmail_listing + Script{expect("a5 SELECT \"INBOX\""), send("a5 OK [UIDNEXT 1]"), expect("a6 UID MOVE 3:5,9 \"[Gmail]/Trash\""),
                              send("a6 OK [COPYUID 1 3:5 10:12] Moved"), expect("a7 SELECT \"[Gmail]/Trash\""),
                              send("a7 OK [UIDNEXT 1]"), expect("a8 UID STORE 10:12 +FLAGS.SILENT (\\Deleted)"), send("a8 OK"),
                              expect("a9 UID EXPUNGE 10:12"), send("a9 OK")},
       "ok", {"LIST", "SELECT", "UID MOVE", "SELECT", "UID STORE", "UID EXPUNGE"}},
      {"Gmail-like without COPYUID: the messages stay in the trash", kGmail, "INBOX",
       gmail_listing + Script{expect("a5 SELECT \"INBOX\""), send("a5 OK [UIDNEXT 1]"), expect("a6 UID MOVE 3:5,9 \"[Gmail]/Trash\""),
                              send("a6 OK")},
       "ok", {"LIST", "SELECT", "UID MOVE"}},
      {"Gmail-like, from the trash itself: in place", kGmail, "[Gmail]/Trash",
       gmail_listing + Script{expect("a5 SELECT \"[Gmail]/Trash\""), send("a5 OK [UIDNEXT 1]"),
                              expect("a6 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a6 OK"),
                              expect("a7 UID EXPUNGE 3:5,9"), send("a7 OK")},
       "ok", {"LIST", "SELECT", "UID STORE", "UID EXPUNGE"}},
      {"Gmail-like, from the drafts: in place", kGmail, "[Gmail]/Drafts",
       gmail_listing + Script{expect("a5 SELECT \"[Gmail]/Drafts\""), send("a5 OK [UIDNEXT 1]"),
                              expect("a6 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a6 OK"),
                              expect("a7 UID EXPUNGE 3:5,9"), send("a7 OK")},
       "ok", {"LIST", "SELECT", "UID STORE", "UID EXPUNGE"}},
      {"Gmail-like without a trash folder: in place, the drafts looked for again", kGmail, "INBOX",
       {expect("a4 LIST \"\" *"), send("* LIST () \"/\" INBOX"), send("a4 OK"), expect("a5 LIST \"\" *"),
        send("* LIST () \"/\" INBOX"), send("a5 OK"), expect("a6 SELECT \"INBOX\""), send("a6 OK [UIDNEXT 1]"),
        expect("a7 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a7 OK"), expect("a8 UID EXPUNGE 3:5,9"),
        send("a8 OK")},
       "ok", {"LIST", "LIST", "SELECT", "UID STORE", "UID EXPUNGE"}},
      {"a refused mark expunges nothing", kUidplusOnly, "INBOX",
       {expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"), expect("a5 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"),
        send("a5 NO read-only")},
       "The server refused: read-only", {"SELECT", "UID STORE"}},
      {"a drop during the expunge is not retried", kUidplusOnly, "INBOX",
       {expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"), expect("a5 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"),
        send("a5 OK"), expect("a6 UID EXPUNGE 3:5,9"), close()},
       "Lost the connection to the mail server.", {"SELECT", "UID STORE", "UID EXPUNGE"}},
  };
  for (const auto& c : cases) {
    // The UIDs are out of order on purpose: the commands must carry the sorted form 3:5,9.
    auto o = run_on({signed_in(c.capabilities) + c.conversation},
                    [&](ImapClient& client) { return client.delete_messages({9, 3, 4, 5}, c.folder); });
    EXPECT_EQ(o.result, c.expected) << c.name;
    EXPECT_EQ(o.labels, c.labels) << c.name;
    EXPECT_EQ(o.problems, std::vector<std::string>{}) << c.name;
  }
  ClientRig rig;  // nothing to delete: not even a connection
  // No scripts: an empty list has to be answered before the client connects.
  FakeImapServer server(rig.rt.executor(), {});
  auto client = rig.client(server.port());
  EXPECT_EQ(shown(rig.run(client->delete_messages({}, "INBOX"))), "ok");
  EXPECT_EQ(server.connections(), 0u);
}

// Without UID EXPUNGE the folder is expunged only while nothing but these messages is marked.
TEST(DeleteMessagesAlone, ExpungesTheFolderOnlyWhileNothingElseIsMarked) {
  // delete_messages_alone takes a different way from delete_messages when UIDPLUS is missing. A
  // plain EXPUNGE removes whatever carries \Deleted in the folder, so a search for other marked
  // messages comes before the marking and again right before the expunge.
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    Script conversation;  // after the sign-in
    std::string expected;
    std::vector<std::string> labels;
  };
  const std::string unsafe =
      "This mail server can't move messages without risking others in the same folder, so they were left where they "
      "were.";
  // The sign-in takes a1 to a3 and this SELECT a4, so the tags in the pieces below are fixed:
  // first search a5, mark a6, second search a7. A piece can't be used at another place in the
  // conversation.
  const Script selected = {expect("a4 SELECT \"Drafts\""), send("a4 OK [UIDNEXT 10]")};
  // Searches for marked messages other than the given ones. "* SEARCH" without numbers means that
  // there are none.
  const Script nothing_else = {expect("a5 UID SEARCH DELETED NOT UID 3:5,9"), send("* SEARCH"), send("a5 OK")};
  const Script marked = {expect("a6 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a6 OK")};
  // With UIDPLUS both searches are left out, as UID EXPUNGE can't touch other messages. If 2 and 7
  // are marked at the start, not even a STORE is sent. If 7 gets marked between the two searches,
  // the client removes its own marks with -FLAGS and reports the refusal; otherwise the next
  // EXPUNGE by another client would delete these messages after the user was told they had been
  // left alone.
  const std::vector<Case> cases = {
      {"UIDPLUS: exactly these by UID EXPUNGE", kUidplusOnly,
       selected + Script{expect("a5 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a5 OK"),
                         expect("a6 UID EXPUNGE 3:5,9"), send("a6 OK")},
       "ok", {"SELECT", "UID STORE", "UID EXPUNGE"}},
      {"no UIDPLUS, nothing else marked: marked, looked at again, expunged", kMoveOnly,
       selected + nothing_else + marked +
           Script{expect("a7 UID SEARCH DELETED NOT UID 3:5,9"), send("* SEARCH"), send("a7 OK"), expect("a8 EXPUNGE"),
                  send("* 3 EXPUNGE"), send("a8 OK")},
       "ok", {"SELECT", "UID SEARCH", "UID STORE", "UID SEARCH", "EXPUNGE"}},
      {"another message marked already: nothing is changed", kMoveOnly,
       selected + Script{expect("a5 UID SEARCH DELETED NOT UID 3:5,9"), send("* SEARCH 2 7"), send("a5 OK")},
       unsafe, {"SELECT", "UID SEARCH"}},
      {"another one marked meanwhile: the marks are taken back", kMoveOnly,
       selected + nothing_else + marked +
           Script{expect("a7 UID SEARCH DELETED NOT UID 3:5,9"), send("* SEARCH 7"), send("a7 OK"),
                  expect("a8 UID STORE 3:5,9 -FLAGS.SILENT (\\Deleted)"), send("a8 OK")},
       unsafe, {"SELECT", "UID SEARCH", "UID STORE", "UID SEARCH", "UID STORE"}},
      {"a refused mark expunges nothing", kMoveOnly, selected + nothing_else +
           Script{expect("a6 UID STORE 3:5,9 +FLAGS.SILENT (\\Deleted)"), send("a6 NO [OVERQUOTA] full")},
       "The server refused: [OVERQUOTA] full", {"SELECT", "UID SEARCH", "UID STORE"}},
      {"a drop at the expunge is not retried", kMoveOnly,
       selected + nothing_else + marked +
           Script{expect("a7 UID SEARCH DELETED NOT UID 3:5,9"), send("* SEARCH"), send("a7 OK"), expect("a8 EXPUNGE"),
                  close()},
       "Lost the connection to the mail server.", {"SELECT", "UID SEARCH", "UID STORE", "UID SEARCH", "EXPUNGE"}},
  };
  for (const auto& c : cases) {
    auto o = run_on({signed_in(c.capabilities) + c.conversation},
                    [&](ImapClient& client) { return client.delete_messages_alone({9, 3, 4, 5}, "Drafts"); });
    EXPECT_EQ(o.result, c.expected) << c.name;
    EXPECT_EQ(o.labels, c.labels) << c.name;
    EXPECT_EQ(o.problems, std::vector<std::string>{}) << c.name;
  }
}

// Follows APPEND through its two halves: the command line with the message's length, then the
// bytes once the server has sent "+". The server may refuse at either point, and the two must
// leave the connection usable.
TEST(AppendMessage, CommandFlagsAndTheNewUid) {
  struct Case {
    const char* name;
    std::string folder, message;
    bool seen, draft;
    Script conversation;  // after the sign-in
    std::string expected;
  };
  // The quoted folder name gets backslashes before quotes and backslashes, and CR and LF turn into
  // one space each, hence the two spaces before the closing quote; a raw line break would end the
  // command early. From the UID set 7:9 the first is taken. An APPENDUID with no UID in it gives
  // "no uid" rather than an error, and an empty message is still announced, as {0}.
  const std::vector<Case> cases = {
      {"no flags", "Sent", "Hi", false, false,
       {expect("a4 APPEND \"Sent\" {2}"), send("+ go ahead"), expect("Hi"), send("a4 OK [APPENDUID 385 395] Saved")},
       "uid 395"},
      {"seen", "Sent", "Hi", true, false,
       {expect("a4 APPEND \"Sent\" (\\Seen) {2}"), send("+ go"), expect("Hi"), send("* 3 EXISTS"), send("a4 OK")},
       "no uid"},
      {"seen and draft; a name that needs escaping", "My \"Drafts\"\\x\r\n", "Hi", true, true,
       {expect("a4 APPEND \"My \\\"Drafts\\\"\\\\x  \" (\\Seen \\Draft) {2}"), send("+ go"), expect("Hi"),
        send("a4 OK [APPENDUID 1 7:9]")},
       "uid 7"},
      {"refused before the message: its bytes are not sent", "Nope", "Hi", false, false,
       {expect("a4 APPEND \"Nope\" {2}"), send("a4 NO [TRYCREATE] no such folder"), expect("a5 NOOP"), send("a5 OK")},
       "The server refused: [TRYCREATE] no such folder"},
      {"refused after the message", "Sent", "Hi", false, false,
       {expect("a4 APPEND \"Sent\" {2}"), send("+ go"), expect("Hi"), send("a4 NO [OVERQUOTA] full")},
       "The server refused: [OVERQUOTA] full"},
      {"an empty message", "Sent", "", false, false,
       {expect("a4 APPEND \"Sent\" {0}"), send("+ go"), expect(""), send("a4 OK [APPENDUID 3 ]")}, "no uid"},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {signed_in() + c.conversation});
    auto client = rig.client(server.port());
    EXPECT_EQ(shown(rig.run(client->append_message(c.folder, c.message, c.seen, c.draft))), c.expected) << c.name;
    // After a refusal before "+" the two bytes of the message must not follow.
    if (c.expected.starts_with("The server refused: [TRYCREATE]")) {
      // The connection is still in step: the next command is the next line the server reads.
      auto noop = rig.run(client->command_for_tool("NOOP", "NOOP"));
      // Had "Hi" been sent anyway, the server would have read it in place of a5 NOOP and the
      // script would not have matched.
      EXPECT_TRUE(noop.has_value()) << c.name;
    }
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// The connection breaks after the whole message went out: the server may have stored it. The
// retry looks for it before sending it again, and never stores it twice.
// An IMAP date-time `offset` seconds from now, in UTC.
std::string imap_date_time(std::int64_t offset) {
  // Tests pass a negative offset for a date in the past: -60 is a minute ago, -86400 a day ago.
  // The date is worked out from the current time, because the client compares it with its own
  // clock; a fixed date would grow too old.
  const std::time_t t = static_cast<std::time_t>(core::now().seconds + offset);
  std::tm tm{};
  // UTC is used to match the fixed +0000 in the format; local time would shift the date by the
  // zone's offset.
  gmtime_r(&t, &tm);
  char buf[40];
  // The result has 26 characters, such as "05-Mar-2024 07:08:09 +0000", and fits into the buffer
  // with its final zero.
  std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S +0000", &tm);
  return buf;
}

// A lost completion after the whole message went out: the retry looks for the stored copy by
// Message-ID, then size or internal date, and sends the message again only when none is there.
TEST(AppendMessage, RetryAfterALostCompletionLooksForTheStoredCopy) {
  // The subject holds two raw UTF-8 bytes for one letter. Such a header is what a server may
  // rewrite when storing, so the stored size can differ from the one sent.
  const std::string message = "Message-ID: <m1@example.com>\r\nSubject: Caf\xc3\xa9\r\n\r\nHi";
  // Counted in bytes, as the literal's length must be: 50 here, with the accented letter counting
  // twice.
  const std::string size = std::to_string(message.size());
  // Has no Message-ID, so a stored copy couldn't be found again.
  const std::string no_id = "Subject: x\r\n\r\nHi";
  // The server reads the message line by line, so its header lines, the blank line and the body
  // are expected one at a time. No completion follows: each case adds its own way of losing it.
  const Script sent = {expect("a5 APPEND \"Sent\" (\\Seen) {" + size + "}"), send("+ go"),
                       expect("Message-ID: <m1@example.com>"), expect("Subject: Caf\xc3\xa9"), expect(""), expect("Hi")};
  // The first two commands on the new connection. The retry has to select "Sent" in order to
  // search it, whereas APPEND itself names its folder and needs no selection.
  const auto search = Script{expect("a4 SELECT \"Sent\""), send("a4 OK [UIDNEXT 1]"),
                             expect("a5 UID SEARCH HEADER Message-ID \"<m1@example.com>\"")};
  // An earlier message with the same Message-ID, as a saved draft may leave behind. It is 90 bytes
  // long and a day old, so it matches neither by size nor by date and must not be taken for the
  // new one.
  const std::string old_copy = "RFC822.SIZE 90 INTERNALDATE \"" + imap_date_time(-86400) + "\"";
  // The search has left "Sent" selected. Before headers of INBOX are read the client has to select
  // it again, or it would fetch from the wrong folder.
  const Script back_in_inbox = {expect("a7 SELECT \"INBOX\""), send("a7 OK [UIDNEXT 1]"),
                                expect("a8 FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"),
                                send("a8 OK")};
  struct Case {
    const char* name;
    std::string message;
    std::vector<Script> scripts;  // the first after SELECT of INBOX (a4)
    std::string expected;
    std::vector<std::string> labels;  // after the first sign-in and SELECT
  };
  // The copy found by date is 52 bytes instead of 50 but a minute old; the one found by size is
  // dated a day back but has exactly 50. Either sign is enough. With just the old copy there, the
  // message is sent again and becomes 78. Without a Message-ID the client can't find out, so it
  // reports the lost connection rather than risk a second copy. Lost before "+", no bytes of the
  // message have gone out, so the retry needs no search.
  const std::vector<Case> cases = {
      {"stored with its 8-bit header rewritten: found by its internal date", message,
       {sent + Script{close()},
        signed_in() + search +
            Script{send("* SEARCH 41 77"), send("a5 OK"), expect("a6 UID FETCH 41,77 (UID RFC822.SIZE INTERNALDATE)"),
                   // an older version of the same message, and the one just stored, two bytes longer
                   send("* 1 FETCH (UID 41 " + old_copy + ")"),
                   send("* 2 FETCH (UID 77 RFC822.SIZE " + std::to_string(message.size() + 2) + " INTERNALDATE \"" +
                        imap_date_time(-60) + "\")"),
                   send("a6 OK")} +
            back_in_inbox},
       "uid 77",
       {"APPEND", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "UID SEARCH", "UID FETCH", "SELECT",
        "FETCH"}},
      {"stored by a server whose clock is a day behind: found by its size", message,
       {sent + Script{close()},
        signed_in() + search +
            Script{send("* SEARCH 41 77"), send("a5 OK"), expect("a6 UID FETCH 41,77 (UID RFC822.SIZE INTERNALDATE)"),
                   send("* 2 FETCH (UID 77 RFC822.SIZE " + size + " INTERNALDATE \"" + imap_date_time(-86400) + "\")"),
                   send("* 1 FETCH (UID 41 " + old_copy + ")"), send("a6 OK")} +
            back_in_inbox},
       "uid 77",
       {"APPEND", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "UID SEARCH", "UID FETCH", "SELECT",
        "FETCH"}},
      {"not stored: sent again", message,
       {sent + Script{stall()},
        signed_in() + search +
            Script{send("* SEARCH 41"), send("a5 OK"), expect("a6 UID FETCH 41 (UID RFC822.SIZE INTERNALDATE)"),
                   send("* 1 FETCH (UID 41 " + old_copy + ")"), send("a6 OK"),
                   expect("a7 APPEND \"Sent\" (\\Seen) {" + size + "}"), send("+ go"),
                   expect("Message-ID: <m1@example.com>"), expect("Subject: Caf\xc3\xa9"), expect(""), expect("Hi"),
                   send("a7 OK [APPENDUID 5 78] Saved"), expect("a8 SELECT \"INBOX\""), send("a8 OK [UIDNEXT 1]"),
                   expect("a9 FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"),
                   send("a9 OK")}},
       "uid 78",
       {"APPEND", "no answer in 30 s", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "SELECT", "UID SEARCH",
        "UID FETCH", "APPEND", "SELECT", "FETCH"}},
      {"no Message-ID to look for: not sent again", no_id,
       {Script{expect("a5 APPEND \"Sent\" (\\Seen) {" + std::to_string(no_id.size()) + "}"), send("+ go"), expect("Subject: x"), expect(""),
               expect("Hi"), close()}},
       "Lost the connection to the mail server.", {"APPEND"}},
      {"lost before the go-ahead: simply sent again", message,
       {Script{expect("a5 APPEND \"Sent\" (\\Seen) {" + size + "}"), close()},
        signed_in() + Script{expect("a4 APPEND \"Sent\" (\\Seen) {" + size + "}"),
                             send("+ go"), expect("Message-ID: <m1@example.com>"), expect("Subject: Caf\xc3\xa9"), expect(""),
                             expect("Hi"), send("a4 OK [APPENDUID 5 79] Saved"), expect("a5 SELECT \"INBOX\""),
                             send("a5 OK [UIDNEXT 1]"),
                             expect("a6 FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"),
                             send("a6 OK")}},
       "uid 79", {"APPEND", "reconnecting", "LOGIN", "CAPABILITY", "NOOP", "APPEND", "SELECT", "FETCH"}},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    std::vector<Script> scripts = c.scripts;
    // The scripts in the table start after the folder was selected, so the sign-in and SELECT are
    // put in front of the first one. The later scripts already contain their own sign-in.
    scripts[0] = signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")} + scripts[0];
    FakeImapServer server(rig.rt.executor(), scripts);
    auto client = rig.client(server.port());
    ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value()) << c.name;
    EXPECT_EQ(shown(rig.run(client->append_message("Sent", c.message, true, false))), c.expected) << c.name;
    // With a single script there is no connection left to answer another command. In the other
    // cases this fetch shows that the client still treats INBOX as its folder after the retry.
    if (c.scripts.size() > 1) {
      EXPECT_TRUE(rig.run(client->fetch_newest_headers(1, 1)).has_value()) << c.name;
    }
    auto labels = log_labels(*client);
    // Drops LOGIN, CAPABILITY, NOOP and the SELECT of INBOX, one label more than run_on does.
    labels.erase(labels.begin(), labels.begin() + 4);
    EXPECT_EQ(labels, c.labels) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
