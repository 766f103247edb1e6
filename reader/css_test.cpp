/*
 * Pins down the CSS filter and its helpers by comparing each result with an exact expected string
 * or yes/no answer. Most tests are tables: a loop passes every row to one function, and the row's
 * name or input is printed on failure, so a new case is usually just a new row. The filter tests
 * build a context with the prefix "P=" and an empty image map, and give each call a fresh tally so
 * that no count carries over. The bracket and at-rule tables cover the two functions that prepare
 * a sheet for standing inside a block of ours.
 */
#include "reader/css.hpp"

#include <gtest/gtest.h>

namespace qm::reader {
namespace {

// One input with two expected outputs. Both are the same where the picture setting must make no
// difference, as for imports, fonts in a font-face rule and var() inside image-set().
struct CssCase {
  std::string_view name;
  std::string_view in;
  std::string_view blocked;  // remote pictures off
  std::string_view allowed;  // remote pictures on
};

// An allowed picture becomes the prefix plus the percent-encoded address, and one starting with
// "//" gets "https:" first: //x.com/a gives "P=https%3A%2F%2Fx.com%2Fa". A removed import leaves
// one blank. The javascript row ends its url at the ")" after the 1, so the second ")" is copied
// after none. In the row about ending the string or the element, the data URL is unescaped first,
// which turns its two backslashes into one, then written back with the quote, "<", backslash and
// ">" as \22, \3c, \5c and \3e. Kept data URLs come back in double quotes however they were quoted
// before.
const CssCase css_cases[] = {
    {"unquoted url", "a{background:url(https://x.com/a.png)}", "a{background:none}",
     "a{background:url(\"P=https%3A%2F%2Fx.com%2Fa.png\")}"},
    {"quoted url with trailing junk", "b{background:url( 'https://x.com/a' junk)}", "b{background:none}",
     "b{background:url(\"P=https%3A%2F%2Fx.com%2Fa\")}"},
    {"escaped paren inside unquoted url", R"(c{x:url(https://x.com/a\)b)})", "c{x:none}",
     "c{x:url(\"P=https%3A%2F%2Fx.com%2Fa%29b\")}"},
    {"upper-case function name", "d{x:URL(//x.com/a)}", "d{x:none}", "d{x:url(\"P=https%3A%2F%2Fx.com%2Fa\")}"},
    {"space before paren is no url function", "e{x:url (//x.com/a)}", "e{x:url (//x.com/a)}",
     "e{x:url (//x.com/a)}"},
    {"import with semicolon", "@import url(//x.com/a.css);p{}", " p{}", " p{}"},
    {"import without semicolon stops before brace", "@media print{@import 'x.css' }p{}", "@media print{ }p{}",
     "@media print{ }p{}"},
    {"import with strings and parens", "@import url('a;b.css') screen and (x:y);q{}", " q{}", " q{}"},
    {"font-face refuses remote fonts, keeps data", "@font-face{src:url(//f.com/f.woff),url(data:font/woff2;base64,AA)}",
     "@font-face{src:none,url(\"data:font/woff2;base64,AA\")}",
     "@font-face{src:none,url(\"data:font/woff2;base64,AA\")}"},
    {"after font-face remote urls are normal", "@font-face{src:url(//f.com/f)}a{b:url(//x.com/p)}",
     "@font-face{src:none}a{b:none}", "@font-face{src:none}a{b:url(\"P=https%3A%2F%2Fx.com%2Fp\")}"},
    {"image-set strings", "a{b:image-set('//x.com/1.png' 1x, \"data:image/png;base64,A\" 2x)}",
     "a{b:image-set(none 1x, \"data:image/png;base64,A\" 2x)}",
     "a{b:image-set(\"P=https%3A%2F%2Fx.com%2F1.png\" 1x, \"data:image/png;base64,A\" 2x)}"},
    {"webkit image-set", "a{b:-webkit-image-set('//x.com/1.png' 1x)}", "a{b:-webkit-image-set(none 1x)}",
     "a{b:-webkit-image-set(\"P=https%3A%2F%2Fx.com%2F1.png\" 1x)}"},
    {"string in other function or nested paren copied", "a{b:image-set(('//x.com/1.png')) c:attr('//x.com')}",
     "a{b:image-set(('//x.com/1.png')) c:attr('//x.com')}", "a{b:image-set(('//x.com/1.png')) c:attr('//x.com')}"},
    // A custom property's value reaches image-set() through var() without passing the
    // string rule above: the call is dropped wherever it stands inside image-set().
    {"var() in image-set", ":root{--p:'//x.com/a.png'}a{b:image-set(var(--p) 1x)}",
     ":root{--p:'//x.com/a.png'}a{b:image-set(none 1x)}", ":root{--p:'//x.com/a.png'}a{b:image-set(none 1x)}"},
    {"var() in webkit image-set with a fallback", "a{b:-webkit-image-set(var(--p, '//x.com/a.png') 1x)}",
     "a{b:-webkit-image-set(none 1x)}", "a{b:-webkit-image-set(none 1x)}"},
    {"var() nested deeper in image-set", "a{b:image-set(type(var(--t)) 'data:image/png;base64,A')}",
     "a{b:image-set(type(none) \"data:image/png;base64,A\")}", "a{b:image-set(type(none) \"data:image/png;base64,A\")}"},
    {"escaped var name", R"(a{b:image-set(v\61r(--p) 1x)})", "a{b:image-set(none 1x)}", "a{b:image-set(none 1x)}"},
    {"var() with a paren in a string", "a{b:image-set(var(--p, ')') 1x)}", "a{b:image-set(none 1x)}",
     "a{b:image-set(none 1x)}"},
    {"var() elsewhere stays", "a{color:var(--c)}", "a{color:var(--c)}", "a{color:var(--c)}"},
    {"comment with url copied", "/* url(//x.com/a) */a{}", "/* url(//x.com/a) */a{}", "/* url(//x.com/a) */a{}"},
    {"hex-escaped url text is unescaped before classifying", R"(a{b:url(\2f\2f x.com/a)})", "a{b:none}",
     "a{b:url(\"P=https%3A%2F%2Fx.com%2Fa\")}"},
    {"javascript url ends at the first paren", "a{b:url(javascript:alert(1))}", "a{b:none)}", "a{b:none)}"},
    {"url text that could end the string or the element", "a{b:url('data:x,\"<\\\\/style>')}",
     "a{b:url(\"data:x,\\22 \\3c \\5c /style\\3e \")}", "a{b:url(\"data:x,\\22 \\3c \\5c /style\\3e \")}"},
    {"unterminated comment and string", "a{b:'x /* y", "a{b:'x /* y", "a{b:'x /* y"},
    // A browser ends a string at an unescaped line break of any kind (LF, CR, CR LF, FF): what
    // follows is read as CSS, and its pictures go through the rules like any other.
    {"form feed ends a string", "a{font-family:'x\f;background:url(https://x.com/a.png);b:'}",
     "a{font-family:'x\f;background:none;b:'}",
     "a{font-family:'x\f;background:url(\"P=https%3A%2F%2Fx.com%2Fa.png\");b:'}"},
    {"carriage return ends a string", "a{b:\"x\r;c:url(//x.com/a)}", "a{b:\"x\r;c:none}",
     "a{b:\"x\r;c:url(\"P=https%3A%2F%2Fx.com%2Fa\")}"},
    {"a line break after a hex escape belongs to the escape", "a{b:'\\41\r\n;c:url(//x.com/a)'}",
     "a{b:'\\41\r\n;c:url(//x.com/a)'}", "a{b:'\\41\r\n;c:url(//x.com/a)'}"},
    {"an escaped CR LF continues the string", "a{b:'x\\\r\n;c:url(//x.com/a)'}", "a{b:'x\\\r\n;c:url(//x.com/a)'}",
     "a{b:'x\\\r\n;c:url(//x.com/a)'}"},
    {"import after a string cut by a form feed", "a{b:'x\f}@import url(//x.com/a.css);p{}", "a{b:'x\f} p{}",
     "a{b:'x\f} p{}"},
    {"quoted url call ends at its own paren", "a{b:url('//x.com/a' ')');c:url(//x.com/b)}",
     "a{b:none;c:none}", "a{b:url(\"P=https%3A%2F%2Fx.com%2Fa\");c:url(\"P=https%3A%2F%2Fx.com%2Fb\")}"},
    // An unquoted url ends at its first unescaped ")": a quote in it starts no string that would
    // take the rest of the text with it.
    {"import whose unquoted url holds a quote", "@import url(a\"b);p{background:url(//x.com/a)}",
     " p{background:none}", " p{background:url(\"P=https%3A%2F%2Fx.com%2Fa\")}"},
    {"var() in image-set holding an unquoted url with a quote",
     "a{b:image-set(var(--p,url(x\"y)) 1x);c:url(//x.com/b)}", "a{b:image-set(none 1x);c:none}",
     "a{b:image-set(none 1x);c:url(\"P=https%3A%2F%2Fx.com%2Fb\")}"},
    {"unbalanced braces never go below zero", "}}@font-face{src:url(//f)}", "}}@font-face{src:none}",
     "}}@font-face{src:none}"},
};

TEST(FilterCss, Table) {
  // With no inline images to match, an expected output can only hold a proxied address, none, or
  // text that was kept.
  const InlineImageMap images;
  for (const auto& c : css_cases) {
    RewriteTally off_tally;
    RewriteTally on_tally;
    // The last field switches remote pictures: false must give the row's blocked text, true its
    // allowed text.
    const RewriteContext off{"P=", images, false};
    const RewriteContext on{"P=", images, true};
    EXPECT_EQ(filter_css(off_tally, off, c.in), c.blocked) << c.name;
    EXPECT_EQ(filter_css(on_tally, on, c.in), c.allowed) << c.name;
  }
}

TEST(FilterCss, CountsBlockedPicturesButNotRefusedFonts) {
  const InlineImageMap images;
  RewriteTally tally;
  const RewriteContext off{"P=", images, false};
  // Three remote urls go in, but the font is refused by the font-face rule and is no picture, so
  // both counts must be 2. The second picture follows a comma in the same declaration, which shows
  // that urls are counted one by one and not per declaration.
  filter_css(tally, off, "@font-face{src:url(//f.com/a)} p{background:url(//x.com/1) , url(//x.com/2)}");
  EXPECT_EQ(tally.remote_pictures, 2u);
  EXPECT_EQ(tally.blocked_pictures, 2u);
}

// A browser reads escapes in names: "\75 rl(" is the function url(, "@\69mport" is @import.
// Escaped names must not carry a fetch past the filter.
TEST(FilterCss, EscapedNamesAreRecognised) {
  // The rows vary how an escape ends. In "\75 rl" the space closes it and is swallowed; in "\75rl"
  // the r does, as it is no hexadecimal digit; "\000069" reaches the limit of six digits. In
  // "u\rl" the backslash merely stands before an r, which stays an r. Names that are kept, such as
  // "@font-\66 ace", are copied with their escapes: resolving them serves the comparison, not the
  // output.
  const InlineImageMap images;
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"(a{b:\75 rl(https://evil.example/p.png)})", "a{b:none}"},
      {R"(a{b:\75rl(https://evil.example/p.png)})", "a{b:none}"},
      {R"(a{b:u\72 l(//evil.example/p)})", "a{b:none}"},
      {R"(a{b:u\rl(//evil.example/p)})", "a{b:none}"},
      {R"(a{b:\55 \52 \4c (//evil.example/p)})", "a{b:none}"},
      {R"(@\69mport 'https://evil.example/x.css';p{})", " p{}"},
      {R"(@\000069 mport url(//evil.example/x.css);p{})", " p{}"},
      {R"(@font-\66 ace{src:url(//evil.example/f)})", R"(@font-\66 ace{src:none})"},
      {R"(a{b:image-\73 et('//evil.example/1.png' 1x)})", R"(a{b:image-\73 et(none 1x)})"},
      {R"(a{b:-\75 rl(//x)})", R"(a{b:-\75 rl(//x)})"},  // "-url(" is not url(
  };
  for (const auto& c : cases) {
    RewriteTally tally;
    // Remote pictures are off, so a recognised url() shows up as none, while one that was missed
    // would come out unchanged and fail the row.
    const RewriteContext off{"P=", images, false};
    EXPECT_EQ(filter_css(tally, off, c.in), c.out) << c.in;
  }
}

