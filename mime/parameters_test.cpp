/*
 * Feeds the same raw field values to read_parameter and to GMime and requires the two to agree on
 * whether the parameter exists and, for extended values, on its text. Two helpers, one per kind of
 * field, turn GMime's answer into an optional string, so that "no such parameter" compares
 * directly on both sides. The table tests loop over shapes of input. The last two tests write
 * their expected results out, because an encoded NUL is where the two readings differ and an
 * absent parameter needs no second opinion.
 */
#include "mime/parameters.hpp"

#include <gtest/gtest.h>

#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

// The parser's own reading of parameter `name` of a Content-Disposition value.
std::optional<std::string> parser_disposition_parameter(const std::string& raw, const char* name) {
  // GMime has to be initialised before it parses. Each helper asks for that itself, so a test
  // works whichever one runs first.
  detail::ensure_gmime();
  // The string that GMime returns below belongs to this object, so the object must stay alive
  // until the text has been copied out.
  detail::GObjectPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, raw.c_str()));
  if (!disposition) return std::nullopt;
  const char* value = g_mime_content_disposition_get_parameter(disposition.get(), name);
  // A null pointer is GMime's "no such parameter"; building a std::string from it would be
  // undefined behaviour.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The same reading for a Content-Type value. The text is copied before `type` goes out of scope,
