/*
 * Feeds scripted server bytes to a ResponseReader and compares what comes out with tables of
 * expected responses and errors. The drivers share one loop: feed a piece, drop the bytes the
 * reader consumed, take the response when it is ready, stop on failure. Where the end of the
 * stream matters they then call finish(), which turns a half-read response into an error. One
 * table of wires serves three tests: read whole, split at each byte, and as raw material for
 * random mutation. Separate tables cover the size limits and long SEARCH answers.
 */
#include "imap/response_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace qm::imap {
namespace {

// What reading one wire text gives: the canonical rendering of each response, or the error code.
struct Outcome {
  // Responses completed before a failure stay here beside the error, so a test can require that
  // good answers ahead of a garbled one are still delivered.
  std::vector<std::string> responses;
  std::optional<ReadErrc> error;
  // Comparing both fields means a split read must agree on the responses delivered before a
  // failure as well as on the error.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this through argument-dependent lookup when an assertion fails, so it must stay
// in Outcome's namespace. The error prints as its enum position: 0 is line_too_long, 5 is syntax.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const auto& r : o.responses) os << "[" << r << "] ";
  if (o.error) os << "error " << static_cast<int>(*o.error);
  return os;
}

// Feeds `wire` in the given pieces and collects what comes out; at the end of the pieces the
// stream ends (finish()).
Outcome read_pieces(const std::vector<std::string_view>& pieces, ReaderLimits limits = {}) {
  // One reader serves all the pieces, since it has to remember its place from one piece to the
  // next.
  ResponseReader reader(limits);
  Outcome out;
  for (auto piece : pieces) {
    // A piece may hold several responses, so the unconsumed rest is fed again. "* PREAUTH
    // welcome\r\n* BYE going\r\n" turns ready twice within one piece.
    while (!piece.empty()) {
      auto r = reader.feed(piece);
      piece.remove_prefix(r.consumed);
      // next() yields a framed response once, so it is taken here before the following feed().
      if (r.status == ResponseReader::Status::ready) out.responses.push_back(debug_text(reader.next()));
      // Returning at once skips finish(), so the code recorded is the one feed() failed with.
      if (r.status == ResponseReader::Status::failed) {
        out.error = reader.error()->code;
        return out;
      }
      // Without this stop, a reader that wants more and consumed nothing would be given the same
      // bytes for ever.
      if (r.status == ResponseReader::Status::need_more && r.consumed == 0) break;
    }
  }
  // Reports a response the stream left half read: "* OK hel" has no line end, so feed() never
  // turns ready and the error comes from here.
  if (auto e = reader.finish()) out.error = e->code;
  return out;
}

// An empty wire makes one empty piece, which the loop skips, so only finish() runs.
Outcome read_whole(std::string_view wire, ReaderLimits limits = {}) { return read_pieces({wire}, limits); }

struct Case {
  const char* name;
  std::string wire;
  // Leaving the error out of the initialiser makes it nullopt, which demands a clean end and not
  // merely the right responses.
  Outcome expected;
};

const std::vector<Case>& cases() {
  // Expected texts are in debug_text() form: status text stands between bars, quoted strings lose
  // their escapes, and a literal shows as {n} followed directly by its bytes, so ~{2} and {1+}
  // come out as {2} and {1}. Literal sizes count CR and LF: "x {3}\r\nyz" is 5 + 2 + 2 = 9 bytes,
  // and the {3} inside it is data, not an announcement.
  static const std::vector<Case> table = {
      {"greeting with capability code",
       "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] Dovecot ready.\r\n",
       {{"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] |Dovecot ready.|"}}},
      {"tagged completion", "a1 OK LOGIN completed\r\n", {{"a1 OK |LOGIN completed|"}}},
      {"tagged NO with code and no text", "a2 NO [UNAVAILABLE]\r\n", {{"a2 NO [UNAVAILABLE] ||"}}},
      {"bare LF ends a line too", "a3 BAD nope\n", {{"a3 BAD |nope|"}}},
      {"status with no text at all", "a4 OK\r\n", {{"a4 OK ||"}}},
      {"PREAUTH and BYE", "* PREAUTH welcome\r\n* BYE going\r\n", {{"* PREAUTH |welcome|", "* BYE |going|"}}},
      {"continuation with base64", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", {{"+ eyJzdGF0dXMiOiI0MDEifQ=="}}},
      {"empty continuation", "+\r\n", {{"+ "}}},
      {"capability data in any case", "* capability IMAP4rev1 idle Move AUTH=PLAIN\r\n",
       {{"* CAPABILITY IMAP4rev1 idle Move AUTH=PLAIN"}}},
      {"exists and code with numbers",
       "* 172 EXISTS\r\n* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [UIDNEXT 4392] next\r\n",
       {{"* 172 EXISTS", "* OK [UIDVALIDITY 3857529045] |UIDs valid|", "* OK [UIDNEXT 4392] |next|"}}},
      {"permanentflags list inside a code", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       {{"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] |Limited|"}}},
      {"copyuid code", "a5 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       {{"a5 OK [COPYUID 38505 304,319:320 3956:3958] |Done|"}}},
      {"list with quoted delimiter and NIL",
       "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n* LIST (\\Noselect) NIL \"\"\r\n",
       {{"* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"", "* LIST (\\Noselect) NIL \"\""}}},
      {"quoted string with escapes", "* LIST () \".\" \"a \\\"b\\\" \\\\c\"\r\n",
       {{"* LIST () \".\" \"a \"b\" \\c\""}}},
      {"mailbox name as literal", "* LIST () \"/\" {9}\r\nOld \"Box\"\r\n", {{"* LIST () \"/\" {9}Old \"Box\""}}},
      {"fetch with literal header and section list",
       "* 12 FETCH (UID 7 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (FROM TO)] {11}\r\nFrom: a\r\n\r\n RFC822.SIZE 44)\r\n",
       {{"* 12 FETCH (UID 7 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (FROM TO)] {11}From: a\r\n\r\n RFC822.SIZE 44)"}}},
      {"literal holding CRLF and a brace at the end of its line",
       "* 1 FETCH (BODY[] {9}\r\nx {3}\r\nyz)\r\n", {{"* 1 FETCH (BODY[] {9}x {3}\r\nyz)"}}},
      {"empty literal", "* 2 FETCH (BODY[1] {0}\r\n)\r\n", {{"* 2 FETCH (BODY[1] {0})"}}},
      {"non-synchronising and binary literal announcements", "* 3 FETCH (BINARY[1] ~{2}\r\nab UID 9 X {1+}\r\nc)\r\n",
       {{"* 3 FETCH (BINARY[1] {2}ab UID 9 X {1}c)"}}},
      {"fetch with origin and NIL body", "* 4 FETCH (BODY[1]<0> NIL INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n",
       {{"* 4 FETCH (BODY[1]<0> NIL INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")"}}},
      {"bodystructure nested", "* 5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 3 1)(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 100 NIL (\"attachment\" (\"FILENAME\" \"a.pdf\"))) \"MIXED\"))\r\n",
       {{"* 5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 3 1) (\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") NIL NIL \"BASE64\" 100 NIL (\"attachment\" (\"FILENAME\" \"a.pdf\"))) \"MIXED\"))"}}},
      {"search answer", "* SEARCH 2 84 882\r\n", {{"* SEARCH 2 84 882"}}},
      {"empty search answer", "* SEARCH\r\n", {{"* SEARCH"}}},
      {"utf-8 in an unquoted name", "* LIST () \"/\" Entw\xc3\xbcrfe\r\n", {{"* LIST () \"/\" Entw\xc3\xbcrfe"}}},
      // "{n}" ends a line without announcing a literal where the grammar has free text.
      {"brace at the end of a status text", "* OK [UIDVALIDITY 7] Ok {5}\r\n* 3 EXISTS\r\n",
       {{"* OK [UIDVALIDITY 7] |Ok {5}|", "* 3 EXISTS"}}},
      {"brace at the end of a tagged refusal", "a1 NO try {3}\r\na2 OK\r\n", {{"a1 NO |try {3}|", "a2 OK ||"}}},
      {"brace at the end of BYE and PREAUTH", "* BYE {2}\r\n* PREAUTH {1+}\r\n",
       {{"* BYE |{2}|", "* PREAUTH |{1+}|"}}},
      {"brace at the end of a continuation", "+ go on {4}\r\n* 1 EXISTS\r\n", {{"+ go on {4}", "* 1 EXISTS"}}},
      // Malformed answers.
      {"tagged data response", "a1 CAPABILITY IMAP4rev1\r\n", {{}, ReadErrc::syntax}},
      {"garbage greeting", "SSH-2.0-OpenSSH_9.2\r\n", {{}, ReadErrc::syntax}},
      {"HTTP banner", "HTTP/1.1 400 Bad Request\r\n", {{}, ReadErrc::syntax}},
      {"unterminated list", "* 1 FETCH (UID 3\r\n", {{}, ReadErrc::syntax}},
      {"unterminated quoted", "* LIST () \"/\" \"abc\r\n", {{}, ReadErrc::syntax}},
      {"bad escape", "* LIST () \"/\" \"a\\b\"\r\n", {{}, ReadErrc::syntax}},
      {"unterminated code", "* OK [UIDNEXT 4\r\n", {{}, ReadErrc::syntax}},
      {"stray close paren", "* FLAGS )\r\n", {{}, ReadErrc::syntax}},
      {"empty line", "\r\n", {{}, ReadErrc::syntax}},
      {"stream ends mid-line", "* OK hel", {{}, ReadErrc::truncated}},
      {"stream ends inside a literal", "* 1 FETCH (BODY[] {10}\r\nabc", {{}, ReadErrc::truncated}},
      {"responses before a garbled one survive", "* OK fine\r\n* 1 FETCH (\r\n", {{"* OK |fine|"}, ReadErrc::syntax}},
  };
  return table;
}

TEST(ResponseReader, TableOfServerLines) {
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases()) EXPECT_EQ(read_whole(c.wire), c.expected) << c.name;
}

// Every case split in two at every byte, and fed one byte at a time, reads the same.
TEST(ResponseReader, SameResultSplitAtEveryByte) {
  for (const auto& c : cases()) {
    const std::string_view wire = c.wire;
    // Cuts run from 1 to size - 1, so neither piece is empty. For "+\r\n" they are 1 and 2, the
    // second falling between CR and LF.
    for (std::size_t cut = 1; cut < wire.size(); ++cut)
      ASSERT_EQ(read_pieces({wire.substr(0, cut), wire.substr(cut)}), c.expected) << c.name << " cut " << cut;
    // These views point into the wire held by the static table, which outlives them.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i) bytes.push_back(wire.substr(i, 1));
    EXPECT_EQ(read_pieces(bytes), c.expected) << c.name << " byte by byte";
  }
}

struct LimitCase {
  const char* name;
  std::string wire;
  // Limits are set per case because the absurd announcement is itself longer than 16 bytes; under
  // the small limits the line length could fail first.
  ReaderLimits limits;
  ReadErrc error;
  // The exact message is checked too, including the limit's number within it.
  std::string text;
};

TEST(ResponseReader, EachLimitHasItsOwnError) {
  // Each wire is meant to break one limit while keeping the others. "* 1 FETCH (X {9}" is exactly
  // 16 bytes, so the line passes and the 9-byte literal fails against 8. The four-literal response
  // has no literal over 8 bytes but adds up to 77 bytes against 64.
  ReaderLimits small{.max_line = 16, .max_literal = 8, .max_depth = 3, .max_response = 64};
  const std::vector<LimitCase> limit_cases = {
      {"line too long", "* OK " + std::string(20, 'x') + "\r\n", small, ReadErrc::line_too_long,
       "response line longer than 16 bytes"},
      {"line too long without an end in sight", "* OK " + std::string(40, 'x'), small, ReadErrc::line_too_long,
       "response line longer than 16 bytes"},
      {"literal too big", "* 1 FETCH (X {9}\r\n123456789)\r\n", small, ReadErrc::literal_too_big,
       "literal larger than 8 bytes"},
      {"absurd literal announcement", "* 1 FETCH (X {99999999999999999999999}\r\n",
       {.max_line = 64, .max_literal = 8, .max_depth = 3, .max_response = 64}, ReadErrc::literal_too_big,
       "literal larger than 8 bytes"},
      {"nesting too deep", "* X ((((a))))\r\n", small, ReadErrc::too_deep, "lists nested deeper than 3"},
      {"response too large over many lines", "* 1 FETCH (A {8}\r\n12345678 B {8}\r\n12345678 C {8}\r\n12345678 D {8}\r\n12345678)\r\n",
       small, ReadErrc::response_too_large, "incoming data too large"},
  };
  for (const auto& c : limit_cases) {
    ResponseReader reader(c.limits);
    std::string_view rest = c.wire;
    std::optional<ReadError> error;
    // finish() is not called here, so the error must come from feed() itself. That matters for the
    // line without an end, which must fail on its length and not as a truncated stream.
    while (!rest.empty()) {
      auto r = reader.feed(rest);
      rest.remove_prefix(r.consumed);
      if (r.status == ResponseReader::Status::failed) break;
      if (r.status == ResponseReader::Status::ready) (void)reader.next();
      if (r.consumed == 0) break;
    }
    // ASSERT, because the checks below dereference the optional.
    ASSERT_TRUE(reader.error().has_value()) << c.name;
    EXPECT_EQ(reader.error()->code, c.error) << c.name;
    EXPECT_EQ(reader.error()->text, c.text) << c.name;
    // A failed reader stays failed.
    EXPECT_EQ(reader.feed(std::string_view("* OK\r\n")).status, ResponseReader::Status::failed) << c.name;
  }
}

// The numbers of every SEARCH response read from `pieces`, and the error the reading ended in.
struct SearchOutcome {
  std::vector<std::uint32_t> numbers;
  // Counts responses of any kind, so a tagged completion after the SEARCH pieces is included.
  std::size_t responses = 0;
  std::optional<ReadErrc> error;
};

SearchOutcome read_search(const std::vector<std::string_view>& pieces, ReaderLimits limits) {
  ResponseReader reader(limits);
  SearchOutcome out;
  for (auto piece : pieces) {
    while (!piece.empty()) {
      auto r = reader.feed(piece);
      piece.remove_prefix(r.consumed);
      if (r.status == ResponseReader::Status::ready) {
        // Kept in a local so that its args stay alive while the loop below walks them.
        const auto resp = reader.next();
        ++out.responses;
        // Arguments that give no number are passed over, which is why a closing (MODSEQ 917) list
        // adds nothing to the expected numbers.
        if (resp.is_data("SEARCH"))
          for (const auto& v : resp.args)
            if (auto n = v.number()) out.numbers.push_back(*n);
      }
      if (r.status == ResponseReader::Status::failed) {
        out.error = reader.error()->code;
        return out;
      }
      if (r.status == ResponseReader::Status::need_more && r.consumed == 0) break;
    }
  }
  if (auto e = reader.finish()) out.error = e->code;
  return out;
}

// Puts a space before each number but the first: 1 to 3 gives "1 2 3". `to` must stay below the
// largest 32-bit value, or n would wrap to 0 and the loop would never end.
std::string numbers_text(std::uint32_t from, std::uint32_t to) {
  std::string out;
  for (auto n = from; n <= to; ++n) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// The numbers expected back from numbers_text() with the same bounds; the same restriction on `to`
// applies.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (auto n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// A SEARCH answer longer than a line may be is handed on in pieces that never cut a number; the
// same numbers come out however the bytes arrive.
TEST(ResponseReader, LongSearchAnswersArriveInPiecesWithEveryNumber) {
  // search_piece lies well below max_line, so pieces can be handed on before the line limit is
  // met. The numbers 1 to 200 take 691 bytes, over ten times the 64 allowed.
  const ReaderLimits tight{.max_line = 64, .max_literal = 8, .max_depth = 3, .max_response = 4096, .search_piece = 16};
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::uint32_t> numbers;
    // When an error is expected, only its code is compared; the numbers handed on before it are
    // not checked.
    std::optional<ReadErrc> error;
  };
  const std::vector<Case> search_cases = {
      {"ten times the line limit", "* SEARCH " + numbers_text(1, 200) + "\r\na9 OK\r\n", range(1, 200), {}},
      {"keyword in lower case", "* search " + numbers_text(990, 1100) + "\r\n", range(990, 1100), {}},
      {"a list at the end is read with the line", "* SEARCH 1 2 3 4 5 6 7 8 9 10 (MODSEQ 917)\r\n", range(1, 10), {}},
      {"one endless number meets the line limit", "* SEARCH " + std::string(100, '7') + "\r\n", {}, ReadErrc::line_too_long},
      {"stream ends inside the answer", "* SEARCH " + numbers_text(1, 40), {}, ReadErrc::truncated},
      {"other long lines keep their limit", "* OK " + numbers_text(1, 40) + "\r\n", {}, ReadErrc::line_too_long},
  };
  for (const auto& c : search_cases) {
    const std::string_view wire = c.wire;
    const auto whole = read_search({wire}, tight);
    EXPECT_EQ(whole.error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(whole.numbers, c.numbers) << c.name;
      // The short wire with the list need not be cut, so only long ones must show several pieces.
      // More than two responses leaves at least two SEARCH pieces even when a tagged OK is among
      // them.
      if (c.wire.size() > 100) {
        EXPECT_GT(whole.responses, 2u) << c.name;
      }
    }
    // The cuts pass through the keyword, the digits of numbers and the line end, so a piece
    // boundary can meet an arrival boundary at many places.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
      const auto split = read_search({wire.substr(0, cut), wire.substr(cut)}, tight);
      ASSERT_EQ(split.error, whole.error) << c.name << " cut " << cut;
      if (!c.error) {
        ASSERT_EQ(split.numbers, c.numbers) << c.name << " cut " << cut;
      }
    }
  }
}

TEST(ResponseReader, AnnouncedLiteralAtTheResponseLimitIsRefusedBeforeItsBytesCome) {
  ResponseReader reader;  // the 512 MiB defaults
  // 512 MiB is 536870912 bytes, so this literal is one byte over its own limit. No literal byte is
  // fed: the announcement alone must be refused.
  auto r = reader.feed(std::string_view("* 1 FETCH (BODY[] {536870913}\r\n"));
  EXPECT_EQ(r.status, ResponseReader::Status::failed);
  EXPECT_EQ(reader.error()->code, ReadErrc::literal_too_big);
  // A fresh reader is needed, since the first one stays failed until reset().
  ResponseReader second;
  // This literal is 12 bytes under the literal limit, but its announcing line adds 31 with CRLF.
  // The sum, 536870931, is 19 over the response limit, so the other error is due.
  r = second.feed(std::string_view("* 1 FETCH (BODY[] {536870900}\r\n"));
  EXPECT_EQ(r.status, ResponseReader::Status::failed);
  EXPECT_EQ(second.error()->text, "incoming data too large");
}

// Pins the boundary of the default max_depth: 100 nested lists are still read, 101 are refused.
TEST(ResponseReader, NestingJustInsideTheLimitIsRead) {
  std::string deep = "* X " + std::string(100, '(') + std::string(100, ')') + "\r\n";
  EXPECT_FALSE(read_whole(deep).error);
  std::string deeper = "* X " + std::string(101, '(') + std::string(101, ')') + "\r\n";
  EXPECT_EQ(read_whole(deeper).error, ReadErrc::too_deep);
}

}  // namespace
}  // namespace qm::imap

