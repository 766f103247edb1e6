// Process start: the compiled-in context on a thread of its own, the assistant bridge road,
// test-only mode, the single-instance application and the setup step.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "api/desktop/desktop_handlers.hpp"
#include "app/app_services.hpp"
#include "app/config.hpp"
#include "app/host_callbacks.hpp"
#include "app/update_feed.hpp"
#include "app/launch_args.hpp"
#include "app/rendering.hpp"
#include "app/core_backend.hpp"
#include "app/webview.hpp"
#include "core/private_folder.hpp"
#include "core/standard_descriptors.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "mcp/server.hpp"
#include "mcp/shim.hpp"
#include "runtime/runtime.hpp"

#ifndef QM_TEST_BUILD
#define QM_TEST_BUILD 0
#endif
#ifndef QM_MICROSOFT_CLIENT_ID
#define QM_MICROSOFT_CLIENT_ID ""
#endif

namespace qm::app {

namespace {

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "Quillmarch couldn't start: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Builds the compiled-in context on a thread with an 8 MiB stack and waits for it.
GeneratedContext build_context() {
  struct Job {
    std::optional<GeneratedContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = create_generated_context(embedded_assets());
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "Quillmarch couldn't create the thread that builds its configuration: %s\n", std::strerror(rc));
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("Quillmarch's generated context failed while it was created.\n", stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

std::optional<std::string> unicode_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A value that isn't valid Unicode counts as not set.
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

struct App {
  GeneratedContext context;
  StartValues start;
  // The back end's own threads (mail connections); outlives the shell that uses them.
  std::unique_ptr<runtime::Runtime> runtime;
  std::unique_ptr<Shell> shell;
  // The back end, for the quit path (the assistant server's socket file goes with the program).
  std::shared_ptr<api::ApiCore> core;
};

// The notifications' click actions: show the window, then open the conversation or Today.
void register_notice_actions(GtkApplication* gtk_app, Shell* shell) {
  GSimpleAction* thread = g_simple_action_new("open-thread", G_VARIANT_TYPE_STRING);
  g_signal_connect(thread, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* target, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->show_main_window();
                     const char* id = target ? g_variant_get_string(target, nullptr) : "";
                     if (id && *id) s->backend().send_app_event(AppEvent{event::OpenThread{id}});
                   }),
                   shell);
  g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(thread));
  g_object_unref(thread);
  GSimpleAction* today = g_simple_action_new("open-today", nullptr);
  g_signal_connect(today, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->show_main_window();
                     s->backend().send_app_event(AppEvent{event::OpenToday{}});
                   }),
                   shell);
  g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(today));
  g_object_unref(today);
}

void on_tray_choice(Shell& shell, AppServices& services, const std::shared_ptr<CoreBackend>& backend,
                    runtime::Runtime& runtime, const std::string& id) {
  if (id == "open") {
    shell.show_main_window();
  } else if (id == "new") {
    shell.show_main_window();
    backend->send_app_event(AppEvent{event::NewMessage{}});
  } else if (id == "settings") {
    shell.show_main_window();
    backend->send_app_event(AppEvent{event::OpenSettings{}});
  } else if (id == "refresh") {
    // As if the page had asked; the answer is dropped.
    asio::co_spawn(runtime.executor(), backend->dispatch_command("sync.refresh", R"({"accountId":null})"),
                   [](std::exception_ptr, CommandOutcome) {});
  } else if (id == "quit") {
    services.request_quit();
  }
}

