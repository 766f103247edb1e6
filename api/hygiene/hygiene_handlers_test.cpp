/*
 * Runs the hygiene commands by name with JSON arguments and checks the answer, the rows left in
 * the database and the accounts announced as changed. One fixture serves the day count, its file
 * and the waiting list; the other seeds six messages for blocking, muting and their undo. Tokens
 * are mostly handed back to the undo exactly as they were answered, so their JSON is checked in
 * both directions. Failures in the store are provoked with SQL triggers that abort an update. The
 * tests count on changed() giving only what was announced since it was last called.
 */
#include "api/hygiene/hygiene_handlers.hpp"

#include <gtest/gtest.h>

#include "api/hygiene/hygiene_test_rig.hpp"
#include "core/time.hpp"
#include "records/settings_io.hpp"
#include "store/changes/pending_actions.hpp"

namespace qm::api {
namespace {

using testing::both_accounts;

class Hygiene : public testing::HygieneRig {
 protected:
  // Has to name the file the handler writes: the tests read it back, and one of them puts an
  // obstacle in its place.
  std::filesystem::path hygiene_file() { return temp.path() / "data" / "hygiene.json"; }
};

// The cases share one store and build on each other: the three refused inputs expect 14 because
// 1000 was clamped to 14 just before them. Moving a row changes what the later ones must expect.
TEST_F(Hygiene, TheDayCountIsClampedStoredAndWrittenWhole) {
  const struct {
    const char* args;
    const char* answer;  // of settings.setHygiene
    unsigned days;       // in force afterwards
  } cases[] = {
      {R"({"waitingOnDays":5})", "null", 5},
      {R"({"waitingOnDays":0})", "null", 1},
      {R"({"waitingOnDays":1})", "null", 1},
      {R"({"waitingOnDays":14})", "null", 14},
      {R"({"waitingOnDays":15})", "null", 14},
      {R"({"waitingOnDays":1000})", "null", 14},
      {R"({"waitingOnDays":-1})", "error: settings.setHygiene: ", 14},
      {R"({"waitingOnDays":2.5})", "error: settings.setHygiene: ", 14},
      {"{}", "error: settings.setHygiene: missing field `waitingOnDays`", 14},
  };
  for (const auto& c : cases) {
    const std::string got = answer("settings.setHygiene", c.args);
    // Only the start is compared, so a refused case can leave out the parser's own wording.
    EXPECT_EQ(got.substr(0, std::string_view(c.answer).size()), c.answer) << c.args << " -> " << got;
    EXPECT_EQ(db().waiting_on_days(), c.days) << c.args;
    EXPECT_EQ(answer("settings.hygiene"), R"({"waitingOnDays":)" + std::to_string(c.days) + "}") << c.args;
    // Also checked after a refused input, when the file must still hold the last accepted count.
    EXPECT_EQ(store::testing::file_bytes(hygiene_file()),
              "{\n  \"waitingOnDays\": " + std::to_string(c.days) + "\n}")
        << c.args;
    // A refused input never reaches the announcement, so its list must be empty.
    EXPECT_EQ(changed(), std::string(c.answer) == "null" ? both_accounts : std::vector<std::string>{}) << c.args;
  }
  // Replaced through a temporary file that never stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(temp.path() / "data"))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(Hygiene, AFileThatCantBeWrittenIsReportedAndTheNewCountStaysInForce) {
  // A directory that isn't empty stands at the file's own path, so the finished temporary file
  // can't take its place.
  std::filesystem::create_directories(hygiene_file() / "in the way");
  const std::string got = answer("settings.setHygiene", R"({"waitingOnDays":9})");
  EXPECT_EQ(got.rfind("error: Settings couldn't be saved: ", 0), 0u) << got;
  EXPECT_EQ(db().waiting_on_days(), 9u);
  // The count is set before the write and the announcement comes after it; a failed write returns
  // in between.
  EXPECT_TRUE(changed().empty());
}

// Without a file path the handler skips the write and still answers null, so a missing path is no
// error.
TEST(HygieneInMemory, TheDayCountLivesOnlyInTheStore) {
  runtime::Runtime rt{1};
  auto core = testing::open_core();
  ASSERT_TRUE(core);
  ASSERT_EQ(testing::call(rt, core, "settings.setHygiene", R"({"waitingOnDays":6})"), "null");
  EXPECT_EQ(testing::call(rt, core, "settings.hygiene"), R"({"waitingOnDays":6})");
  EXPECT_FALSE(core->hygiene_file_path());
}

TEST_F(Hygiene, StoppingWaitingListsOnlyTheWaitingSentMessagesAndRestoreMarksThemAgain) {
  // The source starts as "rules" so that a change made by the command, which writes "user", shows
  // in the flags below.
  const auto waiting = [](store::Message& m) {
    m.expectsReply = true;
    m.expectsReplySource = "rules";
  };
  add("A1/Sent#1", "T1", 1, "me@example.com", waiting);
  add("A1/INBOX#2", "T1", 2, "ann@example.com", waiting);  // received: never touched
  add("A1/Sent#3", "T1", 3, "me@example.com");             // sent, not waiting
  add("A1/Sent#4", "T2", 4, "me@example.com", waiting);
  add("A1/Sent#5", "T3", 5, "me@example.com", waiting);  // another conversation

  // An empty list skips the store call but still announces, unlike an error, which returns early.
  EXPECT_EQ(answer("waiting.stop", R"({"threadIds":[]})"), R"({"rowIds":[]})");
  EXPECT_EQ(changed(), both_accounts);
  EXPECT_EQ(answer("waiting.stop", R"({"threadIds":["T-none"]})"), R"({"rowIds":[]})");
  // Drops the announcement of the call above, so the next check sees only its own.
  changed();

  const std::string token = answer("waiting.stop", R"({"threadIds":["T1","T2"]})");
  // T1 gives one row of its three: the received message and the sent one that isn't waiting are
  // left out.
  EXPECT_EQ(token, R"({"rowIds":["A1/Sent#1","A1/Sent#4"]})");
  EXPECT_EQ(changed(), both_accounts);
  const std::string flags = "SELECT id, expectsReply, expectsReplySource FROM message ORDER BY id";
  // Stopping writes 0 and "user" instead of clearing the columns; the message that never had a
  // mark keeps its nulls, shown as "-".
  EXPECT_EQ(text(flags),
            "A1/INBOX#2,1,rules A1/Sent#1,0,user A1/Sent#3,-,- A1/Sent#4,0,user A1/Sent#5,1,rules");

  EXPECT_EQ(answer("waiting.restore", token), "null");
  // Restoring sets the flag to 1 again but leaves the source at "user": the earlier "rules" isn't
  // brought back.
  EXPECT_EQ(text(flags),
            "A1/INBOX#2,1,rules A1/Sent#1,1,user A1/Sent#3,-,- A1/Sent#4,1,user A1/Sent#5,1,rules");
  // A token may outlive its messages: an id without a row is passed over, not reported.
  EXPECT_EQ(answer("waiting.restore", R"({"rowIds":["gone"]})"), "null");
}

TEST_F(Hygiene, ManyThousandConversationIdsAreAskedAboutInRuns) {
  // The only real conversation comes after 100,000 unknown ids, so it is found only if the last
  // run is asked about too. SQLite limits the parameters of one statement, which is why a list
  // this long can't be bound at once.
  add("A1/Sent#1", "T1", 1, "me@example.com", [](store::Message& m) { m.expectsReply = true; });
  std::string ids = R"({"threadIds":[)";
  for (int i = 0; i < 100'000; ++i) ids += "\"X" + std::to_string(i) + "\",";
  ids += R"("T1"]})";
  EXPECT_EQ(answer("waiting.stop", ids), R"({"rowIds":["A1/Sent#1"]})");
  const std::string silence = answer("triage.mute", ids);
  // The token repeats all the ids it was given, so a failure prints just its first 200 characters.
  EXPECT_NE(silence.find(R"("kind":"mute")"), std::string::npos) << silence.substr(0, 200);
}

// ---- Blocking and muting ----

class Silence : public testing::HygieneRig {
 protected:
  void SetUp() override {
    HygieneRig::SetUp();
    // T1 and T2 from Bob (written differently), T3 only the user's own, T4 from Carol.
    add("A1/INBOX#1", "T1", 1, "Bob@Example.com");
    // The user's own message in T1 must not make the user its correspondent: Bob is still the one
    // blocked.
    add("A1/INBOX#2", "T1", 2, "me@example.com");
    add("A1/INBOX#3", "T2", 3, "bob@example.com");
    // Capitals on purpose: the user's own address has to be recognised whatever its case.
    add("A1/INBOX#4", "T3", 4, "ME@example.com");
    add("A1/INBOX#5", "T4", 5, "carol@example.com");
    // Not in the Inbox, so a move from there leaves it alone: muting T4 lists only A1/INBOX#5.
    add("A1/Sent#6", "T4", 6, "me@example.com");
  }
  std::string blocked() { return text("SELECT address, createdAt FROM blockedSender ORDER BY address"); }
  // Messages without a pending action are left out, so an empty text means no move is waiting.
  std::string pending() { return text("SELECT id, pendingAction FROM message WHERE pendingAction IS NOT NULL ORDER BY id"); }
  std::string muted() { return text("SELECT threadID, muted FROM threadState ORDER BY threadID"); }
};

TEST_F(Silence, BlockingCollectsEachCorrespondentOnceAndNeverTheUser) {
  const std::string token = answer("triage.block", R"({"threadIds":["T1","T2","T3","T-none"],"from":{"kind":"inbox"}})");
  EXPECT_EQ(token,
            R"({"addresses":["bob@example.com"],"kind":"block","moved":{"count":3,)"
            R"("description":"Moved 3 conversations to Trash","folderName":null,"kind":"trash",)"
            R"("rowIds":["A1/INBOX#1","A1/INBOX#2","A1/INBOX#3","A1/INBOX#4"]},"threadIds":["T1","T2","T3","T-none"]})");
  EXPECT_EQ(blocked(), "bob@example.com," + std::to_string(testing::now_ms));
  EXPECT_EQ(pending(), "A1/INBOX#1,trash A1/INBOX#2,trash A1/INBOX#3,trash A1/INBOX#4,trash");

  ASSERT_EQ(answer("triage.undoSilence", token), "null");
  EXPECT_EQ(blocked(), "");
  EXPECT_EQ(pending(), "");
}

// The token's count and sentence tell the conversations that went to the Trash, not the ids
// the command was given.
TEST_F(Silence, BlockingCountsTheConversationsThatMoved) {
  // With T2 left out of the move, the first case counts T1, T3 and T4: five ids, 3 moved. T1 given
  // twice has two messages but is one conversation, so it counts 1.
  exec("UPDATE message SET pendingAction = 'archive' WHERE id = 'A1/INBOX#3'");  // T2 is on its way already
  const struct {
    const char* ids;
    const char* moved;  // count and description
  } cases[] = {
      {R"(["T1","T2","T3","T4","T-none"])", R"("count":3,"description":"Moved 3 conversations to Trash")"},
      {R"(["T1","T1"])", R"("count":1,"description":"Moved 1 conversation to Trash")"},
      {R"(["T2","T-none"])", R"("count":0,"description":"Moved 0 conversations to Trash")"},
      {"[]", R"("count":0,"description":"Moved 0 conversations to Trash")"},
  };
  for (const auto& c : cases) {
    const std::string token = answer("triage.block", std::string(R"({"from":{"kind":"inbox"},"threadIds":)") + c.ids + "}");
    EXPECT_NE(token.find(c.moved), std::string::npos) << c.ids << " -> " << token;
    // Puts the messages back for the next case. It must also work when nothing moved: blocking T2
    // still blocks Bob, though the token's move is empty.
    ASSERT_EQ(answer("triage.undoSilence", token), "null") << c.ids;
  }
}

TEST_F(Silence, UndoingABlockKeepsSendersThatWereBlockedBefore) {
  // Given with a capitalised name but stored in lower case, as the check after the undo shows.
  ASSERT_EQ(answer("senders.setBlocked", R"({"addresses":["CAROL@example.com"],"blocked":true})"), "null");
  EXPECT_TRUE(changed().empty()) << "blocking by address moves nothing and announces nothing";
  const std::string token = answer("triage.block", R"({"threadIds":["T4","T2"],"from":{"kind":"inbox"}})");
  // Carol was blocked already, so the token names Bob alone and the undo can't unblock her.
  EXPECT_NE(token.find(R"("addresses":["bob@example.com"])"), std::string::npos) << token;
  ASSERT_EQ(answer("triage.undoSilence", token), "null");
  EXPECT_EQ(blocked(), "carol@example.com," + std::to_string(testing::now_ms));
  // Unblocking an address that was never blocked is no error.
  ASSERT_EQ(answer("senders.setBlocked", R"({"addresses":["carol@example.com","never@example.com"],"blocked":false})"),
            "null");
  EXPECT_EQ(blocked(), "");
}

TEST_F(Silence, MutingArchivesAndItsUndoUnmutes) {
  // The conversation already has a state row: muting must change that row and keep its pin, not
  // replace it.
  exec("INSERT INTO threadState (threadID, pinnedAt) VALUES ('T4', 7)");
  const std::string token = answer("triage.mute", R"({"threadIds":["T4"],"from":{"kind":"inbox"}})");
  EXPECT_EQ(token, R"({"addresses":[],"kind":"mute","moved":{"count":1,"description":"Archived 1 conversation",)"
                   R"("folderName":null,"kind":"archive","rowIds":["A1/INBOX#5"]},"threadIds":["T4"]})");
  EXPECT_EQ(text("SELECT threadID, muted, pinnedAt FROM threadState"), "T4,1,7");
  EXPECT_EQ(pending(), "A1/INBOX#5,archive");
  ASSERT_EQ(answer("triage.undoSilence", token), "null");
  // Unmuting sets the flag to 0 and keeps the row, since the pin lives there too.
  EXPECT_EQ(text("SELECT threadID, muted, pinnedAt FROM threadState"), "T4,0,7");
  EXPECT_EQ(pending(), "");
}

// A conversation the server has already moved comes back to the Inbox as new mail, which is
// filed by the marks in force then: the undo lifts the mute or the block before it takes the
// move back. A trigger notes the marks at the moment each message's move is taken back; once
// the undo itself fails, the marks stay as they were.
TEST_F(Silence, AnUndoLiftsItsMarkBeforeTheMoveIsTakenBackAndKeepsItWhenTheUndoFails) {
  const struct {
    const char* command;
    const char* thread;
    const char* row;
    bool undo_fails;
    const char* seen_at_undo;  // row, muted, blocked as the move was taken back
    const char* marks_after;   // muted conversations and blocked senders afterwards
  } cases[] = {
      {"triage.mute", "T4", "A1/INBOX#5", false, "A1/INBOX#5,0,0", "-|-"},
      {"triage.block", "T2", "A1/INBOX#3", false, "A1/INBOX#3,0,0", "-|-"},
      {"triage.mute", "T4", "A1/INBOX#5", true, "", "T4|-"},
      {"triage.block", "T2", "A1/INBOX#3", true, "", "-|bob@example.com"},
  };
  exec("CREATE TABLE seenAtUndo (id TEXT, muted INTEGER, blocked INTEGER)");
  // Fires only when a row leaves 'moved'. The set-up's own update, from 'archive' or 'trash' to
  // 'moved', is therefore not noted.
  exec("CREATE TRIGGER note_undo AFTER UPDATE OF pendingAction ON message WHEN old.pendingAction = 'moved' BEGIN "
       "INSERT INTO seenAtUndo SELECT new.id, (SELECT COUNT(*) FROM threadState WHERE threadID = new.threadID AND "
       "muted = 1), (SELECT COUNT(*) FROM blockedSender WHERE address = lower(new.fromAddress)); END");
  for (const auto& c : cases) {
    const std::string label = std::string(c.command) + (c.undo_fails ? ", undo fails" : "");
    const std::string token = answer(c.command, std::string(R"({"from":{"kind":"inbox"},"threadIds":[")") + c.thread + R"("]})");
    ASSERT_NE(token.find(c.row), std::string::npos) << label << ": " << token;
    // The server has carried the move out.
    exec(std::string("UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Archive' WHERE id = '") + c.row + "'");
    // Created only after the row was set to 'moved', because this trigger aborts any update of
    // pendingAction, the set-up's included.
    if (c.undo_fails)
      exec("CREATE TRIGGER no_undo BEFORE UPDATE OF pendingAction ON message BEGIN SELECT RAISE(ABORT, 'no undo'); END");
    const std::string got = answer("triage.undoSilence", token);
    if (c.undo_fails)
      EXPECT_EQ(got.rfind("error: The mail database couldn't be read: ", 0), 0u) << label << ": " << got;
    else
      EXPECT_EQ(got, "null") << label;
    // Empty when the undo fails: the update is aborted before the noting trigger can run.
    EXPECT_EQ(text("SELECT * FROM seenAtUndo"), c.seen_at_undo) << label;
    // group_concat over no rows is null, shown as "-", so "-|-" means nobody is muted or blocked.
    EXPECT_EQ(text("SELECT group_concat(threadID) FROM threadState WHERE muted = 1") + "|" +
                  text("SELECT group_concat(address) FROM blockedSender"),
              c.marks_after)
        << label;
    // Each case starts from the same store.
    exec("DROP TRIGGER IF EXISTS no_undo");
    // Needs no_undo dropped first, or this update would be aborted as well.
    exec("UPDATE message SET pendingAction = NULL, pendingSince = NULL, movedToFolder = NULL");
    exec("DELETE FROM blockedSender");
    exec("UPDATE threadState SET muted = 0");
    // Has to follow the reset of pendingAction: after a failed undo the row is still 'moved', so
    // that reset itself adds a note.
    exec("DELETE FROM seenAtUndo");
  }
}

// A mute or block can be taken back for as long as the store keeps the trace of its move: the
// server's move stays undoable while the sync worker keeps the trace (an hour), then the worker's
// housekeeping deletes it. A late undo then says so and leaves the mark, rather than answering
// as if it had worked while the messages stay in Archive or Trash.
TEST_F(Silence, AnUndoWorksWhileTheMovesTraceIsKeptAndSaysWhenItIsTooLate) {
  const struct {
    const char* command;
    const char* thread;
    const char* row;
    std::int64_t minutes;  // from the server's move to the worker's housekeeping and the undo
    const char* answer;
    const char* marks_after;  // muted conversations and blocked senders afterwards
    const char* row_after;    // the message's pending action afterwards, "gone" without a row
  } cases[] = {
      {"triage.mute", "T4", "A1/INBOX#5", 59, "null", "-|-", "restore"},
      {"triage.block", "T2", "A1/INBOX#3", 59, "null", "-|-", "restore"},
      {"triage.mute", "T4", "A1/INBOX#5", 61, "error: It's too late to undo this: those messages can no longer be brought back.", "T4|-", "gone"},
      {"triage.block", "T2", "A1/INBOX#3", 61, "error: It's too late to undo this: those messages can no longer be brought back.", "-|bob@example.com", "gone"},
  };
  // For each conversation the 59-minute case must come before the 61-minute one, which deletes the
  // message both rely on.
  for (const auto& c : cases) {
    const std::string label = std::string(c.command) + " undone " + std::to_string(c.minutes) + " minutes on";
    const std::string token = answer(c.command, std::string(R"({"from":{"kind":"inbox"},"threadIds":[")") + c.thread + R"("]})");
    ASSERT_NE(token.find(c.row), std::string::npos) << label << ": " << token;
    // The server has carried the move out now; the worker's housekeeping runs `minutes` later.
    exec(std::string("UPDATE message SET pendingAction = 'moved', pendingSince = ") + std::to_string(testing::now_ms) +
         ", movedToFolder = 'A1/Archive' WHERE id = '" + c.row + "'");
    // The housekeeping deletes what was settled before `later` minus an hour. At 59 minutes that
    // limit is one minute before the move, so the trace stays; at 61 it is one minute after, so
    // the trace goes.
    const std::int64_t later = testing::now_ms + c.minutes * 60'000;
    ASSERT_TRUE(store::purge_settled_actions(db(), "A1", *core::instant_from_ms(later - 3'600'000))) << label;
    // Drops what the mute or block announced, so the check below sees the undo alone.
    changed();
    EXPECT_EQ(answer("triage.undoSilence", token), c.answer) << label;
    EXPECT_EQ(text("SELECT group_concat(threadID) FROM threadState WHERE muted = 1") + "|" +
                  text("SELECT group_concat(address) FROM blockedSender"),
              c.marks_after)
        << label;
    const std::string row = text(std::string("SELECT pendingAction FROM message WHERE id = '") + c.row + "'");
    // A deleted row gives an empty text, while a null action would show as "-", so the two can't
    // be confused.
    EXPECT_EQ(row.empty() ? "gone" : row, c.row_after) << label;
    if (std::string_view(c.answer) != "null") {
      EXPECT_TRUE(changed().empty()) << label << ": nothing changed, nothing announced";
    }
    // Each case starts from the same marks (a deleted trace's conversation isn't used again).
    exec("UPDATE message SET pendingAction = NULL, pendingSince = NULL, movedToFolder = NULL");
    exec("DELETE FROM blockedSender");
    exec("UPDATE threadState SET muted = 0");
  }
}

TEST_F(Silence, AFailedMoveTakesBackOnlyThisCallsMarks) {
  // One mark of each kind exists beforehand; the commands below add Bob and T1 to them and must
  // take back just those.
  exec("INSERT INTO blockedSender (address, createdAt) VALUES ('carol@example.com', 1)");
  exec("INSERT INTO threadState (threadID, muted) VALUES ('T2', 1)");
  // The marks are written before the move, so aborting the move's update leaves them to be taken
  // back.
  exec("CREATE TRIGGER no_moves BEFORE UPDATE OF pendingAction ON message BEGIN SELECT RAISE(ABORT, 'no moves'); END");
  const std::string muting = answer("triage.mute", R"({"threadIds":["T1","T2"],"from":{"kind":"inbox"}})");
  EXPECT_EQ(muting.rfind("error: The mail database couldn't be read: ", 0), 0u) << muting;
  // T1 keeps a row with the flag at 0, and T2 stays muted because this call didn't mute it.
  EXPECT_EQ(muted(), "T1,0 T2,1");
  const std::string blocking = answer("triage.block", R"({"threadIds":["T1","T4"],"from":{"kind":"inbox"}})");
  EXPECT_EQ(blocking.rfind("error: The mail database couldn't be read: ", 0), 0u) << blocking;
  // Carol's time is still 1, so her row was neither rewritten nor removed and added again.
  EXPECT_EQ(blocked(), "carol@example.com,1");
}

TEST_F(Silence, AnUndoOfAnotherKindOnlyTakesTheMoveBack) {
  const std::string token = answer("triage.block", R"({"threadIds":["T2"],"from":{"kind":"inbox"}})");
  std::string other = token;
  // The search includes the value because the move inside the token has a "kind" of its own; 14 is
  // the length of the text replaced.
  other.replace(other.find(R"("kind":"block")"), 14, R"("kind":"Block")");
  ASSERT_EQ(answer("triage.undoSilence", other), "null");
  EXPECT_EQ(pending(), "");
  // The kind is compared exactly, so "Block" matches neither branch: no mark is touched, and the
  // sender stays blocked though the message is back.
  EXPECT_EQ(blocked(), "bob@example.com," + std::to_string(testing::now_ms));
}

}  // namespace
}  // namespace qm::api
