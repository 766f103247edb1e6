// The key presses and hovered links the window hands back to the page, as the page names them.
#include <gtest/gtest.h>

#include "app/page_hooks.hpp"

namespace qm::app {
namespace {

// Each row gives a GDK key value with its modifier state and the name the page expects. Return
// becomes "Enter" and Menu becomes "ContextMenu", while F5 and Escape keep their names. Keys that
// type a character are named by that character, so GDK_KEY_comma is "," and the space bar is " ".
TEST(PageHooks, KeysInThePagesOwnNames) {
  const struct {
    guint keyval;
    GdkModifierType state;
    // The flags after the name follow the modifiers of the rows: the first is set with Control,
    // the second with Mod1, the third with Shift, and the fourth is false in every row. Shift
    // stays flagged even where it already shows in the character, as in "J" and "#".
    std::optional<PageKey> want;
  } cases[] = {
      {GDK_KEY_comma, GDK_CONTROL_MASK, PageKey{",", true, false, false, false}},
      {GDK_KEY_J, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), PageKey{"J", true, false, true, false}},
      {GDK_KEY_numbersign, GDK_SHIFT_MASK, PageKey{"#", false, false, true, false}},
      {GDK_KEY_e, GdkModifierType(0), PageKey{"e", false, false, false, false}},
      {GDK_KEY_t, GDK_MOD1_MASK, PageKey{"t", false, true, false, false}},
      {GDK_KEY_F5, GdkModifierType(0), PageKey{"F5", false, false, false, false}},
      {GDK_KEY_F10, GDK_SHIFT_MASK, PageKey{"F10", false, false, true, false}},
      {GDK_KEY_Return, GDK_CONTROL_MASK, PageKey{"Enter", true, false, false, false}},
      {GDK_KEY_Escape, GdkModifierType(0), PageKey{"Escape", false, false, false, false}},
      {GDK_KEY_Menu, GdkModifierType(0), PageKey{"ContextMenu", false, false, false, false}},
      {GDK_KEY_slash, GDK_CONTROL_MASK, PageKey{"/", true, false, false, false}},
      {GDK_KEY_udiaeresis, GdkModifierType(0), PageKey{"\u00fc", false, false, false, false}},
      {GDK_KEY_space, GdkModifierType(0), PageKey{" ", false, false, false, false}},
      // Modifiers alone and keys that type nothing are no key to hand over.
      {GDK_KEY_Control_L, GDK_CONTROL_MASK, std::nullopt},
      {GDK_KEY_Shift_R, GdkModifierType(0), std::nullopt},
      {GDK_KEY_VoidSymbol, GdkModifierType(0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_key(c.keyval, c.state), c.want) << gdk_keyval_name(c.keyval);
}

// Other addresses come back unchanged, query included; a quillmarch: address gives the empty
// string, the same answer as for no link.
TEST(PageHooks, TheHoveredLinkIsShownUnlessItIsTheInterfacesOwn) {
  EXPECT_EQ(hovered_link_text("https://bank.example/login?x=1"), "https://bank.example/login?x=1");
  EXPECT_EQ(hovered_link_text("mailto:ann@example.com"), "mailto:ann@example.com");
  EXPECT_EQ(hovered_link_text("quillmarch://app/index.html#x"), "");
  EXPECT_EQ(hovered_link_text(""), "");
}

}  // namespace
}  // namespace qm::app
