#include "imap/fetched_item.hpp"

#include <gtest/gtest.h>

#include "core/json_record.hpp"

#include "imap/response_reader.hpp"
#include "mime/message.hpp"

namespace qm::imap {
namespace {

std::vector<FetchAnswer> answers(std::initializer_list<std::string> wires) {
  std::vector<FetchAnswer> out;
  for (const auto& w : wires) {
    auto r = parse_response(w);
    EXPECT_TRUE(r.has_value()) << w;
    auto a = decode_fetch(*r);
    EXPECT_TRUE(a.has_value()) << w;
    out.push_back(*a);
  }
  return out;
}

std::vector<std::string> sections(const FetchedItem& item) {
  std::vector<std::string> out;
  for (const auto& p : *item.parts) out.push_back(p.section);
  return out;
}

TEST(FetchedItem, AnswersWithoutUidAreSkippedAndUnaskedUidsDropped) {
  const auto list = answers({"* 1 FETCH (FLAGS (\\Seen))\r\n", "* 2 FETCH (UID 10 FLAGS (\\Seen \\Answered))\r\n",
                             "* 3 FETCH (UID 11 RFC822.SIZE 99)\r\n"});
  const auto all = collect_fetched_items(list);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].is_seen && all[0].is_answered && !all[0].is_flagged);
  EXPECT_FALSE(all[0].parts.has_value());
  EXPECT_EQ(all[1].size, 99u);
  const auto asked = collect_fetched_items_for_uids(list, {11});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].uid, 11u);
}

TEST(FetchedItem, SectionsOfSingleAndNestedParts) {
  auto single = collect_fetched_items(answers(
      {"* 1 FETCH (UID 1 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"QUOTED-PRINTABLE\" 5 1))\r\n"}));
  ASSERT_EQ(sections(single[0]), std::vector<std::string>{"1"});
  EXPECT_EQ(single[0].parts->at(0).mime_type, "text/plain");
  EXPECT_EQ(single[0].parts->at(0).charset, "UTF-8");
  EXPECT_EQ(single[0].parts->at(0).transfer_encoding, "quoted-printable");

  auto nested = collect_fetched_items(answers(
      {"* 2 FETCH (UID 2 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)((\"TEXT\" \"PLAIN\" NIL NIL NIL "
       "\"7BIT\" 1 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"X-UUENCODE\" 1 1) \"ALTERNATIVE\")(\"MESSAGE\" \"RFC822\" NIL NIL "
       "NIL \"7BIT\" 9 NIL ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 1 1) "
       "\"ALTERNATIVE\") 1) \"MIXED\"))\r\n"}));
  EXPECT_EQ(sections(nested[0]), (std::vector<std::string>{"1", "2.1", "2.2", "3"}));
  EXPECT_EQ(nested[0].parts->at(2).transfer_encoding, "x-uuencode");
  EXPECT_EQ(nested[0].parts->at(3).mime_type, "message/rfc822");  // not descended into
}

TEST(FetchedItem, DepthLimitOfTheWalk) {
  // A chain of multiparts with a leaf at the bottom: the root is depth 0.
  auto chain = [](int multiparts) {
    BodyStructure leaf;
    leaf.type = "TEXT";
    leaf.subtype = "PLAIN";
    leaf.encoding = "7BIT";
    BodyStructure s = leaf;
    for (int i = 0; i < multiparts; ++i) {
      BodyStructure m;
      m.multipart = true;
      m.type = "MULTIPART";
      m.subtype = "MIXED";
      m.children.push_back(std::move(s));
      s = std::move(m);
    }
    std::vector<mime::BodyPart> parts;
    walk_bodystructure(s, "", 0, parts);
    return parts.size();
  };
  EXPECT_EQ(chain(51), 1u);  // the leaf at depth 51 is listed
  EXPECT_EQ(chain(52), 0u);  // a multipart at depth 51 contributes nothing
}

