/*
 * Checks how JSON becomes command records and how records become JSON again, mostly through tables
 * of a record's type name, an input and the expected outcome. That outcome is a single string,
 * either the accepted record written back as JSON or the refusal's message, so one table can mix
 * successes and failures. Message wording and the precedence between faults are therefore pinned
 * exactly. Later tests contrast the two read modes, feed in malformed or oversized texts, and
 * compare the sorted, declared-order and indented forms of output.
 */
#include "records/convert.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;
using testing::outcome;

// A record may come as an object or as an array whose elements are its fields by position. Unknown
// keys are dropped, which is why `extra` and `more` are absent from the written result. Too few
// and too many elements give different messages: one element for Person names the struct and its 2
// elements, while three say only that fewer were expected. An empty string is a valid value, but
// null is not a string.
TEST(RecordShapes, ObjectAndArrayFormsAndWhatEachRefuses) {
  const Case cases[] = {
      {"IdArgs", R"({"id":"x","extra":[1,{"a":null}],"more":{}})", R"({"id":"x"})"},
      {"IdArgs", R"(["x"])", R"({"id":"x"})"},
      {"IdArgs", R"({"id":""})", R"({"id":""})"},
      {"IdArgs", R"(["x","y"])", "invalid length 2, expected fewer elements in array"},
      {"IdArgs", "[]", "invalid length 0, expected struct IdArgs with 1 element"},
      {"IdArgs", "{}", "missing field `id`"},
      {"IdArgs", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"IdArgs", R"({"id":null})", "invalid type: null, expected a string"},
      {"IdArgs", R"({"ID":"x"})", "missing field `id`"},  // keys match case and all
      {"IdArgs", R"("x")", "invalid type: string \"x\", expected struct IdArgs"},
      {"Person", R"(["Ann"])", "invalid length 1, expected struct Person with 2 elements"},
      {"Person", R"(["Ann","b","c"])", "invalid length 3, expected fewer elements in array"},
      {"Person", R"("Ann")", "invalid type: string \"Ann\", expected struct Person"},
      {"Person", "null", "invalid type: null, expected struct Person"},
      {"Person", "true", "invalid type: boolean `true`, expected struct Person"},
      {"Person", R"({"name":"Ann"})", "missing field `address`"},
      {"Person", R"({"address":"b"})", "missing field `name`"},
      // An element's own fault comes before the array being too long.
      {"Person", R"([1,"b","c"])", "invalid type: integer `1`, expected a string"},
      // A list: an array of its elements, the first faulty element ending the read.
      {"ThreadsArgs", R"({"threadIds":[]})", R"({"threadIds":[]})"},
      {"ThreadsArgs", R"({"threadIds":{}})", "invalid type: map, expected a sequence"},
      {"ThreadsArgs", R"({"threadIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"ThreadsArgs", R"({"threadIds":["a",2,null]})", "invalid type: integer `2`, expected a string"},
  };
  expect_cases(cases);
}

