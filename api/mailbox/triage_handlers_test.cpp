#include "api/mailbox/triage_handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "api/queued_job.hpp"
#include "api/test_support.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/records/test_support.hpp"

namespace qm::api {
namespace {

using namespace std::chrono_literals;
using testing::call;

constexpr std::int64_t now_ms = 1'700'000'000'000;

// Two accounts (A1 is me@example.com, A2 other@example.com) with every folder role, on a
// store whose wall clock stands at now_ms, and an ApiCore whose clock the test drives.
// Conversations:
//   T1  A1 inbox: Ann (older), me (newest)                  T2  A1 inbox: me, me
//   T3  A1 inbox + A1 Sent + A1 Drafts (newest in Sent)     T4  A1 Archive
//   T5  A1 inbox + A1 Trash                                 T6  A2 inbox
//   T7  A1 inbox, already pending "trash"
class Triage : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    options.clock = clock;
    auto opened = ApiCore::open(TestMode{}, temp.path() / "data", temp.path() / "Downloads", nullptr, SyncSettings{},
                                std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms); });
    ASSERT_TRUE(testing::add_account(db(), "A1", "Me@Example.com", 0));
    ASSERT_TRUE(testing::add_account(db(), "A2", "other@example.com", 1));
    exec("INSERT INTO folder (id, accountID, name, role) VALUES "
         "('A1/INBOX', 'A1', 'INBOX', 'inbox'), ('A1/Archive', 'A1', 'Archive', 'archive'), "
         "('A1/Trash', 'A1', 'Trash', 'trash'), ('A1/Sent', 'A1', 'Sent', 'sent'), "
         "('A1/Drafts', 'A1', 'Drafts', 'drafts'), ('A1/Work', 'A1', 'Work', 'other'), "
         "('A1/Odd', 'A1', 'Odd', 'no such role'), ('A2/INBOX', 'A2', 'INBOX', 'inbox')");
    add("A1/INBOX#1", "T1", 1, "ann@example.com");
    add("A1/INBOX#2", "T1", 2, "ME@example.com");
    add("A1/INBOX#3", "T2", 3, "me@example.com");
    add("A1/INBOX#4", "T2", 4, "me@example.com");
    add("A1/INBOX#5", "T3", 5);
    add("A1/Sent#6", "T3", 7);
    add("A1/Drafts#7", "T3", 6);
    add("A1/Archive#8", "T4", 8);
    add("A1/INBOX#9", "T5", 9);
    add("A1/Trash#10", "T5", 10);
    add("A2/INBOX#11", "T6", 11);
    add("A1/INBOX#12", "T7", 12);
    exec("UPDATE message SET pendingAction = 'trash', pendingSince = 5 WHERE id = 'A1/INBOX#12'");
    events.emplace(core->subscribe_events());
  }

  void add(const std::string& id, const std::string& thread, std::int64_t minute,
           const std::string& from = "ann@example.com") {
    const std::string folder = id.substr(0, id.find('#'));
    auto m = store::testing::sample_message(id, thread, now_ms - 3'600'000 + minute * 60'000, folder,
                                            std::stoll(id.substr(id.find('#') + 1)));
    m.accountID = id.substr(0, 2);
    m.fromAddress = from;
    ASSERT_TRUE(db().write([&](store::Connection& c) { return store::testing::insert_message_record(c, m); }));
  }
  store::Store& db() { return *core->opened->store; }
  void exec(const std::string& sql) {
    auto r = db().write([&](store::Connection& c) { return store::testing::run_sql(c, sql); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }
  std::string text(const std::string& sql) {
    auto r = db().read([&](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      std::string out;
      for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(store::StoreError(more.error()));
        if (!*more) break;
        for (int i = 0; i < st->column_count(); ++i) {
          std::string v = "-";
          if (st->column_type(i) == SQLITE_INTEGER)
            v = std::to_string(st->column_int64(i).value_or(0));
          else if (st->column_type(i) == SQLITE_TEXT)
            v = st->column_text(i).value_or("?");
          out += (i ? "," : (out.empty() ? "" : " ")) + v;
        }
      }
      return out;
    });
    EXPECT_TRUE(r);
    return r ? *r : std::string();
  }
  // id:action:since of every message with a pending action, by id.
  std::string pending() {
    return text("SELECT id, pendingAction, pendingSince FROM message WHERE pendingAction IS NOT NULL ORDER BY id");
  }
  CommandAnswer run(std::string_view name, std::string_view args) { return call(rt, core, name, args); }
  // The accounts of the mailboxChanged events sent since the last look.
  std::vector<std::string> changed() {
    std::vector<std::string> out;
    for (auto& e : take_ready_events(*events))
      if (auto* m = std::get_if<event::MailboxChanged>(&e.value)) out.push_back(m->accountId);
    return out;
  }

  runtime::Runtime rt{2};
  testing::TempFolder temp;
  // Gone before the runtime: a job still waiting on it is dropped with its timer.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ApiCore> core;
  std::optional<runtime::BroadcastReceiver<AppEvent>> events;
};

