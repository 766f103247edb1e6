/*
 * Checks percent-decoding and the reading of mailto links, mostly through tables of input and
 * expected result. `percent_decode` and `decode_or_keep` are tried on the same texts, since they
 * differ just where the first gives nothing. The link tests go through `parse_mailto_link` and
 * compare the finished fields, from well-formed links to ones whose values would break a header
 * line. The address filter is also called directly at the end.
 */
#include "core/mailto.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

using Contacts = std::vector<Contact>;

// `mailto_contacts` passes the address as both arguments of `Contact::make`, so the expected
// contacts are built the same way.
Contact self(std::string_view address) { return Contact::make(address, address); }

TEST(PercentDecode, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  // One bad "%" voids the whole text, whatever else in it would decode. The "%00" case states its
  // length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"Hello%20World", "Hello World"},
      {"a+b", "a+b"},
      {"%c3%a9t%C3%A9", "été"},
      {"", ""},
      {"plain \xff bytes", "plain \xff bytes"},  // no "%": returned as it is
      {"%41%2c%2C", "A,,"},
      {"%00", std::string("\0", 1)},
      {"100%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"a%", std::nullopt},
      {"%ff", std::nullopt},
      {"%c3", std::nullopt},  // a character cut in half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
    EXPECT_EQ(decode_or_keep(c.text), c.decoded ? *c.decoded : std::string(c.text)) << c.text;
  }
}

TEST(MailtoLink, ReadsRecipientsAndFields) {
  // Recipients gather from the part before "?" and from "TO"; the encoded comma splits them, and
  // "nobody" is dropped for want of an "@". The "%20" after the comma in "cc" is trimmed away.
  // "reply-to", "x" and the empty piece inside "&&" are passed over.
  const auto link = parse_mailto_link(
      "  MAILTO:ann@example.com%2Cbob@example.org,nobody?TO=carl@example.net&cc=dora@example.com,%20eve@example.com"
      "&bcc=fay@example.com&subject=First&Subject=Second%20try&body=Line%201%0D%0ALine+2&reply-to=x@example.com"
      "&&in-reply-to=%3Cid-1@example.com%3E&x=y  ");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->to, (Contacts{self("ann@example.com"), self("bob@example.org"), self("carl@example.net")}));
  EXPECT_EQ(link->cc, (Contacts{self("dora@example.com"), self("eve@example.com")}));
  EXPECT_EQ(link->bcc, (Contacts{self("fay@example.com")}));
  EXPECT_EQ(link->subject, "Second try");
  EXPECT_EQ(link->body, "Line 1\r\nLine+2");
  EXPECT_EQ(link->inReplyTo, "<id-1@example.com>");
}

TEST(MailtoLink, WhatIsNotALink) {
  for (const std::string_view text : {"", "mailto", "mail:ann@example.com", "http://example.com", "x mailto:a@b.c"})
    EXPECT_FALSE(parse_mailto_link(text)) << text;
  // The scheme alone is already a link with nothing in it, so a result doesn't mean that there is
  // a recipient.
  const auto bare = parse_mailto_link("mailto:");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->to.empty());
  EXPECT_EQ(bare->subject, "");
  EXPECT_FALSE(bare->inReplyTo);
}

TEST(MailtoLink, KeysAndValuesAsGiven) {
  struct Case {
    const char* link;
    std::string subject;
  };
  const Case cases[] = {
      {"mailto:?subject=100%", "100%"},               // undecodable: kept as it is
      {"mailto:?subject", ""},                        // no "=": empty value
      {"mailto:?subject=a=b", "a=b"},                 // only the first "=" splits
      {"mailto:?%73ubject=encoded%20key", ""},        // keys are not decoded
      {"mailto:?SUBJECT=caps", "caps"},
      {"mailto:?subject=%C3%A9t%C3%A9&subject=", ""},  // the last value wins, even when empty
  };
  for (const auto& c : cases) {
    const auto link = parse_mailto_link(c.link);
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(link->subject, c.subject) << c.link;
  }
}