TEST(FetchedItem, FileNames) {
  struct Case {
    const char* structure;
    std::optional<std::string> filename;
  } cases[] = {
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"n.pdf\") NIL NIL \"BASE64\" 1 NIL (\"ATTACHMENT\" (\"FILENAME\" \"f.pdf\")) NIL)",
       "f.pdf"},
      {"(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 1 NIL (\"attachment\" (\"filename*\" \"utf-8''na%C3%AFve.txt\")) NIL)",
       "na\xc3\xafve.txt"},
      {"(\"APPLICATION\" \"PDF\" (\"name\" \"n.pdf\") NIL NIL \"BASE64\" 1 NIL NIL NIL)", "n.pdf"},
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-8?B?w6l0w6kucGRm?=\") NIL NIL \"BASE64\" 1)", "\xc3\xa9t\xc3\xa9.pdf"},
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?bogus?Q?x\") NIL NIL \"BASE64\" 1)", "=?bogus?Q?x"},
      // Read as a header's encoded words are: a run with padding inside it, UTF-16 words each with
      // its own byte-order mark.
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?utf-8?b?YQ==?= =?utf-8?b?Yi5wZGY=?=\") NIL NIL \"BASE64\" 1)",
       "ab.pdf"},
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-16?B?//5SAOkAcwB1AG0A6QA=?= =?UTF-16?B?/v8ALgBwAGQAZg==?=\") NIL NIL "
       "\"BASE64\" 1)",
       "R\xc3\xa9sum\xc3\xa9.pdf"},
      // A stray byte at the end of a UTF-16 word is one U+FFFD; the next word reads in step.
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-16?B?AFIA?= =?UTF-16?B?AC4AcABkAGY=?=\") NIL NIL \"BASE64\" 1)",
       "R\uFFFD.pdf"},
      // An encoded CR LF is no part of a name, in either form.
      {"(\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-8?Q?a=0D=0Ab.pdf?=\") NIL NIL \"BASE64\" 1)", "ab.pdf"},
      {"(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 1 NIL (\"attachment\" (\"filename*\" \"utf-8''a%0D%0Ab.pdf\")) NIL)",
       "ab.pdf"},
      // An encoded NUL ends neither the decoding of encoded words nor the name.
      {"(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 1 NIL (\"attachment\" (\"filename*\" "
       "\"UTF-8''%3D%3Futf-8%3Fq%3Fa%3F%3D%20invoice.pdf%00.exe\")) NIL)",
       "a invoice.pdf.exe"},
      {"(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 1 NIL (\"attachment\" (\"filename*\" "
       "\"UTF-8''=?%00invoice.pdf%00=?utf-8?q?.exe?=\")) NIL)",
       "=?invoice.pdf.exe"},
      {"(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 1)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = collect_fetched_items(answers({std::string("* 1 FETCH (UID 1 BODYSTRUCTURE ") + c.structure + ")\r\n"}));
    ASSERT_EQ(item.size(), 1u) << c.structure;
    ASSERT_EQ(item[0].parts->size(), 1u) << c.structure;
    EXPECT_EQ(item[0].parts->at(0).filename, c.filename) << c.structure;
  }
}

