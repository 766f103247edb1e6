// Fetching headers and flags against the scripted server: the commands chosen, answers the
// server volunteers, and the fall-backs for answers that cannot be read.
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

const std::string kFull = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
const std::string kBare = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
const std::string kWithPdf =
    "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL)(\"APPLICATION\" "
    "\"PDF\" (\"NAME\" \"r.pdf\") NIL NIL \"BASE64\" 100 NIL (\"ATTACHMENT\" (\"FILENAME\" \"report.pdf\")) NIL) "
    "\"MIXED\") ";

// One FETCH answer with a header block (and a body structure with a PDF when `structure`).
Step answer(std::uint32_t seq, std::uint32_t uid, const std::string& subject, bool structure = true) {
  const std::string header = "From: Bob <bob@example.com>\r\nSubject: " + subject + "\r\nMessage-ID: <m" +
                             std::to_string(uid) + "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n";
  return send_raw("* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
                  " FLAGS (\\Seen) INTERNALDATE \"04-Mar-2024 10:00:00 +0000\" RFC822.SIZE 321 " +
                  (structure ? kWithPdf : "") + "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header +
                  ")\r\n");
}
Step uid_only(std::uint32_t seq, std::uint32_t uid) {
  return send("* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS ())");
}
// An answer the reader cannot parse (a control byte where a value belongs).
Step unreadable(std::uint32_t seq) { return send("* " + std::to_string(seq) + " FETCH (UID \x01)"); }

std::string shown(const std::expected<std::vector<mime::MessageHeader>, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  std::string out;
  for (const auto& h : *r) {
    out += (out.empty() ? "" : ", ") + std::to_string(h.uid) + ":" + h.subject;
    for (const auto& a : h.attachment_names) out += "+" + a;
    if (h.from.name == "Unknown sender") out += "(unknown sender)";
  }
  return out;
}

// A session with INBOX selected (tags a1 to a4), then `rest`.
Script selected(Script rest) { return signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]")} + rest; }
Script reselected(Script rest) { return selected(std::move(rest)); }

struct Run {
  std::string result;
  std::vector<std::string> problems;
  std::size_t connections;
};

template <class Op>
Run run_selected(std::vector<Script> scripts, Op op) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), std::move(scripts));
  auto client = rig.client(server.port());
  EXPECT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  Run out{shown(rig.run(op(*client))), server.problems(), server.connections()};
  return out;
}