const std::vector<std::string> both{"A1", "A2"};

TEST_F(Triage, UnseenMarksTheNewestMessageFromSomeoneElseOrElseTheNewest) {
  exec("UPDATE message SET isSeen = 1");
  ASSERT_EQ(run("messages.setSeen", R"({"threadIds":["T1","T2","T-none"],"seen":false})"), "null");
  // T1: the newest is the user's own (address case aside), so Ann's; T2: all own, the newest.
  EXPECT_EQ(text("SELECT id FROM message WHERE isSeen = 0 OR hasPendingFlags = 1 ORDER BY id"),
            "A1/INBOX#1 A1/INBOX#4");
  EXPECT_EQ(changed(), both);

  ASSERT_EQ(run("messages.setSeen", R"({"threadIds":["T1"],"seen":true})"), "null");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE isSeen = 0"), "1");  // T2's stays unseen
}

TEST_F(Triage, FlaggingMarksTheNewestMessageAndUnflaggingClearsEveryOne) {
  ASSERT_EQ(run("messages.setFlagged", R"({"threadIds":["T3"],"flagged":true})"), "null");
  EXPECT_EQ(text("SELECT id FROM message WHERE isFlagged = 1 AND hasPendingFlags = 1"), "A1/Sent#6");
  exec("UPDATE message SET isFlagged = 1, hasPendingFlags = 0 WHERE threadID = 'T3'");
  ASSERT_EQ(run("messages.setFlagged", R"({"threadIds":["T3"],"flagged":false})"), "null");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE threadID = 'T3' AND isFlagged = 0 AND hasPendingFlags = 1"), "3");
  EXPECT_EQ(changed(), (std::vector<std::string>{"A1", "A2", "A1", "A2"}));
}

TEST_F(Triage, PinningAndUnpinningWriteTheThreadState) {
  ASSERT_EQ(run("messages.setPinned", R"({"threadIds":["T1"],"pinned":true})"), "null");
  ASSERT_EQ(run("messages.setPinned", R"({"threadIds":["T2"],"pinned":false})"), "null");
  EXPECT_EQ(text("SELECT threadID, pinnedAt FROM threadState ORDER BY threadID"),
            "T1," + std::to_string(now_ms) + " T2,-");
  EXPECT_EQ(changed(), (std::vector<std::string>{"A1", "A2", "A1", "A2"}));
}

TEST_F(Triage, SnoozeTakesTimesWithinTheDateRangeOnly) {
  struct Case {
    std::string until;
    bool ok;
  };
  const Case cases[] = {{"253402207200000", true},   {"253402207200001", false}, {"-377705023201000", true},
                        {"-377705023201001", false}, {"null", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.until);
    exec("INSERT OR REPLACE INTO threadState (threadID, snoozedUntil) VALUES ('T1', 42)");
    const auto answer = run("triage.snooze", R"({"threadIds":["T1"],"untilMs":)" + c.until + "}");
    if (!c.ok) {
      EXPECT_EQ(answer.error(), ApiError::plain("That isn't a time to snooze until."));
      EXPECT_EQ(text("SELECT snoozedUntil FROM threadState"), "42");
      EXPECT_TRUE(changed().empty());
      continue;
    }
    ASSERT_EQ(answer, "null");
    EXPECT_EQ(text("SELECT snoozedUntil FROM threadState"), c.until == "null" ? "-" : c.until);
    EXPECT_EQ(changed(), both);
  }
}

