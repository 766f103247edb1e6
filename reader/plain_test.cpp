/*
 * Checks the plain-text view from paragraph splitting to the finished page. Small helpers cut the
 * body out of a page and rebuild the expected paragraph, button and wrapper markup. The fold table
 * builds its expected paragraphs with plain_text_to_html, so it tests where the fold falls, while
 * the later tests compare links, escaping and line breaks with markup written out by hand.
 */
#include "reader/plain.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

// The body of a rendered page.
std::string body_of(const std::string& page) {
  // Fits light pages only: the tag searched for is 20 characters long, and a dark page has a
  // second class in it.
  const auto start = page.find("<body class=\"plain\">");
  const auto end = page.rfind("</body></html>");
  return page.substr(start + 20, end - start - 20);
}

// Takes markup that is already escaped, so callers write "&gt;" themselves.
std::string p(std::string_view html, bool folded = false) {
  return std::string("<p") + (folded ? " class=\"quillmarch-folded\"" : "") + " style=\"white-space: pre-wrap\">" +
         std::string(html) + "</p>";
}

// Holds the default fold label twice, so it fits only pages rendered without a label of their own.
const std::string button =
    "<label for=\"quillmarch-fold\" class=\"quillmarch-fold-button\" title=\"Show the rest of the message\" "
    "aria-label=\"Show the rest of the message\">\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2</label>";

std::string wrapped(std::string_view content) {
  return "<input type=\"checkbox\" id=\"quillmarch-fold\" class=\"quillmarch-fold-toggle\"><div "
         "class=\"quillmarch-content\">" +
         std::string(content) + "</div>";
}

TEST(PlainParagraphs, SplitAndTrim) {
  // The first text gives four pieces, two of them empty and dropped; blanks around the inner line
  // break stay, because only the ends of a paragraph are trimmed.
  EXPECT_EQ(plain_paragraphs(" a \n b \n\n\n\n c \n\n"), (std::vector<std::string>{"a \n b", "c"}));
  EXPECT_EQ(paragraph_lines(" a \n\n b "), (std::vector<std::string>{"a", "b"}));
}

struct FoldCase {
  std::string_view name;
  // Owns its text, since some cases are joined from temporaries that a view would outlive.
  std::string text;
  std::size_t visible;  // paragraphs shown before the fold; all shown when nothing folds
  bool folded;
};

// Must stand above the table that uses it: objects in one source file are initialised in the order
// they are defined.
const std::string long_sign_off = "Sent from my phone " + std::string(61, 'x');  // 80 characters

// Where the expected fold is false, the visible count is the number of all paragraphs. A separator
// in the first paragraph does not start a fold, yet that case still folds, because the walk from
// the end takes "> q" and leaves one paragraph shown.
const FoldCase fold_cases[] = {
    {"attribution and quote", "Thanks!\n\nOn Mon, Ann wrote:\n> hi\n> there", 1, true},
    {"attribution alone then quote", "Thanks!\n\nOn Mon, Ann wrote:\n\n> hi", 1, true},
    {"German attribution", "Danke\n\nAnna Schmidt schrieb:\n> hallo", 1, true},
    {"Spanish attribution with accent", "Gracias\n\nAna escribi\xC3\xB3 :\n> hola", 1, true},
    {"name after verb does not match", "Thanks\n\nAnn wrote to Bob:\n> hi", 3, false},
    {"sign-off line", "See you\n\nSent from my phone", 1, true},
    {"sign-off of 80 characters stays and ends the tail", "See you\n\n" + long_sign_off, 2, false},
    {"79 characters still folds", "See you\n\n" + long_sign_off.substr(0, 79), 1, true},
    {"signature separator in second paragraph", "Hi\n\n--\nAnn\n\nmore\n\n> quoted", 1, true},
    {"separator in first paragraph never starts the fold", "--\nAnn\n\n> q", 1, true},
    {"header block", "Ok\n\nFrom: Ann\nTo: Bob\nSENT: Monday\n\nold text", 1, true},
    {"from line without sent or date", "Ok\n\nFrom: Ann\nTo: Bob\nCc: x\nSubject: y\n\nold", 3, false},
    {"only quoted lines", "> a\n> b\n\n> c", 2, false},
    {"forward disables folding", "FYI\n\n---- Begin Forwarded Message ----\n\n> a", 3, false},
    {"visible part without letters", "...\n\n> a", 2, false},
};