// A batch large enough to be read on several threads keeps the server's order, one header per
// answer, each with its own subject and attachment.
TEST(FetchHeaders, LargeBatchKeepsOrderAndEveryHeader) {
  constexpr std::uint32_t n = 1500;
  Script script{expect("a5 FETCH 1:1500 " + kFull)};
  std::string want;
  for (std::uint32_t seq = 1; seq <= n; ++seq) {
    const std::uint32_t uid = 3 * seq + (seq % 7);
    script.push_back(answer(seq, uid, "subject " + std::to_string(seq), seq % 2 == 0));
    want += (want.empty() ? "" : ", ") + std::to_string(uid) + ":subject " + std::to_string(seq) +
            (seq % 2 == 0 ? "+report.pdf" : "");
  }
  script.push_back(send("a5 OK"));
  auto r = run_selected({selected(script)}, [](ImapClient& c) { return c.fetch_newest_headers(n, n); });
  EXPECT_EQ(r.result, want);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

TEST(FetchHeaders, NewestRangeAndAnswersTheServerVolunteers) {
  {  // nothing to fetch: no lock, no connection
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {});
    auto client = rig.client(server.port());
    EXPECT_EQ(shown(rig.run(client->fetch_newest_headers(0, 10))), "");
    EXPECT_EQ(shown(rig.run(client->fetch_newest_headers(10, 0))), "");
    EXPECT_EQ(server.connections(), 0u);
  }
  // Fewer messages than asked for: all of them.
  auto r = run_selected({selected({expect("a5 FETCH 1:2 " + kFull), answer(1, 7, "one"), send("a5 OK")})},
                        [](ImapClient& c) { return c.fetch_newest_headers(50, 2); });
  EXPECT_EQ(r.result, "7:one+report.pdf");
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  r = run_selected({selected({expect("a5 FETCH 701:1200 " + kFull), send("a5 OK")})},
                   [](ImapClient& c) { return c.fetch_newest_headers(500, 1200); });
  EXPECT_EQ(r.problems, std::vector<std::string>{});

  // Another client changes flags meanwhile: its updates carry UIDs but no header, or lie
  // outside the range; none of them may become a header of its own.
  r = run_selected({selected({expect("a5 FETCH 1:2 " + kFull), answer(1, 10, "first"),
                              send("* 2 FETCH (UID 11 FLAGS (\\Flagged))"), send("* 5 EXISTS"), answer(2, 11, "second"),
                              send("* 5 FETCH (FLAGS (\\Seen))"), send("* 4 FETCH (UID 30 FLAGS (\\Seen))"),
                              answer(4, 30, "outside the range"), send("a5 OK")})},
                   [](ImapClient& c) { return c.fetch_newest_headers(2, 2); });
  EXPECT_EQ(r.result, "10:first+report.pdf, 11:second+report.pdf");
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

TEST(FetchHeaders, UnreadableAnswersFallBackMessageByMessage) {
  auto r = run_selected(
      {selected({expect("a5 FETCH 1:4 " + kFull), unreadable(1)}),
       // The fall-back: UIDs only, then each message alone.
       reselected({expect("a5 FETCH 1:4 (UID FLAGS)"), uid_only(1, 5), uid_only(2, 6), uid_only(2, 6),
                   send("* 9 FETCH (UID 40 FLAGS ())"), uid_only(3, 7), uid_only(4, 8), send("a5 OK"),
                   expect("a6 UID FETCH 5 " + kFull), answer(1, 5, "fine"), send("a6 OK"),
                   expect("a7 UID FETCH 6 " + kFull), unreadable(2)}),
       // The structure of 6 breaks the reader: its header comes without it.
       reselected({expect("a5 UID FETCH 6 " + kBare), answer(2, 6, "no structure", false), send("a5 OK"),
                   expect("a6 UID FETCH 7 " + kFull), unreadable(3)}),
       reselected({expect("a5 UID FETCH 7 " + kBare), unreadable(3)}),
       // 7 cannot be read at all: a placeholder. 8 went away meanwhile: nothing.
       reselected({expect("a5 UID FETCH 8 " + kFull), send("a5 OK")})},
      [](ImapClient& c) { return c.fetch_newest_headers(4, 4); });
  EXPECT_EQ(r.result,
            "5:fine+report.pdf, 6:no structure, 7:(This message's details couldn't be read)(unknown sender)");
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

// A lost connection on a connection that was open before is retried by the frame; lost again
// on the new one, the fall-back takes over. A time-out inside the fall-back ends the batch.
TEST(FetchHeaders, LostConnectionsRetryThenFallBack) {
  auto r = run_selected({selected({expect("a5 FETCH 1:2 " + kFull), close()}),
                         reselected({expect("a5 FETCH 1:2 " + kFull), close()}),
                         reselected({expect("a5 FETCH 1:2 (UID FLAGS)"), uid_only(1, 3), uid_only(2, 4), send("a5 OK"),
                                     expect("a6 UID FETCH 3 " + kFull), answer(1, 3, "three"), send("a6 OK"),
                                     expect("a7 UID FETCH 4 " + kFull), stall()})},
                        [](ImapClient& c) { return c.fetch_newest_headers(2, 2); });
  EXPECT_EQ(r.result, "The mail server didn't answer in time.");
  EXPECT_EQ(r.connections, 3u);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

TEST(FetchHeaders, ByUidListInBatchesOfAHundred) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t u = 250; u >= 1; --u) uids.push_back(u);  // any order: each batch is a set
  auto r = run_selected(
      {selected({expect("a5 UID FETCH 151:250 " + kFull), answer(1, 250, "a"), send("a5 OK"),
                 expect("a6 UID FETCH 51:150 " + kFull), close()}),
       // Only the second batch is retried; the first one's header stays.
       reselected({expect("a5 UID FETCH 51:150 " + kFull), answer(2, 100, "b"), send("a5 OK"),
                   expect("a6 UID FETCH 1:50 " + kFull), answer(9, 999, "not asked for"), answer(3, 7, "c"),
                   send("a6 OK")})},
      [&](ImapClient& c) { return c.fetch_headers_for_uids(uids); });
  EXPECT_EQ(r.result, "250:a+report.pdf, 100:b+report.pdf, 7:c+report.pdf");
  EXPECT_EQ(r.problems, std::vector<std::string>{});

  ClientRig rig;  // an empty list: no folder check, nothing sent
  FakeImapServer server(rig.rt.executor(), {});
  auto client = rig.client(server.port());
  EXPECT_EQ(shown(rig.run(client->fetch_headers_for_uids({}))), "");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(FetchHeaders, SinceAUid) {
  auto r = run_selected({selected({expect("a5 UID FETCH 1:* " + kFull), answer(1, 3, "x"), answer(2, 9, "y"),
                                   send("a5 OK")})},
                        [](ImapClient& c) { return c.fetch_headers_since(0); });
  EXPECT_EQ(r.result, "3:x+report.pdf, 9:y+report.pdf");
  // No new mail: the server's answer for its highest UID is not kept.
  r = run_selected({selected({expect("a5 UID FETCH 50:* " + kFull), answer(2, 9, "old"), send("a5 OK")})},
                   [](ImapClient& c) { return c.fetch_headers_since(50); });
  EXPECT_EQ(r.result, "");
  EXPECT_EQ(r.problems, std::vector<std::string>{});
}

TEST(FetchHeaders, BelowAUidProbesOverGaps) {
  struct Case {
    const char* name;
    std::uint32_t below, count;
    Script conversation;
    std::string expected;
  };
  // The highest UID is asked for as "*": some servers answer nothing to a range that starts
  // above their highest UID ("4294967295:*"), which would end the probe in the first gap.
  const std::string top = "UID FETCH * (UID)";
  const std::vector<Case> cases = {
      {"gaps of several windows", 3000, 50,
       {expect("a5 UID FETCH 3000:4999 (UID)"), send("a5 OK"), expect("a6 " + top), send("* 3 FETCH (UID 9000)"),
        send("a6 OK"), expect("a7 UID FETCH 5000:6999 (UID)"), send("a7 OK"), expect("a8 " + top),
        send("* 3 FETCH (UID 9000)"), send("a8 OK"), expect("a9 UID FETCH 7000:8999 (UID)"), send("a9 OK"),
        expect("a10 " + top), send("* 3 FETCH (UID 9000)"), send("a10 OK"), expect("a11 UID FETCH 9000:10999 (UID)"),
        send("* 3 FETCH (UID 9000)"), send("a11 OK"), expect("a12 FETCH 1:2 " + kFull), answer(1, 10, "ten"),
        answer(2, 20, "twenty"), send("a12 OK")},
       "10:ten+report.pdf, 20:twenty+report.pdf"},
      {"a hundred before sequence number 1000", 5000, 100,
       {expect("a5 UID FETCH 5000:6999 (UID)"), send("* 1000 FETCH (UID 5000)"), send("a5 OK"),
        expect("a6 FETCH 900:999 " + kFull), send("a6 OK")},
       ""},
      {"fewer than asked for; answers out of order; one slid in after the probe", 400, 100,
       {expect("a5 UID FETCH 400:2399 (UID)"), send("* 7 FETCH (UID 402)"), send("* 5 FETCH (UID 400)"),
        send("* 6 FETCH (UID 401)"), send("a5 OK"), expect("a6 FETCH 1:4 " + kFull), answer(1, 10, "kept"),
        answer(4, 400, "slid in"), send("a6 OK")},
       "10:kept+report.pdf"},
      {"the first message is the first at or above the UID: only the probe", 10, 5,
       {expect("a5 UID FETCH 10:2009 (UID)"), send("* 1 FETCH (UID 12)"), send("a5 OK")}, ""},
      {"the highest-UID answer comes with one the server volunteers", 3000, 5,
       {expect("a5 UID FETCH 3000:4999 (UID)"), send("a5 OK"), expect("a6 " + top), send("* 1 FETCH (UID 10 FLAGS ())"),
        send("* 3 FETCH (UID 5500)"), send("a6 OK"), expect("a7 UID FETCH 5000:6999 (UID)"), send("* 3 FETCH (UID 5500)"),
        send("a7 OK"), expect("a8 FETCH 1:2 " + kFull), answer(1, 10, "ten"), send("a8 OK")},
       "10:ten+report.pdf"},
      // The messages at and above the mark were deleted on the server: everything left is older
      // mail, not none.
      {"above every UID: the last messages of the folder", 90000, 5,
       {expect("a5 UID FETCH 90000:91999 (UID)"), send("a5 OK"), expect("a6 " + top), send("* 3 FETCH (UID 9000)"),
        send("a6 OK"), expect("a7 FETCH 1:3 " + kFull), answer(1, 10, "ten"), answer(2, 20, "twenty"),
        answer(3, 9000, "last"), send("a7 OK")},
       "10:ten+report.pdf, 20:twenty+report.pdf, 9000:last+report.pdf"},
      {"above every UID, more below than asked for", 701, 2,
       {expect("a5 UID FETCH 701:2700 (UID)"), send("a5 OK"), expect("a6 " + top), send("* 700 FETCH (UID 700)"),
        send("a6 OK"), expect("a7 FETCH 699:700 " + kFull), answer(699, 699, "a"), answer(700, 700, "b"),
        send("a7 OK")},
       "699:a+report.pdf, 700:b+report.pdf"},
      {"an empty folder", 701, 5,
       {expect("a5 UID FETCH 701:2700 (UID)"), send("a5 OK"), expect("a6 " + top), send("a6 OK")}, ""},
      {"a window that reaches the last UID", 4294966000u, 5,
       {expect("a5 UID FETCH 4294966000:4294967295 (UID)"), send("a5 OK"), expect("a6 " + top),
        send("* 3 FETCH (UID 4294967295)"), send("a6 OK")},
       ""},
  };
  for (const auto& c : cases) {
    auto r = run_selected({selected(c.conversation)},
                          [&](ImapClient& client) { return client.fetch_headers_below(c.below, c.count); });
    EXPECT_EQ(r.result, c.expected) << c.name;
    EXPECT_EQ(r.problems, std::vector<std::string>{}) << c.name;
  }
  ClientRig rig;  // nothing to look for: no lock, no connection
  FakeImapServer server(rig.rt.executor(), {});
  auto client = rig.client(server.port());
  EXPECT_EQ(shown(rig.run(client->fetch_headers_below(1, 10))), "");
  EXPECT_EQ(shown(rig.run(client->fetch_headers_below(100, 0))), "");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(FetchHeaders, NoCurrentFolder) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {});
  auto client = rig.client(server.port());
  EXPECT_EQ(shown(rig.run(client->fetch_newest_headers(5, 5))), "No folder is open on the mail server.");
  EXPECT_EQ(server.connections(), 0u);
}

std::string shown(const std::expected<FlagMap, ImapError>& r) {
  if (!r) return imap_error_display(r.error());
  std::string out;
  for (const auto& [uid, f] : *r)
    out += (out.empty() ? "" : " ") + std::to_string(uid) + ":" + (f.seen ? "s" : "") + (f.flagged ? "f" : "") +
           (f.answered ? "a" : "");
  return out;
}

TEST(FetchFlags, RangesAndBatches) {
  ClientRig rig;
  std::vector<std::uint32_t> many;
  for (std::uint32_t u = 1; u <= 1001; ++u) many.push_back(u);
  FakeImapServer server(
      rig.rt.executor(),
      {selected({expect("a5 UID FETCH 1:10 (UID FLAGS)"), send("* 1 FETCH (UID 3 FLAGS (\\Seen $Forwarded))"),
                 send("* 2 FETCH (UID 4 FLAGS (\\Flagged \\Answered \\seen))"), send("* 3 FETCH (FLAGS (\\Seen))"),
                 send("* 9 FETCH (UID 99 FLAGS (\\Seen))"), send("a5 OK"),
                 expect("a6 UID FETCH 10:5 (UID FLAGS)"), send("* 1 FETCH (UID 7 FLAGS (\\Seen))"), send("a6 OK"),
                 expect("a7 UID FETCH 1:500 (UID FLAGS)"), send("* 1 FETCH (UID 2 FLAGS (\\Seen))"),
                 send("* 600 FETCH (UID 600 FLAGS (\\Seen))"), send("a7 OK"), expect("a8 UID FETCH 501:1000 (UID FLAGS)"),
                 close()}),
       reselected({expect("a5 UID FETCH 501:1000 (UID FLAGS)"), send("* 600 FETCH (UID 600 FLAGS (\\Flagged))"),
                   send("a5 OK"), expect("a6 UID FETCH 1001 (UID FLAGS)"), send("a6 OK")})});
  auto client = rig.client(server.port());
  ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  EXPECT_EQ(shown(rig.run(client->fetch_flags_in_range({1, 10}))), "3:s 4:fa");
  EXPECT_EQ(shown(rig.run(client->fetch_flags_in_range({10, 5}))), "");  // sent as given, then all outside
  // 500, 500 and 1; the second chunk alone is retried; answers outside a chunk are dropped.
  EXPECT_EQ(shown(rig.run(client->fetch_flags_for_uids(many))), "2:s 600:f");
  EXPECT_EQ(shown(rig.run(client->fetch_flags_for_uids({}))), "");
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::imap