namespace qm::imap {
namespace {

// Hostile input: the table's wires with random bytes changed, dropped and repeated. Whatever
// the bytes, the reader ends in a response, a need for more, or an error, never a crash or a
// hang, and reading the same bytes in two pieces gives the same outcome.
TEST(ResponseReader, MutatedInputNeverBreaksTheReader) {
  // The fixed seed repeats the same mutations on each run, so a reported case and mutation number
  // can be reproduced. One sequence runs through the whole table, so adding or moving a row
  // changes the mutations of the rows after it.
  std::uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential step; unsigned arithmetic wraps by definition. The low 8 bits are
    // dropped below because in such generators they repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // Mostly bytes with a meaning in the grammar, so that edits tend to hit brackets, quotes,
  // literal announcements and line ends.
  const char alphabet[] = "(){}[]\"\\ *+~\r\n0123456789ABCNIL";
  int runs = 0;
  for (const auto& c : cases()) {
    for (int m = 0; m < 300; ++m) {
      std::string wire = c.wire;
      const int edits = 1 + static_cast<int>(next() % 4);
      // Edits build on one another, one to four per wire. The loop stops once the wire is empty,
      // since the modulo below would divide by zero.
      for (int e = 0; e < edits && !wire.empty(); ++e) {
        const std::size_t at = next() % wire.size();
        switch (next() % 3) {
          // The - 1 leaves out the array's terminating NUL.
          case 0: wire[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
          case 1: wire.erase(at, 1); break;
          // Repeats 1 to 8 bytes in place, fewer at the end of the wire, where substr() stops
          // short. In "a4 OK", position 1 and length 2 give "a4 4 OK".
          case 2: wire.insert(at, wire.substr(at, 1 + next() % 8)); break;
        }
      }
      // There is no expected outcome for a mutated wire, only agreement between two readings, so
      // both must use the same limits. Small limits bring the limit errors within reach of short
      // wires.
      const auto whole = read_whole(wire, ReaderLimits{.max_line = 256, .max_literal = 64, .max_depth = 8, .max_response = 512});
      // A cut of 0 is allowed: the first piece is then empty and read_pieces() skips it. The test
      // for an empty wire avoids a modulo by zero.
      const std::size_t cut = wire.empty() ? 0 : next() % wire.size();
      const auto split = read_pieces({std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)},
                                     ReaderLimits{.max_line = 256, .max_literal = 64, .max_depth = 8, .max_response = 512});
      ASSERT_EQ(whole, split) << c.name << " mutation " << m;
      ++runs;
    }
  }
  // Guards against the loops quietly doing nothing, for instance with an emptied table. At 300
  // mutations a row, four rows are enough to pass.
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace qm::imap