TEST(RenderPlain, FoldTable) {
  for (const auto& c : fold_cases) {
    const auto r = render_plain_message(c.text, RenderOptions::defaults());
    EXPECT_EQ(r.is_folded, c.folded) << c.name;
    const std::string body = body_of(r.page);
    const auto paragraphs = plain_paragraphs(c.text);
    std::string expected;
    // Needed only as outputs of the call below; this test does not compare them.
    std::uint32_t cleaned = 0;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.visible && i < paragraphs.size(); ++i)
      expected += plain_text_to_html(paragraphs[i], cleaned, names, "");
    if (c.folded) {
      expected += button;
      for (std::size_t i = c.visible; i < paragraphs.size(); ++i)
        expected += plain_text_to_html(paragraphs[i], cleaned, names, "quillmarch-folded");
      // Comes last, as the wrapper encloses the shown paragraphs, the button and the folded ones
      // together.
      expected = wrapped(expected);
    }
    EXPECT_EQ(body, expected) << c.name;
  }
}

TEST(RenderPlain, LineBreaksLinksAndEscaping) {
  // Four line ends in a row are two separators with an empty piece between them, so two paragraphs
  // come out and not three.
  const auto r = render_plain_message("a <b>\r\nwww.x.com\r\n\r\n\r\n\r\nc & d", RenderOptions::defaults());
  EXPECT_EQ(body_of(r.page),
            p("a &lt;b&gt;<br><a href=\"https://www.x.com\" target=\"_blank\" rel=\"noopener noreferrer\" "
              "referrerpolicy=\"no-referrer\">www.x.com</a>") +
                p("c &amp; d"));
  EXPECT_FALSE(r.is_folded);
}

// Text made of addresses: every one a link, the line breaks and the blanks between them kept,
// in the shown part and behind the fold alike.
TEST(RenderPlain, DenseAddressesAreEachALink) {
  auto mail = [](std::string_view address) {
    return "<a href=\"mailto:" + std::string(address) +
           "\" target=\"_blank\" rel=\"noopener noreferrer\" referrerpolicy=\"no-referrer\">" +
           std::string(address) + "</a>";
  };
  // The blank before the blank line goes with the paragraph's trimming, while the one between the
  // first two addresses stays.
  const auto r = render_plain_message("ann@b.example ann@b.example\nann@b.example \n\n> bo@c.example",
                                      RenderOptions::defaults());
  EXPECT_TRUE(r.is_folded);
  EXPECT_EQ(body_of(r.page),
            wrapped(p(mail("ann@b.example") + " " + mail("ann@b.example") + "<br>" + mail("ann@b.example")) + button +
                    p("&gt; " + mail("bo@c.example"), true)));
}

TEST(RenderPlain, CrLfGivesTheSameAsLf) {
  const std::string lf = "Hi\n\nOn Mon, Ann wrote:\n> x\n> y";
  std::string crlf;
  // Only the line ends differ between the two texts, so comparing whole pages covers the fold as
  // well as the paragraphs.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(render_plain_message(crlf, {}).page, render_plain_message(lf, {}).page);
}

TEST(RenderPlain, TrackingParametersCountedPerLinkNamedOnce) {
  // Three parameters are removed from two links: the count goes up once for each link, and
  // utm_source, removed twice, is named once.
  const auto r = render_plain_message("https://a.com/?utm_source=x\n\nhttps://b.com/?utm_source=y&gclid=1", {});
  EXPECT_EQ(r.links_cleaned, 2u);
  EXPECT_EQ(r.stripped_params, (std::vector<std::string>{"gclid", "utm_source"}));
  EXPECT_EQ(r.remote_pictures + r.blocked_pictures + r.trackers_removed, 0u);
  EXPECT_FALSE(r.is_designed);
}

TEST(RenderPlain, EmptyTextGivesEmptyBody) {
  const auto r = render_plain_message("", {});
  EXPECT_EQ(body_of(r.page), "");
  EXPECT_FALSE(r.is_folded);
}

// A plain-text message on a dark page is marked dark, as every page of a dark interface is.
TEST(RenderPlain, DarkPageIsMarkedDark) {
  RenderOptions dark;
  dark.dark_page = true;
  // Searches the whole page, because body_of looks for the tag of a light page.
  EXPECT_NE(render_plain_message("Hi", dark).page.find("<body class=\"plain quillmarch-dark\"><p"), std::string::npos);
  EXPECT_EQ(body_of(render_plain_message("Hi", {}).page), "<p style=\"white-space: pre-wrap\">Hi</p>");
  EXPECT_FALSE(render_plain_message("Hi", dark).is_dark_designed);
}

TEST(RenderPlain, FoldLabelIsEncoded) {
  RenderOptions o;
  o.fold_label = "Mehr \"anzeigen\" <>";
  // The quoted paragraph is needed, since the label is written only when something folds.
  const auto r = render_plain_message("Hi\n\n> q", o);
  EXPECT_NE(r.page.find("title=\"Mehr &quot;anzeigen&quot; &lt;&gt;\""), std::string::npos);
}

}  // namespace
}  // namespace qm::reader
