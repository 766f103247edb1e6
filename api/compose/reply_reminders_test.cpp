// Reply reminders: one pass over due reminders, a reminder changed between a pass's read and
// its write, the job's wait for a listener, a pass killed before its commit, and
// reminders.remindAgain.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "api/compose/compose_test_rig.hpp"
#include "api/compose/reply_reminders.hpp"
#include "runtime/clock.hpp"

namespace qm::api::compose {
namespace {

using testing::ComposeRig;
using testing::Json;
using testing::Row;

// Send time shared by the sample messages and by reminders that set no other.
constexpr std::int64_t sent_ms = 1'700'000'000'000;
// 100,000 seconds after sent_ms. Both are whole seconds, so now_ms / 1000 loses nothing when a
// test sets the clock from it.
constexpr std::int64_t now_ms = 1'700'100'000'000;

// One replyReminder row. With the defaults it fell due one second after sending, long before
// now_ms, so a case names only what differs.
struct Reminder {
  std::string message_id;
  std::int64_t sent = sent_ms;
  std::int64_t due = sent_ms + 1000;
  bool automatic = false;
  std::string subject = "Lunch?";
};

// Inserts the row directly, always for account "a", and leaves the fired column to its default.
// The ASSERT only leaves this helper: after a failed insert the calling test runs on.
void add_reminder(store::Store& db, const Reminder& r) {
  ASSERT_TRUE(db.write([&](store::Connection& c) {
    return store::testing::run_sql(c,
                                   "INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt, automatic) "
                                   "VALUES (?, 'a', ?, ?, ?, ?)",
                                   r.message_id, r.subject, r.sent, r.due, r.automatic ? 1 : 0);
  }));
}

// Answers false for a missing row and for a failed read too, so false alone doesn't prove that the
// reminder is still pending.
bool fired(store::Store& db, std::string_view id) {
  auto v = db.read([&](store::Connection& c) -> store::StoreResult<bool> {
    auto st = store::steps::cached(c, "SELECT fired FROM replyReminder WHERE messageID = ?", id);
    if (!st) return std::unexpected(st.error());
    auto more = store::steps::step(*st);
    if (!more || !*more) return false;
    return st->column_int64(0).value_or(0) == 1;
  });
  return v && *v;
}

// Answers -1 when the row is missing, its dueAt is null or the read fails; no case here expects -1
// as a due time.
std::int64_t due_at(store::Store& db, std::string_view id) {
  auto v = db.read([&](store::Connection& c) -> store::StoreResult<std::int64_t> {
    auto st = store::steps::cached(c, "SELECT dueAt FROM replyReminder WHERE messageID = ?", id);
    if (!st) return std::unexpected(st.error());
    auto more = store::steps::step(*st);
    if (!more || !*more) return -1;
    return st->column_int64(0).value_or(-1);
  });
  return v ? *v : -1;
}

// A sent message to Bo in its own conversation.
Row sent(std::string id, std::string message_id, std::string thread) {
  // The uid is the number after '#': "a/Sent#12" gives 12. It is read before id is moved into the
  // row, and an id without a number there makes stoll throw.
  const std::int64_t uid = std::stoll(id.substr(id.find('#') + 1));
  // expects_reply is 1 so that an automatic reminder for this message is still awaited; a test
  // that wants it settled sets the column back to 0.
  return {.id = std::move(id), .folder = "a/Sent", .uid = uid, .thread = std::move(thread), .date_ms = sent_ms,
          .from_name = "Me", .from = "me@example.com", .to = R"([{"name":"Bo","address":"bo@example.com"}])",
          .message_id = std::move(message_id), .expects_reply = 1};
}

class Reminders : public ComposeRig {
 protected:
  void SetUp() override {
    ComposeRig::SetUp();
    // A pass takes its time from the store, so the clock is pinned here and the due times in the
    // cases can be compared with now_ms exactly.
    set_now(core::Instant{now_ms / 1000, 0});
  }
  // Runs one pass and collects what it sent, as parsed JSON, so the tests check the field names a
  // listener sees and not those of the C++ structs.
  std::vector<Json> pass() {
    std::vector<Json> out;
    run_reminder_pass(db(), [&](AppEvent e) { out.push_back(Json::parse(to_json(e))); });
    return out;
  }
};

TEST_F(Reminders, APassFiresWhatIsDueAndAnnouncesTheUnansweredOnce) {
  put(sent("a/Sent#1", "<unanswered@x>", "T1"));
  put(sent("a/Sent#2", "<answered@x>", "T2"));
  // Bo's message in the same conversation, five seconds after the sent one, is what makes
  // <answered@x> answered.
  put({.id = "a/INBOX#9", .uid = 9, .thread = "T2", .date_ms = sent_ms + 5000, .subject = "Re: Lunch?", .from_name = "Bo",
       .from = "bo@example.com"});
  put(sent("a/Sent#3", "<snoozed@x>", "T3"));
  put(sent("a/Sent#4", "<settled@x>", "T4"));
  // The snooze time 1 is long past at now_ms, yet the reminder is expected to stay pending: a set
  // value holds it back, whatever the time says.
  ASSERT_TRUE(db().write([](store::Connection& c) {
    return store::testing::run_sql(c, "INSERT INTO threadState (threadID, snoozedUntil) VALUES ('T3', 1)");
  }));
  ASSERT_TRUE(db().write([](store::Connection& c) {
    return store::testing::run_sql(c, "UPDATE message SET expectsReply = 0 WHERE id = 'a/Sent#4'");
  }));
  // All rows but <later@x> share one due time, so the order of the announcements rests on the
  // Message-ID alone. The rows with no stored message are <vanished@x>, <a-same-ms@x> and
  // <bad-time@x>.
  struct Case {
    Reminder reminder;
    bool fired_after;
  } cases[] = {
      {{.message_id = "<unanswered@x>"}, true},
      {{.message_id = "<answered@x>"}, true},
      {{.message_id = "<vanished@x>", .subject = "Gone"}, true},
      {{.message_id = "<snoozed@x>", .automatic = true}, false},
      {{.message_id = "<settled@x>", .automatic = true}, true},       // no longer waits: silent
      {{.message_id = "<later@x>", .due = now_ms + 1}, false},         // not due yet
      {{.message_id = "<a-same-ms@x>", .due = sent_ms + 1000}, true},  // same millisecond: by messageID
      {{.message_id = "<bad-time@x>", .sent = 253'402'207'200'001}, true},
  };
  // <unanswered@x> goes in before <a-same-ms@x> but is expected after it, so insertion order can't
  // pass for the right order.
  for (const auto& c : cases) add_reminder(db(), c.reminder);

  const auto events = pass();
  for (const auto& c : cases) EXPECT_EQ(fired(db(), c.reminder.message_id), c.fired_after) << c.reminder.message_id;
  // Of eight reminders three are announced, three are marked fired silently (answered, settled,
  // bad time) and two stay pending (snoozed, not yet due).
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["messageId"], "<a-same-ms@x>");
  // No message is stored under this Message-ID, so there is no conversation to name; the recipient
  // of <vanished@x> is null for the same reason.
  EXPECT_EQ(events[0]["threadId"], nullptr);
  EXPECT_EQ(events[1]["messageId"], "<unanswered@x>");
  EXPECT_EQ(events[1]["threadId"], "T1");
  EXPECT_EQ(events[1]["recipient"], (Json{{"name", "Bo"}, {"address", "bo@example.com"}}));
  EXPECT_EQ(events[1]["sentAtMs"], sent_ms);
  EXPECT_EQ(events[1]["automatic"], false);
  EXPECT_EQ(events[1]["subject"], "Lunch?");
  EXPECT_EQ(events[2]["messageId"], "<vanished@x>");
  EXPECT_EQ(events[2]["recipient"], nullptr);
  EXPECT_EQ(events[2]["subject"], "Gone");

