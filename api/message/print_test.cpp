/*
 * Tests the print material at two levels. The first tests call the style functions directly with
 * literal sheets and compare the exact output. The others send "thread.print" commands as JSON
 * through a rig with stored messages, and check the order of messages, the choice of body, the
 * picture permission and the error texts.
 */
#include "api/message/print.hpp"

#include <gtest/gtest.h>

#include "api/message/test_rig.hpp"
#include "reader/sanitize.hpp"

namespace qm::api {
namespace {

// Each case gives the input and the full expected output, so text around an element is checked
// too. A dropped element leaves its neighbours joined, as in "xy". In the case with two good
// sheets the middle one, "b{}}", has a brace too many and vanishes, which leaves "--" between the
// others.
TEST(PrintStyles, StyleElementsAreScopedOrDropped) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"capitals and a media attribute", "<p>a</p><STYLE media=\"print\">p { color: red }</STYLE><p>b</p>",
       "<p>a</p><style>@scope {\np { color: red }\n}</style><p>b</p>"},
      {"an unbalanced brace", "x<style>p { color: red }}</style>y", "xy"},
      {"an unterminated comment", "x<style>/* p { }</style>y", "xy"},
      {"a string cut by a line", "x<style>p { content: \"a\n\" }</style>y", "xy"},
      {"an open block", "x<style>p { color: red</style>y", "xy"},
      {"a closing tag inside the CSS", "<style>p { content: \"<\\/b>\" } /* </p */</style>",
       "<style>@scope {\np { content: \"<\\/b>\" } /* <\\/p */\n}</style>"},
      {"not a style element", "<styles>p{}</styles>", "<styles>p{}</styles>"},
      {"no end tag", "a<style>p{}", "a<style>p{}"},
      {"braces escaped and quoted", "<style>p::after { content: '}' } q { x: \\} }</style>",
       "<style>@scope {\np::after { content: '}' } q { x: \\} }\n}</style>"},
      {"two elements", "<style>a{}</style>-<style >b{}}</style>-<style/>c{}</style>",
       "<style>@scope {\na{}\n}</style>--<style>@scope {\nc{}\n}</style>"},
      // Sheets that a browser reads as ending the scope early, so that the rest would reach the
      // printed header: a string cut by a form feed, a quote or a comment mark inside an
      // unquoted url, a comment that its written form ("<\/*") no longer opens.
      {"a string cut by a form feed", "x<style>p { content: 'a\f} } header { display: none } q { ' }</style>y", "xy"},
      {"a quote inside a url", "x<style>p { background: url(a'b) } } header { display: none } q { ' }</style>y", "xy"},
      {"a comment mark inside a url", "x<style>p { background: url(/*) } } header { display: none } q { */ }</style>y",
       "xy"},
      {"a comment opened by a closing tag", "x<style>p { } </* } header { display: none } q { */</style>y", "xy"},
      {"a font face, which would redraw the printed header",
       "x<style>@font-face { font-family: Inter; src: url(data:,) } p { }</style>y",
       "x<style>@scope {\n  p { }\n}</style>y"},
  };
  // The case name is printed on a mismatch, since all cases fail on this same line.
  for (const auto& c : cases) EXPECT_EQ(scope_style_elements(c.in), c.out) << c.name;
}

TEST(PrintStyles, TheSheetIsLightAndSafeInAStyleElement) {
  const std::string& sheet = print_style_sheet();
  EXPECT_TRUE(sheet.starts_with(":root {\n  color-scheme: light;\n  --text-reading: #1C1C1E;")) << sheet.substr(0, 80);
  // The escape must cover the reader's sheet as well as the print rules, so the whole text is
  // searched.
  EXPECT_EQ(sheet.find("</"), std::string::npos);
  EXPECT_EQ(sheet.find("body.quillmarch-dark"), std::string::npos);
  EXPECT_NE(sheet.find(".quillmarch-print-message + .quillmarch-print-message { break-before: page; }\n"), std::string::npos);
  EXPECT_TRUE(sheet.ends_with(".quillmarch-fold-button { display: none !important; }\n"));
  // The renamed selector can be expected only if the reader's sheet has a plain rule to rename;
  // otherwise the check is skipped.
  if (std::string_view(reader::message_style_sheet).find("body.plain") != std::string_view::npos) {
    EXPECT_NE(sheet.find(".quillmarch-print-message.plain"), std::string::npos);
  }
}

