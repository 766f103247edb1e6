#pragma once
// ApiCore: the back end's shared state. One per process, built by ApiCore::open inside the
// shell's setup step and then shared by counted reference with the command entry and every
// task; never rebuilt. Fixed members are read without locking; each lock-guarded record has
// its own short-held mutex (never held across a wait).

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/app_event.hpp"
#include "http/http_client.hpp"
#include "api/microsoft/oauth.hpp"
#include "records/app_views.hpp"
#include "records/settings_assistants.hpp"
#include "records/settings_compose.hpp"
#include "records/settings_desktop.hpp"
#include "records/settings_io.hpp"
#include "api/sync_port.hpp"
#include "api/unsubscribe.hpp"
#include "api/view_pictures.hpp"
#include "core/server_endpoint.hpp"
#include "core/test_mode.hpp"
#include "imap/provider.hpp"
#include "intel/ai/http.hpp"
#include "screening/screen.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "smtp/connection.hpp"
#include "store/db/store.hpp"
#include "store/mail/thread_guard.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {

// The application identifier: the password store's service name and the data folder's name.
inline constexpr std::string_view app_id = "org.quillmarch.Quillmarch";

// Room of the event channel; a receiver further behind loses the oldest events.
inline constexpr std::size_t event_channel_room = 256;

// Test-only mode as the shell found it at start.
using TestMode = core::TestOnly;

// Microsoft's identity platform for the common tenant and its mail servers.
struct MicrosoftSettings {
  std::string authority = "https://login.microsoftonline.com/common/oauth2/v2.0";
  core::ServerEndpoint imap{"outlook.office365.com", 993, core::Security::tls};
  core::ServerEndpoint smtp{"smtp.office365.com", 587, core::Security::startTls};
  std::optional<std::string> client_id;  // nothing fills it in
};

// The sign-in HTTP client slot that copies of one MicrosoftOAuthConfig share; empty until the
// sign-in code first needs its client (the HTTP client lives with the sign-in code).
struct SignInClientSlot {
  std::mutex mu;
  std::shared_ptr<void> client;
};

// What one sign-in or one token source works with.
struct MicrosoftOAuthConfig {
  std::optional<std::string> client_id;
  std::string authority;
  core::ServerEndpoint imap;
  core::ServerEndpoint smtp;
  TestMode test_mode;
  std::shared_ptr<SignInClientSlot> http;
};

// The parts that exist once the store is open.
struct OpenedCore {
  SyncSettings sync_settings;
  std::filesystem::path downloads;
  std::string picture_proxy_prefix;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<sync::SyncEngine> engine;
  // How the account commands start and stop the engine's workers (engine_workers(engine)).
  std::shared_ptr<AccountWorkerControl> workers;
  std::shared_ptr<sync::SecretStore> secrets;
  std::shared_ptr<imap::ImapProviderFactory> imap_factory;
  // How the account editor's outgoing-server test connects: the clock, the TLS settings and
  // which addresses count as this computer (the defaults outside tests and the developer tool).
  smtp::SmtpTransport smtp_transport;
};

// A record read from a settings file, with the file's path, behind its own lock.
using records::SettingsSlot;
using records::CalendarDate;

// The desktop record and the current tray and menu texts, behind one lock.
struct DesktopState {
  records::Kept kept;
  records::ShellLabels labels;
};

class DesktopHost;     // the shell's desktop services (api/desktop/desktop_host.hpp)
class PictureFetcher;  // the remote picture downloads (api/message/images.hpp)
class Intel;        // the intelligence state (declared by the intelligence commands)
class ApiCore;
}  // namespace qm::api

namespace qm::mcp {
struct AssistantServerHandle;  // the running assistant server (mcp/server.hpp)
}  // namespace qm::mcp