// and the copy ends at the first NUL, as any C string does.
std::optional<std::string> parser_type_parameter(const std::string& raw, const char* name) {
  detail::ensure_gmime();
  detail::GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw.c_str()));
  if (!type) return std::nullopt;
  const char* value = g_mime_content_type_get_parameter(type.get(), name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Takes each row through both readers. `extended` is what read_parameter should report; it is
// written in the table because GMime's plain C string can't tell how the parameter was spelled.
TEST(ReadParameter, AgreesWithTheParserOnEveryShape) {
  struct Case {
    const char* shape;
    std::string raw;
    bool extended;
  };
  // Some rows give surprising answers. "out of order" sees piece 1 first, without a charset, so
  // the prefix on piece 0 is ordinary text and the name is "utf-8''one-two.txt". The overflowing
  // number stops at 999999999 and still sorts after 0, giving "ab". With one apostrophe the value
  // is empty but present. "a comment after the kind, then a parameter" starts inside the comment
  // and yields "b.pdf)". Where a row finds nothing, as after "junk", its `extended` column isn't
  // looked at.
  const Case cases[] = {
      {"quoted", "attachment; filename=\"a b.pdf\"", false},
      {"token", "attachment; filename=report.pdf", false},
      {"lenient token with blanks", "attachment; filename=my report.pdf ; size=3", false},
      {"quoted with escapes", "attachment; filename=\"a\\\"b\\\\c.txt\"", false},
      {"unclosed quote", "attachment; filename=\"open.pdf", false},
      {"folded and commented", "attachment;\r\n (note) filename (x) =\r\n \"folded.pdf\"", false},
      {"name in upper case", "attachment; FILENAME=\"UP.pdf\"", false},
      {"extended utf-8", "attachment; filename*=UTF-8''na%C3%AFve%20file.txt", true},
      {"extended with language", "attachment; filename*=utf-8'en'r%C3%A9sum%C3%A9.pdf", true},
      {"extended latin-1", "attachment; filename*=iso-8859-1''r%E9sum%E9.pdf", true},
      {"extended windows-1252", "attachment; filename*=windows-1252''%80uro.txt", true},
      {"extended shift_jis", "attachment; filename*=Shift_JIS''%93%FA%96%7B.txt", true},
      {"extended quoted", "attachment; filename*=\"UTF-8''quoted%20ext.txt\"", true},
      {"extended without charset", "attachment; filename*=''plain%41.txt", true},
      {"extended without apostrophes", "attachment; filename*=bare%41.txt", true},
      {"extended with one apostrophe", "attachment; filename*=UTF-8'lost.txt", true},
      {"bad percent escapes", "attachment; filename*=UTF-8''a%2x%G1%.txt%", true},
      {"bad charset, ASCII bytes", "attachment; filename*=no-such-charset''ascii%2Eonly.txt", true},
      {"continued, encoded", "attachment; filename*0*=UTF-8''first%20; filename*1*=second.txt", true},
      {"continued, mixed quoted and extended",
       "attachment;\r\n filename*0*=UTF-8''%C3%A9t%C3%A9;\r\n filename*1=\" summer\";\r\n filename*2*=%2Epdf", true},
      {"continued, plain", "attachment; filename*0=\"long \"; filename*1=\"name.doc\"", true},
      {"continued, out of order", "attachment; filename*1=\"two.txt\"; filename*0*=utf-8''one-", true},
      {"continued, a piece missing", "attachment; filename*0=\"a\"; filename*2=\"c.txt\"", true},
      {"continued, names in mixed case", "attachment; FileName*0=\"mixed\"; FILENAME*1=\".txt\"", true},
      {"continued, charset only on the first", "attachment; filename*0*=iso-8859-1''caf%E9; filename*1*=%E9.txt", true},
      {"continued, latin-1 charset seen first on a later piece",
       "attachment; filename*1*=iso-8859-1''%E9.txt; filename*0*=caf%E9", true},
      {"filename then filename*", "attachment; filename=\"plain.pdf\"; filename*=UTF-8''ext%C3%A9.pdf", false},
      {"filename* then filename", "attachment; filename*=UTF-8''ext%C3%A9.pdf; filename=\"plain.pdf\"", true},
      {"continued then plain", "attachment; filename*0=\"cont\"; filename=\"plain.pdf\"; filename*1=\"inued\"", true},
      {"plain then continued", "attachment; filename=\"plain.pdf\"; filename*0=\"cont\"", false},
      {"duplicates", "attachment; filename=\"first.pdf\"; filename=\"second.pdf\"", false},
      {"duplicate extended", "attachment; filename*=utf-8''one.pdf; filename*=utf-8''two.pdf", true},
      {"after an unreadable parameter", "attachment; junk; filename*=utf-8''x.pdf", false},
      {"after an empty parameter", "attachment; ; filename*=utf-8''after%20empty.pdf", true},
      {"after a quoted value with junk", "attachment; size=\"3\" junk; filename*=utf-8''x.pdf", false},
      {"other parameters first", "attachment; size=42; creation-date=\"x; y\"; filename*=utf-8''z.pdf", true},
      {"invalid UTF-8", "attachment; filename*=UTF-8''bad%FFbyte.txt", true},
      {"8-bit without charset", "attachment; filename*=''caf%E9.txt", true},
      {"bad charset, 8-bit bytes", "attachment; filename*=no-such-charset''caf%E9.txt", true},
      {"continued 8-bit without charset", "attachment; filename*0=\"caf\"; filename*1*=%E9.txt", true},
      {"shift_jis with a bad byte", "attachment; filename*=Shift_JIS''%82%FF%93%FA.txt", true},
      {"latin-1 spelled latin1", "attachment; filename*=latin1''%E9t%E9.txt", true},
      {"blanks around the star", "attachment; filename *  =utf-8''sp%20aced.txt", true},
      {"an overflowing piece number", "attachment; filename*99999999999=\"b\"; filename*0=\"a\"", true},
      {"encoded words in a plain value", "attachment; filename=\"=?utf-8?q?caf=C3=A9?=.pdf\"", false},
      // The parser's parameters start after the first ";" of a disposition, in a comment or not.
      {"a comment after the kind", "attachment (x;y); filename*=utf-8''a.pdf", false},
      {"a comment after the kind, then a parameter", "attachment (x; filename*=utf-8''b.pdf) ; filename=a.pdf", true},
      // Comments between parameters: nested, escaped, unclosed ones before closed ones.
      {"nested and escaped comments", "attachment; (a (b) \\) c) filename (d) *=utf-8''n.pdf", true},
      {"values opening comments", "attachment; a=(; b=(x; c=(( (y) ; filename*=utf-8''o.pdf", true},
      {"an unclosed comment holding a closed one", "attachment; a=1; (x (y) filename*=utf-8''u.pdf", false},
      {"a comment closed after unclosed ones", "attachment; a=(( ( ) ); filename*=utf-8''c.pdf", true},
      {"a backslash last", "attachment; filename*=utf-8''b.pdf; (\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    const auto ours = read_parameter(c.raw, ParameterField::disposition, "filename");
    const auto parser = parser_disposition_parameter(c.raw, "filename");
    // An ASSERT, since `*parser` is read below and must not be empty when `ours` isn't. A mismatch
    // ends the whole test, so later rows don't run.
    ASSERT_EQ(ours.has_value(), parser.has_value());
    if (!ours) continue;
    EXPECT_EQ(ours->extended, c.extended);
    // A plain value comes back from read_parameter as written, encoded words included, so its text
    // is not held against GMime's here.
    if (ours->extended) {
      EXPECT_EQ(ours->value, *parser);
    }
  }
}

// Covers where the parameters of a content type begin, which depends on the comments around the
// type and subtype.
TEST(ReadParameter, ContentTypeNamesAgreeWithTheParser) {
  // In the octet-stream row the comment after the subtype is skipped whole, so the answer is
  // "invoice.exe" and not the name inside the comment. In the "junk (x;y)" row reading starts at
  // "y)", which is no parameter, and both readers find nothing. An unclosed comment isn't skipped,
  // so the ";" in it does start the parameters.
  const std::string cases[] = {
      "application/pdf; name*=UTF-8''%E2%82%AC.pdf",
      "application/pdf; charset=x; name*0*=utf-8''a%20; name*1=\"b.pdf\"",
      "application/pdf;\r\n\tname*=\"utf-8''q.pdf\"",
      // A ";" in a comment around the type or the subtype starts no parameters.
      "application/pdf (x;y); name*=UTF-8''after%20comment.pdf",
      "application/octet-stream (; name*=utf-8''invoice.pdf;) ; name=invoice.exe",
      "(a;b) application (c;d) / (e;f) pdf (g;h) (i;j); name*=utf-8''c.pdf",
      "application/pdf (nested (x;y) z;w); name*=utf-8''n.pdf",
      "application/pdf (escaped \\) x;y); name*=utf-8''e.pdf",
      // Past the subtype the parser looks for the next ";" alone, in a comment or a quote.
      "application/pdf junk (x;y); name*=utf-8''j.pdf",
      "application/pdf \"q;x\"; name*=utf-8''q.pdf",
      "application/pdf (unclosed; name*=utf-8''u.pdf",
      // A type the parser cannot read has no parameters for it.
      "application (x;y); name*=utf-8''t.pdf",
      "application/ (x;y); name*=utf-8''s.pdf",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    const auto ours = read_parameter(raw, ParameterField::content_type, "name");
    const auto parser = parser_type_parameter(raw, "name");
    ASSERT_EQ(ours.has_value(), parser.has_value());
    // Plain values are compared too: none of these rows holds an encoded word.
    if (ours) {
      EXPECT_EQ(ours->value, *parser);
    }
  }
}

// The one place the reader and the parser part: the parser's C string ends at an encoded NUL.
TEST(ReadParameter, KeepsWhatFollowsAnEncodedNul) {
  // "%00" is three ordinary characters here, so `c_str()` still hands GMime the whole field; the
  // NUL appears only once the value is decoded.
  const std::string raw = "attachment; filename*=UTF-8''invoice.pdf%00.exe";
  EXPECT_EQ(parser_disposition_parameter(raw, "filename"), "invoice.pdf");
  const auto ours = read_parameter(raw, ParameterField::disposition, "filename");
  ASSERT_TRUE(ours);
  // The length is given because a constructor from the literal alone would stop at the NUL: 11
  // bytes of name, the NUL and 4 of ".exe" make 16.
  EXPECT_EQ(ours->value, std::string("invoice.pdf\0.exe", 16));
  // The NUL must also survive joining: piece 0 decodes to 2 bytes and piece 1 adds 4, hence 6.
  const auto continued =
      read_parameter("attachment; filename*0*=''a%00; filename*1=\".exe\"", ParameterField::disposition, "filename");
  ASSERT_TRUE(continued);
  EXPECT_EQ(continued->value, std::string("a\0.exe", 6));
}

// Four ways to find nothing: no ";" at all, nothing after it, a parameter of another name that is
// read past, and a name whose value is empty, which counts as unreadable and not as an empty
// string.
TEST(ReadParameter, NoParameters) {
  EXPECT_FALSE(read_parameter("attachment", ParameterField::disposition, "filename"));
  EXPECT_FALSE(read_parameter("attachment;", ParameterField::disposition, "filename"));
  EXPECT_FALSE(read_parameter("attachment; name=x", ParameterField::disposition, "filename"));
  EXPECT_FALSE(read_parameter("attachment; filename=", ParameterField::disposition, "filename"));
}

}  // namespace
}  // namespace qm::mime
