/*
 * Checks the rewriting pass by its written-out result: most tests send an HTML fragment through
 * one helper, then compare the serialised markup and the tally counted on the way. The helper runs
 * the same tree steps in the same order as the rendering code, so sanitising has already taken
 * place before a link or picture is judged. The inline picture map, size attributes and
 * registrable domains are also tested directly, without a document.
 */
#include "reader/rewrite.hpp"

#include <gtest/gtest.h>

#include "reader/html_parser.hpp"
#include "reader/sanitize.hpp"
#include "reader/sanitizer_rules.hpp"
#include "reader/serialize.hpp"

namespace qm::reader {
namespace {

// The tally starts fresh with each call, so its counts belong to one fragment alone.
struct Rewritten {
  std::string markup;
  RewriteTally tally;
};

// Parses, sanitises and rewrites a body fragment as the reading view does.
Rewritten rewrite(std::string_view html, bool load_remote = false, const InlineImageMap& images = {}) {
  Document doc = parse_html_document(html);
  // Unwraps the html, head and implied body elements, which is why the expected strings hold just
  // the fragment.
  convert_document_elements(doc);
  clean_document(doc, sanitizer_rules());
  // Must come before the rewriting: an address split by an unwrapped element lies in two text
  // nodes until they are joined.
  doc.merge_adjacent_text(doc.root());
  Rewritten r;
  // The dark page flag is left at its default of false. The context keeps a reference to the map,
  // and a defaulted map lives until the call to this helper has ended.
  const RewriteContext context{"P=", images, load_remote};
  rewrite_document(doc, r.tally, context);
  r.markup = serialize_children(doc, doc.root());
  return r;
}

const std::string blank_1x1 = picture_placeholder(0, 0);

// A size of 0 or 1 counts as hidden when it is really written: "10%" stays, though
// dimension_attribute would give 0 for an unreadable value, and so does a style width of 1 without
// its unit. Two rows go by address alone, one of them despite a width of 600.
TEST(RewriteImage, TrackersAndHiddenPicturesAreRemoved) {
  struct Case {
    // The domains are those expected in the tally: none for a picture that stays, and none for a
    // removed cid: picture, which has no remote host to name.
    std::string_view html;
    bool removed;
    std::set<std::string> domains;
  } cases[] = {
      {R"(<img src="https://t.news.example.co.uk/o.gif" width="1" height="1">)", true, {"example.co.uk"}},
      {R"(<img src="https://a.b.example.com/p.gif" width=" 0PX ">)", true, {"example.com"}},
      {R"(<img src="https://x.example.com/p.gif" style="width: 1px">)", true, {"example.com"}},
      {R"(<img src="https://x.example.com/p.gif" style="width: 1">)", false, {}},
      {R"(<img src="https://x.example.com/p.gif" style="height:0px !important !important">)", true, {"example.com"}},
      {R"(<img src="https://x.example.com/p.gif" width="600" style="DISPLAY: none !important">)", true, {"example.com"}},
      {R"(<img src="https://us1.list-manage.com/track/open.php?u=1" width="600">)", true, {"list-manage.com"}},
      {R"(<img src="//PIXEL.Example.org/x">)", true, {"example.org"}},
      {R"(<img src="cid:x" width="1">)", true, {}},
      {R"(<img src="https://user@[::1]:8/p" width=1>)", true, {"[::1]"}},
      {R"(<img src="https://a.ex.com/p.gif" width="10%">)", false, {}},
  };
  for (const auto& c : cases) {
    const auto r = rewrite(c.html);
    EXPECT_EQ(r.markup.find("<img") == std::string::npos, c.removed) << c.html << " -> " << r.markup;
    EXPECT_EQ(r.tally.trackers_removed, c.removed ? 1u : 0u) << c.html;
    EXPECT_EQ(r.tally.tracker_domains, c.domains) << c.html;
    if (c.removed) {
      // A removed tracker must not be counted a second time as a remote picture.
      EXPECT_EQ(r.tally.remote_pictures, 0u) << c.html;
    }
  }
}

// The placeholder takes its size from the attributes, which stay as written: "20000px" is capped
// at 10000 and "-5" reads as 0. With loading on, the whole address is percent-encoded after the
// proxy prefix.
TEST(RewriteImage, RemotePictureBlockedOrProxied) {
  const auto off = rewrite(R"(<img src="https://a.com/p.png" width="20000px" height="-5" style="x">)");
  EXPECT_EQ(off.markup, "<img src=\"" + picture_placeholder(10000, 0) +
                            "\" width=\"20000px\" height=\"-5\" style=\"x\">");
  EXPECT_EQ(off.tally.remote_pictures, 1u);
  EXPECT_EQ(off.tally.blocked_pictures, 1u);

  const auto on = rewrite(R"(<img src="https://a.com/p.png">)", true);
  EXPECT_EQ(on.markup, "<img src=\"P=https%3A%2F%2Fa.com%2Fp.png\">");
  EXPECT_EQ(on.tally.blocked_pictures, 0u);
}

// Angle brackets and letter case don't matter when a content id is looked up, but a missing id is
// reported in the sender's own spelling.
TEST(RewriteImage, InlinePicturesByContentId) {
  InlineImageMap images;
  add_inline_image(images, "<Logo@Example>", "IMAGE/PNG", "\x89PNG");
  const auto hit = rewrite(R"(<img src="cid:logo@EXAMPLE">)", false, images);
  EXPECT_EQ(hit.markup, "<img src=\"data:image/png;base64,iVBORw==\">");
  const auto miss = rewrite(R"(<img src="cid:Other@Example" width="3" height="4">)", false, images);
  EXPECT_EQ(miss.markup, "<img src=\"" + picture_placeholder(3, 4) + "\" width=\"3\" height=\"4\">");
  EXPECT_EQ(miss.tally.missing_inline_images, std::set<std::string>{"Other@Example"});
}

// "a" and "A" share a key, so the later picture wins. A type with no slash or with two is invalid,
// and " <> " leaves an empty key, so two entries remain.
TEST(AddInlineImage, TypesAndReplacement) {
  InlineImageMap images;
  add_inline_image(images, "a", "image/gif", "x");
  add_inline_image(images, "A", "text", "xy");
  EXPECT_EQ(images.at("a"), "data:application/octet-stream;base64,eHk=");
  add_inline_image(images, "b", "image/png/x", "xyz");
  EXPECT_EQ(images.at("b"), "data:application/octet-stream;base64,eHl6");
  add_inline_image(images, " <> ", "image/png", "x");
  EXPECT_EQ(images.size(), 2u);
}

// Repeated "px" endings all go, but upper-case "PX" makes the value unreadable. A number too large
// to read gives 0 rather than the 10000 cap. The two arrays are paired by index and must stay
// equally long.
TEST(DimensionAttribute, Table) {
  const std::string values[] = {"", " 12px ", "+7", "12pxpx", "12PX", "-1", "1e3", "99999999999", "10000", "9999"};
  const std::uint32_t expected[] = {0, 12, 7, 12, 0, 0, 0, 0, 10000, 9999};
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(dimension_attribute(&values[i]), expected[i]) << values[i];
  EXPECT_EQ(dimension_attribute(nullptr), 0u);
}

// A link within the message keeps its trimmed target and gains no attributes. A refused address
// loses its href and its target, leaving a bare element, while the sender's own rel on a kept link
// is replaced.
TEST(RewriteLinks, Table) {
  const std::string opens = R"( target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer")";
  struct Case {
    std::string_view html;
    std::string markup;
    std::uint32_t cleaned;
  } cases[] = {
      {R"(<a href="  #top  ">x</a>)", R"(<a href="#top">x</a>)", 0},
      {R"~(<a href="javascript:alert(1)" target="_self">x</a>)~", R"(<a>x</a>)", 0},
      {R"(<a href="https:example.com">x</a>)", R"(<a>x</a>)", 0},
      {R"(<a href="page.html">x</a>)", R"(<a>x</a>)", 0},
      {R"(<a href="data:text/html,x">x</a>)", R"(<a>x</a>)", 0},
      {R"(<a href="mailto:a@b.c" rel="opener">m</a>)", "<a href=\"mailto:a@b.c\"" + opens + ">m</a>", 0},
  };
  for (const auto& c : cases) {
    const auto r = rewrite(c.html);
    EXPECT_EQ(r.markup, c.markup) << c.html;
    EXPECT_EQ(r.tally.links_cleaned, c.cleaned) << c.html;
  }
  const auto tracked = rewrite(R"(<a href="https://x.com/?utm_source=n&amp;id=3">x</a>)");
  EXPECT_EQ(tracked.markup, "<a href=\"https://x.com/?id=3\"" + opens + ">x</a>");
  EXPECT_EQ(tracked.tally.links_cleaned, 1u);
  EXPECT_EQ(tracked.tally.stripped_params, std::set<std::string>{"utm_source"});
}

TEST(Autolink, OnlyOrdinaryTextOutsideLinks) {
  const auto r = rewrite("<p>see www.a.com</p><a href=\"https://b.com\">www.c.com</a><style>p{} www.d.com</style>");
  EXPECT_NE(r.markup.find(R"(<p>see <a href="https://www.a.com")"), std::string::npos) << r.markup;
  EXPECT_EQ(r.markup.find("https://www.c.com"), std::string::npos) << r.markup;
  EXPECT_EQ(r.markup.find("https://www.d.com"), std::string::npos) << r.markup;
  // Text split by an element the sanitiser unwrapped is one text again.
  const auto joined = rewrite("<p>www.exa<label>mple.com</label> and x@y.org</p>");
  EXPECT_NE(joined.markup.find(R"(href="https://www.example.com")"), std::string::npos) << joined.markup;
  const auto tracked = rewrite("<p>https://s.com/?gclid=1</p>");
  EXPECT_EQ(tracked.tally.links_cleaned, 1u);
  EXPECT_EQ(tracked.tally.stripped_params, std::set<std::string>{"gclid"});
}

// The links around bare addresses as written: the text around them escaped, the link's text
// as it stood, its target without tracking parameters.
TEST(Autolink, LinksAreWrittenAroundTheAddressesInTheirText) {
  const std::string opens = R"( target="_blank" rel="noopener noreferrer" referrerpolicy="no-referrer")";
  const auto r = rewrite(R"(<p>a &lt; www.a.com/?utm_source=x&amp;q=1 &amp; "b@c.org". <b>x.y@d.example</b></p>)");
  EXPECT_EQ(r.markup, "<p>a &lt; <a href=\"https://www.a.com/?q=1\"" + opens +
                          ">www.a.com/?utm_source=x&amp;q=1</a> &amp; \"<a href=\"mailto:b@c.org\"" + opens +
                          ">b@c.org</a>\". <b><a href=\"mailto:x.y@d.example\"" + opens + ">x.y@d.example</a></b></p>");
  // Mail links get the same attributes but don't count as cleaned.
  EXPECT_EQ(r.tally.links_cleaned, 1u);
}

// Text packed with addresses makes no element per address: the links are written with their
// text, so the tree (a few hundred bytes a node) doesn't grow with what a sender packs in.
TEST(Autolink, AddressesAddNoNodesToTheTree) {
  std::string text = "<p>";
  // Each repeat holds two mail addresses parted by a colon, so 2000 repeats must give 4000 links.
  for (int i = 0; i < 2000; ++i) text += "a.b@c.d:e.f.g.h@i.j ";
  text += "</p>";
  Document doc = parse_html_document(text);
  clean_document(doc, sanitizer_rules());
  // Taken after sanitising, so that a difference could come from the rewriting pass alone.
  const std::size_t nodes = doc.node_count();
  RewriteTally tally;
  const InlineImageMap images;
  rewrite_document(doc, tally, RewriteContext{"P=", images, false});
  EXPECT_EQ(doc.node_count(), nodes);
  const std::string markup = serialize_children(doc, doc.root());
  std::size_t links = 0;
  for (std::size_t at = markup.find("<a href=\"mailto:"); at != std::string::npos;
       at = markup.find("<a href=\"mailto:", at + 1))
    ++links;
  EXPECT_EQ(links, 4000u);
}

// The table's background and the style's url() make the two remote pictures; the cid: background
// counts as missing instead. Reserved ids are matched without regard to case, and the last id
// shows that the bare word isn't one of them.
TEST(RewriteAttributes, BackgroundStyleAndReservedIds) {
  const auto r = rewrite(
      R"~(<table background="https://x.com/bg.png"><tr><td background="cid:none" style="background:url(//x.com/a)" id="QuillMarch-fold">x</td></tr></table><div id="quillmarch">y</div>)~");
  EXPECT_EQ(r.markup,
            R"(<table><tbody><tr><td style="background:none">x</td></tr></tbody></table><div id="quillmarch">y</div>)");
  EXPECT_EQ(r.tally.remote_pictures, 2u);
  EXPECT_EQ(r.tally.blocked_pictures, 2u);
  EXPECT_EQ(r.tally.missing_inline_images, std::set<std::string>{"none"});
}

// A "</" inside the CSS could close the style element once written out, so its slash is escaped;
// in a CSS string the backslash leaves the same text.
TEST(RewriteStyleElement, FilteredAndCannotEndEarly) {
  const auto r = rewrite("<style>a{background:url(//x.com/a)} b::after{content:'</p>'}</style>");
  EXPECT_EQ(r.markup, "<style>a{background:none} b::after{content:'<\\/p>'}</style>");
}

// Three labels are kept for "t.shop.co.uk" because "co" is short and "uk" has two letters, but two
// for "mail.example.de". User details and port are dropped, and a bracketed address is kept whole.
TEST(RegistrableDomain, Table) {
  struct Case {
    std::string_view url;
    std::optional<std::string> domain;
  } cases[] = {
      {"https://a.b.example.com/x", "example.com"},
      {"https://t.shop.co.uk/x", "shop.co.uk"},
      {"https://x.news.bbc.co.uk", "bbc.co.uk"},
      {"https://mail.example.de", "example.de"},
      {"https://example.com:8080/", "example.com"},
      {"https://u:p@Example.COM", "example.com"},
      {"https://[2001:db8::1]:443/", "[2001:db8::1]"},
      {"https:///x", std::nullopt},
      {"no-slashes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.url), c.domain) << c.url;
}

}  // namespace
}  // namespace qm::reader