TEST(CssUnescape, Table) {
  // Hexadecimal escapes stop after six digits, so "\000041B" is A followed by a literal B,
  // although B is a digit too. Zero, the surrogate D800 and 110000, which lies above the last code
  // point 10FFFF, all become U+FFFD, written here as the bytes EF BF BD. A lone backslash at the
  // end disappears, and one before a multi-byte character leaves all of its bytes in place.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {R"(\41 B)", "AB"},
      {R"(\000041B)", "AB"},
      {"\\41\tB", "AB"},
      {R"(\0)", "\xEF\xBF\xBD"},
      {R"(\D800)", "\xEF\xBF\xBD"},
      {R"(\110000)", "\xEF\xBF\xBD"},
      {"a\\\nb", "ab"},
      {"a\\\r\nb", "ab"},
      {"a\\\fb", "ab"},
      {"\\41\r\nB", "AB"},
      {R"(\)\")", ")\""},
      {"end\\", "end"},
      {"\\\xC3\xA9x", "\xC3\xA9x"},
  };
  for (const auto& c : cases) EXPECT_EQ(css_unescape(c.in), c.out) << c.in;
}

TEST(CssString, EscapesWhatCouldEndTheStringOrElement) {
  // The blank after each escape matters: the line feed is followed by b, a hexadecimal digit, so
  // without the blank "\a" and "b" would read as the single escape "\ab". A carriage return is
  // written as \a, just like a line feed.
  EXPECT_EQ(css_string("a\nb\"c<d>e\\f\rg"), R"("a\a b\22 c\3c d\3e e\5c f\a g")");
}

