#pragma once
// The shell's services over the back end: desktop notifications for new mail and the
// morning brief, the unread badge loop and the close and quit paths. (The desktop and update
// commands and the update check are the command layer's, api/desktop/.)

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/api_core.hpp"
#include "app/backend.hpp"
#include "app/linux_host.hpp"
#include "app/service_start.hpp"
#include "runtime/notify.hpp"

namespace qm::app {

// The notices of one "newMail" event as the back end stores them (messages that can't be
// loaded are skipped; own addresses that can't be read count as none).
std::vector<DesktopNotice> new_mail_notices(store::Store& store, const event::NewMail& mail,
                                           const api::records::ShellLabels& labels);

// The unread count of the single scope Inbox over all accounts; 0 when not ready or failed.
std::uint32_t inbox_unread_count(store::Store& store);

// The "[dev] update: " rendering of an update state (test builds).
std::string describe_update_state(const api::UpdateState& state);

class AppServices : public std::enable_shared_from_this<AppServices> {
 public:
  AppServices(std::shared_ptr<api::ApiCore> core, std::shared_ptr<LinuxDesktopHost> host, bool print_updates);

  // Called for every event before the page gets it: notifications and badge wake-ups.
  void on_event(const AppEvent& event);
  // The badge loop: redraws at once, then after each wake-up and a 300 ms pause.
  asio::awaitable<void> badge_loop();

  // The close request of the main window: true when the window only hides (the caller hides
  // it); otherwise the quit path has started.
  bool on_close_request();
  // Tells the page to save its drafts and ends the program 3 s later at the latest.
  void request_quit();

  // The back end's start, in order: the test accounts, every account's worker, the outbox
  // sender (once per process), the reply-reminder job (once per process), the waiting-on
  // window, the detection jobs, the background intelligence runner (once per process, when the
  // intelligence state can be built), the back end's weak self-reference, outside assistants switched on by
  // "--dev-assistants" (a test build in test-only mode) and the assistant server.
  asio::awaitable<void> start_back_end(ServiceStartOptions options, StartLog log);

  bool keeps_running_in_tray();

 private:

  const std::shared_ptr<api::ApiCore> core_;
  const std::shared_ptr<LinuxDesktopHost> host_;
  const bool print_updates_;
  runtime::Notify wake_;
  std::atomic<bool> outbox_started_{false};
  runtime::TaskHandle outbox_;
  runtime::TaskHandle reminders_;
  runtime::TaskHandle detection_housekeeping_;
  runtime::TaskHandle reply_expectation_;
  runtime::TaskHandle runner_;
};

}  // namespace qm::app
