/*
 * Feeds raw messages, built inline or read from fixture files, through the scan that applies the
 * limits, the GMime parse, the part walk and the assembly of texts and attachments, and compares
 * the result of each stage. `walk_raw_message` and `parse_raw_message` run the scan themselves, so
 * tests through them cover the whole path, while `bound_message`, `address_value_bound` and
 * `parameter_value_bound` are also called alone to pin exact cut positions. Where a shape could
 * exhaust the parser, the test also checks that a nested message was really built, so that it
 * cannot pass on input the parser read as something else. Many expected numbers are offsets or
 * counts that follow from the default `MimeLimits`, so changing a default can change what a case
 * exercises.
 */
#include "mime/message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include "core/body.hpp"
#include "core/codec.hpp"
#include "core/source_dir.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

// Opened in binary so that CRLF line ends and 8-bit bytes arrive unchanged. A file that cannot be
// opened gives an empty string and no error here, so a wrong name shows up only as failed
// expectations in the caller.
std::string fixture(const std::string& name) {
  std::ifstream in(qm::core::source_dir() + "/mime/testdata/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lets the tests write messages with plain "\n". The text must hold no "\r\n" already: its "\n"
// would get a second "\r".
std::string crlf(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// One "section type" string per leaf, in walk order, so a single comparison checks the numbering,
// the types, the order and the number of parts.
std::vector<std::string> sections(const WalkedMessage& m) {
  std::vector<std::string> out;
  for (const auto& p : m.parts) out.push_back(p.section + " " + p.mime_type);
  return out;
}

// With no Content-Type field `content_type_of` returns its default, text/plain. The charset is
// "utf-8" although none is declared, because the full walk has already converted the text. The
// size is that of the decoded bytes: "hello" and the final CRLF make 7.
TEST(WalkRawMessage, SinglePartWithoutContentType) {
  WalkedMessage m = walk_raw_message("From: a@b.example\r\nSubject: x\r\n\r\nhello\r\n");
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].section, "1");
  EXPECT_EQ(m.parts[0].mime_type, "text/plain");
  EXPECT_EQ(m.parts[0].charset, "utf-8");
  EXPECT_FALSE(m.parts[0].transfer_encoding);
  EXPECT_EQ(m.contents.at("1"), "hello\r\n");
  EXPECT_EQ(m.parts[0].size, 7u);
}

// Only leaves are listed, but a multipart still takes a number: the alternative part is child 1 of
// the root and appears only as the prefix of 1.1 and 1.2, and the PDF after it is 2.
TEST(WalkRawMessage, SectionNumbersOfNestedMultiparts) {
  std::string raw = crlf(
      "Content-Type: multipart/mixed; boundary=m\n\n"
      "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nplain\n--a\nContent-Type: text/html\n\n<b>x</b>\n--a--\n"
      "--m\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERg==\n--m--\n");
  WalkedMessage m = walk_raw_message(raw);
  EXPECT_EQ(sections(m), (std::vector<std::string>{"1.1 text/plain", "1.2 text/html", "2 application/pdf"}));
  EXPECT_EQ(m.contents.at("2"), "%PDF");
  // A charset is recorded for text parts alone; the bytes of other parts are stored as
  // transfer-decoded.
  EXPECT_FALSE(m.parts[2].charset);
}

TEST(WalkRawMessage, ContentTypeRules) {
  // The cases take different ways through `content_type_of`. ";;;" has no type token and falls
  // back to text/plain, as does "text" alone. A written application/octet-stream must be told
  // apart from the same answer given by the parser for a value it cannot read. With two fields the
  // last one decides.
  struct Case {
    const char* header;
    const char* type;
  } cases[] = {
      {"Content-Type: Text/HTML; charset=\"UTF-8\"\n", "text/html"},
      {"Content-Type: ;;;\n", "text/plain"},
      {"Content-Type: text\n", "text/plain"},
      {"Content-Type: application/octet-stream\n", "application/octet-stream"},
      {"Content-Type: image/png\nContent-Type: image/gif\n", "image/gif"},
  };
  for (const auto& c : cases) {
    WalkedMessage m = walk_raw_message(crlf(std::string("From: a@b.example\n") + c.header + "\nbody\n"));
    ASSERT_EQ(m.parts.size(), 1u) << c.header;
    EXPECT_EQ(m.parts[0].mime_type, c.type) << c.header;
  }
}

// Covers the sources of a name in order of preference: the disposition's filename, then the
// content type's name, then a name made up at assembly, as "part_6.dat" for the last part. The
// walk leaves `filename` empty in that last case, so the made-up names show only in the assembled
// attachments.
TEST(WalkRawMessage, EncodedAndContinuedNames) {
  WalkedMessage m = walk_raw_message(fixture("encoded-names.eml"));
  ASSERT_EQ(m.parts.size(), 6u);
  EXPECT_EQ(m.parts[1].filename, "naïve résumé.pdf");
  EXPECT_EQ(m.parts[1].disposition, "attachment");
  EXPECT_EQ(m.contents.at("2"), "%PDF-1.4\n");
  EXPECT_EQ(m.parts[2].filename, "été report.pdf");
  EXPECT_EQ(m.parts[3].filename, "写真.txt");  // the content type's name, encoded words
  FetchedMessage f = assemble_fetched_message(m.parts, m.contents);
  EXPECT_EQ(f.text, "See the files.");
  std::vector<std::string> names;
  for (const auto& a : f.attachments) names.push_back(a.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"naïve résumé.pdf", "été report.pdf", "写真.txt", "abcdefghi.png",
                                             "part_6.dat"}));
}

