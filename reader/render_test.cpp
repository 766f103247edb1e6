#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/source_dir.hpp"
#include "reader/html_parser.hpp"
#include "reader/page_check.hpp"
#include "reader/sanitize.hpp"
#include "reader/urls.hpp"

namespace qm::reader {
namespace {

std::string fixture(std::string_view name) {
  std::ifstream in(qm::core::source_dir() + "/reader/testdata/" + std::string(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Body {
  std::string cls;
  std::string content;
};

Body body_of(const std::string& page) {
  const std::string open = "<body class=\"";
  const auto start = page.find(open);
  const auto cls_end = page.find('"', start + open.size());
  const auto end = page.rfind("</body></html>");
  return {page.substr(start + open.size(), cls_end - start - open.size()),
          page.substr(cls_end + 2, end - cls_end - 2)};
}

RenderedMessage render(std::string_view html, RenderOptions options = {}) {
  return render_html_message(html, {}, options);
}

TEST(RenderHtml, EmptyMessage) {
  const auto r = render("");
  EXPECT_EQ(body_of(r.page).cls, "plain");
  EXPECT_EQ(body_of(r.page).content, "");  // an empty body: no body tag was written

  EXPECT_FALSE(r.is_folded || r.is_designed || r.has_remote_pictures);
  EXPECT_EQ(r.remote_pictures + r.blocked_pictures + r.trackers_removed + r.links_cleaned, 0u);
}

// Only a body tag the mail wrote becomes a div (keeping its colour); the body the HTML parser
// supplies for a mail without one adds no wrapper that style rules could take for the mail's.
TEST(RenderHtml, OnlyAWrittenBodyBecomesADiv) {
  struct Case {
    std::string_view html, content;
  } cases[] = {
      {"<p>x</p>", "<p>x</p>"},
      {"<html><head><title>t</title></head><p>x</p></html>", "<p>x</p>"},
      {"<body><p>x</p></body>", "<div><p>x</p></div>"},
      {"<BODY bgcolor=red><p>x</p>", "<div style=\"background-color: red\"><p>x</p></div>"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(render(c.html).page).content, c.content) << c.html;
}

// What a noscript holds is for readers without scripts; one in the head would have its
// content moved into the body by the tree builder, a newsletter's tracking pixel with it.
TEST(RenderHtml, NoscriptGoesWithEverythingInside) {
  RenderOptions allowed;
  allowed.load_remote_pictures = true;
  allowed.picture_proxy_prefix = "P=";
  const std::string cases[] = {
      "<html><head><noscript><img src=\"https://t.example/pixel.gif\" width=\"1\" height=\"1\"><p>hidden</p>"
      "</noscript></head><body><p>shown</p></body></html>",
      "<head><noscript><img src=\"https://t.example/pixel.gif\"><p>hidden</p></noscript><p>shown</p>",
      "<p>shown</p><noscript><img src=\"https://t.example/pixel.gif\"><p>hidden</p></noscript>",
      "<noscript><p title=\"</noscript><img src=https://t.example/pixel.gif>\">hidden</noscript><p>shown</p>",
      "<p>shown</p><NoScript>hidden <img src=\"https://t.example/pixel.gif\">",  // never closed
  };
  for (const auto& html : cases) {
    for (const RenderOptions& options : {RenderOptions{}, allowed}) {
      const std::string body = body_of(render(html, options).page).content;
      EXPECT_EQ(body.find("hidden"), std::string::npos) << html;
      EXPECT_EQ(body.find("pixel"), std::string::npos) << html;
      EXPECT_NE(body.find("<p>shown</p>"), std::string::npos) << html;
    }
  }
}

// A noscript whose only end tag stands inside a comment ends there, as a browser with
// scripts reads it; the rest of the message stays.
TEST(RenderHtml, NoscriptEndTagInsideACommentKeepsTheRest) {
  const std::string cases[] = {
      "<p>before</p><noscript><p>hidden</p><!-- </noscript> --><p>after</p>",
      "<p>before</p><noscript>hidden<!--</NOSCRIPT>--><div><p>after</p></div>",
      "<p>before</p><noscript>hidden<!-- x --></noscript><p>after</p>",
  };
  for (const auto& html : cases) {
    const std::string body = body_of(render(html).page).content;
    EXPECT_EQ(body.find("hidden"), std::string::npos) << html;
    EXPECT_NE(body.find("<p>before</p>"), std::string::npos) << html;
    EXPECT_NE(body.find("<p>after</p>"), std::string::npos) << html;
  }
  // Many such elements stay one pass.
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "<noscript>x<!--</noscript>-->";
  EXPECT_EQ(body_of(render(many + "<p>end</p>").page).content.find("x"), std::string::npos);
}

TEST(WrapMessagePage, SixPiecesInOrder) {
  RenderOptions o;
  o.theme_css = ":root{--accent:red}</style><script>";
  const std::string page = wrap_message_page("<p>B</p>", "plain", o);
  const std::string expected =
      "<!doctype html><html><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + encode_html_text(message_csp(o)) + "\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<style>:root{--accent:red}<\\/style><script>" + std::string(message_style_sheet) + "</style></head>\n"
      "<body class=\"plain\"><p>B</p></body></html>";
  EXPECT_EQ(page, expected);
  EXPECT_EQ(message_style_sheet.size(), 6252u);
}

TEST(RenderHtml, BodyColourBecomesAStyle) {
  struct Case {
    std::string_view html;
    std::string_view div;
  } cases[] = {
      // A hexadecimal background colour also makes the mail designed.
      {"<body bgcolor=' A0b1C2 '>x</body>",
       "<div class=\"quillmarch-designed\"><div style=\"background-color: #A0b1C2\">x</div></div>"},
      {"<body bgcolor=red style='color:blue'>x</body>", "<div style=\"background-color: red; color:blue\">x</div>"},
      {"<body bgcolor='#abc'>x</body>",
       "<div class=\"quillmarch-designed\"><div style=\"background-color: #abc\">x</div></div>"},
      {"<body bgcolor=abc>x</body>",
       "<div class=\"quillmarch-designed\"><div style=\"background-color: #abc\">x</div></div>"},
      {"<body bgcolor='rgb(1,2,3)' lang=de>x</body>", "<div lang=\"de\">x</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(render(c.html).page).content, c.div) << c.html;
}

TEST(RenderHtml, HeadTitleGoesStyleStaysFiltered) {
  const auto r = render("<head><title>Secret</title><style>p{background:url(//x.test/a)}</style></head><p>x</p>");
  EXPECT_EQ(body_of(r.page).content, "<style>p{background:none}</style><p>x</p>");
  EXPECT_EQ(r.blocked_pictures, 1u);
}

TEST(RenderHtml, DesignedMailTable) {
  struct Case {
    std::string_view html;
    bool designed;
  } cases[] = {
      {"<p>plain</p>", false},
      {"<style>@MEDIA print{}</style>x", true},
      {"<table width=\"600\"><tr><td>x</td></tr></table>", true},
      {"<table width=\"300\"><tr><td>x</td></tr></table>", false},
      {"<table bgcolor=\"#fff\"><tr><td>x</td></tr></table>", true},
      {"<div style=\"width: 480px\">x</div>", true},
      {"<div style=\"width: 1200px\">x</div>", false},
      {"<div style=\"background-color: rgb(0,0,0)\">x</div>", true},
      {"<div style=\"background: white\">x</div>", false},
      {"<p>@media in text counts too</p>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.html).is_designed, c.designed) << c.html;
}

TEST(RenderHtml, DesignedAndDarkClasses) {
  RenderOptions dark;
  dark.dark_page = true;
  const auto designed = render("<table width=600><tr><td>x</td></tr></table>", dark);
  EXPECT_EQ(body_of(designed.page).cls, "designed quillmarch-dark");
  EXPECT_TRUE(designed.is_dark_designed);
  EXPECT_TRUE(body_of(designed.page).content.starts_with("<div class=\"quillmarch-designed\">"));
  // Mail that isn't designed is marked dark too (its own colours give way on a dark page); it is
  // still not darkened designed mail.
  const auto plain = render("<p>x</p>", dark);
  EXPECT_EQ(body_of(plain.page).cls, "plain quillmarch-dark");
  EXPECT_FALSE(plain.is_dark_designed);
  EXPECT_EQ(body_of(render("<p>x</p>").page).cls, "plain");
  EXPECT_EQ(body_of(render("<table width=600><tr><td>x</td></tr></table>").page).cls, "designed");
}

// A style sheet can't beat an inline "!important", nor a message rule that comes after it: on a
// dark page the message's own text and background colours, pictures behind the text and text
// fill colours are taken out of its styles, its layout stays; a light page keeps them all.
TEST(RenderHtml, DarkPageTakesOutTheMailsColours) {
  struct Case {
    const char* name;
    std::string html;
    std::string dark;  // the body's content on a dark page
  };
  const Case cases[] = {
      {"inline important colours", "<p style=\"color:#eee !important; background:#fff !important\">x</p>",
       "<p style=\"\">x</p>"},
      {"layout stays", "<div style=\"margin:0 auto;color:#eee!important;width:600px;background-color:#FFF\">x</div>",
       "<div style=\"margin:0 auto;width:600px;\">x</div>"},
      {"a picture behind the text",
       "<table><tr><td style=\"background-image:url(https://example.test/bg.png);padding:4px\">x</td></tr></table>",
       "<table><tbody><tr><td style=\"padding:4px\">x</td></tr></tbody></table>"},
      {"the text fill and stroke colours",
       "<span style=\"-webkit-text-fill-color:#eee;-WEBKIT-TEXT-STROKE:1px #fff;font-weight:bold\">x</span>",
       "<span style=\"font-weight:bold\">x</span>"},
      {"names in capitals, escaped, after a comment",
       "<p style=\"COLOR:#eee !important;/* c */c\\olor: #fff; background /**/: white\">x</p>", "<p style=\"\">x</p>"},
      {"what repaints text in colours of its own",
       "<p style=\"color:#eee;filter:invert(1);-webkit-filter:brightness(0);mix-blend-mode:difference;text-shadow:0 0 2px #fff;"
       "opacity:1\">x</p><style>@media screen{p.x{filter:brightness(0);margin:0}}</style>",
       "<p style=\"opacity:1\">x</p><style>@media screen{p.x{margin:0}}</style>"},
      {"a property that only ends in a colour name", "<p style=\"border-color:#fff;border-left-color:red\">x</p>",
       "<p style=\"border-color:#fff;border-left-color:red\">x</p>"},
      {"a semicolon in a string or a call", "<p style=\"font-family:'a;color:red';color:#fff\">x</p>",
       "<p style=\"font-family:'a;color:red';\">x</p>"},
      {"important rules of a style element",
       "<style>p{color:#eee!important;margin:0}#a .b{background:#fff !important}@media (min-width:1px){div{color:white;"
       "padding:1px}}</style><p>x</p>",
       "<style>p{margin:0}#a .b{}@media (min-width:1px){div{padding:1px}}</style><p>x</p>"},
      {"a rule whose selector looks like a declaration", "<style>color:hover{margin:0;color:red}</style>",
       "<style>color:hover{margin:0;}</style>"},
      {"a background picture attribute",
       "<table background=\"https://example.test/bg.png\"><tr><td>x</td></tr></table>",
       "<table><tbody><tr><td>x</td></tr></tbody></table>"},
  };
  RenderOptions light;
  light.load_remote_pictures = true;  // pictures behind the text go on a dark page even then
  RenderOptions dark = light;
  dark.dark_page = true;
  for (const Case& c : cases) {
    std::string content = body_of(render(c.html, dark).page).content;
    // Designed mail sits in its card; the content inside it is what counts here.
    const std::string card = "<div class=\"quillmarch-designed\">";
    if (content.starts_with(card)) content = content.substr(card.size(), content.size() - card.size() - 6);
    EXPECT_EQ(content, c.dark) << c.name;
    // A light page keeps the sender's colours.
    const std::string kept = body_of(render(c.html, light).page).content;
    EXPECT_TRUE(kept.find("color") != std::string::npos || kept.find("background") != std::string::npos) << c.name;
  }
  // A picture that only stood behind the text is not offered for loading on a dark page.
  const std::string behind =
      "<table background=\"https://example.test/a.png\"><tr><td style=\"background:url(https://example.test/b.png)\">"
      "x</td></tr></table><style>p{background-image:url(https://example.test/c.png)}</style>";
  RenderOptions dark_blocked;
  dark_blocked.dark_page = true;
  EXPECT_EQ(render(behind, dark_blocked).remote_pictures, 0u);
  EXPECT_EQ(render(behind).remote_pictures, 3u);
}

// What still painted a light box, or light text on the interface's light text, on a dark page:
// a declaration hidden behind a string that a browser ends at a line break, and declarations that
// paint in the sender's colours without taking room. Each shape inline and in a style element; a
// light page keeps what the sender wrote, and both modes judge the mail designed alike.
TEST(RenderHtml, DarkPageLeavesNoLightBoxBehind) {
  struct Case {
    const char* name;
    std::string html;
    std::string dark;  // the body's content on a dark page (inside the designed card, if any)
    std::string kept;  // what the light page keeps
  };
  const Case cases[] = {
      {"form feed ends a string",
       R"h(<p style="font-family:'x&#12;;color:#eee !important;background-color:#fff !important">x</p>)h",
       "<p style=\"font-family:'x\f;\">x</p>", "color:#eee"},
      {"carriage return ends a string", R"h(<p style="font-family:'x&#13;;color:#eee !important">x</p>)h",
       "<p style=\"font-family:'x\r;\">x</p>", "color:#eee"},
      {"form feed ends a string in a style element",
       "<style>p{font-family:'x\f;color:#eee !important;background:#fff !important}</style><p>x</p>",
       "<style>p{font-family:'x\f;}</style><p>x</p>", "color:#eee"},
      {"box shadow", R"h(<p style="box-shadow: inset 0 0 0 2000px #fff;margin:0">x</p>)h",
       "<p style=\"margin:0\">x</p>", "box-shadow"},
      {"webkit box shadow in a style element",
       "<style>p{-webkit-box-shadow:inset 0 0 0 2000px #fff !important}</style>", "<style>p{}</style>",
       "-webkit-box-shadow"},
      {"border picture that fills the box",
       R"h(<p style="border:30px solid transparent; border-image: linear-gradient(#fff,#fff) 30 fill">x</p>)h",
       "<p style=\"border:30px solid transparent;\">x</p>", "border-image"},
      {"border picture in a style element",
       "<style>p{-webkit-border-image:linear-gradient(#fff,#fff) 30 fill!important;"
       "border-image-source:linear-gradient(#fff,#fff);border-width:30px}</style>",
       "<style>p{border-width:30px}</style>", "border-image-source"},
      {"backdrop filter", R"h(<p style="backdrop-filter: invert(1)">x</p>)h", "<p style=\"\">x</p>",
       "backdrop-filter"},
      {"webkit backdrop filter in a style element",
       "<style>div{-webkit-backdrop-filter:invert(1) !important}</style>", "<style>div{}</style>",
       "-webkit-backdrop-filter"},
      {"all, important, inline", R"h(<p style="all: initial !important;margin:0">x</p>)h",
       "<p style=\"all: initial ;margin:0\">x</p>", "all: initial !important"},
      {"all, important, in a style element", "<style>p{all:unset!important}div{all:revert}</style>",
       "<style>p{all:unset}div{all:revert}</style>", "all:unset!important"},
      {"outline", R"h(<p style="outline: 3000px solid #fff; outline-offset:-3000px;padding:1px">x</p>)h",
       "<p style=\"padding:1px\">x</p>", "outline-offset"},
      {"outline colour in a style element", "<style>p{outline-color:#fff!important;OUTLINE-WIDTH:9px}</style>",
       "<style>p{}</style>", "outline-color"},
      {"thick decoration keeps its line, not its colour nor its thickness",
       R"h(<p style="text-decoration: underline 60px #fff; text-underline-offset:-40px">x</p>)h",
       "<p style=\"text-decoration:underline; text-underline-offset:-40px\">x</p>", "underline 60px #fff"},
      {"decoration colour in a style element",
       "<style>a{text-decoration:underline wavy rgb(255, 255, 255) 3px !important;text-decoration-color:white}"
       "b{text-decoration:none}i{-webkit-text-decoration:var(--d)}</style>",
       "<style>a{text-decoration:underline wavy !important;}b{text-decoration:none}i{}</style>",
       "rgb(255, 255, 255)"},
      {"colours that made the mail designed",
       R"h(<p style="color:#eee !important; background:#fff !important">T1</p>)h",
       "<p style=\"\">T1</p>", "background:#fff"},
      {"designed by a style element's colours", "<style>td{background-color:#fff}</style><p>x</p>",
       "<style>td{}</style><p>x</p>", "background-color:#fff"},
      {"designed by a table's picture",
       R"h(<table background="https://example.test/bg.png"><tr><td>x</td></tr></table>)h",
       "<table><tbody><tr><td>x</td></tr></tbody></table>", "background="},
      // An unquoted url ends at its first unescaped ")", whatever it holds: a quote, a comment or
      // a bracket in it starts nothing that could hide the declarations after it.
      {"a quote in an unquoted url", R"h(<p style="list-style:url(a&quot;b);color:#0a0a0a">x</p>)h",
       "<p style=\"list-style:none;\">x</p>", "color:#0a0a0a"},
      {"an apostrophe in an unquoted url in a style element",
       "<style>li{list-style-image:url(a'b);color:#0a0a0a!important}</style>",
       "<style>li{list-style-image:none;}</style>", "color:#0a0a0a"},
      {"a comment opened in an unquoted url", R"h(<p style="list-style:url(a/*b);color:#111">x</p>)h",
       "<p style=\"list-style:none;\">x</p>", "color:#111"},
      {"a comment opened in a background's url, rules after it",
       "<style>p{background:url(a/*b);color:#111}q{margin:0}/**/</style>", "<style>p{}q{margin:0}/**/</style>",
       "color:#111"},
      {"a bracket in an unquoted url", R"h(<p style="list-style:url(a(b);color:#0a0a0a">x</p>)h",
       "<p style=\"list-style:none;\">x</p>", "color:#0a0a0a"},
      {"an escaped bracket and a quote in an unquoted url",
       R"h(<p style="list-style:url(a\)&quot;b);color:#0a0a0a">x</p>)h", "<p style=\"list-style:none;\">x</p>",
       "color:#0a0a0a"},
      {"an escaped url name", "<style>li{list-style:\\75 rl(a\"b);color:#0a0a0a}</style>",
       "<style>li{list-style:none;}</style>", "color:#0a0a0a"},
      {"white space around an unquoted url in capitals",
       R"h(<p style="list-style:URL( a&quot;b );color:#0a0a0a">x</p>)h", "<p style=\"list-style:none;\">x</p>",
       "color:#0a0a0a"},
      // What else paints in the sender's colours.
      {"caret and form control colours", R"h(<p style="caret-color:#fff;accent-color:#fff;margin:0">x</p>)h",
       "<p style=\"margin:0\">x</p>", "accent-color:#fff"},
      {"SVG paint in a style element", "<style>text{fill:#fff!important;stroke:#fff;stroke-width:9px}</style>",
       "<style>text{stroke-width:9px}</style>", "fill:#fff"},
      {"emphasis mark colours",
       R"h(<p style="text-emphasis-color:#fff;-webkit-text-emphasis-color:#fff;text-emphasis-style:dot">x</p>)h",
       "<p style=\"text-emphasis-style:dot\">x</p>", "text-emphasis-color:#fff"},
      {"an emphasis mark cut by a line break takes its declaration with it",
       "<style>p{text-emphasis:9em \"a\n;--z:\"b;opacity:0.05;color:#000;--y:\";}"
       "i{-webkit-text-emphasis:#fff 'c\r\n;--w:'d;color:#000;--v:';}"
       "u{text-decoration:underline 3em \"e\n;--u:\"f;color:#000;--t:\";}</style>",
       // What followed the break stays inside the next string, as the browser reads it.
       "<style>p{--z:\"b;opacity:0.05;color:#000;--y:\";}i{--w:'d;color:#000;--v:';}"
       "u{--u:\"f;color:#000;--t:\";}</style>",
       "9em"},
      {"emphasis keeps its marks, not their colour",
       "<style>a{text-emphasis:filled circle #fff !important}b{-webkit-text-emphasis:'x' rgb(255, 255, 255)}"
       "i{text-emphasis:white}u{text-emphasis:var(--e)}s{text-emphasis:open sesame}</style>",
       "<style>a{text-emphasis:filled circle !important}b{-webkit-text-emphasis:'x'}i{}u{}"
       "s{text-emphasis:open sesame}</style>",
       "rgb(255, 255, 255)"},
      {"column rule", R"h(<div style="columns:2;column-rule:3px solid #fff;-webkit-column-rule-color:#fff">x</div>)h",
       "<div style=\"columns:2;\">x</div>", "column-rule:3px solid #fff"},
      {"column rule colour in a style element",
       "<style>div{column-rule-color:#fff!important;-webkit-column-rule:1px solid #fff;column-rule-style:solid}"
       "</style>",
       "<style>div{column-rule-style:solid}</style>", "-webkit-column-rule:1px solid #fff"},
      {"reflection", R"h(<p style="-webkit-box-reflect:below 0 linear-gradient(#fff,#fff);padding:1px">x</p>)h",
       "<p style=\"padding:1px\">x</p>", "-webkit-box-reflect"},
      {"text stroke width", "<style>p{-webkit-text-stroke-width:20px;font-weight:bold}</style>",
       "<style>p{font-weight:bold}</style>", "-webkit-text-stroke-width:20px"},
      // A line thicker than the text, drawn in the page's text colour, hides the words under it:
      // the line and its style stay, at the font's own thickness.
      {"a line through thicker than the text", R"h(<p style="text-decoration: line-through 1.5em">x</p>)h",
       "<p style=\"text-decoration:line-through\">x</p>", "line-through 1.5em"},
      {"a thick underline in a style element, capitals, important",
       "<style>P{TEXT-DECORATION:UNDERLINE 40PX SOLID!IMPORTANT}a{text-decoration:underline from-font}</style>",
       "<style>P{TEXT-DECORATION:UNDERLINE SOLID !IMPORTANT}a{text-decoration:underline from-font}</style>",
       "40PX"},
      {"an escaped decoration name", R"h(<p style="t\65xt-decoration:overline 2em dotted">x</p>)h",
       "<p style=\"t\\65xt-decoration:overline dotted\">x</p>", "overline 2em"},
      {"a webkit decoration with a calculated thickness",
       "<style>s{-webkit-text-decoration:line-through calc(1em + 20px) #000}b{text-decoration:3em}</style>",
       "<style>s{-webkit-text-decoration:line-through}b{}</style>", "calc(1em + 20px)"},
      {"a decoration thickness on its own",
       R"h(<p style="text-decoration-thickness:2em;text-decoration-line:line-through">x</p>)h",
       "<p style=\"text-decoration-line:line-through\">x</p>", "text-decoration-thickness:2em"},
      {"a decoration thickness in a style element",
       "<style>s{TEXT-DECORATION-THICKNESS:200% !important}u{text-decoration-thickness:var(--t)}</style>",
       "<style>s{}u{}</style>", "200%"},
      // A see-through element takes the page's light text with it. Opacity multiplies down nested
      // elements, so only a fully opaque value stays.
      {"nearly transparent", R"h(<p style="opacity:0.02;margin:0">x</p>)h", "<p style=\"margin:0\">x</p>",
       "opacity:0.02"},
      {"transparent in a style element, percentages, capitals, important",
       "<style>p{OPACITY:2%!important}div{opacity: .0}i{opacity:100%}b{opacity:1 !important}</style>",
       "<style>p{}div{}i{opacity:100%}b{opacity:1 !important}</style>", "OPACITY:2%"},
      {"halves that multiply down nested elements",
       "<style>div{opacity:.6}</style><div><div><div><div><div>x</div></div></div></div></div>",
       "<style>div{}</style><div><div><div><div><div>x</div></div></div></div></div>", "opacity:.6"},
      {"an escaped opacity name and the webkit one", R"h(<p style="op\61 city:.1;-webkit-opacity:0">x</p>)h",
       "<p style=\"\">x</p>", "-webkit-opacity:0"},
      {"opacity through a custom property or a calculation",
       "<style>p{opacity:var(--o)}i{opacity:calc(1/50)}b{opacity:1e0}</style>",
       "<style>p{}i{}b{opacity:1e0}</style>", "var(--o)"},
      {"opacity faded to nothing by an animation",
       "<style>@keyframes f{to{opacity:0}}p{animation:f 1s forwards}</style>",
       "<style>@keyframes f{to{}}p{animation:f 1s forwards}</style>", "opacity:0"},
  };
  RenderOptions light;
  light.load_remote_pictures = true;
  RenderOptions dark = light;
  dark.dark_page = true;
  const std::string card = "<div class=\"quillmarch-designed\">";
  for (const Case& c : cases) {
    const auto on_dark = render(c.html, dark);
    const auto on_light = render(c.html, light);
    std::string content = body_of(on_dark.page).content;
    if (content.starts_with(card)) content = content.substr(card.size(), content.size() - card.size() - 6);
    EXPECT_EQ(content, c.dark) << c.name;
    EXPECT_NE(body_of(on_light.page).content.find(c.kept), std::string::npos) << c.name;
    EXPECT_EQ(on_dark.is_designed, on_light.is_designed) << c.name;
    EXPECT_EQ(body_of(on_dark.page).cls, on_light.is_designed ? "designed quillmarch-dark" : "plain quillmarch-dark")
        << c.name;
  }
}

TEST(RenderHtml, DesignedTestStaysLinearOnUnclosedTables) {
  // Many "<table" starts inside one long style text, none closed by ">".
  std::string css = "<style>/*";
  for (int i = 0; i < 20000; ++i) css += "<table ";
  css += "*/</style><p>x</p>";
  EXPECT_FALSE(render(css).is_designed);
}

TEST(RenderHtml, GmailReplyFixture) {
  const auto r = render(fixture("gmail_reply.html"));
  EXPECT_TRUE(r.is_folded);
  EXPECT_FALSE(r.is_designed);
  const Body b = body_of(r.page);
  EXPECT_EQ(b.cls, "plain");
  const auto button = b.content.find("<label for=\"quillmarch-fold\"");
  const auto quote = b.content.find("<div class=\"quillmarch-folded gmail_quote gmail_quote_container\">");
  ASSERT_NE(button, std::string::npos);
  ASSERT_NE(quote, std::string::npos);
  EXPECT_LT(button, quote);
  EXPECT_TRUE(b.content.starts_with("<input type=\"checkbox\" id=\"quillmarch-fold\""));
  EXPECT_NE(b.content.find("href=\"https://bob.example.com/\""), std::string::npos);  // signature link, autolinked
  EXPECT_EQ(r.stripped_params, std::vector<std::string>{"utm_source"});
  EXPECT_EQ(r.links_cleaned, 1u);
  EXPECT_TRUE(unsafe_page_parts(r.page, "").empty());
}

TEST(RenderHtml, OutlookReplyFixture) {
  const auto r = render(fixture("outlook_reply.html"));
  EXPECT_TRUE(r.is_folded);
  const Body b = body_of(r.page);
  EXPECT_NE(b.content.find("<div class=\"quillmarch-folded\" id=\"Signature\">"), std::string::npos);
  EXPECT_NE(b.content.find("<div class=\"quillmarch-fold-rest\" id=\"appendonsend\">"), std::string::npos);
  EXPECT_EQ(b.content.find("divRplyFwdMsg\" class"), std::string::npos);  // inside the rest: no class of its own
  EXPECT_EQ(b.content.find("o:p"), std::string::npos);
  EXPECT_NE(b.content.find("<div lang=\"EN-GB\">"), std::string::npos);
}

TEST(RenderHtml, AppleMailFixtureIsNotDesigned) {
  const std::string html = fixture("apple_mail.html");
  EXPECT_FALSE(render(html).is_designed);
  EXPECT_TRUE(render(html).is_folded);  // the "Sent from my iPad" span
  // The same rules without the writer's name count as colours.
  std::string other = html;
  other.replace(other.find("Cocoa HTML Writer"), 17, "Some other writer");
  EXPECT_TRUE(render(other).is_designed);
}

TEST(RenderHtml, NewsletterFixture) {
  const auto off = render(fixture("newsletter.html"));
  EXPECT_TRUE(off.is_designed);
  EXPECT_EQ(body_of(off.page).cls, "designed");
  EXPECT_EQ(off.trackers_removed, 2u);
  EXPECT_EQ(off.tracker_domains, (std::vector<std::string>{"example.com", "list-manage.com"}));
  EXPECT_EQ(off.remote_pictures, 2u);  // the logo and the hero background; not the refused font
  EXPECT_EQ(off.blocked_pictures, 2u);
  EXPECT_TRUE(off.has_remote_pictures);
  EXPECT_EQ(off.links_cleaned, 1u);
  EXPECT_EQ(off.stripped_params, (std::vector<std::string>{"mc_cid", "utm_medium", "utm_source"}));
  const Body b = body_of(off.page);
  EXPECT_EQ(b.content.find("Weekly news"), std::string::npos);
  EXPECT_EQ(b.content.find("@import"), std::string::npos);
  EXPECT_NE(b.content.find("href=\"https://news.example.com/story?id=42\""), std::string::npos);
  EXPECT_NE(b.content.find("style=\"background-color: #f4f4f4; margin:0\""), std::string::npos);
  EXPECT_TRUE(unsafe_page_parts(off.page, "").empty());

  RenderOptions on;
  on.load_remote_pictures = true;
  const auto loaded = render_html_message(fixture("newsletter.html"), {}, on);
  EXPECT_EQ(loaded.remote_pictures, 2u);
  EXPECT_EQ(loaded.blocked_pictures, 0u);
  EXPECT_NE(loaded.page.find("src=\"qm-img://localhost/?u=https%3A%2F%2Fcdn.news.example.com%2Flogo.png\""),
            std::string::npos);
  EXPECT_NE(loaded.page.find("img-src data: qm-img:"), std::string::npos);
  EXPECT_TRUE(unsafe_page_parts(loaded.page, on.picture_proxy_prefix).empty());
}

TEST(RenderHtml, ForwardIsNotFolded) { EXPECT_FALSE(render(fixture("forward.html")).is_folded); }

// A fold marker written inside an attribute value stays inside that value: the value is
// escaped in the markup, only the real quote block is folded, and the attribute reads back
// unchanged in a browser's parse of the page.
TEST(RenderHtml, MarkerInAttributeStaysInIt) {
  const std::string title = "<div class=\"gmail_quote\"><p>Sent from my phone</p></div>";
  const auto r = render("<div title='" + title + "'>Hi</div><div class=\"gmail_quote\">q</div>");
  EXPECT_TRUE(r.is_folded);
  const Document doc = parse_html_document(r.page);
  std::size_t titled = 0;
  std::size_t folded = 0;
  for (NodeId id = doc.root(); id != no_node; id = doc.next_in_order(id, doc.root())) {
    if (const auto* t = doc.attribute(id, "title"); t && doc.node(id).kind == NodeKind::Element) {
      if (doc.node(id).name == "div") {
        EXPECT_EQ(*t, title);
        ++titled;
      }
    }
    if (const auto* c = doc.attribute(id, "class"); c && c->starts_with("quillmarch-folded")) ++folded;
  }
  EXPECT_EQ(titled, 1u);
  EXPECT_EQ(folded, 1u);
}

}  // namespace
}  // namespace qm::reader
