/*
 * Checks the life of a pending action, the text a message's row holds until the server has carried
 * it out. Tests put rows straight into the store, call one of the pending-action functions and
 * read the columns back as one line of text from pending(), where "-" means there is no row. An
 * action becomes due, its move is recorded as the trace "moved", and old traces are purged in the
 * end. An undo clears an action not yet sent, but turns a trace into "restore", which the server
 * has to be asked for. Flag changes take a separate path through hasPendingFlags, listed first and
 * cleared after writing.
 */
#include "store/changes/pending_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using Kind = PendingAction::Kind;

// Matching is exact in case and spaces, and whatever follows the first "folder:" is the target, so
// "folder:A1/a:b folder:" keeps its later colons and an empty target still parses. "moved" is a
// stored text but no action, so it reads as none.
TEST(PendingActionText, ReadsOnlyTheExactTextsAndWritesThemBack) {
  const struct {
    std::string_view text;
    std::optional<PendingAction> action;
  } cases[] = {
      {"archive", PendingAction::of(Kind::archive)},
      {"trash", PendingAction::of(Kind::trash)},
      {"inbox", PendingAction::of(Kind::inbox)},
      {"junk", PendingAction::of(Kind::junk)},
      {"purge", PendingAction::of(Kind::purge)},
      {"restore", PendingAction::of(Kind::restore)},
      {"folder:A1/Work", PendingAction::to_folder("A1/Work")},
      {"folder:A1/a:b folder:", PendingAction::to_folder("A1/a:b folder:")},
      {"folder:", PendingAction::to_folder("")},
      {"moved", std::nullopt},
      {"Trash", std::nullopt},
      {"trash ", std::nullopt},
      {" archive", std::nullopt},
      {"Folder:A1/Work", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingAction::parse(c.text), c.action) << c.text;
    // Only texts that parse have an action to write back; the refused ones end at the comparison
    // above.
    if (c.action) {
      EXPECT_EQ(c.action->text(), c.text);
    }
  }
}

// The helpers here bypass the code that normally queues actions, so a test can store states such
// as an unknown text or an action without a time.
class PendingActions : public testing::LocalChanges {
 protected:
  // The action text is stored unchecked, which is how "nonsense" gets into a row. Leaving out
  // since_ms leaves the time empty, which differs from 0, the time a restore carries.
  void queue(std::int64_t uid, std::optional<std::string> action, std::optional<std::int64_t> since_ms,
             std::string_view folder = "A1/INBOX") {
    Message m = message(uid, folder);
    m.pendingAction = std::move(action);
    if (since_ms) m.pendingSince = *core::instant_from_ms(*since_ms);
    add(m);
  }

  static core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }

  // Keeps the order in which the store returns the records, which the ordering test relies on. A
  // failed read is reported and then yields an empty list, so the calling test runs on to its own
  // comparison.
  std::vector<std::string> due(core::Instant cut_off, std::string_view account = "A1") {
    auto r = due_pending_actions(*store_, account, cut_off);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> ids;
    for (const auto& m : r.value_or(std::vector<SyncMessage>{})) ids.push_back(m.id);
    return ids;
  }
};