// A sheet put inside a block of ours must end where a browser ends it: a "}" that a browser
// reads outside a string, comment or url, or that closes the wrong bracket, would end our block.
TEST(CssIsBalanced, ReadsBracketsAsABrowserDoes) {
  struct Case {
    const char* name;
    std::string_view css;
    bool balanced;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"rules and a media block", "p{color:red} @media (min-width: 1px) { .a[href='x]'] { b: c } }", true},
      {"braces in strings, escapes and comments", "p::after{content:'}'} q{x:\\}} /* } */", true},
      {"a string continued on the next line", "p{content:'a\\\nb'}", true},
      {"an unquoted url holding a brace", "p{background:url(a}b)}", true},
      {"one brace too many", "p{}}", false},
      {"a block left open", "p{", false},
      {"a comment left open", "p{} /* q{}", false},
      {"a string cut by a line feed", "p{content:'a\n'}", false},
      {"a string cut by a form feed", "p{content:'a\f} } html::after{content:\"X\"} q{'}", false},
      {"a string cut by a carriage return", "p{content:'a\r} } html::after{content:\"X\"} q{'}", false},
      {"a quote inside an unquoted url", "p{background:url(a'b)} } html::after{content:\"X\"} q{'}", false},
      {"an escaped url name", "p{background:u\\72 l(a'b)} } html::after{content:\"X\"} q{'}", false},
      {"a comment mark inside an unquoted url", "p{background:url(/*)} } html::after{content:'X'} q{*/}", false},
      {"an at-keyword named url", "@url( } } html::after{content:'X'} )", false},
      {"a parenthesis closing a block", "p{a:)} html::after{content:'X'} q{}", false},
      {"a brace closing a parenthesis", "p{a:(}{)}", false},
      {"an escaped slash before a star", "p{} <\\/* } html::after{content:'X'} q{ */", false},
  };
  for (const Case& c : cases) EXPECT_EQ(css_is_balanced(c.css), c.balanced) << c.name;
}

