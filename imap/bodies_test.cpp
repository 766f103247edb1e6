// Body structures, chosen parts, whole messages and attachments against the scripted server.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Signing in uses up the tags a1 to a3, so SELECT goes out as a4 and `rest` has to start at a5. A
// test built on this script calls select_folder("INBOX") before the operation it is about;
// otherwise its first command would meet the SELECT line of the script and the tags would no
// longer fit.
Script selected(Script rest) { return signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")} + rest; }

// An IMAP literal announces its length in bytes, then a line break, then the bytes as they are:
// "one" becomes {3}, CRLF, one. It can therefore carry line breaks and quotes that a quoted string
// can't. Responses holding one go through send_raw here and bring their own final CRLF.
std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// plain and HTML (1.1, 1.2), a PDF attachment (2), an inline picture with a content id (3).
const std::string kMixed =
    "(((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL)(\"TEXT\" \"HTML\" (\"CHARSET\" "
    "\"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 14 1 NIL NIL NIL) \"ALTERNATIVE\")(\"APPLICATION\" \"PDF\" (\"NAME\" "
    "\"r.pdf\") NIL NIL \"BASE64\" 8 NIL (\"ATTACHMENT\" (\"FILENAME\" \"r.pdf\")) NIL)(\"IMAGE\" \"PNG\" NIL "
    "\"<pic@x>\" NIL \"BASE64\" 51200 NIL (\"INLINE\" (\"FILENAME\" \"p.png\")) NIL) \"MIXED\")";

// A missing text prints as "-", so it can be told from one that is present but empty. An
// attachment shows its data only when the client downloaded it, which is how the expectations tell
// a picture that was fetched from a file left on the server: "[2 r.pdf]" against "[3 p.png inline
// data=PNG]".
std::string shown(const mime::FetchedMessage& m) {
  std::string out = "text=" + m.text.value_or("-") + " html=" + m.html.value_or("-");
  for (const auto& a : m.attachments)
    out += " [" + a.section + " " + a.filename + (a.is_inline ? " inline" : "") + (a.data ? " data=" + *a.data : "") + "]";
  return out;
}
// Failures become their display text, so a case can name a result or an error in the same
// `expected` string.
std::string shown(const std::expected<mime::FetchedMessage, ImapError>& r) {
  return r ? shown(*r) : imap_error_display(r.error());
}
std::string shown(const std::expected<std::string, ImapError>& r) { return r ? *r : imap_error_display(r.error()); }

// Three outcomes have to stay apart here: the server said nothing about the message (gone), it
// answered without a structure that can be used (unusable), or there are parts. For parts, the
// section numbers show how the nesting was counted.
std::string shown(const std::expected<BodyStructureAnswer, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  if (std::holds_alternative<BodyStructureAnswer::Gone>(r->value)) return "gone";
  if (std::holds_alternative<BodyStructureAnswer::Unusable>(r->value)) return "unusable";
  std::string out = "parts";
  for (const auto& p : std::get<BodyStructureAnswer::Parts>(r->value).parts) out += " " + p.section + ":" + p.mime_type;
  return out;
}

TEST(BodyStructure, Answers) {
  struct Case {
    const char* name;
    // One script serves one connection, in order. A case with two scripts therefore expects the
    // client to connect a second time.
    std::vector<Script> scripts;  // INBOX is selected on the first connection beforehand
    std::string expected;
  };
  const auto ask = expect("a5 UID FETCH 42 (UID BODYSTRUCTURE)");
  // The rejected structure has no "a5 OK" after it: the reader fails in the middle of the
  // response, and the result must still be "unusable" rather than an error. In the case of the
  // first answer, a FETCH with flags alone comes before one with a good structure for the same
  // UID; the later one is ignored, so the result is "unusable" and not "parts 1:text/plain". An
  // answer for UID 7 doesn't count as one for UID 42.
  const std::vector<Case> cases = {
      {"no answer for the UID", {selected({ask, send("a5 OK")})}, "gone"},
      {"only an answer for another message", {selected({ask, send("* 3 FETCH (UID 7 FLAGS (\\Seen))"), send("a5 OK")})},
       "gone"},
      {"the first answer for the UID decides alone",
       {selected({ask, send("* 3 FETCH (UID 42 FLAGS (\\Seen))"),
                  send("* 3 FETCH (UID 42 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1))"),
                  send("a5 OK")})},
       "unusable"},
      {"a single part is section 1",
       {selected({ask, send("* 3 FETCH (UID 42 BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1))"),
                  send("a5 OK")})},
       "parts 1:text/plain"},
      {"nested parts", {selected({ask, send("* 3 FETCH (UID 42 BODYSTRUCTURE " + kMixed + ")"), send("a5 OK")})},
       "parts 1.1:text/plain 1.2:text/html 2:application/pdf 3:image/png"},
      {"a structure the reader rejects", {selected({ask, send("* 3 FETCH (UID 42 BODYSTRUCTURE (\x01))")})}, "unusable"},
      {"a drop on a connection that was open before is a lost connection",
       {selected({ask, close()}), selected({ask, close()})},
       "unusable"},  // retried by the frame; the second drop is on a new connection
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), c.scripts);
    auto client = rig.client(server.port());
    // This uses up the a4 SELECT of the first script. ASSERT ends the test here, because without a
    // selected folder the results below would say nothing about body structures.
    ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value()) << c.name;
    auto r = rig.run(client->run_operation<BodyStructureAnswer>(
        RetryRule::read, false, [&](ImapSession& s) -> asio::awaitable<std::expected<BodyStructureAnswer, SessionFailure>> {
          // On the first connection INBOX is selected already and this must send nothing, as the
          // script goes straight on to a5. After a reconnect the new session has no folder, and
          // this call sends the SELECT that the second script waits for.
          if (auto sel = co_await client->ensure_folder_selected(s); !sel) co_return std::unexpected(sel.error());
          co_return co_await client->fetch_body_structure(s, 42);
        }));
    EXPECT_EQ(shown(r), c.expected) << c.name;
    // The right result isn't enough: a command that differs from the script must fail the test
    // too, even when the client gets over it.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// Asks for five sections in one command and gets more back than it may keep. "TEXT" and the empty
