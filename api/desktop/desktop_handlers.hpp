#pragma once
// The desktop commands ("desktop.get", "desktop.set", "desktop.setLabels",
// "desktop.makeDefaultMailApp", "desktop.quit"), the update commands ("updates.check",
// "updates.restart") with the update check and its schedule, and "app.about".
//
// Everything that touches the system goes through ApiCore::desktop_host; without one (the
// developer tool, tests) the commands answer the view of a copy without a shell. The stored
// update state and the update permit live in ApiCore::updates.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/desktop/desktop_host.hpp"
#include "records/app_views.hpp"
#include "runtime/clock.hpp"

namespace qm::api {

// The program's version text.
inline constexpr std::string_view program_version = "1.1.0";

// A copy of the desktop record ("desktop.json"), taken under its lock.
records::Kept desktop_settings_snapshot(const ApiCore& core);

// Writes the whole desktop record to "desktop.json" (replaced atomically); the caller holds
// core.desktop.mu. Nothing is written without a data folder. The system's text on failure.
std::expected<void, std::string> save_desktop_locked(ApiCore& core);

// The view "desktop.get" answers.
records::DesktopView desktop_view(const ApiCore& core);

// The stored update state, else the one the host implies ("unavailable" notHere without a
// host, "unavailable" with the host's reason, else "idle").
UpdateState current_update_state(const ApiCore& core);
// Stores the state and announces it (updateChanged).
void set_update_state(ApiCore& core, UpdateState state);
// The event form of the state as the records write it.
records::UpdateState update_state_view(const UpdateState& state);

// One update check: the host's feed, then the download; the state it ends in. A second check
// while one runs answers the current state at once; a ready or installing update is not
// checked again. `now_ms` gives the wall time recorded as lastUpdateCheckMs.
asio::awaitable<UpdateState> run_update_check(std::shared_ptr<ApiCore> core,
                                              std::function<std::int64_t()> now_ms = {});

// Whether the automatic check runs on this pass: only with a host that can update, the switch
// on, and on the first pass or when the last check is at least six hours old (or unknown).
bool update_check_due(const ApiCore& core, bool first_pass, std::int64_t now_ms);

// The automatic update check: 15 seconds after start, then every hour, each pass checking when
// update_check_due says so. Runs until cancelled; waits on `clock`.
asio::awaitable<void> poll_update_check(std::shared_ptr<ApiCore> core, runtime::Clock& clock,
                                        std::function<std::int64_t()> now_ms = {});

// The notices document compiled into the program (Markdown tables of components).
std::string_view about_notices_markdown();
// The components of a notices document: rows of tables with a package column and a licence
// column, development-only and test-only rows left out.
std::vector<records::NoticeView> read_notices(std::string_view markdown);

HandlerResult<records::DesktopView> handle_desktop_get(std::shared_ptr<ApiCore> core);
HandlerResult<records::DesktopView> handle_desktop_set(std::shared_ptr<ApiCore> core, records::DesktopSettings wanted);
HandlerResult<void> handle_desktop_set_labels(std::shared_ptr<ApiCore> core, records::ShellLabels labels);
HandlerResult<records::DesktopView> handle_desktop_make_default_mail_app(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_desktop_quit(std::shared_ptr<ApiCore> core);
HandlerResult<records::UpdateState> handle_updates_check(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_updates_restart(std::shared_ptr<ApiCore> core);
HandlerResult<records::AboutView> handle_app_about(std::shared_ptr<ApiCore> core);

}  // namespace qm::api
