/*
 * Checks the address rules, the new-window routes, the second-start decision and the tidying of
 * context menus with tables of inputs and expected results. Each loop adds its input to most
 * failure messages, so a broken row can be found. The two small helpers near the end build menus
 * from names and turn them back into one line of text for comparison.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include "app/context_menu.hpp"

namespace qm::app {
namespace {

// The refused rows sit close to the allowed ones: a longer host, a user part before "@", another
// case of the scheme, and "about:blank" with a letter added. They hold the rule that only an end,
// "/", "?" or "#" may follow the origin.
TEST(Navigation, OnlyTheInterfaceAndTheEmptyDocumentsLoad) {
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"quillmarch://app/index.html", true},
      {"quillmarch://app", true},
      {"quillmarch://app/#mock", true},
      {"quillmarch://app?x", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"about:blank#top", true},
      {"quillmarch://app.example.test/", false},
      {"quillmarch://app@evil/", false},
      {"quillmarch://other/", false},
      {"QUILLMARCH://app/", false},
      {"about:blankx", false},
      {"about:config", false},
      {"http://127.0.0.1:5173/", false},
      {"https://example.test/", false},
      {"file:///etc/passwd", false},
      {"qm-img://localhost/?u=x", false},
      {"data:text/html,<script>1</script>", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.uri), c.allowed) << c.uri;
}

// The two "https" rows differ only in `test_only`, which turns an accepted link into a refused
// one. The interface's own address is dropped here although a frame may load it.
TEST(Navigation, NewWindowRequestsAreRouted) {
  using K = NewWindowRoute::Kind;
  const struct {
    const char* address;
    bool test_only;
    K kind;
    const char* out;
  } cases[] = {
      {"Mailto:a@b?subject=Hi", false, K::compose_mailto, "Mailto:a@b?subject=Hi"},
      {"mailto:a@b", true, K::compose_mailto, "mailto:a@b"},
      {"https://example.test/page", false, K::open_external, "https://example.test/page"},
      {"https://example.test/page", true, K::test_only_refused, ""},
      {"tel:+15551234", false, K::open_external, "tel:+15551234"},
      {"javascript:alert(1)", false, K::drop, ""},
      {"file:///etc/passwd", false, K::drop, ""},
      {"quillmarch://app/index.html", false, K::drop, ""},
      {"mailto", false, K::drop, ""},
  };
  for (const auto& c : cases) {
    const auto r = route_new_window(c.address, c.test_only);
    EXPECT_EQ(r.kind, c.kind) << c.address;
    // An opened link carries the cleaner's result, so its text is compared separately below; for
    // the other kinds the address is the untouched mailto text or empty.
    if (c.kind != K::open_external) {
      EXPECT_EQ(r.address, c.out) << c.address;
    }
  }
  // Tracking parameters are cleaned before the system sees the link.
  EXPECT_EQ(route_new_window("https://example.test/p?utm_source=x&id=1", false).address, "https://example.test/p?id=1");
}

TEST(Navigation, OpenerAcceptsOnlyWebMailAndPhoneAddresses) {
  for (const char* ok : {"http://x", "HTTPS://x", "mailto:a@b", "tel:1"}) EXPECT_TRUE(opener_accepts(ok)) << ok;
  for (const char* no : {"file:///x", "javascript:x", "smb://x", "ftp://x", "httpx://x", "", "/usr/bin/x"})
    EXPECT_FALSE(opener_accepts(no)) << no;
}

// The link comes back without the blanks around it but with its scheme's case kept, and it shows
// the window even beside "--hidden".
TEST(Navigation, SecondStart) {
  const struct {
    std::vector<std::string> args;
    bool show;
    std::optional<std::string> mailto;
  } cases[] = {
      {{"quillmarch"}, true, std::nullopt},
      {{"quillmarch", "--hidden"}, false, std::nullopt},
      {{"quillmarch", "--hidden", "MAILTO:a@b?subject=X"}, true, "MAILTO:a@b?subject=X"},
      {{"quillmarch", "  mailto:a@b  "}, true, "mailto:a@b"},
  };
  for (const auto& c : cases) {
    const auto r = second_start_action(c.args);
    EXPECT_EQ(r.show_window, c.show) << c.args.size();
    EXPECT_EQ(r.mailto, c.mailto);
  }
}

// "-" stands for a separator, stored with an empty name. Comparing through std::string compares
// the characters; two plain pointers would compare addresses.
std::vector<MenuEntry> menu(std::initializer_list<const char*> names) {
  std::vector<MenuEntry> out;
  for (const char* n : names) out.push_back({n == std::string("-") ? "" : n, n == std::string("-")});
  return out;
}
// A space follows every entry, the last one too, which is why the expected texts end in a space.
std::string text(const std::vector<MenuEntry>& m) {
  std::string out;
  for (const auto& e : m) out += (e.separator ? std::string("-") : e.name) + " ";
  return out;
}

// Separators at either end go and neighbouring ones become one, also where a removed entry brought
// them together. Names match by case: "back" goes but "Back" stays.
TEST(ContextMenu, RemovedNamesGoAndSeparatorsAreTidied) {
  const struct {
    std::vector<MenuEntry> in;
    const char* out;
  } cases[] = {
      {menu({"-", "copy", "-", "-", "paste", "-"}), "copy - paste "},
      {menu({"openLinkInNewWindow", "openLinkInNewTab", "copyLinkLocation", "saveLinkAs", "copyLinkToHighlight"}),
       "copyLinkLocation "},
      {menu({"back", "forward", "-", "reload", "inspectElement"}), ""},
      {menu({"copy", "-", "inspectElement"}), "copy "},
      {menu({"cut", "copy", "paste", "-", "selectAll"}), "cut copy paste - selectAll "},
      {menu({"Back", "reload"}), "Back "},
      {menu({"-", "-", "-"}), ""},
      {{}, ""},
  };
  // Taken by value because the call edits the list in place and the table is const.
  for (auto c : cases) {
    const auto left = strip_context_menu_items(c.in);
    EXPECT_EQ(text(c.in), c.out);
    // The return value is the number of entries left, separators included.
    EXPECT_EQ(left, c.in.size());
  }
  // "Open Link" would load the link in its frame, which the window refuses: it goes, and the
  // separators around it are tidied like the others.
  auto link = menu({"openLink", "openLinkInNewWindow", "-", "copyLinkLocation", "-", "openLink"});
  // The refused entries go first: the "openLink" at the end leaves its separator last, and the
  // tidying that follows takes it away.
  drop_entries_window_refuses(link);
  strip_context_menu_items(link);
  EXPECT_EQ(text(link), "copyLinkLocation ");
  EXPECT_FALSE(context_menu_wanted(false, false, false));
  EXPECT_TRUE(context_menu_wanted(false, false, true));
}

}  // namespace
}  // namespace qm::app
