#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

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

}  // namespace
}  // namespace qm::core::json
