/*
 * Feeds literal server lines through the response reader and checks what the fetch functions make
 * of them. Flags, dates and body structures start from wire text, so these tests also cover
 * parse_response and the decoders; the RFC 2231 values are passed in directly. Many rows hold
 * malformed input, where the expected result is nothing or a text left as it was.
 */
#include "imap/fetch.hpp"

#include <gtest/gtest.h>

#include "imap/response_reader.hpp"

namespace qm::imap {
namespace {

// The wire must be a well-formed FETCH answer, since the result is unwrapped here. A bad date is
// fine: to the reader it is just a quoted string.
FetchAnswer answer(std::string wire) {
  auto r = parse_response(std::move(wire));
  EXPECT_TRUE(r.has_value());
  auto a = decode_fetch(*r);
  EXPECT_TRUE(a.has_value());
  return *a;
}

// \Seen and \Answered come from two separate FLAGS items and must both survive, while $Label is
// passed over. \SEEN and \flagged differ only in letter case and must set nothing.
TEST(Fetch, FlagsInExactLetterCaseAcrossFlagsItems) {
  EXPECT_EQ(flags_of_fetch(answer("* 1 FETCH (UID 5 FLAGS (\\Seen $Label) FLAGS (\\Answered))\r\n")),
            (FetchFlags{.seen = true, .answered = true}));
  EXPECT_EQ(flags_of_fetch(answer("* 1 FETCH (FLAGS (\\SEEN \\flagged \\Deleted \\Draft))\r\n")), FetchFlags{});
  EXPECT_EQ(answer("* 9 FETCH (FLAGS (\\Flagged))\r\n").uid(), std::nullopt);  // no UID: nothing to keep
}

// The first row is 09:44:25 UTC and the second 09:00:00 UTC once their offsets are taken off. An
// unreadable first date gives nothing even when a good one follows. Fields are limited by width,
// not value: 004 and 02024 are refused, while the shorter year 999 is read and gives a negative
// count.
TEST(Fetch, InternalDate) {
  struct Case {
    std::string wire;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"* 1 FETCH (INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n", 837596665},
      {"* 1 FETCH (INTERNALDATE \" 4-Mar-2024 10:00:00 +0100\")\r\n", 1709542800},
      {"* 1 FETCH (INTERNALDATE \"4-Mar-2024 10:00:00 +0000\" INTERNALDATE \"5-Mar-2024 10:00:00 +0000\")\r\n",
       1709546400},
      {"* 1 FETCH (INTERNALDATE \"garbage\" INTERNALDATE \"5-Mar-2024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"31-Feb-2024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"1-Foo-2024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE NIL)\r\n", std::nullopt},
      // Digit runs longer than their field: refused, never added up past what a number holds.
      {"* 1 FETCH (INTERNALDATE \"4-Mar-" + std::string(40, '9') + " 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"" + std::string(40, '9') + "-Mar-2024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"004-Mar-2024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"4-Mar-02024 10:00:00 +0000\")\r\n", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"4-Mar-999 10:00:00 +0000\")\r\n", -30636367200},
      {"* 1 FETCH (UID 3)\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = internal_date_of_fetch(answer(c.wire));
    // Comparing optionals keeps a refused date apart from one that happens to be zero seconds.
    EXPECT_EQ(got ? std::optional(got->seconds) : std::nullopt, c.seconds) << c.wire;
  }
}

// Escapes that are cut short or not hexadecimal stay as written, so "100%" and "%zz%4" come back
// unchanged. A lone FF byte isn't valid UTF-8 and becomes U+FFFD, written here as its three bytes.
TEST(Fetch, Rfc2231Values) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"utf-8''na%C3%AFve.txt", "na\xc3\xafve.txt"},
      {"na%C3%AFve.txt", "na\xc3\xafve.txt"},
      {"utf-8'en'a'b%20c", "a'b c"},
      {"100%25", "100%"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"''%FF", "\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_rfc2231_value(c.in), c.out) << c.in;
}

TEST(Fetch, BodyStructureDecodes) {
  // The outer multipart holds a text, a nested multipart and a PDF. The nested one ends in a
  // message whose own structure is listed inside it, which a decoder could mistake for a further
  // child.
  auto a = answer(
      "* 5 FETCH (UID 9 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 3 1 NIL NIL NIL)"
      "((\"TEXT\" \"HTML\" NIL NIL NIL \"QUOTED-PRINTABLE\" 10 2)(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 40 NIL "
      "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1) 2 NIL (\"attachment\" (\"filename\" \"fwd.eml\")) NIL) \"MIXED\")"
      "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") \"<cid>\" NIL \"BASE64\" 100 NIL (\"attachment\" "
      "(\"FILENAME*\" \"utf-8''%C3%A9.pdf\")) NIL) \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL))\r\n");
  const auto* item = a.find("BODYSTRUCTURE");
  ASSERT_NE(item, nullptr);
  auto b = decode_bodystructure(item->value);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->multipart);
  // The count is asserted because the lines below index into the children.
  ASSERT_EQ(b->children.size(), 3u);
  EXPECT_EQ(b->children[0].params[0].value, "utf-8");
  ASSERT_TRUE(b->children[1].multipart);
  const auto& attached = b->children[1].children[1];
  EXPECT_FALSE(attached.multipart);  // an attached message is a leaf
  EXPECT_EQ(attached.disposition, "attachment");
  EXPECT_EQ(attached.disposition_params[0].value, "fwd.eml");
  EXPECT_EQ(b->children[2].id, "<cid>");
  // This is the size the server states, counted in base64 text and not in bytes of the PDF.
  EXPECT_EQ(b->children[2].size, 100u);
  // The structure decoder leaves the FILENAME* value encoded; decoding it is a separate step for
  // the caller.
  EXPECT_EQ(decode_rfc2231_value(b->children[2].disposition_params[0].value), "\xc3\xa9.pdf");
  // A body structure is a list, so a bare atom must be refused.
  EXPECT_FALSE(decode_bodystructure(Value{ValueKind::atom, "X", {}}).has_value());
}

}  // namespace
}  // namespace qm::imap
