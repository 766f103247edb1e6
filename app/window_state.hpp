#pragma once
// The main window's size, position and maximised state, kept across runs in
// "window-state.json" in the data folder (never in test-only mode).

#include <filesystem>
#include <optional>

#include <gtk/gtk.h>

namespace qm::app {

struct WindowState {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool maximized = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The state kept for the window "main"; nothing when the file is missing or doesn't read.
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Rewrites the file whole; false when it couldn't be written.
bool save_window_state(const std::filesystem::path& file, const WindowState& state);

// The window's state now (size and position as before it was maximised are not known to
// GTK 3, so a maximised window keeps the size saved earlier).
WindowState read_window_state(GtkWindow* window, const std::optional<WindowState>& earlier);
void apply_window_state(GtkWindow* window, const WindowState& state);

}  // namespace qm::app