  EXPECT_TRUE(pass().empty()) << "announced once";
  // Ending the snooze leaves dueAt as it was, in the past, so the very next pass picks the
  // reminder up.
  ASSERT_TRUE(db().write([](store::Connection& c) {
    return store::testing::run_sql(c, "UPDATE threadState SET snoozedUntil = NULL WHERE threadID = 'T3'");
  }));
  const auto after_snooze = pass();
  ASSERT_EQ(after_snooze.size(), 1u);
  EXPECT_EQ(after_snooze[0]["messageId"], "<snoozed@x>");
  EXPECT_EQ(after_snooze[0]["automatic"], true);
}

// The pass reads outside the writer: a reminder changed between its read and its write is
// taken as it is now, never as it was read.
TEST_F(Reminders, AReminderChangedBetweenThePassesReadAndWriteIsTakenAsItIsNow) {
  // One reminder per conversation, each changed in its own way after the plan was read; a null
  // change is the control that must fire as planned.
  struct Case {
    const char* message_id;
    const char* thread;
    const char* change;  // run between the read and the write
    bool fired_after;
    bool announced;
  } cases[] = {
      {"<kept@x>", "T1", nullptr, true, true},
      {"<armed-again@x>", "T2", "UPDATE replyReminder SET fired = 0, dueAt = 1700103600000 WHERE messageID = ?",
       false, false},
      {"<fired-meanwhile@x>", "T3", "UPDATE replyReminder SET fired = 1 WHERE messageID = ?", true, false},
      {"<removed@x>", "T4", "DELETE FROM replyReminder WHERE messageID = ?", false, false},
  };
  std::int64_t uid = 1;
  for (const auto& c : cases) {
    put(sent("a/Sent#" + std::to_string(uid++), c.message_id, c.thread));
    add_reminder(db(), {.message_id = c.message_id});
  }
  // The plan is read while all four reminders are still due, so each of them is in it and the
  // differences below come from the write alone.
  auto plan = plan_due_reminders(db(), now_ms);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->reminders.size(), std::size(cases));
  // Each statement has one placeholder, bound to the case's Message-ID. The new dueAt of
  // <armed-again@x> is now_ms + 3,600,000, one hour ahead.
  for (const auto& c : cases) {
    if (!c.change) continue;
    ASSERT_TRUE(db().write([&](store::Connection& conn) { return store::testing::run_sql(conn, c.change, c.message_id); }));
  }

