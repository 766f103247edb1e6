/*
 * Answers the desktop settings, default mail app, update and about commands, joining what is kept
 * in ApiCore with what the desktop host reports. Settings and update state sit behind separate
 * mutexes. Update progress passes through set_update_state, which stores a state and then
 * announces it. The manual check and the timed poll share run_update_check, where one atomic flag
 * admits a single check at a time. Without a desktop host, views name a reason and the commands
 * that need it answer an error.
 */
#include "api/desktop/desktop_handlers.hpp"

#include <chrono>
#include <limits>

#include "records/settings_desktop.hpp"
#include "core/unicode.hpp"

namespace qm::api {

namespace {

using Reason = records::UnavailableReason;
using State = UpdateState;

ApiError plain(std::string text) { return ApiError::plain(std::move(text)); }

// Converts by number, so the two enums must keep the same reasons in the same order; a reason
// added to one alone would shift the meaning of the others.
Reason to_record(UpdateState::UnavailableReason r) { return static_cast<Reason>(static_cast<int>(r)); }

// There is no default case, so a compiler can warn about a new kind left out. A blocked state
// leaves the switch and is answered with its reason, or notHere when it has none.
records::DefaultMailAppState mail_app_view(const DefaultMailAppState& s) {
  switch (s.kind) {
    case DefaultMailAppState::Kind::isDefault: return records::Unit<0>{};
    case DefaultMailAppState::Kind::notDefault: return records::Unit<1>{};
    case DefaultMailAppState::Kind::chooseInSystemSettings: return records::Unit<2>{};
    case DefaultMailAppState::Kind::blocked: break;
  }
  return records::Unavailable{s.reason ? to_record(*s.reason) : Reason::notHere};
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the time of a check that reached the feed; a failed save is ignored (the time then
// lives in memory until the next save).
void record_check_time(ApiCore& core, std::int64_t now_ms) {
  // Held across the save as well, because save_desktop_locked reads the record without locking.
  std::lock_guard lock(core.desktop.mu);
  core.desktop.record.kept.lastUpdateCheckMs = now_ms;
  (void)save_desktop_locked(core);
}

// Releases the update permit when the check ends, however it ends.
struct PermitRelease {
  // Refers to the flag inside ApiCore, so the core must outlive this guard. In run_update_check
  // the coroutine's own shared_ptr sees to that, as locals are destroyed before parameters.
  std::atomic<bool>& flag;
  ~PermitRelease() { flag.store(false); }
};

}  // namespace

// Answers a copy, so callers can go on to ask the host without holding the lock.
records::Kept desktop_settings_snapshot(const ApiCore& core) {
  std::lock_guard lock(core.desktop.mu);
  return core.desktop.record.kept;
}

// The caller must hold desktop.mu. Without a path this succeeds and the settings live in memory
// only. Just the kept part is written, never the labels.
std::expected<void, std::string> save_desktop_locked(ApiCore& core) {
  if (!core.desktop.path) return {};
  // Replaced atomically: a crash in the middle never leaves half a file behind.
  return records::replace_file(*core.desktop.path, records::write_desktop_kept(core.desktop.record.kept));
}

// States without data become numbered units, so the numbers must match the order of the record's
// alternatives. The last branch takes whatever is left, which has to be a state with a reason.
records::UpdateState update_state_view(const UpdateState& state) {
  return std::visit(
      [](const auto& s) -> records::UpdateState {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, State::Idle>) return records::Unit<0>{};
        else if constexpr (std::is_same_v<T, State::Checking>) return records::Unit<1>{};
        else if constexpr (std::is_same_v<T, State::UpToDate>) return records::Unit<2>{};
        else if constexpr (std::is_same_v<T, State::Downloading>) return records::UpdateDownloading{s.version};
        else if constexpr (std::is_same_v<T, State::Ready>) return records::UpdateReady{s.version, s.notes};
        else if constexpr (std::is_same_v<T, State::Installing>) return records::UpdateInstalling{s.version};
        else if constexpr (std::is_same_v<T, State::Failed>)
          return records::UpdateFailed{static_cast<records::UpdateStep>(static_cast<int>(s.step)), s.detail};
        else return records::Unavailable{to_record(s.reason)};
      },
      state.value);
}

// A stored state wins. Until one is set, the answer is worked out from the host: unavailable with
// a reason, or idle. The lock is released before the host is asked.
UpdateState current_update_state(const ApiCore& core) {
  {
    std::lock_guard lock(core.updates.mu);
    if (core.updates.state) return *core.updates.state;
  }
  if (!core.desktop_host) return State{State::Unavailable{State::UnavailableReason::notHere}};
  const auto feed = core.desktop_host->update_availability();
  if (const auto* reason = std::get_if<UnavailableReason>(&feed)) return State{State::Unavailable{*reason}};
  return State{State::Idle{}};
}

void set_update_state(ApiCore& core, UpdateState state) {
  {
    // The lock covers only the assignment. The event goes out after it, so a listener that asks
    // for the state at once finds the new one and doesn't wait on this lock.
    std::lock_guard lock(core.updates.mu);
    core.updates.state = state;
  }
  core.send_event(AppEvent{event::UpdateChanged{std::move(state)}});
}

records::DesktopView desktop_view(const ApiCore& core) {
  const records::Kept kept = desktop_settings_snapshot(core);
  const bool test_only = core.test_mode.active;
  records::DesktopView view;
  view.settings = kept.settings;
  if (const auto& host = core.desktop_host) {
    view.keepRunningBlocked = host->has_tray() ? std::nullopt : std::optional(Reason::noTray);
    const bool can_sign_in = host->can_open_at_sign_in();
    // Test mode is named first, even where the host couldn't open at sign-in either, so the change
    // handler can give its own message for it.
    if (test_only) view.openAtSignInBlocked = Reason::testOnly;
    else if (!can_sign_in) view.openAtSignInBlocked = Reason::notHere;
    // The system's answer replaces the stored setting, since it can be changed outside the
    // program. Where it is blocked, the stored value is shown.
    if (can_sign_in && !test_only) view.settings.openAtSignIn = host->opens_at_sign_in();
    view.notificationsBlocked = host->can_notify() ? std::nullopt : std::optional(Reason::notHere);
    const SystemAppearance look = host->system_appearance();
    view.systemTextScale = look.text_scale;
    view.systemAccent = look.accent;
    view.defaultMailApp = test_only ? records::DefaultMailAppState(records::Unavailable{Reason::testOnly})
                                    : mail_app_view(host->default_mail_app_state());
  } else {
    view.keepRunningBlocked = Reason::notHere;
    view.openAtSignInBlocked = test_only ? Reason::testOnly : Reason::notHere;
    view.notificationsBlocked = Reason::notHere;
    view.systemTextScale = 100;
    view.systemAccent = std::nullopt;
    view.defaultMailApp = records::Unavailable{test_only ? Reason::testOnly : Reason::notHere};
  }
  view.update = update_state_view(current_update_state(core));
  view.version = std::string(program_version);
  return view;
}

HandlerResult<records::DesktopView> handle_desktop_get(std::shared_ptr<ApiCore> core) {
  co_return desktop_view(*core);
}

HandlerResult<records::DesktopView> handle_desktop_set(std::shared_ptr<ApiCore> core, records::DesktopSettings wanted) {
  const records::DesktopView now = desktop_view(*core);
  // Compared with the view, and so with the system's actual state where it can be read. Saving
  // other settings therefore works even where opening at sign-in is blocked, as long as this one
  // stays the same.
  if (wanted.openAtSignIn != now.settings.openAtSignIn) {
    if (now.openAtSignInBlocked == Reason::testOnly)
      co_return std::unexpected(plain("Test-only mode: Quillmarch doesn't open at sign-in."));
    if (now.openAtSignInBlocked) co_return std::unexpected(plain("Quillmarch can't open at sign-in here."));
    // The host exists here: without one, the view always sets openAtSignInBlocked. The system is
    // changed before the record, so a refusal leaves the kept settings untouched.
    if (auto changed = core->desktop_host->set_open_at_sign_in(wanted.openAtSignIn); !changed)
      co_return std::unexpected(plain("Open at sign-in couldn't be changed: " + changed.error()));
  }
  {
    std::lock_guard lock(core->desktop.mu);
    // Replaces the settings alone; lastUpdateCheckMs beside them in the same record is kept.
    core->desktop.record.kept.settings = wanted;
    if (auto saved = save_desktop_locked(*core); !saved)
      co_return std::unexpected(plain("Settings couldn't be saved: " + saved.error()));
  }
  co_return desktop_view(*core);
}

HandlerResult<void> handle_desktop_set_labels(std::shared_ptr<ApiCore> core, records::ShellLabels labels) {
  {
    // Labels stay in memory and aren't saved here. The host gets the handler's own copy after the
    // lock is released.
    std::lock_guard lock(core->desktop.mu);
    core->desktop.record.labels = labels;
  }
  if (core->desktop_host) core->desktop_host->apply_labels(labels);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::DesktopView> handle_desktop_make_default_mail_app(std::shared_ptr<ApiCore> core) {
  // Checked before the host, so a test run never gets as far as registering anything with the
  // system.
  if (core->test_mode.active)
    co_return std::unexpected(plain("Test-only mode: Quillmarch doesn't register itself as the default mail app."));
  if (!core->desktop_host) co_return std::unexpected(plain("This copy can't set the default mail app."));
  if (auto made = core->desktop_host->make_default_mail_app(); !made)
    co_return std::unexpected(plain("Quillmarch couldn't make itself the default mail app: " + made.error()));
  // Built again after the change, so the answer shows what the host now reports.
  co_return desktop_view(*core);
}

HandlerResult<void> handle_desktop_quit(std::shared_ptr<ApiCore> core) {
  if (!core->desktop_host) co_return std::unexpected(plain("Quit Quillmarch from its window."));
  core->desktop_host->quit();
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<UpdateState> run_update_check(std::shared_ptr<ApiCore> core, std::function<std::int64_t()> now_ms) {
  if (!now_ms) now_ms = system_now_ms;
  const auto host = core->desktop_host;
  if (!host) co_return current_update_state(*core);
  const auto feed = host->update_availability();
  // Answered without storing it or sending an event, so a copy that can't update causes no update
  // traffic.
  if (const auto* reason = std::get_if<UnavailableReason>(&feed)) co_return State{State::Unavailable{*reason}};
  // The exchange takes the permit in one step: of two callers at once, one gets false and goes on,
  // the other gets the current state. The releasing guard comes after it, or the refused caller
  // would clear the flag of the running check.
  if (core->updates.checking.exchange(true)) co_return current_update_state(*core);
  PermitRelease release{core->updates.checking};
  {
    const State current = current_update_state(*core);
    // A downloaded or installing update is left alone: a new check would overwrite its state, and
    // handle_updates_restart needs Ready to install.
    if (std::holds_alternative<State::Ready>(current.value) || std::holds_alternative<State::Installing>(current.value))
      co_return current;
  }
  set_update_state(*core, State{State::Checking{}});
  auto found = co_await host->check_for_update();
  State result;
  // A check that fails records no time, so the next hourly pass may try again.
  if (!found) {
    result = State{State::Failed{State::FailedStep::check, found.error()}};
  } else if (!*found) {
    record_check_time(*core, now_ms());
    result = State{State::UpToDate{}};
  } else {
    // Copied, so that the version and notes are still at hand once the download has finished.
    const OfferedUpdate offer = **found;
    // Recorded before the download, since the feed has answered. A failed download therefore
    // doesn't make the next hourly pass check again.
    record_check_time(*core, now_ms());
    set_update_state(*core, State{State::Downloading{offer.version}});
    auto got = co_await host->download_update();
    result = got ? State{State::Ready{offer.version, offer.notes}} : State{State::Failed{got.error().step, got.error().text}};
  }
  set_update_state(*core, result);
  co_return result;
}

bool update_check_due(const ApiCore& core, bool first_pass, std::int64_t now_ms) {
  if (!core.desktop_host) return false;
  if (std::holds_alternative<UnavailableReason>(core.desktop_host->update_availability())) return false;
  const records::Kept kept = desktop_settings_snapshot(core);
  if (!kept.settings.checkForUpdates) return false;
  // The first pass after a start ignores the time of the last check, but not the user's setting,
  // which is tested above.
  if (first_pass || !kept.lastUpdateCheckMs) return true;
  // The date library's range of instants: a stored time outside it counts as no check.
  constexpr std::int64_t max_ms = 253'402'300'799'999;  // 9999-12-31T23:59:59.999Z
  constexpr std::int64_t min_ms = -62'135'596'800'000;  // 0001-01-01T00:00:00Z
  const std::int64_t last = *kept.lastUpdateCheckMs;
  if (last < min_ms || last > max_ms) return true;
  // Saturating: a clock set far back or forward never overflows the difference.
  const std::int64_t elapsed = now_ms < last ? 0 : now_ms - last;
  // Due from six hours on: 21,600,000 ms gives true, 21,599,999 false. A last check later than now
  // counts as 0 ms ago and so isn't due.
  return elapsed > 21'599'999;
}

// Runs until a sleep answers true. The clock is held by reference, so the caller must keep it
// alive as long as this coroutine.
asio::awaitable<void> poll_update_check(std::shared_ptr<ApiCore> core, runtime::Clock& clock,
                                        std::function<std::int64_t()> now_ms) {
  if (!now_ms) now_ms = system_now_ms;
  if (co_await runtime::sleep_for(clock, std::chrono::seconds(15))) co_return;
  for (bool first = true;; first = false) {
    // The setting is read afresh on every pass, so switching checks on takes effect at the next
    // one without a restart.
    if (update_check_due(*core, first, now_ms())) (void)co_await run_update_check(core, now_ms);
    if (co_await runtime::sleep_for(clock, std::chrono::seconds(3600))) co_return;
  }
}

HandlerResult<records::UpdateState> handle_updates_check(std::shared_ptr<ApiCore> core) {
  // Doesn't ask update_check_due, so a check the user starts runs even with automatic checks off
  // or right after another.
  co_return update_state_view(co_await run_update_check(core));
}

HandlerResult<void> handle_updates_restart(std::shared_ptr<ApiCore> core) {
  // A copy, because ready points into it and set_update_state below replaces the stored state.
  const State state = current_update_state(*core);
  const auto* ready = std::get_if<State::Ready>(&state.value);
  if (!ready) co_return std::unexpected(plain("There's no update ready to install."));
  if (!core->desktop_host) co_return std::unexpected(plain("This copy can't update itself."));
  // Announced before the installation starts, as there is no later chance when it succeeds.
  set_update_state(*core, State{State::Installing{ready->version}});
  // The host returns only when the installation failed (a success restarts the program).
  const std::string failure = core->desktop_host->install_update();
  set_update_state(*core, State{State::Failed{State::FailedStep::install, failure}});
  co_return std::unexpected(plain("Couldn't install the update: " + failure));
}

// Collects package and licence from the pipe tables of a Markdown text. Each line is trimmed and
// split into cells; a header row names the two columns, and the rows after it give one notice
// each.
std::vector<records::NoticeView> read_notices(std::string_view markdown) {
  std::vector<records::NoticeView> out;
  std::optional<std::pair<std::size_t, std::size_t>> columns;  // package, licence
  // Also true when all cells are empty, so a line holding only bars is skipped like the dashes
  // under a header.
  auto is_separator = [](const std::vector<std::string>& cells) {
    for (const auto& c : cells)
      for (char ch : c)
        if (ch != '-' && ch != ':') return false;
    return true;
  };
  std::size_t start = 0;
  // When the last line has no newline, end is the text's size and start becomes one more, which
  // ends the loop even where a continue skips the explicit break.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    const std::string line(core::trim(markdown.substr(start, end - start)));
    start = end + 1;
    if (!line.starts_with("|")) {
      // Any line outside a table forgets the columns, so the next table must bring its own header.
      columns.reset();
      if (end == markdown.size()) break;
      continue;
    }
    std::string_view inner(line);
    while (inner.starts_with("|")) inner.remove_prefix(1);
    while (inner.ends_with("|")) inner.remove_suffix(1);
    std::vector<std::string> cells;
    // Yields at least one cell. "| a | b |" has lost its outer bars by now and gives "a" and "b".
    for (std::size_t from = 0;;) {
      const std::size_t bar = inner.find('|', from);
      cells.emplace_back(core::trim(inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from)));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    if (is_separator(cells)) continue;
    // Until a header is found, each row is tried as one and then dropped, so a table without both
    // columns gives no notices.
    if (!columns) {
      std::optional<std::size_t> package, licence;
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string word = core::ascii_lower(cells[i]);
        if (!package && (word == "package" || word == "component")) package = i;
        if (!licence && (word == "licence" || word == "license")) licence = i;
      }
      if (package && licence) columns = std::pair{*package, *licence};
      if (end == markdown.size()) break;
      continue;
    }
    // All cells are searched, not just the two columns, so a remark anywhere in the row leaves the
    // package out.
    std::string joined;
    for (const auto& c : cells) joined += (joined.empty() ? "" : " ") + c;
    joined = core::ascii_lower(joined);
    if (joined.find("development only") != std::string::npos || joined.find("test-only") != std::string::npos) continue;
    // A row shorter than the header is skipped; without this the indexing below would run past its
    // cells.
    if (columns->first >= cells.size() || columns->second >= cells.size()) continue;
    std::string package = cells[columns->first];
    // Cuts a remark after the name: "name (static)" becomes "name".
    if (const auto paren = package.find(" ("); paren != std::string::npos) package.resize(paren);
    std::string licence = cells[columns->second];
    // Drops Markdown's code marks, which would otherwise show up in the licence text.
    std::erase(licence, '`');
    out.push_back({std::move(package), std::move(licence)});
    if (end == markdown.size()) break;
  }
  return out;
}

HandlerResult<records::AboutView> handle_app_about(std::shared_ptr<ApiCore>) {
  // The document is fixed at build time: read once.
  static const std::vector<records::NoticeView> notices = read_notices(about_notices_markdown());
  co_return records::AboutView{std::string(program_version), notices};
}

}  // namespace qm::api
