/*
 * Filters a menu's entries in place, by name first and by position second. Separators are exempt
 * from both name tests; they are tidied only after the named entries have gone, since removing a
 * group is what leaves two of them side by side. An empty list stays empty and gives 0.
 */
#include "app/context_menu.hpp"

#include <algorithm>
#include <array>

namespace qm::app {

namespace {
// The size must follow the list: a spare slot would hold an empty view and so match every unnamed
// entry.
constexpr std::array<std::string_view, 41> removed_names = {
    "back", "forward", "reload", "saveAs", "print", "createQrCode", "createQrCodeForThisPage", "share",
    "sendTabToYourDevices", "castMedia", "cast", "translate", "readAloud", "webCapture", "webSelect",
    "addToCollections", "search", "searchTheWeb", "visualSearch", "viewPageSource", "inspectElement", "inspect",
    "openLinkInNewWindow", "openLinkInNewTab", "openLinkInIncognitoWindow", "openLinkInInPrivateWindow", "saveLinkAs",
    "copyLinkToHighlight", "openImageInNewWindow", "openImageInNewTab", "saveImageAs", "saveMediaAs", "saveFrameAs",
    "saveVideoAs", "saveAudioAs", "openVideoInNewWindow", "openVideoInNewTab", "pictureInPicture", "loop",
    "showAllControls", "extension"};
}  // namespace

bool is_removed_menu_item(std::string_view name) {
  return std::find(removed_names.begin(), removed_names.end(), name) != removed_names.end();
}

std::size_t drop_entries_window_refuses(std::vector<MenuEntry>& items) {
  std::erase_if(items, [](const MenuEntry& e) { return !e.separator && e.name == "openLink"; });
  return items.size();
}

std::size_t strip_context_menu_items(std::vector<MenuEntry>& items) {
  std::erase_if(items, [](const MenuEntry& e) { return !e.separator && is_removed_menu_item(e.name); });
  std::vector<bool> marked(items.size(), false);
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].separator && (i == 0 || items[i - 1].separator)) marked[i] = true;
  // At most one unmarked separator can end the list, so one step is enough. For separator, copy,
  // separator, separator, the loop above marks 0 and 3; this one skips 3, marks 2 and stops.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (marked[i]) continue;
    if (items[i].separator) marked[i] = true;  // the last unmarked entry is a separator
    break;
  }
  std::vector<MenuEntry> kept;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!marked[i]) kept.push_back(std::move(items[i]));
  items = std::move(kept);
  return items.size();
}

}  // namespace qm::app