TEST_F(Triage, MovesQueueTheMessagesNotAlreadyThereAndAnswerTheirToken) {
  struct Case {
    std::string args;
    std::string token;    // the answer
    std::string pending;  // what waits afterwards, T7's earlier action included
  };
  const std::string since = std::to_string(now_ms);
  const std::string t7 = "A1/INBOX#12,trash,5";
  const Case cases[] = {
      {R"({"threadIds":["T4"],"to":{"kind":"archive"}})",
       R"({"count":1,"description":"Archived 1 conversation","folderName":null,"kind":"archive","rowIds":[]})", t7},
      {R"({"threadIds":["T3","T7"],"from":{"kind":"inbox"},"to":{"kind":"trash"}})",
       R"({"count":2,"description":"Moved 2 conversations to Trash","folderName":null,"kind":"trash","rowIds":["A1/INBOX#5"]})",
       "A1/INBOX#12,trash,5 A1/INBOX#5,trash," + since},
      {R"({"threadIds":["T3"],"from":{"kind":"sent"},"to":{"kind":"inbox"}})",
       R"({"count":1,"description":"Moved 1 conversation to Inbox","folderName":null,"kind":"inbox","rowIds":["A1/Sent#6"]})",
       t7 + " A1/Sent#6,inbox," + since},
      {R"({"threadIds":["T3"],"from":{"kind":"folder","id":"A1/Drafts"},"to":{"kind":"junk"}})",
       R"({"count":1,"description":"Moved 1 conversation to Junk","folderName":null,"kind":"junk","rowIds":["A1/Drafts#7"]})",
       "A1/Drafts#7,junk," + since + " " + t7},
      {R"({"threadIds":["T1","T4"],"to":{"kind":"folder","id":"A1/Work"}})",
       R"({"count":2,"description":"Moved 2 conversations","folderName":"Work","kind":"folder","rowIds":["A1/INBOX#1","A1/INBOX#2","A1/Archive#8"]})",
       "A1/Archive#8,folder:A1/Work," + since + " A1/INBOX#1,folder:A1/Work," + since + " " + t7 +
           " A1/INBOX#2,folder:A1/Work," + since},
      {R"({"threadIds":[],"to":{"kind":"archive"}})",
       R"({"count":0,"description":"Archived 0 conversations","folderName":null,"kind":"archive","rowIds":[]})", t7},
      {R"({"threadIds":["T6"],"to":{"kind":"folder","id":"A1/Gone"}})",
       R"({"count":1,"description":"Moved 1 conversation","folderName":null,"kind":"folder","rowIds":["A2/INBOX#11"]})",
       t7 + " A2/INBOX#11,folder:A1/Gone," + since},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    exec("UPDATE message SET pendingAction = NULL, pendingSince = NULL WHERE id <> 'A1/INBOX#12'");
    changed();
    EXPECT_EQ(run("triage.move", c.args), c.token);
    EXPECT_EQ(pending(), c.pending);
    EXPECT_EQ(changed(), both);
  }
}

TEST_F(Triage, ASecondMoveOfTheSameConversationChangesNothing) {
  ASSERT_TRUE(run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})"));
  const std::string first = pending();
  clock->advance(1s);
  db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 1000); });
  EXPECT_EQ(run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"trash"}})"),
            R"({"count":1,"description":"Moved 1 conversation to Trash","folderName":null,"kind":"trash","rowIds":[]})");
  EXPECT_EQ(pending(), first);
}

// The move is committed and queued before the destination's name is read: a name that can't
// be read must not cost the user the token that takes the move back.
TEST_F(Triage, ACommittedMoveAnswersItsTokenWhenTheDestinationCantBeRead) {
  const auto answer = run("triage.move", R"({"threadIds":["T6"],"to":{"kind":"folder","id":"A1/Odd"}})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer,
            R"({"count":1,"description":"Moved 1 conversation","folderName":null,"kind":"folder","rowIds":["A2/INBOX#11"]})");
  EXPECT_EQ(changed(), both);
  ASSERT_EQ(run("triage.undo", *answer), "null");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5");
}

TEST_F(Triage, AFailedWriteChangesNothingAndAnnouncesNothing) {
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON message WHEN NEW.threadID = 'T5' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string before = text("SELECT id, isSeen, isFlagged, pendingAction FROM message ORDER BY id");
  const char* calls[][2] = {{"triage.move", R"({"threadIds":["T1","T5"],"to":{"kind":"archive"}})"},
                            {"messages.setSeen", R"({"threadIds":["T1","T5"],"seen":true})"},
                            {"messages.setFlagged", R"({"threadIds":["T1","T5"],"flagged":true})"},
                            {"triage.deleteForever", R"({"threadIds":["T1","T5"]})"}};
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    const auto answer = run(name, args);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("The mail database couldn't be read: ")) << answer.error().message;
    EXPECT_EQ(text("SELECT id, isSeen, isFlagged, pendingAction FROM message ORDER BY id"), before);
    EXPECT_TRUE(changed().empty());
  }
  EXPECT_EQ(clock->pending_timers(), 0u);  // no job waits for the grace
}

