/*
 * Translates GTK key presses into the page's key names and modifiers, and picks the link address
 * to show under the pointer. A key is looked up in a fixed table, then among the function keys,
 * and last by the character it types. A separate one-time step changes GTK's text bindings for a
 * whole screen so that Ctrl+/ is left for the page.
 */
#include "app/page_hooks.hpp"

#include <array>
#include <utility>

#include "app/navigation.hpp"

namespace qm::app {

std::optional<std::string> dom_key_name(guint keyval) {
  // The size must equal the number of rows: a larger one would add rows with key value 0 and an
  // empty name.
  static constexpr std::array<std::pair<guint, std::string_view>, 26> named{{
      {GDK_KEY_Return, "Enter"},    {GDK_KEY_KP_Enter, "Enter"},     {GDK_KEY_ISO_Enter, "Enter"},
      {GDK_KEY_Escape, "Escape"},   {GDK_KEY_Tab, "Tab"},            {GDK_KEY_ISO_Left_Tab, "Tab"},
      {GDK_KEY_BackSpace, "Backspace"}, {GDK_KEY_Delete, "Delete"},  {GDK_KEY_KP_Delete, "Delete"},
      {GDK_KEY_Insert, "Insert"},   {GDK_KEY_Home, "Home"},          {GDK_KEY_End, "End"},
      {GDK_KEY_Page_Up, "PageUp"},  {GDK_KEY_Page_Down, "PageDown"}, {GDK_KEY_Up, "ArrowUp"},
      {GDK_KEY_Down, "ArrowDown"},  {GDK_KEY_Left, "ArrowLeft"},     {GDK_KEY_Right, "ArrowRight"},
      {GDK_KEY_KP_Up, "ArrowUp"},   {GDK_KEY_KP_Down, "ArrowDown"},  {GDK_KEY_KP_Left, "ArrowLeft"},
      {GDK_KEY_KP_Right, "ArrowRight"}, {GDK_KEY_Menu, "ContextMenu"}, {GDK_KEY_space, " "},
      {GDK_KEY_KP_Space, " "},      {GDK_KEY_Print, "PrintScreen"},
  }};
  for (const auto& [value, name] : named)
    if (value == keyval) return std::string(name);
  // The F-key values follow one another, so the distance from F1 gives the number: F5 is 4 above
  // it and becomes "F5".
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
  // Gives 0 for a key without a character, which the range check below then turns away.
  const gunichar c = gdk_keyval_to_unicode(keyval);
  // Control characters and keys that type nothing (the modifiers among them) have no name here.
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || !g_unichar_validate(c)) return std::nullopt;
  char text[8] = {};
  // Writes up to six bytes and no closing NUL, so the returned length decides where the text ends.
  const int n = g_unichar_to_utf8(c, text);
  return std::string(text, static_cast<std::size_t>(n));
}

std::optional<PageKey> page_key(guint keyval, GdkModifierType state) {
  auto key = dom_key_name(keyval);
  if (!key) return std::nullopt;
  // Alt is read from GDK's MOD1 bit, and Super and Meta both count as `meta`. Other state bits,
  // such as Caps Lock, are ignored.
  return PageKey{std::move(*key), (state & GDK_CONTROL_MASK) != 0, (state & GDK_MOD1_MASK) != 0,
                 (state & GDK_SHIFT_MASK) != 0, (state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0};
}

void keep_page_shortcuts_from_text_bindings(GdkScreen* screen) {
  if (!screen) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // key bindings in CSS: GTK 3's way to drop a class's binding
  gtk_css_provider_load_from_data(provider,
                                  "@binding-set qm-page-shortcuts { unbind \"<Control>slash\"; }\n"
                                  "textview { -gtk-key-bindings: qm-page-shortcuts; }\n",
                                  -1, nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so the one from creating it is given up
  // here.
  g_object_unref(provider);
}

std::string hovered_link_text(std::string_view link_uri) {
  // Returns empty text for the interface's own pages, so their internal addresses aren't shown.
  if (link_uri.empty() || is_interface_address(link_uri)) return {};
  return std::string(link_uri);
}

}  // namespace qm::app
