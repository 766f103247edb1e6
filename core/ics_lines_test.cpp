/*
 * Runs the reader and writer of content lines over tables of inputs with exact expected results,
 * plus round trips that write text and read it back. The folding tests cut folded text into
 * physical lines with a local helper to measure them, then unfold it and expect the original line.
 * The tests share no state, and a failing table row is identified in the message by its name or
 * input.
 */
#include "core/ics_lines.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace qm::core {
namespace {

using Lines = std::vector<std::string>;

TEST(IcsLines, Unfolding) {
  struct Case {
    const char* name;
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"crlf fold drops one blank", "DESCRIPTION:a\r\n  b\r\nX:y\r\n", {"DESCRIPTION:a b", "X:y"}},
      {"bare lf and tab folds", "A:1\n\t2\n 3\nB:4", {"A:123", "B:4"}},
      {"blank lines and edge blanks", "\r\n  A:1 \t\r\n\r\n\tB:2", {"A:1", "B:2"}},
      {"lone cr is not a line end", "A:1\rB:2\r\nC:3", {"A:1\rB:2", "C:3"}},
      // The tab pass runs after the space pass, so it sees the LF that the first one exposed.
      {"passes run in order", "A:1\n\n \tB:2", {"A:1B:2"}},
      {"only blanks", " \r\n\t\n", {}},
  };
  // In the ordered-passes row the space pass turns "A:1\n\n \tB:2" into "A:1\n\tB:2", and the tab
  // pass then joins the rest.
  for (const auto& c : cases) EXPECT_EQ(unfold_ics_lines(c.text), c.lines) << c.name;
}

TEST(IcsLines, VisitStopsWhenAsked) {
  Lines seen;
  // The line is recorded before the answer is given, so the refused B:2 is in the list and C:3 is
  // not.
  visit_ics_lines("A:1\r\nB:2\r\nC:3", [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "B:2";
  });
  EXPECT_EQ(seen, (Lines{"A:1", "B:2"}));
}

TEST(IcsLines, TextValuesUnescapeInOnePass) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"(a\, b\; c\\ d)", R"(a, b; c\ d)"},
      {R"(one\ntwo\Nthree)", "one\ntwo\nthree"},
      {R"(\\n)", R"(\n)"},  // the escaped backslash is consumed before the n is seen
      {R"(\x\:)", R"(\x\:)"},
      {R"(end\)", R"(end\)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_ics_text(c.in), c.out) << c.in;
}

TEST(IcsLines, TextValuesEscape) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"a,b;c\\d", R"(a\,b\;c\\d)"},
      {"1\r\n2\n3\r4", R"(1\n2\n3\n4)"},
      {"\r\r\n", R"(\n\n)"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // CR CR LF counts as two breaks, the lone CR and then the pair, so it gives two escapes.
  for (const auto& c : cases) EXPECT_EQ(ics_escape_text(c.in), c.out) << c.in;
  // Reading back what we wrote gives the text, line breaks as LF.
  EXPECT_EQ(unescape_ics_text(ics_escape_text("x\\n, y;\r\nz")), "x\\n, y;\nz");
}

TEST(IcsLines, ContentLines) {
  // The empty piece and "odd", which has no "=", yield no parameter; X=a=b splits at its first
  // "=", so its value is a=b.
  auto p = parse_ics_content_line(R"(attendee;;cn="Ann: B";Rsvp=FALSE;odd;X=a=b:MAILTO:ann@x:y)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "ATTENDEE");
  // A colon inside a quoted value is part of the value; the head ends at the first one outside.
  EXPECT_EQ(p->params, (std::vector<IcsParam>{{"CN", "Ann: B"}, {"RSVP", "FALSE"}, {"X", "a=b"}}));
  EXPECT_EQ(p->value, "MAILTO:ann@x:y");

  p = parse_ics_content_line(R"(dtstart;tzid="Europe/Berlin";;VALUE=DATE-TIME;x-a=b=c:20250110T100000)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "DTSTART");
  EXPECT_EQ(p->params, (std::vector<IcsParam>{{"TZID", "Europe/Berlin"}, {"VALUE", "DATE-TIME"}, {"X-A", "b=c"}}));
  EXPECT_EQ(find_ics_param(p->params, "VALUE"), "DATE-TIME");
  // Names are stored in upper case and the query is compared as given, so a lower-case one finds
  // nothing.
  EXPECT_FALSE(find_ics_param(p->params, "value"));
  EXPECT_EQ(p->value, "20250110T100000");

  p = parse_ics_content_line(":orphan");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "");
  EXPECT_FALSE(parse_ics_content_line("NO COLON HERE"));
}

TEST(IcsLines, QuotedParameterValues) {
  struct Case {
    std::string_view line;
    std::string_view tzid;
    std::string_view value;
  } cases[] = {
      {R"(DTSTART;TZID="(UTC-03:00) Brasília":20170511T133000)", "(UTC-03:00) Brasília", "20170511T133000"},
      {R"(DTSTART;TZID="a;b";VALUE=DATE-TIME:20170511T133000)", "a;b", "20170511T133000"},
      {R"(DTSTART;TZID="a,b:c;d":x)", "a,b:c;d", "x"},
      {R"(DTSTART;TZID="":x)", "", "x"},
      {R"(DTSTART;TZID=Europe/Berlin:x:y)", "Europe/Berlin", "x:y"},
      // A quote never closed quotes nothing.
      {R"(DTSTART;TZID="Europe/Berlin:x)", "Europe/Berlin", "x"},
  };
  for (const auto& c : cases) {
    auto p = parse_ics_content_line(c.line);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->name, "DTSTART") << c.line;
    // Comparing the optional itself tells a missing TZID from the empty one in the TZID="" row.
    EXPECT_EQ(find_ics_param(p->params, "TZID"), c.tzid) << c.line;
    EXPECT_EQ(p->value, c.value) << c.line;
  }
}