// Each body goes through transfer decoding first and charset conversion second, so "caf=E9"
// becomes the byte E9 and then "é". An unknown charset keeps the readable ASCII and turns the
// stray byte into U+FFFD. Literals such as "\x80" "5" are split because a hex escape takes in
// every hex digit that follows it; joined, it would be read as \x805.
TEST(WalkRawMessage, CharsetsOfTextParts) {
  struct Case {
    const char* charset;
    const char* encoding;
    std::string body;
    const char* text;
  } cases[] = {
      {"utf-8", "8bit", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
      {"iso-8859-1", "quoted-printable", "caf=E9", "café"},
      {"windows-1252", "8bit", "\x80" "5 \x93ok\x94", "€5 “ok”"},
      {"koi8-r", "base64", "8NLJ18XU", "Привет"},
      {"Shift_JIS", "8bit", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"gb2312", "8bit", "\xD6\xD0\xCE\xC4", "中文"},
      {"x-unknown", "8bit", "ok \xFF", "ok \uFFFD"},
  };
  for (const auto& c : cases) {
    std::string raw = "From: a@b.example\r\nContent-Type: text/plain; charset=" + std::string(c.charset) +
                      "\r\nContent-Transfer-Encoding: " + c.encoding + "\r\n\r\n" + c.body;
    FetchedMessage f = parse_raw_message(raw);
    EXPECT_EQ(f.text, c.text) << c.charset;
  }
}

// The walk does not descend into a nested message. Its leaf holds the message serialized again
// with header and body, which is why the inner HTML is found in the contents of part 2 while the
// assembled text comes from part 1 alone.
TEST(WalkRawMessage, NestedMessageIsOneLeafWithItsOwnBytes) {
  WalkedMessage m = walk_raw_message(fixture("nested-message.eml"));
  EXPECT_EQ(sections(m), (std::vector<std::string>{"1 text/plain", "2 message/rfc822"}));
  const std::string& nested = m.contents.at("2");
  EXPECT_NE(nested.find("Subject: inner"), std::string::npos);
  EXPECT_NE(nested.find("inner html"), std::string::npos);
  FetchedMessage f = assemble_fetched_message(m.parts, m.contents);
  EXPECT_EQ(f.text, "Forwarded below.");
  ASSERT_EQ(f.attachments.size(), 1u);
  // The part has no name of its own, so the assembly makes one from the section number and the
  // type.
  EXPECT_EQ(f.attachments[0].filename, "part_2.eml");
}

TEST(WalkRawMessage, BrokenBoundaries) {
  FetchedMessage unterminated = parse_raw_message(fixture("unterminated-multipart.eml"));
  EXPECT_EQ(unterminated.text, "plain body");
  ASSERT_TRUE(unterminated.html);
  EXPECT_NE(unterminated.html->find("html body"), std::string::npos);

  // No boundary parameter: the parser finds no part; the text is still shown.
  FetchedMessage missing = parse_raw_message(fixture("missing-boundary.eml"));
  ASSERT_TRUE(missing.text);
  // Found with a search, not an equality: the text is the multipart's whole preamble, taken by
  // `walk_unsplit_multipart` as section 1.
  EXPECT_NE(missing.text->find("lost text"), std::string::npos);

  // A boundary that never occurs.
  FetchedMessage mismatched = parse_raw_message(crlf(
      "Content-Type: multipart/mixed; boundary=declared\n\n--other\nContent-Type: text/plain\n\nbody\n--other--\n"));
  ASSERT_TRUE(mismatched.text);
  // The "--other" lines match no declared boundary, so they stay in the preamble and are part of
  // this text too.
  EXPECT_NE(mismatched.text->find("body"), std::string::npos);
}

// A calendar part has a field of its own in the assembled message and must not be listed as an
// attachment as well. The picture, by contrast, is an attachment marked inline, with the
// Content-Id that the HTML can refer to it by.
TEST(WalkRawMessage, CalendarAndInlinePicture) {
  FetchedMessage invite = parse_raw_message(fixture("calendar-invite.eml"));
  EXPECT_EQ(invite.text, "You are invited.");
  ASSERT_TRUE(invite.calendar);
  EXPECT_NE(invite.calendar->find("SUMMARY:Planning – Q3"), std::string::npos);
  EXPECT_TRUE(invite.attachments.empty());

  FetchedMessage related = parse_raw_message(fixture("inline-picture.eml"));
  ASSERT_EQ(related.attachments.size(), 1u);
  const FetchedAttachment& logo = related.attachments[0];
  EXPECT_TRUE(logo.is_inline);
  EXPECT_EQ(logo.content_id, "logo@example.com");
  EXPECT_EQ(logo.data, std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(logo.filename, "part_2.png");
}

// When no message is parsed, `parse_raw_message` returns a default record, so `has_text_part`
// stays false and empty input does not count as a message whose text is still expected.
TEST(WalkRawMessage, GarbageAndEmptyInput) {
  FetchedMessage empty = parse_raw_message("");
  EXPECT_FALSE(empty.text || empty.html || empty.calendar || empty.has_text_part);
  EXPECT_TRUE(empty.attachments.empty());
  std::string garbage;
  // 7919 is odd, so its multiples run through all 256 byte values once in every 256 steps. The
  // input holds each byte 16 times and is the same on every run.
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919) & 0xFF));
  WalkedMessage m = walk_raw_message(garbage);
  EXPECT_FALSE(m.parsed);
  EXPECT_TRUE(m.parts.empty());
}

// 60 levels lie between the two depth limits: below `max_multipart_depth` (100), so the scan cuts
// nothing and the parser builds the whole tree, and above `max_walk_depth` (50), so it is the walk
// that stops. No boundary is ever closed; the end of the input closes them all.
TEST(WalkRawMessage, DeepNestingStopsAtTheWalkLimit) {
  std::string raw;
  const int levels = 60;
  for (int i = 0; i < levels; ++i) raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                                          std::to_string(i) + "\r\n";
  raw += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  WalkedMessage m = walk_raw_message(raw);
  EXPECT_TRUE(m.parsed);
  EXPECT_TRUE(m.parts.empty());  // the leaf stands below level 51

  std::string shallow;
  // 51 multiparts stand at depths 0 to 50, which the walk still enters. The depth is checked for
  // multiparts only, so the leaf at depth 51 is listed. Its section has one number for each depth
  // from 1 to 51, which makes 50 dots.
  for (int i = 0; i < 51; ++i) shallow += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                                          "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  shallow += "Content-Type: text/plain\r\n\r\ndeep\r\n";
  WalkedMessage listed = walk_raw_message(shallow);
  ASSERT_EQ(listed.parts.size(), 1u);  // a leaf at depth 51 is still listed
  EXPECT_EQ(std::count(listed.parts[0].section.begin(), listed.parts[0].section.end(), '.'), 50);
}

// A multipart/mixed message of `count` text parts, "part 0" onwards.
std::string text_parts(int count) {
  // The line end after each "part N" belongs to the boundary line that follows, so the decoded
  // text is exactly "part N" with no trailing CRLF.
  std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < count; ++i) raw += "--b\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
  return raw + "--b--\r\n";
}

