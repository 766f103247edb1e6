/*
 * Finds reply reminders that have come due, settles those no longer needed and announces the rest
 * as events. A pass has two stages: a read builds a ReminderPlan, then a write marks its rows
 * fired and answers the unanswered ones. Other writes can come between the stages, so the second
 * rechecks each row by its messageID and dueAt. Events are built and sent after the marking, by a
 * background job that runs a pass about once a minute while its listening test holds. The
 * remind-again command arms rows anew, which a later pass then picks up.
 */
#include "api/compose/reply_reminders.hpp"

#include <chrono>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "api/compose/compose_state.hpp"
#include "core/json_record.hpp"
#include "runtime/clock.hpp"
#include "store/accounts/replies.hpp"
#include "store/db/statement_steps.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace compose {

namespace {

namespace steps = store::steps;
using store::Connection;
using store::StoreResult;

// A reminder row as read for the plan. messageID and dueAt together later tell whether the row is
// still the one that was read.
struct Row {
  std::string messageID;
  std::string accountID;
  std::string subject;
  std::int64_t sentAt = 0;
  bool automatic = false;
  std::int64_t dueAt = 0;
};

// A reminder due exactly at now_ms is included. Ties on dueAt are ordered by messageID, which
// keeps the order of announcements stable.
StoreResult<std::vector<Row>> due_rows(Connection& c, std::int64_t now_ms) {
  auto st = steps::cached(c,
                          "SELECT messageID, accountID, subject, sentAt, automatic, dueAt FROM replyReminder\n"
                          "WHERE fired = 0 AND dueAt <= ? ORDER BY dueAt, messageID",
                          now_ms);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<Row> rows;
  for (;;) {
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The column numbers follow the SELECT list above, so the two must change together. One
    // unreadable column fails the whole read, and with it the pass.
    auto id = st->column_text(0);
    auto account = st->column_text(1);
    auto subject = st->column_text(2);
    auto sent = st->column_int64(3);
    auto automatic = st->column_bool(4);
    auto due = st->column_int64(5);
    if (!id) return steps::fail(std::move(id.error()));
    if (!account) return steps::fail(std::move(account.error()));
    if (!subject) return steps::fail(std::move(subject.error()));
    if (!sent) return steps::fail(std::move(sent.error()));
    if (!automatic) return steps::fail(std::move(automatic.error()));
    if (!due) return steps::fail(std::move(due.error()));
    rows.push_back({std::move(*id), std::move(*account), std::move(*subject), *sent, *automatic, *due});
  }
  return rows;
}

// What the reply search needs from the stored copy of a watched message; recipients holds the To
// addresses followed by the Cc addresses.
struct SentMessage {
  std::optional<std::string> messageID;
  std::string threadID;
  std::string subject;
  std::vector<std::string> recipients;
};

// The addresses of a stored JSON list of {name, address}; a list that doesn't read is empty.
void append_addresses(std::vector<std::string>& out, const std::optional<std::string>& json) {
  if (!json) return;
  auto contacts = core::json::read_json<std::vector<core::Contact>>(*json);
  if (!contacts) return;
  for (auto& c : *contacts) out.push_back(std::move(c.address));
}

// In both look-ups below, "+" keeps the planner on the Message-ID index: without it SQLite
// takes the account's index and reads every message of the account for each reminder.
StoreResult<std::optional<SentMessage>> sent_message(Connection& c, const Row& row) {
  // The same Message-ID may be stored more than once in an account. LIMIT 1 without an ORDER BY
  // takes one copy, and which one is not fixed.
  auto st = steps::cached(c,
                          "SELECT messageID, threadID, subject, \"to\", cc FROM message\n"
                          "WHERE messageID = ? AND +accountID = ? LIMIT 1",
                          row.messageID, row.accountID);
  if (!st) return std::unexpected(std::move(st.error()));
  auto more = steps::step(*st);
  if (!more) return std::unexpected(std::move(more.error()));
  // A message that isn't stored is an empty answer, not an error; plan_in then works from the
  // reminder row alone.
  if (!*more) return std::optional<SentMessage>();
  auto id = st->column_optional_text(0);
  auto thread = st->column_text(1);
  auto subject = st->column_text(2);
  auto to = st->column_optional_text(3);
  auto cc = st->column_optional_text(4);
  if (!id) return steps::fail(std::move(id.error()));
  if (!thread) return steps::fail(std::move(thread.error()));
  if (!subject) return steps::fail(std::move(subject.error()));
  SentMessage m{std::move(*id), std::move(*thread), std::move(*subject), {}};
  // Unlike the columns checked above, an unreadable To or Cc only costs its recipients and doesn't
  // fail the look-up.
  if (to) append_addresses(m.recipients, *to);
  if (cc) append_addresses(m.recipients, *cc);
  return std::optional(std::move(m));
}

// Answers whether the first column of the first row is non-zero. No row and NULL both count as
// false, so a thread without a threadState row is not snoozed.
StoreResult<bool> query_bool(Connection& c, std::string_view sql, auto&&... args) {
  auto st = steps::cached(c, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto more = steps::step(*st);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return false;
  auto value = st->column_optional_int64(0);
  if (!value) return steps::fail(std::move(value.error()));
  return value->value_or(0) != 0;
}

// A snoozedUntil that is set counts as snoozed whatever its time; it isn't compared with now.
constexpr std::string_view snoozed_sql = "SELECT snoozedUntil IS NOT NULL FROM threadState WHERE threadID = ?";
// True while a copy in a sent folder expects a reply, has no repliedAt, and nothing later in its
// thread settles it. For a message dated 1000, an automatic reply at 2000 or a draft at 3000
// changes nothing, but an ordinary message at 3000 ends the wait, even one in the sent folder.
constexpr std::string_view still_expected_sql =
    "SELECT EXISTS(SELECT 1 FROM message JOIN folder ON folder.id = message.folderID\n"
    "WHERE message.messageID = ? AND +message.accountID = ? AND folder.role = 'sent' AND message.expectsReply = 1\n"
    "AND message.repliedAt IS NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = later.folderID\n"
    "WHERE later.threadID = message.threadID AND later.date > message.date AND later.isAutoReply = 0\n"
    "AND laterFolder.role <> 'drafts'))";

// Reads what a pass does with each due reminder; writes nothing.
StoreResult<ReminderPlan> plan_in(Connection& c, std::int64_t now_ms) {
  // A plan entry without `unanswered` is marked fired but not announced. A row left out of the
  // plan stays pending.
  ReminderPlan plan;
  auto rows = due_rows(c, now_ms);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // With nothing due, the pass ends before the own addresses are read.
  if (rows->empty()) return plan;
  auto own = store::own_addresses(c);
  if (!own) return std::unexpected(std::move(own.error()));

  // The reminders to ask about, with the watched message of each; `plan.reminders` holds
  // them in due order, those settled without asking among them.
  std::vector<std::size_t> asked;
  std::vector<store::WatchedSent> watched;
  for (const Row& row : *rows) {
    auto sent_at = timestamp_from_ms(row.sentAt);
    if (!sent_at) {
      // A time no date can hold would fail every later pass too: this one row is settled.
      plan.reminders.push_back({row.messageID, row.dueAt, std::nullopt});
      continue;
    }
    auto message = sent_message(c, row);
    if (!message) return std::unexpected(std::move(message.error()));
    store::WatchedSent w;
    w.date = *sent_at;
    // The announcement keeps the subject of the reminder row, even if the stored message has
    // another; threadID is filled in below only when the message is found.
    DueReminder due{row.messageID, row.accountID, row.subject, std::nullopt, row.sentAt, row.automatic};
    // Without a stored message, the reply search gets just the Message-ID, subject and date, with
    // no thread or recipients.
    if (!*message) {
      w.messageID = row.messageID;
      w.subject = row.subject;
    } else {
      auto& m = **message;
      // Snooze and the still-expected test apply to automatic reminders alone; others go straight
      // to the reply search.
      if (row.automatic) {
        auto snoozed = query_bool(c, snoozed_sql, m.threadID);
        if (!snoozed) return std::unexpected(std::move(snoozed.error()));
        if (*snoozed) continue;  // still pending; tried again next pass
        auto expected = query_bool(c, still_expected_sql, row.messageID, row.accountID);
        if (!expected) return std::unexpected(std::move(expected.error()));
        // No reply is awaited any more, so the row is settled silently instead of coming back in
        // each pass.
        if (!*expected) {
          plan.reminders.push_back({row.messageID, row.dueAt, std::nullopt});
          continue;
        }
      }
      w.messageID = m.messageID;
      w.threadID = m.threadID;
      w.subject = m.subject;
      w.recipients = std::move(m.recipients);
      due.threadID = m.threadID;
    }
    // The index is taken before the push, so asked[k] is the plan position of watched[k]. With due
    // rows A (unusable time), B, C (snoozed) and D, the plan holds A, B, D, asked is {1, 2} and
    // watched holds B and D.
    asked.push_back(plan.reminders.size());
    plan.reminders.push_back({row.messageID, row.dueAt, std::move(due)});
    watched.push_back(std::move(w));
  }

  // Answers are matched to `watched` by position. A reply found clears `unanswered`, so that
  // reminder is still marked fired but not announced. If the answer list were shorter, the
  // reminders beyond its end would stay unanswered and be announced.
  auto replies = store::find_replies(c, watched, *own);
  if (!replies) return std::unexpected(std::move(replies.error()));
  for (std::size_t i = 0; i < asked.size(); ++i)
    if (i < replies->size() && (*replies)[i]) plan.reminders[asked[i]].unanswered.reset();
  return plan;
}

// Marks the planned reminders fired; answers the unanswered ones among those it marked. A
// reminder changed since the plan was read (armed again for a later time, or fired by another
// pass) is left as it is now and not announced.
StoreResult<std::vector<DueReminder>> fire_in(Connection& c, const ReminderPlan& plan) {
  std::vector<DueReminder> unanswered;
  for (const auto& planned : plan.reminders) {
    // Matching dueAt catches a row armed again in between: planned at 1000 and since moved to
    // 90000, it matches nothing and keeps its new time.
    auto marked = steps::run_cached(c, "UPDATE replyReminder SET fired = 1 WHERE messageID = ? AND fired = 0 AND dueAt = ?",
                                    planned.messageID, planned.dueAt);
    if (!marked) return std::unexpected(std::move(marked.error()));
    // sqlite3_changes reports the latest UPDATE on this connection, so it has to be read before
    // any other statement runs.
    if (sqlite3_changes(c.handle()) == 0) continue;
    if (planned.unanswered) unanswered.push_back(*planned.unanswered);
  }
  return unanswered;
}

// Picks whom the reminder names: the first To contact of the last sent message in the thread's
// list, else the sender of the last inbox message. No thread, or one that can't be read, gives
// none.
std::optional<Recipient> reminder_recipient(store::Store& st, const std::optional<std::string>& thread_id) {
  if (!thread_id) return std::nullopt;
  auto thread = store::thread_messages(st, *thread_id);
  if (!thread || !*thread) return std::nullopt;
  const auto& messages = (*thread)->messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->folderRole != store::FolderRole::sent) continue;
    if (!it->message.to.empty()) return Recipient{it->message.to.front().name, it->message.to.front().address};
    // Only the last sent message is considered; if it has no To, older sent ones are skipped and
    // the inbox is tried.
    break;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->folderRole == store::FolderRole::inbox) return Recipient{it->message.fromName, it->message.fromAddress};
  return std::nullopt;
}

}  // namespace

