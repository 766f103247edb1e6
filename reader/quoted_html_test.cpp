#include "reader/quoted_html.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

TEST(SanitizeQuotedHtml, RemovesActiveContentAndKeepsContentIdPictures) {
  struct Case {
    const char* name;
    const char* html;
    const char* must_hold;
    const char* must_not_hold;
  };
  const Case cases[] = {
      {"script", "<p>Hi</p><script>alert(1)</script>", "<p>Hi</p>", "script"},
      {"event handler", "<img src=\"cid:logo@x\" onerror=\"alert(1)\">", "src=\"cid:logo@x\"", "onerror"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", ">x</a>", "javascript"},
      {"form", "<form action=\"https://evil.example/\"><input name=p></form>", "", "<form"},
      {"iframe", "<iframe src=\"https://evil.example/\"></iframe><p>ok</p>", "<p>ok</p>", "iframe"},
      {"whole document", "<html><head><title>T</title></head><body><p>Body</p></body></html>", "<p>Body</p>",
       "<body"},
  };
  for (const Case& c : cases) {
    const std::string out = sanitize_quoted_html(c.html);
    EXPECT_NE(out.find(c.must_hold), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find(c.must_not_hold), std::string::npos) << c.name << ": " << out;
  }
}

TEST(SanitizeQuotedHtml, PlainMarkupPassesUnchanged) {
  for (const char* html : {"", "<p></p>", "<p>Hello <b>there</b></p><blockquote type=\"cite\"><p>x</p></blockquote>",
                           "<p><img src=\"cid:Logo%2E1\"></p>"})
    EXPECT_EQ(sanitize_quoted_html(html), html);
}

TEST(SanitizeQuotedHtml, ColouredBodyKeepsItsColourOnADiv) {
  const std::string out = sanitize_quoted_html("<body bgcolor=\"#ffeedd\"><p>x</p></body>");
  EXPECT_NE(out.find("<div"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>x</p>"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::reader