void setup(GtkApplication* gtk_app, App& app) {
  const auto& start = app.start;
  std::filesystem::path data_folder;
  core::TestOnly test_only{start.test_only, start.test_build, start.temp_folder, start.test_folder, start.emulator_host};
  if (start.test_only) {
    data_folder = core::resolve_data_folder(test_only, {}, start.args);
    if (auto ok = core::prepare_private_folder(data_folder); !ok) fail_start(ok.error());
    // The webview's own data go to the per-process folder, also when the mail data are kept.
    if (start.test_folder != data_folder) {
      if (auto ok = core::prepare_private_folder(start.test_folder); !ok) fail_start(ok.error());
    }
  } else {
    auto folder = core::default_data_folder(unicode_env, app.context.config.identifier);
    if (!folder) fail_start(folder.error());
    const std::error_code ec = core::make_private_folders(*folder);
    if (ec) fail_start("the data folder " + folder->string() + " couldn't be made: " + ec.message());
    data_folder = *folder;
  }

  // Saved attachments go to the user's downloads folder; in test-only mode to the scratch folder.
  std::filesystem::path downloads;
  if (start.test_only) {
    downloads = start.test_folder / "Downloads";
  } else if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    downloads = dir;
  } else {
    downloads = std::filesystem::path(g_get_home_dir()) / "Downloads";
  }
  app.runtime = std::make_unique<runtime::Runtime>(2);
  auto imap = std::make_unique<imap::ImapClientFactory>(app.runtime->executor(), test_only.active, test_only.emulator_host);
  api::OpenOptions options;
  options.executor = app.runtime->executor();  // the engine's workers share the back end's runtime
  auto core = api::ApiCore::open(test_only, data_folder, downloads, std::move(imap), api::SyncSettings{},
                                 std::move(options));
  if (!core) fail_start(core.error());
  auto backend = std::make_shared<CoreBackend>(std::move(*core), start.test_build);
  if (auto link = find_mailto_argument(start.args)) backend->set_launch_mailto(*link);
  // The build's Microsoft sign-in application, when it was given one.
  if (constexpr std::string_view client_id = QM_MICROSOFT_CLIENT_ID; !client_id.empty())
    backend->core()->microsoft.client_id = std::string(client_id);
  if (auto value = arg_value_after(start.args, "--dev-microsoft-authority")) {
    auto endpoint = microsoft_test_endpoint(start.args, *value, start.test_build, start.test_only);
    if (endpoint)
      use_microsoft_test_endpoint(backend->core()->microsoft, *endpoint);
    else
      std::fprintf(stderr, "%s\n", endpoint.error().c_str());
  }

  // A test build's model overrides: the model server's address and model, and the local
  // stand-in for every cloud provider (kept by the intelligence state only in test-only mode).
  if (start.test_build) {
    auto& slot = backend->core()->dev_overrides;
    std::lock_guard lock(slot.mu);
    slot.values.ai_server = arg_value_after(start.args, "--dev-ai-server");
    slot.values.ai_model = arg_value_after(start.args, "--dev-ai-model");
    slot.values.cloud_server = arg_value_after(start.args, "--dev-cloud-server");
  }

  // The desktop host: the update feed of this install kind, then the tray.
  std::error_code exe_error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  const auto& updater = app.context.config.updater;
  const std::string feed_address = updater.endpoints.empty() ? std::string() : updater.endpoints.front();
  api::UpdateFeed feed = api::UnavailableReason::store;
  // Copies installed by a package (Debian package, Flatpak) are updated by their package
  // manager; only a copy in the user's own folders updates itself. Test-only mode decides by
  // the test options alone.
  if (start.test_only || install_kind(executable, is_flatpak()) == InstallKind::self_managed)
    feed = update_feed_settings(start.test_only, start.test_build, start.emulator_host, start.args, feed_address,
                                updater.pubkey);
  HostSettings host_settings{gtk_app, app.context.config.identifier, start.test_only, start.emulator_host,
                             start.autostart_registered, feed, executable, app.context.config.version_text};
  auto host = std::make_shared<LinuxDesktopHost>(std::move(host_settings));
  const auto& shared_core = backend->core();
  shared_core->desktop_host = host;
  // "assistants.set" starts and stops the assistant server on the back end's runtime.
  mcp::install_assistant_server(*shared_core, app.runtime->executor());
  app.core = shared_core;
  install_host_callbacks(*shared_core, start.test_only);
  const bool print_updates = start.test_build && arg_value_after(start.args, "--dev-update-feed").has_value();
  auto services = std::make_shared<AppServices>(shared_core, host, print_updates);

  app.shell = std::make_unique<Shell>(gtk_app, app.context, start, backend);
  Shell* shell = app.shell.get();
  host->set_quit_action([shell] { shell->quit_loop(); });
  register_notice_actions(gtk_app, shell);
  host->build_tray(
      [shell, services, backend, &app](const std::string& id) { on_tray_choice(*shell, *services, backend, *app.runtime, id); },
      [shell] { shell->show_main_window(); });

  const bool hidden = has_hidden_arg(start.args) && services->keeps_running_in_tray();
  std::optional<std::filesystem::path> window_state;
  if (!start.test_only) window_state = data_folder / "window-state.json";
  app.shell->attach_services(services, window_state, hidden);
  app.shell->create_main_window();

  ServiceStartOptions service_options;
  service_options.dev_imap_accounts = split_comma_list(arg_value_after(start.args, "--dev-imap-account"));
  service_options.imap_port = port_option(start.args, "--dev-imap-port", 3143);
  service_options.smtp_port = port_option(start.args, "--dev-smtp-port", 3025);
  service_options.test_switch = start.test_build && start.test_only;
  service_options.dev_assistants = std::find(start.args.begin(), start.args.end(), "--dev-assistants") != start.args.end();
  asio::co_spawn(app.runtime->executor(),
                 services->start_back_end(std::move(service_options),
                                          [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }),
                 asio::detached);
  asio::co_spawn(app.runtime->executor(), api::poll_update_check(shared_core, *shared_core->clock), asio::detached);
  asio::co_spawn(app.runtime->executor(), services->badge_loop(), asio::detached);
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* command_line, gpointer data) {
  auto& app = *static_cast<App*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(command_line)) {
    // A second start: the running program acts on its arguments; the second process ends.
    if (app.shell) app.shell->on_second_instance(args);
    return 0;
  }
  if (!app.shell) setup(GTK_APPLICATION(gapp), app);
  return 0;
}

}  // namespace