// Two orders are at work here. Present values are checked in byte order of their keys, and only
// when they all pass is a missing field reported. Missing fields do not follow byte order: `{}`
// for RuleView names `id`, the first field in declared order, although `actions` would sort before
// it. In the MoveArgs case a null `from` is no fault, so the read goes on to the missing
// `threadIds`.
TEST(RecordShapes, OfSeveralFaultsTheFirstKeyInByteOrderThenTheFirstMissingField) {
  const Case cases[] = {
      // "isEnabled" sorts before "name", whatever the order of the text.
      {"RuleView", R"({"name":5,"isEnabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      // A faulty value is reported before a missing key.
      {"RuleView", R"({"matchAll":1})", "invalid type: integer `1`, expected a boolean"},
      {"RuleView", "{}", "missing field `id`"},
      // Upper-case letters sort before lower-case ones.
      {"RuleView", R"({"name":5,"Zed":1,"actions":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"SeenArgs", R"({"seen":"no"})", "invalid type: string \"no\", expected a boolean"},
      {"SeenArgs", R"({"seen":true})", "missing field `threadIds`"},
      {"MoveArgs", R"({"from":null})", "missing field `threadIds`"},
  };
  expect_cases(cases);
}

// Each width is tried at its edge and one step past it. The message depends on how the number was
// parsed before it was narrowed: 9223372036854775808 is too big for i64 but still fits an unsigned
// 64-bit integer, so it is an invalid value. 18446744073709551616 and -9223372036854775809 fit no
// 64-bit integer, become floating point and are an invalid type. A fraction or an exponent also
// makes a number floating point, so 1.0 and 1e3 are refused although they are whole.
TEST(RecordShapes, IntegersAtTheirBounds) {
  const Case cases[] = {
      {"HygieneSettings", R"({"waitingOnDays":4294967295})", R"({"waitingOnDays":4294967295})"},
      {"HygieneSettings", R"({"waitingOnDays":0})", R"({"waitingOnDays":0})"},
      {"HygieneSettings", R"({"waitingOnDays":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":-1})", "invalid value: integer `-1`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":-0.0})", "invalid type: floating point `-0.0`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":"7"})", "invalid type: string \"7\", expected u32"},
      {"HygieneSettings", R"({"waitingOnDays":true})", "invalid type: boolean `true`, expected u32"},
      {"SnoozeArgs", R"({"threadIds":[],"untilMs":-9223372036854775808})",
       R"({"threadIds":[],"untilMs":-9223372036854775808})"},
      {"SnoozeArgs", R"({"threadIds":[],"untilMs":9223372036854775807})",
       R"({"threadIds":[],"untilMs":9223372036854775807})"},
      {"SnoozeArgs", R"({"threadIds":[],"untilMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"SnoozeArgs", R"({"threadIds":[],"untilMs":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"SnoozeArgs", R"({"threadIds":[],"untilMs":1.5e12})",
       "invalid type: floating point `1500000000000.0`, expected i64"},
      {"DraftAttachmentView", R"(["a","f","t",18446744073709551615,null])",
       R"({"id":"a","filename":"f","mimeType":"t","size":18446744073709551615,"contentId":null})"},
      {"DraftAttachmentView", R"(["a","f","t",-1,null])", "invalid value: integer `-1`, expected u64"},
      {"DraftAttachmentView", R"(["a","f","t",1.5,null])", "invalid type: floating point `1.5`, expected u64"},
      {"Endpoint", R"(["h",65535,"none"])", R"({"host":"h","port":65535,"security":"none"})"},
      {"Endpoint", R"(["h",65536,"tls"])", "invalid value: integer `65536`, expected u16"},
  };
  expect_cases(cases);
}

// An enumeration value is either its name as a string or an object with that name as the single
// key and null as the value. Checks run in a fixed order: the number of keys, then the name, then
// the value. With two choices the message joins them with "or"; with more it says "one of". The
// refused name is shown decoded, so the escaped quote and tab of the last case appear as the real
// characters.
TEST(RecordShapes, UnitEnumerations) {
  const Case cases[] = {
      {"SendCheckKind", R"("replyAll")", R"("replyAll")"},
      {"SendCheckKind", R"({"replyAll":null})", R"("replyAll")"},
      {"SendCheckKind", R"({"replyAll":1})", "invalid type: integer `1`, expected unit"},
      {"SendCheckKind", "{}", "invalid value: map, expected map with a single key"},
      {"SendCheckKind", R"({"replyAll":null,"duplicate":null})", "invalid value: map, expected map with a single key"},
      {"SendCheckKind", "7", "invalid type: integer `7`, expected string or map"},
      {"SendCheckKind", R"(["replyAll"])", "invalid type: sequence, expected string or map"},
      {"SendCheckKind", R"("ReplyAll")",
       "unknown variant `ReplyAll`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, "
       "`unfinished`, `duplicate`"},
      // The name is looked at before its value.
      {"SendCheckKind", R"({"ReplyAll":1})",
       "unknown variant `ReplyAll`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, "
       "`unfinished`, `duplicate`"},
      {"BodyFormat", R"("html")", "unknown variant `html`, expected `rich` or `markdown`"},
      {"IntelligenceEngine", R"("Off")", "unknown variant `Off`, expected `localServer` or `off`"},
      {"SendCheckKind", R"("a\"b\tc")",
       "unknown variant `a\"b\tc`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, "
       "`unfinished`, `duplicate`"},
  };
  expect_cases(cases);
}

