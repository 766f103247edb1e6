/*
 * Checks the quoting helpers and the sign-in reader through tables of inputs with their exact
 * results, needing no database. Each loop attaches its input to the failure message, so a broken
 * case can be told from its neighbours.
 */
#include "store/records/quoting_text.hpp"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

// Only adjacent line feeds split: a line holding just spaces keeps "one" and "two" in one
// paragraph. Four feeds in a row leave an empty piece, which is dropped.
TEST(StoreParagraphs, TrimmedAndNeverEmpty) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {" \n\r\n \n", {}},
      {"one\n\ntwo", {"one", "two"}},
      {"one\r\n\r\ntwo", {"one", "two"}},
      {"one\r\ntwo", {"one\ntwo"}},
      {"one\n\n\n\ntwo", {"one", "two"}},
      {"one\n   \ntwo", {"one\n   \ntwo"}},
      {"\u00a0 one \u2003", {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_paragraphs(c.text), c.expected) << c.text;
}

// One Message is filled step by step, so the order matters: the empty bodyHTML is set while
// bodyText still holds text, which proves that the HTML wins even when empty.
TEST(QuotingHtml, StoredHtmlOrParagraphsOfTheText) {
  Message m;
  EXPECT_EQ(message_body_html(m), "");
  m.bodyText = "a < b\nc\n\nd";
  EXPECT_EQ(message_body_html(m), "<p>a &lt; b<br>c</p><p>d</p>");
  m.bodyHTML = "";
  EXPECT_EQ(message_body_html(m), "");
  EXPECT_EQ(signature_html(" \n "), "<p><br></p>");
  EXPECT_EQ(signature_html("\n<b>Sam</b> "), "<p><br></p><div class=\"quillmarch-signature\"><b>Sam</b></div>");
}

// An unusable expiry has two outcomes: 253402207200001 keeps the code without an expiry, while
// "soon" loses the code as well.
TEST(StoredSignInCode, ReadsTheRecordLeniently) {
  struct Case {
    std::optional<std::string> json;
    std::optional<std::string> code;
    std::optional<std::int64_t> expires_ms;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {R"({"code":"123456"})", "123456", std::nullopt},
      {R"({"code":"123456","expiresAt":null})", "123456", std::nullopt},
      {R"({"code":"123456","expiresAt":1700000000123.9})", "123456", 1700000000123},
      {R"({"code":"123456","expiresAt":-5})", "123456", -5},
      {R"({"code":"123456","expiresAt":253402207200001})", "123456", std::nullopt},
      {R"({"code":"123456","expiresAt":"soon"})", std::nullopt, std::nullopt},
      {R"({"code":123456})", std::nullopt, std::nullopt},
      {R"(["123456"])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("(none)"));
    std::optional<core::json::Value> value;
    if (c.json) value = core::json::parse(*c.json).value();
    const auto got = sign_in_code_from_value(value);
    // Must stop the test on a mismatch, as the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.code.has_value());
    if (!got) continue;
    EXPECT_EQ(got->code, *c.code);
    EXPECT_EQ(got->expiresAt ? std::optional(got->expiresAt->to_ms()) : std::nullopt, c.expires_ms);
  }
}

}  // namespace
}  // namespace qm::store
