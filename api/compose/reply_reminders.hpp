#pragma once
// Reply reminders: the job that announces sent messages nobody answered by their due time,
// and "reminders.remindAgain", which arms a conversation's reminders again.
//
// One pass reads the due reminders and looks for answers outside the writer, then marks them
// fired in one short write transaction (so a pass cut short marks nothing and the next one
// starts over) and keeps the unanswered ones; the events go out only after the commit. The job waits for a listener first: a reminder fired while
// nobody listens would be lost.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "runtime/task.hpp"
#include "store/db/store.hpp"

namespace qm::api {

HandlerResult<void> handle_reminders_remind_again(std::shared_ptr<ApiCore> core, records::RemindAgainArgs args);

namespace compose {

// A reminder that fell due without an answer, to be announced after the commit.
struct DueReminder {
  std::string messageID;
  std::string accountID;
  std::string subject;
  std::optional<std::string> threadID;  // none when the sent message is not stored
  std::int64_t sentAtMs = 0;
  bool automatic = false;
};

// What a pass does with one due reminder: its dueAt as read, and its announcement once it is
// marked fired (none when an answer came, or when it is settled silently).
struct PlannedReminder {
  std::string messageID;
  std::int64_t dueAt = 0;
  std::optional<DueReminder> unanswered;
};

// Every reminder a pass marks fired, by due time, then Message-ID. An automatic reminder in a
// snoozed conversation is not among them: it stays pending.
struct ReminderPlan {
  std::vector<PlannedReminder> reminders;
};

// The reading half of a pass, in a read transaction: the reminders due at `now_ms`, whether
// each is still awaited and whether an answer came.
store::StoreResult<ReminderPlan> plan_due_reminders(store::Store& store, std::int64_t now_ms);

// The writing half, in one short write transaction: marks the planned reminders fired and
// answers the unanswered ones, in plan order. A reminder changed since the plan was read (armed
// again for a later time, or fired by another pass) is left as it is now and not announced, so
// none is announced twice. A failure rolls back every mark. `before_commit` runs last inside
// the transaction (tests stop the process there).
store::StoreResult<std::vector<DueReminder>> fire_planned_reminders(store::Store& store, const ReminderPlan& plan,
                                                                    const std::function<void()>& before_commit = {});

// Both halves of one pass: the reminders due at `now_ms` that got no reply, each marked fired.
store::StoreResult<std::vector<DueReminder>> fire_due_reminders(store::Store& store, std::int64_t now_ms,
                                                                const std::function<void()>& before_commit = {});

// The events of the fired reminders, in order; a conversation that can't be read gives a
// null recipient.
std::vector<AppEvent> reminder_events(store::Store& store, const std::vector<DueReminder>& due);

// One whole pass at the store's current time: fire, then send each event through `send`.
// Nothing is sent when the transaction failed. Answers the events it sent.
std::vector<AppEvent> run_reminder_pass(store::Store& store, const std::function<void(AppEvent)>& send);

// Whether someone listens for events now.
using ListeningTest = std::function<bool()>;

// Starts the reply-reminder job once per ApiCore (later calls answer an empty handle): it
// checks every second until `listening` holds, then runs a pass and pauses 60 s after each,
// timed on the ApiCore's clock. In the window, the page listens once it has asked its first
// command (ApiCore::info_asked): the shell's forwarder subscribes before the page exists.
runtime::TaskHandle start_reply_reminders(const std::shared_ptr<ApiCore>& core, ListeningTest listening);

}  // namespace compose

}  // namespace qm::api