// The cut falls at the start of the eleventh boundary line, so ten parts stay whole and the
// closing "--b--" is gone; the parser accepts the end of the input in its place. Under the default
// limit the same message keeps all 50.
TEST(WalkRawMessage, PartLimitCutsTheInput) {
  MimeLimits limits;
  limits.max_parts = 10;
  const std::string raw = text_parts(50);
  WalkedMessage m = walk_raw_message(raw, limits);
  EXPECT_EQ(m.limit, LimitReached::parts);
  EXPECT_EQ(m.parts.size(), 10u);
  EXPECT_EQ(walk_raw_message(raw).parts.size(), 50u);
}

// A message cut short by a bound was expected to hold text: with none of it kept, its body is
// incomplete, never an ordinary empty message; with text kept before the cut it is whole enough.
TEST(ParseRawMessage, ACutMessageExpectsItsText) {
  // With five parts and two allowed, the limit is reached but "part 0" lies before the cut, so the
  // message counts as complete. This separates "a limit was reached" from "the text is missing".
  MimeLimits few_parts;
  few_parts.max_parts = 2;
  const std::string many_parts = text_parts(5);
  std::string many_fields = "Subject: fields\r\n";
  // 1,200 fields exceed the 1,000 of one block. The cut comes inside the header, so the parser
  // never sees the blank line or the body.
  for (int i = 0; i < 1'200; ++i) many_fields += "X-F: 1\r\n";
  many_fields += "\r\nThe body text.\r\n";
  // In the first case X-Pad alone is 1,100 KiB, over the 1 MiB of a block, so only the Subject
  // line is kept. The expected "" is an optional holding an empty string, not an absent text. The
  // first and the last case therefore give the same text, and only `has_text_part`, which
  // `assemble_walked_message` sets after a cut, tells them apart.
  struct Case {
    const char* name;
    std::string raw;
    MimeLimits limits;
    std::optional<std::string> text;
    bool incomplete;
  } cases[] = {
      {"a header block over 1 MiB", "Subject: big\r\nX-Pad: " + std::string(1100 * 1024, 'a') +
                                         "\r\nContent-Type: text/plain\r\n\r\nThe body text.\r\n",
       {}, "", true},
      {"more header fields than a block holds", many_fields, {}, "", true},
      {"more parts than allowed, the text kept", many_parts, few_parts, "part 0", false},
      {"an ordinary message without text", "Subject: empty\r\n\r\n", {}, "", false},
  };
  for (const Case& c : cases) {
    // The same steps that a stored message takes: the expectation set by the assembly must survive
    // `to_parsed_body` for `is_body_incomplete` to see it.
    const ParsedBody body = to_parsed_body(parse_raw_message(c.raw, c.limits));
    EXPECT_EQ(body.text, c.text) << c.name;
    EXPECT_EQ(core::is_body_incomplete(body.text, body.html, body.text_expected), c.incomplete) << c.name;
  }
}

TEST(WalkRawMessage, HostileShapesStayBounded) {
  // Each shape would make the parser build hundreds of thousands of objects unbounded.
  std::string many_parts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 100'000; ++i) many_parts += "--b\r\n\r\nx\r\n";
  WalkedMessage parts = walk_raw_message(many_parts);
  EXPECT_EQ(parts.limit, LimitReached::parts);
  EXPECT_EQ(parts.parts.size(), MimeLimits{}.max_parts);

  std::string nested;
  // Nested messages are not multiparts, so the depth limit does not stop them, and 2,001 fields in
  // all stay below the total of 20,000. The parser gets the whole chain, and the walk lists only
  // the outermost nested message as a leaf.
  for (int i = 0; i < 2'000; ++i) nested += "Content-Type: message/rfc822\r\n\r\n";
  nested += "Subject: bottom\r\n\r\nbody\r\n";
  WalkedMessage deep = walk_raw_message(nested);
  EXPECT_TRUE(deep.parsed);
  ASSERT_EQ(deep.parts.size(), 1u);
  EXPECT_EQ(deep.parts[0].mime_type, "message/rfc822");

  std::string fields = "Content-Type: message/rfc822\r\n\r\n";
  // The flood sits in the nested message's header, not the outer one, so it is caught only if the
  // scan follows the message/rfc822 type. At five bytes a line the 1,000 fields are reached long
  // before the byte limit.
  for (int i = 0; i < 300'000; ++i) fields += "X:y\r\n";
  WalkedMessage header_flood = walk_raw_message(fields);
  EXPECT_EQ(header_flood.limit, LimitReached::header_fields);
}

// The structure walk lists the same parts as the full walk, differing only where it says:
// sizes foreseen from the bytes as written and the declared charset of text parts.
TEST(WalkRawStructure, SamePartsAsTheFullWalkWithoutContents) {
  const std::string base64_part = crlf(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; "
      "charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\ncaf=E9\n--b\nContent-Type: "
      "application/pdf; name=r.pdf\nContent-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n"
      "aGVsbG8=\n--b--\n");
  // The fixtures bring in calendar parts, encoded names, inline pictures, nested messages and
  // broken boundaries; "garbage" covers input where both walks must agree on `parsed`.
  for (const std::string& raw :
       {fixture("calendar-invite.eml"), fixture("encoded-names.eml"), fixture("inline-picture.eml"),
        fixture("missing-boundary.eml"), fixture("nested-message.eml"), fixture("unterminated-multipart.eml"),
        base64_part, std::string("garbage")}) {
    const WalkedMessage full = walk_raw_message(raw);
    const WalkedMessage structure = walk_raw_structure(raw);
    EXPECT_EQ(structure.parsed, full.parsed);
    EXPECT_TRUE(structure.contents.empty());
    ASSERT_EQ(structure.parts.size(), full.parts.size()) << raw.substr(0, 200);
    for (std::size_t i = 0; i < full.parts.size(); ++i) {
      BodyPart expected = full.parts[i];
      // Size and charset are levelled out before the comparison because they may differ: the full
      // walk reports "utf-8" after conversion, the structure walk what the sender declared. Any
      // other difference in a `BodyPart` fails the test, a field added later included, as long as
      // its equality covers it.
      expected.size = structure.parts[i].size;
      BodyPart got = structure.parts[i];
      if (expected.mime_type.starts_with("text/")) {
        expected.charset.reset();
        got.charset.reset();
      }
      EXPECT_EQ(got, expected) << expected.section;
    }
  }
  const WalkedMessage parts = walk_raw_structure(base64_part);
  ASSERT_EQ(parts.parts.size(), 2u);
  EXPECT_EQ(parts.parts[0].charset, "iso-8859-1");
  // Only base64 is foreseen as shrinking. A quoted-printable part is counted as written, so
  // "caf=E9" gives 6, although the full walk stores "café" in 5 bytes of UTF-8.
  EXPECT_EQ(parts.parts[0].size, std::string_view("caf=E9").size());
  EXPECT_EQ(parts.parts[1].size, std::string_view("hello").size());  // decoded, not "aGVsbG8="
  EXPECT_EQ(parts.parts[1].filename, "r.pdf");
}

TEST(BoundMessage, EachLimitHasItsOwnCut) {
  // The limits are small enough to trace by hand and set so that one is met before the others. In
  // "fields of all blocks" the blocks hold 1 and 2 fields, then D and E make five; F is the sixth
  // of the message but only the third of its block, so the total limit is the one reported.
  MimeLimits limits;
  limits.max_header_fields = 3;
  limits.max_total_header_fields = 5;
  limits.max_header_block_bytes = 100;
  limits.max_parts = 2;
  limits.max_multipart_depth = 2;
  struct Case {
    const char* name;
    std::string input;
    LimitReached reached;
    const char* cut_before;  // the line the input is cut at; null: not cut
  } cases[] = {
      {"fields of one block", "A: 1\nB: 2\nC: 3\nD: 4\n\nbody\n", LimitReached::header_fields, "D: 4"},
      {"lines without a colon are not fields", "A: 1\nnot a field\nB: 2\nC: 3\n\nbody\n", LimitReached::none, nullptr},
      {"bytes of one block", "A: 1\nB: " + std::string(120, 'x') + "\n\n", LimitReached::header_block_bytes, "B: "},
      {"fields of all blocks", "Content-Type: multipart/mixed; boundary=b\n\n--b\nB: 1\nC: 1\n\n--b\nD: 1\nE: 1\nF: 1\n",
       LimitReached::total_header_fields, "F: 1"},
      {"parts", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\n\ny\n--b\n\nz\n", LimitReached::parts,
       "--b\n\nz"},
      {"lines starting with -- are no parts without a multipart", "A: 1\n\n--b\n\nx\n--b\n\ny\n--b\n\nz\n",
       LimitReached::none, nullptr},
      {"body lines are not header fields", "A: 1\n\nB: 1\nC: 1\nD: 1\nE: 1\nF: 1\n", LimitReached::none, nullptr},
      {"a nested message's header is", "Content-Type: message/rfc822\n\nB: 1\nC: 1\nD: 1\nE: 1\n",
       LimitReached::header_fields, "E: 1"},
      {"a folded nested type too", "Content-Type:\n  Message/RFC822\n\nB: 1\nC: 1\nD: 1\nE: 1\n",
       LimitReached::header_fields, "E: 1"},
      {"multiparts nested too deep", "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: multipart/mixed; "
       "boundary=b\n\n--b\nContent-Type: multipart/mixed; boundary=c\n\n--c\n\nx\n",
       LimitReached::multipart_depth, "--c\n\nx"},
      {"a digest part without a type holds a message",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nB: 1\nC: 1\nD: 1\nE: 1\n", LimitReached::header_fields,
       "E: 1"},
  };
  for (const auto& c : cases) {
    BoundedInput bounded = bound_message(c.input, limits);
    EXPECT_EQ(bounded.reached, c.reached) << c.name;
    // `find` returns the first occurrence, so `cut_before` must not appear earlier in the input.
    // That is why the parts case looks for "--b\n\nz" and not just "--b", which would match the
    // first part.
    EXPECT_EQ(bounded.length, c.cut_before ? c.input.find(c.cut_before) : c.input.size()) << c.name;
  }
}

// Inside a header a line that starts with "--" is an ordinary field and opens no part. The length
// includes the blank line itself, so the kept bytes end exactly where "body" starts.
TEST(BoundHeaderBlock, StopsAfterTheBlankLine) {
  std::string block = "Subject: x\r\n--not-a-part: y\r\n\r\nbody\r\n";
  BoundedInput bounded = bound_header_block(block);
  EXPECT_EQ(bounded.reached, LimitReached::none);
  EXPECT_EQ(bounded.length, block.find("body"));
}

// `keep` counts bytes from the space after the colon. For " a@x, b@y, c@z" the first two entries
// end at byte 9, and the cut drops the comma before the third as well. Commas and colons inside
// comments, quoted strings or angle brackets neither start an entry nor open a group. A group's
// members count one by one: in " g: a@x, c@z;, b@y" they use up both entries, so b@y goes.
TEST(AddressValueBound, CutsWhereAnEntryStarts) {
  MimeLimits limits;
  limits.max_address_entries = 2;
  limits.max_address_field_bytes = 40;
  struct Case {
    const char* name;
    std::string value;
    std::size_t keep;
  } cases[] = {
      {"within the bounds", " a@x, b@y", 9},
      {"third entry", " a@x, b@y, c@z", 9},
      {"empty entries are free", " a@x, , ,b@y", 12},
      {"a group and its members", " g: a@x, c@z;, b@y", 13},
      {"a second group level", " g: a@x, h: b@y;;", 7},
      {"colon inside angle brackets", " <@r:a@x>, b@y", 14},
      {"comma inside a comment", " a@x (1, 2, 3), b@y", 19},
      {"escaped quote", R"( "a\", b" <a@x>, b@y)", 20},
      {"byte bound inside the second entry", " a@x, \"" + std::string(50, 'n') + "\" <b@y>", 4},
      {"byte bound inside the first entry", std::string(50, 'n'), 0},
  };
  for (const auto& c : cases) {
    // Far more than any case needs, so that the limits of the field decide and not what the block
    // still allows.
    std::size_t left = 100;
    EXPECT_EQ(address_value_bound(c.value, limits, left), c.keep) << c.name;
  }
  // Now the block's remainder is the tighter bound: one entry is left, so " a@x" (4 bytes) stays
  // although the field itself may hold two. The counter must come back as 0, since the next field
  // of the block starts from it.
  std::size_t left = 1;
  EXPECT_EQ(address_value_bound(" a@x, b@y", limits, left), 4u);
  EXPECT_EQ(left, 0u);
}

TEST(BoundMessage, AddressTailsAreRemovedInEveryHeaderBlock) {
  MimeLimits limits;
  limits.max_address_entries = 1;
  std::string raw =
      "To: a@x.example, b@x.example\r\n  , c@x.example\r\nSubject: s\r\n"
      "Content-Type: message/rfc822\r\n\r\n"
      "Cc: d@x.example,\r\n e@x.example\r\n\r\nbody\r\n";
  // The removal runs from the comma to the end of the folded field, continuation lines included,
  // but leaves the final CRLF; without it the next field would run into the address. The nested
  // message's Cc is cut the same way, under its own block.
  BoundedInput bounded = bound_message(raw, limits);
  EXPECT_EQ(parser_input(raw, bounded),
            "To: a@x.example\r\nSubject: s\r\nContent-Type: message/rfc822\r\n\r\n"
            "Cc: d@x.example\r\n\r\nbody\r\n");
}

// Every ";" counts, wherever it stands. In " attachment;;; filename=x.pdf" the two allowed ones
// are at offsets 11 and 12, so the cut at 13 loses the file name. In the quoted string the cut
// falls between "b" and ";" at 26 and leaves the quote open.
TEST(ParameterValueBound, CutsAtTheSemicolonPastTheBound) {
  MimeLimits limits;
  limits.max_parameters = 2;
  struct Case {
    const char* name;
    std::string value;
    std::size_t keep;
  } cases[] = {
      {"within the bound", " attachment; a=1; filename=x.pdf", 32},
      {"a third parameter", " attachment; a=1; filename=x.pdf; b=2", 32},
      {"empty parameters count", " attachment;;; filename=x.pdf", 13},
      {"in a quoted string", " attachment; filename=\"a;b;c\"", 26},
      {"in a comment", " text/plain (a;b;c); charset=x", 19},
      {"no parameters", " attachment", 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parameter_value_bound(c.value, limits), c.keep) << c.name;
  }
}

// A Content-Type or Content-Disposition with too many parameters keeps its first ones, however
// it is folded; the fields after it and the rest of the message stay.
TEST(BoundMessage, ParameterFieldsKeepTheirFirstParameters) {
  MimeLimits limits;
  limits.max_parameters = 2;
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: application/pdf; name=n.pdf; a=(;\r\n a=(; a=(\r\n"
      "Content-Disposition: attachment; filename=x.pdf; a=(; a=(;\r\n\tb=1\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBE\r\n--b\r\nContent-Type: text/plain\r\n\r\nafter\r\n--b--\r\n";
  // Each cut value ends in an open "(", and the line end kept after it stops the next field from
  // being drawn into the comment. The outer Content-Type has one parameter and stays as it is, so
  // the boundary still works.
  BoundedInput bounded = bound_message(raw, limits);
  EXPECT_EQ(parser_input(raw, bounded),
            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
            "Content-Type: application/pdf; name=n.pdf; a=(\r\n"
            "Content-Disposition: attachment; filename=x.pdf; a=(\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBE\r\n--b\r\nContent-Type: text/plain\r\n\r\nafter\r\n--b--\r\n");
}

// The shape whose cost grew with the square of its size: the part keeps its name and the
// message its other parts.
TEST(WalkRawMessage, FieldsOfManyParametersAreCut) {
  std::string opened;
  // 20,000 semicolons against a limit of 100. The field's own text already holds two, so 98 of
  // these stay in front of the cut.
  for (int i = 0; i < 20'000; ++i) opened += "a=(;";
  for (const std::string field :
       {"Content-Disposition: attachment; filename=x.pdf; ", "Content-Type: application/pdf; name=x.pdf; "}) {
    const std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                            "hello\r\n--b\r\nContent-Type: application/pdf\r\n" + field + opened +
                            "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBE\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                            "after\r\n--b--\r\n";
    const BoundedInput bounded = bound_message(raw);
    // Shortening a field is an edit and not a limit reached: the message is not treated as cut
    // short, and its later parts stay.
    EXPECT_EQ(bounded.reached, LimitReached::none) << field;
    ASSERT_EQ(bounded.edits.size(), 1u) << field;
    // Counted from the field's first byte to the start of the edit. `edits[0]` is safe to read
    // only after the size was asserted above.
    EXPECT_EQ(std::count(raw.begin() + raw.find(field), raw.begin() + bounded.edits[0].begin, ';'),
              static_cast<std::ptrdiff_t>(MimeLimits{}.max_parameters)) << field;
    const WalkedMessage message = walk_raw_message(raw);
    ASSERT_EQ(message.parts.size(), 3u) << field;
    EXPECT_EQ(message.parts[1].filename, "x.pdf") << field;
    EXPECT_EQ(message.parts[1].mime_type, "application/pdf") << field;
    EXPECT_EQ(message.parts[2].mime_type, "text/plain") << field;
    EXPECT_EQ(message.contents.at("3"), "after") << field;
  }
}

TEST(WalkRawMessage, HostileAddressFieldInANestedMessage) {
  std::string groups;
  // 100,000 bytes of nested group openings, beyond both the field's byte limit and the single
  // group level allowed. The field stands in a nested message, so the scan has to find that header
  // before the parser reads it.
  for (int i = 0; i < 50'000; ++i) groups += "g:";
  std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                    "hello\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " +
                    groups + "\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n";
  FetchedMessage message = parse_raw_message(raw);
  EXPECT_EQ(message.text, "hello");
  ASSERT_EQ(message.attachments.size(), 1u);
  EXPECT_EQ(message.attachments[0].mime_type, "message/rfc822");
}

// Content that readers of the same mail (other mail libraries) keep and the walk once lost.
TEST(WalkRawMessage, EmptyNestedMultipartIsNoTextOfItsOwn) {
  // An alternative part with no parts of its own, then the real text.
  FetchedMessage m = parse_raw_message(crlf(
      "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--m\nContent-Type: text/plain\n\nreal body\n--m--\n"));
  // The alternative part has no children and a path that is not empty, so the walk adds nothing
  // for it. An empty text leaf there would be chosen in place of "real body".
  EXPECT_EQ(m.text, "real body");
  EXPECT_TRUE(m.attachments.empty());
  // At the top, a multipart whose boundary never comes still shows its text.
  auto unsplit = parse_raw_message(crlf("Content-Type: multipart/mixed; boundary=m\n\nonly text\n")).text;
  EXPECT_TRUE(unsplit && unsplit->starts_with("only text"));
}

TEST(WalkRawMessage, PartWhoseContentFollowsItsHeaderWithoutABlankLine) {
  for (std::size_t length : {100u, 4000u, 4300u, 20000u}) {
    // All lengths are multiples of 4, so three quarters of them in payload bytes encode to exactly
    // `length` characters without padding. The encoded line has no colon and is therefore no
    // field; the scan inserts the missing blank line in front of it.
    std::string payload(length / 4 * 3, 'x');
    std::string line = core::base64_encode(payload);
    std::string raw = crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nhello\n"
                           "--b\nContent-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: base64\n") +
                      line +
                      crlf("\n--b\nContent-Type: text/plain; name=c.txt\nContent-Disposition: attachment\n\nthird\n--b--\n");
    WalkedMessage m = walk_raw_message(raw);
    EXPECT_EQ(sections(m), (std::vector<std::string>{"1 text/plain", "2 application/pdf", "3 text/plain"})) << length;
    // The expectation above does not end the test, so this keeps the lines below from indexing
    // missing parts and still lets the other lengths run.
    if (m.parts.size() != 3) continue;
    EXPECT_EQ(m.parts[1].filename, "a.pdf") << length;
    EXPECT_EQ(m.contents.at("2"), payload) << length;
    EXPECT_EQ(m.contents.at("3"), "third") << length;
  }
}

TEST(WalkRawMessage, TypeWithoutSubtypeAndRawEightBitNames) {
  // "application-x-gzip" takes the path for a type without a subtype, which reads the parameters
  // itself; "text" alone returns the default before any parameter is read, so its name is dropped.
  // The E9 bytes are not valid UTF-8 and go through the parser's fallback charsets.
  struct Case {
    const char* name;
    std::string part_header;
    std::string mime_type;
    std::optional<std::string> filename;
  } cases[] = {
      {"type token alone keeps its name", "Content-Type: application-x-gzip; name=\"document.xml.gz\"",
       "application-x-gzip", "document.xml.gz"},
      {"text alone is plain text", "Content-Type: text; name=\"notes.txt\"", "text/plain", std::nullopt},
      {"raw Latin-1 file name", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r\xe9sum\xe9.pdf\"",
       "application/pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"raw Latin-1 name", "Content-Type: application/pdf; name=\"r\xe9sum\xe9.pdf\"", "application/pdf",
       "r\xc3\xa9sum\xc3\xa9.pdf"},
  };
  for (const auto& c : cases) {
    std::string raw = "Subject: r\xe9sum\xe9\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n--b\r\n" +
                      c.part_header + "\r\nContent-Transfer-Encoding: base64\r\n\r\nH4sIAA==\r\n--b--\r\n";
    WalkedMessage m = walk_raw_message(raw);
    ASSERT_EQ(m.parts.size(), 2u) << c.name;
    EXPECT_EQ(m.parts[1].mime_type, c.mime_type) << c.name;
    EXPECT_EQ(m.parts[1].filename, c.filename) << c.name;
    if (c.mime_type != "text/plain") {
      // The length is given because the last of the four bytes is a NUL, at which a plain literal
      // would end. A part wrongly read as text would have gone through charset conversion and not
      // compare equal.
      EXPECT_EQ(m.contents.at("2"), std::string("\x1f\x8b\x08\x00", 4)) << c.name;  // not read as text
    }
    FetchedMessage f = assemble_fetched_message(m.parts, m.contents);
    EXPECT_EQ(f.text, "body") << c.name;
  }
}


// A NUL that an extended parameter encodes does not end the name there (the server's body
// structure keeps what follows it): "invoice.pdf%00.exe" is listed as "invoice.pdf.exe", not as
// a PDF.
TEST(WalkRawMessage, ExtendedNamesKeepWhatFollowsAnEncodedNul) {
  // `name_param` prefers its own reading only when the value is in the extended form. So the last
  // case, where the extended parameter stands inside a comment, must fall back to the parser's
  // "invoice.exe". The bytes around a NUL are decoded piece by piece, which gives "café.pdf" and
  // ".exe" their turn separately, and the NUL itself is gone from the listed name.
  struct Case {
    const char* name;
    std::string part_header;
    std::string filename;
  } cases[] = {
      {"file name", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''invoice.pdf%00.exe",
       "invoice.pdf.exe"},
      {"content type's name", "Content-Type: application/pdf; name*=UTF-8''invoice.pdf%00.exe", "invoice.pdf.exe"},
      {"continued pieces", "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=''a.pdf%00;"
       " filename*1=\".exe\"", "a.pdf.exe"},
      {"8-bit bytes without a charset", "Content-Type: application/pdf\r\nContent-Disposition: attachment;"
       " filename*=''caf%E9.pdf%00.exe", "caf\xc3\xa9.pdf.exe"},
      {"type without a subtype", "Content-Type: application-x-gzip; name*=utf-8''a.gz%00.exe", "a.gz.exe"},
      {"latin-1", "Content-Type: application/pdf; name*=iso-8859-1''%E9.pdf%00.exe", "\xc3\xa9.pdf.exe"},
      // A ";" in a comment after the type starts no parameters, for the parser as here.
      {"a comment holding a semicolon", "Content-Type: application/pdf (x;y); name*=UTF-8''invoice.pdf%00.exe",
       "invoice.pdf.exe"},
      {"a parameter inside a comment",
       "Content-Type: application/octet-stream (; name*=utf-8''invoice.pdf;) ; name=invoice.exe", "invoice.exe"},
  };
  for (const auto& c : cases) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n--b\r\n" + c.part_header +
                      "\r\nContent-Transfer-Encoding: base64\r\n\r\nH4sIAA==\r\n--b--\r\n";
    WalkedMessage m = walk_raw_message(raw);
    ASSERT_EQ(m.parts.size(), 2u) << c.name;
    EXPECT_EQ(m.parts[1].filename, c.filename) << c.name;
  }
}


// The address fields of every message the parser builds, nested ones included, and the
// number of their entries; the parser reads them as it builds the message, so a field that
// escaped the bounds exhausts its stack (a run of "g:") or takes quadratic time.
void collect_address_counts(GMimeObject* object, std::vector<int>& counts) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
      collect_address_counts(g_mime_multipart_get_part(multipart, i), counts);
    }
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // A message part without a message adds no count, so a caller that expects one entry notices
    // that nothing was built.
    if (nested == nullptr) return;
    // Counted before descending, so outer messages come before the ones inside them, in message
    // order.
    counts.push_back(internet_address_list_length(g_mime_message_get_to(nested)));
    if (GMimeObject* root = g_mime_message_get_mime_part(nested)) collect_address_counts(root, counts);
  }
}

// Parses exactly the bytes the walk would parse. The top message's own To field is not in the
// result, and an empty result means that no nested message was built.
std::vector<int> nested_address_counts(std::string_view raw, const MimeLimits& limits = {}) {
  BoundedInput bounded = bound_message(raw, limits);
  auto message = detail::parse_message(parser_input(raw, bounded));
  std::vector<int> counts;
  if (message) {
    if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) collect_address_counts(root, counts);
  }
  return counts;
}

// A multipart with one text part and one part whose header is `part_header`, holding a
// message whose To field is `to`.
std::string with_nested_part(std::string_view part_header, std::string_view to, std::string_view outer_type = "mixed") {
  // `part_header` is given without its last line end, as the blank line that closes the part's
  // header is added here. An `outer_type` of "digest" makes a part without a type a nested
  // message.
  return "From: a@b.example\r\nContent-Type: multipart/" + std::string(outer_type) +
         "; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n" + std::string(part_header) +
         "\r\n\r\nTo: " + std::string(to) + "\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n";
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Whatever a sender writes in front of a nested message's type, its header is bounded: the
// type is read from the whole field as the parser reads it.
TEST(BoundMessage, NestedHeaderBoundedWhateverHidesItsType) {
  // The two fields run into different limits. 42,000 times "g:" is 84,000 bytes of ever deeper
  // groups. 1,200 addresses of 13 bytes are only 15,600 bytes, well within the 64 KiB, so there
  // the limit of 1,000 entries decides.
  const std::string groups = repeated("g:", 42'000);
  const std::string many = repeated("a@x.example, ", 1'200);
  struct Case {
    const char* name;
    std::string part_header;
    std::string outer_type = "mixed";
  } cases[] = {
      {"a long comment", "Content-Type:(" + std::string(300, 'c') + ")message/rfc822"},
      {"nested comments with an escaped parenthesis", "Content-Type:(a(b\\)c)" + std::string(300, 'd') + ")message/rfc822"},
      {"blanks", "Content-Type:" + std::string(300, ' ') + "message/rfc822"},
      {"folding", "Content-Type:" + repeated("\r\n ", 200) + "message/rfc822"},
      {"folding inside the type", "Content-Type: message\r\n /\r\n rfc822"},
      {"a long parameter after the type", "Content-Type: message/rfc822; x=\"" + std::string(400, 'p') + "\""},
      {"letter case and a blank before the colon", "CONTENT-TYPE : Message/RFC822"},
      {"the last of two types", "Content-Type: text/plain\r\nContent-Type: message/rfc822"},
      {"a long field before the type", "X-Pad: " + std::string(5000, 'x') + "\r\nContent-Type: message/rfc822"},
      {"message/global", "Content-Type: message/global"},
      {"message/news", "Content-Type: message/news"},
      {"a digest part without a type", "X-Note: digest default", "digest"},
      {"a digest part with a blank type", "Content-Type:" + std::string(300, ' ') + "message/rfc822", "digest"},
  };
  for (const auto& c : cases) {
    // The stack-exhausting field: parsed unbounded it ends the process.
    auto counts = nested_address_counts(with_nested_part(c.part_header, groups, c.outer_type));
    // Exactly one count proves that the parser did read the part as a message. Had it read another
    // type, there would be no address field to bound and the case would show nothing.
    ASSERT_EQ(counts.size(), 1u) << c.name;
    // The quadratic one: at most the entries one field may have.
    counts = nested_address_counts(with_nested_part(c.part_header, many, c.outer_type));
    ASSERT_EQ(counts.size(), 1u) << c.name;
    EXPECT_EQ(counts[0], static_cast<int>(MimeLimits{}.max_address_entries)) << c.name;
    FetchedMessage m = parse_raw_message(with_nested_part(c.part_header, groups, c.outer_type));
    EXPECT_EQ(m.text, "hello") << c.name;
  }
}

// Each nested message's header has bounds of its own; the entries of all of them together
// have one more, so many nested messages with fields at the bounds cost no more than a few.
TEST(BoundMessage, AddressEntriesOfAMessageShareOneBudget) {
  auto nested_messages = [](std::size_t count, std::string_view to) {
    std::string raw = "From: a@b.example\r\nTo: c@d.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      raw += "--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " + std::string(to) + "\r\nSubject: inner\r\n\r\nx\r\n";
    }
    return raw + "--b--\r\n";
  };
  MimeLimits limits;
  limits.max_message_address_entries = 8;  // the outer From and To take two
  // Two of the eight entries go to the outer header, which leaves six: two nested messages keep
  // their three each and the rest none. With four entries each, the second message gets the two
  // that remain, so the budget can end in the middle of a field.
  EXPECT_EQ(nested_address_counts(nested_messages(4, "e@x.example, f@x.example, g@x.example"), limits),
            (std::vector<int>{3, 3, 0, 0}));
  EXPECT_EQ(nested_address_counts(nested_messages(3, "e@x.example, f@x.example, g@x.example, h@x.example"), limits),
            (std::vector<int>{4, 2, 0}));
  // At the default bounds: eleven nested messages with a full field each keep the entries one
  // message may have.
  const std::vector<int> counts = nested_address_counts(nested_messages(11, repeated("a@x.example, ", 1'000)));
  ASSERT_EQ(counts.size(), 11u);
  const MimeLimits defaults;
  // The outer header uses two of the 10,000, so nine nested messages keep 1,000 entries each, the
  // tenth 998 and the eleventh none. The sum starts from a `std::size_t` to match the type of the
  // limit.
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::size_t{0}),
            defaults.max_message_address_entries - 2);
  EXPECT_EQ(counts.front(), static_cast<int>(defaults.max_address_entries));
  EXPECT_EQ(counts.back(), 0);
  EXPECT_TRUE(walk_raw_message(nested_messages(11, repeated("a@x.example, ", 1'000))).parsed);
}

TEST(BoundMessage, NestedHeaderUnderFiftyTwoMultiparts) {
  std::string raw = "From: a@b.example\r\n";
  // The nested message stands at depth 52, below the last level the walk enters, so it is never
  // listed. The parser builds it all the same and reads its To field, so the scan must follow the
  // structure deeper than the walk does.
  for (int i = 0; i < 52; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  }
  raw += "Content-Type:(" + std::string(300, 'c') + ")message/rfc822\r\n\r\nTo: " + repeated("g:", 42'000) +
         "\r\n\r\nbody\r\n";
  EXPECT_EQ(nested_address_counts(raw).size(), 1u);
  EXPECT_TRUE(walk_raw_message(raw).parsed);
}

// The crafted message with its part's Content-Type changed many ways: whatever the parser
// makes of each, no message it builds has an address field beyond the bounds.
TEST(BoundMessage, MutatedNestedTypesNeverEscapeTheBounds) {
  const std::string groups = repeated("g:", 42'000);
  const std::string many = repeated("a@x.example, ", 1'200);
  const std::vector<std::string> pieces = {"(", ")", "\\", "\"", " ", "\t", "\r\n ", "\r\n\t", ";", "=", "/",
                                           "message", "rfc822", "MESSAGE", "Rfc822", "multipart", "digest", "x",
                                           "(c)", "boundary=b", "; a=b", "--b", ":"};
  // A fixed seed, with plain remainders in place of a library distribution, gives the same 300
  // variants on every run and platform, so a failing value can be reproduced.
  std::mt19937 random(42);
  std::size_t nested = 0;
  for (int round = 0; round < 300; ++round) {
    std::string value = "message/rfc822";
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // The `+ 1` lets a piece go after the last character too. Each insertion works on the result
      // of the one before, so later pieces can split earlier ones.
      const std::size_t at = random() % (value.size() + 1);
      value.insert(at, pieces[random() % pieces.size()]);
    }
    const std::string header = (round % 3 == 0 ? "content-type:" : "Content-Type:") + value;
    for (const std::string* to : {&groups, &many}) {
      for (int count : nested_address_counts(with_nested_part(header, *to, round % 4 == 0 ? "digest" : "mixed"))) {
        EXPECT_LE(count, static_cast<int>(MimeLimits{}.max_address_entries)) << value;
        ++nested;
      }
    }
    // Has no expectation: it is enough that the full path, assembly included, comes back for each
    // variant.
    parse_raw_message(with_nested_part(header, groups));
  }
  // The bound above is checked only for messages that were built, so this fails the test if the
  // mutations stop producing them.
  EXPECT_GT(nested, 50u);  // many of the variants are still read as nested messages
}

// Header bounds apply to header blocks only: body text that looks like a boundary, a header
// or an address list reads the same as it was written.
TEST(BoundMessage, BodiesAreNeverChanged) {
  // Each text goes past a default limit that would apply in a header: 1,201 addresses against
  // 1,000, 5,001 dash lines against 5,000 parts, 1,001 key lines against 1,000 fields. A scan that
  // took body lines for header or boundary lines would cut or change them.
  const std::string quoted_to = "To: " + repeated("a@x.example, ", 1'200) + "z@x.example";
  const std::string dash_lines = repeated("--\r\n", 5'001);
  const std::string key_values = "---\r\n" + repeated("key: value\r\n", 1'001);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"a signature separator", "Hello\r\n-- \r\nBob"},
      {"a dash line", "Hello\r\n--\r\nBob"},
      {"a line that starts with two dashes", "Hello\r\n--not a boundary\r\nBob"},
      {"a quoted header", "Hello\r\n--\r\n" + quoted_to + "\r\nBob"},
      {"many dash lines", "Hello\r\n" + dash_lines + "Bob"},
      {"front matter", "Hello\r\n" + key_values + "Bob"},
  };
  for (const auto& c : cases) {
    const std::string single = "From: a@b.example\r\nContent-Type: text/plain\r\n\r\n" + c.body;
    // The body ends without a line end, so the text can be compared for equality. In the multipart
    // form the CRLF added before "--b--" belongs to the boundary and must not appear in the text.
    EXPECT_EQ(parse_raw_message(single).text, c.body) << c.name;
    const std::string multi = "From: a@b.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                              "Content-Type: text/plain\r\n\r\n" +
                              c.body + "\r\n--b--\r\n";
    EXPECT_EQ(parse_raw_message(multi).text, c.body) << c.name;
    EXPECT_EQ(bound_message(multi).edits.size(), 0u) << c.name;
  }
}

// A NUL in a header value is replaced; it never ends the value.
TEST(BoundMessage, NulInAHeaderIsReplaced) {
  // Built by count because a string literal passed as a C string would end at the NUL. The one in
  // the header becomes U+FFFD, three bytes in UTF-8, and the address after it stays visible to the
  // parser; the one in the body is content and stays.
  const std::string nul(1, '\0');
  const std::string raw = "From: boss@bank.example" + nul + " <attacker@evil.example>\r\n\r\nbody" + nul + "kept\r\n";
  EXPECT_EQ(parser_input(raw, bound_message(raw)),
            "From: boss@bank.example\xEF\xBF\xBD <attacker@evil.example>\r\n\r\nbody" + nul + "kept\r\n");
}

TEST(BoundedText, KeepsTheStartAndTheExtension) {
  // The limit includes the "…". Five characters of "abcdefghijk" are four letters and the mark;
  // for a name of ten, ".exe" takes four and the mark one, which leaves five letters. The
  // 30-character extension is over `max_kept_extension_chars` (16), so that name is cut like plain
  // text.
  EXPECT_EQ(bounded_text("short", 10), "short");
  EXPECT_EQ(bounded_text("abcdefghijk", 5), "abcd\u2026");
  EXPECT_EQ(bounded_text("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");  // characters, not bytes
  EXPECT_EQ(bounded_file_name(std::string(300, 'a') + ".exe", 10), "aaaaa\u2026.exe");
  EXPECT_EQ(bounded_file_name("report.pdf", 10), "report.pdf");
  EXPECT_EQ(bounded_file_name(std::string(30, 'a'), 10), "aaaaaaaaa\u2026");
  EXPECT_EQ(bounded_file_name("a." + std::string(30, 'x'), 10), "a.xxxxxxx\u2026");  // an extension too long to keep
}

}  // namespace
}  // namespace qm::mime
