#include "app/config.hpp"

#include <fnmatch.h>

#include "core/app_identifier.hpp"

namespace qm::app {

namespace {

// The interface's pages load only our own files: scripts and styles from the page's origin,
// pictures from the page, data: and the picture scheme, fonts from the page and data:. No
// network request at all: the command bridge is a script message handler, not a connection.
// Unlike the Windows form, no "http://...localhost" sources: on Linux those are real HTTP.
constexpr std::string_view production_policy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: qm-img:; "
    "font-src 'self' data:; connect-src 'none'";
constexpr std::string_view development_policy =
    "default-src 'none'; script-src 'self' http://127.0.0.1:5173; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: qm-img:; font-src 'self' data:; connect-src ws://127.0.0.1:5173 http://127.0.0.1:5173";

SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t at = 0;
  for (unsigned* part : parts) {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') *part = *part * 10 + unsigned(text[at++] - '0');
    if (at < text.size() && text[at] == '.') ++at;
  }
  return v;
}

GrantedCommand main_window_grant() { return GrantedCommand{true, {"main"}, {}}; }

PermissionTable permission_table() {
  PermissionTable table;
  // The four operations the interface's frameless window needs: its own Minimize, Maximize
  // and Close buttons and dragging by its title strip. Nothing that resizes, moves by
  // coordinates, hides or creates windows.
  for (const char* command : {"window.minimize", "window.toggleMaximize", "window.close", "window.startDrag"})
    table[command].push_back(main_window_grant());
  return table;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace

GeneratedContext create_generated_context(AssetTable assets) {
  GeneratedContext out;
  ShellConfig& c = out.config;
  c.product_name = "Quillmarch";
  c.version_text = "1.1.0";
  c.identifier = std::string(core::app_identifier);
  c.package_name = "quillmarch-app";
  c.package_description = "The desktop shell around the Quillmarch mail engine, for Windows, Linux and Android.";
  WindowSettings main;
  main.label = "main";
  main.title = "Quillmarch";
  main.page = "index.html";
  main.width = 1200;
  main.height = 800;
  main.min_width = 480;
  main.min_height = 500;
  // On Linux the window keeps the system frame: the window manager's (or GTK's own title bar on
  // Wayland) moves, resizes, maximises, minimises and closes it under any desktop. The interface
  // draws its own strip buttons only on Windows, where the window has no frame.
  main.decorations = true;
  c.windows.push_back(main);
  c.production_policy = production_policy;
  c.development_policy = development_policy;
  c.dev_server = "http://127.0.0.1:5173/";
  c.frontend_dist = "../ui/dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.updater.endpoints = {"https://quillmarch.app/updates/desktop/latest.json"};
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0NEREU3Nzk1NTZFNzA4RApSV1NOY0c1VmVlZmRmRVhVRGM5OUZvVHFVR0t0"
      "UmM5cDNINEJNV2lORExDSXdkeDdGNVBjUWJoNgo=";
  c.version = parse_version(c.version_text);
  c.permissions = permission_table();
  out.assets = std::move(assets);
  return out;
}

bool command_allowed(const PermissionTable& table, std::string_view command, std::string_view window_label,
                     std::string_view webview_label, bool page_is_local) {
  const auto row = table.find(command);
  if (row == table.end()) return false;
  for (const auto& grant : row->second) {
    if (grant.local_only && !page_is_local) continue;
    if (matches_any(grant.window_patterns, window_label) || matches_any(grant.webview_patterns, webview_label))
      return true;
  }
  return false;
}

}  // namespace qm::app
