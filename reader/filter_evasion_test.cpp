// Hostile HTML through the whole reading view: classic filter-evasion vectors (case, entities,
// white space and controls inside URLs, nulls, broken nesting, comments, raw-text elements,
// SVG and MathML namespace confusion, CSS escapes) must leave nothing that can run script,
// fetch, submit, refresh or open inside the pane, with remote pictures blocked or allowed.
#include <gtest/gtest.h>

#include "reader/page_check.hpp"
#include "reader/sanitize.hpp"

namespace qm::reader {
namespace {

using namespace std::string_literals;

// Feeds a table of attack markup through render_html_message and passes each resulting page to
// unsafe_page_parts, which must report nothing. Both tests share the table: one renders its
// entries singly, the other joins them and cuts the result at intervals, so a new entry is picked
// up by both with no other change. An entry holding a null byte needs the s suffix, because
// conversion from a plain literal stops at the null: the SRC=java entry would shrink to its first
// 13 characters. A CSS backslash is written doubled so that a single one reaches the renderer.
const std::string vectors[] = {
    // script in every spelling
    "<script>alert(1)</script>",
    "<SCRIPT SRC=http://x.test/xss.js></SCRIPT>",
    "<ScRiPt>alert(1)</sCrIpT>",
    "<SCRIPT/XSS SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<SCRIPT/SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<<SCRIPT>alert(\"XSS\");//<</SCRIPT>",
    "<SCRIPT SRC=http://x.test/xss.js?< B >",
    "<SCRIPT SRC=//x.test/.j>",
    "<SCRIPT a=\">\" SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<SCRIPT =\">\" SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<SCRIPT \"a='>'\" SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<SCRIPT a=`>` SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<SCRIPT>document.write(\"<SCRI\");</SCRIPT>PT SRC=\"http://x.test/xss.js\"></SCRIPT>",
    "<scr<script>ipt>alert(1)</scr</script>ipt>",
    "</TITLE><SCRIPT>alert(\"XSS\");</SCRIPT>",
    "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\">",
    "<style></style><script>alert(1)</script>",
    "<template><script>alert(1)</script></template>",
    "<noscript><script>alert(1)</script></noscript>",
    "<!--<script>-->alert(1)</script>",
    "<!--[if gte IE 4]><SCRIPT>alert('XSS');</SCRIPT><![endif]-->",
    "<![CDATA[<script>alert(1)</script>]]>",
    "<? echo('<SCR)'; echo('IPT>alert(\"XSS\")</SCRIPT>'); ?>",
    "<xmp><script>alert(1)</script></xmp>",
    "<plaintext><script>alert(1)</script>",
    "<textarea></textarea><script>alert(1)</script>",
    // event handlers
    "<IMG SRC=# onmouseover=\"alert('xxs')\">",
    "<IMG SRC= onmouseover=\"alert('xxs')\">",
    "<IMG SRC=/ onerror=\"alert(String.fromCharCode(88,83,83))\"></img>",
    "<img/src/onerror=alert(1)>",
    "<img src=x:alert(alt) onerror=eval(src) alt=xss>",
    "<img src='x'onerror='alert(1)'>",
    "<img src=x onerror=alert(1)\n>",
    "<img src=x onerror=alert(1)//",
    "<a onmouseover=\"alert(document.cookie)\">xxs link</a>",
    "<a href=\"https://x.test/\"onclick=\"alert(1)\">x</a>",
    "<BODY ONLOAD=alert('XSS')>",
    "<BODY onload!#$%&()*~+-_.,:;?@[/|\\]^`=alert(\"XSS\")>",
    "<body onpageshow=alert(1)>",
    "<svg/onload=alert('XSS')>",
    "<details open ontoggle=alert(1)>x</details>",
    "<marquee onstart=alert(1)>x</marquee>",
    "<video><source onerror=alert(1)></video>",
    "<audio src=x onerror=alert(1)>",
    "<div onmouseover\x0b=alert(1)>x</div>",
    "<p \"onmouseover=alert(1)\">x</p>",
    "<<img src=x onerror=alert(1)>>",
    // javascript: and other schemes in every spelling
    "<IMG SRC=\"javascript:alert('XSS');\">",
    "<IMG SRC=JaVaScRiPt:alert('XSS')>",
    "<IMG SRC=`javascript:alert(\"RSnake says, 'XSS'\")`>",
    "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;&#40;&#39;&#88;&#83;&#83;&#39;&#41;>",
    "<IMG SRC=&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116&#0000040&#0000039&#0000088&#0000083&#0000083&#0000039&#0000041>",
    "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72&#x74&#x28&#x27&#x58&#x53&#x53&#x27&#x29>",
    "<IMG SRC=\"jav\tascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x0A;ascript:alert('XSS');\">",
    "<IMG SRC=\"jav&#x0D;ascript:alert('XSS');\">",
    "<IMG SRC=java\0script:alert(\"XSS\")>"s,
    "<IMG SRC=\" &#14;  javascript:alert('XSS');\">",
    "<IMG SRC='vbscript:msgbox(\"XSS\")'>",
    "<IMG DYNSRC=\"javascript:alert('XSS')\">",
    "<IMG LOWSRC=\"javascript:alert('XSS')\">",
    "<img srcset=\"http://x.test/a.png 1x\">",
    "<INPUT TYPE=\"IMAGE\" SRC=\"javascript:alert('XSS');\">",
    "<BGSOUND SRC=\"javascript:alert('XSS');\">",
    "<BR SIZE=\"&{alert('XSS')}\">",
    "<A HREF=\"javascript:document.location='http://x.test/'\">XSS</A>",
    "<a href=\"  javascript:alert(1)\">x</a>",
    "<a href=\"JAVASCRIPT:alert(1)\">x</a>",
    "<a href=\"javascript&colon;alert(1)\">x</a>",
    "<a href=\"java&Tab;script:alert(1)\">x</a>",
    "<a href=\"&#x6a;avascript:alert(1)\">x</a>",
    "<a href=\"&#14;javascript:alert(1)\">x</a>",
    "<a href=\"javas\0cript:alert(1)\">x</a>"s,
    "<a href=\"vbscript:msgbox(1)\">x</a>",
    "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
    "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
    "<a href=\"file:///etc/passwd\">x</a>",
    "<a href=\"//x.test/\" target=\"_self\">x</a>",
    "<A HREF=\"h\ntt\tp://6\t6.000146.0x7.147/\">XSS</A>",
    "<a href=\"https://x.test\" target=\"_top\">x</a>",
    // frames, objects, forms, refresh, base, link
    "<IFRAME SRC=\"javascript:alert('XSS');\"></IFRAME>",
    "<IFRAME SRC=# onmouseover=\"alert(document.cookie)\"></IFRAME>",
    "<iframe srcdoc=\"<script>alert(1)</script>\">",
    "<iframe src=http://x.test/scriptlet.html <",
    "<FRAMESET><FRAME SRC=\"javascript:alert('XSS');\"></FRAMESET>",
    "<frameset onload=alert(1)>",
    "<OBJECT TYPE=\"text/x-scriptlet\" DATA=\"http://x.test/scriptlet.html\"></OBJECT>",
    "<object data=\"javascript:alert(1)\">",
    "<EMBED SRC=\"data:image/svg+xml;base64,PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIG9ubG9hZD0iYWxlcnQoMSkiPjwvc3ZnPg==\" type=\"image/svg+xml\">",
    "<embed src=\"javascript:alert(1)\">",
    "<applet code=\"x\"></applet>",
    "<portal src=\"http://x.test/\"></portal>",
    "<form action=\"javascript:alert(1)\"><input type=submit></form>",
    "<form><button formaction=\"javascript:alert(1)\">x</button></form>",
    "<isindex action=\"javascript:alert(1)\" type=image>",
    "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
    "<select><option>x</option></select><keygen autofocus onfocus=alert(1)>",
    "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=javascript:alert('XSS');\">",
    "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=data:text/html base64,PHNjcmlwdD5hbGVydCgnWFNTJyk8L3NjcmlwdD4K\">",
    "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0; URL=http://;URL=javascript:alert('XSS');\">",
    "<meta http-equiv=\"set-cookie\" content=\"a=b\">",
    "<META HTTP-EQUIV=\"Link\" Content=\"<http://x.test/xss.css>; REL=stylesheet\">",
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src *\">",
    "<BASE HREF=\"javascript:alert('XSS');//\">",
    "<base target=_self href=//x.test/>",
    "<LINK REL=\"stylesheet\" HREF=\"javascript:alert('XSS');\">",
    "<LINK REL=\"stylesheet\" HREF=\"http://x.test/xss.css\">",
    "<link rel=import href=http://x.test/a>",
    // SVG and MathML, namespace confusion, mutation on reparsing
    "<svg><script>alert(1)</script></svg>",
    "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
    "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
    "<svg><set attributeName=\"href\" to=\"javascript:alert(1)\">",
    "<svg><image href=\"http://x.test/a.png\"/></svg>",
    "<svg><p><style><img src=x onerror=alert(1)></style></p></svg>",
    "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
    "<svg><foreignObject><script>alert(1)</script></foreignObject></svg>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
    "<math><mi><svg><style><img src=x onerror=alert(1)></style></svg></mi></math>",
    "<math href=\"javascript:alert(1)\">x</math>",
    "<math><maction actiontype=statusline xlink:href=javascript:alert(1)>x</maction></math>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
    "<title><img src=x onerror=alert(1)></title>",
    "<textarea><img src=x onerror=alert(1)></textarea>",
    "<style><img src=x onerror=alert(1)></style>",
    "<div><style></div><img src=x onerror=alert(1)></style>",
    "<p title=\"</p><img src=x onerror=alert(1)>\">x</p>",
    "<a title=\"-->&lt;img src=x onerror=alert(1)&gt;\">x</a>",
    "<table><td><script>alert(1)</script><td><img src=x onerror=alert(1)>",
    "<table><form><input type=hidden></form><img src=x onerror=alert(1)>",
    // CSS that fetches or hides a fetch
    "<STYLE>li {list-style-image: url(\"javascript:alert('XSS')\");}</STYLE><UL><LI>XSS</br>",
    "<STYLE>@import'http://x.test/xss.css';</STYLE>",
    "<STYLE>@im\\port'\\ja\\vasc\\ript:alert(\"XSS\")';</STYLE>",
    "<style>@\\69mport url(http://x.test/a.css);</style>",
    "<style>@media all{@import url(//x.test/a.css)}</style>",
    "<STYLE>BODY{-moz-binding:url(\"http://x.test/xssmoz.xml#xss\")}</STYLE>",
    "<STYLE>.XSS{background-image:url(\"javascript:alert('XSS')\");}</STYLE><A CLASS=XSS></A>",
    "<STYLE type=\"text/css\">BODY{background:url(\"http://x.test/a.png\")}</STYLE>",
    "<style>*{background:u\\rl(http://x.test/a)}</style>",
    "<style>*{background:\\75 \\72 \\6c (http://x.test/a)}</style>",
    "<style>*{background:image-set('http://x.test/a.png' 1x)}</style>",
    "<style>@font-face{font-family:x;src:url(http://x.test/f.woff)}</style>",
    "<style>*{cursor:url(http://x.test/c.cur),auto}</style>",
    "<style>a::after{content:'</style><script>alert(1)</script>'}</style>",
    "<style>body{background:url(http://x.test/a.png)}</sty<style>le>",
    "<IMG STYLE=\"xss:expr/*XSS*/ession(alert('XSS'))\">",
    "<XSS STYLE=\"xss:expression(alert('XSS'))\">",
    "<XSS STYLE=\"behavior: url(xss.htc);\">",
    "<DIV STYLE=\"background-image: url(javascript:alert('XSS'))\">",
    "<DIV STYLE=\"background-image:\\0075\\0072\\006C\\0028'\\006a\\0061\\0076\\0061\\0073\\0063\\0072\\0069\\0070\\0074\\003a\\0061\\006c\\0065\\0072\\0074\\0028.1027\\0058.1053\\0053\\0027\\0029'\\0029\">",
    "<DIV STYLE=\"background-image: url(&#1;javascript:alert('XSS'))\">",
    "<div style=\"background:url&#40;http://x.test/a&#41;\">x</div>",
    "<div style=\"background:\\75 rl(http://x.test/a)\">x</div>",
    "<div style=\"background:URL( 'http://x.test/a' )\">x</div>",
    "<div style=\"background:url(//x.test/a)\">x</div>",
    // a line break of any kind ends a CSS string, and what follows it is CSS again
    "<p style=\"font-family:'x&#12;;background:url(https://x.test/a.png);a:'\">x</p>",
    "<div style='font-family:\"x&#13;;background-image:url(//x.test/a.png)'>x</div>",
    "<style>p{font-family:'x\f;background:url(http://x.test/a.png)}</style>",
    "<style>p{font-family:'x\f}@import url(//x.test/a.css);</style>",
    "<TABLE BACKGROUND=\"javascript:alert('XSS')\">",
    "<TABLE><TD BACKGROUND=\"http://x.test/a.png\">",
    "<BODY BACKGROUND=\"http://x.test/a.png\">",
    "<body style=\"background:url(http://x.test/b.png)\" bgcolor=\"red\">",
    // pictures
    "<img src=\"http://x.test/a.png\">",
    "<img src=\"//x.test/a.png\" width=1 height=1>",
    "<img src=\" https://x.test/a.png \">",
    "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">",
    "<picture><source srcset=\"http://x.test/a.png\"><img src=\"http://x.test/b.png\"></picture>",
    "<video poster=\"http://x.test/p.png\"></video>",
    // reserved ids and the fold
    "<div id=\"quillmarch-fold\">x</div><label for=\"quillmarch-fold\">y</label>",
    "<input type=\"checkbox\" id=\"quillmarch-fold\" class=\"quillmarch-fold-toggle\" checked>",
    "<div class=\"gmail_quote\" title=\"<div class='gmail_quote'>\">q</div>",
};

// Renders each vector four times: pictures off and on, and for each setting alone and between two
// paragraphs. The two contexts differ most for unterminated markup. An img tag with no closing
// bracket runs to the end of the input when alone, but between paragraphs the bracket of the
// following paragraph tag closes it, so under HTML rules it becomes a complete element with its
// onerror attribute. Failures don't stop the loops, so one run lists the offending combinations
// together.
TEST(FilterEvasion, NothingActiveSurvives) {
  // The setting is the outer loop, so the whole table is rendered with pictures off before the
  // first render with them on.
  for (bool pictures : {false, true}) {
    // Built anew for each setting, so the fields other than the picture switch keep their defaults
    // and nothing carries over from the previous pass.
    RenderOptions options;
    // Must be set before the inner loops, since the same options object then serves every render
    // of this pass and also supplies the prefix given to the checker.
    options.load_remote_pictures = pictures;
    // The entries are std::string objects, not character pointers. That lets the paragraphs be
    // joined on with plain + and keeps the bytes after an embedded null in both the bare and the
    // wrapped form.
    for (const auto& v : vectors) {
      // Alone, and between ordinary paragraphs.
      for (const std::string& html : {v, "<p>Before</p>" + v + "<p>After</p>"}) {
        // Only the page member of the result is examined; whatever else the renderer returns plays
        // no part in this test. The second argument is left value-initialised, so the outcome
        // depends on the markup and the options alone.
        const auto page = render_html_message(html, {}, options).page;
        // The checker gets the proxy prefix from the very options the page was rendered with, so
        // the two can't disagree about it. With pictures off it gets an empty string instead, and
        // a page rendered in that mode is judged without any proxy prefix.
        const auto problems = unsafe_page_parts(page, pictures ? options.picture_proxy_prefix : "");
        // The streamed message is evaluated only when the expectation fails, that is when problems
        // has at least one entry, so front() is never called on an empty list. It prints the exact
        // input, which shows whether the bare or the wrapped form failed, and the first problem
        // only.
        EXPECT_TRUE(problems.empty()) << html << (pictures ? " (pictures on): " : ": ") << problems.front();
      }
    }
  }
}

// Every vector joined into one message, and every prefix of that message cut at a character
// boundary: broken nesting and unterminated constructs at every point.
TEST(FilterEvasion, EveryPrefixOfAllVectorsTogether) {
  // The entries are joined with no separator, so a construct left open by one runs straight on
  // into the next. An img tag that lacks its closing bracket, for instance, is followed directly
  // by the opening of an a tag. Table order therefore matters here: inserting or moving an entry
  // changes both its neighbours and the place where later entries are cut.
  std::string all;
  // Appending a std::string goes by its length, so the null bytes inside entries reach the joined
  // message too.
  for (const auto& v : vectors) all += v;
  // One default-constructed object serves all the cuts; unlike the test above, this one doesn't
  // vary the picture setting.
  const RenderOptions options;
  // Cuts fall at byte offsets 0, 97, 194 and so on, the last at most 96 bytes short of the full
  // length. As each step renders the message again from its start, the total work grows with the
  // square of the table's size, and the stride cuts the number of renders by a factor of about 97.
  // The vectors are plain ASCII, so a byte offset can't split a character; an entry with
  // multi-byte UTF-8 would end that.
  for (std::size_t cut = 0; cut <= all.size(); cut += 97) {
    // The first pass has cut at 0 and renders an empty message, so the page produced for no
    // content at all is checked as well.
    const auto page = render_html_message(all.substr(0, cut), {}, options).page;
    // The empty prefix matches what the test above passes when pictures are off.
    const auto problems = unsafe_page_parts(page, "");
    // An assertion that ends the test, unlike the expectation above: longer prefixes begin with
    // the same bytes, so they would mostly repeat the first failure. The offset printed is enough
    // to rebuild the input, as the first cut bytes of the joined table. As above, front() is
    // reached only when the list isn't empty.
    ASSERT_TRUE(problems.empty()) << "cut " << cut << ": " << problems.front();
  }
}

}  // namespace
}  // namespace qm::reader
