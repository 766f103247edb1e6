#include "app/linux_host.hpp"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "records/settings_io.hpp"
#include "app/update_feed.hpp"
#include "app/webview.hpp"

namespace qm::app {

namespace {

constexpr std::string_view no_sign_in_start = "Open at sign-in isn't available in this copy.";

// The program's path as the first word of a desktop entry's Exec value. A path of plain
// characters is written bare: quoting is for reserved characters only, and xdg-utils' own
// default lookup (xdg-mime, xdg-open outside GNOME and KDE) takes a quoted first word for a
// missing program and passes over the entry. Inside quotes, `"`, `` ` ``, `$` and `\` are
// escaped and the escape doubled for the key file; `%` is a field code unless doubled.
std::string exec_quoted(const std::filesystem::path& p) {
  const std::string path = p.string();
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = path.find_first_of(reserved) != std::string::npos;
  if (quote) out += '"';
  for (const char c : path) {
    if (c == '%') out += '%';
    if (quote && c == '\\') {
      out += "\\\\\\\\";
      continue;
    }
    if (c == '\n' || c == '\t') {  // the key file's own escapes, inside the quotes
      out += c == '\n' ? "\\n" : "\\t";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$')) out += "\\\\";
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// Runs `fn` on the main thread and waits for it, unless this is the main thread.
void on_main_thread_and_wait(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  on_main_thread([fn, done] {
    fn();
    done->set_value();
  });
  future.wait();
}

std::filesystem::path user_dir(const char* base) { return std::filesystem::path(base); }

}  // namespace

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmarch\n"
         "Comment=Private, local-first email\n"
         "Exec=" + exec_quoted(executable) + " --hidden\n"
         "Icon=org.quillmarch.Quillmarch\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string mail_app_entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmarch\n"
         "Comment=Private, local-first email\n"
         "Exec=" + exec_quoted(executable) + " %u\n"
         "Icon=org.quillmarch.Quillmarch\n"
         "Terminal=false\n"
         "Categories=Network;Email;\n"
         "MimeType=x-scheme-handler/mailto;\n";
}

RgbaImage default_window_icon() {
  RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (std::uint32_t y = 2; y < 30; ++y)
    for (std::uint32_t x = 2; x < 30; ++x) {
      auto* p = &icon.pixels[(y * 32 + x) * 4];
      p[0] = 0x22, p[1] = 0x48, p[2] = 0x77, p[3] = 0xFF;
      // The envelope: a white body with its flap's two diagonals.
      const bool body = x >= 6 && x <= 25 && y >= 9 && y <= 22;
      const int dx = static_cast<int>(x) - 6, dy = static_cast<int>(y) - 9;
      const bool flap = body && (std::abs(dy - dx * 7 / 10) <= 0 || std::abs(dy - (19 - dx) * 7 / 10) <= 0);
      if (body && !flap) p[0] = 0xF4, p[1] = 0xF6, p[2] = 0xFA;
    }
  return icon;
}

LinuxDesktopHost::LinuxDesktopHost(HostSettings settings)
    : settings_(std::move(settings)),
      updater_(settings_.feed, settings_.test_only, settings_.emulator_host, settings_.version, settings_.executable) {}

bool LinuxDesktopHost::has_tray() const {
  std::lock_guard lock(tray_mu_);
  return tray_ != nullptr;
}

std::filesystem::path LinuxDesktopHost::autostart_path() const {
  return user_dir(g_get_user_config_dir()) / "autostart" / (settings_.app_id + ".desktop");
}

bool LinuxDesktopHost::can_open_at_sign_in() const {
  return settings_.autostart_registered && !settings_.test_only && !is_flatpak();
}

bool LinuxDesktopHost::opens_at_sign_in() const {
  if (!can_open_at_sign_in()) return false;
  // The entry is ours and on when it exists and no one switched it off ("Hidden=true" or the
  // GNOME switch), as session managers read it.
  GKeyFile* file = g_key_file_new();
  bool on = g_key_file_load_from_file(file, autostart_path().c_str(), G_KEY_FILE_NONE, nullptr) &&
            !g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
  GError* missing = nullptr;
  const bool gnome = g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &missing);
  if (!missing && !gnome) on = false;
  if (missing) g_error_free(missing);
  g_key_file_free(file);
  return on;
}

std::expected<void, std::string> LinuxDesktopHost::set_open_at_sign_in(bool on) {
  if (!can_open_at_sign_in()) return std::unexpected(std::string(no_sign_in_start));
  const auto path = autostart_path();
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return api::records::replace_file(path, autostart_entry_text(settings_.executable));
}

api::DefaultMailAppState LinuxDesktopHost::default_mail_app_state() const {
  using K = api::DefaultMailAppState::Kind;
  if (settings_.test_only) return {K::blocked, api::UnavailableReason::testOnly};
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("mailto");
  const bool ours = info && g_app_info_get_id(info) && std::string(g_app_info_get_id(info)) == settings_.app_id + ".desktop";
  if (info) g_object_unref(info);
  return {ours ? K::isDefault : K::notDefault, std::nullopt};
}

std::expected<api::DefaultMailAppState, std::string> LinuxDesktopHost::make_default_mail_app() {
  using K = api::DefaultMailAppState::Kind;
  if (settings_.test_only) return std::unexpected("Test-only mode: Quillmarch doesn't register itself as the default mail app.");
  if (settings_.executable.empty()) return std::unexpected("the program's own path isn't known");
  // The application entry in the user's applications folder, then the user's mailto default.
  const auto entry = user_dir(g_get_user_data_dir()) / "applications" / (settings_.app_id + ".desktop");
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto ok = api::records::replace_file(entry, mail_app_entry_text(settings_.executable)); !ok)
    return std::unexpected(ok.error());
  if (default_mail_app_state().kind == K::isDefault) return api::DefaultMailAppState{K::isDefault, std::nullopt};
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return std::unexpected("the application entry " + entry.string() + " couldn't be read");
  GError* error = nullptr;
  const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(info), "x-scheme-handler/mailto", &error);
  g_object_unref(info);
  if (!set) {
    std::string text = error ? error->message : "the mailto default couldn't be set";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // Linux lets the program set the default itself: no system page to send the user to. The
  // user's list now names our entry; GIO's own view of the applications folder only learns of the
  // entry just written when its folder watch fires on the main loop, so asking it again here could
  // still answer with the previous default.
  return api::DefaultMailAppState{K::isDefault, std::nullopt};
}

void LinuxDesktopHost::apply_labels(const api::records::ShellLabels& labels) {
  on_main_thread_and_wait([&] {
    std::lock_guard lock(tray_mu_);
    if (!tray_) return;
    tray_->set_label("open", labels.open);
    tray_->set_label("new", labels.newMessage);
    tray_->set_label("refresh", labels.getNewMail);
    tray_->set_label("settings", labels.settings);
    tray_->set_label("quit", labels.quit);
  });
  if (const auto count = badge_.forget()) redraw_badge(*count, labels);
}

void LinuxDesktopHost::redraw_badge(std::uint32_t count, const api::records::ShellLabels& labels) {
  if (const auto drawing = badge_.next(count, labels)) draw(*drawing);
}

void LinuxDesktopHost::draw(const BadgeDrawing& d) {
  on_main_thread_and_wait([&] {
    {
      std::lock_guard lock(tray_mu_);
      if (tray_) {
        tray_->set_label("unread", d.text);
        tray_->set_tooltip(d.tooltip);
        tray_->set_icon(d.count > 0 ? icon_with_dot(default_window_icon()) : default_window_icon());
      }
    }
    // The launcher's count (the taskbar badge of this desktop): Unity's LauncherEntry signal,
    // which docks and panels that show counts listen for.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(d.count)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(d.count > 0));
    const std::string uri = "application://" + settings_.app_id + ".desktop";
    g_dbus_connection_emit_signal(bus, nullptr, "/org/quillmarch/Quillmarch/LauncherEntry", "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(s@a{sv})", uri.c_str(), g_variant_builder_end(&props)), nullptr);
    g_object_unref(bus);
  });
}