// Everything in a link comes from a web page or another program, and ends up in the header
// of a draft that the user may send without looking closely.
TEST(MailtoLink, NothingUnsafeReachesAHeader) {
  struct Case {
    const char* label;
    const char* link;
    Contacts to;
    std::string subject;
    std::optional<std::string> in_reply_to;
  };
  // A bad recipient or id disappears, while a bad subject is repaired and kept. NUL, tab and
  // U+0085 each turn into a blank, and CR LF together into one. The text with two ids does start
  // with "<" and end with ">", so it is the inner ">" that rejects it.
  const Case cases[] = {
      {"header injection through the recipient",
       "mailto:ann@example.com%0D%0ABcc:eve@evil.example", {}, "", std::nullopt},
      {"control character that white space tests miss", "mailto:ann%01@example.com,bob@example.org",
       {self("bob@example.org")}, "", std::nullopt},
      {"display name form is not a plain address", "mailto:Ann%20%3Cann@example.com%3E", {}, "", std::nullopt},
      {"two at signs", "mailto:a@b@example.com", {}, "", std::nullopt},
      {"recipient with invalid UTF-8", "mailto:ann\xff@example.com", {}, "", std::nullopt},
      {"line breaks in the subject become one blank", "mailto:?subject=Hi%0D%0ABcc:%20eve@evil.example",
       {}, "Hi Bcc: eve@evil.example", std::nullopt},
      {"NUL, tab and C1 controls in the subject", "mailto:?subject=a%00b%09c%C2%85d", {}, "a b c d", std::nullopt},
      {"invalid UTF-8 subject", "mailto:?subject=caf\xe9", {}, "caf\uFFFD", std::nullopt},
      {"in-reply-to with a header after it", "mailto:?in-reply-to=%3Ca@b%3E%0D%0ABcc:%20x@y.z", {}, "", std::nullopt},
      {"two message ids", "mailto:?in-reply-to=%3Ca@b%3E%20%3Cc@d%3E", {}, "", std::nullopt},
      {"message id without brackets", "mailto:?in-reply-to=a@b", {}, "", std::nullopt},
      {"empty message id", "mailto:?in-reply-to=%3C%3E", {}, "", std::nullopt},
      {"message id with blanks around it", "mailto:?in-reply-to=%20%3Ca@b%3E%20", {}, "", "<a@b>"},
      {"a later bad in-reply-to replaces a good one", "mailto:?in-reply-to=%3Ca@b%3E&in-reply-to=junk", {}, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto link = parse_mailto_link(c.link);
    ASSERT_TRUE(link) << c.label;
    EXPECT_EQ(link->to, c.to) << c.label;
    EXPECT_EQ(link->subject, c.subject) << c.label;
    EXPECT_EQ(link->inReplyTo, c.in_reply_to) << c.label;
  }
}

TEST(MailtoLink, BodyKeepsItsLinesButBecomesValidText) {
  // The lone byte 0xC3 at the end makes the decoded value invalid UTF-8, so even the good "%0A"
  // and "%09" stay as typed; the second link, without that byte, has them decoded.
  const auto link = parse_mailto_link("mailto:?body=one%0Atwo%09three\xc3");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->body, "one%0Atwo%09three\uFFFD");  // undecodable, so kept, then made valid
  const auto decoded = parse_mailto_link("mailto:?body=one%0Atwo%09three");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, "one\ntwo\tthree");
}

TEST(MailtoContacts, KeepsOnlyPlainAddresses) {
  const std::vector<std::string_view> pieces{" ann@example.com ", "no-at-sign", "", "\tbob@example.org\n",
                                             "carl@", "a b@c.d"};
  EXPECT_EQ(mailto_contacts(pieces), (Contacts{self("ann@example.com"), self("bob@example.org")}));
}

}  // namespace
}  // namespace qm::core