namespace qm::api {

// Inputs of ApiCore::open beyond the usual five; tests and the developer tool set them.
struct OpenOptions {
  // The password store; open_secret_store(test-only flag) when empty.
  std::shared_ptr<sync::SecretStore> secrets;
  // Where the engine runs its workers: the back end's runtime. shared_engine_executor() when
  // empty (for callers that never start a worker).
  asio::any_io_executor executor;
  // The clock the back end waits on: ApiCore::clock, and the sync workers' timers (so it must
  // outlive the runtime that runs them). The system's when empty; tests drive one. The
  // workers take their wall time from the store's wall clock, which tests set on the store.
  std::shared_ptr<runtime::Clock> clock;
  // How outgoing (SMTP) connections are made: by the outbox's sends and by the account editor's
  // outgoing-server test alike (OpenedCore::smtp_transport). The defaults when not set.
  smtp::SmtpTransport smtp_transport;
};

class ApiCore {
 public:
  // Builds the ApiCore; the error text is the whole message for the user. Blocks while it
  // works on files and the database.
  static std::expected<std::shared_ptr<ApiCore>, std::string> open(
      TestMode test_mode, std::optional<std::filesystem::path> data_folder, std::filesystem::path downloads,
      std::unique_ptr<imap::ImapProviderFactory> imap_factory, SyncSettings sync_settings, OpenOptions options = {});

  ApiCore(const ApiCore&) = delete;
  ApiCore& operator=(const ApiCore&) = delete;
  ~ApiCore();

  // "hygiene.json" beside the mail database; nothing when not ready or in memory.
  std::optional<std::filesystem::path> hygiene_file_path() const;
  // A new copy of the Microsoft settings with an empty client slot.
  MicrosoftOAuthConfig microsoft_oauth_config() const;

  // Sends one event to every current subscriber; dropped when there is none. Never waits.
  void send_event(AppEvent event) { events.send(std::move(event)); }
  // A receiver of the events sent from now on.
  runtime::BroadcastReceiver<AppEvent> subscribe_events() { return events.subscribe(); }

