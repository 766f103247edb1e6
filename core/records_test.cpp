/*
 * Pins the behaviour of the record helpers with tables of input and expected result, plus one
 * check of a locally made send failure. The tables hold the edge cases, including what is
 * deliberately let through.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// The rejected rows mostly break one rule at a time, so a failing row, printed with its text,
// points to the rule concerned.
TEST(Records, PlausibleAddresses) {
  struct Case {
    std::string_view text;
    bool plausible;
  };
  const Case cases[] = {
      {"x@x.y", true},
      {"ann.smith+tag@mail.example.co.uk", true},
      {"a@b..c", true},            // runs of dots are not judged
      {"a\x01@b.c", true},         // nor control characters
      {"ü@bücher.de", true},
      {"", false},
      {"ann.example.com", false},
      {"a@b@c.d", false},
      {"@b.c", false},
      {"a@localhost", false},
      {"a@.b.c", false},
      {"a@b.c.", false},
      {"a b@c.d", false},
      {"a@c.d\t", false},
      {"a,b@c.d", false},
      {"<a@c.d>", false},
      {"a@c.d\u00A0", false},      // no-break space is white space
      {"a@c.d\u2028", false},
      {"a@c.d\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plausible_address(c.text), c.plausible) << c.text;
}

// Only the ends are trimmed: quotes inside a name stay, and text made up wholly of quotes and
// spaces becomes empty.
TEST(Records, TrimQuotesAndSpace) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"  \"Ann Smith\" ", "Ann Smith"},
      {"\"Ann \"the\" Smith\"", "Ann \"the\" Smith"},
      {"\t\u3000\"\u00A0Ann\u2009\"", "Ann"},
      {"Ann \" \n", "Ann \" \n"},       // a line break stops the trimming
      {"\n \"Ann\"", "\n \"Ann"},
      {"\"\"  \"", ""},
      {"", ""},
      {"\xff\" ", "\xff"},              // a broken sequence is not a blank
  };
  for (const auto& c : cases) EXPECT_EQ(trim_quotes_and_space(c.text), c.expected) << c.text;
}

TEST(Records, SendFailureMadeHereHasNoServerReply) {
  const auto failure = SendFailure::make("The account for this message is no longer set up.", SendFailureKind::refused);
  EXPECT_EQ(failure.message, "The account for this message is no longer set up.");
  EXPECT_FALSE(failure.serverReply.has_value());
  EXPECT_EQ(failure.kind, SendFailureKind::refused);
  // The numbers are checked as well as the names, so renumbering either of these two kinds fails
  // here.
  EXPECT_EQ(static_cast<int>(SendFailureKind::tryAgainLater), 0);
  EXPECT_EQ(static_cast<int>(SendFailureKind::outcomeUnknown), 2);
}

}  // namespace
}  // namespace qm::core