TEST_F(Triage, DeleteForeverPurgesOnlyTheTrashCopiesAndCantBeTakenBack) {
  const auto token = run("triage.deleteForever", R"({"threadIds":["T5","T1"]})");
  EXPECT_EQ(token,
            R"({"count":2,"description":"Deleted 2 conversations forever","folderName":null,"kind":"deleteForever","rowIds":[]})");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5 A1/Trash#10,purge," + std::to_string(now_ms));
  EXPECT_EQ(changed(), both);
  // Its undo says it can't, rather than answering success while the deletion goes ahead.
  const auto undo = run("triage.undo", *token);
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().message, "It's too late to undo this: those messages can no longer be brought back.");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5 A1/Trash#10,purge," + std::to_string(now_ms));
  EXPECT_TRUE(changed().empty());
}

TEST_F(Triage, UndoClearsWhatWaitsAndRestoresWhatTheWorkerMoved) {
  const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})");
  ASSERT_TRUE(token);
  // The worker has carried out the older message's move already.
  exec("UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Archive' WHERE id = 'A1/INBOX#1'");
  db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 20'000); });
  changed();
  ASSERT_EQ(run("triage.undo", *token), "null");
  EXPECT_EQ(pending(), "A1/INBOX#1,restore," + std::to_string(now_ms + 20'000) + " A1/INBOX#12,trash,5");
  EXPECT_EQ(changed(), both);
}

// An undo takes its move back whole or says it can't: a token already used (before or after the
// server carried the move out), or one some of whose messages are gone (their trace deleted, or
// deleted by another client), answers the too-late error and changes nothing, announces nothing
// and starts no job. A second undo must not cancel the restore the first one asked for.
TEST_F(Triage, AnUndoTakesTheWholeMoveBackOrSaysItIsTooLate) {
  const std::string too_late = "error: It's too late to undo this: those messages can no longer be brought back.";
  const std::string at = std::to_string(now_ms), later = std::to_string(now_ms + 20'000);
  const struct {
    const char* what;
    const char* server;  // SQL run after the move, before the undos ("" for none)
    std::vector<std::string> answers;
    std::string pending;  // T1's messages afterwards
  } cases[] = {
      {"queued, undone once", "", {"null"}, ""},
      {"queued, undone twice", "", {"null", too_late}, ""},
      {"carried out, undone twice", "UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Archive' WHERE threadID = 'T1'",
       {"null", too_late}, "A1/INBOX#1,restore," + later + " A1/INBOX#2,restore," + later},
      {"one message's trace gone", "DELETE FROM message WHERE id = 'A1/INBOX#1'", {too_late},
       "A1/INBOX#2,archive," + at},
      {"one message already back", "UPDATE message SET pendingAction = NULL, pendingSince = NULL WHERE id = 'A1/INBOX#2'",
       {too_late}, "A1/INBOX#1,archive," + at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM message WHERE threadID = 'T1'");
    add("A1/INBOX#1", "T1", 1, "ann@example.com");
    add("A1/INBOX#2", "T1", 2, "ME@example.com");
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms); });
    const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})");
    ASSERT_TRUE(token);
    ASSERT_NE(token->find("A1/INBOX#2"), std::string::npos) << *token;
    if (*c.server) exec(c.server);
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 20'000); });
    changed();
    for (const auto& expected : c.answers) {
      changed();  // what an earlier undo announced
      const auto answer = run("triage.undo", *token);
      const std::string got = answer ? *answer : "error: " + answer.error().message;
      EXPECT_EQ(got, expected);
      if (expected != "null") {
        EXPECT_TRUE(changed().empty()) << "a refused undo announces nothing";
      }
    }
    EXPECT_EQ(text("SELECT id, pendingAction, pendingSince FROM message WHERE threadID = 'T1' AND pendingAction IS NOT NULL "
                   "ORDER BY id"),
              c.pending);
  }
  // A token with no messages (a move that found nothing to move) still answers as before.
  EXPECT_EQ(run("triage.undo", R"({"rowIds":[],"description":""})"), "null");
}

