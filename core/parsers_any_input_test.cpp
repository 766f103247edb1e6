// Every reader of outside text takes any bytes: random mixes of its own syntax, broken UTF-8,
// NUL, and crafted inputs of 256 KiB that would take hours if a reader rescanned its input
// for every character.

#include <random>

#include <gtest/gtest.h>

#include "core/address.hpp"
#include "core/connection_hints.hpp"
#include "core/hygiene.hpp"
#include "core/mailto.hpp"
#include "core/markdown.hpp"
#include "core/records.hpp"
#include "core/search.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

// A constant in place of the clock gives the search parser the same reference time on each run, so
// a failing input can be replayed.
constexpr Instant fixed_now{1711881015, 0};

// Most results are discarded, as the point is that the call returns without crashing or throwing.
// Where a reader accepts the input, its output is checked against what later code relies on, such
// as valid UTF-8 and a subject free of control characters.
void run_every_reader(const std::string& input) {
  const std::vector<std::string> list{input, input};
  (void)parse_address_list(list);
  // The fixed prefix gets the input past the scheme, into the parsing of addresses and fields. A
  // rejected link is a valid outcome, so the checks apply only when one is returned.
  if (const auto link = parse_mailto_link("mailto:" + input)) {
    EXPECT_FALSE(has_control_character(link->subject));
    EXPECT_TRUE(is_valid_utf8(link->subject));
    EXPECT_TRUE(is_valid_utf8(link->body));
    for (const auto& contact : link->to) EXPECT_TRUE(is_plausible_address(contact.address));
    if (link->inReplyTo) {
      EXPECT_TRUE(is_single_message_id(*link->inReplyTo));
    }
  }
  const auto route = parse_unsubscribe_mailto({"https://x.example/" + input, "mailto:" + input, false});
  if (route.kind == UnsubscribeRoute::Kind::email) {
    EXPECT_TRUE(is_plausible_address(route.address));
    EXPECT_FALSE(has_control_character(route.address) || has_control_character(route.subject));
    EXPECT_TRUE(is_valid_utf8(route.address) && is_valid_utf8(route.subject));
  }
  (void)percent_decode(input);
  (void)markdown_to_html(input);
  (void)markdown_to_plain_text(input);
  const auto query = parse_search_query(input, fixed_now, utc_zone());
  (void)search_match_expression(query);
  (void)search_excluded_expression(query);
  (void)explain_connection_error(input, input, 993, ProviderKind::custom, true);
  (void)is_loopback_host(input);
  (void)trim_quotes_and_space(input);
}

TEST(AnyInput, RandomMixesOfSyntax) {
  // Whole tokens make near-valid syntax far more likely than random bytes would, and the cut-off
  // UTF-8 sequences can land next to any of them. The NUL entry needs an explicit length, since a
  // string built from the bare literal would end at the NUL and be empty.
  const std::vector<std::string> alphabet{
      "[", "]", "(", ")", "*", "**", "_", "`", "#", "# ", ">", "- ", "1. ", "```", "\n", "\r\n", "\r", " ", "\t",
      "\"", "<", ">", "@", ",", ";", "%", "%2", "%41", "%0D%0A", "?", "&", "=", ":", "-", "from:", "in:", "after:",
      "newer_than:", "subject=", "to=", "mailto:", "https://", "a", "Z", "9", "é", "\u2022", "\u00A0", "\u3000",
      "\xff", "\xc3", "\xe2\x82", std::string("\0", 1), "\x01", "\x7f", "\u0085", "\u2028", "localhost", "[::1]"};
  // The generator's sequence is fixed by the standard for a given seed, so each run tests the same
  // 3000 inputs.
  std::mt19937 random(20240331);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // Gives 0 to 39 pieces, so empty input is covered as well.
    const int pieces = static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) input += alphabet[random() % alphabet.size()];
    run_every_reader(input);
  }
}

TEST(AnyInput, CraftedLargeInputsStayLinear) {
  const std::size_t size = 256 * 1024;
  // Unlike a repeat by count, this one fills up to a byte size with whole pieces and may
  // overshoot: "**a" ends at 262,146 bytes for a size of 262,144.
  const auto repeat = [](std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  // Many rows are openers that never find their closer, where a search to the end from each one
  // would cost about 69 billion steps. The row built from "> " puts 8192 markers on one line, far
  // beyond the quote limit, followed by 32,768 short quote lines.
  const std::string inputs[] = {
      repeat("[", size),
      repeat("[a", size) + "](",
      repeat("[a](http://", size),
      repeat("**a", size),
      repeat("*a", size),
      repeat("_a ", size),
      repeat("a_", size),
      repeat("`", size),
      repeat("``a", size),
      repeat(">", size),
      repeat("> ", 16 * 1024) + "x\n" + repeat(">\n", size / 4),
      repeat("- a\n1. b\n", size),
      repeat("\"", size),
      repeat("a\" ", size),
      repeat("%", size),
      repeat(",", size),
      repeat("\"a,", size),
      repeat("<a@b.c> ", size),
      repeat("-x ", size / 4),
      repeat("\xff", size),
  };
  for (const auto& input : inputs) run_every_reader(input);
}

}  // namespace
}  // namespace qm::core
