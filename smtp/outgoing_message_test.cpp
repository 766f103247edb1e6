#include "smtp/outgoing_message.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/source_dir.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "smtp/encoding.hpp"
#include "smtp/header_text.hpp"

namespace qm::smtp {
namespace {

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());  // an empty vector's data() may be null
  return out;
}

// Fixed time (Sat, 5 Dec 2026 09:04:07 in Berlin) and numbered UUIDs.
WriterInputs fixed_inputs() {
  auto counter = std::make_shared<int>(0);
  return {*core::instant_from_seconds(1796457847), core::find_zone("Europe/Berlin"), [counter] {
            char buf[40];
            std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++*counter);
            return std::string(buf);
          }};
}

store::Identity identity(std::string name = "Alex Smith", std::string address = "alex@x.test") {
  store::Identity i;
  i.id = "ID-1";
  i.name = std::move(name);
  i.address = std::move(address);
  return i;
}

core::Draft draft(std::string body = "<b>Hi</b>") {
  core::Draft d;
  d.id = "D0C5-ABCD";
  d.accountId = "acct";
  d.to = {{"", "bob@x.test"}};
  d.subject = "Hi";
  d.body = std::move(body);
  return d;
}

core::DraftAttachment attachment(std::string name, std::string type, std::string content,
                                 std::optional<std::string> cid = std::nullopt) {
  core::DraftAttachment a;
  a.id = name;
  a.filename = std::move(name);
  a.mimeType = std::move(type);
  a.data = bytes(content);
  a.size = a.data.size();
  a.contentId = std::move(cid);
  return a;
}

std::string binary_content(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 256);
  return s;
}

const std::string kInvite =
    "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:1@x.test\nSUMMARY:Planning\nDTSTART:20261210T100000Z\n"
    "END:VEVENT\nEND:VCALENDAR\n";

const std::string kHeaders =
    "From: Alex Smith <alex@x.test>\r\nTo: bob@x.test\r\nSubject: Hi\r\nDate: Sat, 5 Dec 2026 09:04:07 +0100\r\n"
    "Message-ID: <00000000-0000-4000-8000-000000000001@x.test>\r\nMIME-Version: 1.0\r\n";

TEST(OutgoingMessage, PlainTextExactBytes) {
  auto d = draft("Hello = world\nagain");
  d.isPlainText = true;
  const auto m = compose_outgoing_message(d, identity(), false, fixed_inputs());
  EXPECT_EQ(m.text, kHeaders +
                        "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                        "Hello =3D world\r\nagain");
  EXPECT_EQ(m.message_id, "<00000000-0000-4000-8000-000000000001@x.test>");
}

TEST(OutgoingMessage, HtmlExactBytes) {
  const auto m = compose_outgoing_message(draft(), identity(), false, fixed_inputs());
  const std::string b = "Quillmarch-alternative-00000000000040008000000000000002";
  const std::string text_headers = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  EXPECT_EQ(m.text, kHeaders + "Content-Type: multipart/alternative;\r\n boundary=\"" + b + "\"\r\n\r\n" +
                        "This is a multi-part message in MIME format.\r\n--" + b +
                        "\r\nContent-Type: text/plain; charset=UTF-8\r\n" + text_headers + core::html_to_text_with_list_markers("<b>Hi</b>") +
                        "\r\n--" + b + "\r\nContent-Type: text/html; charset=UTF-8\r\n" + text_headers + "<b>Hi</b>\r\n--" +
                        b + "--\r\n");
}

// The header lines of the message, unfolded: name and value.
std::vector<std::pair<std::string, std::string>> header_block(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string head = text.substr(0, text.find("\r\n\r\n"));
  std::size_t start = 0;
  while (start <= head.size()) {
    auto end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) out.back().second += line;
    else out.emplace_back(line.substr(0, line.find(':')), line.substr(line.find(':') + 2));
    start = end + 2;
  }
  return out;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) out.push_back(n);
  return out;
}

TEST(OutgoingMessage, HeaderOrderAndOptionalHeaders) {
  auto d = draft();
  d.cc = {{"Carol", "carol@x.test"}};
  d.bcc = {{"Dave", "dave@x.test"}};
  d.inReplyTo = "<parent@x.test>";
  d.references = {"<root@x.test>", "<parent@x.test>"};
  auto id = identity();
  id.replyTo = "replies@x.test";
  const auto m = compose_outgoing_message(d, id, true, fixed_inputs());
  const auto headers = header_block(m.text);
  EXPECT_EQ(names(headers), (std::vector<std::string>{"From", "To", "Cc", "Subject", "Date", "Message-ID", "MIME-Version",
                                                      "In-Reply-To", "References", "Reply-To", "X-Quillmarch-Draft-ID",
                                                      "Content-Type"}));
  EXPECT_EQ(headers[10].second, "D0C5-ABCD");
  // The server copy's Message-ID begins with the lower-case draft id, so it can be found again.
  EXPECT_TRUE(m.message_id.starts_with(core::draft_message_id_prefix(d.id))) << m.message_id;
  EXPECT_EQ(m.recipients, (std::vector<std::string>{"bob@x.test", "carol@x.test", "dave@x.test"}));
  EXPECT_EQ(m.text.find("dave@x.test"), std::string::npos);  // Bcc: envelope only

  // Blank or empty optional values leave their headers out; an empty subject stays.
  auto bare = draft();
  bare.to.clear();
  bare.subject.clear();
  bare.inReplyTo = "\r\n";
  auto no_reply = identity("", "nobody");
  no_reply.replyTo = " \t";
  const auto b = compose_outgoing_message(bare, no_reply, false, fixed_inputs());
  const auto bh = header_block(b.text);
  EXPECT_EQ(names(bh),
            (std::vector<std::string>{"From", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(bh[0].second, "nobody");
  EXPECT_EQ(b.message_id, "<00000000-0000-4000-8000-000000000001@localhost>");
}

// ---- reading our messages back, with GMime (our own reader) and Python's email package ----

std::vector<nlohmann::json> read_with_python(const std::vector<std::string>& messages) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm-smtp-msgs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string command = "/usr/bin/python3 " + core::source_dir() + "/smtp/testdata/read_message.py";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto path = dir / (std::to_string(i) + ".eml");
    std::ofstream(path, std::ios::binary) << messages[i];
    command += " " + path.string();
  }
  FILE* f = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) out.append(buf.data(), n);
  EXPECT_EQ(::pclose(f), 0);
  std::filesystem::remove_all(dir);
  std::vector<nlohmann::json> views;
  std::size_t start = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    views.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return views;
}