// section (the whole message) are requested and answered but are no numbered part paths, 3 is NIL,
// 3.MIME was not asked for, and the second response belongs to UID 8. What remains is 1 and 2.1,
// the latter although its answer carries the partial origin <0>.
TEST(FetchSections, OneCommandAndOnlyPlainPartPaths) {
  ClientRig rig;
  FakeImapServer server(
      rig.rt.executor(),
      {selected({expect("a5 UID FETCH 7 (UID BODY.PEEK[1] BODY.PEEK[2.1] BODY.PEEK[TEXT] BODY.PEEK[] BODY.PEEK[3])"),
                 send_raw("* 1 FETCH (UID 7 BODY[1] " + literal("one") + " BODY[2.1]<0> \"two\" BODY[TEXT] \"t\" "
                          "BODY[] \"all\" BODY[3] NIL BODY[3.MIME] \"mime\")\r\n"),
                 send("* 2 FETCH (UID 8 BODY[1] \"other message\")"), send("a5 OK")})});
  auto client = rig.client(server.port());
  ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  auto r = rig.run(client->run_operation<mime::PartContents>(RetryRule::read, false, [&](ImapSession& s) {
    // The sections appear in the command in the order given here. BODY.PEEK instead of BODY keeps
    // the server from setting \Seen as a side effect of the download.
    return client->fetch_sections(s, 7, {"1", "2.1", "TEXT", "", "3"});
  }));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (mime::PartContents{{"1", "one"}, {"2.1", "two"}}));
  // Nothing asked for: nothing sent.
  auto none = rig.run(client->run_operation<mime::PartContents>(
      RetryRule::read, false, [&](ImapSession& s) { return client->fetch_sections(s, 7, {}); }));
  // An empty request is a success with an empty map. The script has no line after a5, so a command
  // sent for it would have nothing to match.
  EXPECT_EQ(none, mime::PartContents{});
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// Follows fetch_message through its two steps: first the body structure, then one fetch for what
// the structure says is needed. Without a usable structure the second step asks for the whole
// message, and a message the server no longer answers for ends in the "no longer on the server"
// error, whichever of the two steps finds out.
TEST(FetchMessage, DownloadsOnlyWhatTheReadingViewNeeds) {
  struct Case {
    const char* name;
    Script conversation;  // after INBOX was selected
    std::string expected;
  };
  // What the whole-message case downloads: a plain text and a PDF whose base64 decodes to the four
  // bytes %PDF. The local parse has to number the attachment 2, the same section the server would
  // use for it.
  const std::string raw =
      "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--\r\n";
  // In the first case the PDF is announced with 8 encoded bytes, so <0.8> covers it completely; it
  // is asked for last although its section number is lower than the picture's. The texts and the
  // picture arrive decoded: "=3D" turns into "=" and "UE5H" into "PNG". In the last case "(UID 9)"
  // still counts as an answer, one without a structure, so the whole message is tried, and only
  // the silence after a6 means that the message is gone.
  const std::vector<Case> cases = {
      {"texts, the small inline picture and the attachment's base64 (for its size) in one fetch, in the "
       "plan's order",
       {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"), send("* 1 FETCH (UID 9 BODYSTRUCTURE " + kMixed + ")"),
        send("a5 OK"), expect("a6 UID FETCH 9 (UID BODY.PEEK[1.1] BODY.PEEK[1.2] BODY.PEEK[3] BODY.PEEK[2]<0.8>)"),
        send("* 1 FETCH (UID 9 BODY[1.1] \"Hello\" BODY[1.2] \"<p>Hi=3D</p>\" BODY[3] \"UE5H\" BODY[2]<0> "
             "\"JVBERg==\")"),
        send("a6 OK")},
       "text=Hello html=<p>Hi=</p> [2 r.pdf] [3 p.png inline data=PNG]"},
      {"only attachments: their base64 alone, for its size",
       {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"),
        send("* 1 FETCH (UID 9 BODYSTRUCTURE (\"APPLICATION\" \"ZIP\" NIL NIL NIL \"BASE64\" 10 NIL "
             "(\"ATTACHMENT\" (\"FILENAME\" \"a.zip\")) NIL))"),
        send("a5 OK"), expect("a6 UID FETCH 9 (UID BODY.PEEK[1]<0.10>)"),
        send_raw("* 1 FETCH (UID 9 BODY[1]<0> " + literal("UEsDBA==\r\n") + ")\r\n"), send("a6 OK")},
       "text=- html=- [1 a.zip]"},
      {"an unusable structure: the whole message, taken apart here",
       {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"), send("* 1 FETCH (UID 9 FLAGS ())"), send("a5 OK"),
        expect("a6 UID FETCH 9 (UID BODY.PEEK[])"),
        // a flag update for the same message comes first; the message is not "gone" for it
        send("* 1 FETCH (UID 9 FLAGS (\\Seen))"), send_raw("* 1 FETCH (UID 9 BODY[] " + literal(raw) + ")\r\n"),
        send("a6 OK")},
       "text=Hello html=- [2 r.pdf]"},
      {"an expunged message", {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"), send("a5 OK")},
       "The message is no longer on the server."},
      {"expunged between the two fetches",
       {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"), send("* 1 FETCH (UID 9)"), send("a5 OK"),
        expect("a6 UID FETCH 9 (UID BODY.PEEK[])"), send("a6 OK")},
       "The message is no longer on the server."},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {selected(c.conversation)});
    auto client = rig.client(server.port());
    ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value()) << c.name;
    // The folder is the one already selected, so no second SELECT may appear before a5.
    EXPECT_EQ(shown(rig.run(client->fetch_message(9, "INBOX"))), c.expected) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// An attachment left on the server shows its file's size to the byte: its base64 text's first
// and last bytes are asked for with the texts (the whole text when it is short), which give its
// line length and padding. A server that refuses those pieces is asked for the texts alone, and
// the sizes are foreseen from the encoded ones, one byte off at worst.
TEST(FetchMessage, AttachmentSizesToTheByteFromTheirEnds) {
  // A 37-byte file: 52 characters ending in "==" and a line break (54 bytes). A 3,000,000-byte
  // file in lines of 76 characters: 4,105,264 bytes, ending in 44 characters and a line break.
  const std::string small = core::base64_encode(std::string(37, 'x')) + "\r\n";
  std::string big_head;
  {
    // 300 bytes "y" make 400 characters of base64, more than enough for the first 100 bytes of the
    // encoded file: a full line of 76, its line break of 2 and 22 characters of the next line.
    const std::string encoded = core::base64_encode(std::string(300, 'y'));
    big_head = encoded.substr(0, 76) + "\r\n" + encoded.substr(76, 22);
  }
  // Six characters and the two bytes of the line break. No "=" before the break tells the client
  // that the last group is full, as it must be for 3,000,000 bytes, which divide by three.
  const std::string big_tail = "l5eXl5\r\n";  // the last 8 bytes: "eXl5" repeated, a line break
  // The encoded sizes given here drive the requests: 54 for part 2 and 4105264 for part 4. Part 3
  // is 7BIT, so its 12 bytes are the file's size already and nothing of it is fetched.
  const std::string structure =
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 5 1 NIL NIL NIL)(\"APPLICATION\" \"PDF\" "
      "NIL NIL NIL \"BASE64\" 54 NIL (\"ATTACHMENT\" (\"FILENAME\" \"r.pdf\")) NIL)(\"TEXT\" \"CSV\" NIL NIL NIL "
      "\"7BIT\" 12 1 NIL (\"ATTACHMENT\" (\"FILENAME\" \"t.csv\")) NIL)(\"APPLICATION\" \"ZIP\" NIL NIL NIL "
      "\"BASE64\" 4105264 NIL (\"ATTACHMENT\" (\"FILENAME\" \"b.zip\")) NIL) \"MIXED\")";
  const Script ask_structure = {expect("a5 UID FETCH 9 (UID BODYSTRUCTURE)"),
                                send("* 1 FETCH (UID 9 BODYSTRUCTURE " + structure + ")"), send("a5 OK")};
  // Part 2 is short enough to be asked for whole, as <0.54>. Part 4 is asked for by its first 100
  // bytes and its last 8, which start at 4105264 - 8 = 4105256.
  const std::string with_ends = "a6 UID FETCH 9 (UID BODY.PEEK[1] BODY.PEEK[2]<0.54> BODY.PEEK[4]<0.100> "
                                "BODY.PEEK[4]<4105256.8>)";
  struct Case {
    const char* name;
    Script conversation;  // after the body structure
    std::string sizes;
  };
  // With its ends known, part 2 has 54 - 2 = 52 characters, 13 groups of four or 39 bytes, less 2
  // for "==": 37. Foreseen from the encoded size alone the results are 38 and 2999999. In the last
  // case "short" stands where 54 bytes were due, and the tail of part 4 is four characters without
  // a line break instead of eight bytes; such pieces must lead to the foreseen sizes, not to wrong
  // exact ones.
  const std::vector<Case> cases = {
      {"the ends with the texts",
       {expect(with_ends),
        send_raw("* 1 FETCH (UID 9 BODY[1] \"Hello\" BODY[2]<0> " + literal(small) + " BODY[4]<0> " +
                 literal(big_head) + " BODY[4]<4105256> " + literal(big_tail) + ")\r\n"),
        send("a6 OK")},
       "2:37 3:12 4:3000000"},
      {"the pieces refused: the texts alone, the sizes foreseen",
       {expect(with_ends), send("a6 BAD no partial fetches here"), expect("a7 UID FETCH 9 (UID BODY.PEEK[1])"),
        send("* 1 FETCH (UID 9 BODY[1] \"Hello\")"), send("a7 OK")},
       "2:38 3:12 4:2999999"},
      {"ends that aren't base64 in lines: foreseen",
       {expect(with_ends),
        send_raw("* 1 FETCH (UID 9 BODY[1] \"Hello\" BODY[2]<0> \"short\" BODY[4]<0> " + literal(big_head) +
                 " BODY[4]<4105256> \"QUFB\")\r\n"),
        send("a6 OK")},
       "2:38 3:12 4:2999999"},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {selected(ask_structure + c.conversation)});
    auto client = rig.client(server.port());
    ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value()) << c.name;
    auto fetched = rig.run(client->fetch_message(9, "INBOX"));
    ASSERT_TRUE(fetched.has_value()) << c.name << ": " << imap_error_display(fetched.error());
    // The text has to arrive in each case: a refused or odd size request may cost precision, but
    // not the message.
    EXPECT_EQ(fetched->text, "Hello") << c.name;
    std::string sizes;
    for (const auto& a : fetched->attachments) sizes += (sizes.empty() ? "" : " ") + a.section + ":" + std::to_string(a.size);
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

TEST(FetchAttachment, BySectionNumber) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<Script> scripts;  // the first one after the sign-in
    std::string expected;
  };
  // The outermost parentheses are left out and added in `open`. The leaves are 1 (text), 2.1.1
  // (quoted-printable), 2.1.2 (8bit) and 2.2 (base64); 2 and 2.1 are multiparts and can't be
  // fetched as attachments.
  const std::string structure =
      "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1 NIL NIL NIL)(((\"TEXT\" \"PLAIN\" NIL NIL NIL "
      "\"QUOTED-PRINTABLE\" 9 1 NIL NIL NIL)(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"8BIT\" 3 NIL NIL NIL) "
      "\"MIXED\")(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 8 NIL NIL NIL) \"MIXED\") \"MIXED\"";
  // No folder is selected beforehand in this test, so fetch_attachment selects "Archive" itself as
  // a4 and reads the structure as a5, from which it learns the transfer encoding of the section.
  const auto open = Script{expect("a4 SELECT \"Archive\""), send("a4 OK [UIDNEXT 1]"), expect("a5 UID FETCH 812 (UID BODYSTRUCTURE)"),
                           send("* 1 FETCH (UID 812 BODYSTRUCTURE (" + structure + "))"), send("a5 OK")};
  const std::string raw =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nna=EFve\r\n--b--\r\n";
  // Where the section is not among the leaves, the script ends after the structure: the client
  // must give up without another fetch. A single section loses its transfer encoding but keeps its
  // charset, so "caf=E9" stays the byte E9. The rejected structure is cut short and has no
  // completion, so that connection can't be used further and the whole message is fetched on a
  // second one.
  const std::vector<Case> cases = {
      {"a base64 part", "2.2",
       {signed_in() + open +
        Script{expect("a6 UID FETCH 812 (UID BODY.PEEK[2.2])"), send("* 1 FETCH (UID 812 BODY[2.2] \"JVBERg==\")"),
               send("a6 OK")}},
       "%PDF"},
      {"quoted-printable, no charset conversion", "2.1.1",
       {signed_in() + open +
        Script{expect("a6 UID FETCH 812 (UID BODY.PEEK[2.1.1])"), send("* 1 FETCH (UID 812 BODY[2.1.1] \"caf=E9\")"),
               send("a6 OK")}},
       "caf\xe9"},
      {"8bit as sent", "2.1.2",
       {signed_in() + open +
        Script{expect("a6 UID FETCH 812 (UID BODY.PEEK[2.1.2])"), send("* 1 FETCH (UID 812 BODY[2.1.2] \"a=b\")"),
               send("a6 OK")}},
       "a=b"},
      {"a section the message does not have", "3", {signed_in() + open}, "The attachment is no longer on the server."},
      {"a section is matched whole: 2.1 is no leaf here", "2.1", {signed_in() + open},
       "The attachment is no longer on the server."},
      {"not sent back", "1",
       {signed_in() + open + Script{expect("a6 UID FETCH 812 (UID BODY.PEEK[1])"), send("a6 OK")}},
       "The attachment is no longer on the server."},
      {"expunged", "1",
       {signed_in() + Script{expect("a4 SELECT \"Archive\""), send("a4 OK [UIDNEXT 1]"),
                             expect("a5 UID FETCH 812 (UID BODYSTRUCTURE)"), send("a5 OK")}},
       "The attachment is no longer on the server."},
      {"a structure the reader rejects: the whole message on a new connection", "2",
       {signed_in() + Script{expect("a4 SELECT \"Archive\""), send("a4 OK [UIDNEXT 1]"),
                             expect("a5 UID FETCH 812 (UID BODYSTRUCTURE)"), send("* 1 FETCH (UID 812 BODYSTRUCTURE ((\x01)")},
        signed_in() + Script{expect("a4 SELECT \"Archive\""), send("a4 OK [UIDNEXT 1]"), expect("a5 UID FETCH 812 (UID BODY.PEEK[])"),
                             send_raw("* 1 FETCH (UID 812 BODY[] " + literal(raw) + ")\r\n"), send("a5 OK")}},
       "na\xc3\xafve"},  // decoded and converted to UTF-8 by the local parse
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), c.scripts);
    auto client = rig.client(server.port());
    EXPECT_EQ(shown(rig.run(client->fetch_attachment(812, "Archive", c.section))), c.expected) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
