/*
 * Checks the address list reader from three sides: a table of lists it must accept, a table of
 * lists it must refuse, and a random search for lists in which an address goes missing. Both
 * tables pass whole texts to parse_address_list and compare the full answer, either the contacts
 * in order or the exact error. The random test has no expected output: it builds lists from
 * templates, damages them, and checks only that an address still whole in an accepted list turns
 * up in the result. The tables pin down exact behaviour, and the random test guards the rule
 * behind them.
 */
#include "core/address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

namespace qm::core {
namespace {

using Texts = std::vector<std::string>;
using Contacts = std::vector<Contact>;

TEST(AddressList, ReadsNamesAndAddresses) {
  struct Case {
    const char* label;
    Texts texts;
    // Each pair is the name, then the address. A recipient whose name is absent or blank once its
    // quotes and escapes are read repeats its address as the name, which is why many rows hold the
    // same text twice.
    Contacts expected;
  };
  // Raw literals hand quotes and backslashes to the reader just as a person would type them. Such
  // a literal ends at the first closing parenthesis followed by a quote, so a text with that pair
  // inside needs an ordinary literal or a named delimiter. Having no texts at all is a success
  // with no contacts, not an error. In the row with a comma and a semicolon inside comments, only
  // the two commas outside the parentheses split, giving three contacts, and the lone quote before
  // "home" opens nothing.
  const Case cases[] = {
      {"bare address names itself", {"ann@example.com"}, {{"ann@example.com", "ann@example.com"}}},
      {"quoted name with a comma and a semicolon stays one piece",
       {"\"Smith, Ann; PhD\" <ann@example.com>, bob@example.org"},
       {{"Smith, Ann; PhD", "ann@example.com"}, {"bob@example.org", "bob@example.org"}}},
      {"name without quotes", {"  Ann Smith   < ann@example.com >  "}, {{"Ann Smith", "ann@example.com"}}},
      {"empty name takes the address", {"\" \" <ann@example.com>"}, {{"ann@example.com", "ann@example.com"}}},
      {"a comment after the address is ignored", {"Ann <ann@example.com> (work)"}, {{"Ann", "ann@example.com"}}},
      {"a comment with comments inside it", {R"(Ann <ann@example.com> (work (home) \) x))"}, {{"Ann", "ann@example.com"}}},
      {"a > inside a quoted name", {R"("a>b" <ann@example.com>)"}, {{"a>b", "ann@example.com"}}},
      {"a < or > inside a quoted name", {R"("a<b" <ann@example.com>, "c>d" <c@example.com>)"},
       {{"a<b", "ann@example.com"}, {"c>d", "c@example.com"}}},
      {"empty pieces are skipped", {",,ann@example.com;; ,bob@example.org;"},
       {{"ann@example.com", "ann@example.com"}, {"bob@example.org", "bob@example.org"}}},
      {"several texts keep order and duplicates", {"b@x.y", "", "a@x.y, b@x.y"},
       {{"b@x.y", "b@x.y"}, {"a@x.y", "a@x.y"}, {"b@x.y", "b@x.y"}}},
      {"an unclosed quote swallows the separators", {"\"Ann, <ann@example.com>"}, {{"Ann,", "ann@example.com"}}},
      {"nothing at all", {}, {}},
      {"escaped quotes inside a quoted name are read as quotes",
       {R"("Ann \"Red\" Lee" <ann@example.com>)"}, {{R"(Ann "Red" Lee)", "ann@example.com"}}},
      {"an escaped quote doesn't end the quotes, so the comma after it doesn't split",
       {R"("Lee\", Ann" <ann@example.com>, bob@example.org)"},
       {{R"(Lee", Ann)", "ann@example.com"}, {"bob@example.org", "bob@example.org"}}},
      {"an escaped backslash is one backslash", {R"("C:\\Mail" <ann@example.com>)"}, {{R"(C:\Mail)", "ann@example.com"}}},
      {"a backslash outside quotes is kept", {R"(Ann\Lee <ann@example.com>)"}, {{R"(Ann\Lee)", "ann@example.com"}}},
      {"an address as a quoted name", {R"("ann@x.org" <bob@y.org>)"}, {{"ann@x.org", "bob@y.org"}}},
      {"the address again as the name, in single quotes or in a comment",
       {R"(ann@x.org <ann@x.org>, 'bob@y.org' <bob@y.org>, Cy (cy@z.org) <cy@z.org>, Di [di@w.org] <di@w.org>)"},
       {{"ann@x.org", "ann@x.org"}, {"'bob@y.org'", "bob@y.org"}, {"Cy (cy@z.org)", "cy@z.org"}, {"Di [di@w.org]", "di@w.org"}}},
      {"a handle with two @ and a non-ASCII address again as the name",
       {"Ann Lee @ann@mastodon.social <ann@x.org>, j\u00f6rg@x.org <j\u00f6rg@x.org>"},
       {{"Ann Lee @ann@mastodon.social", "ann@x.org"}, {"j\u00f6rg@x.org", "j\u00f6rg@x.org"}}},
      {"a single-quoted address in a name, handles and a bare @",
       {R"('ann@x.org' via Acme <acme@groups.example>; @ann <a@x.org>; Ann Lee @ Acme <b@x.org>; Ann@Home <c@x.org>)"},
       {{"'ann@x.org' via Acme", "acme@groups.example"}, {"@ann", "a@x.org"}, {"Ann Lee @ Acme", "b@x.org"}, {"Ann@Home", "c@x.org"}}},
      {"a piece's escapes are read when its own quotes close, whatever the list does",
       {R"("Ann \"Red\" Lee" <a@x.org>, Bob <b@y.org>, "Cy <c@z.org>)"},
       {{R"(Ann "Red" Lee)", "a@x.org"}, {"Bob", "b@y.org"}, {"Cy", "c@z.org"}}},
      {"a quoted name that is only an escaped blank takes the address", {R"("\ " <ann@example.com>)"},
       {{"ann@example.com", "ann@example.com"}}},
      // Comments are read as RFC 5322 has them: beside an address, never part of it.
      {"a comment after a bare address", {"ann@x.org (Ann Lee), bob@y.org"},
       {{"ann@x.org", "ann@x.org"}, {"bob@y.org", "bob@y.org"}}},
      {"a comment stuck to a bare address", {"ann@x.org(Ann)"}, {{"ann@x.org", "ann@x.org"}}},
      {"a comma or semicolon inside a comment", {R"(ann@x.org (Ann, Smith), Bob <bob@y.org> (work; "home), cy@z.org)"},
       {{"ann@x.org", "ann@x.org"}, {"Bob", "bob@y.org"}, {"cy@z.org", "cy@z.org"}}},
      {"comments inside the brackets", {R"(Ann <ann@x.org(work)>, Bob < (b) bob@y.org (home \) x) >)"},
       {{"Ann", "ann@x.org"}, {"Bob", "bob@y.org"}}},
      {"a parenthesis inside a quoted local part is no comment", {R"(Ann <"a(b"@x.org>)"}, {{"Ann", R"("a(b"@x.org)"}}},
  };
  for (const auto& c : cases) {
    const auto result = parse_address_list(c.texts);
    // Stops the whole test on a refusal, because the next line reads the value and an expected
    // that holds an error has none. The error text is evaluated only when the check fails, so
    // error() isn't called on a success.
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
    // A mismatch here lets the remaining rows run. The comparison covers names, addresses, order
    // and duplicates, and the label tells which row failed.
    EXPECT_EQ(*result, c.expected) << c.label;
  }
}

TEST(AddressList, FailsWholeWithTheFirstBadPiece) {
  struct Case {
    const char* label;
    Texts texts;
    // The whole message, compared exactly. The piece in it is shown as typed, with its quotes,
    // escapes and brackets unread, but without the blanks around it: " Ann <ann@example> " is
    // reported as "Ann <ann@example>".
    std::string error;
  };
  // One message serves each control character tried below, so a tab, a DEL and a NUL expect the
  // same words as a line feed.
  const std::string line_break = "That isn't an address: it has a line break in it.";
  const Case cases[] = {
      {"tab", {"ann@example.com\tbob@example.org"}, line_break},
      {"line feed after a valid list", {"ann@example.com, bob@example.org\n"}, line_break},
      {"C1 control", {"ann@example.com\u0085"}, line_break},
      {"DEL in the second text", {"ann@example.com", "x\x7f@y.z"}, line_break},
      {"NUL", {std::string("ann@example.com\0", 16)}, line_break},
      {"one good, one bad", {"ann@example.com, bob at example.org , carl@"}, "That isn't an address: bob at example.org"},
      {"empty brackets before an address", {"<> ann@example.com"}, "That isn't an address: <> ann@example.com"},
      {"bad address in brackets keeps its name", {" Ann <ann@example> "}, "That isn't an address: Ann <ann@example>"},
      {"brackets the wrong way round", {"Ann >ann@example.com<"}, "That isn't an address: Ann >ann@example.com<"},
      {"bad piece in a later text", {"ann@example.com", "nobody"}, "That isn't an address: nobody"},
      {"an address after another's brackets", {R"("Ann" <a@b.co> bob@x.yz)"}, R"(That isn't an address: "Ann" <a@b.co> bob@x.yz)"},
      {"an unclosed quote's later recipients", {R"("Ann, <ann@example.com>, bob@x.yz)"},
       R"(That isn't an address: "Ann, <ann@example.com>, bob@x.yz)"},
      {"two addresses with no comma between them", {"Ann <a@b.co> Bob <c@d.ef>"}, "That isn't an address: Ann <a@b.co> Bob <c@d.ef>"},
      {"an unquoted < before the address", {"a<b <ann@example.com>"}, "That isn't an address: a<b <ann@example.com>"},
      {"an address missing its >", {"Ann <a@x.org Bob <b@y.org>"}, "That isn't an address: Ann <a@x.org Bob <b@y.org>"},
      {"a name ending in a backslash, then two addresses", {R"("C:\" <a@x.org> <b@y.org>)"},
       R"(That isn't an address: "C:\" <a@x.org> <b@y.org>)"},
      {"an escaped name beside a stray quote in the next recipient", {R"("O\"Neil" <ann@x.org>, Bob" <bob@y.org>)"},
       R"(That isn't an address: "O\"Neil" <ann@x.org>, Bob" <bob@y.org>)"},
      {"names ending in backslashes that balance the quotes", {R"("C:\" <ann@x.org>, "Ann \"Red\" Lee" <bob@y.org>)"},
       R"(That isn't an address: "C:\" <ann@x.org>, "Ann \"Red\" Lee" <bob@y.org>)"},
      {"a forgotten closing quote", {R"("Ann Lee <a@x.org>, "Bob Ray" <b@y.org>)"},
       R"(That isn't an address: "Ann Lee <a@x.org>, "Bob Ray" <b@y.org>)"},
      {"an inch mark", {R"(27" Monitor Team <ann@x.org>, Bob "B" Ray <bob@y.org>)"},
       R"(That isn't an address: 27" Monitor Team <ann@x.org>, Bob "B" Ray <bob@y.org>)"},
      {"a name shaped like a bracketed address, quoted", {R"(Ann <a@x.org>, "<b@y.org>" <c@z.org>)"},
       R"(That isn't an address: "<b@y.org>" <c@z.org>)"},
      {"a stray quote before bare addresses", {R"("ann@x.org, bob@y.org, "Cy Doe" <cy@z.org>)"},
       R"(That isn't an address: "ann@x.org, bob@y.org, "Cy Doe" <cy@z.org>)"},
      {"a stray quote after a bare address", {R"(ann@x.org", Bob <bob@y.org>)"}, R"(That isn't an address: ann@x.org", Bob <bob@y.org>)"},
      {"a missing > and a missing quote", {R"("Ann Lee <a@x.org, "Bob" <b@y.org>)"},
       R"(That isn't an address: "Ann Lee <a@x.org, "Bob" <b@y.org>)"},
      {"a stray quote inside a bare address", {R"(u@d"x.org, b@y.org, "Bob" <c@z.org>)"},
       R"(That isn't an address: u@d"x.org, b@y.org, "Bob" <c@z.org>)"},
      {"a bare address and a no-break space instead of the comma", {"ann@x.org\u00a0Bob Lee <b@y.org>"},
       "That isn't an address: ann@x.org\u00a0Bob Lee <b@y.org>"},
      {"bare addresses joined by a full-width comma", {"ann@x.org\uff0cbob@y.org\uff0cCarol <c@z.org>"},
       "That isn't an address: ann@x.org\uff0cbob@y.org\uff0cCarol <c@z.org>"},
      {"a bare address with letters beyond ASCII and no comma", {"jos\u00e9@x.org Bob <b@y.org>"},
       "That isn't an address: jos\u00e9@x.org Bob <b@y.org>"},
      {"two bare addresses joined by a slash", {"ann@x.org/bob@y.org <c@z.org>"}, "That isn't an address: ann@x.org/bob@y.org <c@z.org>"},
      {"a bare address ending a sentence", {"ann@x.org. Bob <b@y.org>"}, "That isn't an address: ann@x.org. Bob <b@y.org>"},
      {"a bare address with no comma after it", {"ann@x.org <bob@y.org>"}, "That isn't an address: ann@x.org <bob@y.org>"},
      {"two bare bracketed addresses", {"<a@b.co> <c@d.ef>"}, "That isn't an address: <a@b.co> <c@d.ef>"},
      {"two quoted names and addresses", {R"("Lee, Ann" <ann@x.org> "Bob" <bob@y.org>)"},
       R"(That isn't an address: "Lee, Ann" <ann@x.org> "Bob" <bob@y.org>)"},
      {"an address between two comments", {"Ann <a@b.co> (x) bob@c.de (y)"}, "That isn't an address: Ann <a@b.co> (x) bob@c.de (y)"},
      {"an address between empty comments", {"Ann <a@b.co> ()bob@c.de()"}, "That isn't an address: Ann <a@b.co> ()bob@c.de()"},
      {"a stray quote before a bare address, then a name with escaped quotes",
       {R"("ann@x.org, "Bob \"B\" Ray" <bob@y.org>)"}, R"(That isn't an address: "ann@x.org, "Bob \"B\" Ray" <bob@y.org>)"},
      {"the same after a recipient, with a semicolon", {R"(Cy <cy@z.org>; "ann@x.org; "Bob \"B\"" <bob@y.org>)"},
       R"(That isn't an address: "ann@x.org; "Bob \"B\"" <bob@y.org>)"},
      {"a stray quote inside a bare address's domain", {R"(ann@x."org, "Bob \"B\" Ray" <bob@y.org>)"},
       R"(That isn't an address: ann@x."org, "Bob \"B\" Ray" <bob@y.org>)"},
      {"a stray quote after a bare address's @", {R"(Cy <cy@z.org>, ann@"x.org, Bob Ray <bob@y.org>)"},
       R"(That isn't an address: ann@"x.org, Bob Ray <bob@y.org>)"},
      {"a comment between two bare addresses", {"ann@x.org (Ann) bob@y.org"}, "That isn't an address: ann@x.org (Ann) bob@y.org"},
      {"a comment left open", {"ann@x.org (Ann"}, "That isn't an address: ann@x.org (Ann"},
      {"a parenthesis that closes no comment", {"Ann <ann@x.org)>"}, "That isn't an address: Ann <ann@x.org)>"},
      {"an address in a comment left open before a name's quotes", {R"(("ann@x.org, "" <bob@y.org>)"},
       R"(That isn't an address: ("ann@x.org, "" <bob@y.org>)"},
      {"an address in a comment left open, a stray quote after it", {R"(Ray(ann@x.org"Ray, "<bob@y.org>)"},
       R"(That isn't an address: Ray(ann@x.org"Ray, "<bob@y.org>)"},
      {"quotes stretched over an address and its comma", {R"("ann@x.org,"Bob <bob@y.org>)"},
       R"(That isn't an address: "ann@x.org,"Bob <bob@y.org>)"},
      {"another address in the comment after an address", {"Ann <ann@x.org> (bob@y.org)"},
       "That isn't an address: Ann <ann@x.org> (bob@y.org)"},
      {"another address in a bare address's comment", {"ann@x.org (bob@y.org)"}, "That isn't an address: ann@x.org (bob@y.org)"},
      {"another address in a comment inside the brackets", {"Ann <ann@x.org(bob@y.org)>"},
       "That isn't an address: Ann <ann@x.org(bob@y.org)>"},
      {"quotes that close only on an escaped quote", {R"("Ann\" <a@b.co>, bob@x.yz)"}, R"(That isn't an address: "Ann\" <a@b.co>)"},
      {"a quoted name never closed, its quote escaped", {R"("Bob \" <b@y.org>)"}, R"(That isn't an address: "Bob \" <b@y.org>)"},
      {"a stray single quote before a bare address", {"'ann@x.org Bob <b@y.org>"}, "That isn't an address: 'ann@x.org Bob <b@y.org>"},
      {"a stray single quote before a bare address, then escaped quotes", {R"('ann@x.org Bob \"B\" <b@y.org>)"},
       R"(That isn't an address: 'ann@x.org Bob \"B\" <b@y.org>)"},
      {"another address in a comment with a comma", {"ann@x.org (Ann, bob@y.org)"}, "That isn't an address: ann@x.org (Ann, bob@y.org)"},
      {"a comment left open over a comma", {"ann@x.org (Ann, bob@y.org"}, "That isn't an address: ann@x.org (Ann"},
      {"a long bad piece is shown cut", {std::string(1000, 'x')}, "That isn't an address: " + std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) {
    const auto result = parse_address_list(c.texts);
    // An unexpected success must end the test here, since error() may be called only when there is
    // no value.
    ASSERT_FALSE(result.has_value()) << c.label;
    // Comparing the full text also fixes how far the reported piece reaches, and so where the
    // reader split the list.
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
}

// Lists typed with slips: recipients of many shapes, joined with and without separators, then
// quotes, escapes, comment marks, brackets and separators put in at random places. Whatever the
// reader makes of a list, every address typed whole in it is a recipient it answers (or, for a
// name that is just an address in quotes, that recipient's name), or the list is refused.
TEST(AddressList, NoTypedAddressIsLostWhileTheListIsTaken) {
  // None of these is part of another, so a plain text search can tell which of them a damaged list
  // still holds.
  constexpr std::array<std::string_view, 3> addresses{"ann@x.org", "bob@y.org", "cy@z.org"};
  constexpr std::array<std::string_view, 4> names{"Ann", "Bob Ray", "Ray", ""};
  constexpr std::array<std::string_view, 11> shapes{
      "{A}",           "{N} <{A}>",  "\"{N}\" <{A}>", "{A} ({N})", "{N} <{A}> (c)",   "\"{N} \\\"B\\\" M\" <{A}>",
      "<{A}>",         "{N}<{A}>",   "{A}({N})",      "\"{N}, Jr\" <{A}>", "\"{A}\" <{A}>"};
  // Two of the six hold no comma or semicolon, so neighbouring recipients may run together, which
  // the reader has to notice or refuse.
  constexpr std::array<std::string_view, 6> joins{", ", ",", "; ", " ", "", ",  "};
  // Single marks upset the balance of quotes, comments and brackets, while the last two add a
  // balanced pair. There is no control character, since one would get the list refused outright
  // and test nothing more.
  constexpr std::array<std::string_view, 12> slips{"\"", "\\\"", "\\", "(", ")", ",", ";", " ", "<", ">", "\"\"", "()"};
  // The fixed seed repeats the same draws on each run, so a reported list can be produced again.
  // Adding or removing a draw, or resizing a table, changes the lists that follow.
  std::mt19937 random(20261217);
  // Uses the engine's raw numbers, which the standard fixes for a given seed, and not a library
  // distribution, whose results vary between implementations. The argument must not be zero;
  // results run from 0 to n - 1.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto fill = [](std::string_view shape, std::string_view name, std::string_view address) {
    std::string out;
    // Near the end substr returns fewer than three characters, which match neither mark and are
    // copied as they are.
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape.substr(i, 3) == "{A}") {
        out += address;
        // Together with the loop's own step this passes the three characters of the mark.
        i += 2;
      } else if (shape.substr(i, 3) == "{N}") {
        out += name;
        i += 2;
      } else {
        out += shape[i];
      }
    }
    return out;
  };
  // Counts accepted lists. Without it, a reader that refused everything would lose nothing and
  // pass, so at least 3001 of the 20000 rounds must be accepted.
  std::size_t taken = 0;
  std::size_t lost = 0;
  std::vector<std::string> examples;
  for (int round = 0; round < 20000; ++round) {
    std::string list;
    const std::size_t count = 2 + pick(2);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += joins[pick(joins.size())];
      // The same address can be drawn twice for one list; the check below then asks only that it
      // appears once in the result.
      list += fill(shapes[pick(shapes.size())], names[pick(names.size())], addresses[pick(addresses.size())]);
    }
    const std::size_t slip_count = 1 + pick(3);
    for (std::size_t i = 0; i < slip_count; ++i) {
      // Includes the position after the last character, so a slip can also land at the very end:
      // for 20 characters, 0 to 20.
      const std::size_t at = pick(list.size() + 1);
      // About one slip in five removes a character. The end position has nothing to remove, so
      // there a mark is appended instead.
      if (pick(5) == 0 && at < list.size()) list.erase(at, 1);
      else list.insert(at, slips[pick(slips.size())]);
    }
    const auto result = parse_address_list(Texts{list});
    // Refusing a damaged list is a correct answer, so only accepted lists are examined.
    if (!result) continue;
    ++taken;
    for (const auto address : addresses) {
      if (list.find(address) == std::string::npos) continue;
      const bool kept = std::ranges::any_of(*result, [&](const Contact& c) {
        return c.address.find(address) != std::string::npos || c.name == address;
      });
      if (!kept) {
        ++lost;
        // Keeps the failure message short; the count of losses goes on past these 20 examples.
        if (examples.size() < 20) examples.push_back(list + "  (lost " + std::string(address) + ")");
        // One missing address is enough, so each list adds at most one to the losses.
        break;
      }
    }
  }
  std::string shown;
  for (const auto& e : examples) shown += "\n  " + e;
  EXPECT_EQ(lost, 0u) << "of " << taken << " lists taken:" << shown;
  // The slips leave most lists readable: the reader refuses only what it can't read whole.
  EXPECT_GT(taken, 3000u);
}

}  // namespace
}  // namespace qm::core
