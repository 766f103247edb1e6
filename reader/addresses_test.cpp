/*
 * Checks the link finder through find_links and looks_like_web_address, comparing whole results
 * rather than fragments. A table runs short texts through find_links and compares the hrefs in
 * text order, so an empty list asserts that nothing was linked. Further tests compare the complete
 * HTML, where the href may differ from the text shown. The tests share only the constant table and
 * the helper that builds the expected element, so they can run in any order.
 */
#include "reader/addresses.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

// Both arguments go in unescaped, so a caller passes text already in its HTML form, such as
// "&amp;" for "&".
std::string anchor(std::string_view href, std::string_view text) {
  return "<a href=\"" + std::string(href) +
         "\" target=\"_blank\" rel=\"noopener noreferrer\" referrerpolicy=\"no-referrer\">" + std::string(text) +
         "</a>";
}

struct LinkCase {
  std::string_view name;
  std::string_view text;
  std::vector<std::string> hrefs;  // accepted links, in order
};

const LinkCase link_cases[] = {
    {"no dot or at: nothing, even with a colon", "see: now", {}},
    {"scheme-less www gets https", "go to www.example.zz today", {"https://www.example.zz"}},
    {"known top-level domain", "example.com/path?a=1.", {"https://example.com/path?a=1"}},
    {"unknown last label is a file name", "open report.docx now", {}},
    {"host, port and path", "at example.com:8080/x", {"https://example.com:8080/x"}},
    {"localhost with a port is no address", "localhost:8080/x and x.y", {}},
    {"ftp with slashes is not linked", "ftp://example.com/file", {}},
    {"http with slashes", "(http://example.com/a_(b)) end", {"http://example.com/a_(b)"}},
    {"mail address", "write to Jane.Doe+x@Example.org.", {"mailto:Jane.Doe+x@Example.org"}},
    {"mailto with scheme", "mailto:a@b.com", {"mailto:a@b.com"}},
    {"mail domain needs a dot", "user@localhost", {}},
    {"dotted local part is not a web address", "john.doe@example.com", {"mailto:john.doe@example.com"}},
    {"numbers and abbreviations", "version 3.14, e.g. this", {}},
    {"non-ASCII host", "b\xC3\xBC" "cher.de/x", {"https://b\xC3\xBC" "cher.de/x"}},
    {"two links", "a.com and https://b.com/", {"https://a.com", "https://b.com/"}},
    {"ends at angle bracket and quote", "<https://x.com/a>\"", {"https://x.com/a"}},
    {"host:port reads as a scheme", "example.de:80", {"https://example.de:80"}},
    {"other scheme without slashes", "news:example", {}},
};

TEST(FindLinks, Table) {
  for (const auto& c : link_cases) {
    const auto found = find_links(c.text);
    std::vector<std::string> hrefs;
    for (const auto& l : found.links) hrefs.push_back(l.href);
    EXPECT_EQ(hrefs, c.hrefs) << c.name;
    // The end is exclusive, so it may equal the text's size when a link closes the text.
    for (const auto& l : found.links) EXPECT_LE(l.end, c.text.size()) << c.name;
  }
}

TEST(FindLinks, HtmlKeepsTheTextAsWrittenAndEscapes) {
  // The link stops at "<", so "&utm_source=n" lies outside it and stays as escaped text. The bytes
  // C2 A0 are a no-break space in UTF-8.
  const auto found = find_links("A&B <x> \"q\" \xC2\xA0 www.a.com/?q=<1>&utm_source=n");
  EXPECT_EQ(found.html, "A&amp;B &lt;x&gt; &quot;q&quot; &nbsp; " +
                            anchor("https://www.a.com/?q=", "www.a.com/?q=") + "&lt;1&gt;&amp;utm_source=n");
}

TEST(FindLinks, RemovesTrackingParametersAndReportsThem) {
  const auto found = find_links("https://shop.example.com/p?id=7&utm_source=mail&utm_medium=x#top");
  // Stops the test here on a wrong count, since links[0] below must exist.
  ASSERT_EQ(found.links.size(), 1u);
  EXPECT_EQ(found.links[0].href, "https://shop.example.com/p?id=7#top");
  EXPECT_EQ(found.links[0].removed, (std::vector<std::string>{"utm_source", "utm_medium"}));
  // Only the href loses the parameters; the visible text still shows them.
  EXPECT_EQ(found.html, anchor("https://shop.example.com/p?id=7#top",
                               "https://shop.example.com/p?id=7&amp;utm_source=mail&amp;utm_medium=x#top"));
}

TEST(FindLinks, MailAnchorShowsTheAddressAsWritten) {
  EXPECT_EQ(find_links("x@y.org").html, anchor("mailto:x@y.org", "x@y.org"));
}

TEST(LooksLikeWebAddress, Table) {
  EXPECT_TRUE(looks_like_web_address("www.anything.zz"));
  EXPECT_TRUE(looks_like_web_address("EXAMPLE.COM/x"));
  EXPECT_TRUE(looks_like_web_address("a.io:8080"));
  EXPECT_FALSE(looks_like_web_address("localhost"));
  EXPECT_FALSE(looks_like_web_address("example.com."));
  EXPECT_FALSE(looks_like_web_address("notes.txt"));
}

// The finder takes one pass: crafted text with many triggers stays fast (checked by a
// benchmark); here the results stay right.
TEST(FindLinks, ManyTriggersGiveNoFalseLinks) {
  std::string text;
  // Each repeat holds a ".", an "@" and a ":", giving 6000 search starts in 12000 bytes.
  for (int i = 0; i < 2000; ++i) text += "a.b@c:";
  EXPECT_TRUE(find_links(text).links.empty());
  std::string dots(5000, '.');
  EXPECT_TRUE(find_links(dots).links.empty());
}

}  // namespace
}  // namespace qm::reader
