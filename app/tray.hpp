#pragma once
// The notification-area icon on Linux: a StatusNotifierItem with its menu exported over
// com.canonical.dbusmenu, both on the session bus through GDBus. The icon exists only when a
// StatusNotifierWatcher with a registered host answers; otherwise there is no tray.
// Every method runs on the main thread.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/badge.hpp"

namespace qm::app {

// One menu entry; an empty id is a separator.
struct TrayEntry {
  std::string id;
  std::string label;
  std::string shortcut;  // "Ctrl+N", "F5", "Ctrl+,"; empty for none
  bool enabled = true;
};

// The eight entries at start, in menu order, with the built-in English texts.
std::vector<TrayEntry> initial_tray_entries();

class Tray {
 public:
  // Builds the icon and registers it with the watcher; nothing when there is no session bus,
  // no watcher or no registered host. `on_choice` gets the id of a chosen entry; `on_click`
  // runs on a left click of the icon.
  static std::unique_ptr<Tray> create(std::string id, RgbaImage icon, std::function<void(const std::string&)> on_choice,
                                      std::function<void()> on_click);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Changes one entry's text; false for an unknown id.
  bool set_label(const std::string& id, const std::string& label);
  void set_tooltip(const std::string& text);
  void set_icon(RgbaImage icon);

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct TrayCalls;
};

}  // namespace qm::app