// Runs under a read and marks nothing, so a plan that is dropped leaves its reminders due.
StoreResult<ReminderPlan> plan_due_reminders(store::Store& st, std::int64_t now_ms) {
  return st.read([&](Connection& c) { return plan_in(c, now_ms); });
}

// before_commit runs inside the write, after all rows were marked, and is skipped if marking
// failed. An empty plan avoids the write altogether unless a callback was given, which then still
// runs.
StoreResult<std::vector<DueReminder>> fire_planned_reminders(store::Store& st, const ReminderPlan& plan,
                                                            const std::function<void()>& before_commit) {
  if (plan.reminders.empty() && !before_commit) return std::vector<DueReminder>{};
  return st.write([&](Connection& c) {
    auto fired = fire_in(c, plan);
    if (fired && before_commit) before_commit();
    return fired;
  });
}

// Planning stays outside the write, so the message look-ups and the reply search don't run within
// it. The recheck in fire_in makes up for the gap between the two.
StoreResult<std::vector<DueReminder>> fire_due_reminders(store::Store& st, std::int64_t now_ms,
                                                        const std::function<void()>& before_commit) {
  auto plan = plan_due_reminders(st, now_ms);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return fire_planned_reminders(st, *plan, before_commit);
}

// Gives one event for each reminder, in the order received. Recipients are looked up here, after
// the marking, and not in the plan.
std::vector<AppEvent> reminder_events(store::Store& st, const std::vector<DueReminder>& due) {
  std::vector<AppEvent> out;
  out.reserve(due.size());
  for (const auto& d : due) {
    // A conversation that can't be read now still gets its reminder, without a recipient:
    // the reminder is already marked fired and would otherwise never be shown.
    out.push_back(AppEvent{event::ReplyReminder{d.threadID, d.messageID, d.accountID, d.subject,
                                                reminder_recipient(st, d.threadID), d.sentAtMs, d.automatic}});
  }
  return out;
}

