/*
 * Checks the JSON reader and writer by comparing exact texts, and on failure the whole message
 * with its line and column. A small enumeration, a nested record and a record with varied members
 * are declared first, then described to the JSON code through specializations of its Enum and
 * Record templates. Those specializations stand outside the unnamed namespace and before the
 * tests, since a template must be specialized before the first use that would instantiate it. Most
 * tests then run text through read_json and write_json, while one feeds the same fields from a
 * separate source type and expects identical output. The last tests leave records aside and work
 * on parsed trees.
 */
#include "core/json_record.hpp"
#include "core/json_record_from.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/address.hpp"
#include "core/message_records.hpp"
#include "core/server_endpoint.hpp"

namespace qm::core {
namespace {

// The names given to Enum<Shade> below follow this order, so greenish, value 1, stands beside
// names[1]. A new enumerator needs its name at the same place in that array.
enum class Shade : std::uint8_t { red, greenish, blue };

// Its label is declared as a plain field and must be in the text, while `on` is defaulted and may
// be left out.
struct Inner {
  std::string label;
  bool on = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field of every kind the stored records use.
struct Sample {
  std::string text;
  // The default is not zero, so a test can tell a count that kept its initializer from one that
  // was merely zeroed.
  std::uint32_t count = 7;
  std::int64_t offset = 0;
  // Has the same type as `hidden` but another presence: when empty, this one is written as null
  // and `hidden` leaves no key at all.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Shade shade = Shade::red;
  std::optional<Inner> inner;
  std::optional<Instant> at;
  std::optional<std::string> hidden;
  // Compares every member, so the tests that read a record back notice a change in any field.
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace
}  // namespace qm::core

template <>
struct qm::core::json::Enum<qm::core::Shade> {
  static constexpr std::array<std::string_view, 3> names{"red", "greenish", "blue"};
};
template <>
struct qm::core::json::Record<qm::core::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("label", &Inner::label), defaulted("on", &Inner::on)};
};
// The order of the tuple is part of the format: it sets the order of written keys, the position of
// each value in the array form, and which missing key is reported first. Moving an entry changes
// the expected texts below.
template <>
struct qm::core::json::Record<qm::core::Sample> {
  using R = Sample;
  // Appears in messages, as in "expected struct Sample with 9 elements"; the 9 matches the number
  // of entries in the tuple.
  static constexpr std::string_view name = "Sample";
  // With `field`, a missing key is a fault for text, offset and tags, but gives an empty value for
  // the optional members. With `defaulted`, a missing key keeps the member's initializer, yet an
  // explicit null is still refused.
  static constexpr auto fields =
      std::tuple{field("text", &R::text),   defaulted("count", &R::count), field("offset", &R::offset),
                 field("note", &R::note),   field("tags", &R::tags),       defaulted("shade", &R::shade),
                 field("inner", &R::inner), field("at", &R::at),           omitted_when_absent("hidden", &R::hidden)};
};

namespace qm::core {
namespace {

using json::read_json;
using json::write_json;

// Turns results for different record types into one type, std::string, so a table of cases can mix
// records. A text that was read gives "read", which matches no expected message and so fails the
// comparison.
template <class T>
std::string message_of(const json::Result<T>& r) {
  return r ? "read" : r.error().message;
}

// If the text is read after all, the result shows the record as written back, so a failed
// comparison tells what was accepted.
std::string error_of(std::string_view text) {
  auto r = read_json<Sample>(text);
  return r ? "read: " + write_json(*r) : r.error().message;
}

TEST(JsonRecord, WritesEveryKeyInFieldOrderWithNullsAndOmitsOnlyTheOmittedKey) {
  Sample s;
  s.text = "a";
  EXPECT_EQ(write_json(s),
            R"({"text":"a","count":7,"offset":0,"note":null,"tags":[],"shade":"red","inner":null,"at":null})");
  // Setting `hidden` makes its key appear, in last place as declared, while `note` and `at` stay
  // empty and are still written as null.
  s.hidden = "h";
  s.inner = Inner{"x", true};
  s.tags = {"t1", "t2"};
  s.shade = Shade::greenish;
  s.offset = -5;
  EXPECT_EQ(write_json(s), R"({"text":"a","count":7,"offset":-5,"note":null,"tags":["t1","t2"],"shade":"greenish",)"
                           R"("inner":{"label":"x","on":true},"at":null,"hidden":"h"})");
}

// Sample's fields given from elsewhere: texts as views, optionals through pointers or as
// plain values, the tags one by one, the inner record through its own source.
struct InnerFrom {
  // A view, not a copy: the characters must outlive the source and every write or build made from
  // it.
  std::string_view label;
  bool on = false;
  std::string_view operator()(json::FieldOf<&Inner::label>) const { return label; }
  bool operator()(json::FieldOf<&Inner::on>) const { return on; }
};
// The tag's type picks the overload, so each field of Sample needs one here. Without it the
// static_assert in source_value stops the build.
struct SampleFrom {
  std::string_view text;
  // Null means absent. Otherwise the string pointed to must outlive the source, as nothing is
  // copied until a record is built or text is written.
  const std::string* note = nullptr;
  std::vector<std::string_view> tags;
  std::optional<InnerFrom> inner;
  // Must hold a value before the source is used, because the operator for this field dereferences
  // it unconditionally.
  std::optional<Instant> at;
  std::optional<std::string_view> hidden;
  std::string_view operator()(json::FieldOf<&Sample::text>) const { return text; }
  std::uint32_t operator()(json::FieldOf<&Sample::count>) const { return 7; }
  std::int64_t operator()(json::FieldOf<&Sample::offset>) const { return -5; }
  const std::string* operator()(json::FieldOf<&Sample::note>) const { return note; }
  // The lambda holds `this`, so the list value may be used only while the source lives. The writer
  // and the builder both call it at once, passing a function that takes one tag at a time.
  auto operator()(json::FieldOf<&Sample::tags>) const {
    return json::ListFrom{[this](auto&& write) {
      for (std::string_view t : tags) write(t);
    }};
  }
  Shade operator()(json::FieldOf<&Sample::shade>) const { return Shade::blue; }
  // Two layers are peeled off in turn: the optional decides between null and a value, then
  // RecordFrom leads to InnerFrom's own operators. The optional has to be the outer one, since
  // RecordFrom has no empty state.
  std::optional<json::RecordFrom<InnerFrom>> operator()(json::FieldOf<&Sample::inner>) const {
    if (!inner) return std::nullopt;
    return json::RecordFrom{*inner};
  }
  // Gives a plain Instant for an optional member, which takes the branch for values that cannot be
  // empty, so "at" is present in both cases.
  Instant operator()(json::FieldOf<&Sample::at>) const { return *at; }
  // Empty here makes write_field_from return before it writes the key. Writing the key first would
  // leave it without a value.
  std::optional<std::string_view> operator()(json::FieldOf<&Sample::hidden>) const { return hidden; }
};

// A record written from a source is the text of the record the source builds, in either key
// order, with every kind of member present and absent.
TEST(JsonRecord, ARecordWrittenFromASourceIsTheRecordItBuilds) {
  // Holds a quote, a backslash and a control character, each of which JSON requires to be escaped
  // in a string.
  const std::string note = "n\"ote\\\x01";
  // The 123 milliseconds give the written time a fraction: 2024-03-01T10:00:00.123Z.
  const Instant at = *instant_from_ms(1'709'287'200'123);
  struct Case {
    const char* what;
    SampleFrom source;
    Sample expected;
  };
  // Count 7, offset -5 and blue recur in both expected records because SampleFrom returns them as
  // constants. The second case mixes in bytes that are not valid UTF-8, such as a lone \xff and
  // the cut sequence \xe2\x82, so both ways of writing must treat malformed text alike.
  const Case cases[] = {
      {"everything absent or empty", {"", nullptr, {}, std::nullopt, at, std::nullopt},
       {"", 7, -5, std::nullopt, {}, Shade::blue, std::nullopt, at, std::nullopt}},
      {"everything present",
       {"t\xff\xc3", &note, {"a", "", "\xe2\x82"}, InnerFrom{"l\n", true}, at, "h\xc3\xa9"},
       {"t\xff\xc3", 7, -5, note, {"a", "", "\xe2\x82"}, Shade::blue, Inner{"l\n", true}, at, "h\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    const Sample built = json::make_record_from<Sample>(c.source);
    EXPECT_EQ(built, c.expected) << c.what;
    // The sorted order is tried as well because the path from a source must follow the writer's
    // key order, not merely the declared one.
    for (const auto order : {json::Writer::KeyOrder::as_written, json::Writer::KeyOrder::sorted}) {
      json::Writer straight(order);
      json::write_record_from<Sample>(straight, c.source);
      json::Writer general(order);
      // Writes the expected record rather than `built`, so the text from the source is compared
      // with a value that did not pass through the source code.
      json::write_value(general, c.expected);
      EXPECT_EQ(straight.text(), general.text()) << c.what;
    }
  }
}

TEST(JsonRecord, ReadsLenientlyAsToOrderBlanksAndUnknownKeys) {
  // Keys stand in declared order without blanks, and each value is in the form the writer uses, so
  // writing the record back must give this very text.
  const std::string written =
      R"({"text":"a","count":3,"offset":1,"note":"n","tags":["x"],"shade":"blue","inner":{"label":"l","on":false},)"
      R"("at":"2024-03-01T10:00:00Z","hidden":"h"})";
  auto forward = read_json<Sample>(written);
  ASSERT_TRUE(forward) << forward.error().message;
  EXPECT_EQ(write_json(*forward), written);

  // The same record with its keys reversed. 12:00 at +02:00 is the instant 10:00Z, and "extra"
  // comes twice because a repeated key is a fault for declared fields but not for unknown ones.
  const std::string reversed =
      " {\n\t\"hidden\":\"h\", \"at\":\"2024-03-01T12:00:00+02:00\",\"inner\":{\"on\":false,\"label\":\"l\"},"
      "\"shade\":\"blue\",\"tags\":[\"x\"],\"note\":\"n\",\"offset\":1,\"count\":3,\"text\":\"a\",\r\n"
      "\"extra\":{\"deep\":[1,{\"x\":null}]},\"extra\":[true],\"more\":\"s\"} \n";
  auto backward = read_json<Sample>(reversed);
  ASSERT_TRUE(backward) << backward.error().message;
  EXPECT_EQ(*backward, *forward);
}

TEST(JsonRecord, MissingKeysTakeAbsentOrDefaultOrFail) {
  // Gives just the three keys that must be present; the checks below cover what the others become.
  auto r = read_json<Sample>(R"({"offset":2,"tags":[],"text":""})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->shade, Shade::red);
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->hidden);
  // The record as written reads back the same.
  auto again = read_json<Sample>(write_json(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

// One row of a fault table. The message is compared whole, position included, so changing a text
// means counting its columns again.
struct FaultCase {
  const char* name;
  const char* text;
  const char* message;
};

// Columns count from 1. A scalar fault points at the value's last character: 4294967296, one above
// the largest u32, fills columns 42 to 51 and is reported at 51. A repeated key is reported at its
// closing quote, a missing one at the closing brace. A map given for a list is reported just
// before its opening brace, at 30 when the brace is at 31.
TEST(JsonRecord, FaultsGetTheReadersTexts) {
  const FaultCase cases[] = {
      {"first missing key in field order", R"({"tags":[]})", "missing field `text` at line 1 column 11"},
      {"missing key after the others", R"({"text":"a","tags":[]})", "missing field `offset` at line 1 column 22"},
      {"repeated key", R"({"text":"a","text":"a","offset":1,"tags":[]})", "duplicate field `text` at line 1 column 18"},
      {"repeated key, second line", "{\"text\":\"a\",\n \"offset\":1,\"offset\":1,\"tags\":[]}",
       "duplicate field `offset` at line 2 column 20"},
      {"null where a default exists", R"({"text":"a","offset":1,"tags":[],"count":null})",
       "invalid type: null, expected u32 at line 1 column 45"},
      {"fraction for an integer", R"({"text":"a","offset":1,"tags":[],"count":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 44"},
      {"u32 too large", R"({"text":"a","offset":1,"tags":[],"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 51"},
      {"u32 negative", R"({"text":"a","offset":1,"tags":[],"count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 43"},
      {"i64 fraction", R"({"text":"a","offset":2.5,"tags":[]})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 24"},
      {"i64 too large", R"({"text":"a","offset":9223372036854775808,"tags":[]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
      {"string for a boolean", R"({"text":"a","offset":1,"tags":[],"inner":{"label":"l","on":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 64"},
      {"null for a text", R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"object for a list", R"({"text":"a","offset":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {"string for a nested record", R"({"text":"a","offset":1,"tags":[],"inner":"x"})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 44"},
      {"unknown enumeration name", R"({"text":"a","offset":1,"tags":[],"shade":"Red"})",
       "unknown variant `Red`, expected one of `red`, `greenish`, `blue` at line 1 column 46"},
      {"number for an enumeration", R"({"text":"a","offset":1,"tags":[],"shade":2})",
       "invalid type: integer `2`, expected string or map at line 1 column 42"},
      {"bare local time", R"({"text":"a","offset":1,"tags":[],"at":"2024-03-01T10:00:00"})",
       "invalid value: string \"2024-03-01T10:00:00\", expected an RFC 3339 date and time at line 1 column 59"},
      {"date without a time", R"({"text":"a","offset":1,"tags":[],"at":"2024-03-01"})",
       "invalid value: string \"2024-03-01\", expected an RFC 3339 date and time at line 1 column 50"},
      {"time out of range", R"({"text":"a","offset":1,"tags":[],"at":"10000-01-01T00:00:00Z"})",
       "invalid value: string \"10000-01-01T00:00:00Z\", expected an RFC 3339 date and time at line 1 column 61"},
      {"line break in a time", R"({"text":"a","offset":1,"tags":[],"at":"2024-03-01\nT10:00:00Z"})",
       "invalid value: string \"2024-03-01\\nT10:00:00Z\", expected an RFC 3339 date and time at line 1 column 62"},
      {"number for a time", R"({"text":"a","offset":1,"tags":[],"at":1709287200000})",
       "invalid type: integer `1709287200000`, expected an RFC 3339 date and time at line 1 column 51"},
      {"array for the record", R"([])", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
      {"array too long", R"(["a",1,1,null,[],"red",null,null,null,"x"])",
       "invalid length 10, expected fewer elements in array at line 1 column 42"},
      {"string for the record", R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {"trailing characters", R"({"text":"a","offset":1,"tags":[]} {})", "trailing characters at line 1 column 35"},
      {"a fault in the value comes before trailing characters", R"({"text":1} x)",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"syntax error", R"({"text":"a",})",
       "syntax error while parsing object key - unexpected '}'; expected string "
       "literal at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

TEST(JsonRecord, ArrayFormBindsFieldsInOrder) {
  // Defaulted and left-out-when-absent fields may be missing from the end; "shade" is.
  auto r = read_json<Sample>(R"(["a",3,-1,null,["t"],"blue",null,null])");
  // Eight values were given for nine fields; the missing last one is `hidden`, which is checked as
  // empty below.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->offset, -1);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->shade, Shade::blue);
  EXPECT_FALSE(r->hidden);
  // An optional field has a place of its own: it must be there, even as null.
  EXPECT_EQ(error_of(R"(["a",3,-1])"), "invalid length 3, expected struct Sample with 9 elements at line 1 column 10");
  // Five values are given, yet the length reported is 6: the missing sixth, "shade", takes its
  // default and is counted, and reading stops at "inner", which has no default.
  EXPECT_EQ(error_of(R"(["a",3,-1,null,[]])"),
            "invalid length 6, expected struct Sample with 9 elements at line 1 column 18");
}

TEST(JsonRecord, EnumerationAlsoReadsAsAOneKeyMapWithNull) {
  // Thirty characters reach from "read: " through text and count to the start of "offset", enough
  // to show that the map form was read and not refused.
  EXPECT_EQ(error_of(R"({"text":"a","offset":1,"tags":[],"shade":{"blue":null}})").substr(0, 30),
            "read: {\"text\":\"a\",\"count\":7,\"o");
  EXPECT_EQ(error_of(R"({"text":"a","offset":1,"tags":[],"shade":{"blue":1}})"),
            "invalid type: integer `1`, expected unit at line 1 column 50");
  // An empty map names no variant, so it is refused as a map of the wrong size, at its closing
  // brace in column 43.
  EXPECT_EQ(error_of(R"({"text":"a","offset":1,"tags":[],"shade":{}})"),
            "invalid value: map, expected map with a single key at line 1 column 43");
}

TEST(JsonRecord, TimesAreWrittenInUtcWithTheShortestFraction) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped: 500'000'000 nanoseconds become .5, while a single
  // nanosecond needs all nine digits. A zero fraction drops the point too.
  const Case cases[] = {
      {1709287200, 0, "2024-03-01T10:00:00Z"},
      {1709287200, 500'000'000, "2024-03-01T10:00:00.5Z"},
      {1709287200, 123'000'000, "2024-03-01T10:00:00.123Z"},
      {1709287200, 1, "2024-03-01T10:00:00.000000001Z"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.at = Instant{c.seconds, c.nanos};
    const std::string text = write_json(s);
    // The closing quote is part of the search, so a time with extra digits after the expected ones
    // does not match.
    EXPECT_NE(text.find(std::string("\"at\":\"") + c.text + "\""), std::string::npos) << text;
    auto back = read_json<Sample>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->at, s.at);
  }
  // An offset reads as the same instant and is written back in UTC.
  auto offset = read_json<Sample>(R"({"text":"","offset":0,"tags":[],"at":"2024-03-01T12:00:00+02:00"})");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->at, (Instant{1709287200, 0}));
}

TEST(JsonRecord, ContactsAreAlwaysWrittenWithBothKeys) {
  EXPECT_EQ(write_json(std::vector<Contact>{}), "[]");
  EXPECT_EQ(write_json(std::vector<Contact>{Contact::make("", "a@example.com"), Contact::make("Zoë \"Z\"", "z@x")}),
            R"([{"name":"","address":"a@example.com"},{"name":"Zoë \"Z\"","address":"z@x"}])");
  // The fault lies in the second contact, and the position counts from the start of the whole
  // text: column 47 is that contact's closing brace.
  auto missing = read_json<std::vector<Contact>>(R"([{"name":"A","address":"a@b"},{"address":"b@c"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `name` at line 1 column 47");
  // A contact's name may be empty but not null.
  auto null_name = read_json<Contact>(R"({"name":null,"address":"b@c"})");
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().kind, json::ErrorKind::invalid_type);
}

TEST(JsonRecord, ServerEndpointPortIsAStrictU16) {
  // 65536 is one above the largest u16. 993.0 is refused although its value is whole, because the
  // form of the number counts and not just its value.
  const FaultCase cases[] = {
      {"fraction", R"({"host":"h","port":993.0,"security":"tls"})",
       "invalid type: floating point `993.0`, expected u16 at line 1 column 24"},
      {"too large", R"({"host":"h","port":65536,"security":"tls"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {"negative", R"({"host":"h","port":-1,"security":"tls"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {"string", R"({"host":"h","port":"993","security":"tls"})",
       "invalid type: string \"993\", expected u16 at line 1 column 24"},
      {"case of a name", R"({"host":"h","port":993,"security":"STARTTLS"})",
       "unknown variant `STARTTLS`, expected one of `tls`, `startTls`, `none` at line 1 column 44"},
  };
  for (const auto& c : cases) {
    auto r = json::read_json<ServerEndpoint>(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Port 0 fits the type and is accepted. The keys come in another order here and are written back
  // in the declared one.
  auto zero = json::read_json<ServerEndpoint>(R"({"security":"startTls","port":0,"host":"h"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(write_json(*zero), R"({"host":"h","port":0,"security":"startTls"})");
}

TEST(JsonRecord, AuthenticationAndUnsubscribeRecords) {
  AuthenticationResult auth{true, true, false, "bounce@example.com", std::nullopt};
  EXPECT_EQ(write_json(auth),
            R"({"spf":true,"dkim":true,"dmarc":false,"mailedBy":"bounce@example.com","signedBy":null})");
  UnsubscribeInfo unsub{std::nullopt, "leave@example.com", false};
  EXPECT_EQ(write_json(unsub), R"({"https":null,"mailto":"leave@example.com","oneClick":false})");

  // The two optional texts may be left out and read as empty; the three checks are required.
  auto short_form = json::read_json<AuthenticationResult>(R"({"spf":true,"dkim":false,"dmarc":false})");
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form, (AuthenticationResult{true, false, false, std::nullopt, std::nullopt}));
  // "arc" is not a field of the record and is skipped, so texts with additional keys still read.
  auto with_arc = json::read_json<AuthenticationResult>(
      R"({"spf":true,"dkim":true,"dmarc":true,"mailedBy":null,"signedBy":null,"arc":true})");
  ASSERT_TRUE(with_arc);

  struct Case {
    bool unsubscribe;  // which record reads the text
    const char* name;
    const char* text;
    const char* message;
  };
  // Both short arrays stop before a required third value, dmarc in one record and oneClick in the
  // other, and are reported with the length 2 they do have.
  const Case cases[] = {
      {false, "spf missing", R"({"dkim":true,"dmarc":true})", "missing field `spf` at line 1 column 26"},
      {true, "oneClick missing", R"({"https":"https://x","mailto":"a@b"})",
       "missing field `oneClick` at line 1 column 36"},
      {false, "null check", R"({"spf":null,"dkim":true,"dmarc":true})",
       "invalid type: null, expected a boolean at line 1 column 11"},
      {true, "number for text", R"({"https":1,"oneClick":true})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {false, "short array", R"([true,true])",
       "invalid length 2, expected struct AuthenticationResult with 5 elements at line 1 column 11"},
      {true, "short array", R"([null,null])",
       "invalid length 2, expected struct UnsubscribeInfo with 3 elements at line 1 column 11"},
      {false, "second value", R"({"spf":true,"dkim":true,"dmarc":true} {})", "trailing characters at line 1 column 39"},
      {true, "key twice", R"({"oneClick":true,"oneClick":true})", "duplicate field `oneClick` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    // The two calls return different Result types, which the conditional operator could not join;
    // message_of makes both a std::string.
    const std::string got = c.unsubscribe ? message_of(json::read_json<UnsubscribeInfo>(c.text))
                                          : message_of(json::read_json<AuthenticationResult>(c.text));
    EXPECT_EQ(got, c.message) << c.name;
  }
}

// Cut short at every byte, or with any byte replaced by one of JSON's special ones, a text
// reads as a record or fails with a one-line message; never anything else.
TEST(JsonRecord, AnyDamageGivesARecordOrAMessage) {
  // Brings together an escape, a map-form enumeration, a nested record, a time with an offset and
  // an unknown nested key, so that damage lands in many parts of the reader.
  const std::string valid =
      R"({"text":"a\u00e9\n","count":3,"offset":-1,"note":null,"tags":["x","y"],"shade":{"blue":null},)"
      R"("inner":{"label":"l","on":true},"at":"2024-03-01T10:00:00.5+01:00","hidden":"h","skip":[{"a":[1.5e3]}]})";
  // Shows that the undamaged text reads; without this, a mistake in it would make every cut below
  // fail for the wrong reason.
  ASSERT_TRUE(read_json<Sample>(valid));
  // Accepts either outcome, since some damage leaves a valid text, for instance a letter changed
  // within a string or a byte replaced by itself.
  auto check = [](const std::string& text) {
    auto r = read_json<Sample>(text);
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
      EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
    }
  };
  // Stops one short of the full length, so every piece, from the empty text on, lacks the final
  // brace and has to fail.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    EXPECT_FALSE(read_json<Sample>(valid.substr(0, cut))) << cut;
  }
  // Besides JSON's own characters there are a zero byte, \xFF, which never occurs in UTF-8, and
  // \xC3, which opens a two-byte sequence and is wrong without a fitting second byte.
  const char replacements[] = {'\0', '"', '{', '}', '[', ']', ',', ':', '\\', '-', '0', 'e', '\xFF', '\xC3', ' '};
  for (std::size_t at = 0; at < valid.size(); ++at)
    for (char r : replacements) {
      // Starts from a fresh copy each time, so exactly one position is overwritten per attempt.
      std::string damaged = valid;
      damaged[at] = r;
      check(damaged);
    }
}

TEST(JsonRecord, ReadsATreeWithoutPositions) {
  auto tree = json::parse(R"({"name":"A"})");
  ASSERT_TRUE(tree);
  // Works from the parsed tree without the text, so the message names the missing field but
  // carries no line and column.
  auto c = json::read_tree<Contact>(*tree);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "missing field `address`");
}

TEST(JsonRecord, DoublesReadAnyNumberAndWriteNonFiniteAsNull) {
  struct Case {
    std::string_view text;
    std::string expected;  // "read: " + the value written back, or the message
  };
  // A whole number is accepted for a double and written with a fraction, 3 as 3.0, so the text
  // still shows a floating point number. Null is not accepted, so a non-finite value written as
  // null does not read back as a double.
  const Case cases[] = {
      {"2.5", "read: 2.5"},
      {"3", "read: 3.0"},
      {"-7", "read: -7.0"},
      {"1e300", "read: 1e300"},
      {"null", "invalid type: null, expected f64 at line 1 column 4"},
      {"\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_json<double>(c.text);
    EXPECT_EQ(r ? "read: " + write_json(*r) : r.error().message, c.expected) << c.text;
  }
  EXPECT_EQ(write_json(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(write_json(std::numeric_limits<double>::quiet_NaN()), "null");
  // The optional holds a value, yet its text is null, the same as for an empty one: the difference
  // is lost in writing.
  EXPECT_EQ(write_json(std::optional<double>(-std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace qm::core

namespace qm::core::json {
namespace {

TEST(JsonTree, WritesAParsedValueBackCompactlyWithRepeatsAndNumberClasses) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // Blanks go, but 1e21 and 7.0 keep their form and both "k" entries stay in order. The escaped
  // slash comes back bare, as JSON does not require that escape, while the control character must
  // remain escaped.
  const Case cases[] = {
      {R"({"code":"123456","expiresAt":1700000000000})", R"({"code":"123456","expiresAt":1700000000000})"},
      {" null ", "null"},
      {"[1, -2, 2.5, 1e21, 7.0, true, \"a\\u0001\\/\"]", "[1,-2,2.5,1e21,7.0,true,\"a\\u0001/\"]"},
      {R"({ "k" : [], "k" : {"x":null} })", R"({"k":[],"k":{"x":null}})"},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.text);
    ASSERT_TRUE(tree) << tree.error().message;
    Writer w;
    write_tree(w, *tree);
    EXPECT_EQ(w.text(), c.written) << c.text;
    // Blanks removed by writing shift the positions, so this comparison relies on equality
    // ignoring them.
    auto again = parse(w.text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *tree) << c.text;
  }
}

TEST(JsonTree, EqualityComparesContentNotPositions) {
  // Dereferences the result without a check, so the texts passed in must be valid JSON.
  auto value = [](std::string_view text) { return *parse(text); };
  EXPECT_EQ(value("  [1, {\"a\":\"b\"}]"), value("[1,{\"a\":\"b\"}]"));
  EXPECT_NE(value("[1]"), value("[2]"));
  // An integer and a floating point number differ even when their values are the same, in line
  // with 7.0 being written back as 7.0.
  EXPECT_NE(value("1"), value("1.0"));
  EXPECT_NE(value("-1"), value("1"));
  EXPECT_NE(value(R"({"a":1})"), value(R"({"b":1})"));
  EXPECT_NE(value(R"({"a":1})"), value(R"([1])"));
  // A repeated key counts as an entry of its own, so two equal entries are not the same as one.
  EXPECT_NE(value(R"({"a":1,"a":1})"), value(R"({"a":1})"));
}

}  // namespace
}  // namespace qm::core::json
