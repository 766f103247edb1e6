#pragma once
// What the window hands back to the page that the page can't see itself: key presses made while
// a message body's frame holds the focus (the frame runs no script, and WebKit gives a key the
// frame left unhandled to the window), and the address of the link under the pointer (the frame
// can't tell the page what is hovered).

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// A key press in the page's own terms: the DOM "key" value and the modifiers held.
struct PageKey {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const PageKey&) const = default;
};

// The DOM "key" value of a GDK key: "Enter", "Escape", "F5", "ArrowDown", "ContextMenu", ... for
// named keys, the character itself for a key that types one (" " for the space bar). Nothing for
// a key that is only a modifier, or one the page has no name for.
std::optional<std::string> dom_key_name(guint keyval);

// The press to hand to the page, or nothing when it names no key.
std::optional<PageKey> page_key(guint keyval, GdkModifierType state);

// Keeps WebKit from taking the window's shortcuts as editing commands in a message body's frame.
// WebKit reads its editing keys from GTK's text view bindings, where Ctrl+/ selects all: pressed in
// the frame it would be used up there and never reach the page as Keyboard Shortcuts. The page's
// own fields lose nothing, since the page takes Ctrl+/ before editing does. For the whole screen
// of the program, once.
void keep_page_shortcuts_from_text_bindings(GdkScreen* screen);

// The address to show for the link under the pointer: the link's own address, or empty when the
// pointer is over no link or over one of the interface's own pages.
std::string hovered_link_text(std::string_view link_uri);

}  // namespace qm::app