TEST_F(PendingActions, DueActionsWaitOutTheGraceExceptPurgeAndRestore) {
  // The cut-off comes to base_ms + 90,000. Uid 1 was queued at base_ms + 95,000 and must wait, uid
  // 2 at base_ms + 89,000 is due, and uid 3 exactly on the cut-off is due as well, so the
  // comparison includes equality.
  const std::int64_t now = base_ms + 100'000;
  const std::int64_t cut_off = now - 10'000;  // the sync worker's ten-second grace
  const struct {
    std::int64_t uid;
    std::optional<std::string> action;
    std::optional<std::int64_t> since;
    bool due;
  } rows[] = {
      {1, "trash", now - 5'000, false},        // inside the grace: an undo may still come
      {2, "trash", now - 11'000, true},        //
      {3, "archive", cut_off, true},           // queued exactly at the cut-off
      {4, "purge", now, true},                 // at once
      {5, "restore", 0, true},                 // at once, the form record_moves writes
      {6, "moved", now - 60'000, false},       // a trace, never due
      {7, std::nullopt, std::nullopt, false},  //
      {8, "folder:A1/Work", now - 3'600'000, true},
      {9, "nonsense", now - 60'000, true},  // handed over as stored; its reader skips it
      {10, "purge", std::nullopt, true},
  };
  for (const auto& r : rows) queue(r.uid, r.action, r.since);
  // Local copies of sent mail never go to the server.
  queue(-3, "trash", now - 60'000, "A1/Sent");
  // At sixty seconds old this would be due by its time, yet it is missing from the expected ids:
  // uid 0 is left out just as the negative one is.
  queue(0, "trash", now - 60'000, "A1/Sent");
  queue(11, "trash", now - 60'000, "A2/INBOX");

  std::vector<std::string> expected;
  for (const auto& r : rows)
    if (r.due) expected.push_back("A1/INBOX#" + std::to_string(r.uid));
  auto got = due(at(cut_off));
  // Order is the next test's concern. Both lists are sorted as text, which puts "#10" before "#2"
  // in each of them alike.
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(due(at(cut_off), "A2"), std::vector<std::string>{"A2/INBOX#11"});
}

// Uids 10 and 20 share the time base_ms + 100 and come in the order they were added, while the
// restore's time of 0 puts it ahead of them although it was added last.
TEST_F(PendingActions, DueActionsComeOldestFirstAndTiesInQueueOrder) {
  queue(30, "trash", base_ms + 500);
  queue(10, "archive", base_ms + 100);
  queue(20, "junk", base_ms + 100);
  queue(5, "restore", 0);
  EXPECT_EQ(due(at(base_ms + 1000)),
            (std::vector<std::string>{"A1/INBOX#5", "A1/INBOX#10", "A1/INBOX#20", "A1/INBOX#30"}));
}

TEST_F(PendingActions, DueRecordsCarryThePendingColumns) {
  Message m = message(7);
  m.pendingAction = "restore";
  m.pendingSince = at(0);
  m.movedToFolder = "A1/Trash";
  // 4294967296 is 2^32, one more than 32 bits can hold, so the record's new uid is expected to be
  // std::nullopt while the destination folder beside it is still filled in.
  m.movedToUID = 4294967296;  // out of range: left empty
  m.messageID = "<a@x>";
  m.isSeen = true;
  add(m);
  auto r = due_pending_actions(*store_, "A1", at(base_ms));
  ASSERT_TRUE(r) << r.error().text();
  // Stops the test here if the list is empty, because the next check reads its first element.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (SyncMessage{"A1/INBOX#7", "A1", "A1/INBOX", "<a@x>", "restore", "A1/Trash", std::nullopt, 7,
                                  true, false, false}));
}

// One carried-out trash per row, with the row's state at the time the server answered.
TEST_F(PendingActions, RecordingMovesFollowsWhatTheRowHoldsNow) {
  const std::int64_t queued = base_ms;
  const struct {
    // NOW, QUEUED and UID in the expected text are placeholders, filled in per row once the times
    // and uids are known.
    std::string name;
    std::optional<std::string> now_holds;  // pendingAction when the move is recorded
    std::string expected;                  // pendingAction pendingSince movedToFolder movedToUID
  } cases[] = {
      {"carried out", "trash", "moved NOW A1/Trash UID"},
      {"undone while under way", std::nullopt, "restore 0 A1/Trash UID"},
      // The user undid the trash and archived the message while the trash was under way: the
      // archive is the latest intent and must not be lost to the trace.
      {"newer action", "archive", "archive QUEUED A1/Trash UID"},
      {"newer move elsewhere", "folder:A1/Work", "folder:A1/Work QUEUED A1/Trash UID"},
      {"already recorded", "moved", "moved QUEUED NULL NULL"},
  };
  std::vector<SyncMessage> carried_out;
  std::map<std::string, std::uint32_t> new_uids;
  std::int64_t uid = 1;
  for (const auto& c : cases) {
    queue(uid, c.now_holds, c.now_holds ? std::optional(queued) : std::nullopt);
    SyncMessage m;
    m.id = "A1/INBOX#" + std::to_string(uid);
    // This is the action the server carried out, the same for each row, whatever the row itself
    // holds by now. The difference between the two decides whether the row gets a trace, a restore
    // or keeps its newer action.
    m.pendingAction = "trash";
    carried_out.push_back(m);
    // The new uid is derived from the old one, 101 for the first row and 105 for the last, so a
    // uid recorded on the wrong row would show.
    new_uids[m.id] = static_cast<std::uint32_t>(100 + uid);
    ++uid;
  }
  // A message whose row has vanished since the move began must neither fail the call nor bring a
  // row back; the last check of the test expects "-".
  SyncMessage gone;
  gone.id = "A1/INBOX#999";
  gone.pendingAction = "trash";
  carried_out.push_back(gone);

  // record_moves is given no time, so the trace's date can only be checked to lie between two
  // clock readings around the call.
  const std::int64_t before = core::now().to_ms();
  auto restores = record_moves(*store_, carried_out, "A1/Trash", new_uids);
  const std::int64_t after = core::now().to_ms();
  ASSERT_TRUE(restores) << restores.error().text();
  // Only the row whose action was undone in the meantime counts as a restore; rows with a newer
  // action do not.
  EXPECT_EQ(*restores, 1);
  uid = 1;
  for (const auto& c : cases) {
    const std::string id = "A1/INBOX#" + std::to_string(uid);
    std::string expected = c.expected;
    // Replaces the first occurrence and leaves a text without the word alone, so one set of calls
    // serves all the cases. The third row's text becomes "archive", the queued time, "A1/Trash"
    // and 103.
    const auto replace = [&](std::string_view word, const std::string& with) {
      if (auto at = expected.find(word); at != std::string::npos) expected.replace(at, word.size(), with);
    };
    replace("QUEUED", std::to_string(queued));
    replace("UID", std::to_string(100 + uid));
    std::string got = pending(id);
    if (expected.find("NOW") != std::string::npos) {
      // The trace is dated when it was recorded.
      const auto since = std::stoll(got.substr(got.find(' ') + 1));
      EXPECT_GE(since, before) << c.name;
      EXPECT_LE(since, after) << c.name;
      // Once the date has passed the range check it is copied into the expected text, so that the
      // whole line can be compared exactly.
      replace("NOW", std::to_string(since));
    }
    EXPECT_EQ(got, expected) << c.name;
    ++uid;
  }
  EXPECT_EQ(pending("A1/INBOX#999"), "-");
}

TEST_F(PendingActions, RecordingMovesWithoutReportedUidsLeavesTheUidEmpty) {
  queue(1, "trash", base_ms);
  queue(2, std::nullopt, std::nullopt);
  SyncMessage a;
  a.id = "A1/INBOX#1";
  a.pendingAction = "trash";
  // The copy also says "trash", but its row holds no action, so it stands for a move undone while
  // under way.
  SyncMessage b = a;
  b.id = "A1/INBOX#2";
  auto restores = record_moves(*store_, std::vector{a, b}, "A1/Trash", {});
  ASSERT_TRUE(restores) << restores.error().text();
  EXPECT_EQ(*restores, 1);
  // Only the end is compared, since the date in the middle comes from the clock. The folder is
  // recorded even when the server reported no uid.
  EXPECT_TRUE(pending("A1/INBOX#1").ends_with(" A1/Trash NULL"));
  EXPECT_EQ(pending("A1/INBOX#2"), "restore 0 A1/Trash NULL");
}

TEST_F(PendingActions, UndoFollowsTheStateTable) {
  const core::Instant now = at(base_ms + 50'000);
  const struct {
    std::optional<std::string> before;
    std::string after;
    bool restores;
  } cases[] = {
      {std::nullopt, "NULL NULL", false},
      {"trash", "NULL NULL", false},
      {"folder:A1/Work", "NULL NULL", false},
      {"purge", "NULL NULL", false},
      {"restore", "NULL NULL", false},  // an undo of the undo: the message stays where the server has it
      {"moved", "restore " + std::to_string(base_ms + 50'000), true},
      {"nonsense", "NULL NULL", false},
  };
  std::vector<std::string> ids;
  std::int64_t uid = 1;
  for (const auto& c : cases) {
    queue(uid, c.before, c.before ? std::optional<std::int64_t>(base_ms) : std::nullopt);
    ids.push_back("A1/INBOX#" + std::to_string(uid++));
  }
  // A trace in a second account shows that the result gathers each account with something to
  // restore; the unknown id added after it is passed over without an error.
  queue(1, "moved", base_ms, "A2/INBOX");
  ids.push_back("A2/INBOX#1");
  ids.push_back("A1/INBOX#404");

  auto accounts = undo_pending_actions(*store_, ids, now);
  ASSERT_TRUE(accounts) << accounts.error().text();
  EXPECT_EQ(*accounts, (std::set<std::string>{"A1", "A2"}));
  // Runs over the cases and not over ids, which holds two more entries than the table. The first
  // case has uid 1 and index 0.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = pending(ids[i]);
    // Cuts the text before its second-last space, which drops the destination folder and uid:
    // "NULL NULL NULL NULL" becomes "NULL NULL".
    EXPECT_EQ(got.substr(0, got.rfind(' ', got.rfind(' ') - 1)), cases[i].after) << ids[i];
  }
}

// Clearing an action that was never sent is a local matter, so no account is named for the server
// to be asked. An empty list of ids succeeds with an empty set.
TEST_F(PendingActions, UndoOfOnlyUnsentActionsNamesNoAccount) {
  queue(1, "trash", base_ms);
  auto accounts = undo_pending_actions(*store_, std::vector<std::string>{"A1/INBOX#1"}, at(base_ms));
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
  EXPECT_TRUE(undo_pending_actions(*store_, {}, at(base_ms))->empty());
}

TEST_F(PendingActions, UndoReachesEveryIdPastTheBatchSize) {
  auto r = store_->write([&](Connection& c) -> StoreResult<void> {
    for (std::int64_t uid = 1; uid <= 1001; ++uid) {
      Message m = message(uid);
      // Odd uids are traces and even ones unsent, so of 1001 messages 501 must end as restores and
      // 500 with no action.
      m.pendingAction = uid % 2 ? "moved" : "trash";
      m.pendingSince = at(base_ms);
      if (auto r = testing::insert_message_record(c, m); !r) return r;
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (std::int64_t uid = 1; uid <= 1001; ++uid) ids.push_back("A1/INBOX#" + std::to_string(uid));
  auto accounts = undo_pending_actions(*store_, ids, at(base_ms + 1));
  ASSERT_TRUE(accounts) << accounts.error().text();
  EXPECT_EQ(*accounts, std::set<std::string>{"A1"});
  EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore' AND accountID = ?", "A1"), "501");
  EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE pendingAction IS NULL AND accountID = ?", "A1"), "500");

  // Listed twice, 500 ids apart: the second mention must not take back the first one's undo.
  exec("UPDATE message SET pendingAction = 'moved'");
  // The first id now stands at positions 0 and 500. By the state table a second undo would turn
  // its fresh restore into no action, and the count would be 1000 instead of 1001.
  ids.insert(ids.begin() + 500, ids.front());
  ASSERT_TRUE(undo_pending_actions(*store_, ids, at(base_ms + 2)));
  EXPECT_EQ(value("SELECT COUNT(*) FROM message WHERE pendingAction = 'restore' AND accountID = ?", "A1"), "1001");
}

// The undo of a move is whole or nothing: one id without a message (its trace deleted), one
// whose action is gone (already taken back) or one whose restore is already asked for (the undo
// used after the server's move) leaves every message as it was.
TEST_F(PendingActions, AWholeUndoTakesBackEveryMessageOrNone) {
  const std::string since = std::to_string(base_ms);
  const struct {
    const char* what;
    std::optional<std::string> second;  // the second message's action; none: no such message
    bool taken;
    const char* first_after;
  } cases[] = {
      {"both queued", "trash", true, "NULL"},
      {"one carried out", "moved", true, "NULL"},
      {"one already taken back", std::nullopt, false, "trash"},
      {"one's restore already asked for", "restore", false, "trash"},
      {"one's trace gone", "gone", false, "trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM message");
    queue(1, "trash", base_ms);
    // "gone" is never stored; it marks the case without a second row. An empty optional is
    // different: there the row exists but holds no action.
    const bool gone = c.second == "gone";
    if (!gone) queue(2, c.second, c.second ? std::optional<std::int64_t>(base_ms) : std::nullopt);
    // The result has three outcomes: an error, an empty optional when the undo was refused, or the
    // set of accounts that have something to restore.
    auto taken = undo_whole_move(*store_, std::vector<std::string>{"A1/INBOX#1", "A1/INBOX#2"}, at(base_ms + 1));
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(taken->has_value(), c.taken);
    EXPECT_TRUE(pending("A1/INBOX#1").starts_with(std::string(c.first_after) + " ")) << pending("A1/INBOX#1");
    if (c.taken && c.second == "moved") {
      EXPECT_EQ(**taken, std::set<std::string>{"A1"});
    }
    // After a refusal the second message must be unchanged too. Cases without a second row or
    // without an action in it have no text to compare and are skipped.
    if (!c.taken && !gone && c.second) {
      EXPECT_TRUE(pending("A1/INBOX#2").starts_with(*c.second + " "));
    }
  }
  auto none = undo_whole_move(*store_, {}, at(base_ms));
  // The first test rules out an error, the second a refusal: undoing nothing counts as done, with
  // no account named.
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
}

// With the move's own action and time, a message carrying another action (a newer move or a
// deletion queued after this one was taken back) keeps the whole undo from happening; the trace
// of a move carried out counts as the move's own.
TEST_F(PendingActions, AWholeUndoOfOneMoveTakesBackOnlyThatMovesActions) {
  // Action and time must both match. An archive queued one millisecond later belongs to another
  // move, and so does a trash with the very same time; a trace is accepted at base_ms + 5,000
  // because it is dated when it was recorded.
  const QueuedMove own{"archive", base_ms};
  const struct {
    const char* what;
    const char* second;  // the second message's action
    std::int64_t since;
    bool taken;
  } cases[] = {
      {"both the move's own", "archive", base_ms, true},
      {"one carried out", "moved", base_ms + 5'000, true},
      {"one archived again later", "archive", base_ms + 1, false},
      {"one moved to Trash since", "trash", base_ms, false},
      {"one deleted for good since", "purge", base_ms + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM message");
    queue(1, "archive", base_ms);
    queue(2, c.second, c.since);
    auto taken = undo_whole_move(*store_, std::vector<std::string>{"A1/INBOX#1", "A1/INBOX#2"}, at(base_ms + 9), own);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_EQ(taken->has_value(), c.taken);
    EXPECT_EQ(pending("A1/INBOX#1").starts_with("NULL "), c.taken) << pending("A1/INBOX#1");
    // A successful undo changes the second row whichever way it goes, "archive" to no action and
    // "moved" to "restore", so its old text survives exactly when the undo was refused.
    EXPECT_EQ(pending("A1/INBOX#2").starts_with(std::string(c.second) + " "), !c.taken) << pending("A1/INBOX#2");
  }
}

TEST_F(PendingActions, RevertingClearsUnsentActionsAndRestoresCarriedOutOnes) {
  queue(1, "junk", base_ms);
  queue(2, "moved", base_ms);
  ASSERT_TRUE(revert_pending_actions(*store_, std::vector<std::string>{"A1/INBOX#1", "A1/INBOX#2"}));
  EXPECT_EQ(pending("A1/INBOX#1"), "NULL NULL NULL NULL");
  EXPECT_TRUE(pending("A1/INBOX#2").starts_with("restore "));
  // The restore must not keep the time the trace had.
  EXPECT_NE(pending("A1/INBOX#2"), "restore " + std::to_string(base_ms) + " NULL NULL");
}

TEST_F(PendingActions, PurgeDeletesOnlyOldTracesOfTheAccount) {
  const std::int64_t now = base_ms + 10 * 3'600'000;
  // The cut-off lies one hour back, so the trace of 59 minutes stays and the one of 61 minutes
  // goes.
  const std::int64_t cut_off = now - 3'600'000;
  queue(1, "moved", now - 59 * 60'000);
  queue(2, "moved", now - 61 * 60'000);
  // As old as the purged trace, but not carried out yet: deleting this row would lose the user's
  // action. The restore below stays for the same reason, although its time of 0 is before the
  // cut-off.
  queue(3, "trash", now - 61 * 60'000);
  queue(4, "restore", 0);
  queue(5, std::nullopt, std::nullopt);
  queue(1, "moved", now - 61 * 60'000, "A2/INBOX");
  ASSERT_TRUE(purge_settled_actions(*store_, "A1", at(cut_off)));
  EXPECT_NE(pending("A1/INBOX#1"), "-");
  EXPECT_EQ(pending("A1/INBOX#2"), "-");
  EXPECT_NE(pending("A1/INBOX#3"), "-");
  EXPECT_NE(pending("A1/INBOX#4"), "-");
  EXPECT_NE(pending("A1/INBOX#5"), "-");
  EXPECT_NE(pending("A2/INBOX#1"), "-");
}

TEST_F(PendingActions, FlagChangesAreListedByFolderAndClearedOnlyWhileUnchanged) {
  auto flagged = [&](std::int64_t uid, std::string_view folder, bool seen) {
    Message m = message(uid, folder);
    m.hasPendingFlags = true;
    m.isSeen = seen;
    add(m);
  };
  // Added out of order on purpose: the list is expected by folder and then by uid, so A1/Archive
  // comes first and 3 before 9.
  flagged(9, "A1/INBOX", true);
  flagged(3, "A1/INBOX", false);
  flagged(2, "A1/Archive", true);
  flagged(-1, "A1/Sent", true);
  flagged(4, "A2/INBOX", true);
  add(message(5));

  auto changes = pending_flag_changes(*store_, "A1");
  ASSERT_TRUE(changes) << changes.error().text();
  std::vector<std::string> got;
  for (const auto& [folder, m] : *changes)
    got.push_back(folder + " " + m.id + " " + m.accountID + " " + std::to_string(m.uid) + (m.isSeen ? " seen" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"A1/Archive A1/Archive#2 A1 2 seen", "A1/INBOX A1/INBOX#3 A1 3",
                                           "A1/INBOX A1/INBOX#9 A1 9 seen"}));

  // The user marks #9 unread again while "seen" is on its way to the server.
  exec("UPDATE message SET isSeen = 0 WHERE id = 'A1/INBOX#9'");
  // These records still hold the flags as they were listed, with #9 seen.
  std::vector<SyncMessage> written;
  for (const auto& change : *changes) written.push_back(change.second);
  ASSERT_TRUE(clear_pending_flags(*store_, written));
  // The row now says unread while the record says seen, so its mark stays and the newer change is
  // still waiting to be written. The other two rows match their records and are cleared.
  EXPECT_EQ(value("SELECT hasPendingFlags FROM message WHERE id = ?", "A1/INBOX#9"), "1");
  EXPECT_EQ(value("SELECT hasPendingFlags FROM message WHERE id = ?", "A1/INBOX#3"), "0");
  EXPECT_EQ(value("SELECT hasPendingFlags FROM message WHERE id = ?", "A1/Archive#2"), "0");
  EXPECT_TRUE(clear_pending_flags(*store_, {}));
}

// The trace on uid 1 counts like the waiting trash on uid 2. Uid 3 has no action, and the negative
// uid is left out although it has one.
TEST_F(PendingActions, PendingUidsCountTracesToo) {
  queue(1, "moved", base_ms);
  queue(2, "trash", base_ms);
  queue(3, std::nullopt, std::nullopt);
  queue(-2, "trash", base_ms, "A1/Sent");
  EXPECT_EQ(uids_with_pending_actions(*store_, "A1/INBOX"), (UidSet{1, 2}));
  EXPECT_EQ(uids_with_pending_actions(*store_, "A1/Sent"), UidSet{});
}

}  // namespace
}  // namespace qm::store
