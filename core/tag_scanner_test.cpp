/*
 * Drives the scanner as a caller would, calling skip_raw_text after raw text start tags, and
 * checks which tags come out and which bytes their offsets cover.
 */
#include "core/tag_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::core {
namespace {

TEST(TagScanner, FindsOnlyRealTags) {
  // The processing instruction ends at the ">" of "<q>", leaving "?>" as text. The "<s>" is style
  // content, "<1" is text and the final "<e" is cut off, so none of them is expected.
  const std::string_view html =
      "<p a='>' b=\">\" c=d>t</p><!-- <x> --><!--><y><!---><z><!DOCTYPE html><?pi <q>?>"
      "</ ><w></>x<1<a/b><br/><style><s></style><e";
  TagScanner scanner(html);
  ScannedTag tag;
  std::vector<std::string> seen;
  while (scanner.next(tag)) {
    seen.push_back((tag.end_tag ? "/" : "") + tag.name + (tag.self_closing ? "/" : ""));
    if (!tag.end_tag && is_raw_text_element(tag.name)) scanner.skip_raw_text(tag.name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "/p", "y", "z", "w", "a", "br/", "style", "/style"}));
}

TEST(TagScanner, AttributeOffsets) {
  const std::string_view html = R"(<div  Class = "a b"  id=x title='t' hidden>)";
  TagScanner scanner(html);
  ScannedTag tag;
  ASSERT_TRUE(scanner.next(tag));
  ASSERT_EQ(tag.attributes.size(), 4u);
  // Offsets point into the text as written, so the capital survives, while the lookup below
  // ignores case.
  EXPECT_EQ(tag.attribute_name(html, 0), "Class");
  EXPECT_EQ(tag.attribute_value(html, 0), "a b");
  EXPECT_EQ(tag.attribute_value(html, 1), "x");
  EXPECT_EQ(tag.attribute_value(html, 2), "t");
  EXPECT_FALSE(tag.attributes[3].has_value);
  std::size_t i = 0;
  EXPECT_TRUE(tag.find_attribute(html, "class", i));
  EXPECT_EQ(tag.end, html.size());
}

}  // namespace
}  // namespace qm::core