// A token undoes the move that answered it, once. A used token sent again after a newer move or
// deletion queued on the same messages, a token no move answered (made up, or naming only some of
// a move's messages), and a deletion's token are refused and change nothing: they cancelled the
// newer action (an archive's token cancelled the later move to Trash, a made-up one the deletion
// for good) and answered success.
TEST_F(Triage, AnUndoTakesBackOnlyItsOwnMove) {
  const std::string too_late = "error: It's too late to undo this: those messages can no longer be brought back.";
  const std::string later = std::to_string(now_ms + 1000);
  const struct {
    const char* what;
    const char* first;  // the move whose token is used
    bool undo_first;    // its undo used once already
    const char* then;   // a command and its arguments after it ("" for none)
    const char* token;  // the token sent ("" for the first move's own)
    const char* pending;  // T1's and T5's pending messages afterwards
  } cases[] = {
      {"used, then moved to Trash", "archive", true, R"(triage.move {"threadIds":["T1"],"to":{"kind":"trash"}})", "",
       "A1/INBOX#1,trash,@ A1/INBOX#2,trash,@"},
      {"used, then moved to a folder", "trash", true,
       R"(triage.move {"threadIds":["T1"],"to":{"kind":"folder","id":"A1/Work"}})", "",
       "A1/INBOX#1,folder:A1/Work,@ A1/INBOX#2,folder:A1/Work,@"},
      {"made up over a deletion for good", "archive", true, R"(triage.deleteForever {"threadIds":["T5"]})",
       R"({"rowIds":["A1/Trash#10"],"description":"Archived 1 conversation","kind":"archive","count":1})",
       "A1/Trash#10,purge,@"},
      {"a deletion's own", "archive", true, R"(triage.deleteForever {"threadIds":["T5"]})",
       R"({"rowIds":[],"description":"Deleted 1 conversation forever","kind":"deleteForever","count":1})",
       "A1/Trash#10,purge,@"},
      {"half of a move's messages", "archive", false, "", R"({"rowIds":["A1/INBOX#2"],"description":""})",
       "A1/INBOX#1,archive,^ A1/INBOX#2,archive,^"},
  };
  // "@" stands for the time of the action after the move, "^" for the move's own.
  const auto times = [&](std::string expected) {
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@')) expected.replace(at, 1, later);
    for (auto at = expected.find('^'); at != std::string::npos; at = expected.find('^'))
      expected.replace(at, 1, std::to_string(now_ms));
    return expected;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM message WHERE threadID IN ('T1', 'T5')");
    add("A1/INBOX#1", "T1", 1, "ann@example.com");
    add("A1/INBOX#2", "T1", 2, "ME@example.com");
    add("A1/Trash#10", "T5", 10);
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms); });
    const auto token = run("triage.move", std::string(R"({"threadIds":["T1"],"to":{"kind":")") + c.first + "\"}}");
    ASSERT_TRUE(token);
    ASSERT_NE(token->find(R"("rowIds":["A1/INBOX#1","A1/INBOX#2"])"), std::string::npos) << *token;
    if (c.undo_first) {
      ASSERT_EQ(run("triage.undo", *token), "null");
    }
    db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 1000); });
    if (*c.then) {
      const std::string_view then = c.then;
      const auto space = then.find(' ');
      ASSERT_TRUE(run(then.substr(0, space), then.substr(space + 1)));
    }
    changed();
    const auto answer = run("triage.undo", *c.token ? std::string(c.token) : *token);
    EXPECT_EQ(answer ? *answer : "error: " + answer.error().message, too_late);
    EXPECT_TRUE(changed().empty()) << "a refused undo announces nothing";
    EXPECT_EQ(text("SELECT id, pendingAction, pendingSince FROM message WHERE threadID IN ('T1', 'T5') AND "
                   "pendingAction IS NOT NULL ORDER BY id"),
              times(c.pending));
  }
  // The move's own token still takes it back once, after the refusals.
  exec("DELETE FROM message WHERE threadID = 'T1'");
  add("A1/INBOX#1", "T1", 1, "ann@example.com");
  add("A1/INBOX#2", "T1", 2, "ME@example.com");
  const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})");
  ASSERT_TRUE(token);
  ASSERT_FALSE(run("triage.undo", R"({"rowIds":["A1/INBOX#1"],"description":""})"));
  EXPECT_EQ(run("triage.undo", *token), "null");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE threadID = 'T1' AND pendingAction IS NOT NULL"), "0");
}

// A move the server carried out is taken back from its copy: once that copy was deleted for good
// in Trash, the undo says it is too late instead of asking for a restore that finds nothing.
TEST_F(Triage, AnUndoIsRefusedOnceTheMovedCopyIsDeletedForGood) {
  const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"trash"}})");
  ASSERT_TRUE(token);
  exec("UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Trash', movedToUID = uid + 20 "
       "WHERE threadID = 'T1'");
  add("A1/Trash#21", "T8", 21);
  add("A1/Trash#22", "T8", 22);
  ASSERT_TRUE(run("triage.deleteForever", R"({"threadIds":["T8"]})"));
  changed();
  const auto answer = run("triage.undo", *token);
  EXPECT_EQ(answer ? *answer : "error: " + answer.error().message,
            "error: It's too late to undo this: those messages can no longer be brought back.");
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore'"), "0");
}

