#pragma once
// The webview's context menu, reduced to editing and link entries: the browser entries that
// make no sense in a mail program are removed by name, then separators are tidied so that none
// stands first, last or next to another.

#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

struct MenuEntry {
  std::string name;  // the entry's name ("back", "openLinkInNewWindow", ...); empty for unnamed
  bool separator = false;
  std::size_t tag = 0;  // the caller's own reference to the entry, carried along
};

// True for one of the 41 removed names (exact, case-sensitive).
bool is_removed_menu_item(std::string_view name);

// Removes the named entries, then: a separator that is first or follows another separator,
// and a separator that is left last. Returns the number of entries left.
std::size_t strip_context_menu_items(std::vector<MenuEntry>& items);

// WebKitGTK's own entries that the window can never carry out: "openLink" loads the link in the
// frame that holds it, and the window refuses every navigation away from the interface (links
// open through the shell's new-window route instead). Removed before the entries above, so the
// separators are tidied after them too. Returns the number of entries left.
std::size_t drop_entries_window_refuses(std::vector<MenuEntry>& items);

// A right click on plain content (not editable, no selection, no link) shows no menu.
inline bool context_menu_wanted(bool editable, bool has_selection, bool has_link) {
  return editable || has_selection || has_link;
}

}  // namespace qm::app