  auto unanswered = fire_planned_reminders(db(), *plan);
  ASSERT_TRUE(unanswered);
  std::vector<std::string> announced;
  for (const auto& d : *unanswered) announced.push_back(d.messageID);
  for (const auto& c : cases) {
    // For <removed@x> the expected false comes from the missing row: the write must not bring it
    // back.
    EXPECT_EQ(fired(db(), c.message_id), c.fired_after) << c.message_id;
    EXPECT_EQ(std::ranges::count(announced, c.message_id), c.announced ? 1 : 0) << c.message_id;
  }

  // The one armed again comes due at its new time and is announced then, once.
  EXPECT_TRUE(pass().empty());
  // The clock lands exactly on the new dueAt, so this also checks that a reminder is due at its
  // very millisecond and not only after it.
  set_now(core::Instant{(now_ms + 3'600'000) / 1000, 0});
  const auto later = pass();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["messageId"], "<armed-again@x>");
}

TEST_F(Reminders, RemindAgainArmsTheConversationsReminders) {
  put(sent("a/Sent#1", "<m1@x>", "T1"));
  add_reminder(db(), {.message_id = "<m1@x>"});
  // Fires the reminder first, so that the first case below proves that a fired one is armed again;
  // the later cases move one that is still pending.
  pass();
  ASSERT_TRUE(fired(db(), "<m1@x>"));
  // Without a time, with a past one or with one too far ahead, the reminder falls due 24 hours
  // from now (86,400,000 ms); a usable future time is taken as given.
  struct Case {
    std::optional<std::int64_t> at;
    std::int64_t due;
  } cases[] = {{std::nullopt, now_ms + 86'400'000}, {now_ms - 1, now_ms + 86'400'000}, {now_ms + 3'600'000, now_ms + 3'600'000},
               {253'402'207'200'001, now_ms + 86'400'000}};
  for (const auto& c : cases) {
    Json args = {{"threadId", "T1"}};
    if (c.at) args["atMs"] = *c.at;
    EXPECT_EQ(ok("reminders.remindAgain", args), Json());
    EXPECT_FALSE(fired(db(), "<m1@x>"));
    EXPECT_EQ(due_at(db(), "<m1@x>"), c.due);
  }
  // A conversation with no reminders is no error: the command succeeds with nothing to arm.
  EXPECT_EQ(ok("reminders.remindAgain", {{"threadId", "no-such"}}), Json());
}