core::Draft rich_draft() {
  auto d = draft("<p>Hello <b>Bob</b>,</p><p>see the plan = good.<img src=\"cid:logo@x.test\"></p>");
  d.quotedHtml = "<blockquote>Earlier text</blockquote>";
  d.attachments = {attachment("logo.png", "image/png", binary_content(3000), "logo@x.test"),
                   attachment("Plan \xc3\xbc.pdf", "application/pdf", binary_content(70000)),
                   attachment("notes.txt", "text/plain", "line one\nline two\n"),
                   attachment("invite.ics", "text/calendar; method=REQUEST", kInvite)};
  return d;
}

TEST(OutgoingMessage, RichDraftReadsBackInBothParsers) {
  const auto d = rich_draft();
  const auto m = compose_outgoing_message(d, identity(), false, fixed_inputs());

  // Our own reader gives the texts with the CR LF line ends of the wire.
  auto lf = [](std::string s) {
    for (auto at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
    return s;
  };
  const auto parsed = mime::parse_raw_message(m.text);
  EXPECT_EQ(parsed.html, core::draft_html(d));
  EXPECT_EQ(lf(parsed.text.value_or("")), core::html_to_text_with_list_markers(core::draft_html(d)));
  EXPECT_EQ(lf(parsed.calendar.value_or("")), kInvite);
  ASSERT_EQ(parsed.attachments.size(), 3u);
  EXPECT_EQ(parsed.attachments[0].content_id, "logo@x.test");
  EXPECT_EQ(parsed.attachments[1].filename, "Plan \xc3\xbc.pdf");
  EXPECT_EQ(parsed.attachments[2].filename, "notes.txt");

  const auto views = read_with_python({m.text});
  ASSERT_EQ(views.size(), 1u);
  const auto& v = views[0];
  ASSERT_TRUE(v.contains("defects")) << v.dump();
  EXPECT_TRUE(v["defects"].empty()) << v["defects"];
  const auto& parts = v["parts"];
  ASSERT_EQ(parts.size(), 6u) << parts;
  EXPECT_EQ(parts[0]["type"], "text/plain");
  EXPECT_EQ(parts[0]["text"], core::html_to_text_with_list_markers(core::draft_html(d)));
  EXPECT_EQ(parts[1]["type"], "text/html");
  EXPECT_EQ(parts[1]["text"], core::draft_html(d));
  EXPECT_EQ(parts[2]["type"], "image/png");
  EXPECT_EQ(parts[2]["disposition"], "inline");
  EXPECT_EQ(parts[2]["cid"], "<logo@x.test>");
  EXPECT_EQ(parts[2]["base64"], base64(binary_content(3000)));
  EXPECT_EQ(parts[3]["filename"], "Plan \xc3\xbc.pdf");
  EXPECT_EQ(parts[3]["disposition"], "attachment");
  EXPECT_EQ(parts[3]["base64"], base64(binary_content(70000)));
  EXPECT_EQ(parts[4]["filename"], "notes.txt");
  EXPECT_EQ(parts[4]["text"], "line one\nline two\n");
  // The invitation goes as 7-bit text with CR LF line ends, shown inline.
  EXPECT_EQ(parts[5]["type"], "text/calendar");
  EXPECT_EQ(parts[5]["params"]["method"], "REQUEST");
  EXPECT_EQ(parts[5]["disposition"], "inline");
  EXPECT_EQ(parts[5]["text"], kInvite);
  EXPECT_NE(m.text.find("Content-Type: multipart/mixed;\r\n boundary=\"Quillmarch-mixed-"), std::string::npos);
  EXPECT_NE(m.text.find("Content-Type: multipart/related; type=\"multipart/alternative\";\r\n boundary="),
            std::string::npos);
}

// The exact bytes of messages with attachments, as recorded in smtp/testdata/written/: Base64
// bodies of every length around a line's 57 bytes, invitations written as text, a header block
// far longer than the text parts, and text that quoted-printable triples.
TEST(OutgoingMessage, WrittenBytesMatchTheRecordedMessages) {
  struct Case {
    const char* file;
    core::Draft draft;
  };
  std::vector<Case> cases;
  cases.push_back({"rich.eml", rich_draft()});
  {
    auto d = draft("Plan and invitation");
    d.isPlainText = true;
    d.attachments = {attachment("reply.ics", "text/calendar; method=\"REPLY\"", kInvite),
                     attachment("a.pdf", "application/pdf", binary_content(400))};
    cases.push_back({"plain-invitation-and-pdf.eml", d});
    d.attachments.pop_back();
    cases.push_back({"plain-invitation-only.eml", d});
  }
  {
    auto d = draft("<p>Lengths</p>");
    for (const std::size_t n : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 171})
      d.attachments.push_back(attachment("b" + std::to_string(n) + ".bin", "application/octet-stream", binary_content(n)));
    d.attachments.push_back(attachment("pic.png", "image/png", binary_content(59), "pic@x.test"));
    cases.push_back({"base64-lengths.eml", d});
  }
  {
    auto d = draft("Many readers");
    d.isPlainText = true;
    for (int i = 0; i < 300; ++i) d.to.push_back({"Reader " + std::to_string(i), "reader" + std::to_string(i) + "@x.test"});
    d.attachments = {attachment("a.pdf", "application/pdf", binary_content(6000))};
    cases.push_back({"many-recipients.eml", d});
  }
  {
    std::string body;
    for (int i = 0; i < 400; ++i) body += "\xc3\xa9\xc3\xa8=\t ";
    auto d = draft("<p>" + body + "</p>");
    d.attachments = {attachment("a.txt", "text/plain", "x")};
    cases.push_back({"encoded-text.eml", d});
  }
  for (const auto& c : cases) {
    const auto path = core::source_dir() + "/smtp/testdata/written/" + c.file;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto m = compose_outgoing_message(c.draft, identity(), false, fixed_inputs());
    EXPECT_EQ(m.text.size(), recorded.size()) << c.file;
    EXPECT_TRUE(m.text == recorded) << c.file;
  }
}