// A server's body structure and the message's own bytes name an attachment alike: the same
// parameter gives the same listed name whichever way the message arrived, control characters
// that its decoding let in left out (a line feed would split it in the list of names).
TEST(FetchedItem, FileNamesAsTheParsedMessageGivesThem) {
  struct Case {
    const char* name;
    std::string disposition;  // the body structure's disposition and its parameters
    std::string header;       // the same as a Content-Disposition value
    std::string listed;
  } cases[] = {
      {"an encoded word", "(\"attachment\" (\"filename\" \"=?UTF-8?Q?a=0D=0Ab.pdf?=\"))",
       "attachment; filename=\"=?UTF-8?Q?a=0D=0Ab.pdf?=\"", "ab.pdf"},
      {"RFC 2231", "(\"attachment\" (\"filename*\" \"utf-8''a%0D%0Ab.pdf\"))", "attachment; filename*=utf-8''a%0D%0Ab.pdf",
       "ab.pdf"},
      {"a tab and a C1 control", "(\"attachment\" (\"filename*\" \"utf-8''x%09y%C2%85z.txt\"))",
       "attachment; filename*=utf-8''x%09y%C2%85z.txt", "xyz.txt"},
      {"only controls", "(\"attachment\" (\"filename*\" \"utf-8''%0D%0A\"))", "attachment; filename*=utf-8''%0D%0A",
       "part_2.pdf"},
      // The parser's value would end at the NUL and list a PDF.
      {"an encoded NUL", "(\"attachment\" (\"filename*\" \"utf-8''invoice.pdf%00.exe\"))",
       "attachment; filename*=utf-8''invoice.pdf%00.exe", "invoice.pdf.exe"},
      {"an encoded NUL in an encoded word", "(\"attachment\" (\"filename\" \"=?UTF-8?Q?a.pdf=00.exe?=\"))",
       "attachment; filename=\"=?UTF-8?Q?a.pdf=00.exe?=\"", "a.pdf.exe"},
      // A name that shows nothing is no name.
      {"only blanks", "(\"attachment\" (\"filename\" \"   \"))", "attachment; filename=\"   \"", "part_2.pdf"},
      {"an encoded tab and a blank", "(\"attachment\" (\"filename\" \"=?UTF-8?Q?=09?= \"))",
       "attachment; filename=\"=?UTF-8?Q?=09?= \"", "part_2.pdf"},
      {"a zero-width space and a no-break space", "(\"attachment\" (\"filename*\" \"utf-8''%E2%80%8B%C2%A0\"))",
       "attachment; filename*=utf-8''%E2%80%8B%C2%A0", "part_2.pdf"},
      {"dots are shown", "(\"attachment\" (\"filename\" \"..\"))", "attachment; filename=\"..\"", ".."},
      // An override would show "invoiceexe.pdf" for what is saved as "invoicefdp.exe".
      {"a right-to-left override", "(\"attachment\" (\"filename*\" \"utf-8''invoice%E2%80%AEfdp.exe\"))",
       "attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe", "invoicefdp.exe"},
      {"embeddings, isolates and their ends", "(\"attachment\" (\"filename\" \"=?UTF-8?Q?a=E2=80=AAb=E2=80=AC=E2=81=A6c=E2=81=A9.pdf?=\"))",
       "attachment; filename=\"=?UTF-8?Q?a=E2=80=AAb=E2=80=AC=E2=81=A6c=E2=81=A9.pdf?=\"", "abc.pdf"},
      {"direction marks and joiners stay", "(\"attachment\" (\"filename*\" \"utf-8''%D9%84%E2%80%8F%E2%80%8D.pdf\"))",
       "attachment; filename*=utf-8''%D9%84%E2%80%8F%E2%80%8D.pdf", "\u0644\u200F\u200D.pdf"},
  };
  for (const Case& c : cases) {
    const auto items = collect_fetched_items(answers({"* 1 FETCH (UID 1 BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL "
                                                      "\"7BIT\" 2 1)(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 4 NIL " +
                                                      c.disposition + " NIL) \"MIXED\"))\r\n"}));
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(header_from_fetch(items[0]).attachment_names, std::vector<std::string>{c.listed}) << c.name;

    const std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
                            "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: " +
                            c.header + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBE\r\n--b--\r\n";
    const mime::FetchedMessage parsed = mime::parse_raw_message(raw);
    ASSERT_EQ(parsed.attachments.size(), 1u) << c.name;
    EXPECT_EQ(parsed.attachments[0].filename, c.listed) << c.name;
  }
}

TEST(FetchedItem, HeaderFromFetch) {
  auto items = collect_fetched_items(answers(
      {"* 4 FETCH (UID 40 FLAGS (\\Flagged) INTERNALDATE \"4-Mar-2024 10:00:00 +0000\" RFC822.SIZE 120 "
       "BODY[HEADER] {66}\r\nSubject: Hello\r\nFrom: Bob <bob@example.com>\r\nTo: a@example.com\r\n\r\n"
       " BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 9 NIL "
       "(\"attachment\" (\"filename\" \"report.pdf\")) NIL) \"MIXED\"))\r\n",
       "* 5 FETCH (UID 41 BODY[HEADER] {18}\r\nSubject: Plain\r\n\r\n)\r\n"}));
  ASSERT_EQ(items.size(), 2u);
  const auto h = header_from_fetch(items[0]);
  EXPECT_EQ(h.uid, 40u);
  EXPECT_EQ(h.subject, "Hello");
  EXPECT_TRUE(h.is_flagged);
  EXPECT_EQ(h.size, 120u);
  EXPECT_EQ(h.attachment_names, std::vector<std::string>{"report.pdf"});
  EXPECT_TRUE(h.has_attachments);
  const auto plain = header_from_fetch(items[1]);
  EXPECT_TRUE(plain.attachment_names.empty());
  EXPECT_FALSE(plain.has_attachments);
}