// Rows are marked before anything is sent, so a later pass doesn't announce the same reminder
// unless it is armed again. On a store error nothing is sent, and the next pass asks again for
// what is due.
std::vector<AppEvent> run_reminder_pass(store::Store& st, const std::function<void(AppEvent)>& send) {
  auto due = fire_due_reminders(st, st.wall_now().to_ms());
  if (!due) return {};
  auto events = reminder_events(st, *due);
  for (const auto& e : events) send(e);
  return events;
}

namespace {

// The parameters are taken by value because the coroutine goes on after its caller has returned;
// its frame must own them.
asio::awaitable<void> reminder_job(std::shared_ptr<store::Store> st, runtime::Broadcast<AppEvent> events,
                                   std::shared_ptr<runtime::Clock> clock, ListeningTest listening) {
  for (;;) {
    // While not listening, the test is repeated each second, so the first pass comes within about
    // a second of listening starting, not after a full minute.
    if (!listening()) {
      if (co_await runtime::sleep_for(*clock, std::chrono::seconds(1))) co_return;
      continue;
    }
    // The result of the pass is ignored, so a failed one doesn't end the loop; the 0 is just a
    // value to answer.
    co_await in_store([&] {
      run_reminder_pass(*st, [&](AppEvent e) { events.send(std::move(e)); });
      return 0;
    });
    if (co_await runtime::sleep_for(*clock, std::chrono::seconds(60))) co_return;
  }
}

}  // namespace

