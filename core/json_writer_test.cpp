#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/json_plain_writer.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"

namespace qm::core::json {
namespace {

std::string as_json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"tab\tlf\nquote\"back\\\x01"
       "caf\xC3\xA9",
       R"("tab\tlf\nquote\"back\\\u0001café")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("nul\0us\x1F", 7), R"("nul\u0000us\u001f")"},
      {"a/b\x7F", "\"a/b\x7F\""},
      {"\xF0\x9F\x93\xA7 \xE2\x80\xA8", "\"\xF0\x9F\x93\xA7 \xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_json_string(c.text), c.written);
    // Every written string reads back unchanged.
    auto back = parse(c.written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->string, c.text);
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharactersSoTheTextStillReads) {
  const std::string written = as_json_string(
      "a\xFF"
      "b\xC3");
  EXPECT_EQ(written,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse(written));
}

TEST(JsonWriter, PlacesCommasAndColonsOnly) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.signed_integer(-9223372036854775807 - 1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("b");
  w.null();
  w.key("c");
  w.boolean(false);
  w.key("d");
  w.string("x");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[18446744073709551615,-9223372036854775808,{},[]],"b":null,"c":false,"d":"x"})");
}

TEST(JsonWriter, SortedKeyOrderSortsEveryObjectByKeyBytes) {
  Writer w(Writer::KeyOrder::sorted);
  w.begin_object();
  w.key("name");
  w.string("a,b");
  w.key("actions");
  w.begin_array();
  w.begin_object();
  w.key("kind");
  w.string("move");
  w.key("folderId");
  w.string("{\"x\":1}");
  w.end_object();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("Z");  // upper case sorts before lower case
  w.null();
  w.key("\xC3\xA9");  // a non-ASCII key sorts after every ASCII one
  w.boolean(true);
  w.key("id");
  w.begin_object();
  w.key("b");
  w.unsigned_integer(2);
  w.key("a");
  w.signed_integer(-1);
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"Z\":null,\"actions\":[{\"folderId\":\"{\\\"x\\\":1}\",\"kind\":\"move\"},{}],"
            "\"id\":{\"a\":-1,\"b\":2},\"name\":\"a,b\",\"\xC3\xA9\":true}");

  Writer plain;
  plain.begin_object();
  plain.key("b");
  plain.null();
  plain.key("a");
  plain.null();
  plain.end_object();
  EXPECT_EQ(plain.text(), R"({"b":null,"a":null})");
}

// The writer's runs and word-at-a-time checks must give exactly the plain writer's text:
// every byte that is escaped, at every position of a run (before, at and after an 8-byte
// boundary), invalid UTF-8 of every kind, and seeded random bytes.
TEST(JsonWriter, StringsAreWrittenAsThePlainWriterWritesThem) {
  std::vector<std::string> texts = {
      "",
      "plain ascii text that is longer than one word",
      "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F",
      "caf\xC3\xA9 \xF0\x9F\x93\xA7 \xE2\x80\xA8 \xEF\xBF\xBD",
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // an encoded surrogate
      "\xED\xB0\x80x",     // a low one
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "abcdefg\xC3",        // cut short at the end
      "abcdefgh\xE2\x82",   // cut short after a whole word
      "\x80\xBF continuation bytes alone",
      "\xFE\xFF",
  };
  for (int c = 0; c < 0x20; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  texts.push_back(std::string(10000, 'x'));
  texts.push_back(std::string(5000, 'x') + "\"\xC3\xA9\x01" + std::string(5000, 'y'));
  for (const char special : {'"', '\\', '\x01', '\x1F', '\n', static_cast<char>(0xC3)}) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string t(20, 'a');
      t[at] = special;
      texts.push_back(t);
    }
  }
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    std::string t(random() % 40, ' ');
    // Mostly printable ASCII, sometimes any byte, so that runs of both kinds occur.
    for (char& ch : t) ch = static_cast<char>(random() % 4 == 0 ? random() % 256 : 0x20 + random() % 0x5F);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::string expected, written;
    testing::plain_append_string(expected, t);
    append_string(written, t);
    EXPECT_EQ(written, expected) << "for bytes of length " << t.size();
  }
  // The same texts as values, where the writer places the comma and the quotes itself.
  Writer w;
  testing::PlainWriter plain;
  w.begin_array();
  plain.begin_array();
  for (const std::string& t : texts) {
    w.string(t);
    plain.string(t);
  }
  w.end_array();
  plain.end_array();
  EXPECT_EQ(w.text(), plain.text());
}