// Base64 lines appended to text already there, with room reserved for them and without: the
// string then grows, to less than twice its size.
TEST(OutgoingMessage, Base64LinesAfterExistingText) {
  const std::string data = binary_content(300);
  std::string expected = base64(data);
  for (std::size_t at = 76; at < expected.size(); at += 78) expected.insert(at, "\r\n");
  const std::string head = std::string(1000, 'h') + "\r\n";
  for (const bool room : {true, false}) {
    std::string out = head;
    if (room) out.reserve(out.size() + base64_lines_size(data.size()));
    else out.shrink_to_fit();
    append_base64_lines(out, bytes(data));
    EXPECT_EQ(out, head + expected) << room;
  }
}

// The plain part shows a list as the person wrote it: one line per item, after its marker.
TEST(OutgoingMessage, PlainPartShowsListItems) {
  const auto m = compose_outgoing_message(
      draft("<div><b>Agenda</b></div><div><ul><li>first</li><li><b>second</b></li></ul><div>then</div></div>"
            "<ol><li>one</li><li>two</li></ol>"),
      identity(), false, fixed_inputs());
  std::string text = mime::parse_raw_message(m.text).text.value_or("");
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  EXPECT_EQ(text, "Agenda\n\n- first\n- second\n\nthen\n\n1. one\n2. two");
}

TEST(OutgoingMessage, BodyPlans) {
  struct Case {
    const char* name;
    bool plain;
    std::vector<core::DraftAttachment> attachments;
    std::vector<std::string> leaves;  // type/disposition/cid of each leaf, in order
  };
  const auto pic = attachment("pic.png", "image/png", "png", "pic@x");
  const auto pdf = attachment("a.pdf", "application/pdf", "pdf");
  const auto reply = attachment("reply.ics", "text/calendar; method=\"REPLY\"", kInvite);
  const auto no_method = attachment("cal.ics", "text/calendar", kInvite);
  const auto not_ascii = attachment("cal.ics", "text/calendar; method=REQUEST", "SUMMARY:Caf\xc3\xa9\n");
  const std::vector<Case> cases{
      {"html alone", false, {}, {"text/plain//", "text/html//"}},
      {"html, inline picture and pdf", false, {pic, pdf},
       {"text/plain//", "text/html//", "image/png/inline/<pic@x>", "application/pdf/attachment/"}},
      {"plain, the picture is a regular attachment", true, {pic},
       {"text/plain//", "image/png/attachment/"}},
      {"plain with only a reply invitation", true, {reply}, {"text/plain//", "text/calendar//"}},
      {"plain, invitation and pdf", true, {reply, pdf},
       {"text/plain//", "text/calendar/inline/", "application/pdf/attachment/"}},
      {"no method: Base64 attachment", true, {no_method}, {"text/plain//", "text/calendar/attachment/"}},
      {"not ASCII: Base64 attachment", false, {not_ascii},
       {"text/plain//", "text/html//", "text/calendar/attachment/"}},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    auto d = draft();
    d.isPlainText = c.plain;
    d.attachments = c.attachments;
    texts.push_back(compose_outgoing_message(d, identity(), false, fixed_inputs()).text);
  }
  const auto views = read_with_python(texts);
  ASSERT_EQ(views.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> leaves;
    for (const auto& p : views[i]["parts"])
      leaves.push_back(p["type"].get<std::string>() + "/" + (p["disposition"].is_null() ? "" : p["disposition"].get<std::string>()) +
                       "/" + (p["cid"].is_null() ? "" : p["cid"].get<std::string>()));
    EXPECT_EQ(leaves, cases[i].leaves) << cases[i].name;
    EXPECT_TRUE(views[i]["defects"].empty()) << cases[i].name << views[i]["defects"];
  }
  EXPECT_NE(texts[3].find("Content-Type: text/calendar; method=\"REPLY\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"),
            std::string::npos);
}