[[noreturn]] void run(int argc, char** argv, bool smoke_test) {
  std::vector<std::string> args(argv, argv + argc);
  // Before anything opens a file. The bridge's output is its client's answers: a closed one
  // fails every write, and the bridge ends with a failure as when the client goes.
  core::take_standard_descriptors(is_mcp_start(args) ? core::ClosedOutput::fail : core::ClosedOutput::discard);
  auto context = build_context();

  if (is_mcp_start(args)) {
    const std::string version = context.config.version_text.empty() ? "1.1.0" : context.config.version_text;
    std::_Exit(mcp::run_mcp_stdio(version, context.config.identifier, args));
  }

  // While the process runs one thread: the choice may set a variable the web engine's processes
  // inherit (setenv beside other threads reading the environment is unsafe).
  const RenderingChoice rendering = choose_rendering();

  const auto temp = std::filesystem::path(g_get_tmp_dir());
  const auto test = core::make_test_only(unicode_env, context.config.identifier, QM_TEST_BUILD != 0, temp, ::getpid());
  App app{std::move(context), {}, nullptr};
  app.start.temp_folder = temp;
  app.start.test_folder = test.scratch;
  app.start.test_only = test.active;
  app.start.test_build = QM_TEST_BUILD != 0;
  app.start.args = args;
  app.start.autostart_registered = !test.active;  // the sign-in start itself is not built yet
  app.start.smoke_test = smoke_test;
  app.start.software_gl = rendering.software_gl;
  if (test.active) {
    const auto folder = core::resolve_data_folder(test, {}, args);
    std::fprintf(stderr, "[test-only] on: data in %s, passwords in memory, local test servers only\n", folder.c_str());
    // Test copies that were killed or crashed left their throw-away folders behind.
    core::remove_abandoned_test_folders(temp, core::process_running);
  }

  // Single instance only outside test-only mode, so that two test copies can run side by side.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (test.active) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  GtkApplication* gtk_app = gtk_application_new(app.context.config.identifier.c_str(), flags);
  g_signal_connect(gtk_app, "command-line", G_CALLBACK(on_command_line), &app);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gtk_app), nullptr, &error)) {
    const std::string message = error ? error->message : "the application couldn't register";
    if (error) g_error_free(error);
    fail_start(message);
  }
  const int status = g_application_run(G_APPLICATION(gtk_app), argc, argv);
  const int exit_status = app.shell ? app.shell->exit_status() : status;
  // A socket file left by a crash is reclaimed at the next start; a normal quit removes it.
  if (app.core) mcp::stop_assistant_server(*app.core);
  // A test copy's folder is thrown away with it (a kept database lives in a folder of its own).
  if (app.start.test_only) core::remove_test_folder(app.start.test_folder);
  std::fflush(stdout);
  std::fflush(stderr);
  // The runtime's tasks and the webview end with the process; nothing waits for them.
  std::_Exit(status != 0 ? status : exit_status);
}

}  // namespace qm::app
