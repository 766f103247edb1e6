/*
 * Turns back-end events into desktop notifications, keeps the unread badge current, decides what
 * closing the window does and starts the background jobs. Account, mailbox and new-mail events
 * only wake badge_loop, which counts the inbox itself, so no count travels with an event. Settings
 * and labels live in the core under the desktop mutex and are copied out, so that it is not held
 * while a notice is shown. start_back_end runs its steps in order and keeps the handles of the
 * jobs that started.
 */
#include "app/app_services.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/compose/reply_reminders.hpp"
#include "api/desktop/desktop_handlers.hpp"
#include "api/detection/detection_jobs.hpp"
#include "api/detection/reply_expectation.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/runner.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::app {

namespace {

using State = api::UpdateState;

// Takes the desktop mutex itself, so it is called without holding it; the same goes for
// desktop_snapshot.
api::records::ShellLabels copy_labels(api::ApiCore& core) {
  std::lock_guard lock(core.desktop.mu);
  return core.desktop.record.labels;
}

api::records::Kept desktop_snapshot(api::ApiCore& core) {
  std::lock_guard lock(core.desktop.mu);
  return core.desktop.record.kept;
}

}  // namespace

// Failed reads only reduce what is known: without the own addresses the set is empty, and a
// message that is missing or unreadable is skipped while the rest still reach plan_new_mail.
std::vector<DesktopNotice> new_mail_notices(store::Store& st, const event::NewMail& mail,
                                           const api::records::ShellLabels& labels) {
  auto own = store::read_own_addresses(st);
  const std::set<std::string> own_addresses = own ? std::move(*own) : std::set<std::string>{};
  std::vector<NewMailNotice> notices;
  for (const auto& id : mail.messageIds) {
    auto m = store::message(st, id);
    if (m && *m) notices.push_back(new_mail_notice(**m, own_addresses));
  }
  return plan_new_mail(notices, labels);
}

// Gives 0 when the count fails, is absent or is negative, so the badge never shows an error.
std::uint32_t inbox_unread_count(store::Store& st) {
  const store::ThreadFilter inbox = store::ThreadFilter::of_view(store::MailboxView::inbox);
  auto counts = store::unread_counts(st, std::span(&inbox, 1));
  if (!counts) return 0;
  const auto it = counts->find(inbox);
  if (it == counts->end() || it->second < 0) return 0;
  // Without the cap, 4,294,967,296 would become 0 in the conversion.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(it->second, 4'294'967'295));
}

std::string describe_update_state(const State& state) {
  // Both tables are indexed by the enum's value and must keep the order of FailedStep and
  // UnavailableReason: `verify` is 2 and gives "Verify".
  static constexpr const char* steps[] = {"Check", "Download", "Verify", "Install"};
  static constexpr const char* reasons[] = {"TestOnly", "NoTray", "NotHere", "NotConfigured", "Store"};
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // The last branch reads `s.reason`, so a new alternative without that field does not
        // compile until it gets its own branch. Ready with version 1.2 and no notes reads: Ready {
        // version: "1.2", notes: None }.
        if constexpr (std::is_same_v<T, State::Idle>) return "Idle";
        else if constexpr (std::is_same_v<T, State::Checking>) return "Checking";
        else if constexpr (std::is_same_v<T, State::UpToDate>) return "UpToDate";
        else if constexpr (std::is_same_v<T, State::Downloading>) return "Downloading { version: \"" + s.version + "\" }";
        else if constexpr (std::is_same_v<T, State::Ready>)
          return "Ready { version: \"" + s.version + "\", notes: " + (s.notes ? "\"" + *s.notes + "\"" : "None") + " }";
        else if constexpr (std::is_same_v<T, State::Installing>) return "Installing { version: \"" + s.version + "\" }";
        else if constexpr (std::is_same_v<T, State::Failed>)
          return std::string("Failed { step: ") + steps[static_cast<int>(s.step)] + ", detail: \"" + s.detail + "\" }";
        else return std::string("Unavailable { reason: ") + reasons[static_cast<int>(s.reason)] + " }";
      },
      state.value);
}

AppServices::AppServices(std::shared_ptr<api::ApiCore> core, std::shared_ptr<LinuxDesktopHost> host, bool print_updates)
    : core_(std::move(core)), host_(std::move(host)), print_updates_(print_updates) {}

// Event kinds without a branch here are ignored.
void AppServices::on_event(const AppEvent& e) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, event::Accounts> || std::is_same_v<K, event::MailboxChanged>) {
          wake_.notify_one();
        } else if constexpr (std::is_same_v<K, event::NewMail>) {
          // The setting and the open store govern only the notices; the badge is woken either way.
          if (desktop_snapshot(*core_).settings.notifyNewMail && core_->opened && core_->opened->store)
            for (const auto& notice : new_mail_notices(*core_->opened->store, k, copy_labels(*core_)))
              host_->show_notification(notice);
          wake_.notify_one();
        } else if constexpr (std::is_same_v<K, event::MorningBrief>) {
          const auto& c = k.counts;
          // The counts are passed by position, so their order matters. An absent written text
          // becomes an empty one, and the plan may yield no notice.
          if (auto notice = plan_morning_brief({c.needsReply, c.meetings, c.deadlines, c.waitingOn, c.parcels, c.trips},
                                               k.written.value_or(""), copy_labels(*core_)))
            host_->show_notification(*notice);
        } else if constexpr (std::is_same_v<K, event::UpdateChanged>) {
          if (print_updates_) std::fprintf(stderr, "[dev] update: %s\n", describe_update_state(k.state).c_str());
        }
      },
      e.value);
}

