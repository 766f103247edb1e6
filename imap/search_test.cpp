// Searching on the server: the terms written for a search, and the commands against the
// scripted server.
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Dereferences the conversion unchecked, so it is meant for seconds known to be in range.
core::Instant at(std::int64_t seconds) { return *core::instant_from_seconds(seconds); }

// Whole vectors are compared, so a missing, extra or misplaced term fails the case. The line-break
// case shows CR and LF each turned into a space, while quotes and backslashes each gain a
// backslash.
TEST(SearchCriteria, TermsInTheirFixedOrder) {
  struct Case {
    const char* name;
    ServerSearch search;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"text, unseen and a day (TZ is UTC in tests)",
       {.text = {"invoice"}, .seen = false, .since = at(1709640000)},  // 5 March 2024, noon
       {"TEXT \"invoice\"", "UNSEEN", "SINCE 5-Mar-2024"}},
      {"every kind, lists in their own order",
       {.text = {"a", "b"},
        .not_text = {"c"},
        .from = {"bob"},
        .to_or_cc = {"ann"},
        .subject = {"s"},
        .seen = true,
        .flagged = true,
        .since = at(0),
        .before = at(1709596799)},  // 4 March 2024, 23:59:59
       {"TEXT \"a\"", "TEXT \"b\"", "NOT TEXT \"c\"", "FROM \"bob\"", "OR TO \"ann\" CC \"ann\"", "SUBJECT \"s\"",
        "SEEN", "FLAGGED", "SINCE 1-Jan-1970", "BEFORE 4-Mar-2024"}},
      {"quotes, backslashes and line breaks", {.from = {"say \"hi\"\\\r\nnow"}}, {"FROM \"say \\\"hi\\\"\\\\  now\""}},
      {"flagged not set writes nothing", {.flagged = false}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_search_criteria(c.search), c.expected) << c.name;
}

// One script serves every search on a single connection. SELECT is expected just once, at a4,
// because later searches find INBOX already open, and the refused a7 leaves the connection usable
// for a8 and a9.
TEST(Search, CommandsLimitsAndMessageIds) {
  ClientRig rig;
  FakeImapServer server(
      rig.rt.executor(),
      {signed_in() +
       Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"),
              expect("a5 UID SEARCH FROM \"bob\" UNSEEN"), send("* SEARCH 3 10"), send("* SEARCH 7 3"), send("a5 OK"),
              // 8-bit text: CHARSET UTF-8; the folder is still open
              expect("a6 UID SEARCH CHARSET UTF-8 FROM \"J\xc3\xbcrgen\" SINCE 1-Mar-2024"), send("* SEARCH"),
              send("a6 OK"), expect("a7 UID SEARCH TEXT \"x\""), send("a7 NO [BADCHARSET] nope"),
              // by Message-ID: one search each, never with CHARSET
              expect("a8 UID SEARCH HEADER Message-ID \"<a@x>\""), send("* SEARCH 42 9"), send("a8 OK"),
              expect("a9 UID SEARCH HEADER Message-ID \"<b\xc3\xa9@x>\""), send("* SEARCH 42 4"), send("a9 OK")}});
  auto client = rig.client(server.port());
  // Flattens a result to one string, the error's text or the UIDs in their returned order, so a
  // changed order shows up as a mismatch. An empty hit list gives an empty string.
  auto show = [](const std::expected<std::vector<std::uint32_t>, ImapError>& r) {
    if (!r) return imap_error_display(r.error());
    std::string out;
    for (auto u : *r) out += (out.empty() ? "" : " ") + std::to_string(u);
    return out;
  };
  // Nothing to search for, or a zero limit: no connection at all.
  EXPECT_EQ(show(rig.run(client->search({}, "INBOX", 10))), "");
  EXPECT_EQ(show(rig.run(client->search({.from = {"bob"}}, "INBOX", 0))), "");
  // Must come before the first real search below, which opens the connection.
  EXPECT_EQ(server.connections(), 0u);
  // Largest first, each once, at most the limit.
  EXPECT_EQ(show(rig.run(client->search({.from = {"bob"}, .seen = false}, "INBOX", 2))), "10 7");
  // A bare SEARCH answer is a success without hits, not an error.
  EXPECT_EQ(show(rig.run(client->search({.from = {"J\xc3\xbcrgen"}, .since = at(1709294400)}, "INBOX", 5))), "");
  EXPECT_EQ(show(rig.run(client->search({.text = {"x"}}, "INBOX", 5))), "The server refused: [BADCHARSET] nope");
  // The answers 42 9 and 42 4 merge into 4 9 42: ascending, unlike search(), with the shared 42
  // kept once.
  EXPECT_EQ(show(rig.run(client->find_uid_by_message_id({"<a@x>", "<b\xc3\xa9@x>"}, "INBOX"))), "4 9 42");
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// Answers that don't fit the line limit, or that never end: a search keeps the newest hits it
// needs, and every SEARCH answer counts against what one command may receive.
TEST(Search, AnswersBeyondTheLimits) {
  // Each number gets a leading space, so the result can be put straight after "* SEARCH".
  // Reserving 8 bytes a number covers the space and up to seven digits. `to` must stay below the
  // largest 32-bit value, or the loop would never end.
  auto numbers = [](std::uint32_t from, std::uint32_t to) {
    std::string out;
    out.reserve(8 * (to - from + 1));
    for (auto n = from; n <= to; ++n) out += " " + std::to_string(n);
    return out;
  };
  struct Case {
    const char* name;
    Script answer;  // after "a5 UID SEARCH TEXT \"x\""
    std::size_t max_response;
    std::string expected;
  };
  // All cases ask for at most 3 hits. In the second, 5 1, 9 and 7 9 give 9 7 5: the second 9 takes
  // no place and 1 drops out. In the third, the numbers up to 300000 come to nearly 2 million
  // bytes without a line end, past the limit of 1048576.
  const std::vector<Case> cases = {
      {"600,000 hits on one line", {send("* SEARCH" + numbers(1, 600000)), send("a5 OK")}, ReaderLimits{}.max_response,
       "600000 599999 599998"},
      {"hits over many answers", {send("* SEARCH 5 1"), send("* SEARCH 9"), send("* SEARCH 7 9"), send("a5 OK")},
       ReaderLimits{}.max_response, "9 7 5"},
      {"an endless answer", {send_raw("* SEARCH" + numbers(1, 300000)), stall()}, 1024 * 1024,
       "Lost the connection to the mail server."},
      {"endless short answers", {send_raw([] {
         std::string many;
         // Each line is 16 bytes, so 100,000 of them make 1.6 million, over the limit of 1048576.
         // No single line is long and only three different UIDs occur, so it is the running total
         // that ends the command.
         for (int i = 0; i < 100000; ++i) many += "* SEARCH 1 2 3\r\n";
         return many;
       }()), stall()},
       1024 * 1024, "Lost the connection to the mail server."},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps a lowered limit from reaching the next one and starts the
    // tags anew.
    ClientRig rig;
    rig.limits.max_response = c.max_response;
    FakeImapServer server(rig.rt.executor(), {signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"),
                                                                   expect("a5 UID SEARCH TEXT \"x\"")} +
                                                  c.answer});
    auto client = rig.client(server.port());
    auto r = rig.run(client->search({.text = {"x"}}, "INBOX", 3));
    std::string shown;
    if (!r) shown = imap_error_display(r.error());
    else
      for (auto u : *r) shown += (shown.empty() ? "" : " ") + std::to_string(u);
    EXPECT_EQ(shown, c.expected) << c.name;
    // Checked for the failing cases too: the client must have sent exactly the scripted commands
    // before it gave up.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