// What stays of a sheet put in an @scope: a font face, keyframes, a counter style, a
// registered property and page margins apply to the whole page from inside the scope.
TEST(WithoutPageWideAtRules, KeepsOnlyRulesThatStayInTheScope) {
  struct Case {
    const char* name;
    std::string_view css;
    std::string_view out;
  };
  // Blanks are counted exactly: four removed rules in a row leave four, and "@whatever{a:b} c:d"
  // leaves two, one for the rule and one that was already there. A removed rule ends at its own
  // semicolon or block, so the ";" inside url(a;b.css) and the "}" inside the string '}' must not
  // end it early. Without either, it stops before the parent's "}", which has to stay: "p{@x
  // a:b}q{}" becomes "p{ }q{}".
  const Case cases[] = {
      {"style rules and grouping rules stay",
       "p{a:b} @media print{q{c:d}} @supports (x:y){r{}} @layer l{s{}} @container (width>1px){t{}} "
       "@scope (.a){u{}} @starting-style{v{}}",
       "p{a:b} @media print{q{c:d}} @supports (x:y){r{}} @layer l{s{}} @container (width>1px){t{}} "
       "@scope (.a){u{}} @starting-style{v{}}"},
      {"a font face", "@font-face{font-family:Inter;src:url(data:font/woff2;base64,AA)}p{a:b}", " p{a:b}"},
      {"a font face by an escaped name", "@font-f\\61 ce{font-family:Inter}p{}", " p{}"},
      {"a font face in capitals inside a media block", "@media all{@FONT-FACE{x:'}'}q{}}", "@media all{ q{}}"},
      {"keyframes, a counter style, a property, a page",
       "@keyframes k{from{a:b}}@counter-style c{symbols:'*'}@property --p{syntax:'*'}@page{margin:0}p{}", "    p{}"},
      {"an import and a namespace", "@import url(a;b.css);@namespace x url(y);p{}", "  p{}"},
      {"an unknown at-rule nested in a rule", "p{@whatever{a:b} c:d}", "p{  c:d}"},
      {"an at-rule ended by the end of its parent", "p{@x a:b}q{}", "p{ }q{}"},
      {"an at-sign in a string or a hash stays", "p::after{content:'@font-face{}'} #\\@font-face{a:b}",
       "p::after{content:'@font-face{}'} #\\@font-face{a:b}"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_page_wide_at_rules(c.css), c.out) << c.name;
}

}  // namespace
}  // namespace qm::reader
