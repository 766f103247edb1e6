#pragma once
// The shell's read-only configuration, fixed when the program is built: identity, the one
// window, the interface pages' content security policies, the development settings, the
// updater's settings and the table of window operations the page may ask for. Built once at
// start (create_generated_context) and shared read-only by every thread afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"

namespace qm::app {

// The scheme and host of the interface's own pages: every page is served from memory by the
// shell under this origin ("quillmarch://app"), never from the network.
inline constexpr std::string_view interface_scheme = "quillmarch";
inline constexpr std::string_view interface_host = "app";
inline constexpr std::string_view interface_origin = "quillmarch://app";
// The picture scheme the reading view points remote pictures at.
inline constexpr std::string_view picture_scheme = "qm-img";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct WindowSettings {
  std::string label;
  std::string title;
  std::string page;  // a key of the asset table, without the leading "/"
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool decorations = false;    // system title bar and borders
  bool resizable = true;
  bool visible = true;
  bool file_drops_by_shell = false;
  bool developer_tools = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // standard Base64 of a minisign public key file
};

// One grant of a window operation: the program's own pages (local) in a window whose label
// matches one of the patterns (glob syntax).
struct GrantedCommand {
  bool local_only = true;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};
using PermissionTable = std::map<std::string, std::vector<GrantedCommand>, std::less<>>;

struct ShellConfig {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<WindowSettings> windows;
  std::string production_policy;
  std::string development_policy;
  std::string dev_server;
  std::string frontend_dist;
  std::vector<std::string> icons;
  UpdaterSettings updater;
  PermissionTable permissions;
};

struct GeneratedContext {
  ShellConfig config;
  AssetTable assets;
};

// Builds the configuration, the permission table and joins them with `assets`.
GeneratedContext create_generated_context(AssetTable assets);

// The command gate: true when `command` has a grant whose context covers the page
// (`page_is_local`: the page was served by the shell itself) and one of whose window patterns
// matches `window_label` (or webview patterns `webview_label`). Unknown commands are refused.
bool command_allowed(const PermissionTable& table, std::string_view command, std::string_view window_label,
                     std::string_view webview_label, bool page_is_local);

}  // namespace qm::app
