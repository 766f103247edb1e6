#include "api/api_core.hpp"

#include <system_error>

#include "api/message/images.hpp"
#include "core/private_folder.hpp"
#include "reader/render_options.hpp"
#include "smtp/sender.hpp"
#include "store/records/salvage.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"

namespace qm::api {

// Releasing the engine cancels its workers' tasks; each holds its own share of the store.
ApiCore::~ApiCore() = default;

namespace {

std::string read_failure(const store::StoreError& error) { return store::read_failure_text(error); }

// One read transaction on a pooled connection: the fresh database answers.
std::expected<void, std::string> read_check(store::Store& db) {
  auto counted = db.read([](store::Connection& c) -> store::StoreResult<void> {
    auto st = c.prepare("SELECT COUNT(*) FROM account");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto step = st->step(); !step) return std::unexpected(store::StoreError(step.error()));
    return {};
  });
  if (!counted) return std::unexpected(read_failure(counted.error()));
  return {};
}

// One settings file into its slot with the file's reader: a missing file gives `defaults`,
// a broken one what its reader makes of it (the records' rules), and the broken text is kept
// beside as "<name>.bad-N" so the record's next save can't overwrite it.
template <class R, class Parse, class Write>
void load_slot(SettingsSlot<R>& slot, const std::optional<std::filesystem::path>& folder, const char* name,
               Parse&& parse, Write&& write) {
  if (folder) slot.path = *folder / name;
  slot.record =
      records::load_settings_file(slot.path, R{}, std::forward<Parse>(parse), std::forward<Write>(write)).record;
}

}  // namespace

std::expected<std::shared_ptr<store::Store>, std::string> open_data_folder_store(
    const std::filesystem::path& data_folder) {
  if (const std::error_code ec = core::make_private_folders(data_folder)) return std::unexpected(ec.message());
  auto opened = store::Store::open(data_folder);
  if (opened) return std::move(*opened);
  if (!store::is_unreadable_database(opened.error())) return std::unexpected(read_failure(opened.error()));
  auto salvaged = store::salvage_database(data_folder, opened.error());
  if (!salvaged) return std::unexpected(read_failure(salvaged.error()));
  if (auto checked = read_check(**salvaged); !checked) return std::unexpected(checked.error());
  return std::move(*salvaged);
}

// g++ 12 reports a false "may be used uninitialized" on the Lagged alternative of the
// receiver's result when the value type is this large; the variant is always initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::vector<AppEvent> take_ready_events(runtime::BroadcastReceiver<AppEvent>& receiver) {
  std::vector<AppEvent> events;
  while (auto next = receiver.try_receive()) {
    if (std::holds_alternative<runtime::Closed>(*next)) break;
    if (auto* event = std::get_if<AppEvent>(&*next)) events.push_back(std::move(*event));
  }
  return events;
}
#pragma GCC diagnostic pop

std::expected<std::shared_ptr<ApiCore>, std::string> ApiCore::open(
    TestMode test_mode, std::optional<std::filesystem::path> data_folder, std::filesystem::path downloads,
    std::unique_ptr<imap::ImapProviderFactory> imap_factory, SyncSettings sync_settings, OpenOptions options) {
  // The database: the data folder's, or one in memory.
  std::shared_ptr<store::Store> db;
  if (data_folder) {
    auto opened = open_data_folder_store(*data_folder);
    if (!opened) return std::unexpected(opened.error());
    db = std::move(*opened);
  } else {
    auto opened = store::Store::open_in_memory();
    if (!opened) return std::unexpected(read_failure(opened.error()));
    db = std::move(*opened);
  }

  auto core = std::make_shared<ApiCore>(PrivateTag{}, std::move(test_mode));
  // The event channel exists with the ApiCore; nobody subscribes yet, so early events drop.

  // The password store.
  auto secrets = options.secrets ? options.secrets : sync::open_secret_store(core->test_mode.active, app_id);

  // The SMTP sender factory, looking passwords up without ever failing a send on it.
  smtp::PasswordLookup lookup = [secrets](std::string_view key) -> std::optional<std::string> {
    auto value = secrets->get(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  auto smtp_factory = std::make_shared<smtp::SmtpClientSenderFactory>(core->test_mode, std::nullopt, std::move(lookup),
                                                                      options.smtp_transport);

  // The store interfaces and the engine. The event function holds its own
  // sending side of the channel, not the ApiCore (which owns the engine).
  std::shared_ptr<imap::ImapProviderFactory> shared_imap = std::move(imap_factory);
  SyncEngineParts parts;
  parts.settings = sync_settings;
  parts.folder_store = std::make_shared<store::StoreFolderSync>(db);
  parts.imap_factory = shared_imap;
  parts.on_event = [sender = core->events](sync::SyncEvent notice) mutable {
    sender.send(sync_notice_to_app_event(std::move(notice)));
  };
  if (options.clock) parts.environment.clock = options.clock.get();
  // The workers take "now" from the store, like every time-dependent store read, so that one
  // wall clock set on the store moves both (the action grace is counted on it).
  parts.environment.wall_clock = [db] { return db->wall_now(); };
  parts.outbox_store = std::make_shared<store::StoreOutbox>(db);
  parts.smtp_factory = std::move(smtp_factory);
  parts.claim_id = make_claim_id();
  parts.executor = std::move(options.executor);
  auto engine = build_sync_engine(std::move(parts));
  auto workers = engine_workers(engine);

  // In test-only mode downloads stay in the scratch folder.
  if (core->test_mode.active) downloads = core->test_mode.scratch / "Downloads";
  core->opened = OpenedCore{std::move(sync_settings),
                            std::move(downloads),
                            reader::RenderOptions{}.picture_proxy_prefix,
                            std::move(db),
                            std::move(engine),
                            std::move(workers),
                            std::move(secrets),
                            std::move(shared_imap),
                            std::move(options.smtp_transport)};

  // The settings files, in this order, each once.
  load_slot(core->compose, data_folder, "compose.json", &records::read_compose_prefs, &records::write_compose_prefs);
  {
    SettingsSlot<records::Kept> kept;
    load_slot(kept, data_folder, "desktop.json", &records::read_desktop_kept, &records::write_desktop_kept);
    core->desktop.path = kept.path;
    core->desktop.record.kept = std::move(kept.record);
    core->desktop.record.labels = records::ShellLabels{};
  }
  // Start-up only reads "assistants.json": any damage gives the defaults (assistants off), the
  // strictest choice, so nothing needs writing back.
  records::load_assistants_file(core->assistants, data_folder);
  load_slot(core->remote_images, data_folder, "reader.json", &records::read_remote_images_prefs,
            &records::write_remote_images_prefs);
  load_slot(core->privacy, data_folder, "privacy.json", &records::read_privacy_tally, &records::write_privacy_tally);

  // The Microsoft defaults are the members' initializers; the clock is the given one or the system's.
  core->clock = options.clock ? options.clock : std::make_shared<runtime::SystemClock>();
  core->picture_fetcher = std::make_shared<PictureFetcher>();
  return core;
}

std::optional<std::filesystem::path> ApiCore::hygiene_file_path() const {
  if (!opened) return std::nullopt;
  const auto& path = opened->store->path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path() / "hygiene.json";
}

MicrosoftOAuthConfig ApiCore::microsoft_oauth_config() const {
  return MicrosoftOAuthConfig{microsoft.client_id, microsoft.authority, microsoft.imap, microsoft.smtp, test_mode,
                              std::make_shared<SignInClientSlot>()};
}

}  // namespace qm::api