// The variant is chosen by `kind` wherever it stands in an object, or by the first element of an
// array. In the array form the reported length leaves out the tag: `["move"]` has length 0 and
// `["move","f","g"]` length 2. The field's JSON key belongs to the variant, so a move needs
// `folderId` and does not accept `id`, the name of the C++ member.
TEST(RecordShapes, TaggedEnumerations) {
  // The ending shared by the unknown-variant messages, listing the names in the order of
  // `Tagged<RuleAction>::variants`. A new or moved variant there has to be matched here. It is a
  // std::string so that a literal can be joined to it with `+`.
  const std::string actions = "one of `archive`, `trash`, `markRead`, `flag`, `move`, `category`";
  const Case cases[] = {
      {"RuleAction", R"({"kind":"move","folderId":"f"})", R"({"kind":"move","folderId":"f"})"},
      {"RuleAction", R"({"folderId":"f","kind":"move","other":[1]})", R"({"kind":"move","folderId":"f"})"},
      {"RuleAction", R"({"kind":"move"})", "missing field `folderId`"},
      {"RuleAction", R"({"kind":"move","id":"f"})", "missing field `folderId`"},
      {"RuleAction", R"({"folderId":"f"})", "missing field `kind`"},
      {"RuleAction", "[]", "missing field `kind`"},
      {"RuleAction", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {"RuleAction", R"({"kind":"Move","folderId":"f"})", "unknown variant `Move`, expected " + actions},
      // The tag's fault comes before the fields' faults, whichever key sorts first.
      {"RuleAction", R"({"categoryId":5,"kind":"Category"})", "unknown variant `Category`, expected " + actions},
      {"RuleAction", R"({"kind":"move","folderId":5})", "invalid type: integer `5`, expected a string"},
      {"RuleAction", R"("move")", "invalid type: string \"move\", expected internally tagged enum RuleAction"},
      {"RuleAction", "null", "invalid type: null, expected internally tagged enum RuleAction"},
      {"RuleAction", R"(["move","f"])", R"({"kind":"move","folderId":"f"})"},
      {"RuleAction", R"(["move"])", "invalid length 0, expected struct variant RuleAction::Move with 1 element"},
      {"RuleAction", R"(["category"])",
       "invalid length 0, expected struct variant RuleAction::Category with 1 element"},
      {"RuleAction", R"(["move","f","g"])", "invalid length 2, expected 1 element in sequence"},
      {"RuleAction", R"(["move",5,"g"])", "invalid type: integer `5`, expected a string"},
      {"RuleAction", R"([5])", "invalid type: integer `5`, expected variant identifier"},
      {"RuleAction", R"(["archive"])", R"({"kind":"archive"})"},
      {"RuleAction", R"(["archive",1])", "invalid length 1, expected 0 elements in sequence"},
      {"RuleAction", R"(["flag",1,2])", "invalid length 2, expected 0 elements in sequence"},
      // A plain variant ignores the other members, even faulty ones.
      {"RuleAction", R"({"kind":"archive","folderId":5})", R"({"kind":"archive"})"},
  };
  expect_cases(cases);
}

// Argument mode builds a sorted tree first, so the last of a repeated key wins, an earlier faulty
// one vanishes, and shape faults carry no position. Text mode reports faults in the order of the
// text and adds where they were met. In `{"id":"a","id":"b"}` the second key ends at column 14,
// hence the duplicate is reported there; in `{"id":5,"id":"b"}` the 5 at column 7 fails before the
// repeat is reached.
TEST(ArgumentValues, KeysAreUniqueAndSortedWhileTextKeepsItsOrderAndRefusesRepeats) {
  // One input with the outcome expected from each read mode, so that a difference between the
  // modes shows side by side.
  struct Both {
    std::string_view type;
    std::string json;
    std::string as_argument;
    std::string as_text;
  };
  // The last case shows the precedence turned round: argument mode must parse the whole text
  // before looking at the shape, so the stray `x` at column 10 is reported first, while text mode
  // stops at the 1 in column 7.
  const Both cases[] = {
      {"IdArgs", R"({"id":"a","id":"b"})", R"({"id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"IdArgs", R"({"id":5,"id":"b"})", R"({"id":"b"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"IdArgs", R"({"id":"x","z":1,"z":{"q":[]}})", R"({"id":"x"})", R"({"id":"x"})"},
      {"RuleView", R"({"name":5,"isEnabled":"yes"})", "invalid type: string \"yes\", expected a boolean",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"Person", "{\n  \"name\": \"Ann\"\n}", "missing field `address`", "missing field `address` at line 3 column 1"},
      {"Person", R"(["Ann"])", "invalid length 1, expected struct Person with 2 elements",
       "invalid length 1, expected struct Person with 2 elements at line 1 column 7"},
      {"RuleAction", R"({"kind":"move","kind":"flag"})", R"({"kind":"flag"})",
       "duplicate field `kind` at line 1 column 21"},
      {"RuleAction", R"({"kind":"move","folderId":"a","folderId":"b"})", R"({"kind":"move","folderId":"b"})",
       "duplicate field `folderId` at line 1 column 40"},
      {"SendCheckKind", R"("nope")",
       "unknown variant `nope`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, `unfinished`, "
       "`duplicate`",
       "unknown variant `nope`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, `unfinished`, "
       "`duplicate` at line 1 column 6"},
      // A fault inside the value comes before trailing characters after it.
      {"IdArgs", R"({"id":1} x)", "trailing characters at line 1 column 10",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  for (const Both& c : cases) {
    // All cases fail on the same source line, so the input is added to the failure output to tell
    // them apart.
    EXPECT_EQ(outcome(c.type, c.json, ReadMode::argument), c.as_argument) << c.json;
    EXPECT_EQ(outcome(c.type, c.json, ReadMode::text), c.as_text) << c.json;
  }
}

// Sorting applies to objects only; array elements keep their positions, though objects inside them
// are sorted. A repeated key replaces the whole earlier value without merging: the first `b` held
// `z` and `a`, and neither survives in the output.
TEST(ArgumentValues, ObjectsAreSortedAtEveryDepthKeepingTheLastOfARepeatedKey) {
  auto v = parse_argument(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":1,"b":{"k":[{"y":1,"x":2}],"c":3}})");
  // Must stop the test on failure, because the tree is dereferenced below.
  ASSERT_TRUE(v) << v.error().message;
  json::Writer w;
  json::write_tree(w, *v);
  EXPECT_EQ(w.text(), R"({"a":1,"b":{"c":3,"k":[{"x":2,"y":1}]}})");
}

// Empty containers do not count as "no argument": `{}` and `[]` are refused just as `false` is.
TEST(ArgumentValues, ACommandWithoutArgumentsTakesOnlyNull) {
  // Dereferences without a check, so it suits only texts that parse, as the four literals below
  // do. The tree is returned by value and so outlives the temporary result it came from.
  auto value = [](std::string_view text) { return *parse_argument(text); };
  EXPECT_TRUE(read_no_argument(value("null")));
  EXPECT_EQ(read_no_argument(value("{}")).error().message, "invalid type: map, expected unit");
  EXPECT_EQ(read_no_argument(value("[]")).error().message, "invalid type: sequence, expected unit");
  EXPECT_EQ(read_no_argument(value("false")).error().message, "invalid type: boolean `false`, expected unit");
}

// Hostile argument texts end in a message, never a crash; none of these is slow or large
// beyond the input itself.
TEST(ArgumentValues, HostileTextsEndInAMessage) {
  // Columns count bytes. Nesting of 128 parses and then fails on its shape, while the 129th
  // opening bracket hits the limit; with six bytes per `{"id":` the 129th brace stands at 128 * 6
  // + 1 = 769. Texts with a raw NUL pass an explicit length, since a string built from the bare
  // literal would end at the NUL. An overflowing number is quoted only up to 40 digits and placed
  // at its last digit, 17 + 10000 = 10017, whereas a tiny fraction underflows to 0.0 and is
  // refused as floating point.
  const Case cases[] = {
      {"IdArgs", std::string(10 * 1024 * 1024, '['), "recursion limit exceeded at line 1 column 129"},
      {"IdArgs", [] {
         // Yields 1.2 million bytes of objects that are never closed; the depth limit ends the
         // read long before the missing braces could matter.
         std::string deep;
         for (int i = 0; i < 200'000; ++i) deep += "{\"id\":";
         return deep;
       }(),
       "recursion limit exceeded at line 1 column 769"},
      {"IdArgs", std::string(128, '[') + std::string(128, ']'), "invalid type: sequence, expected a string"},
      {"IdArgs", "\xEF\xBB\xBF{\"id\":\"x\"}", "expected value at line 1 column 1"},
      {"IdArgs", "{\"id\":\"\xFF\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 8"},
      {"IdArgs", "{\"id\":\"\xC3\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 9"},
      {"IdArgs", "{\"id\":\"\xED\xA0\x80\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 9"},
      {"IdArgs", std::string("{\"id\":\"a\0\"}", 11),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000 at line 1 column 9"},
      {"IdArgs", std::string("{\"id\":\"x\"}\0{\"id\":1}", 19), "trailing characters at line 1 column 11"},
      {"IdArgs", R"({"id":"a\u0000b"})", "{\"id\":\"a\\u0000b\"}"},
      {"HygieneSettings", "{\"waitingOnDays\":1" + std::string(9999, '0') + "}",
       "number overflow parsing '1" + std::string(39, '0') + "...' at line 1 column 10017"},
      {"HygieneSettings", "{\"waitingOnDays\":0." + std::string(9998, '0') + "1}",
       "invalid type: floating point `0.0`, expected u32"},
      {"HygieneSettings", "{\"waitingOnDays\":" + std::string(10000, '7') + "}",
       "number overflow parsing '" + std::string(40, '7') + "...' at line 1 column 10017"},
  };
  expect_cases(cases);
}

TEST(ArgumentValues, TextAboveTheSizeLimitIsRefusedBeforeParsing) {
  // Well-formed apart from its size: 7 bytes before the value, 100000000 in it and 2 after make
  // the 100000009 in the message.
  const std::string huge = "{\"id\":\"" + std::string(100 * 1000 * 1000, 'x') + "\"}";
  EXPECT_EQ(read_argument_text<IdArgs>(huge).error().message, "argument too large: 100000009 bytes, at most 67108864");

  // The limit is inclusive. Twelve characters in the value give 7 + 12 + 2 = 21 bytes and are
  // accepted; a thirteenth gives 22 and is refused.
  const ArgumentLimits small{.max_bytes = 21};
  // Falling back to an empty record turns an unexpected refusal into an ordinary mismatch of `id`,
  // with no access to a missing value.
  EXPECT_EQ(read_argument_text<IdArgs>(R"({"id":"0123456789ab"})", small).value_or(IdArgs{}).id, "0123456789ab");
  EXPECT_EQ(read_argument_text<IdArgs>(R"({"id":"0123456789abc"})", small).error().message,
            "argument too large: 22 bytes, at most 21");
}

// `write_result` sorts keys at every depth, while `write_ordered` keeps the declared order and
// puts an action's `kind` first. The optional account is written as null, not left out, but a
// variant without a field writes no key for its empty `id`.
TEST(Writing, ResultsListKeysInByteOrderAndWriteAbsentValuesAsNull) {
  // Filled by position, so the values must follow the order in which RuleView declares its
  // members. The two actions cover a variant with a field and one without.
  RuleView rule{"r1", "News", true, std::nullopt,
                {{ConditionField::listId, ConditionMatch::endsWith, "x"}}, false,
                {{RuleAction::Kind::category, "c"}, {RuleAction::Kind::flag, {}}}};
  EXPECT_EQ(write_result(rule),
            R"({"accountId":null,"actions":[{"categoryId":"c","kind":"category"},{"kind":"flag"}],)"
            R"("conditions":[{"field":"listId","match":"endsWith","value":"x"}],"id":"r1","isEnabled":true,)"
            R"("matchAll":false,"name":"News"})");
  EXPECT_EQ(write_ordered(rule),
            R"({"id":"r1","name":"News","isEnabled":true,"accountId":null,)"
            R"("conditions":[{"field":"listId","match":"endsWith","value":"x"}],"matchAll":false,)"
            R"("actions":[{"kind":"category","categoryId":"c"},{"kind":"flag"}]})");
  // The same `id` member is written as `folderId` for a move and as `categoryId` for a category;
  // the kind decides the key.
  EXPECT_EQ(write_result(RuleAction{RuleAction::Kind::move, "f"}), R"({"folderId":"f","kind":"move"})");
  EXPECT_EQ(write_result(Endpoint{"mx", 25, Security::none}), R"({"host":"mx","port":25,"security":"none"})");
}

// `indent` lays out existing JSON text and keeps its key order: `undoSendSeconds` stays ahead of
// `checksOff`. Commas, colons and braces inside strings must not cause a break, which `a,b`, `c:d`
// and `}` check. No newline follows the last brace.
TEST(Writing, SettingsLayoutIndentsByTwoAndKeepsEmptyListsOnTheirLine) {
  EXPECT_EQ(indent(R"({"undoSendSeconds":10,"checksOff":[],"quiet":{},"names":["a,b","c:d"],"nested":{"x":[1,{"y":"}"}]}})"),
            "{\n"
            "  \"undoSendSeconds\": 10,\n"
            "  \"checksOff\": [],\n"
            "  \"quiet\": {},\n"
            "  \"names\": [\n"
            "    \"a,b\",\n"
            "    \"c:d\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": \"}\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // The escaped quote does not end the string, so the `],` after it is still text. Treating it as
  // the end would break the line in the middle of the value.
  EXPECT_EQ(indent(R"({"q":"a\"],"})"), "{\n  \"q\": \"a\\\"],\"\n}");
  // An empty list at the top level stays on one line too, as nested ones do.
  EXPECT_EQ(indent("[]"), "[]");
}

}  // namespace
}  // namespace qm::api::records
