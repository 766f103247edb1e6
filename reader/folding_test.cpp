/*
 * Checks fold_quotes and its helpers by comparing whole strings, so a misplaced class or an extra
 * blank in the output fails a test. A table of markup pairs carries the main cases, a second list
 * holds marker look-alikes that must come back untouched, and two further tests cover the button's
 * escaping and has_visible_text. The button is built once at start-up and spliced into the
 * expected markup, so a change to its own markup fails the FoldButton test and not the table.
 */
#include "reader/folding.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

const std::string label = "Fold";
// Built at run time, after label and before fold_cases, because variables of one source file are
// initialised in the order of their definitions. Moved below the table, it would be read there
// before it is constructed.
const std::string button = fold_button(label);

// The name views a string literal, while the two markup fields own their text because some rows
// join pieces at run time.
struct FoldCase {
  std::string_view name;
  std::string markup;
  std::string expected;  // empty: unchanged, not folded
};

// In the expected markup quillmarch-folded marks an element that is hidden by itself, while
// quillmarch-fold-rest marks a separator whose following siblings belong to the quote as well and
// get no class of their own. The class goes first in an existing class value, or becomes the first
// attribute of a tag without one. The button stands directly before the first marked element. The
// long sign-off row uses 81 characters to land just past the limit of 80.
const FoldCase fold_cases[] = {
    {"reply above a quote block",
     R"(<div>Thanks!</div><div class="gmail_quote">On Mon Ann wrote:<blockquote>hi</blockquote></div>)",
     R"(<div>Thanks!</div>)" + button +
         R"(<div class="quillmarch-folded gmail_quote">On Mon Ann wrote:<blockquote>hi</blockquote></div>)"},
    {"answer below the quote", R"(<div>Hi</div><div class="gmail_quote">q</div><div>my answer</div>)", ""},
    {"only a quote block", R"(<div class="gmail_quote"><p>q</p></div>&nbsp;<br>)", ""},
    {"forwarded message",
     R"(<p>FYI</p><div class="gmail_quote">---------- Forwarded message ---------<br>From: A</div>)", ""},
    {"forward subject line",
     R"(<p>FYI</p><div id="divRplyFwdMsg"><b>From:</b> A<br><b>Subject:</b> FWD: plans</div><div>old</div>)", ""},
    {"reply separator hides the rest",
     R"(<p>Yes.</p><hr id="divRplyFwdMsg" style="x"><div>From: A</div><p>old text</p>)",
     R"(<p>Yes.</p>)" + button + R"(<hr class="quillmarch-fold-rest" id="divRplyFwdMsg" style="x"><div>From: A</div><p>old text</p>)"},
    {"quote and signature with line breaks between",
     R"(<p>Hi</p><blockquote type="cite">q</blockquote><br><br/><div class="moz-signature">-- A</div>)",
     R"(<p>Hi</p>)" + button +
         R"(<blockquote class="quillmarch-folded" type="cite">q</blockquote><br class="quillmarch-folded"><br class="quillmarch-folded"/><div class="quillmarch-folded moz-signature">-- A</div>)"},
    {"nested quotes: only the outer one",
     R"(<p>Ok</p><div class='gmail_quote x'><div class="gmail_quote">in</div></div>)",
     R"(<p>Ok</p>)" + button + R"(<div class='quillmarch-folded gmail_quote x'><div class="gmail_quote">in</div></div>)"},
    {"mobile sign-off paragraph", R"(<p>See you</p><p> Sent from my iPhone</p>)",
     R"(<p>See you</p>)" + button + R"(<p class="quillmarch-folded"> Sent from my iPhone</p>)"},
    {"sign-off followed by more than 80 characters",
     "<p>See you</p><p>Sent from my " + std::string(81, 'x') + "</p>", ""},
    {"self-closing marked element ends at its tag",
     R"(<p>Hi</p><div class="gmail_signature"/><p>still here</p>)", ""},
    {"marked element without end tag runs to the end",
     R"(<p>Hi</p><div class="gmail_quote"><p>q</p>)",
     R"(<p>Hi</p>)" + button + R"(<div class="quillmarch-folded gmail_quote"><p>q</p>)"},
    {"older reply header of a desktop program",
     R"(<p>Fine</p><div style="border:none;border-top:solid #E1E1E1 1.0pt"> <p class=x><b><span lang=EN>Von:</span></b> A</p></div><p>old</p>)",
     R"(<p>Fine</p>)" + button +
         R"(<div class="quillmarch-fold-rest" style="border:none;border-top:solid #E1E1E1 1.0pt"> <p class=x><b><span lang=EN>Von:</span></b> A</p></div><p>old</p>)"},
    {"marker in upper case", R"(<p>Hi</p><DIV CLASS="Gmail_Quote">q</DIV>)",
     R"(<p>Hi</p>)" + button + R"(<DIV CLASS="quillmarch-folded Gmail_Quote">q</DIV>)"},
    {"signature id", R"(<p>Hi</p><div id="Signature">A</div>)",
     R"(<p>Hi</p>)" + button + R"(<div class="quillmarch-folded" id="Signature">A</div>)"},
};

TEST(FoldQuotes, Table) {
  for (const auto& c : fold_cases) {
    const auto r = fold_quotes(c.markup, label);
    // An unchanged row is compared with its own input: even when nothing is folded, the result has
    // to carry the full markup.
    if (c.expected.empty()) {
      EXPECT_FALSE(r.folded) << c.name;
      EXPECT_EQ(r.markup, c.markup) << c.name;
    } else {
      EXPECT_TRUE(r.folded) << c.name;
      EXPECT_EQ(r.markup, c.expected) << c.name;
    }
  }
}

// Markers count only on real tags and real attributes: text that looks like a marker inside
// an attribute value, a style element or a comment marks nothing, and the class goes into
// the tag's own class attribute, never into another attribute's value.
TEST(FoldQuotes, MarkersMatchOnlyRealTags) {
  // Each string has visible text in front of the look-alike, so a false match would have something
  // to fold and would change the result.
  const std::string not_folded[] = {
      R"(<p>Hi</p><div title="x class='gmail_quote' y">q</div>)",
      R"(<p>Hi</p><style>/* <div class="gmail_quote"> */</style><div>q</div>)",
      R"(<p>Hi</p><!-- <div class="gmail_quote"> --><div>q</div>)",
      R"(<p>Hi</p><div data-x="<p>Sent from my phone</p>">q</div>)",
      R"(<p>Hi</p><div title="<blockquote type=cite>">q</div>)",
  };
  for (const auto& m : not_folded) {
    const auto r = fold_quotes(m, label);
    EXPECT_FALSE(r.folded) << m;
    EXPECT_EQ(r.markup, m);
  }
  // The counterpart that does fold. The title value comes first and holds text shaped like a class
  // attribute, so a plain text search for one would put the fold class inside the title.
  const auto r = fold_quotes(R"(<p>Hi</p><div title="class='a'" class="gmail_quote">q</div>)", label);
  EXPECT_EQ(r.markup, R"(<p>Hi</p>)" + button + R"(<div title="class='a'" class="quillmarch-folded gmail_quote">q</div>)");
}

// The label ends up inside two quoted attributes, where a raw quote would end the value early. The
// content of the element is one character written three times and doesn't depend on this label.
TEST(FoldButton, EncodesTheLabel) {
  EXPECT_EQ(fold_button("a \"b\" <c>"),
            "<label for=\"quillmarch-fold\" class=\"quillmarch-fold-button\" title=\"a &quot;b&quot; &lt;c&gt;\" "
            "aria-label=\"a &quot;b&quot; &lt;c&gt;\">\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2</label>");
}

// The styles row shows that an element name is compared whole and not by its beginning. The
// ampersand reference counts as visible because only blank references are taken out, and the two
// rows of raw bytes need letters and digits beyond ASCII to be recognised.
TEST(HasVisibleText, Table) {
  struct Case {
    std::string_view fragment;
    bool visible;
  } cases[] = {
      {"", false},
      {"<br> &nbsp; &#160;&#xA0;&zwnj;&#8203; <div></div>", false},
      {"<style>p{color:red}</style><title>Hi</title>", false},
      {"<STYLE type=x>a</style>", false},
      {"<styles>a</styles>", true},
      {"<style>unterminated", true},  // no end tag: only the tag itself goes
      {"x", true},
      {"\xC3\xA9", true},
      {"\xD9\xA3", true},  // an Arabic-Indic digit
      {"&amp;", true},
      {"<a<b>c", true},
      {"- * .", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_visible_text(c.fragment), c.visible) << c.fragment;
}

}  // namespace
}  // namespace qm::reader
