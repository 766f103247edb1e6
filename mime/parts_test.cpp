/*
 * Exercises the path from a list of leaf parts to a stored body: planning which parts to read,
 * decoding transfer encoding and charset, assembling the message, and tidying attachment names.
 * Two small builders make the parts, and most tests run a table of inputs with spelled-out
 * results. The size tests rebuild base64 text in several layouts and ask for the file size from
 * the encoded size alone, then from the two ends. The last test feeds random bodies to the part
 * decoder, the whole-message walk and the MIME parser's decoder, and expects agreement where their
 * rules coincide. The tests share no state, so they can run in any order.
 */
#include "mime/parts.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/codec.hpp"
#include "mime/charset.hpp"
#include "mime/gmime_support.hpp"
#include "mime/limits.hpp"
#include "mime/message.hpp"
#include "mime/file_names.hpp"

namespace qm::mime {
namespace {

// The default size of 10 matters: a text part of size 0 doesn't count as text in the plan, and 10
// is well below the calendar and picture limits.
BodyPart part(std::string section, std::string type, std::uint64_t size = 10) {
  BodyPart p;
  p.section = std::move(section);
  p.mime_type = std::move(type);
  p.size = size;
  return p;
}

// Sets the three fields together, so an argument left out clears that field rather than keeping
// it. The part is taken by value, which leaves the caller's copy as it was.
BodyPart with(BodyPart p, std::optional<std::string> disposition, std::optional<std::string> filename = {},
              std::optional<std::string> content_id = {}) {
  p.disposition = std::move(disposition);
  p.filename = std::move(filename);
  p.content_id = std::move(content_id);
  return p;
}

// The first text/plain part is passed over because its disposition makes it an attachment, so the
// second becomes the body text. The multipart/mixed part is neither chosen nor listed, as it is a
// container and not a leaf.
TEST(PlanBodyParts, ChoosesFirstTextsAndListsTheRest) {
  std::vector<BodyPart> parts = {
      with(part("1", "text/plain"), "attachment", "notes.txt"),  // listed, not chosen
      part("2", "text/plain"),
      part("3", "text/html"),
      part("4", "text/html"),  // second html: listed
      part("5", "application/pdf"),
      part("6", "multipart/mixed"),
  };
  BodyPlan plan = plan_body_parts(parts);
  // Plan indexes are zero-based positions in `parts`, not section numbers: index 1 is the part
  // with section "2".
  EXPECT_EQ(plan.plain, 1u);
  EXPECT_EQ(plan.html, 2u);
  EXPECT_TRUE(plan.has_text_part);
  ASSERT_EQ(plan.entries.size(), 3u);
  // Entries keep the order of the parts, and none of these three is marked for download: they are
  // listed only by name, type and size.
  EXPECT_EQ(plan.entries[0], (PlannedPart{0, false, false}));
  EXPECT_EQ(plan.entries[1], (PlannedPart{3, false, false}));
  EXPECT_EQ(plan.entries[2], (PlannedPart{4, false, false}));
}

// The limit is inclusive: 511,999 bytes is read as the calendar, while 512,000 is only listed as
// an attachment. An invitation sent as an attachment is both read and listed, so the user can
// still save it. Of two calendars the first is read and the second listed.
TEST(PlanBodyParts, CalendarSizeAndDisposition) {
  BodyPlan small = plan_body_parts({part("1", "text/calendar", 511'999)});
  EXPECT_EQ(small.calendar, 0u);
  EXPECT_TRUE(small.entries.empty());
  BodyPlan big = plan_body_parts({part("1", "text/calendar", 512'000)});
  EXPECT_FALSE(big.calendar);
  EXPECT_EQ(big.entries.size(), 1u);
  BodyPlan attached = plan_body_parts({with(part("1", "application/ics", 100), "attachment", "invite.ics")});
  EXPECT_EQ(attached.calendar, 0u);
  EXPECT_EQ(attached.entries.size(), 1u);
  BodyPlan two = plan_body_parts({part("1", "text/calendar"), part("2", "text/calendar")});
  EXPECT_EQ(two.calendar, 0u);
  EXPECT_EQ(two.entries.size(), 1u);
}

// A picture with a content id is inline when its disposition is "inline" or missing, but an
// explicit "attachment" wins. Size decides only the download: at 2,000,001 bytes it is still
// inline, without its bytes being fetched.
TEST(PlanBodyParts, InlinePictures) {
  auto picture = [](std::uint64_t size, std::optional<std::string> disposition) {
    return with(part("2", "image/png", size), std::move(disposition), std::nullopt, "<logo@x>");
  };
  EXPECT_EQ(plan_body_parts({picture(2'000'000, "inline")}).entries[0], (PlannedPart{0, true, true}));
  EXPECT_EQ(plan_body_parts({picture(2'000'001, std::nullopt)}).entries[0], (PlannedPart{0, true, false}));
  EXPECT_EQ(plan_body_parts({picture(10, "attachment")}).entries[0], (PlannedPart{0, false, false}));
}

// A text part of size 0 must not raise `has_text_part`, since that flag becomes `text_expected` in
// the parsed body and would promise text that can't arrive.
TEST(PlanBodyParts, EmptyTextPartsDoNotExpectText) {
  BodyPlan plan = plan_body_parts({part("1", "text/plain", 0), part("2", "text/html", 0)});
  EXPECT_FALSE(plan.has_text_part);
  EXPECT_FALSE(plan_body_parts({with(part("1", "application/pdf"), "attachment", "a.pdf")}).has_text_part);
}

// A PDF with no disposition and no filename is not an attachment by this test, yet plan_body_parts
// still lists such a part. The two answers differ, so one can't stand in for the other.
TEST(PartIsAttachment, Table) {
  EXPECT_TRUE(part_is_attachment(with(part("1", "text/plain"), "attachment")));
  EXPECT_TRUE(part_is_attachment(with(part("1", "image/png"), "inline", "a.png")));
  EXPECT_FALSE(part_is_attachment(with(part("1", "image/png"), std::nullopt, "a.png", "<id>")));
  EXPECT_FALSE(part_is_attachment(with(part("1", "image/png"), std::nullopt, std::nullopt, "<id>")));
  EXPECT_FALSE(part_is_attachment(part("1", "application/pdf")));
}

// Quoted-printable is repaired piece by piece, with a bad escape left in place, while base64 is
// all or nothing: if the second try fails too, the input comes back whole. "aGVsbG8" decodes
// without padding, as four characters give three bytes and the last three give two. "aGVsbG8hx"
// has one character over, whose six bits can't make a byte, so it stays.
TEST(DecodeTransferEncoding, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string_view> encoding;
    std::string out;
  } cases[] = {
      {"none", "a=3Db", std::nullopt, "a=3Db"},
      {"7bit", "a=3Db", "7bit", "a=3Db"},
      {"qp escapes", "caf=C3=A9 =3D", " Quoted-Printable ", "café ="},
      {"qp soft break", "long=\r\nline=  \r\nend", "quoted-printable", "longlineend"},
      {"qp trailing blanks dropped", "a  \r\nb\t\nc", "quoted-printable", "a\r\nb\nc"},
      {"qp lower-case hex", "=c3=a9", "quoted-printable", "é"},
      {"qp malformed stays", "a=ZZb", "quoted-printable", "a=ZZb"},
      {"qp half escape stays", "a=4Gb", "quoted-printable", "a=4Gb"},
      {"qp encoded blank at a line end stays", "a=20\r\nb=09\nc=20", "quoted-printable", "a \r\nb\t\nc "},
      {"qp written blank after an encoded one goes", "a=20 \t\r\nb", "quoted-printable", "a \r\nb"},
      {"qp blanks before a soft break stay", "a  =\r\nb", "quoted-printable", "a  b"},
      {"base64", "aGVs\r\nbG8=", "base64", "hello"},
      {"base64 unpadded", "aGVsbG8", "BASE64", "hello"},
      {"base64 stray bytes second try", "aGVs*\r\n*bG8=", "base64", "hello"},
      {"base64 hopeless stays", "a", "base64", "a"},
      {"base64 data after padding stays", "aGk=aGk=", "base64", "aGk=aGk="},
      {"base64 blanks inside groups", "aG Vs\tb\r\nG8=", "base64", "hello"},
      {"base64 padding then blanks", "aGk=\r\n \r\n", "base64", "hi"},
      {"base64 blank between pads", "aQ= =", "base64", "i"},
      {"base64 one digit left stays", "aGVsbG8hx", "base64", "aGVsbG8hx"},
      {"base64 three pads stays", "aQ===", "base64", "aQ==="},
      {"base64 high byte second try", "aGVs\xFF" "bG8=", "base64", "hello"},
  };
  // Encoding labels are matched without regard to case or surrounding spaces, as the "
  // Quoted-Printable " and "BASE64" rows show.
  for (const auto& c : cases) EXPECT_EQ(decode_transfer_encoding(c.in, c.encoding), c.out) << c.name;
}

// Strings with zero bytes are given an explicit length, because a plain literal would end at the
// first zero. In the UTF-16 row with a bad unit, the units are 0068, DC00 and 0069: DC00 is a low
// surrogate with no partner, so it becomes one U+FFFD and "i" still reads correctly. In the UTF-32
// row, 00110000 lies above the last code point, 10FFFF. Unknown and empty labels fall back to
// UTF-8 with replacements.
TEST(DecodeCharset, Table) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8", "caf\xC3\xA9", "café"},
      {"\"UTF-8\"", "caf\xC3\xA9", "café"},
      {"", "bad \xFF byte", "bad \uFFFD byte"},
      {"us-ascii", "x\xE9", "x\uFFFD"},
      {"ISO-8859-1", "caf\xE9", "café"},
      {"windows-1252", "\x80 \x93q\x94", "€ “q”"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      {"no-such-charset", "caf\xC3\xA9 \xFF", "café \uFFFD"},
      {"koi8-r", "ok \xF0", "ok П"},
      {"shift_jis", "\x93", "\uFFFD"},  // cut short
      {"iso-2022-jp", "\x1B$B$3$s\x1B(B", "こん"},
      // UTF-16 and UTF-32 without a byte-order mark are big-endian (RFC 2781); a mark decides.
      {"utf-16", std::string("\0h\0i", 4), "hi"},
      {"UTF16", std::string("\0h\0i", 4), "hi"},
      {"utf-16", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"utf-16", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
      {"ucs-2", std::string("\0h\0i", 4), "hi"},
      // A unit the decoder rejects costs one replacement, and the text after it stays in step.
      {"utf-16", std::string("\0h\xDC\0\0i", 6), "h\uFFFDi"},
      {"utf-32", std::string("\0\0\0h\0\x11\0\0\0\0\0i", 12), "h\uFFFDi"},
      {"unicode", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-32", std::string("\0\0\0h", 4), "h"},
      {"utf-32", std::string("\xFF\xFE\0\0h\0\0\0", 8), "h"},
      // A mark decides the order whatever a "BE" or "LE" label says, and is no text.
      {"utf-16be", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"UTF-16LE", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"utf-16be", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"utf-16le", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"utf-32be", std::string("\xFF\xFE\0\0h\0\0\0", 8), "h"},
      {"utf-32le", std::string("\0\0\xFE\xFF\0\0\0h", 8), "h"},
      {"utf-32le", std::string("h\0\0\0", 4), "h"},
      {"ucs-2le", std::string("\xFE\xFF\0h", 4), "h"},
      // A label is a plain token: what iconv would read as options names no charset, and the
      // bytes it would have dropped or rewritten stay, replaced where they are not UTF-8.
      {"utf-8//IGNORE", "a\xFF" "b", "a\uFFFDb"},
      {"ISO-8859-1//TRANSLIT", "caf\xE9", "caf\uFFFD"},
      {"koi8-r,utf-8", "ok \xF0", "ok \uFFFD"},
      {"koi8 r", "ok \xF0", "ok \uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_charset(c.bytes, c.label), c.text) << c.label;
}

// The order of the two steps matters: "8NLJ18XU" first becomes the bytes F0 D2 C9 D7 C5 D4, and
// only those are read as KOI8-R.
TEST(DecodeTextPart, UsesTransferEncodingAndCharset) {
  BodyPart p = part("1", "text/plain");
  // Spaces and single quotes around the label must be stripped before the charset is looked up.
  p.charset = " 'KOI8-R' ";
  p.transfer_encoding = "base64";
  PartContents contents{{"1", "8NLJ18XU"}};
  EXPECT_EQ(decode_text_part(0, {p}, contents), "Привет");
  // Three ways to have no text, each giving nothing rather than an empty string: the bytes weren't
  // downloaded, the plan chose no part, or the index is past the end of the list.
  EXPECT_FALSE(decode_text_part(0, {p}, {}));
  EXPECT_FALSE(decode_text_part(std::nullopt, {p}, contents));
  EXPECT_FALSE(decode_text_part(5, {p}, contents));
}

// The chosen text part goes to `text` and doesn't appear among the attachments, which is why three
// parts give two attachments.
TEST(AssembleFetchedMessage, AttachmentsTextsAndData) {
  BodyPart text = part("1", "text/plain");
  BodyPart picture = with(part("2", "image/png", 4), "inline", std::nullopt, " <logo@x> ");
  picture.transfer_encoding = "base64";
  BodyPart pdf = with(part("3", "application/pdf", 100), "attachment", "a.pdf");
  // Bytes are supplied for the PDF too, to show that the plan and not the presence of content
  // decides whether an attachment carries data.
  PartContents contents{{"1", "hello"}, {"2", "iVBO"}, {"3", "ignored"}};
  FetchedMessage m = assemble_fetched_message({text, picture, pdf}, contents);
  EXPECT_EQ(m.text, "hello");
  EXPECT_FALSE(m.html);
  EXPECT_TRUE(m.has_text_part);
  ASSERT_EQ(m.attachments.size(), 2u);
  // With no filename, the name is made from the section number and the extension for the type.
  EXPECT_EQ(m.attachments[0].filename, "part_2.png");
  EXPECT_EQ(m.attachments[0].content_id, "logo@x");
  // "iVBO" is four characters and decodes to the three bytes 89 50 4E. The size reported below
  // follows these bytes, not the part's own count of 4.
  EXPECT_EQ(m.attachments[0].data, std::string("\x89PN", 3));
  EXPECT_TRUE(m.attachments[0].is_inline);
  EXPECT_EQ(m.attachments[0].size, 3u);  // the decoded bytes, not the 4 characters
  EXPECT_EQ(m.attachments[1].filename, "a.pdf");
  EXPECT_FALSE(m.attachments[1].data);  // listed without bytes
  EXPECT_EQ(m.attachments[1].size, 100u);  // not base64: as the server counts it
  // to_parsed_body takes its argument by value, so `m` is copied here and stays usable.
  ParsedBody body = to_parsed_body(m);
  EXPECT_TRUE(body.text_expected);
  EXPECT_EQ(body.attachments.size(), 2u);
}

// A server's body structure gives a part's encoded size; an attachment not yet fetched shows
// the size its file will have: within a byte for base64 as mail programs write it (76
// characters and CRLF a line), unchanged for the other encodings.
TEST(DecodedSize, FromTheEncodedSize) {
  struct Case {
    std::uint64_t encoded;
    const char* encoding;  // nullptr: none given
    std::uint64_t file;
  };
  // For 268 encoded bytes, three full lines of 78 hold 57 bytes each, 171 together. The other 34
  // are 32 characters and a CRLF, worth 24 bytes less the padding, here two, giving 193. Padding
  // can't be seen from the size alone, hence the tolerance of one byte.
  const Case cases[] = {
      {268, "base64", 193},                 // a small PDF, four lines
      {24'631'580, "BASE64", 18'000'000},   // 18 MB, not 24.6 MB
      {78, "base64", 57},                   // exactly one full line
      {84, "base64", 58},                   // one full line and "xx==" with its CRLF
      {8, "base64", 5},                     // "aGVsbG8=" without a line break
      {0, "base64", 0},
      {100, "quoted-printable", 100},
      {100, "7bit", 100},
      {100, nullptr, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    // A null encoding must become an empty optional, as building a string_view from a null pointer
    // is undefined.
    const auto got = decoded_size(c.encoded, c.encoding ? std::optional<std::string_view>(c.encoding) : std::nullopt);
    // The sizes are unsigned, so the smaller is taken from the larger; a plain difference could
    // wrap to a huge number.
    EXPECT_LE(got > c.file ? got - c.file : c.file - got, 1u);
  }
}

// From a part's encoded size and its two ends, the size of its file to the byte, however its
// writer laid out the base64 (lines of 76, 72 or 64 characters, or one line; CRLF or LF; no
// break after the last line, or two) and whatever the padding: 37 bytes are 37 and 3,000,000
// are 3,000,000, where decoded_size foresees 38 and 2,999,999.
TEST(DecodedSize, ExactFromThePartsEnds) {
  struct Case {
    std::size_t bytes;
    std::size_t line;  // 0: one line
    const char* line_break;
    const char* after_last;
  };
  const Case cases[] = {
      {37, 76, "\r\n", "\r\n"},        {3'000'000, 76, "\r\n", "\r\n"}, {3'000'000, 72, "\r\n", ""},
      {2'999'999, 64, "\n", "\n"},       {2'999'998, 76, "\r\n", "\r\n\r\n"}, {1'000, 0, "", ""},
      {1, 76, "\r\n", "\r\n"},         {57, 76, "\r\n", "\r\n"},     {58, 76, "\r\n", "\r\n"},
      {59, 76, "\r\n", ""},             {171, 76, "\r\n", "\r\n"},    {100'000, 72, "\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, lines of " + std::to_string(c.line));
    std::string file(c.bytes, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) % 251);
    const std::string encoded = core::base64_encode(file);
    std::string text;
    for (std::size_t at = 0; at < encoded.size(); at += c.line == 0 ? encoded.size() : c.line) {
      // The break goes before each line except the first, so whatever follows the last line comes
      // from `after_last` alone.
      if (at > 0) text += c.line_break;
      text += encoded.substr(at, c.line == 0 ? encoded.size() : c.line);
    }
    text += c.after_last;
    const std::string_view whole = text;
    const auto head = whole.substr(0, std::min<std::size_t>(whole.size(), base64_head_bytes));
    // A text that fits in the head is passed with an empty tail and simply counted. For 37 bytes
    // the text is 54 long: 50 alphabet characters, two pads and a CRLF. Twelve groups of four give
    // 36 bytes and the last two characters give one, so 37.
    const auto tail = whole.size() <= base64_head_bytes ? std::string_view() : whole.substr(whole.size() - base64_tail_bytes);
    EXPECT_EQ(base64_size_from_ends(text.size(), head, tail), c.bytes);
  }
  // Ends that don't read as base64 in lines of one length: nothing, and the size is foreseen.
  EXPECT_EQ(base64_size_from_ends(54, "short", ""), std::nullopt);
  // 4,105,264 is the true length of 3,000,000 bytes in lines of 76 with CRLF after each. With no
  // break at the end, the last line would be 46 characters long, which isn't a whole number of
  // groups of four.
  EXPECT_EQ(base64_size_from_ends(4'105'264, std::string(76, 'A') + "\r\n" + std::string(22, 'A'), "QUFB"), std::nullopt);
  // A tail made only of line breaks shows no base64 character, so neither the padding nor the end
  // of the data can be told.
  EXPECT_EQ(base64_size_from_ends(4'105'264, std::string(76, 'A') + "\r\n" + std::string(22, 'A'), "\r\n\r\n"),
            std::nullopt);
  // A head that opens with a line break gives a first line of length zero, from which no line
  // length can be taken.
  EXPECT_EQ(base64_size_from_ends(500, "\r\n" + std::string(98, 'A'), "AAAAAA\r\n"), std::nullopt);
  EXPECT_EQ(decoded_size(54, "base64"), 38u) << "what the ends put right";
}

// Characters that file systems reserve are dropped, not replaced. A name made only of them ends up
// empty, while a missing or empty filename gets a name built from the section, with dots turned to
// underscores so that "1.2" gives "part_1_2".
TEST(CleanAttachmentName, Table) {
  struct Case {
    BodyPart p;
    const char* expected;
  } cases[] = {
      {with(part("1", "application/pdf"), "attachment", "a:b/c\\d?e%f*g|h\"i<j>k.pdf"), "abcdefghijk.pdf"},
      {with(part("1", "application/pdf"), "attachment", ":/\\?%*|\"<>"), ""},
      {with(part("1", "application/pdf"), "attachment", "tab\there.pdf"), "tab\there.pdf"},
      {part("1.2", "image/png"), "part_1_2.png"},
      {part("3", "application/octet-stream"), "part_3.dat"},
      {with(part("4", "Text/HTML; charset=utf-8"), "attachment", ""), "part_4.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_attachment_name(c.p), c.expected);
  // A name of 20,000 characters is cut with an ellipsis and keeps its extension, which the
  // safety rules judge.
  const std::string long_name = clean_attachment_name(with(part("5", "application/octet-stream"), "attachment",
                                                           std::string(20'000, 'n') + ".exe"));
  // The five characters taken off are the ellipsis and ".exe", which brings the result to exactly
  // the maximum. The ellipsis counts as one character although it takes three bytes in UTF-8.
  EXPECT_EQ(long_name, std::string(max_attachment_name_chars - 5, 'n') + "\u2026.exe");
}

// Case, surrounding spaces and parameters after ";" are ignored. application/octet-stream has no
// extension of its own, and clean_attachment_name uses "dat" for it.
TEST(ExtensionForMimeType, Table) {
  EXPECT_EQ(extension_for_mime_type("Text/HTML; charset=utf-8"), "html");
  EXPECT_EQ(extension_for_mime_type("image/jpg"), "jpeg");
  EXPECT_EQ(extension_for_mime_type("image/tiff"), "tiff");
  EXPECT_EQ(extension_for_mime_type(" application/x-zip-compressed "), "zip");
  EXPECT_EQ(extension_for_mime_type("message/rfc822"), "eml");
  EXPECT_FALSE(extension_for_mime_type("application/octet-stream"));
}

// Only what follows the last dot counts, and a leading dot marks a hidden file rather than an
// extension.
TEST(FileNames, ExtensionOf) {
  EXPECT_FALSE(extension_of(".bashrc"));
  EXPECT_FALSE(extension_of("name."));
  EXPECT_FALSE(extension_of("name"));
  EXPECT_EQ(extension_of("archive.tar.gz"), "gz");
}

TEST(FileNames, Cleaning) {
  EXPECT_EQ(strip_controls_and_trailing_dots("report.exe. . ."), "report.exe");
  // C2 85 is the UTF-8 form of the control character U+0085, so controls have to be recognised as
  // code points and not as single bytes.
  EXPECT_EQ(strip_controls_and_trailing_dots("a\x01\x1F\x7F\xC2\x85z"), "az");
  // U+202E reverses the display order of what follows, which could make an .exe name look as if it
  // ended in "pdf".
  EXPECT_EQ(strip_invisible_and_collapse("invoice\u202Efdp.exe"), "invoicefdp.exe");
  // Invisible characters must go before blanks are collapsed: the zero-width space here sits
  // between two spaces, and collapsing first would leave both.
  EXPECT_EQ(strip_invisible_and_collapse("  a \u200B b\t\n c  "), "a b c");
  // Empty components vanish, and each remaining one loses spaces at its ends and trailing dots.
  EXPECT_EQ(clean_path_components("/dir//sub./ file.txt /", '/'), (std::vector<std::string>{"dir", "sub", "file.txt"}));
}

// A part fetched on its own is decoded here; the same part inside a whole message is read by
// the message walk. Both must give the same bytes, and where the standard leaves no choice
// the same bytes as the MIME parser's own decoder.
std::string parser_decoded(std::string_view in, GMimeContentEncoding encoding) {
  // GMime must be initialised before its encoding functions are used.
  detail::ensure_gmime();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  // The buffer is sized from GMime's upper bound plus some room, because the flush below writes
  // after what the step has already written.
  std::string out(g_mime_encoding_outlen(&state, in.size()) + 16, '\0');
  std::size_t n = g_mime_encoding_step(&state, in.data(), in.size(), out.data());
  // The flush emits what the decoder still holds in `state`. Its count is added to `n` before the
  // string is cut to the bytes really written.
  n += g_mime_encoding_flush(&state, "", 0, out.data() + n);
  out.resize(n);
  return out;
}

TEST(DecodeTransferEncoding, OneDecoderForFetchedPartsAndWholeMessages) {
  // A fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 random(18);
  // Valid escapes, soft breaks and written blanks are mixed with broken pieces such as "=Z" and
  // "=4". Joining them also makes new cases: "=4" followed by "a" is a valid escape.
  const std::vector<std::string> tokens{"a", "Z", "9", ".", "=41", "=3d", "=20", "=09", "=C3=A9", "=\r\n", "\r\n",
                                        " x", "\tx", " ", "\t", "=", "=Z", "=4"};
  for (int round = 0; round < 400; ++round) {
    std::string qp;
    for (int i = std::uniform_int_distribution<int>(1, 30)(random); i > 0; --i) {
      qp += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random)];
    }
    // The closing CRLF also keeps the scan below in range: a hex digit is never among the last two
    // characters, so `qp[i + 2]` exists whenever it is read.
    qp += "\r\n";
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, 200)(random), '\0');
    for (char& ch : bytes) ch = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    std::string b64 = core::base64_encode(bytes);
    // The step is 78 because each insertion lengthens the text by two: after the break at 76 the
    // next line starts at 78 and ends at 154.
    for (std::size_t at = 76; at < b64.size(); at += 78) b64.insert(at, "\r\n");

    for (const auto& [body, encoding] : {std::pair{qp, "quoted-printable"}, std::pair{b64 + "\r\n", "base64"}}) {
      const std::string raw = std::string("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: ") +
                              encoding + "\r\n\r\n" + body;
      WalkedMessage walked = walk_raw_message(raw);
      ASSERT_EQ(walked.parts.size(), 1u);
      // Agreement with the message walk is required even for malformed input, so a part shows the
      // same bytes however it was obtained.
      EXPECT_EQ(walked.contents.at("1"), decode_transfer_encoding(body, encoding)) << body;
    }
    EXPECT_EQ(decode_transfer_encoding(b64, "base64"), bytes);
    EXPECT_EQ(parser_decoded(b64, GMIME_CONTENT_ENCODING_BASE64), bytes);
    // Well-formed quoted-printable without written blanks at line ends reads as the parser reads it.
    bool malformed = false, written_blank_at_end = false;
    for (std::size_t i = 0; i + 1 < qp.size(); ++i) {
      const bool hex = core::hex_digit_value(qp[i + 1]) >= 0;
      // "=" before a carriage return is a soft line break and not an error, so it is left out of
      // the malformed cases.
      if (qp[i] == '=' && !hex && qp[i + 1] != '\r') malformed = true;
      if (qp[i] == '=' && hex && core::hex_digit_value(qp[i + 2]) < 0) malformed = true;
      // Only a blank written as itself counts here; one encoded as "=20" or "=09" is data and must
      // survive at a line end.
      if ((qp[i] == ' ' || qp[i] == '\t') && qp[i + 1] == '\r') written_blank_at_end = true;
    }
    // The parser's decoder is compared only on input that leaves no choice, since broken escapes
    // and written blanks at line ends may be treated differently there.
    if (!malformed && !written_blank_at_end) {
      EXPECT_EQ(decode_transfer_encoding(qp, "quoted-printable"), parser_decoded(qp, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE))
          << qp;
    }
  }
}

}  // namespace
}  // namespace qm::mime