  // Test-only mode.
  const TestMode test_mode;
  // Microsoft sign-in settings and state.
  MicrosoftSettings microsoft;
  microsoft::MicrosoftState microsoft_state;  // the waiting sign-in and the accounts' token sources
  // The opened parts; present in every ApiCore that open() returns.
  std::optional<OpenedCore> opened;
  // "compose.json".
  SettingsSlot<records::ComposePrefs> compose;
  // The shell's slots, filled once before the ApiCore is shared.
  std::shared_ptr<DesktopHost> desktop_host;
  std::function<void(const std::string& url)> link_opener;
  // Open a file with its program, show a file in its folder: nothing, or the system's text.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_file;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> show_in_folder;
  std::function<std::optional<std::filesystem::path>(const std::string& suggested_name)> ask_save_location;
  // "desktop.json" and the shell's texts.
  SettingsSlot<DesktopState> desktop;
  // "assistants.json".
  records::AssistantsState assistants;
  // The screening of mail for outside assistants: message id -> hidden, kept for the process.
  mcp::ScreeningMemo assistant_screening;
  // The sign-in secrets found in messages' text by the guard of what assistants see: message id
  // -> holds one, kept for the process.
  store::SignInMemo assistant_sign_in_memo;
  // A weak reference to this ApiCore itself, set once by the app services task (the assistant
  // server's calls hold only it, so the server never keeps the back end alive).
  struct SelfRef {
    mutable std::mutex mu;
    std::weak_ptr<ApiCore> ref;
    bool set = false;
  } self_ref;
  // Further executables the assistant server's peer check accepts as this program.
  struct ExePaths {
    std::mutex mu;
    std::vector<std::filesystem::path> paths;
  } assistant_exe_paths;
  // The running assistant server; none before a start and after a stop.
  struct AssistantServerSlot {
    std::mutex mu;
    std::shared_ptr<mcp::AssistantServerHandle> handle;
  } assistant_server;
  // The message of the assistant server's last failed start; none after a start or a stop.
  struct StartProblem {
    mutable std::mutex mu;
    std::optional<std::string> text;
  } assistant_start_problem;
  // The times (the clock's) of the assistant tool calls accepted in the last minute, oldest first.
  struct CallWindow {
    std::mutex mu;
    std::deque<runtime::Instant> times;
  } assistant_calls;
  // How "assistants.set" makes the assistant server follow the switch: installed by the shell
  // (and the developer tool) at setup, which own the server; nothing happens when none is.
  std::function<void(ApiCore&)> assistant_server_control;
  // "reader.json": remote-picture preferences, written back to the same file.
  SettingsSlot<records::RemoteImagesPrefs> remote_images;
  // "privacy.json": the privacy tally.
  SettingsSlot<records::PrivacyTally> privacy;
  // The event channel's sending side.
  runtime::Broadcast<AppEvent> events{event_channel_room};
  // Launch intents, each taken out once by "app.info".
  struct LaunchIntents {
    std::mutex mu;
    std::optional<std::string> mailto;
    std::optional<std::string> share_id;
    std::optional<std::string> thread_id;
  } launch;
  std::atomic<bool> info_asked{false};
  // The intelligence state, built on first use by intel(). The slot's lock is a coroutine
  // lock: the first build reads "intelligence.json" and the password store (which may wait
  // for the system's keyring) while holding it, so concurrent first calls build one Intel
  // without stalling a runtime thread.
  struct IntelSlot {
    runtime::AsyncMutex mu;
    std::shared_ptr<Intel> intel;
  } intel_slot;
  // The shared Intel, built on the first call from "intelligence.json", the password store and
  // the developer overrides; "This part of Quillmarch isn't ready yet." before the store is
  // open (the next call tries again).
  asio::awaitable<std::expected<std::shared_ptr<Intel>, ApiError>> intel();
  // The transport every model request goes through; the standard one when empty (tests put a
  // scripted one here).
  struct ModelTransportSlot {
    std::mutex mu;
    std::shared_ptr<intel::ai::ModelTransport> transport;
  } model_transport;
  // Test builds: the developer overrides of the model server's address and model and of the
  // cloud server (setup fills them from "--dev-ai-server", "--dev-ai-model" and
  // "--dev-cloud-server"); none otherwise. Read once, when Intel is built.
  struct DevOverrides {
    std::optional<std::string> ai_server;
    std::optional<std::string> ai_model;
    std::optional<std::string> cloud_server;
  };
  struct DevOverrideSlot {
    std::mutex mu;
    DevOverrides values;
  } dev_overrides;
  // Set when the background intelligence runner was started (once per process).
  std::atomic<bool> intelligence_runner_started{false};
  // The clock.
  std::shared_ptr<runtime::Clock> clock;
  // The picture permissions of the messages shown with their pictures.
  PictureRegistry pictures;
  // The one-click unsubscribe transport (unsubscriber_for fills it on first use).
  UnsubscriberSlot unsubscriber;
  // The downloads of remote pictures: budgets, the six fetch permits, the host-name resolver.
  std::shared_ptr<PictureFetcher> picture_fetcher;
  // The settings every HTTP client made on a sender's behalf starts from (pictures,
  // unsubscribing): the system's roots, plus a test authority in tests and the developer tool.
  http::HttpClientSettings web_client;
  // The updater's state as last stored (none: derived from the host) and the permit that lets
  // one update check run at a time.
  struct UpdateSlot {
    mutable std::mutex mu;
    std::optional<UpdateState> state;
    std::atomic<bool> checking{false};
  } updates;
  // Held by the hygiene commands across each read, change and write-back of the whole mail
  // rule list (on the blocking pool, never across a wait on the runtime), so that two edits
  // made at the same moment can't write back a list without the other's change.
  std::mutex rule_list_mu;

 private:
  struct PrivateTag {};

 public:
  ApiCore(PrivateTag, TestMode mode) : test_mode(std::move(mode)) {}
};

// Stores `self` as ApiCore::self_ref when none was stored yet; false when one was.
inline bool set_self_ref(ApiCore& core, const std::shared_ptr<ApiCore>& self) {
  std::lock_guard lock(core.self_ref.mu);
  if (core.self_ref.set) return false;
  core.self_ref.ref = self;
  core.self_ref.set = true;
  return true;
}

// ApiCore::self_ref, or none before it was set.
inline std::optional<std::weak_ptr<ApiCore>> self_ref(const ApiCore& core) {
  std::lock_guard lock(core.self_ref.mu);
  if (!core.self_ref.set) return std::nullopt;
  return core.self_ref.ref;
}

// The events `receiver` can take now without waiting, oldest first; a lag is skipped over.
std::vector<AppEvent> take_ready_events(runtime::BroadcastReceiver<AppEvent>& receiver);

// The store's salvage step: the store in `data_folder`, or when its database can't be read
// as one, a fresh database with the kept tables copied, checked with one read. The error text
// is the whole message.
std::expected<std::shared_ptr<store::Store>, std::string> open_data_folder_store(
    const std::filesystem::path& data_folder);

}  // namespace qm::api