// An older token is refused once the copy its move left was moved on: archived on the server,
// then the archived copy moved to Trash (queued, or carried out too), the archive's own token,
// never used, would otherwise bring back a conversation the user has since put in Trash.
TEST_F(Triage, AnUndoIsRefusedOnceTheMovedCopyWasMovedOn) {
  for (const char* copy_action : {"trash", "moved"}) {
    SCOPED_TRACE(copy_action);
    exec("DELETE FROM message WHERE threadID IN ('T1', 'T9')");
    add("A1/INBOX#1", "T1", 1, "ann@example.com");
    add("A1/INBOX#2", "T1", 2, "ME@example.com");
    const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})");
    ASSERT_TRUE(token);
    exec("UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Archive', movedToUID = uid + 20 "
         "WHERE threadID = 'T1'");
    add("A1/Archive#21", "T9", 21);
    add("A1/Archive#22", "T9", 22);
    ASSERT_TRUE(run("triage.move", R"({"threadIds":["T9"],"to":{"kind":"trash"}})"));
    exec(std::string("UPDATE message SET pendingAction = '") + copy_action + "' WHERE threadID = 'T9'");
    changed();
    const auto answer = run("triage.undo", *token);
    EXPECT_EQ(answer ? *answer : "error: " + answer.error().message,
              "error: It's too late to undo this: those messages can no longer be brought back.");
    EXPECT_TRUE(changed().empty());
    EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore'"), "0");
  }
  // A copy nothing was done to since is brought back.
  exec("DELETE FROM message WHERE threadID IN ('T1', 'T9')");
  add("A1/INBOX#1", "T1", 1, "ann@example.com");
  const auto token = run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})");
  ASSERT_TRUE(token);
  exec("UPDATE message SET pendingAction = 'moved', movedToFolder = 'A1/Archive', movedToUID = uid + 20 "
       "WHERE threadID = 'T1'");
  add("A1/Archive#21", "T9", 21);
  EXPECT_EQ(run("triage.undo", *token), "null");
  EXPECT_EQ(text("SELECT id FROM message WHERE pendingAction = 'restore'"), "A1/INBOX#1");
}