runtime::TaskHandle start_reply_reminders(const std::shared_ptr<ApiCore>& core, ListeningTest listening) {
  // These tests come before the flag is set, so a call made too early doesn't use up the one
  // start.
  if (!core->opened || !core->opened->store || !core->clock || !listening) return {};
  // exchange sets the flag and answers its old value in one step: of two simultaneous calls, one
  // sees false and starts the job, the other gets an empty handle.
  if (compose_state(core)->reminders_started.exchange(true)) return {};
  auto executor = core->opened->engine->core()->executor();
  // The captures are the core's parts and not `core`, so they don't keep the ApiCore itself alive
  // while the job runs.
  return runtime::spawn(executor, [st = core->opened->store, events = core->events, clock = core->clock,
                                   listening = std::move(listening)]() {
    return reminder_job(st, events, clock, listening);
  });
}

}  // namespace compose

HandlerResult<void> handle_reminders_remind_again(std::shared_ptr<ApiCore> core, records::RemindAgainArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // This is the same clock run_reminder_pass compares dueAt with, so both agree on what is due.
  const core::Instant now = st->wall_now();
  std::int64_t due_ms = 0;
  // The asked time counts only if it is valid and later than now; otherwise the reminder comes a
  // day later. With now at 1000 ms, atMs 5000 gives 5000, while atMs 1000 gives 86,401,000. If
  // adding the day fails, now is used and the next pass finds it due.
  if (auto at = compose::timestamp_from_ms(args.atMs); at && *at > now) {
    due_ms = at->to_ms();
  } else {
    auto later = core::add_seconds(now, 86'400);
    due_ms = later ? later->to_ms() : now.to_ms();
  }
  auto armed = co_await compose::in_store([&] {
    // Arms every reminder whose message is in the thread, fired or pending, with the same due
    // time. Matching no row is still a success.
    return st->write([&](store::Connection& c) {
      return store::steps::run_cached(c,
                                      "UPDATE replyReminder SET fired = 0, dueAt = ?\n"
                                      "WHERE messageID IN (SELECT messageID FROM message WHERE threadID = ?)",
                                      due_ms, args.threadId);
    });
  });
  if (!armed) co_return std::unexpected(store_error_to_api_error(armed.error()));
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
