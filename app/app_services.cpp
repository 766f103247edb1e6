#include "app/app_services.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "api/compose/reply_reminders.hpp"
#include "api/records/settings_io.hpp"
#include "app/update_feed.hpp"
#include "core/json_record.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::app {

namespace {

using Reason = api::UnavailableReason;
using State = api::UpdateState;

const char* reason_name(Reason r) {
  switch (r) {
    case Reason::testOnly: return "testOnly";
    case Reason::noTray: return "noTray";
    case Reason::notHere: return "notHere";
    case Reason::notConfigured: return "notConfigured";
    case Reason::store: return "store";
  }
  return "notHere";
}

nlohmann::ordered_json reason_or_null(std::optional<Reason> r) {
  return r ? nlohmann::ordered_json(reason_name(*r)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json update_state_json(const State& state) {
  // The event's writer is the one writer of the state's JSON form.
  const auto event = nlohmann::ordered_json::parse(api::to_json(AppEvent{event::UpdateChanged{state}}));
  return event.at("state");
}

api::records::ShellLabels copy_labels(api::ApiCore& core) {
  std::lock_guard lock(core.desktop.mu);
  return core.desktop.record.labels;
}

api::records::Kept desktop_snapshot(api::ApiCore& core) {
  std::lock_guard lock(core.desktop.mu);
  return core.desktop.record.kept;
}

// Writes the whole desktop record to "desktop.json" (the caller holds the lock).
std::expected<void, std::string> write_desktop_file(api::ApiCore& core) {
  if (!core.desktop.path) return {};
  return api::records::replace_file(*core.desktop.path, api::records::write_desktop_kept(core.desktop.record.kept));
}

template <class R>
std::expected<R, api::ApiError> read_args(const std::string& text) {
  auto r = core::json::read_json<R>(text);
  if (!r) return std::unexpected(api::ApiError::plain(r.error().message));
  return std::move(*r);
}

}  // namespace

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

std::uint32_t inbox_unread_count(store::Store& st) {
  const store::ThreadFilter inbox = store::ThreadFilter::of_view(store::MailboxView::inbox);
  auto counts = store::unread_counts(st, std::span(&inbox, 1));
  if (!counts) return 0;
  const auto it = counts->find(inbox);
  if (it == counts->end() || it->second < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(it->second, 4'294'967'295));
}

std::string describe_update_state(const State& state) {
  static constexpr const char* steps[] = {"Check", "Download", "Verify", "Install"};
  static constexpr const char* reasons[] = {"TestOnly", "NoTray", "NotHere", "NotConfigured", "Store"};
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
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

void AppServices::on_event(const AppEvent& e) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, event::Accounts> || std::is_same_v<K, event::MailboxChanged>) {
          wake_.notify_one();
        } else if constexpr (std::is_same_v<K, event::NewMail>) {
          if (desktop_snapshot(*core_).settings.notifyNewMail && core_->opened && core_->opened->store)
            for (const auto& notice : new_mail_notices(*core_->opened->store, k, copy_labels(*core_)))
              host_->show_notification(notice);
          wake_.notify_one();
        } else if constexpr (std::is_same_v<K, event::MorningBrief>) {
          const auto& c = k.counts;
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
  auto self = shared_from_this();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const bool ready = core_->opened && core_->opened->store;
    host_->redraw_badge(ready ? inbox_unread_count(*core_->opened->store) : 0, copy_labels(*core_));
    co_await wake_.notified();
    pause.expires_after(std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

bool AppServices::keeps_running_in_tray() {
  return desktop_snapshot(*core_).settings.keepRunning && host_->has_tray();
}

bool AppServices::on_close_request() {
  if (!keeps_running_in_tray()) {
    request_quit();
    return false;
  }
  std::string still_running;
  {
    std::lock_guard lock(core_->desktop.mu);
    if (core_->desktop.record.kept.toldStillRunning) return true;
    core_->desktop.record.kept.toldStillRunning = true;
    (void)write_desktop_file(*core_);  // a failed write leaves the flag set in memory
    still_running = core_->desktop.record.labels.stillRunning;
  }
  host_->show_notification({"Quillmarch", "", still_running, {NoticeClick::Kind::open_thread, std::nullopt}});
  return true;
}

void AppServices::request_quit() {
  core_->send_event(AppEvent{event::QuitRequested{}});
  // A plain thread, not a task: it ends the program even when the runtime or the page hangs.
  std::thread([host = host_] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    host->quit();
  }).detach();
}

api::UpdateState AppServices::current_update_state() {
  {
    std::lock_guard lock(update_mu_);
    if (update_state_) return *update_state_;
  }
  const auto feed = host_->update_availability();
  if (const auto* reason = std::get_if<Reason>(&feed)) return State{State::Unavailable{*reason}};
  return State{State::Idle{}};
}

void AppServices::set_update_state(api::UpdateState state) {
  {
    std::lock_guard lock(update_mu_);
    update_state_ = state;
  }
  core_->send_event(AppEvent{event::UpdateChanged{std::move(state)}});
}

asio::awaitable<api::UpdateState> AppServices::update_sequence() {
  const auto feed = host_->update_availability();
  if (const auto* reason = std::get_if<Reason>(&feed)) {
    set_update_state(State{State::Unavailable{*reason}});
    co_return current_update_state();
  }
  set_update_state(State{State::Checking{}});
  auto found = co_await host_->check_for_update();
  if (!found) {
    set_update_state(State{State::Failed{State::FailedStep::check, found.error()}});
  } else if (!*found) {
    set_update_state(State{State::UpToDate{}});
  } else {
    const auto offer = **found;
    set_update_state(State{State::Downloading{offer.version}});
    auto got = co_await host_->download_update();
    if (got) set_update_state(State{State::Ready{offer.version, offer.notes}});
    else set_update_state(State{State::Failed{got.error().step, got.error().text}});
  }
  co_return current_update_state();
}

asio::awaitable<void> AppServices::start_back_end(ServiceStartOptions options, StartLog log) {
  auto self = shared_from_this();
  co_await add_dev_imap_accounts(core_, options, log);
  co_await start_account_workers(core_, log);
  if (!outbox_started_.exchange(true)) outbox_ = start_outbox_sender(core_);
  // The shell's event forwarder subscribes before the page exists: the page listens only
  // once it has asked its first command ("app.info").
  std::weak_ptr<api::ApiCore> weak = core_;
  if (auto job = api::compose::start_reply_reminders(core_, [weak] {
        auto core = weak.lock();
        return core && core->info_asked.load();
      });
      job.valid())
    reminders_ = std::move(job);
  apply_waiting_on_file(*core_);
}

asio::awaitable<void> AppServices::startup_update() {
  auto self = shared_from_this();
  if (!desktop_snapshot(*core_).settings.checkForUpdates) {
    const auto feed = host_->update_availability();
    if (const auto* reason = std::get_if<Reason>(&feed)) set_update_state(State{State::Unavailable{*reason}});
    co_return;
  }
  co_await update_sequence();
}

std::string AppServices::desktop_view_json(std::optional<api::DefaultMailAppState> mail_state) {
  const auto kept = desktop_snapshot(*core_);
  nlohmann::ordered_json settings;
  settings["keepRunning"] = kept.settings.keepRunning;
  settings["openAtSignIn"] = host_->can_open_at_sign_in() ? host_->opens_at_sign_in() : kept.settings.openAtSignIn;
  settings["notifyNewMail"] = kept.settings.notifyNewMail;
  settings["checkForUpdates"] = kept.settings.checkForUpdates;
  std::optional<Reason> sign_in_blocked;
  if (core_->test_mode.active) sign_in_blocked = Reason::testOnly;
  else if (is_flatpak()) sign_in_blocked = Reason::store;
  else if (!host_->can_open_at_sign_in()) sign_in_blocked = Reason::notHere;
  const auto mail = mail_state.value_or(host_->default_mail_app_state());
  static constexpr const char* kinds[] = {"isDefault", "notDefault", "chooseInSystemSettings", "blocked"};
  nlohmann::ordered_json mail_json;
  mail_json["kind"] = kinds[static_cast<int>(mail.kind)];
  if (mail.kind == api::DefaultMailAppState::Kind::blocked) mail_json["reason"] = reason_name(mail.reason.value_or(Reason::notHere));
  const auto look = host_->system_appearance();
  nlohmann::ordered_json view;
  view["settings"] = settings;
  view["keepRunningBlocked"] = reason_or_null(host_->has_tray() ? std::nullopt : std::optional(Reason::noTray));
  view["openAtSignInBlocked"] = reason_or_null(sign_in_blocked);
  view["notificationsBlocked"] = reason_or_null(host_->can_notify() ? std::nullopt : std::optional(Reason::notHere));
  view["defaultMailApp"] = mail_json;
  view["update"] = update_state_json(current_update_state());
  view["version"] = "1.1.0";
  view["systemTextScale"] = look.text_scale;
  view["systemAccent"] = look.accent ? nlohmann::ordered_json(*look.accent) : nlohmann::ordered_json(nullptr);
  return view.dump();
}

std::optional<asio::awaitable<CommandOutcome>> AppServices::command(const std::string& name, const std::string& args_json) {
  static constexpr std::string_view names[] = {"desktop.get", "desktop.set", "desktop.setLabels", "desktop.makeDefaultMailApp",
                                               "desktop.quit", "updates.check", "updates.restart"};
  if (std::find(std::begin(names), std::end(names), name) == std::end(names)) return std::nullopt;
  return run_command(name, args_json);
}

asio::awaitable<CommandOutcome> AppServices::run_command(std::string name, std::string args_json) {
  auto self = shared_from_this();
  if (name == "desktop.get") co_return desktop_view_json();
  if (name == "desktop.set") {
    auto wanted = read_args<api::records::DesktopSettings>(args_json);
    if (!wanted) co_return std::unexpected(wanted.error());
    const bool now_on = host_->can_open_at_sign_in() ? host_->opens_at_sign_in() : desktop_snapshot(*core_).settings.openAtSignIn;
    if (wanted->openAtSignIn != now_on) {
      if (core_->test_mode.active) co_return std::unexpected(api::ApiError::plain("Test-only mode: Quillmarch doesn't open at sign-in."));
      if (!host_->can_open_at_sign_in()) co_return std::unexpected(api::ApiError::plain("Quillmarch can't open at sign-in here."));
      if (auto ok = host_->set_open_at_sign_in(wanted->openAtSignIn); !ok)
        co_return std::unexpected(api::ApiError::plain("Open at sign-in couldn't be changed: " + ok.error()));
    }
    {
      std::lock_guard lock(core_->desktop.mu);
      core_->desktop.record.kept.settings = *wanted;
      if (auto ok = write_desktop_file(*core_); !ok)
        co_return std::unexpected(api::ApiError::plain("Settings couldn't be saved: " + ok.error()));
    }
    co_return desktop_view_json();
  }
  if (name == "desktop.setLabels") {
    auto labels = read_args<api::records::ShellLabels>(args_json);
    if (!labels) co_return std::unexpected(labels.error());
    {
      std::lock_guard lock(core_->desktop.mu);
      core_->desktop.record.labels = *labels;
    }
    host_->apply_labels(*labels);
    co_return "null";
  }
  if (name == "desktop.makeDefaultMailApp") {
    auto state = host_->make_default_mail_app();
    if (!state) co_return std::unexpected(api::ApiError::plain(state.error()));
    co_return desktop_view_json(*state);
  }
  if (name == "desktop.quit") {
    host_->quit();
    co_return "null";
  }
  if (name == "updates.check") co_return update_state_json(co_await update_sequence()).dump();
  // updates.restart
  const auto state = current_update_state();
  const auto* ready = std::get_if<State::Ready>(&state.value);
  if (!ready) co_return std::unexpected(api::ApiError::plain("There's no update ready to install."));
  set_update_state(State{State::Installing{ready->version}});
  const std::string failure = host_->install_update();
  set_update_state(State{State::Failed{State::FailedStep::install, failure}});
  co_return "null";
}

}  // namespace qm::app
