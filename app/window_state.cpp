/*
 * Converts the main window's geometry to a small JSON object and back. Loading gives a complete
 * state or nothing, so callers never see half-filled geometry. Reading a live window starts from
 * the earlier state, which carries the unmaximised size through a maximised session.
 */
#include "app/window_state.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "records/settings_io.hpp"

namespace qm::app {

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().size() > 64 * 1024) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which the next check
  // catches.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("main") || !doc["main"].is_object()) return std::nullopt;
  const auto& m = doc["main"];
  const auto number = [&](const char* key) -> std::optional<int> {
    if (!m.contains(key) || !m[key].is_number_integer()) return std::nullopt;
    const auto v = m[key].get<std::int64_t>();
    // Checked while still 64 bits wide: 5000000000 is refused here instead of being changed by the
    // narrowing to int.
    if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
    return static_cast<int>(v);
  };
  const auto x = number("x"), y = number("y"), w = number("width"), h = number("height");
  // Negative positions pass, since x = -1920 can be a monitor to the left; a zero width rejects
  // everything.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  const bool maximized = m.contains("maximized") && m["maximized"].is_boolean() && m["maximized"].get<bool>();
  return WindowState{*x, *y, *w, *h, maximized};
}

bool save_window_state(const std::filesystem::path& file, const WindowState& s) {
  nlohmann::ordered_json main;
  main["x"] = s.x;
  main["y"] = s.y;
  main["width"] = s.width;
  main["height"] = s.height;
  main["maximized"] = s.maximized;
  nlohmann::ordered_json doc;
  doc["main"] = main;
  return api::records::replace_file(file, doc.dump()).has_value();
}

WindowState read_window_state(GtkWindow* window, const std::optional<WindowState>& earlier) {
  WindowState s = earlier.value_or(WindowState{});
  s.maximized = gtk_window_is_maximized(window);
  // Earlier 800x600, now maximised: only the flag changes. With no earlier state, the maximised
  // geometry is stored.
  if (!s.maximized || !earlier) {
    gtk_window_get_position(window, &s.x, &s.y);
    gtk_window_get_size(window, &s.width, &s.height);
  }
  return s;
}

void apply_window_state(GtkWindow* window, const WindowState& s) {
  // Geometry goes first so that unmaximising has this size to return to.
  gtk_window_move(window, s.x, s.y);
  gtk_window_resize(window, s.width, s.height);
  if (s.maximized) gtk_window_maximize(window);
}

}  // namespace qm::app
