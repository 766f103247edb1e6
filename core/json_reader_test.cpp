/*
 * Checks the strict reader by parsing texts and comparing the outcome in full: exact messages with
 * their columns, the kinds and offsets kept in the tree, and the number of values built.
 * Table-driven tests attach the case's name or text to each check, so a failure tells which one
 * broke. Long strings are held against two references: the same text with a short string, for
 * messages and positions, and nlohmann's own parse and dump, for values. The last test goes on to
 * the typed readers and compares a copying read of a tree with one that moves strings out.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_record.hpp"

namespace qm::core::json {
namespace {

// Folds success and failure into one string, so a single EXPECT_EQ covers both. The error's kind
// is lost here; tests that check it call parse themselves.
std::string outcome(std::string_view text, const ParseLimits& limits = {}) {
  auto v = parse(text, limits);
  return v ? "ok" : v.error().message;
}

TEST(JsonReader, SyntaxFaultsCarryWhereReadingStopped) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // In `{} {}` the byte that stops the read is counted, hence column 4; in the 10,000-digit case
  // the bracket and the digits make 10001. The texts with a NUL give std::string their length,
  // since construction from a bare literal would end at the NUL and lose the part under test.
  const Case cases[] = {
      {"empty", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"second value", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing word after blanks on a new line", "[1]\n  x", "trailing characters at line 2 column 3"},
      {"missing colon", "{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 column 6"},
      {"trailing comma", "[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"raw control character", "[\"a\x01\"]",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001 "
       "at line 1 column 4"},
      {"invalid UTF-8", "[\"\xFF\"]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 3"},
      {"unterminated", "{\"a\":\"b",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 7"},
      {"comment", "[1] // no", "trailing characters at line 1 column 5"},
      {"number overflow", "[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
      {"number of 10,000 digits", "[" + std::string(10000, '9') + "]",
       "number overflow parsing '" + std::string(40, '9') + "...' at line 1 column 10001"},
      {"NUL after the value", std::string("[1]\0junk", 8), "trailing characters at line 1 column 4"},
      {"NUL after blanks", std::string("{} \0", 4), "trailing characters at line 1 column 4"},
      {"NUL inside a string", std::string("[\"a\0\"]", 6),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000 at line 1 column 4"},
      {"single quotes", "{'a':1}",
       "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(JsonReader, TheOffendingTokenIsNotEchoedIntoTheMessage) {
  const std::string text = "[\"" + std::string(100000, 'x') + "\x01\"]";
  const std::string message = outcome(text);
  // Only the first 200 bytes are printed on failure, so a message that did echo the string would
  // not fill the log with 100,000 letters.
  EXPECT_LT(message.size(), 200u) << message.substr(0, 200);
}

TEST(JsonReader, NestingIsBounded) {
  // Both sides of the default limit: 128 open arrays pass, and the 129th bracket is the one
  // refused, so the column equals the depth asked for.
  EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']')), "ok");
  EXPECT_EQ(outcome(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded at line 1 column 129");
  // A hostile depth stops at the limit without recursing through it.
  EXPECT_EQ(outcome(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
  // The braces set `max_depth`, the first member, and leave `max_values` at its default; the third
  // bracket is the first past a depth of 2.
  EXPECT_EQ(outcome("[[[]]]", ParseLimits{2}), "recursion limit exceeded at line 1 column 3");
}

// A text of many small values is refused at the first value past the limit, before it is built:
// the values built never exceed the limit, however many the text holds.
TEST(JsonReader, ValueCountIsBoundedWhileParsing) {
  ParseLimits limits;
  limits.max_values = 4;
  // Shared by every parse in this test. The expected counts end with 1,001 after 10,000, so each
  // parse must set it afresh and not add to it.
  ParseStats stats;
  EXPECT_TRUE(parse("[1, [2]]", limits, nullptr, &stats));  // four values: the arrays count
  EXPECT_EQ(stats.values_built, 4u);
  // The object, the array, 1 and 2 use up the limit of four; the key is not counted. The 3 is the
  // fifth value and the 14th byte, and the column expected is one past it.
  auto over = parse(R"({"a": [1, 2, 3, 4]})", limits, nullptr, &stats);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);
  EXPECT_EQ(over.error().message, "too many values at line 1 column 15");
  EXPECT_EQ(stats.values_built, 4u);

  // Grows to 1,000,000 bytes, which is 500,000 zeros plus their array, about fifty times the limit
  // set below.
  std::string line = "[0";
  while (line.size() < 1'000'000) line += ",0";
  line += "]";
  limits.max_values = 10'000;
  over = parse(line, limits, nullptr, &stats);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);
  EXPECT_EQ(stats.values_built, 10'000u);
  // Exactly as many values as the limit is read whole.
  std::string small = "[0";
  // One zero is already there, so this makes 1,000 of them; with the array itself that is the
  // 1,001 of the limit.
  for (int i = 0; i < 999; ++i) small += ",0";
  small += "]";
  limits.max_values = 1'001;
  ASSERT_TRUE(parse(small, limits, nullptr, &stats));
  EXPECT_EQ(stats.values_built, 1'001u);
}

TEST(JsonReader, KeepsMembersInTextOrderWithRepeatsAndNumberClasses) {
  // The numbers sit on the edges of the classes: 2^64-1 is the largest unsigned integer and -2^63
  // the smallest signed one, while 2^64 fits neither and turns floating. 1.0 is floating because
  // of its fraction, and -0 is expected as unsigned, a kind that holds no sign.
  auto v = parse(R"({"b":18446744073709551615,"a":-9223372036854775808,"b":18446744073709551616,"c":1.0,"d":-0})");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->keys, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
  EXPECT_EQ(v->items[0].kind, Kind::unsigned_integer);
  EXPECT_EQ(v->items[0].unsigned_integer, 18446744073709551615u);
  EXPECT_EQ(v->items[1].kind, Kind::negative_integer);
  EXPECT_EQ(v->items[2].kind, Kind::floating);
  EXPECT_EQ(v->items[3].kind, Kind::floating);
  EXPECT_EQ(v->items[4].kind, Kind::unsigned_integer);
}

TEST(JsonReader, DescribesFoundValues) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"993.0", "floating point `993.0`"},
      {"1e21", "floating point `1e21`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"0.5", "floating point `0.5`"},
      {"-0.0001", "floating point `-0.0001`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"123.456", "floating point `123.456`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("a\"b\\c\td\re\nf\u0001g\u007fé")", "string \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\u{7f}é\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(describe(*v), c.description) << c.text;
  }
}

TEST(JsonReader, NamesListFollowsTheCount) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(expected_names(one), "`a`");
  EXPECT_EQ(expected_names(two), "`a` or `b`");
  EXPECT_EQ(expected_names(three), "one of `a`, `b`, `c`");
}

// A long string is read past the parser and decoded beside it. The same texts with a short
// string (which the parser reads itself) and with a long one must give the same values and
// the same messages, the positions after the string moved by the difference in length.
TEST(JsonReader, LongStringsReadAsShortOnesDoWithTheirPositions) {
  struct Case {
    const char* name;
    std::string text;  // "@" stands for the filler
  };
  // Faults stand before the filler, after one or two of them, or on a later line, so the column
  // moves by zero, one or two filler lengths.
  const Case cases[] = {
      {"a value", R"({"k":"@"})"},
      {"escapes, pairs and UTF-8", "[\"@\\u00e9\\ud83d\\udce7\\n\\\"\\\\\\/\\b\\f\\r\\t\\u0000 caf\xC3\xA9\"]"},
      {"a key", R"({"@":1,"b":"@"})"},
      {"two, then a fault", R"(["@","@",])"},
      {"missing comma after it", R"(["@" 1])"},
      {"trailing characters", R"(["@"] x)"},
      {"raw control character", "[\"@\x01\"]"},
      {"lone high surrogate", R"(["@\ud800"])"},
      {"lone low surrogate", R"(["@\udc00x"])"},
      {"high surrogate then no low one", R"(["@\ud800\u0041"])"},
      {"bad escape", R"(["@\q"])"},
      {"short \\u", R"(["@\u12"])"},
      {"invalid UTF-8", "[\"@\xC3\"]"},
      {"encoded surrogate", "[\"@\xED\xA0\x80\"]"},
      {"unterminated", R"(["@)"},
      {"literal cut by a quote", R"([tru"@"])"},
      {"number then string", R"([1"@"])"},
      {"on a second line", "[\n\"@\"\n,]"},
  };
  auto with_filler = [](std::string text, std::size_t n) {
    std::string filler;
    for (std::size_t i = 0; i < n; ++i) filler += static_cast<char>('a' + i % 26);
    // The search resumes past the inserted filler, at `at + n`, so it does not scan the filler
    // again.
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + n))
      text.replace(at, 1, filler);
    return text;
  };
  // A message's text before " column " and the column.
  auto split = [](const std::string& message) {
    const std::size_t at = message.rfind(" column ");
    EXPECT_NE(at, std::string::npos) << message;
    // EXPECT only records the failure and goes on, and ASSERT cannot be used in a function that
    // returns a value, so the missing column is handled by hand before substr would use npos.
    if (at == std::string::npos) return std::pair<std::string, std::size_t>{message, 0};
    return std::pair<std::string, std::size_t>{message.substr(0, at), std::stoul(message.substr(at + 8))};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t short_n = 10, long_n = 20000;
    const std::string short_text = with_filler(c.text, short_n), long_text = with_filler(c.text, long_n);
    auto a = parse(short_text);
    auto b = parse(long_text);
    // The message is built only when the two disagree; then exactly one of them holds an error,
    // and the conditional picks that one.
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().message : a.error().message);
    if (b) {
      // nlohmann::json sorts members by key and does not keep repeats, so a case that parses needs
      // distinct keys in ascending order. The filler key qualifies: it begins with "a" and so
      // comes before "b".
      EXPECT_EQ(write_json(*b), nlohmann::json::parse(long_text).dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::strict));
      continue;
    }
    const std::string ea = a.error().message, eb = b.error().message;
    const auto [text_a, ca] = split(ea);
    const auto [text_b, cb] = split(eb);
    // The part before " column " includes the line number, so this compares the lines too.
    EXPECT_EQ(text_a, text_b);
    // A fault before the first filler keeps its place; every other moves by the fillers before it.
    const std::size_t fillers_before = cb == ca ? 0 : (cb - ca) / (long_n - short_n);
    // The division above rounds down, so multiplying back proves that the shift is a whole number
    // of fillers. For `["@","@",]` the columns are 28 and 40008: the difference of 39980 is twice
    // 19990.
    EXPECT_EQ(cb - ca, fillers_before * (long_n - short_n)) << ea << " / " << eb;
  }
}

// Long strings made mostly of escapes, the escaped quotation marks and backslashes among them,
// and one ending in an escaped backslash right before its closing quotation mark: each is read
// whole, as nlohmann reads it.
TEST(JsonReader, LongStringsOfEscapesAreReadWhole) {
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Here the byte before a quotation mark does not tell whether the mark closes the string. The
  // value of "k" ends in an escaped backslash, so its closing mark follows a backslash and still
  // counts; taking it as escaped would run on into the next member.
  const std::string texts[] = {
      "[\"" + repeat("\\n", 20000) + "\"]",
      "[\"" + repeat("\\\"", 20000) + "\",\"" + repeat("\\\\", 20000) + "\"]",
      "{\"k\":\"" + repeat("line\\n", 5000) + "\\\\\",\"x\":\"" + repeat("\\\"a", 5000) + "\"}",
      "[\"" + repeat("ab\\\\", 5000) + "\", \"" + repeat("\\u00e9", 4000) + "\"]",
  };
  for (const auto& text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(write_json(*v), nlohmann::json::parse(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  }
  // one left open after its escapes: the parser's own fault, not a string read past the end
  EXPECT_FALSE(parse("[\"" + repeat("\\\"", 20000) + "]"));
}

TEST(JsonReader, LongStringsKeepTheirPositionsInTheTree) {
  const std::string filler(5000, 'x');
  const std::string text = R"({"k":")" + filler + R"(",")" + filler + R"(":true})";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->items.size(), 2u);
  EXPECT_EQ(v->items[0].string, filler);
  // `{"k":` takes 5 bytes and the string 5,002 with its two quotation marks, so the end is offset
  // 5007, just past the closing mark.
  EXPECT_EQ(v->items[0].end, 5u + 5002u);
  EXPECT_EQ(v->keys[1], filler);
  // The comma adds 1 and the long key another 5,002, giving 10010.
  EXPECT_EQ(v->key_ends[1], 5u + 5002u + 1u + 5002u);
  EXPECT_EQ(v->end, text.size());
}

// A tree read once and dropped gives its large strings to the record instead of copying them.
TEST(JsonReader, TakingATreeMovesOnlyLargeStringsOut) {
  // Exactly the threshold length, which already counts as large.
  const std::string big(taken_string_bytes, 'b');
  auto tree = parse(R"([")" + big + R"(","small"])");
  ASSERT_TRUE(tree);
  // The copying read has to come first: take_tree empties the large string in the tree, so
  // afterwards there would be nothing left to compare.
  auto kept = read_tree<std::vector<std::string>>(*tree);
  ASSERT_TRUE(kept);
  EXPECT_EQ(tree->items[0].string, big);
  auto taken = take_tree<std::vector<std::string>>(*tree);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<std::string>{big, "small"}));
  EXPECT_TRUE(tree->items[0].string.empty());
  EXPECT_EQ(tree->items[1].string, "small");
}

}  // namespace
}  // namespace qm::core::json
