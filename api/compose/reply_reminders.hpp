#pragma once
// Reply reminders: the job that announces sent messages nobody answered by their due time,
// and "reminders.remindAgain", which arms a conversation's reminders again.
//
// One pass marks every due reminder fired inside one write transaction (so a pass cut short
// marks nothing and the next one starts over) and keeps the unanswered ones; the events go
// out only after the commit. The job waits for a listener first: a reminder fired while
// nobody listens would be lost.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/records/compose_args.hpp"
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

// Steps of one pass inside one write transaction: every reminder due at `now_ms` is marked
// fired (an automatic one in a snoozed conversation stays pending); the answer holds those
// that got no reply, by due time, then Message-ID. A failure rolls back every mark.
// `before_commit` runs last inside the transaction (tests stop the process there).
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