// Text from outside never makes a header line of its own, whatever it holds; what can't be
// written plainly is encoded, and every parser reads back what was meant.
TEST(OutgoingMessage, HostileValuesStayInTheirHeaders) {
  const std::string inject = "\r\nBcc: eve@evil.test\r\nX-Injected: yes\r\n";
  auto d = draft();
  d.subject = "Hello" + inject;
  d.to = {{"Bob" + inject, "bob@x.test" + inject}};
  d.cc = {{std::string(100 * 1024, 'n'), "carol@x.test"}};
  d.inReplyTo = "<p@x>" + inject;
  d.references = {"<r@x>" + inject};
  d.attachments = {attachment("../../etc/passwd\r\nX-Injected: yes", "text/plain\r\nX-Injected: yes", "x", "c\r\nid"),
                   attachment(std::string(100 * 1024, 'f') + ".txt", "text/plain", "y")};
  auto id = identity("Alex" + inject, "alex@x.test" + inject);
  id.replyTo = "r@x.test" + inject;
  const auto m = compose_outgoing_message(d, id, false, fixed_inputs());

  const auto body = compose_outgoing_message(draft(std::string(100 * 1024, 'b')), identity(), false, fixed_inputs()).text;
  const auto views = read_with_python({m.text, body});
  ASSERT_EQ(views.size(), 2u);
  const auto& v = views[0];
  EXPECT_EQ(v["raw_header_names"], (std::vector<std::string>{"From", "To", "Cc", "Subject", "Date", "Message-ID",
                                                             "MIME-Version", "In-Reply-To", "References", "Reply-To",
                                                             "Content-Type"}));
  EXPECT_EQ(m.text.find("\r\nX-Injected"), std::string::npos);
  EXPECT_EQ(m.text.find("\r\nBcc"), std::string::npos);
  // The line breaks are blanks in the subject and the file name: no reader shows them.
  EXPECT_EQ(v["headers"]["Subject"][0], "Hello Bcc: eve@evil.test X-Injected: yes ");
  // A name of one 100 KB word goes as encoded words, which Python's address reader joins with
  // a blank at each seam (RFC 2047 says to drop the white space between them; our reader does).
  ASSERT_EQ(v["addresses"]["Cc"].size(), 1u);
  EXPECT_EQ(v["addresses"]["Cc"][0][1], "carol@x.test");
  EXPECT_EQ(core::replace_all(v["addresses"]["Cc"][0][0].get<std::string>(), " ", ""), std::string(100 * 1024, 'n'));
  // The injected text is gone from the attachment's own header lines too.
  const auto& parts = v["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2]["filename"], "../../etc/passwd X-Injected: yes");
  EXPECT_EQ(parts[2]["cid"], "<cid>");
  EXPECT_EQ(parts[3]["filename"], std::string(100 * 1024, 'f') + ".txt");
  // The same names come out of our own reader as safe file names.
  const auto parsed = mime::parse_raw_message(m.text);
  ASSERT_EQ(parsed.attachments.size(), 2u);
  EXPECT_EQ(parsed.attachments[0].filename.find('/'), std::string::npos) << parsed.attachments[0].filename;

  // A 100 KB body line goes out in lines of at most 76 characters.
  EXPECT_EQ(views[1]["parts"][1]["text"], std::string(100 * 1024, 'b'));
  std::size_t longest = 0, start = 0;
  for (auto nl = body.find("\r\n"); nl != std::string::npos; nl = body.find("\r\n", start)) {
    longest = std::max(longest, nl - start);
    start = nl + 2;
  }
  EXPECT_LE(longest, 998u);
}

// Names and types with control characters in them (a line break pasted into a name, a
// mailto link's %0D%0A, a draft stored before those were cleaned) are written as one line of
// text: Python's reader takes every address back, with a blank where the controls were.
TEST(OutgoingMessage, ControlCharactersInNamesAndTypesAreDropped) {
  auto d = draft();
  d.subject = "Lunch";
  d.to = {{"Ann\r\nLee", "ann@x.test"}, {"Bo\xc2\x85" "b\x1b", "bob@x.test"}};
  d.cc = {{"Zo\xc3\xab\n", "zoe@x.test"}};
  d.attachments = {attachment("a.txt", "text/plain\r\n", "x")};
  const auto m = compose_outgoing_message(d, identity("Alex\nSmith"), false, fixed_inputs());
  const auto views = read_with_python({m.text});
  ASSERT_EQ(views.size(), 1u);
  const auto& headers = views[0]["headers"];
  EXPECT_EQ(headers["From"][0], "Alex Smith <alex@x.test>");
  EXPECT_EQ(headers["To"][0], "Ann Lee <ann@x.test>, Bo b <bob@x.test>");
  EXPECT_EQ(headers["Cc"][0], "Zo\xc3\xab <zoe@x.test>");
  EXPECT_TRUE(views[0]["defects"].empty()) << views[0]["defects"];
  ASSERT_EQ(views[0]["parts"].size(), 3u);
  EXPECT_EQ(views[0]["parts"][2]["type"], "text/plain");
}

// Words of `pattern` repeated to `size` bytes, never ending in a blank.
std::string name_of(std::string_view pattern, std::size_t size) {
  std::string out;
  while (out.size() < size) out += pattern;
  out.resize(size);
  while (out.back() == ' ' || out.back() == '\t') out.back() = 'z';
  return out;
}

// The header lines of a message, as written (not unfolded).
std::vector<std::string> header_lines(const std::string& text) {
  std::vector<std::string> out;
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  for (std::size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(head.substr(start, end - start));
  return out;
}

// Whatever stored the draft, no control character or direction override reaches a reader in
// the subject, a name or a file name, written plainly, as encoded words or in the extended
// parameter form: line breaks and tabs are blanks, the others are left out. Python's email
// package reads back what was meant.
TEST(OutgoingMessage, ReadersGetNoControlOrDirectionCharacterBack) {
  struct Case {
    std::string label, text, read;
  };
  const std::vector<Case> cases{
      {"CR LF and a header", "Hello\r\nX-Injected: yes", "Hello X-Injected: yes"},
      {"LF, CR and tab", "a\nb\rc\td", "a b c d"},
      {"a run of breaks", "a\r\n\r\n\tb", "a b"},
      {"NUL, BEL, ESC, DEL", std::string("a\x00" "b\x07" "c\x1b[0md\x7f" "e", 12), "abc[0mde"},
      {"NEL a break, CSI left out", "a\xc2\x85" "b\xc2\x9b" "c", "a bc"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a b c"},
      {"an override", "invoice\xe2\x80\xae" "fdp.exe", "invoicefdp.exe"},
      {"embeddings and isolates", "a\xe2\x80\xaa" "b\xe2\x80\xab" "c\xe2\x80\xac" "d\xe2\x80\xad" "e\xe2\x81\xa6" "f\xe2\x81\xa7" "g\xe2\x81\xa8" "h\xe2\x81\xa9" "i",
       "abcdefghi"},
      {"direction marks and joiners stay", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f 1\xe2\x80\x8d" "2",
       "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xe2\x80\x8f 1\xe2\x80\x8d" "2"},
  };
  const std::string umlaut = "Gr\xc3\xbc\xc3\x9f" "e ";  // puts the text into encoded words and extended values
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    auto d = draft();
    d.subject = c.text;
    d.to = {{c.text, "to@x.test"}};
    d.cc = {{umlaut + c.text, "cc@x.test"}};
    d.attachments = {attachment(c.text + ".txt", "text/plain", "x"), attachment(umlaut + c.text + ".pdf", "application/pdf", "y")};
    texts.push_back(compose_outgoing_message(d, identity(c.text), false, fixed_inputs()).text);
    auto encoded = d;
    encoded.subject = umlaut + c.text;
    texts.push_back(compose_outgoing_message(encoded, identity(umlaut + c.text), false, fixed_inputs()).text);
  }
  const auto views = read_with_python(texts);
  ASSERT_EQ(views.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& plain = views[2 * i];
    const auto& encoded = views[2 * i + 1];
    EXPECT_TRUE(plain["defects"].empty()) << c.label << plain["defects"];
    EXPECT_TRUE(encoded["defects"].empty()) << c.label << encoded["defects"];
    EXPECT_EQ(plain["headers"]["Subject"], nlohmann::json::array({c.read})) << c.label;
    EXPECT_EQ(encoded["headers"]["Subject"], nlohmann::json::array({umlaut + c.read})) << c.label;
    EXPECT_EQ(plain["addresses"]["From"][0][0], c.read) << c.label;
    EXPECT_EQ(encoded["addresses"]["From"][0][0], umlaut + c.read) << c.label;
    EXPECT_EQ(plain["addresses"]["To"][0][0], c.read) << c.label;
    EXPECT_EQ(plain["addresses"]["Cc"][0][0], umlaut + c.read) << c.label;
    const auto& parts = plain["parts"];
    ASSERT_EQ(parts.size(), 4u) << c.label;
    EXPECT_EQ(parts[2]["filename"], c.read + ".txt") << c.label;
    EXPECT_EQ(parts[2]["params"]["name"], c.read + ".txt") << c.label;
    EXPECT_EQ(parts[3]["filename"], umlaut + c.read + ".pdf") << c.label;
    EXPECT_EQ(parts[3]["params"]["name"], umlaut + c.read + ".pdf") << c.label;
  }
}

// A long name beside "From: ", "To: " and "Cc: " as encoded words: every line holding one
// within 76 characters, and the name read back whole. A file name shaped like an encoded word
// is read back as typed, never decoded into another name.
TEST(OutgoingMessage, EncodedWordLinesAndWordShapedFileNames) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "Zo\xc3\xab";
  const std::string shaped = "=?UTF-8?B?ZXZpbC5leGU=?=";  // "evil.exe" once decoded
  auto d = draft();
  d.to = {{name, "to@x.test"}, {"Bob", "b@x.test"}};
  d.cc = {{name, "cc@x.test"}};
  d.attachments = {attachment(shaped, "application/octet-stream", "x"), attachment("a " + shaped + ".pdf", "application/pdf", "y")};
  const auto m = compose_outgoing_message(d, identity(name, "alex@x.test"), false, fixed_inputs());
  for (const auto& line : header_lines(m.text))
    EXPECT_LE(line.size(), line.find("=?") == std::string::npos ? 78u : 76u) << line;
  const auto views = read_with_python({m.text});
  ASSERT_EQ(views.size(), 1u);
  const auto& v = views[0];
  EXPECT_TRUE(v["defects"].empty()) << v["defects"];
  // Python's address reader puts a blank at each seam between encoded words.
  const auto joined = [](const nlohmann::json& text) { return core::replace_all(text.get<std::string>(), " ", ""); };
  EXPECT_EQ(joined(v["addresses"]["From"][0][0]), name);
  EXPECT_EQ(joined(v["addresses"]["To"][0][0]), name);
  EXPECT_EQ(joined(v["addresses"]["Cc"][0][0]), name);
  const auto& parts = v["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2]["filename"], shaped);
  EXPECT_EQ(parts[2]["params"]["name"], shaped);
  EXPECT_EQ(parts[3]["filename"], "a " + shaped + ".pdf");
  EXPECT_EQ(parts[3]["params"]["name"], "a " + shaped + ".pdf");
}

// File names too long for a line of their own go in RFC 2231 continuations: every line of the
// message stays within 78 characters (76 with an encoded word), and Python's email package
// reads each name back whole, from the disposition and from the content type.
TEST(OutgoingMessage, LongFileNamesAreContinuedAndReadBackWhole) {
  std::string umlauts, emoji, words;
  for (int i = 0; i < 80; ++i) umlauts += "\xc3\xbc";
  for (int i = 0; i < 40; ++i) emoji += "\xf0\x9f\x93\x8e";
  for (int i = 0; i < 30; ++i) words += "Gr\xc3\xbc\xc3\x9f" "e ";
  const std::vector<std::string> names{umlauts + ".pdf", emoji + ".png", words + "=?UTF-8?B?ZXZpbC5leGU=?=.txt",
                                       "Quarterly report of the northern region, final version (approved by the board).pdf",
                                       std::string(2000, 'a') + "\xc3\xbc.bin"};
  auto d = draft();
  for (const auto& name : names) d.attachments.push_back(attachment(name, "application/octet-stream", "x"));
  const auto m = compose_outgoing_message(d, identity(), false, fixed_inputs());
  for (std::size_t start = 0, end; (end = m.text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const auto line = std::string_view(m.text).substr(start, end - start);
    EXPECT_LE(line.size(), line.find("=?") == std::string::npos ? 78u : 76u) << line;
  }
  const auto views = read_with_python({m.text});
  ASSERT_EQ(views.size(), 1u);
  const auto& v = views[0];
  EXPECT_TRUE(v["defects"].empty()) << v["defects"];
  const auto& parts = v["parts"];
  ASSERT_EQ(parts.size(), 2 + names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(parts[2 + i]["filename"], names[i]);
    EXPECT_EQ(parts[2 + i]["params"]["name"], names[i]);
  }
  // Our own reader too (the Sent copy is read with it), for the names its file-name rules keep
  // as they are (it takes out "?" and cuts a name at 200 characters).
  const auto ours = mime::parse_raw_message(m.text);
  ASSERT_EQ(ours.attachments.size(), names.size());
  for (const std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(ours.attachments[i].filename, names[i]);
}

// Long names in From, To (between two short mailboxes), Cc and the identity's Reply-To text:
// every header line stays within 78 characters, and our reader and Python's take the name
// back whole.
TEST(OutgoingMessage, LongNamesAreFoldedAndReadBackWhole) {
  struct Case {
    std::string label, name;
    std::string read;        // the name as a reader gives it back (tabs are blanks in a name)
    bool encoded = false;    // written as encoded words
  };
  std::vector<Case> cases;
  for (const std::size_t n : {100u, 1'000u, 100'000u, 1'000'000u}) {
    const auto atoms = name_of("Alex Smith-Jones O'Neil ", n);
    cases.push_back({"atoms " + std::to_string(n), atoms, atoms});
    const auto quoted = name_of("Smith, Alex (Sales) ", n);
    cases.push_back({"quoted " + std::to_string(n), quoted, quoted});
  }
  const std::string word = "Ann " + std::string(2000, 'x') + " Lee";
  cases.push_back({"a 2000-character word", word, word, true});
  const auto blanks = name_of("Ann  Lee   Kim ", 1000);
  cases.push_back({"runs of blanks", blanks, blanks});
  const std::string long_run = "Ann" + std::string(950, ' ') + "Lee";
  cases.push_back({"a run of 950 blanks", long_run, long_run, true});
  const auto tabs = name_of("Ann\tLee\t\tKim ", 1000);
  cases.push_back({"tabs", tabs, core::replace_all(core::replace_all(tabs, "\t\t", " "), "\t", " ")});

  mime::MimeLimits limits;
  limits.max_header_block_bytes = limits.max_address_field_bytes = 16u << 20;
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    auto d = draft();
    d.to = {{"Bob", "bob@x.test"}, {c.name, "long@x.test"}, {"Carol", "carol@x.test"}};
    d.cc = {{c.name, "cc@x.test"}};
    auto id = identity(c.name, "alex@x.test");
    if (!c.encoded) id.replyTo = "\"" + c.read + "\" <r@x.test>";  // written as the user typed it
    const auto m = compose_outgoing_message(d, id, false, fixed_inputs());
    EXPECT_EQ(m.text.capacity(), m.text.size()) << c.label;
    for (const auto& line : header_lines(m.text)) {
      ASSERT_LE(line.size(), 78u) << c.label << ": " << line.substr(0, 100);
      ASSERT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << c.label << ": a line of blanks";
    }
    const auto h = mime::parse_message_header(m.text.substr(0, m.text.find("\r\n\r\n") + 2), {},
                                              *core::instant_from_seconds(0), limits);
    EXPECT_TRUE(h.from.name == c.read) << c.label << ": " << h.from.name.substr(0, 100);
    ASSERT_EQ(h.to.size(), 3u) << c.label;
    EXPECT_EQ(h.to[0].name, "Bob");
    EXPECT_TRUE(h.to[1].name == c.read) << c.label << ": " << h.to[1].name.substr(0, 100);
    EXPECT_EQ(h.to[1].address, "long@x.test");
    EXPECT_EQ(h.to[2].name, "Carol");
    ASSERT_EQ(h.cc.size(), 1u) << c.label;
    EXPECT_TRUE(h.cc[0].name == c.read) << c.label << ": " << h.cc[0].name.substr(0, 100);
    if (!c.encoded) {
      ASSERT_TRUE(h.reply_to.has_value()) << c.label;
      EXPECT_TRUE(h.reply_to->name == c.read) << c.label << ": " << h.reply_to->name.substr(0, 100);
    }
    texts.push_back(m.text);
  }

  // Python reads a megabyte's name for seconds: it gets the names up to 100,000 bytes.
  std::vector<std::size_t> to_python;
  std::vector<std::string> python_texts;
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].name.size() <= 100'000) {
      to_python.push_back(i);
      python_texts.push_back(texts[i]);
    }
  const auto views = read_with_python(python_texts);
  ASSERT_EQ(views.size(), to_python.size());
  for (std::size_t k = 0; k < to_python.size(); ++k) {
    const auto& c = cases[to_python[k]];
    const auto& v = views[k];
    EXPECT_TRUE(v["defects"].empty()) << c.label << v["defects"];
    // Python's address reader puts a blank at each seam between encoded words (RFC 2047 says
    // the white space between them is dropped) and shortens runs of blanks decoded from them:
    // for a name written so, only its other characters are compared.
    auto python = [&](const nlohmann::json& name) {
      const auto text = name.get<std::string>();
      return c.encoded ? core::replace_all(text, " ", "") : text;
    };
    const std::string expected = c.encoded ? core::replace_all(c.read, " ", "") : c.read;
    const auto& a = v["addresses"];
    ASSERT_EQ(a["From"].size(), 1u) << c.label;
    EXPECT_TRUE(python(a["From"][0][0]) == expected) << c.label;
    EXPECT_EQ(a["From"][0][1], "alex@x.test");
    ASSERT_EQ(a["To"].size(), 3u) << c.label;
    EXPECT_EQ(a["To"][0], (std::vector<std::string>{"Bob", "bob@x.test"}));
    EXPECT_TRUE(python(a["To"][1][0]) == expected) << c.label;
    EXPECT_EQ(a["To"][1][1], "long@x.test");
    EXPECT_EQ(a["To"][2], (std::vector<std::string>{"Carol", "carol@x.test"}));
    EXPECT_TRUE(python(a["Cc"][0][0]) == expected) << c.label;
    if (!c.encoded) {
      EXPECT_TRUE(a["Reply-To"][0][0] == c.read) << c.label;
    }
  }
}

// The longest address that can be sent fits its header line, with a name and without, in
// every header that carries one.
TEST(OutgoingMessage, LongestAddressFitsItsLine) {
  const std::string longest = std::string(kLongestAddress - 7, 'a') + "@x.test";
  ASSERT_EQ(longest.size(), kLongestAddress);
  for (const std::string name : {"", "Alex Smith", "Smith, Alex", "Zo\xc3\xab"}) {
    auto d = draft();
    d.to = {{name, longest}, {name, longest}};
    d.cc = {{"", "c@x.test"}, {name, longest}};
    const auto m = compose_outgoing_message(d, identity(name, longest), false, fixed_inputs());
    for (const auto& line : header_lines(m.text)) EXPECT_LE(line.size(), 998u) << name << ": " << line.substr(0, 80);
  }
}

// The ids of the message answered: any sender picks its Message-ID. A line over 998
// characters is refused by strict servers and cut by others (Postfix breaks it inside the
// id, so the reply no longer threads); an id that can't stand on one line is left out, one
// that just can is kept. The bound is on the id as written, that is after control characters
// are taken out, and in bytes: an id whose raw text is longer but whose written form fits is
// kept whole (no line break from inside it reaches the header), a non-ASCII id counts its
// bytes, and an id at the bound placed after a fold in References still fits its line.
TEST(OutgoingMessage, AnsweredIdsTooLongForALineAreLeftOut) {
  const auto fill = [](std::string_view inner) { return "<" + std::string(inner) + "@x.test>"; };
  const std::string controls = fill("\x01\x02\x03" + std::string(kLongestMessageId - 9 - 3, 'c') + "\x7f\x1b\x04");
  const std::string controls_written = fill(std::string(kLongestMessageId - 9 - 3, 'c'));
  const std::string line_break = fill(std::string(400, 'l') + "\r\n" + std::string(kLongestMessageId - 9 - 400, 'l'));
  const std::string line_break_written = fill(std::string(kLongestMessageId - 9, 'l'));
  std::string blanks_inner;
  while (blanks_inner.size() + 2 <= kLongestMessageId - 9) blanks_inner += "b\t";
  blanks_inner.resize(kLongestMessageId - 9, 'b');
  const std::string blanks = fill(blanks_inner);
  std::string accents_inner;  // two bytes a character
  while (accents_inner.size() + 2 <= kLongestMessageId - 9) accents_inner += "\xc3\xa9";
  const std::string accents_fit = fill(accents_inner + std::string(kLongestMessageId - 9 - accents_inner.size(), 'e'));
  const std::string accents_over = fill(accents_inner + std::string(kLongestMessageId - 8 - accents_inner.size(), 'e'));
  const std::string longest = fill(std::string(kLongestMessageId - 9, 'k'));
  const std::string wide = fill(std::string(70, 'w'));
  const std::string too_long = fill(std::string(1500, 'm'));
  const std::string over = fill(std::string(kLongestMessageId - 8, 'o'));
  ASSERT_EQ(controls_written.size(), kLongestMessageId - 3);
  ASSERT_EQ(line_break_written.size(), kLongestMessageId);
  ASSERT_EQ(blanks.size(), kLongestMessageId);
  ASSERT_EQ(accents_fit.size(), kLongestMessageId);
  ASSERT_EQ(accents_over.size(), kLongestMessageId + 1);
  struct Case {
    std::string label;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::optional<std::string> want_in_reply_to, want_references;
  };
  const std::vector<Case> cases{
      {"an answered id of 1500 bytes", too_long, {"<a@x.test>", too_long}, std::nullopt, "<a@x.test>"},
      {"one byte over the line", over, {over, "<b@x.test>"}, std::nullopt, "<b@x.test>"},
      {"the longest id a line holds", longest, {"<a@x.test>", longest}, longest, "<a@x.test> " + longest},
      {"only ids too long", too_long, {too_long}, std::nullopt, std::nullopt},
      {"control characters past the bound, written within it", controls, {controls}, controls_written,
       controls_written},
      {"a line break inside, written at the bound", line_break, {line_break}, line_break_written, line_break_written},
      {"tabs inside, at the bound", blanks, {blanks}, blanks, blanks},
      {"non-ASCII at the bound in bytes", accents_fit, {accents_fit}, accents_fit, accents_fit},
      {"non-ASCII one byte over", accents_over, {"<a@x.test>", accents_over}, std::nullopt, "<a@x.test>"},
      {"the longest id after a fold", "<a@x.test>", {wide, longest, "<b@x.test>", longest}, "<a@x.test>",
       wide + " " + longest + " <b@x.test> " + longest},
  };
  for (const auto& c : cases) {
    auto d = draft();
    d.inReplyTo = c.in_reply_to;
    d.references = c.references;
    for (const bool server_copy : {false, true}) {
      const auto m = compose_outgoing_message(d, identity(), server_copy, fixed_inputs());
      for (const auto& line : header_lines(m.text))
        EXPECT_LE(line.size(), 998u) << c.label << ": " << line.substr(0, 40);
      std::optional<std::string> in_reply_to, references;
      for (const auto& [name, value] : header_block(m.text)) {
        if (name == "In-Reply-To") in_reply_to = value;
        if (name == "References") references = value;
      }
      EXPECT_EQ(in_reply_to, c.want_in_reply_to) << c.label;
      EXPECT_EQ(references, c.want_references) << c.label;
      EXPECT_EQ(m.text.capacity(), m.text.size()) << c.label;  // measured as written
    }
  }
}

TEST(OutgoingMessage, CalendarInvitationRules) {
  struct Case {
    std::string type, content;
    bool invitation;
  };
  const std::vector<Case> cases{
      {"text/calendar; method=REQUEST", kInvite, true},
      {"TEXT/CALENDAR ; Method=\"cancel\" ; charset=utf-8", kInvite, true},
      {"text/calendar; method=\"\"", kInvite, false},
      {"text/calendar; charset=utf-8", kInvite, false},
      {"application/ics; method=REQUEST", kInvite, false},
      {"text/calendar; method=REQUEST", "A\x01" "B\n", false},
      {"text/calendar; method=REQUEST", "\xff\n", false},
      {"text/calendar; method=REQUEST", std::string(998, 'x') + "\n", true},
      {"text/calendar; method=REQUEST", std::string(999, 'x') + "\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calendar_invitation_text(attachment("a.ics", c.type, c.content)).has_value(), c.invitation) << c.type;
  EXPECT_EQ(calendar_invitation_text(attachment("a.ics", "text/calendar; method=X", "a\r\nb\rc\nd")), "a\r\nb\r\nc\r\nd");
}

}  // namespace
}  // namespace qm::smtp

namespace qm::smtp {
namespace {

// The writer measures the message, reserves exactly that and writes it. libstdc++ gives a
// reserve above twice the old capacity exactly what was asked, and a string that has to grow
// at least doubles, so a written message whose capacity is not its size was measured wrong.
TEST(OutgoingMessage, HostileShapesAreMeasuredExactly) {
  struct Case {
    std::string name;
    core::Draft draft;
    bool server_copy = false;
  };
  std::vector<Case> cases;
  const std::string mb_ascii(1 << 20, 'n');
  std::string mb_utf8;
  while (mb_utf8.size() < (1u << 20)) mb_utf8 += "\xc3\xa9\xe2\x82\xac \xf0\x9f\x98\x80";
  cases.push_back({"empty body", draft("")});
  {
    auto d = draft("");
    d.isPlainText = true;
    cases.push_back({"empty plain body", d});
  }
  for (const std::string* s : std::array<const std::string*, 2>{&mb_ascii, &mb_utf8}) {
    auto d = draft();
    d.subject = *s;
    cases.push_back({"1 MB subject", d});
    d = draft();
    d.attachments = {attachment(*s, "application/octet-stream", "x")};
    cases.push_back({"1 MB file name", d});
    d = draft();
    d.to = {{*s, "bob@x.test"}};
    d.cc = {{"c", *s + "@x.test"}};
    cases.push_back({"1 MB names", d});
    d = draft();
    d.inReplyTo = "<" + *s + ">";
    d.references = {"<" + *s + ">", "<a@b>"};
    cases.push_back({"1 MB ids", d});
    d = draft();
    d.attachments = {attachment("a", *s, "x")};
    cases.push_back({"1 MB type", d});
  }
  {
    auto d = draft();
    for (int i = 0; i < 5000; ++i) {
      d.to.push_back({"R\xc3\xa9" "ader \"" + std::to_string(i) + "\", \xe2\x82\xac", "r" + std::to_string(i) + "@x.test"});
      d.cc.push_back({"", "c" + std::to_string(i) + "@\xc3\xa9.test"});
      d.references.push_back("<ref" + std::to_string(i) + "@x.test>");
    }
    cases.push_back({"5000 recipients", d});
  }
  {
    std::string line;
    for (int i = 0; i < 10000; ++i) line += (i % 7 == 0) ? "\xc3\xa9" : (i % 11 == 0 ? "=" : "a");
    auto d = draft("<p>" + line + "</p><pre>" + line + "</pre>");
    cases.push_back({"10000-character lines", d});
  }
  {
    std::string qp;
    for (const char* piece : {"trail   \r\n", "tab\t\n", "eq=\n", "=\r", "lone\rcr", std::string_view("nul\0x", 5).data(),
                              " \r\n\r\n", "\t", "=", " "})
      qp += piece;
    qp += std::string("a\0b\0", 4);
    for (int w = 70; w < 80; ++w) qp += std::string(static_cast<std::size_t>(w), 'w') + " \n" + std::string(static_cast<std::size_t>(w), 'w') + "=\n";
    for (const bool plain : {false, true}) {
      auto d = draft(plain ? qp : "<pre>" + qp + "</pre>");
      d.isPlainText = plain;
      cases.push_back({"quoted-printable edges", d});
    }
  }
  {
    auto d = draft();
    d.attachments.push_back(attachment("", "", ""));
    d.attachments.push_back(attachment("empty.bin", "application/octet-stream", ""));
    cases.push_back({"empty attachments", d});
  }
  {
    // Around 57-byte lines, and messages around the 2 MiB pages.
    auto d = draft();
    for (std::size_t n = 0; n <= 3 * 57 + 2; ++n)
      d.attachments.push_back(attachment("b" + std::to_string(n), "application/octet-stream", binary_content(n)));
    cases.push_back({"every length to three lines", d});
    for (const std::size_t target : {std::size_t{2} << 20, std::size_t{4} << 20}) {
      const std::size_t n = target / 78 * 57;
      for (const std::size_t m : {n - 58, n - 57, n - 1, n, n + 1, n + 57, n + 58}) {
        auto e = draft();
        e.attachments = {attachment("big.bin", "application/octet-stream", binary_content(m))};
        cases.push_back({"around 2 MiB pages " + std::to_string(m), e});
      }
    }
  }
  {
    auto d = draft();
    d.isPlainText = true;
    d.attachments = {attachment("i.ics", "text/calendar; method=REQUEST", kInvite + std::string(900, 'x') + "\r\n\r")};
    cases.push_back({"plain invitation", d});
    d.isPlainText = false;
    cases.push_back({"html invitation", d});
    d.attachments.push_back(attachment("25mb.bin", "application/octet-stream", binary_content(25u << 20), "c@x"));
    cases.push_back({"invitation and 25 MB", d, true});
  }
  for (const auto& c : cases) {
    for (const bool copy : {c.server_copy, true}) {
      auto id = identity(c.name.size() > 3 ? "\xc3\xa9 " + c.name : "", "alex@x.test");
      id.replyTo = "\xc3\xa9 <r@x.test>";
      const auto m = compose_outgoing_message(c.draft, id, copy, fixed_inputs());
      EXPECT_EQ(m.text.capacity(), m.text.size()) << c.name;
      EXPECT_EQ(m.text.find('\0'), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::smtp