// The job on a clock the test drives, with a listener the test switches on.
class ReminderJob : public ::testing::Test {
 protected:
  // Declared before core, because members are initialised in this order and the lambda that opens
  // the core reads the clock.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<ApiCore> core = [this] {
    OpenOptions options;
    options.clock = clock;
    return api::testing::open_core(std::nullopt, std::move(options));
  }();
  // Atomic because the test switches it while the running job may be reading it.
  std::atomic<bool> listening{false};
};

TEST_F(ReminderJob, WaitsForAListenerThenAnnouncesWithoutDelay) {
  ASSERT_TRUE(core);
  ASSERT_TRUE(api::testing::add_account(*core->opened->store, "a", "me@example.com", 1));
  add_reminder(*core->opened->store, {.message_id = "<m@x>"});
  // Subscribed before the job starts, so the event can't go out before there is a receiver to hold
  // it.
  auto receiver = core->subscribe_events();
  auto job = start_reply_reminders(core, [this] { return listening.load(); });
  ASSERT_TRUE(job.valid());
  EXPECT_FALSE(start_reply_reminders(core, [] { return true; }).valid()) << "once per process";
  // The job's own one-second wait, found by its deadline: other parts of the core may have
  // timers of their own on this clock.
  for (int i = 0; i < 3; ++i) {
    // Time moves only once the job is parked on its timer. Advanced earlier, the clock would
    // already be ahead when the job set its deadline, and the next wait would look for the wrong
    // one.
    ASSERT_TRUE(clock->wait_for_deadline(clock->now() + std::chrono::seconds(1)));
    EXPECT_FALSE(fired(*core->opened->store, "<m@x>"));
    clock->advance(std::chrono::seconds(1));
  }
  // Switched on only while the job is parked in its wait, so that it sees the switch when that
  // wait ends and not a moment before.
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + std::chrono::seconds(1)));
  listening = true;
  clock->advance(std::chrono::seconds(1));
  // The pass runs at once; its 60-second pause is the timer the job waits on next.
  // (the real-time bound is generous: the pass runs under the sanitizers on a busy machine)
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + std::chrono::seconds(60), std::chrono::minutes(2)));
  // The 60-second timer is set after the pass, so once it is seen the mark and the event are there
  // to check without further waiting.
  EXPECT_TRUE(fired(*core->opened->store, "<m@x>"));
  const auto events = take_ready_events(receiver);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(to_json(events[0]))["kind"], "replyReminder");
  // The job's listening test reads a member of this fixture, so the job has to end before the
  // fixture does.
  job.cancel();
  EXPECT_TRUE(job.wait_finished(std::chrono::seconds(10)));
}

TEST(ReminderCrash, APassKilledBeforeItsCommitMarksNothingAndTheNextAnnouncesOnce) {
  store::testing::TempFolder folder;
  {
    // This store is closed again before the fork, so the child inherits no open connection and
    // opens the folder for itself.
    auto db = store::Store::open(folder.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(api::testing::add_account(**db, "a", "me@example.com", 1));
    add_reminder(**db, {.message_id = "<m@x>"});
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = store::Store::open(folder.path());
    // SIGKILL can't be caught and runs no destructors, so nothing in the child rolls the
    // transaction back. If the store doesn't open or the hook isn't reached, the child leaves
    // through _exit instead, without running the parent's exit handlers.
    if (db) (void)fire_due_reminders(**db, now_ms, [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child died inside the hook: a normal exit would mean the transaction was never
  // cut short.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto db = store::Store::open(folder.path());
  ASSERT_TRUE(db);
  EXPECT_FALSE(fired(**db, "<m@x>"));
  (*db)->set_wall_clock([] { return core::Instant{now_ms / 1000, 0}; });
  // Counts over two passes: the first must announce the reminder the killed pass left behind, and
  // the second must find nothing.
  int sent_events = 0;
  run_reminder_pass(**db, [&](AppEvent) { ++sent_events; });
  run_reminder_pass(**db, [&](AppEvent) { ++sent_events; });
  EXPECT_EQ(sent_events, 1);
}

}  // namespace
}  // namespace qm::api::compose