bool LinuxDesktopHost::build_tray(std::function<void(const std::string&)> on_choice, std::function<void()> on_click) {
  auto tray = Tray::create("quillmarch", default_window_icon(), std::move(on_choice), std::move(on_click));
  std::lock_guard lock(tray_mu_);
  tray_ = std::move(tray);
  return tray_ != nullptr;
}

void LinuxDesktopHost::show_notification(const DesktopNotice& notice) {
  // The title is plain text to the server; the body is markup, so it goes escaped.
  const std::string title = notice.title, text = notification_body_markup(notice);
  const NoticeClick click = notice.click;
  GtkApplication* app = settings_.app;
  const std::string id = "notice-" + std::to_string(++notice_serial_);
  on_main_thread([app, id, title, text, click] {
    GNotification* n = g_notification_new(title.c_str());
    if (!text.empty()) g_notification_set_body(n, text.c_str());
    if (click.kind == NoticeClick::Kind::open_today) {
      g_notification_set_default_action(n, "app.open-today");
    } else {
      g_notification_set_default_action_and_target(n, "app.open-thread", "s", click.thread_id.value_or("").c_str());
    }
    g_application_send_notification(G_APPLICATION(app), id.c_str(), n);
    g_object_unref(n);
  });
}

asio::awaitable<std::expected<std::optional<api::OfferedUpdate>, std::string>> LinuxDesktopHost::check_for_update() {
  co_return co_await updater_.check();
}

asio::awaitable<std::expected<void, api::DownloadFailure>> LinuxDesktopHost::download_update() {
  co_return co_await updater_.download();
}

std::string LinuxDesktopHost::install_update() {
  auto ok = updater_.install();
  if (!ok) return ok.error();
  // Start the new program in place of this one once the event loop has let go.
  const std::string exe = settings_.executable.string();
  std::fflush(nullptr);
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), argv);
  return "the updated program couldn't be started";
}

void LinuxDesktopHost::quit() {
  // Two quit requests (the page's and the exit thread's) end the program once.
  if (quitting_.exchange(true)) return;
  if (quit_action_) {
    on_main_thread(quit_action_);
    // When the event loop can't be reached any more, the process still ends with status 0.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  } else {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

api::SystemAppearance LinuxDesktopHost::system_appearance() const {
  api::SystemAppearance out;
  // GNOME's text scaling factor (1.0 normal); a desktop without that schema reads as 100 %.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (schema && g_settings_schema_has_key(schema, "text-scaling-factor")) {
    GSettings* s = g_settings_new("org.gnome.desktop.interface");
    const double factor = g_settings_get_double(s, "text-scaling-factor");
    g_object_unref(s);
    const long percent = std::lround(factor * 100.0);
    out.text_scale = static_cast<std::uint32_t>(std::clamp(percent, 100L, 225L));
  }
  if (schema) g_settings_schema_unref(schema);
  return out;
}

}  // namespace qm::app