// A key given as its ready text (`,"key":`) is written as key() writes it: with and without a
// comma before it, and in a sorted object, where members out of order are still sorted.
TEST(JsonWriter, KeyTextsAreWrittenAsKeysAre) {
  struct Member {
    std::string_view key;
    std::string_view text;
  };
  const Member members[] = {{"name", ",\"name\":"}, {"a", ",\"a\":"}, {"", ",\"\":"}, {"id", ",\"id\":"}};
  auto write = [&](Writer& w, bool as_text, bool in_key_order) {
    auto key = [&](const Member& m) { as_text ? w.key_text(m.text) : w.key(m.key); };
    w.begin_array();
    w.null();
    in_key_order ? w.begin_object_in_key_order() : w.begin_object();
    for (const Member& m : members) {
      key(m);
      w.begin_object();
      key(members[3]);
      w.string(m.key);
      key(members[1]);
      w.unsigned_integer(m.key.size());
      w.end_object();
    }
    w.end_object();
    w.end_array();
  };
  for (const auto order : {Writer::KeyOrder::as_written, Writer::KeyOrder::sorted}) {
    for (const bool in_key_order : {false, true}) {
      Writer by_key(order), by_text(order);
      write(by_key, false, in_key_order);
      write(by_text, true, in_key_order);
      EXPECT_EQ(by_text.text(), by_key.text());
    }
  }
  Writer sorted(Writer::KeyOrder::sorted);
  write(sorted, true, false);
  EXPECT_EQ(sorted.text(),
            R"([null,{"":{"a":0,"id":""},"a":{"a":1,"id":"a"},"id":{"a":2,"id":"id"},"name":{"a":4,"id":"name"}}])");
}

// A seeded random tree: objects with repeated, unordered and escaped keys, arrays, numbers
// at the ends of their ranges, strings with control characters and invalid UTF-8.
Value random_tree(std::mt19937& random, int depth) {
  static const std::vector<std::string> keys = {"b", "a", "aa", "B", "", "a\"", "a\x01", "\xC3\xA9", "\xFF", "a\\",
                                                "ab", "\x7F", "kind", "id"};
  static const std::vector<std::string> strings = {"", "x", "line\nbreak\t\"q\" \\", std::string("nul\0", 4),
                                                   "\xED\xA0\x80 \xF0\x9F\x93\xA7", "\xC3(", "plain text here"};
  Value v;
  const unsigned pick = depth > 3 ? random() % 6 : random() % 8;
  switch (pick) {
    case 0:
      break;
    case 1:
      v.kind = Kind::boolean;
      v.boolean = random() % 2 == 0;
      break;
    case 2: {
      v.kind = Kind::unsigned_integer;
      const std::uint64_t ends[] = {0, 1, 9, 10, 4294967295u, 18446744073709551615u};
      v.unsigned_integer = ends[random() % 6];
      break;
    }
    case 3: {
      v.kind = Kind::negative_integer;
      const std::int64_t ends[] = {-1, -10, -9223372036854775807 - 1};
      v.negative_integer = ends[random() % 3];
      break;
    }
    case 4: {
      v.kind = Kind::floating;
      const double values[] = {2.5, -0.0, 1e21, 1.5e-7, 993.0, 123456789.125, 5e-324, 1.7976931348623157e308};
      v.floating = values[random() % 8];
      break;
    }
    case 5:
      v.kind = Kind::string;
      v.string = strings[random() % strings.size()];
      break;
    case 6: {
      v.kind = Kind::array;
      const unsigned n = random() % 5;
      for (unsigned i = 0; i < n; ++i) v.items.push_back(random_tree(random, depth + 1));
      break;
    }
    default: {
      v.kind = Kind::object;
      const unsigned n = random() % 7;
      for (unsigned i = 0; i < n; ++i) {
        v.keys.push_back(keys[random() % keys.size()]);
        v.items.push_back(random_tree(random, depth + 1));
      }
    }
  }
  return v;
}

TEST(JsonWriter, TreesAreWrittenAsThePlainWriterWritesThemInBothOrders) {
  std::mt19937 random(5);
  for (int i = 0; i < 500; ++i) {
    const Value tree = random_tree(random, 0);
    for (const auto order : {Writer::KeyOrder::as_written, Writer::KeyOrder::sorted}) {
      testing::PlainWriter plain(order);
      testing::plain_write_tree(plain, tree);
      Writer w(order);
      write_tree(w, tree);
      ASSERT_EQ(w.text(), plain.text());
    }
  }
}

}  // namespace
}  // namespace qm::core::json