// Ids from elsewhere: unknown conversations and messages, other accounts' messages, and very
// many ids at once, are answered without a failure and change only what they name.
TEST_F(Triage, UnknownAndManyIdsChangeOnlyWhatTheyName) {
  std::string many = R"({"threadIds":["T6")";
  for (int i = 0; i < 100'000; ++i) many += ",\"missing-" + std::to_string(i) + "\"";
  many += R"(],"to":{"kind":"archive"}})";
  const auto token = run("triage.move", many);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token,
            R"({"count":100001,"description":"Archived 100001 conversations","folderName":null,"kind":"archive","rowIds":["A2/INBOX#11"]})");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5 A2/INBOX#11,archive," + std::to_string(now_ms));

  // An undo naming messages that don't exist beside one of another account's pending messages
  // is no move that can be taken back whole: it is refused and changes nothing.
  const auto forged = run("triage.undo", R"({"rowIds":["nope","../../etc","A2/INBOX#11"],"description":""})");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message, "It's too late to undo this: those messages can no longer be brought back.");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5 A2/INBOX#11,archive," + std::to_string(now_ms));
  ASSERT_EQ(run("triage.undo", R"({"rowIds":["A2/INBOX#11"],"description":""})"), "null");
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5");

  std::string seen = R"({"threadIds":[)";
  for (int i = 0; i < 100'000; ++i) seen += (i ? ",\"" : "\"") + std::string("missing-") + std::to_string(i) + "\"";
  seen += R"(],"seen":true})";
  ASSERT_EQ(run("messages.setSeen", seen), "null");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE isSeen = 1 OR hasPendingFlags = 1"), "0");
}

TEST_F(Triage, ArgumentErrorsNameTheCommandAndChangeNothing) {
  struct Case {
    std::string_view name, args, message;
  };
  const Case cases[] = {
      {"triage.move", R"({"threadIds":["T1"]})", "triage.move: missing field `to`"},
      {"triage.move", R"({"threadIds":"T1","to":{"kind":"archive"}})",
       "triage.move: invalid type: string \"T1\", expected a sequence"},
      {"messages.setSeen", R"({"threadIds":["T1"],"seen":1})", "messages.setSeen: invalid type: integer `1`, expected a boolean"},
      {"triage.snooze", R"({"threadIds":["T1"],"untilMs":1.5})",
       "triage.snooze: invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    const auto answer = run(c.name, c.args);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message, c.message);
  }
  EXPECT_EQ(pending(), "A1/INBOX#12,trash,5");
  EXPECT_TRUE(changed().empty());
}

// A move's job waits the grace and half a second on the back end's clock; a deletion's and an
// undo's start at once.
TEST_F(Triage, AMovesJobWaitsTheGraceOnTheBackEndsClock) {
  EXPECT_EQ(move_job_delay(SyncSettings{}), 10'500ms);
  const auto start = clock->now();
  ASSERT_TRUE(run("triage.deleteForever", R"({"threadIds":["T5"]})"));
  ASSERT_TRUE(run("triage.move", R"({"threadIds":["T1"],"to":{"kind":"archive"}})"));
  EXPECT_TRUE(clock->wait_for_deadline(start + 10'500ms));
  EXPECT_EQ(clock->pending_timers(), 1u);
  clock->advance(10'500ms);
  // With no worker running the job ends without touching anything.
  EXPECT_TRUE(clock->wait_for_pending(0));
  EXPECT_EQ(pending(), "A1/INBOX#1,archive," + std::to_string(now_ms) + " A1/INBOX#12,trash,5 A1/INBOX#2,archive," +
                           std::to_string(now_ms) + " A1/Trash#10,purge," + std::to_string(now_ms));
}

TEST(TriageWithoutStore, EveryCommandAnswersNotReady) {
  auto core = testing::open_core();
  ASSERT_TRUE(core);
  core->opened.reset();
  runtime::Runtime rt{1};
  const char* calls[][2] = {{"messages.setSeen", R"({"threadIds":[],"seen":true})"},
                            {"messages.setFlagged", R"({"threadIds":[],"flagged":true})"},
                            {"messages.setPinned", R"({"threadIds":[],"pinned":true})"},
                            {"triage.snooze", R"({"threadIds":[]})"},
                            {"triage.move", R"({"threadIds":[],"to":{"kind":"trash"}})"},
                            {"triage.deleteForever", R"({"threadIds":[]})"},
                            {"triage.undo", R"({"rowIds":[],"description":""})"},
                            {"attachment.save", R"({"id":"x"})"}};
  for (const auto& [name, args] : calls)
    EXPECT_EQ(call(rt, core, name, args).error(), not_ready_error()) << name;
}

TEST(UndoDescription, OneConversationOrACount) {
  EXPECT_EQ(undo_description("archive", 0), "Archived 0 conversations");
  EXPECT_EQ(undo_description("junk", 1), "Moved 1 conversation to Junk");
  EXPECT_EQ(undo_description("folder", 4294967295u), "Moved 4294967295 conversations");
  EXPECT_EQ(undo_description("deleteForever", 3), "Deleted 3 conversations forever");
}

}  // namespace
}  // namespace qm::api
