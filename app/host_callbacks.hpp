#pragma once
// The four host callbacks the back end keeps beside the desktop host: open a link, open a file
// with its default program, show a file in its folder (the file manager's FileManager1 D-Bus
// call) and ask where to save a file (GTK's native save dialog, on the main thread).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/api_core.hpp"

namespace qm::app {

// Opens `path` with its default program; the system's error text on failure.
std::expected<void, std::string> open_path(const std::filesystem::path& path);
// Shows the folder of `path` with the file selected; fails before asking when the path is
// empty or doesn't exist.
std::expected<void, std::string> reveal_path(const std::filesystem::path& path);
// The save dialog with `suggested_name` filled in; nothing when cancelled. Safe from any thread.
std::optional<std::filesystem::path> choose_save_path(const std::string& suggested_name);

// Puts the four callbacks into `core` (links open only outside test-only mode).
void install_host_callbacks(api::ApiCore& core, bool test_only);

}  // namespace qm::app