asio::awaitable<void> AppServices::badge_loop() {
  // Keeps this object alive as long as the endless loop exists.
  auto self = shared_from_this();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const bool ready = core_->opened && core_->opened->store;
    // Draws before the first wait, so the badge is set without any event; until the store is open
    // it shows 0.
    host_->redraw_badge(ready ? inbox_unread_count(*core_->opened->store) : 0, copy_labels(*core_));
    co_await wake_.notified();
    // Lets a burst settle: the recount comes after the pause and so includes what changed during
    // it, instead of one count per event.
    pause.expires_after(std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

bool AppServices::keeps_running_in_tray() {
  return desktop_snapshot(*core_).settings.keepRunning && host_->has_tray();
}

// Returns true when the program stays in the tray and false when quitting was requested. The tray
// check comes before the lock below because it takes the same mutex.
bool AppServices::on_close_request() {
  if (!keeps_running_in_tray()) {
    request_quit();
    return false;
  }
  std::string still_running;
  {
    // The flag is tested and set under one lock, so two close requests cannot both show the
    // notice.
    std::lock_guard lock(core_->desktop.mu);
    if (core_->desktop.record.kept.toldStillRunning) return true;
    core_->desktop.record.kept.toldStillRunning = true;
    (void)api::save_desktop_locked(*core_);  // a failed write leaves the flag set in memory
    // Copied here so that the notice can be shown after the mutex is released.
    still_running = core_->desktop.record.labels.stillRunning;
  }
  host_->show_notification({"Quillmarch", "", still_running, {NoticeClick::Kind::open_thread, std::nullopt}});
  return true;
}

// The event gives the interface three seconds before the host is told to quit regardless. The
// thread holds its own reference to the host, so it does not depend on this object still existing.
void AppServices::request_quit() {
  core_->send_event(AppEvent{event::QuitRequested{}});
  // A plain thread, not a task: it ends the program even when the runtime or the page hangs.
  std::thread([host = host_] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    host->quit();
  }).detach();
}

asio::awaitable<void> AppServices::start_back_end(ServiceStartOptions options, StartLog log) {
  auto self = shared_from_this();
  // Development accounts are added before the account workers start, so they are in place by then.
  co_await add_dev_imap_accounts(core_, options, log);
  co_await start_account_workers(core_, log);
  // The exchange lets only the first call start a sender; a later call leaves the kept handle
  // alone.
  if (!outbox_started_.exchange(true)) outbox_ = start_outbox_sender(core_);
  // Detection housekeeping, then reply reminders, the waiting-on window and reply expectation,
  // each job once per ApiCore; the two detection jobs take the intelligence state when it can
  // be built and start without it otherwise.
  runtime::TaskHandle housekeeping = co_await start_detection_housekeeping_job(core_);
  // A job that was not started gives an invalid handle, which must not replace one kept from an
  // earlier call. The handles below follow the same rule.
  if (housekeeping.valid()) detection_housekeeping_ = std::move(housekeeping);
  // The shell's event forwarder subscribes before the page exists: the page listens only
  // once it has asked its first command ("app.info").
  std::weak_ptr<api::ApiCore> weak = core_;
  // The callback holds the core weakly, so the job does not keep it alive; once the core is gone
  // the answer is false.
  if (auto job = api::compose::start_reply_reminders(core_, [weak] {
        auto core = weak.lock();
        return core && core->info_asked.load();
      });
      job.valid())
    reminders_ = std::move(job);
  apply_waiting_on_file(*core_);
  runtime::TaskHandle expectation = co_await start_reply_expectation_job(core_);
  if (expectation.valid()) reply_expectation_ = std::move(expectation);
  // The background intelligence runner, once per process, only when the intelligence state
  // can be built (otherwise its flag stays clear).
  if (auto intel = co_await core_->intel(); intel)
    if (auto runner = api::start_intelligence_runner(core_, std::move(*intel)); runner.valid()) runner_ = std::move(runner);
  // The assistant server's calls reach the back end through this weak reference only.
  api::set_self_ref(*core_, core_);
  // Needs both options. It comes before the server control below, so that call finds the switch
  // already on.
  if (options.test_switch && options.dev_assistants) {
    std::lock_guard lock(core_->assistants.mu);
    core_->assistants.record.settings.isOn = true;
    api::records::save_assistants_locked(core_->assistants);  // a failed write leaves the switch on for this run
  }
  // Runs last, when the self reference and the switch are set; the control is optional.
  if (core_->assistant_server_control) core_->assistant_server_control(*core_);
}

}  // namespace qm::app