TEST(IcsLines, ParametersOfOneLineAreBounded) {
  std::string line = "X";
  for (int i = 0; i < 10'000; ++i) line += ";P=" + std::to_string(i);
  line += ":v";
  const auto p = parse_ics_content_line(line);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->params.size(), max_ics_params);
  // The first value being 0 shows that the earliest parameters are the ones kept.
  EXPECT_EQ(p->params.front().value, "0");
  EXPECT_EQ(p->value, "v");
}

TEST(IcsLines, LineNames) {
  EXPECT_EQ(ics_line_name("dtStart;TZID=X:1"), "DTSTART");
  // The colon comes before the semicolon here, so the semicolon belongs to the value.
  EXPECT_EQ(ics_line_name("uid:a;b"), "UID");
  EXPECT_EQ(ics_line_name("recurrence-id"), "RECURRENCE-ID");
}

// The physical lines of folded text, without their CR LF.
Lines physical_lines(std::string_view folded) {
  Lines out;
  std::size_t start = 0;
  while (true) {
    const auto end = folded.find("\r\n", start);
    // The piece after the last CR LF is added before the loop ends, even when empty, so empty text
    // gives one line of size 0.
    out.emplace_back(folded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 2;
  }
}

TEST(IcsLines, FoldingKeepsEveryPhysicalLineWithin75OctetsAndWholeCharacters) {
  struct Case {
    const char* name;
    std::string line;
    // Octets of each physical line, the continuation's space included: the 208 octets of the first
    // row split as 75 + 74 + 59, giving 75, 75 and 60.
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"200 ascii summary", "SUMMARY:" + std::string(200, 'x'), {75, 75, 60}},
      {"exactly 75", std::string(75, 'a'), {75}},
      {"76", std::string(76, 'a'), {75, 2}},
      // A two-byte character at octets 75-76 moves whole to the next line.
      {"two-byte at the edge", std::string(74, 'a') + "\xC3\xA9" + "b", {74, 4}},
      {"four-byte at the edge", std::string(72, 'a') + "\xF0\x9F\x98\x80", {72, 5}},
      {"three-byte runs", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xE2\x82\xAC"; return s; }(), {75, 73, 34}},
      {"empty", "", {0}},
  };
  for (const auto& c : cases) {
    const std::string folded = fold_ics_line(c.line);
    const Lines physical = physical_lines(folded);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < physical.size(); ++i) {
      sizes.push_back(physical[i].size());
      EXPECT_TRUE(is_valid_utf8(physical[i])) << c.name << " line " << i;
      if (i > 0) {
        EXPECT_EQ(physical[i].front(), ' ') << c.name;
      }
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Unfolding drops empty lines, so the empty row must come back as no lines.
    EXPECT_EQ(unfold_ics_lines(folded), c.line.empty() ? Lines{} : Lines{c.line}) << c.name;
  }
}

TEST(IcsLines, FoldingRoundTripsAtEveryOffsetOfAWideCharacter) {
  for (const std::string wide : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // With "X:" in front, the first wide character starts at offsets 2 to 161, which moves it
    // across both the first fold (75 octets of content) and the second (75 + 74 = 149).
    for (std::size_t lead = 0; lead < 160; ++lead) {
      const std::string line = "X:" + std::string(lead, 'a') + wide + "z" + wide;
      const std::string folded = fold_ics_line(line);
      for (const auto& physical : physical_lines(folded)) {
        EXPECT_LE(physical.size(), ics_fold_octets) << lead;
        EXPECT_TRUE(is_valid_utf8(physical)) << lead;
      }
      ASSERT_EQ(unfold_ics_lines(folded), Lines{line}) << "lead " << lead;
    }
  }
}

TEST(IcsLines, WrittenLinesEndInCrLf) {
  std::string out;
  append_ics_line(out, std::string(80, 'a'));
  append_folded_ics_line(out, std::string(80, 'b'));
  EXPECT_EQ(out, std::string(80, 'a') + "\r\n" + std::string(75, 'b') + "\r\n " + std::string(5, 'b') + "\r\n");
}

TEST(IcsLines, UtcStamp) {
  EXPECT_EQ(ics_utc_stamp(Instant{1741339800, 0}), "20250307T093000Z");
  EXPECT_EQ(ics_utc_stamp(Instant{0, 999'000'000}), "19700101T000000Z");
  // Minus 1 s and minus 500 ms is 1.5 s before the epoch, which rounds down to 23:59:58; cutting
  // toward zero would give 23:59:59.
  EXPECT_EQ(ics_utc_stamp(Instant{-1, -500'000'000}), "19691231T235958Z");
}

}  // namespace
}  // namespace qm::core
