#pragma once
// The Linux desktop host: notifications through GNotification (shown by the session's
// org.freedesktop.Notifications server), the tray icon (tray.hpp) and the unread badge with
// the launcher count (com.canonical.Unity.LauncherEntry), start at sign-in as an XDG autostart
// file, the mailto default through GIO's mimeapps.list handling, the text scale from GSettings,
// the program's own updates (updater.hpp) and quitting.

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app/badge.hpp"
#include "api/desktop/desktop_host.hpp"
#include "app/notices.hpp"
#include "app/tray.hpp"
#include "app/updater.hpp"

namespace qm::app {

// The text of the autostart entry that starts `executable` hidden at sign-in.
std::string autostart_entry_text(const std::filesystem::path& executable);
// The text of the application entry that opens mailto links with `executable`.
std::string mail_app_entry_text(const std::filesystem::path& executable);

// The compiled-in application icon (32 × 32): a light envelope on a blue tile.
RgbaImage default_window_icon();

struct HostSettings {
  GtkApplication* app = nullptr;
  std::string app_id;  // also the name of the .desktop files
  bool test_only = false;
  bool emulator_host = false;
  bool autostart_registered = false;
  api::UpdateFeed feed = api::UnavailableReason::notHere;
  std::filesystem::path executable;
  std::string version = "1.1.0";
};

class LinuxDesktopHost final : public api::DesktopHost {
 public:
  explicit LinuxDesktopHost(HostSettings settings);

  bool has_tray() const override;
  bool can_notify() const override { return true; }
  bool can_open_at_sign_in() const override;
  bool opens_at_sign_in() const override;
  std::expected<void, std::string> set_open_at_sign_in(bool on) override;
  api::DefaultMailAppState default_mail_app_state() const override;
  std::expected<api::DefaultMailAppState, std::string> make_default_mail_app() override;
  void apply_labels(const api::records::ShellLabels& labels) override;
  api::UpdateFeed update_availability() const override { return settings_.feed; }
  asio::awaitable<std::expected<std::optional<api::OfferedUpdate>, std::string>> check_for_update() override;
  asio::awaitable<std::expected<void, api::DownloadFailure>> download_update() override;
  std::string install_update() override;
  void quit() override;
  api::SystemAppearance system_appearance() const override;

  // Builds the tray on the main thread; false when the desktop has no tray.
  bool build_tray(std::function<void(const std::string&)> on_choice, std::function<void()> on_click);
  // Redraws the badge for `count` unless it is already drawn; runs the tray work on the main thread.
  void redraw_badge(std::uint32_t count, const api::records::ShellLabels& labels);
  // Hands a notification to the session's server; `id` names it for GIO.
  void show_notification(const DesktopNotice& notice);
  // Set once by the shell: what ends the event loop.
  void set_quit_action(std::function<void()> action) { quit_action_ = std::move(action); }

  const BadgeState& badge_state() const { return badge_; }
  // Where the autostart file lives ($XDG_CONFIG_HOME/autostart).
  std::filesystem::path autostart_path() const;

 private:
  void draw(const BadgeDrawing& drawing);

  const HostSettings settings_;
  mutable std::mutex tray_mu_;
  std::unique_ptr<Tray> tray_;
  BadgeState badge_;
  Updater updater_;
  std::function<void()> quit_action_;
  std::atomic<bool> quitting_{false};
  std::atomic<std::uint64_t> notice_serial_{0};
};

}  // namespace qm::app