// Each attachment of the structure is listed with the section to fetch it by and the size its
// file is foreseen to have: base64 less its line breaks and by three quarters (it showed 0 until
// the body came), the other encodings at their own size. A body part and an inline picture are
// not listed.
TEST(FetchedItem, AttachmentsAreListedWithTheirForeseenSizes) {
  auto items = collect_fetched_items(answers(
      {"* 4 FETCH (UID 40 BODY[HEADER] {18}\r\nSubject: Files\r\n\r\n BODYSTRUCTURE ("
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1)"
       "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 7800 NIL (\"attachment\" (\"filename\" \"report.pdf\")) NIL)"
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"QUOTED-PRINTABLE\" 300 9 NIL (\"attachment\" (\"filename\" \"notes.txt\")) NIL)"
       "(\"IMAGE\" \"PNG\" NIL \"<logo@x>\" NIL \"BASE64\" 780 NIL (\"inline\" (\"filename\" \"logo.png\")) NIL)"
       "(\"TEXT\" \"CSV\" NIL NIL NIL \"7BIT\" 50 2 NIL (\"attachment\" (\"filename\" \"data.csv\")) NIL)"
       " \"MIXED\"))\r\n"}));
  ASSERT_EQ(items.size(), 1u);
  const auto h = header_from_fetch(items[0]);
  EXPECT_EQ(h.attachment_names, (std::vector<std::string>{"report.pdf", "notes.txt", "data.csv"}));
  EXPECT_EQ(h.attachments, (std::vector<mime::ListedAttachment>{{"report.pdf", "application/pdf", "2", 5699},
                                                                {"notes.txt", "text/plain", "3", 300},
                                                                {"data.csv", "text/csv", "5", 50}}));
  EXPECT_EQ(fetch_facts(items[0]).attachments, h.attachments);
}

// A header block parsed with only the receipt date and UID, the other facts applied after,
// is the record header_from_fetch makes: with and without attachments, flags and size, and
// for a block of control bytes.
TEST(FetchedItem, FactsAppliedAfterTheParseGiveTheSameHeader) {
  auto items = collect_fetched_items(answers(
      {"* 4 FETCH (UID 40 FLAGS (\\Flagged \\Seen) INTERNALDATE \"4-Mar-2024 10:00:00 +0000\" RFC822.SIZE 120 "
       "BODY[HEADER] {66}\r\nSubject: Hello\r\nFrom: Bob <bob@example.com>\r\nTo: a@example.com\r\n\r\n"
       " BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 9 NIL "
       "(\"attachment\" (\"filename\" \"report.pdf\")) NIL) \"MIXED\"))\r\n",
       "* 5 FETCH (UID 41 INTERNALDATE \"5-Mar-2024 10:00:00 +0000\" BODY[HEADER] {18}\r\nSubject: Plain\r\n\r\n)\r\n",
       "* 6 FETCH (UID 42 INTERNALDATE \"6-Mar-2024 10:00:00 +0000\" RFC822.SIZE 7 BODY[HEADER] {6}\r\n\x01\x02\r\n\r\n)\r\n"}));
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    const mime::MessageHeader whole = header_from_fetch(item);
    mime::FetchFacts first;
    first.internal_date = item.internal_date;
    first.uid = item.uid;
    mime::MessageHeader split = mime::parse_message_header(item.header, first);
    mime::apply_fetch_facts(split, fetch_facts(item));
    const auto json = [](const auto& value) { return core::json::write_json(value); };
    EXPECT_EQ(std::tie(split.uid, split.message_id, split.in_reply_to, split.references, split.subject, split.from,
                       split.to, split.cc, split.reply_to, split.is_seen, split.is_flagged, split.is_answered,
                       split.has_attachments, split.attachment_names, split.size, split.is_bulk, split.list_id,
                       split.checked_by, split.is_auto_reply),
              std::tie(whole.uid, whole.message_id, whole.in_reply_to, whole.references, whole.subject, whole.from,
                       whole.to, whole.cc, whole.reply_to, whole.is_seen, whole.is_flagged, whole.is_answered,
                       whole.has_attachments, whole.attachment_names, whole.size, whole.is_bulk, whole.list_id,
                       whole.checked_by, whole.is_auto_reply))
        << item.uid;
    EXPECT_EQ(std::pair(split.date.seconds, split.date.nanos), std::pair(whole.date.seconds, whole.date.nanos)) << item.uid;
    EXPECT_EQ(json(split.unsubscribe), json(whole.unsubscribe)) << item.uid;
    EXPECT_EQ(json(split.authentication), json(whole.authentication)) << item.uid;
  }
  EXPECT_TRUE(header_from_fetch(items[0]).has_attachments);
  EXPECT_EQ(header_from_fetch(items[0]).size, 120u);
}

}  // namespace
}  // namespace qm::imap
