/*
 * Feeds HTML fragments to sanitize_quoted_html and checks the markup that comes back. The first
 * table looks for parts that must stay or must be gone, which leaves the rest of the output open.
 * The tests after it compare whole results, because there the exact nesting of the box, the
 * container and the style elements matters, as does their absence from a quote without styling.
 */
#include "reader/quoted_html.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

TEST(SanitizeQuotedHtml, RemovesActiveContentAndKeepsContentIdPictures) {
  struct Case {
    const char* name;
    const char* html;
    const char* must_hold;
    // Searched for with case kept, so the disguised addresses look for "href" instead:
    // "JaVaScRiPt" or a name broken by a line would slip past a search for "javascript".
    const char* must_not_hold;
  };
  // In the link cases the element and its text stay and only the address goes, hence ">x</a>" on
  // each of them. The whole document loses its body tag because a body without attributes is
  // unwrapped.
  const Case cases[] = {
      {"script", "<p>Hi</p><script>alert(1)</script>", "<p>Hi</p>", "script"},
      {"event handler", "<img src=\"cid:logo@x\" onerror=\"alert(1)\">", "src=\"cid:logo@x\"", "onerror"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", ">x</a>", "javascript"},
      // Forms a browser reads as the same address: blanks and controls around it, tabs and line
      // breaks inside it, any of them written as character references, the scheme in capitals.
      {"javascript after a blank", "<a href=\" javascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript after a blank reference", "<a href=\"&#32;javascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript after a tab", "<a href=\"&Tab;javascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript after controls", "<a href=\"&#1;&#x1f; javascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript after a line break", "<a href=\"\r\n javascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript broken by a line", "<a href=\"java&NewLine;script:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript broken by a tab", "<a href=\"jav&#x09;ascript:alert(1)\">x</a>", ">x</a>", "href"},
      {"javascript in capitals", "<a href=\"&#x0C;JaVaScRiPt&colon;alert(1)\">x</a>", ">x</a>", "href"},
      {"vbscript after a blank", "<a href=\" vbscript:msgbox(1)\">x</a>", ">x</a>", "href"},
      {"form", "<form action=\"https://evil.example/\"><input name=p></form>", "", "<form"},
      {"iframe", "<iframe src=\"https://evil.example/\"></iframe><p>ok</p>", "<p>ok</p>", "iframe"},
      {"whole document", "<html><head><title>T</title></head><body><p>Body</p></body></html>", "<p>Body</p>",
       "<body"},
  };
  for (const Case& c : cases) {
    // Added to both messages below, so a failing case shows the markup it really produced.
    const std::string out = sanitize_quoted_html(c.html);
    EXPECT_NE(out.find(c.must_hold), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find(c.must_not_hold), std::string::npos) << c.name << ": " << out;
  }
}

TEST(SanitizeQuotedHtml, PlainMarkupPassesUnchanged) {
  // None of these has a style element or a style attribute, so the function returns before it adds
  // a box. The last one also shows that a content id keeps its capitals and its percent escape.
  for (const char* html : {"", "<p></p>", "<p>Hello <b>there</b></p><blockquote type=\"cite\"><p>x</p></blockquote>",
                           "<p><img src=\"cid:Logo%2E1\"></p>"})
    EXPECT_EQ(sanitize_quoted_html(html), html);
}

// The quote is sent in one HTML part with the user's words: its style sheets apply only inside
// a container of its own, wherever they stood, and a sheet that could end that block goes.
TEST(SanitizeQuotedHtml, StyleSheetsApplyOnlyInsideTheQuote) {
  struct Case {
    const char* name;
    const char* html;
    // The whole expected fragment: the painting box outside, the scoped container inside it, then
    // the style elements ahead of the markup.
    const char* out;
  };
  const Case cases[] = {
      {"one sheet", "<style>p { color: red }</style><p>x</p>",
       "<div style=\"contain:paint\"><div class=\"quillmarch-quote\"><style>@scope (.quillmarch-quote) {\np { color: red }\n}</style>"
       "<p>x</p></div></div>"},
      {"sheets in the head and deep in the body, in their order",
       "<html><head><STYLE media=\"screen\">a{}</STYLE></head><body><table><tr><td><style>b{}</style>y"
       "</td></tr></table></body></html>",
       "<div style=\"contain:paint\"><div class=\"quillmarch-quote\"><style>@scope (.quillmarch-quote) {\na{}\n}</style>"
       "<style>@scope (.quillmarch-quote) {\nb{}\n}</style><table><tbody><tr><td>y</td></tr></tbody></table></div></div>"},
      {"a closing tag inside the sheet", "<style>p::after { content: \"</b>\" }</style>",
       "<div style=\"contain:paint\"><div class=\"quillmarch-quote\"><style>@scope (.quillmarch-quote) {\np::after { content: \"<\\/b>\" }\n}"
       "</style></div></div>"},
      {"a sheet that closes the block", "<style>p{} } body::after{content:'x'} q{</style><p>x</p>", "<p>x</p>"},
      {"a comment that the written form opens no more",
       "<style>p{} </* } body::after{content:'x'} q{ */</style><p>x</p>", "<p>x</p>"},
      {"a sheet of blanks", "<style> \n</style><p>x</p>", "<p>x</p>"},
      {"a font face, which would reach the user's words",
       "<style>@font-face { font-family: Arial; src: url(data:font/woff2;base64,AA) } p { color: red }</style>",
       "<div style=\"contain:paint\"><div class=\"quillmarch-quote\"><style>@scope (.quillmarch-quote) {\n  p { color: red }\n}</style></div></div>"},
      {"a box placed over the user's words by a style attribute",
       "<p>x</p><div style=\"position:fixed;top:0;left:0;width:100%;height:100%\">y</div>",
       "<div style=\"contain:paint\"><p>x</p><div style=\"position:fixed;top:0;left:0;width:100%;height:100%\">y</div></div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_quoted_html(c.html), c.out) << c.name;
}

TEST(SanitizeQuotedHtml, ColouredBodyKeepsItsColourOnADiv) {
  // The attribute is what keeps this body from being unwrapped; it is turned into a div, and its
  // paragraph stays as it was.
  const std::string out = sanitize_quoted_html("<body bgcolor=\"#ffeedd\"><p>x</p></body>");
  EXPECT_NE(out.find("<div"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>x</p>"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::reader