class Printing : public testing::MessageRig {
 protected:
  // The first three messages name no thread and are read back under T1; their dates lie 100
  // seconds apart. Each takes another source for its body: HTML, text behind blank HTML, and the
  // snippet. The two picture messages sit in threads of their own, so one can be ordinary and the
  // other in Junk.
  void SetUp() override {
    open();
    put({.id = "m1", .date_ms = 1'700'000'000'000, .body_html = "<p>First</p><style>p{color:red}</style>"});
    put({.id = "m2", .date_ms = 1'700'000'100'000, .body_text = "Second", .body_html = "   "});
    put({.id = "m3", .date_ms = 1'700'000'200'000, .body_text = std::nullopt, .snippet = "Third snippet"});
    put({.id = "pic", .thread = "T2", .body_html = "<p>Look</p><img src=\"https://pictures.example/a.png\">"});
    put({.id = "junkpic", .folder = "a/Junk", .thread = "T3",
         .body_html = "<img src=\"https://pictures.example/b.png\">", .message_id = "<jp@x>"});
  }
};

TEST_F(Printing, AConversationPrintsEachMessageInDateOrder) {
  const auto view = ok("thread.print", R"({"threadId":"T1"})");
  ASSERT_EQ(view["messages"].size(), 3u);
  EXPECT_EQ(view["subject"], "Lunch plans");
  EXPECT_EQ(view["messages"][0]["messageId"], "m1");
  // Shows that the handler passes the rendered body through the scoping step, not only that the
  // step works alone.
  EXPECT_NE(view["messages"][0]["content"].get<std::string>().find("<style>@scope {\np{color:red}\n}</style>"),
            std::string::npos)
      << view["messages"][0]["content"];
  // Blank HTML prints the text body; without a text body, the snippet.
  EXPECT_NE(view["messages"][1]["content"].get<std::string>().find("Second"), std::string::npos);
  EXPECT_NE(view["messages"][2]["content"].get<std::string>().find("Third snippet"), std::string::npos);
  EXPECT_EQ(view["stylesheet"], print_style_sheet());
  EXPECT_EQ(view["csp"].get<std::string>().find("qm-img"), std::string::npos);  // no pictures may load

  // With a message id the same conversation gives just that message.
  const auto one = ok("thread.print", R"({"threadId":"T1","messageId":"m2"})");
  ASSERT_EQ(one["messages"].size(), 1u);
  EXPECT_EQ(one["messages"][0]["messageId"], "m2");
  // "pic" exists, but in T2. The conversation is found and no message in it is chosen, so the
  // error speaks of the message; an unknown thread fails earlier with the other text.
  EXPECT_EQ(fails("thread.print", R"({"threadId":"T1","messageId":"pic"})"), "This message isn't here any more.");
  EXPECT_EQ(fails("thread.print", R"({"threadId":"nope"})"), "This conversation isn't here any more.");
}

TEST_F(Printing, PicturesLoadOnlyWhereTheyMay) {
  // Mode always: an ordinary conversation loads its pictures through a registered token.
  {
    // The inner block releases the mutex before any command runs. The handler of
    // "images.loadMessage" takes the same mutex, so holding it here would block the test.
    std::lock_guard lock(core->remote_images.mu);
    core->remote_images.record.remoteImages = records::RemoteImagesMode::always;
  }
  const auto loads = ok("thread.print", R"({"threadId":"T2"})");
  // Policy and content are checked together: the policy must admit the picture scheme and the
  // picture's address must be rewritten to it, or nothing would show.
  EXPECT_NE(loads["csp"].get<std::string>().find("qm-img:"), std::string::npos) << loads["csp"];
  EXPECT_NE(loads["messages"][0]["content"].get<std::string>().find("qm-img://localhost/?m="), std::string::npos);
  // In Junk nothing loads unless the message was allowed one by one; the CSP allows data: only.
  const auto junk = ok("thread.print", R"({"threadId":"T3"})");
  EXPECT_EQ(junk["csp"].get<std::string>().find("qm-img"), std::string::npos) << junk["csp"];
  // The command has no result value, hence "null". It records a permission for this one message,
  // and the same print request then gives a policy with the picture scheme, although the message
  // is still in Junk.
  EXPECT_EQ(run("images.loadMessage", R"({"id":"junkpic"})"), "null");
  const auto allowed = ok("thread.print", R"({"threadId":"T3"})");
  EXPECT_NE(allowed["csp"].get<std::string>().find("qm-img:"), std::string::npos);
}

TEST_F(Printing, WaitsForTheStartedBackEnd) {
  // Without the opened back end the handler stops at its first check, before it reads the thread.
  core->opened.reset();
  EXPECT_EQ(fails("thread.print", R"({"threadId":"T1"})"), "This part of Quillmarch isn't ready yet.");
}

}  // namespace
}  // namespace qm::api
