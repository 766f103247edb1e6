/*
 * Runs hand-built messages and HTML fragments through the verdict, the look-alike helpers and the
 * anchor reader, and compares what comes back with exact expectations. A table row becomes a Mail,
 * message() copies it into a store::Message, assess_phishing judges it, and reason() spells the
 * items expected in the order they are found. A verdict does not expose its score, so points are
 * pinned indirectly: by the reasons listed together with whether the sum reached 3. The tests
 * share no changing state, since no_domains is constant and the tables live inside the tests.
 * Labels or domains are streamed into the assertions so that a failure names its row.
 */
#include "intel/phishing.hpp"

#include <gtest/gtest.h>

namespace qm::intel {
namespace {

// Kept as a char so that US + a in reason() prepends one character to a std::string.
constexpr char US = '\x1F';
// An empty set means no correspondent finding can arise, so the tests that pass it look at the
// other findings alone. It is a named set because a bare pair of braces would fit both overloads
// of assess_phishing, the one taking a set and the one taking KnownDomains, and the call would be
// ambiguous.
const std::set<std::string> no_domains;

// Spells a reason item by hand instead of calling phishing_reason, so a change of the encoding
// fails the tests rather than moving both sides together. It removes no U+001F from its arguments;
// a row has to give the text as it should come out, as AppleSupport does. No arguments gives the
// bare kind, "~pressure", while an empty argument still adds its separator, so the item for an
// empty sender address ends in U+001F.
std::string reason(std::string_view kind, std::vector<std::string> args = {}) {
  std::string out = "~" + std::string(kind);
  for (const auto& a : args) out += US + a;
  return out;
}

// The rows fill this by position, so the order of the fields is part of the tables: a field put in
// the middle would shift the values of the rows that follow it. The defaulted subject and text
// give rise to no finding, which lets a row of just a name and an address test the sender alone.
struct Mail {
  std::string fromName;
  std::string fromAddress;
  std::string subject = "Hello";
  std::string text = "Hello there.";
  // Left empty, the message has no HTML body and therefore no links. That also switches off the
  // wording findings, which count only beside a link, as the authentication and pressure test
  // shows.
  std::optional<std::string> html;
  // Bulk mail gets no finding for a brand in its display name: the same support name and address
  // give a name item when this is false and none when it is true. It does not hold back findings
  // about the domain, the links or pressure.
  bool isBulk = false;
};

// Sets just the fields a Mail carries and leaves the others as store::Message makes them, so tests
// of corrections or of the snippet change the returned message afterwards. The body text is always
// given a value, even an empty one; a test that needs it absent must reset it. The fixed id is
// what the first test expects to find again in the verdict.
store::Message message(const Mail& m) {
  store::Message msg;
  msg.id = "INBOX#1";
  msg.fromName = m.fromName;
  msg.fromAddress = m.fromAddress;
  msg.subject = m.subject;
  msg.bodyText = m.text;
  msg.bodyHTML = m.html;
  msg.isBulk = m.isBulk;
  return msg;
}

// Puts the target between two other attributes, so the reader has to pick href out of several.
// Nothing is escaped here: a caller writes an ampersand in the address as a character reference
// itself, and a quote in the address would end the attribute early.
std::string link(std::string_view href, std::string_view text) {
  return "<a class=\"btn\" href=\"" + std::string(href) + "\" target=\"_blank\">" + std::string(text) + "</a>";
}

// The findings about one sender do not pile up for one brand. A display name of PayPal over
// paypa1.com expects the imitates item alone, and DHL Express over dhl-track.info expects
// not-brand alone; the name item appears where the domain itself names no brand. The brand is
// reported even when the mail is not judged phishing, so reasons, impersonating and isPhishing are
// checked separately.
TEST(AssessPhishing, SendersBrandsAndLinks) {
  struct Case {
    const char* label;
    Mail mail;
    // Compared as a whole vector, so an extra item, a missing one or a changed order fails the
    // row.
    std::vector<std::string> reasons;
    bool phishing;
    std::optional<std::string> impersonating;
  };
  const std::string paypal_html = "<p>Your receipt</p>" + link("https://www.paypal.com/myaccount?a=1&amp;b=2", "paypal.com");
  // Some rows fix the weights. One name item stays below 3 while two of them reach it, so with
  // whole points a name is worth 2; a lone imitates or idn item is already enough. The verdict has
  // room for one brand, and the row with two brands in its name pins which of them is kept. In the
  // last row a browser reads the backslash as a slash, so the host ends at evil.example and
  // paypal.com is just part of the path.
  const Case cases[] = {
      {"official brand notice", {"PayPal", "service@paypal.com", "Receipt", "Thanks", paypal_html}, {}, false, {}},
      {"official subdomain at any depth names the brand",
       {"Apple", "no_reply@a.b.email.apple.com", "Your receipt from Apple", "Receipt", std::nullopt, true},
       {},
       false,
       {}},
      {"brand notice from another official domain", {"Microsoft account team", "account-security-noreply@accountprotection.microsoft.com"}, {}, false, {}},
      {"digit one for l", {"PayPal", "service@paypa1.com"}, {reason("imitates", {"paypa1.com", "PayPal"})}, true, "PayPal"},
      {"rn for m", {"Microsoft", "security@rnicrosoft.com"}, {reason("imitates", {"rnicrosoft.com", "Microsoft"})}, true,
       "Microsoft"},
      {"one edit away in a label piece", {"", "info@amazom-orders.com"}, {reason("imitates", {"amazom-orders.com", "Amazon"})},
       true, "Amazon"},
      {"paypal-secure label", {"Service", "alert@paypal-secure.com"}, {reason("not-brand", {"paypal-secure.com", "PayPal"})},
       false, "PayPal"},
      {"brand label on a domain it doesn't own", {"", "service@paypal.support"},
       {reason("not-brand", {"paypal.support", "PayPal"})}, false, "PayPal"},
      {"brand followed by a hyphen deeper in the domain", {"", "x@apple-id.login.example"},
       {reason("not-brand", {"apple-id.login.example", "Apple"})}, false, "Apple"},
      {"punycode", {"", "info@xn--pypal-4ve.com"},
       {reason("idn", {"xn--pypal-4ve.com"}), reason("imitates", {"xn--pypal-4ve.com", "PayPal"})}, true, "PayPal"},
      {"international name as the parser decodes it", {"", "info@b\u00F6nk.example"},
       {reason("idn", {"b\u00F6nk.example"})}, true, {}},
      {"display name on non-bulk mail", {"Apple Support", "support@helpdesk-mailer.com"},
       {reason("name", {"Apple Support", "helpdesk-mailer.com"})}, false, "Apple"},
      {"display name on bulk mail", {"Apple Support", "support@helpdesk-mailer.com", "News", "x", std::nullopt, true}, {},
       false, {}},
      {"two brands in one display name", {"Amazon and PayPal", "x@shop.example"},
       {reason("name", {"Amazon and PayPal", "shop.example"}), reason("name", {"Amazon and PayPal", "shop.example"})},
       true, "PayPal"},
      {"Google Groups list mail", {"'Alice' via Project List", "project-list@googlegroups.com", "[project] Release", "x",
                                   std::nullopt, true}, {}, false, {}},
      {"groups.io list mail", {"Alice via groups.io", "main@project.groups.io", "[project] Release", "x"}, {}, false, {}},
      {"startups.com is not UPS", {"Startups Weekly", "hello@startups.com"}, {}, false, {}},
      {"a short key as a whole piece of the label", {"DHL Express", "noreply@dhl-track.info"},
       {reason("not-brand", {"dhl-track.info", "DHL"})}, false, "DHL"},
      {"a short key one edit away is no imitation", {"", "noreply@dhi-express.com"}, {}, false, {}},
      {"a short key in the display name as a word", {"UPS My Choice", "info@parcel-notice.com"},
       {reason("name", {"UPS My Choice", "parcel-notice.com"})}, false, "UPS"},
      {"display name argument without U+001F", {"Apple\x1FSupport", "x@y.example"},
       {reason("name", {"AppleSupport", "y.example"})}, false, "Apple"},
      {"empty sender address: display name only", {"Netflix", ""}, {reason("name", {"Netflix", ""})}, false, "Netflix"},
      {"newsletter through a tracking host",
       {"Example News", "news@example.com", "Weekly", "x",
        "<p>Read</p>" + link("https://click.mailtrack.example/t?u=1&amp;id=2", "www.example.com/news") +
            link("https://other.example/", "third.example"),
        true},
       {reason("link", {"example.com", "click.mailtrack.example"})}, false, {}},
      {"link text without a dot is never compared",
       {"Shop", "news@shop.example", "x", "x", link("https://tracker.example/x", "Click here")}, {}, false, {}},
      {"link text naming its own host", {"Shop", "news@shop.example", "x", "x", link("https://www.shop.example/a", "https://shop.example/a")},
       {}, false, {}},
      {"backslash in the authority goes where the browser goes",
       {"PayPal", "service@paypal.com", "x", "x", link("https://evil.example\\@paypal.com/", "paypal.com")},
       {reason("link", {"paypal.com", "evil.example"})}, false, {}},
  };
  for (const auto& c : cases) {
    // No authentication result is not the same as a failed one: nullopt adds no finding, whereas a
    // result with its flags false adds an auth item. Passing nullopt keeps that item out of the
    // expected lists.
    const auto verdict = assess_phishing(message(c.mail), std::nullopt, no_domains);
    // Must stop the test on failure, because the lines below dereference the verdict. An empty
    // result is kept for the user's standing correction, and message() sets none.
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_EQ(verdict->id, "INBOX#1");
    EXPECT_EQ(verdict->reasons, c.reasons) << c.label;
    EXPECT_EQ(verdict->isPhishing, c.phishing) << c.label;
    EXPECT_EQ(verdict->impersonating, c.impersonating) << c.label;
  }
}

// The link of a look-alike sender is read whatever quoting it stands in: in single quotes or
// none it goes to the same place as in double quotes.
TEST(AssessPhishing, LinkTargetsInEveryQuoting) {
  // These are raw attribute values, quotes included, that go straight after the equals sign. They
  // cover double quotes, single quotes, no quotes, blanks around a quoted value and a colon
  // written as a character reference (58 is the colon), and they must lead to the same host.
  const std::string quotings[] = {"\"https://paypa1-alerts.com/x\"", "'https://paypa1-alerts.com/x'",
                                  "https://paypa1-alerts.com/x", " 'https://paypa1-alerts.com/x' ",
                                  "'https&#58;//paypa1-alerts.com/x'"};
  for (const auto& value : quotings) {
    // The wording joins an account action with urgency, and there is a link for it to count
    // beside, which together give the pressure item.
    Mail mail{"PayPal Support", "security@paypa1-alerts.com", "Account notice", "Verify your account within 24 hours.",
              "<p>Verify your account within 24 hours.</p><a href=" + value + ">www.paypal.com</a>"};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << value;
    EXPECT_TRUE(verdict->isPhishing) << value;
    EXPECT_EQ(verdict->reasons, (std::vector<std::string>{reason("not-brand", {"paypa1-alerts.com", "PayPal"}),
                                                          reason("link", {"paypal.com", "paypa1-alerts.com"}),
                                                          reason("pressure")}))
        << value;
  }
}

// A decoy attribute holding "href" never stands in for the anchor's own target: the link is
// judged by where a browser goes, whichever side the decoy stands on and however it is quoted.
TEST(AssessPhishing, DecoyAttributesHideNoLink) {
  // Both addresses are bare, without quotes, so that a row can wrap them in whichever quoting it
  // tests.
  const std::string evil = "https://acct-verify.example/x";
  const std::string paypal = "https://www.paypal.com/";
  struct Case {
    const char* label;
    // Holds the start tag alone; the loops below add the shown text and the end tag, so what
    // differs between rows is the attributes.
    std::string tag;  // the anchor's start tag
  };
  // A browser compares attribute names whole, so data-href, xhref and hrefx are other attributes,
  // and text inside a quoted value is never a name. Of two attributes called href the first one
  // counts. A reader that searched the tag for the letters href= would take the decoy in several
  // of these rows, see paypal.com on both sides and report nothing.
  const Case disguised[] = {
      {"no decoy", "<a href=\"" + evil + "\">"},
      {"decoy after", "<a href=\"" + evil + "\" data-x=\"href=" + paypal + "\">"},
      {"decoy before", "<a data-href=\"" + paypal + "\" href=\"" + evil + "\">"},
      {"decoys on both sides", "<a data-href=\"" + paypal + "\" href=\"" + evil + "\" data-x=\"href=" + paypal + "\">"},
      {"single quotes", "<a data-href='" + paypal + "' href='" + evil + "' data-x='href=" + paypal + "'>"},
      {"unquoted", "<a data-href=" + paypal + " href=" + evil + " data-x=href=" + paypal + ">"},
      {"xhref and hrefx", "<a xhref=\"" + paypal + "\" href=\"" + evil + "\" hrefx=\"" + paypal + "\">"},
      {"a value holding href=", "<a title='href=\"" + paypal + "\"' href=\"" + evil + "\" alt=\"see href=" + paypal + "\">"},
      {"a repeated href: the first counts", "<a href=\"" + evil + "\" href=\"" + paypal + "\">"},
      {"a > inside an earlier value", "<a title=\"a > b\" href=\"" + evil + "\">"},
  };
  for (const auto& c : disguised) {
    // The sender's name and domain point to no brand and no authentication result is given, so the
    // link is the sole source of a reason. A link mismatch alone is worth less than 3, as the
    // first test shows. The request to verify the account, with no urgency beside it, adds one
    // point without an item of its own, and 2 + 1 = 3 makes the mail phishing.
    Mail mail{"Account Team", "team@acct-services.example", "Account notice", "Please verify your account here.",
              "<p>Please verify your account here.</p>" + c.tag + "www.paypal.com</a>"};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("link", {"paypal.com", "acct-verify.example"})})
        << c.label;
    EXPECT_TRUE(verdict->isPhishing) << c.label;
  }
  // The other way round: a decoy naming another host doesn't make an honest link a mismatch.
  const Case honest[] = {
      {"decoy after", "<a href=\"" + paypal + "\" data-href=\"" + evil + "\">"},
      {"decoy value holding href=", "<a href=\"" + paypal + "\" data-x='href=\"" + evil + "\"'>"},
      {"a repeated href: the first counts", "<a href=" + paypal + " href=\"" + evil + "\">"},
  };
  // These run with the brand's own sender and a text free of account wording, so nothing else can
  // add a reason: if a decoy were taken for the target, the list would hold a link item. The row
  // with a repeated href is the mirror of the one above, and taking the last href would fail both.
  for (const auto& c : honest) {
    Mail mail{"PayPal", "service@paypal.com", "Receipt", "Thanks.", "<p>Thanks.</p>" + c.tag + "www.paypal.com</a>"};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_TRUE(verdict->reasons.empty()) << c.label;
  }
}

// A link is read as a reader sees it: an anchor never closed or holding another ends where a
// browser ends it, and what shows nothing in its text (comments, zero-width characters, soft
// hyphens, references for letters, a host's final dot) changes nothing.
TEST(AssessPhishing, UnclosedAnchorsAndInvisibleTextHideNoLink) {
  // A start tag without its end tag; the rows decide whether and where the anchor is closed.
  const std::string evil = "<a href=\"https://acct-verify.example/x\">";
  const std::pair<const char*, std::string> cases[] = {
      {"never closed, at the end", evil + "www.paypal.com"},
      {"never closed, more paragraphs follow", "<p>" + evil + "www.paypal.com</p><p>Thank you, the account team.</p>"},
      {"never closed, another anchor follows", evil + "www.paypal.com<a href=\"https://acct-services.example/\">Help</a>"},
      {"never closed, in a table cell", "<table><tr><td>" + evil + "www.paypal.com<td>Thanks</table>"},
      {"inside another anchor", "<a href=\"https://www.paypal.com/\">" + evil + "www.paypal.com</a></a>"},
      {"a zero-width space", evil + "www.pay\u200Bpal.com</a>"},
      {"zero-width joiners and a byte order mark", evil + "www.\uFEFFpay\u200D\u200Cpal\u2060.com</a>"},
      {"a soft hyphen", evil + "www.pay\u00ADpal.com</a>"},
      {"a soft hyphen as a reference", evil + "www.pay&shy;pal.com</a>"},
      {"a comment", evil + "www.pay<!-- -->pal.com</a>"},
      {"a final dot", evil + "www.paypal.com.</a>"},
      {"references for letters, as a browser reads them", evil + "www.&#112ay&#112al&period;com</a>"},
  };
  for (const auto& [label, anchor] : cases) {
    Mail mail{"Account Team", "team@acct-services.example", "Account notice", "Please verify your account here.",
              "<p>Please verify your account here.</p>" + anchor};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << label;
    // The host must come out in one plain form whatever invisible characters, comment or final dot
    // stood in it; leaving a zero-width space in would give a different name, or none.
    EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("link", {"paypal.com", "acct-verify.example"})})
        << label;
    EXPECT_TRUE(verdict->isPhishing) << label;
  }
}

// Markup a browser mends by reopening or copying the anchor, markup that shows nothing, text a
// style hides and full stops' look-alikes: the link reads as a reader sees it, so its text
// names paypal.com and its target goes elsewhere. (A standards-mode page, where a table ends
// the paragraph around it.)
TEST(AssessPhishing, MendedMarkupHidesNoLink) {
  const std::string a = "<a href=\"https://acct-verify.example/x\">";
  // Four hundred open elements stand in front of the anchor, so a reader that gave up at a modest
  // depth would lose the link.
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<div>";
  const std::pair<const char*, std::string> cases[] = {
      {"bold closed inside", "<b>" + a + "www.</b>paypal.com</a>"},
      {"paragraph closed before the text", "<p>" + a + "</p>www.paypal.com</a>"},
      {"underline", "<u>" + a + "www.</u>paypal.com</a>"},
      {"font", "<font color=\"#00f\">" + a + "www.</font>paypal.com</a>"},
      {"nobr", "<nobr>" + a + "www.</nobr>paypal.com</a>"},
      {"italic and bold", "<i><b>" + a + "www.</b></i>paypal.com</a>"},
      {"a div in a paragraph", "<p>" + a + "www.<div>paypal.com</div></a>"},
      {"a heading in a paragraph", "<p>" + a + "www.<h1>paypal.com</h1></a>"},
      {"xmp in a paragraph", "<p>" + a + "www.<xmp>paypal.com</xmp></a>"},
      {"never closed before a table", "<p>" + a + "www.<table><tr><td>x</td></tr></table>paypal.com"},
      {"never closed before a list item", "<ul><li>" + a + "www.<li>paypal.com</ul>"},
      {"reopened in the next paragraph", "<p>" + a + "www.paypal.com</p><p>Thank you, the account team.</p>"},
      {"a CDATA section", a + "www.pay<![CDATA[x]]>pal.com</a>"},
      {"a processing instruction", a + "www.pay<?x?>pal.com</a>"},
      {"an end tag with a blank", a + "www.pay</ x>pal.com</a>"},
      {"a bogus declaration", a + "www.pay<!x>pal.com</a>"},
      {"a template", a + "www.pay<template>x</template>pal.com</a>"},
      {"a word break", a + "www.pay<wbr>pal.com</a>"},
      {"an invisible comma", a + "www.pay&InvisibleComma;pal.com</a>"},
      {"a hidden span", a + "www.pay<span style=\"display:none\">x y</span>pal.com</a>"},
      {"one dot leader", a + "www.paypal\u2024com</a>"},
      {"fullwidth full stop", a + "www\uFF0Epaypal\uFF0Ecom</a>"},
      {"small full stop", a + "www.paypal\uFE52com</a>"},
      {"behind deep nesting", deep + a + "www.paypal.com</a>"},
  };
  for (const auto& [label, anchor] : cases) {
    // The doctype is part of the case: without it the page would be in quirks mode, where a table
    // start tag leaves an open paragraph open, and the table row would build another tree.
    Mail mail{"Account Team", "team@acct-services.example", "Account notice", "Please verify your account here.",
              "<!DOCTYPE html><p>Please verify your account here.</p>" + anchor};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << label;
    EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("link", {"paypal.com", "acct-verify.example"})})
        << label;
    EXPECT_TRUE(verdict->isPhishing) << label;
  }
}

// What shows of a link's text is not always all of it: a style sheet, a size, a colour or a
// position can hide part of it, so the text on either side of an element inside the anchor may
// be all a reader sees; a domain may stand first or last among a few words; and letters that
// look like the domain's are read as the name a browser would open.
TEST(AssessPhishing, ThePartOfALinksTextThatMayShowIsJudged) {
  const std::string a = "<a href=\"https://acct-verify.example/x\">";
  std::string empty_anchors;
  // Forty is the default limit of anchor_links, so the real link is the forty-first anchor.
  // Anchors that show nothing must not use up the count of links that are judged. The number in
  // the address makes the targets differ.
  for (int i = 0; i < 40; ++i) empty_anchors += "<a href=\"https://acct-verify.example/" + std::to_string(i) + "\"></a>";
  std::string many_stylings;
  // The custom property --k changes nothing on screen but makes the 64 style texts differ, so they
  // count as separate stylings. The two hidden pieces that matter come after them, and a cap on
  // the stylings looked at must not hide those.
  for (int i = 0; i < 64; ++i) many_stylings += "<span style=\"font-size:0;--k:" + std::to_string(i) + "\">q </span>";
  std::string decoy_contents;
  // Sixteen rules whose generated text is a bare number, for classes that no element in the row
  // has. The rule that does apply comes seventeenth.
  for (int i = 0; i < 16; ++i) decoy_contents += ".d" + std::to_string(i) + "::after{content:\"" + std::to_string(i) + "\"}";
  // Dotted generated texts for seventy other elements, each of which could fill the texts read.
  std::string dotted_decoys;
  // Unlike the numbers above, these texts look like domains (d0.example and so on), so preferring
  // texts with a dot is not enough to reach the rule that applies. What tells them apart is that
  // no element in the row carries their classes.
  for (int i = 0; i < 70; ++i) dotted_decoys += ".d" + std::to_string(i) + "::after{content:\"d" + std::to_string(i) + ".example\"}";
  // Two separate pieces with one and the same style. With their text left in, the name between the
  // shown parts is broken by letters and blanks.
  const std::string two_hidden = "<span style=\"font-size:0\">a b</span><span style=\"font-size:0\">c d</span>";
  const struct {
    const char* label;
    std::string html;
    const char* shown;
  } cases[] = {
      {"a decoy of no size after", a + "www.paypal.com<span style=\"font-size:0\">.acct-verify.example</span></a>",
       "paypal.com"},
      {"a decoy a style sheet hides", "<style>.h{display:none}</style>" + a +
                                          "www.paypal.com<span class=\"h\">.acct-verify.example</span></a>",
       "paypal.com"},
      {"a decoy of no opacity after", a + "www.paypal.com<span style=\"opacity:0\">.acct-verify.example</span></a>",
       "paypal.com"},
      {"a decoy in white before", a + "<span style=\"color:#fff\">acct-verify.example/</span>www.paypal.com</a>",
       "paypal.com"},
      {"a ruby annotation", a + "<ruby>www.paypal.com<rt>.acct-verify.example</rt></ruby></a>", "paypal.com"},
      {"a closed details", a + "<details><summary>www.paypal.com</summary>.acct-verify.example</details></a>",
       "paypal.com"},
      {"an arrow after", a + "www.paypal.com \u203A</a>", "paypal.com"},
      {"a word after no-break spaces", a + "www.paypal.com&nbsp;&nbsp;login</a>", "paypal.com"},
      {"words after an address", a + "https://www.paypal.com/signin \u00BB Log in</a>", "paypal.com"},
      {"a hidden space inside", a + "www.paypal<span style=\"font-size:0\"> </span>.com</a>", "paypal.com"},
      {"hidden text on both sides",
       a + "<span style=\"font-size:0\">a b</span>www.paypal.com<span style=\"font-size:0\"> c</span></a>", "paypal.com"},
      {"hidden text before and a decoy after", a + "<i style=\"opacity:0\">x </i>www.paypal.com<i style=\"opacity:0\">.acct-verify.example</i></a>",
       "paypal.com"},
      {"drawn right to left", a + "www.paypal<bdo dir=\"rtl\">moc.</bdo></a>", "paypal.com"},
      {"a right-to-left override", a + "www.paypal\u202Emoc.\u202C</a>", "paypal.com"},
      {"a hair space", a + "www.paypal\u200A.com</a>", "paypal.com"},
      {"two anchors to one target", a + "www.paypal</a>" + a + ".com</a>", "paypal.com"},
      {"a port", a + "www.paypal.com:443/signin</a>", "paypal.com"},
      {"a host before an at sign", a + "www.paypal.com@acct-verify.example</a>", "paypal.com"},
      {"an important display beside a later none",
       a + "<span style=\"display:inline!important;display:none\">www.paypal.com</span></a>", "paypal.com"},
      {"a bullet operator for a dot", a + "www\u2219paypal\u2219com</a>", "paypal.com"},
      {"the Lisu full stop", a + "www\uA4F8paypal\uA4F8com</a>", "paypal.com"},
      {"two hidden pieces between the shown ones",
       a + "www.paypal<span style=\"font-size:0\">a b</span><span style=\"font-size:0\">a b</span>.com</a>", "paypal.com"},
      {"hidden pieces around a shown dot",
       a + "www.paypal<span style=\"font-size:0\">a b</span>.<span style=\"font-size:0\">a b</span>com</a>", "paypal.com"},
      {"the shown parts styled alike",
       a + "<i style=\"color:blue\">www.paypal</i><i style=\"font-size:0\">x y</i><i style=\"color:blue\">.com</i></a>",
       "paypal.com"},
      {"three anchors to one target", a + "www.paypal</a>" + a + ".</a>" + a + "com</a>", "paypal.com"},
      {"two anchors to one host", a + "www.paypal</a><a href=\"https://acct-verify.example/y\">.com</a>", "paypal.com"},
      {"an address without slashes", "<a href=\"https:acct-verify.example/x\">www.paypal.com</a>", "paypal.com"},
      {"words in a block after the domain", a + "www.paypal.com<div>Sign in to your account</div></a>", "paypal.com"},
      {"ideographic full stops and a Cyrillic letter", a + "www\u3002p\u0430ypal\u3002com</a>", "xn--pypal-4ve.com"},
      {"a help domain before a word", a + "secure.paypal.help Login</a>", "secure.paypal.help"},
      {"a display a browser drops", a + "<span style=\"display:none !ie\">www.paypal.com</span></a>", "paypal.com"},
      {"an escaped colon", a + "<span style=\"display\\:none\">www.paypal.com</span></a>", "paypal.com"},
      {"a semicolon in a string", a + "<span style=\"font-family:'x;display:none'\">www.paypal.com</span></a>",
       "paypal.com"},
      {"middle dots", a + "www\u00B7paypal\u00B7com</a>", "paypal.com"},
      {"hyphenation points", a + "www\u2027paypal\u2027com</a>", "paypal.com"},
      {"full-width letters", a + "\uFF57\uFF57\uFF57\uFF0E\uFF50\uFF41\uFF59\uFF50\uFF41\uFF4C\uFF0E\uFF43\uFF4F\uFF4D</a>",
       "paypal.com"},
      {"a Cyrillic letter", a + "www.p\u0430ypal.com</a>", "xn--pypal-4ve.com"},
      {"after forty links that show no domain", empty_anchors + a + "www.paypal.com</a>", "paypal.com"},
      {"two hidden pieces after sixty-four hidden stylings", a + many_stylings + "www.paypal" + two_hidden + ".com</a>",
       "paypal.com"},
      {"two anchors to hosts of one organisation",
       a + "www.paypal</a><a href=\"https://login.acct-verify.example/y\">.com</a>", "paypal.com"},
      {"two anchors with a zero-width space between",
       a + "www.paypal</a>&#8203;<a href=\"https://login.acct-verify.example/y\">.com</a>", "paypal.com"},
      {"a style sheet that shows what an element's style hides",
       "<style>span{display:inline!important}</style>" + a + "www.<span style=\"display:none\">paypal</span>.com</a>",
       "paypal.com"},
      {"text a style sheet in the head shows",
       "<html><head><style>.p::after{content:\"www.paypal.com\"}</style></head><body>" + a +
           "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"generated text padded with blanks",
       "<style>.p::after{content:\"www.paypal.com" + std::string(120, ' ') + "\"}</style>" + a + "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"generated text after sixteen decoys, in two strings",
       "<style>" + decoy_contents + ".p::after{content:\"www.paypal\" \".com\"}</style>" + a + "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"text a style sheet shows after the link", "<style>a.s::after{content:\"www.paypal.com\"}</style>" +
                                                   std::string("<a class=\"s\" href=\"https://acct-verify.example/x\">Sign in</a>"),
       "paypal.com"},
      {"text a style sheet shows before the link's end",
       "<style>a.s::before{content:'www.pay'}</style><a class=\"s\" href=\"https://acct-verify.example/x\">pal.com</a>",
       "paypal.com"},
      {"generated text after seventy dotted decoys for other elements",
       "<style>" + dotted_decoys + ".p::after{content:\"www.paypal.com\"}</style>" + a + "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"generated text after the element around the link",
       "<style>.w::after{content:\".com\"}</style><span class=\"w\">" + a + "www.paypal</a></span>", "paypal.com"},
      {"generated text of a rule in a list in an at-rule",
       "<style>@media screen{.q::after, .p::after{content:\"www.paypal.com\"}}</style>" + a + "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"generated text after a brace in a string",
       "<style>a[title=\"}\"]{color:red} .p::after{content:\"www.paypal.com\"}</style>" + a + "<span class=\"p\"></span></a>",
       "paypal.com"},
      {"a full stop between anchors", a + "www.paypal</a>.<a href=\"https://login.acct-verify.example/y\">com</a>",
       "paypal.com"},
      {"a one-dot leader between anchors",
       a + "www.paypal</a>\u2024<a href=\"https://login.acct-verify.example/y\">com</a>", "paypal.com"},
      {"a small full stop between anchors", a + "paypal</a>\uFE52<a href=\"https://login.acct-verify.example/y\">com</a>",
       "paypal.com"},
      {"two anchors to different organisations", a + "www.paypal.</a><a href=\"https://other-evil.example/y\">com</a>",
       "paypal.com"},
      {"a full stop between anchors to different organisations",
       a + "www.paypal</a>.<a href=\"https://other-evil.example/y\">com</a>", "paypal.com"},
      {"a full stop between anchors, a path after",
       a + "paypal</a>.<a href=\"https://login.acct-verify.example/y\">com/signin</a>", "paypal.com"},
      {"a middle dot between anchors", a + "www.paypal</a>\u00B7<a href=\"https://login.acct-verify.example/y\">com</a>",
       "paypal.com"},
      {"a top-level name in Cyrillic", a + "www.paypal.\u0441\u043E\u043C</a>", "paypal.xn--l1adi"},
      {"a Cyrillic letter in the top-level name", a + "www.paypal.c\u043Em</a>", "paypal.xn--cm-fmc"},
      {"a low line under the last letter", a + "www.paypal.com\u0332</a>", "paypal.com"},
      {"generated text of an attribute",
       "<style>a::before{content:attr(title)}</style><a title=\"www.paypal.com\" href=\"https://acct-verify.example/x\">"
       "Sign in</a>",
       "paypal.com"},
      {"generated text without a dot before the link's", "<style>a::before{content:'paypal'}</style>" + a + ".com</a>",
       "paypal.com"},
      {"generated text of an element two levels around",
       "<style>#g::before{content:'www.paypal.com'}</style><div id=g><p>" + a + "Sign in</a></p></div>", "paypal.com"},
      {"hidden text between two anchors", a + "www.paypal.</a><span hidden>x</span>" + a + "com</a>", "paypal.com"},
      {"a thin space between two anchors", a + "www.paypal.</a>&#x2009;" + a + "com</a>", "paypal.com"},
      {"a full stop, then com in full-width letters", a + "paypal</a>." + a + "\uFF43\uFF4F\uFF4D</a>", "paypal.com"},
      {"a full stop, then com in Cyrillic", a + "paypal</a>." + a + "\u0441\u043E\u043C</a>", "paypal.xn--l1adi"},
      {"www. in an anchor of its own before a full stop", a + "www.</a>" + a + "paypal</a>." + a + "de</a>", "paypal.de"},
      {"an empty anchor before a full stop", a + "www.paypal</a>" + a + "</a>." + a + "com</a>", "paypal.com"},
      {"hidden text beside a full stop between anchors",
       a + "www.paypal</a><span style=\"font-size:0\"> </span>." + a + "com</a>", "paypal.com"},
      {"a name of look-alike letters under a look-alike top-level name", a + "p\u0430ypal.\u0441\u043E\u043C</a>",
       "xn--pypal-4ve.xn--l1adi"},
      {"a mark below for symbols inside the top-level name", a + "paypal.c\u20E8om</a>", "paypal.com"},
      {"a Hebrew point inside the top-level name", a + "paypal.c\u05B4om</a>", "paypal.com"},
      {"generated text for an id written with an escape",
       "<style>#\\6b 1::before{content:\"www.paypal.com\"}</style><a id=k1 href=\"https://acct-verify.example/x\">Sign in</a>",
       "paypal.com"},
      {"a mark below from the supplement", a + "www.paypal.co\u1DFDm</a>", "paypal.com"},
      {"the second anchor's host an absolute name",
       a + "www.paypal</a><a href=\"https://acct-verify.example./y\">.com</a>", "paypal.com"},
  };
  for (const auto& c : cases) {
    Mail mail{"Account Team", "team@acct-services.example", "Account notice", "Please verify your account here.",
              "<!DOCTYPE html><p>Please verify your account here.</p>" + c.html};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("link", {c.shown, "acct-verify.example"})})
        << c.label;
    EXPECT_TRUE(verdict->isPhishing) << c.label;
  }
  // Two organisations under one country's name for companies are two.
  Mail mail{"Account Team", "team@acct-services.example", "Account notice", "Please verify your account here.",
            "<p>Please verify your account here.</p><a href=\"https://acct-verify.com.mx/x\">www.paypal.com.mx</a>"};
  const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
  ASSERT_TRUE(verdict);
  // Companies register below com.mx, so the last two labels do not tell them apart: cut that way,
  // both hosts would be com.mx and look alike. The comparison has to go by the registrable domain,
  // which takes three labels here.
  EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("link", {"paypal.com.mx", "acct-verify.com.mx"})});
}

// Ordinary mail's links, mended markup included, name no other domain than their target.
TEST(AssessPhishing, OrdinaryLinksStayUnflagged) {
  // The counterpart of the table above, with the same devices in honest use: styled parts, middle
  // dots, generated text, anchors side by side. A dot does not make a domain, as file names,
  // Node.js, St.Gallen or v2.1 show. Where the text is a domain, text and target must be brought
  // to one form before they are compared: the percent escapes %C3%BC are the UTF-8 bytes of the
  // letter in the shown name, and a Cyrillic name equals its xn-- form.
  const std::pair<const char*, std::string> cases[] = {
      {"text equal to the target", "<a href=\"https://www.shop.example/offers\">https://www.shop.example/offers</a>"},
      {"click here", "<a href=\"https://t.mailer.example/c/1\">Click here</a>"},
      {"a linked image", "<a href=\"https://t.mailer.example/c/2\"><img src=\"cid:logo\" alt=\"Shop\"></a>"},
      {"a link in bold", "<b><a href=\"https://shop.example/\">shop.example</a></b>"},
      {"bold closed inside, same domain", "<b><a href=\"https://shop.example/\">www.</b>shop.example</a>"},
      {"a subdomain of the target", "<a href=\"https://shop.example/\">news.shop.example</a>"},
      {"a full stop look-alike, same domain", "<a href=\"https://shop.example/\">shop\uFF0Eexample</a>"},
      {"reopened, the same domain", "<p><a href=\"https://shop.example/\">shop.example</p><p>See our offers</p>"},
      {"styled parts of its own domain",
       "<a href=\"https://www.shop.example/\"><span style=\"color:#000\">www.</span><b>shop</b>.example</a>"},
      {"its domain with an arrow", "<a href=\"https://shop.example/\">shop.example \u203A</a>"},
      {"its domain in a few words", "<a href=\"https://shop.example/\">Visit shop.example</a>"},
      {"a domain among more words", "<a href=\"https://t.mailer.example/c/3\">Read more at news.example today</a>"},
      {"an international domain", "<a href=\"https://xn--e1afmkfd.xn--p1ai/\">\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444</a>"},
      {"a hidden part of its own domain",
       "<a href=\"https://shop.example/\">shop<span style=\"display:none\">x</span>.example</a>"},
      {"a domain among words, to a tracker", "<a href=\"https://t.mailer.example/c/4\">Shop at shop.example</a>"},
      {"a highlight inside its own domain",
       "<a href=\"https://acme.example/\">acme<span style=\"background:yellow\">.exam</span>ple</a>"},
      {"a Catalan middle dot", "<a href=\"https://shop.example/c\">Col\u00B7lecci\u00F3</a>"},
      {"a katakana middle dot in a name", "<a href=\"https://shop.example/s\">\u30B5\u30DE\u30FC\u30FB\u30BB\u30FC\u30EB</a>"},
      {"words with middle dots", "<a href=\"https://shop.example/w\">World\u00B7Politics</a>"},
      {"an international name written with escapes",
       "<a href=\"https://b%C3%BCcher.example/\">b\u00FCcher.example</a>"},
      {"a country's company name", "<a href=\"https://www.shop.com.mx/\">shop.com.mx</a>"},
      {"a domain in bold among words, to a tracker", "<a href=\"https://t.mailer.example/c/5\">Visit <b>shopwell.com</b></a>"},
      {"a version in bold", "<a href=\"https://t.mailer.example/c/6\">Sortie de <b>Vue.js</b></a>"},
      {"a sentence with an ideographic full stop",
       "<a href=\"https://shop.example/h\">\u3054\u6CE8\u6587\u3042\u308A\u304C\u3068\u3046\u3002\u6CE8\u6587\u5C65\u6B74</a>"},
      {"a title and a name", "<a href=\"https://t.mailer.example/c/7\">Dr.med. M\u00FCller</a>"},
      {"a file's name", "<a href=\"https://files.example/d/8\">invoice-2026.pdf</a>"},
      {"an arrow a style sheet shows after links",
       "<style>a::after{content:\" \\203A\"}</style><a href=\"https://t.mailer.example/c/8\">Read more</a>"},
      {"its own domain hidden under a style sheet",
       "<style>p{margin:0}</style><a href=\"https://shop.example/\"><span style=\"display:none\">shop.example</span>Shop now</a>"},
      {"a logo's text, to a tracker", "<a href=\"https://t.mailer.example/c/9\"><img src=\"cid:logo\" alt=\"Shopwell.com\"></a>"},
      {"a menu parted by middle dots",
       "<a href=\"https://shop.example/w\">World</a>\u00B7<a href=\"https://shop.example/n\">News</a>"},
      {"a menu parted by bullets", "<a href=\"https://shop.example/p\">Privacy</a>\u2022<a href=\"https://shop.example/h\">Help</a>"},
      {"a picture's name", "<a href=\"https://files.example/d/10\">hero.avif</a>"},
      {"another file's name", "<a href=\"https://files.example/d/9\">Q3 report.docx</a>"},
      {"generated text beside another element",
       "<style>.co::after{content:\"Inc.\"}</style><p><span class=\"co\">Acme</span></p>"
       "<a href=\"https://t.mailer.example/c/10\">World</a>"},
      {"a menu parted by full stops", "<a href=\"https://shop.example/h\">Home</a>.<a href=\"https://shop.example/s\">Shop</a>"},
      {"a file's name under a country's code", "<a href=\"https://code.example/r/readme\">README.md</a>"},
      {"a library's name", "<a href=\"https://t.mailer.example/c/11\">Node.js</a>"},
      {"a town's short name", "<a href=\"https://t.mailer.example/c/12\">St.Gallen</a>"},
      {"a menu of languages parted by full stops",
       "<a href=\"https://shop.example/en\">English</a>.<a href=\"https://shop.example/de\">DE</a>."
       "<a href=\"https://shop.example/fr\">FR</a>"},
      {"a menu after a library's name",
       "<a href=\"https://shop.example/n\">Node.js</a>.<a href=\"https://shop.example/news\">News</a>"},
      {"sites of their own in a row",
       "<a href=\"https://a.example/\">a.example</a><a href=\"https://b.example/\">b.example</a>"},
      {"a site's name in Cyrillic", "<a href=\"https://lenta.ru/news/1\">\u041B\u0435\u043D\u0442\u0430.\u0440\u0443</a>"},
      {"a town's short name and a country's code parted by a middle dot",
       "<a href=\"https://shop.example/s\">St.Petersburg</a>\u00B7<a href=\"https://shop.example/r\">RU</a>"},
      {"a version and a country's code parted by a middle dot",
       "<a href=\"https://shop.example/v\">v2.1</a>\u00B7<a href=\"https://shop.example/d\">DE</a>"},
      {"a menu of two sites without a separator",
       "<a href=\"https://www.shop.example/\">Shop</a><a href=\"https://help.other.example/\">.Help</a>"},
      {"its own address, a full stop and a menu word",
       "<a href=\"https://www.shop.example/\">www.shop.example</a>.<a href=\"https://www.shop.example/help\">Help</a>"},
      {"links of one site parted by a middle dot",
       "<a href=\"https://shop.example/a\">shop.example</a> \u00B7 <a href=\"https://help.shop.example/\">Help</a>"},
  };
  for (const auto& [label, anchor] : cases) {
    // The sender's domain is the target in many of the rows; the links to t.mailer.example stand
    // for a mailing service that counts clicks, so a target away from the sender is not a finding
    // in itself.
    Mail mail{"Shop", "news@shop.example", "Our offers", "This week's offers.", "<p>This week's offers.</p>" + anchor};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << label;
    // The list must be empty, which asks for more than the next line: a lone link item is kept
    // with isPhishing false, as the newsletter row of the first test shows, so checking the flag
    // alone would let a false finding through.
    EXPECT_TRUE(verdict->reasons.empty()) << label;
    EXPECT_FALSE(verdict->isPhishing) << label;
  }
}

// A short brand key glued to a word in the sender's domain names the brand as a whole piece
// does; ordinary words that begin or end with the key's letters name none.
TEST(AssessPhishing, ShortBrandKeysGluedToADomainPiece) {
  struct Case {
    const char* label;
    Mail mail;
    std::vector<std::string> reasons;
    bool phishing;
    std::optional<std::string> impersonating;
  };
  // The link leads to the sender's own domain and its text has no dot, so it gives no link item.
  // It is needed because pressure counts only where the message has a link.
  const std::string kyc_html = "<p>Dear customer</p>" + link("https://hdfcbank-secure.com/kyc", "Update KYC");
  // hdfcbank-secure.com is cut into hdfcbank and secure; the key stands at the start and the rest,
  // bank, is an account word, so it counts. In onlinesbi the rest before the key is online. In
  // upstream the rest is tream and in cupsize the key stands between c and ize, which are no such
  // words, so nothing is named. The first row is bulk mail, which holds back neither the domain's
  // finding nor pressure.
  const Case cases[] = {
      {"bank name glued to a word, with pressure",
       {"HDFC Bank", "alerts@hdfcbank-secure.com", "Update your KYC within 24 hours",
        "Your account will be blocked. Update your KYC within 24 hours.", kyc_html, true},
       {reason("not-brand", {"hdfcbank-secure.com", "HDFC"}), reason("pressure")}, true, "HDFC"},
      {"key at the end of a piece", {"", "info@onlinesbi-update.com"},
       {reason("not-brand", {"onlinesbi-update.com", "SBI"})}, false, "SBI"},
      {"key at the start of a piece", {"", "track@upsdelivery-notice.com"},
       {reason("not-brand", {"upsdelivery-notice.com", "UPS"})}, false, "UPS"},
      {"another at the start", {"", "noreply@dhlexpress-customs.com"},
       {reason("not-brand", {"dhlexpress-customs.com", "DHL"})}, false, "DHL"},
      {"glued without a hyphen", {"", "x@hsbcalerts.com"}, {reason("not-brand", {"hsbcalerts.com", "HSBC"})}, false,
       "HSBC"},
      {"glued before a hyphen deeper in the domain", {"", "x@onlinesbi-kyc.mailer.example"},
       {reason("not-brand", {"onlinesbi-kyc.mailer.example", "SBI"})}, false, "SBI"},
      {"ordinary word ending with the key", {"Startups Weekly", "hello@startups.com"}, {}, false, {}},
      {"ordinary word inside a longer piece", {"", "x@mygroups.example"}, {}, false, {}},
      {"list host", {"Alice via groups.io", "main@project.groups.io"}, {}, false, {}},
      {"ordinary word beginning with the key", {"", "ci@upstream-mirror.example"}, {}, false, {}},
      {"another", {"", "x@upset.example"}, {}, false, {}},
      {"ordinary plural before a hyphen deeper in the domain", {"", "news@startups-weekly.lists.example"}, {}, false,
       {}},
      {"plural before a hyphen", {"", "x@backups-daily.example"}, {}, false, {}},
      {"another plural before a hyphen", {"", "shop@stirrups-and-saddles.example"}, {}, false, {}},
      {"key inside a piece", {"", "x@cupsize.example"}, {}, false, {}},
      {"key in the middle of a piece", {"", "x@khdfcx.example"}, {}, false, {}},
  };
  for (const auto& c : cases) {
    const auto verdict = assess_phishing(message(c.mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_EQ(verdict->reasons, c.reasons) << c.label;
    EXPECT_EQ(verdict->isPhishing, c.phishing) << c.label;
    EXPECT_EQ(verdict->impersonating, c.impersonating) << c.label;
  }
}

// Ordinary senders whose domain merely begins or ends with a short brand key, each passing
// DMARC and writing about a payment with a link to its own domain, are not judged phishing; a
// short key glued to a word of security, accounts or parcels (in any of the five languages), or
// beside a display name naming the brand, still names it.
TEST(AssessPhishing, GluedShortKeysBothWays) {
  // The braces set the flags to false before one is turned on. DMARC alone counts as passed, so no
  // auth item appears, and the rows show that a pass does not take points off a brand finding: a
  // look-alike domain can pass its own checks.
  core::AuthenticationResult dmarc{};
  dmarc.dmarc = true;
  struct Case {
    std::string name;     // display name
    std::string domain;   // the sender's domain
    // Empty means that the sender must be left without a single finding, not just below the
    // threshold.
    std::optional<std::string> brand;  // the brand it is judged to pretend to be
  };
  // The part beside the key may be several words run together: sbikontosicherheit leaves konto and
  // sicherheit, and onlineupdatesbi leaves online and update. In upsnow the rest, now, is no such
  // word, so the domain alone would name nothing; there the display name decides. "UPS-Zustellung"
  // names the brand, while "POWER-UPS STORE" over powerups.example does not, although the key
  // stands in capitals in it.
  const Case cases[] = {
      // Caught: the rest of the piece is an account word.
      {"HDFC Bank", "hdfcbank-secure.com", "HDFC"},
      {"State Bank", "onlinesbi.example", "SBI"},
      {"Parcel service", "upsdelivery.example", "UPS"},
      {"Express", "dhlexpress.example", "DHL"},
      {"Alerts", "hsbcalerts.example", "HSBC"},
      {"Sicherheit", "sbikontosicherheit.example", "SBI"},
      {"Paket", "dhlpaket-zoll.example", "DHL"},
      {"Entrega", "upsentrega.example", "UPS"},
      {"Colis", "colisups.example", "UPS"},
      {"Conta", "hsbcconta.example", "HSBC"},
      {"Seguridad", "sbiseguridad.example", "SBI"},
      {"Words run together", "onlineupdatesbi.example", "SBI"},
      // Caught: glued to a word of cards, invoices, loans, codes, a bank's app, pick-up and
      // redelivery, or of a service, in the five languages.
      {"Billing", "hsbccard.example", "HSBC"},
      {"Billing", "hdfcinvoice.example", "HDFC"},
      {"Loans", "sbiloan.example", "SBI"},
      {"Codes", "hdfcotp.example", "HDFC"},
      {"YONO", "sbiyono.example", "SBI"},
      {"Securities", "hdfcsec.example", "HDFC"},
      {"Pick-up", "upspickup.example", "UPS"},
      {"Redelivery", "dhlredelivery.example", "DHL"},
      {"Correios", "correiosdhl.example", "DHL"},
      {"Tarjeta", "upstarjeta.example", "UPS"},
      {"Carte", "hsbccarte.example", "HSBC"},
      {"Karte", "dhlkarte.example", "DHL"},
      {"Cart\u00E3o", "sbicartao.example", "SBI"},
      {"Store", "upsstore.example", "UPS"},
      {"Mobile", "hdfcmobile.example", "HDFC"},
      {"Mail", "dhlmail.example", "DHL"},
      {"Net", "hsbcnet.example", "HSBC"},
      {"Cards", "sbicards-online.example", "SBI"},
      // Caught: glued to another word, but the display name names the brand too.
      {"UPS My Choice", "upsmychoice.example", "UPS"},
      {"DHL", "dhlnow.example", "DHL"},
      {"Ups Delivery", "upsnow.example", "UPS"},
      {"UPS-Zustellung", "upsnow.example", "UPS"},
      {"Hdfc Bank", "hdfcnow.example", "HDFC"},
      // Clear: ordinary names.
      {"PowerUps", "powerups.example", std::nullopt},
      {"SpeedUps", "speedups.example", std::nullopt},
      {"Sunups Solar", "sunups.example", std::nullopt},
      {"TechScaleUps", "techscaleups.example", std::nullopt},
      {"Upskill Academy", "upskillacademy.example", std::nullopt},
      {"Upsala Tours", "upsala-tours.example", std::nullopt},
      {"Sbisa Design", "sbisa-design.example", std::nullopt},
      {"Groups", "mygroups-online.example", std::nullopt},
      // Clear: a display name that spells the key in an ordinary word names no brand, so the
      // domain's glued key stays ordinary too.
      {"Power-Ups Store", "powerups.example", std::nullopt},
      {"Ups! Tienda", "upstienda.example", std::nullopt},
      {"Start-Ups Hub", "startups-hub.example", std::nullopt},
      {"Speed-Ups GmbH", "speedups.example", std::nullopt},
      {"Pick-ups Transportes", "pickups-transportes.example", std::nullopt},
      {"Ups and Downs Caf\u00E9", "upsanddowns.example", std::nullopt},
      {"POWER-UPS STORE", "powerups.example", std::nullopt},
      {"UPS AND DOWNS CAF\u00C9", "upsanddowns.example", std::nullopt},
  };
  for (const auto& c : cases) {
    // A link to the sender's own host under a text without a dot, so the wording has a link to
    // count beside and no link item can arise.
    const std::string own = "https://www." + c.domain + "/billing";
    // Either wording must add its point without leaving an item. That point decides the outcome: a
    // not-brand finding by itself stays below 3, as the previous test shows, and reaches it with
    // one more. For the ordinary names the point alone is far from enough.
    for (const char* wording : {"Your payment failed. Please check your card.", "Review your billing information."}) {
      Mail mail{c.name, "billing@" + c.domain, "Your account", wording,
                std::string("<p>") + wording + "</p>" + link(own, "Open your account")};
      const auto verdict = assess_phishing(message(mail), dmarc, no_domains);
      ASSERT_TRUE(verdict) << c.domain;
      EXPECT_EQ(verdict->isPhishing, c.brand.has_value()) << c.domain << ": " << wording;
      EXPECT_EQ(verdict->impersonating, c.brand) << c.domain;
      if (c.brand) {
        EXPECT_EQ(verdict->reasons.size(), 1u) << c.domain;
        // The size check above lets the test go on after a failure, so an empty list has to be
        // kept away from the index below.
        if (!verdict->reasons.empty()) {
          EXPECT_EQ(parse_phishing_reason(verdict->reasons[0])->kind, "not-brand") << c.domain;
        }
      } else {
        EXPECT_TRUE(verdict->reasons.empty()) << c.domain;
      }
    }
  }
}

// Judged as the billing mail above (DMARC passes, a payment wording, a link to the sender's own
// domain): the brand the sender is taken to pretend to be, or nothing.
std::optional<std::string> brand_judged(const std::string& display_name, const std::string& domain) {
  core::AuthenticationResult dmarc{};
  dmarc.dmarc = true;
  Mail mail{display_name, "billing@" + domain, "Your account", "Your payment failed. Please check your card.",
            "<p>Your payment failed.</p>" + link("https://www." + domain + "/billing", "Open your account")};
  const auto verdict = assess_phishing(message(mail), dmarc, no_domains);
  if (!verdict || !verdict->isPhishing) return std::nullopt;
  return verdict->impersonating;
}

// The brand the same mail is said to pretend to be, whether or not it is judged phishing.
std::optional<std::string> brand_named(const std::string& display_name, const std::string& domain) {
  Mail mail{display_name, "billing@" + domain, "Your account", "Your payment failed. Please check your card.",
            "<p>Your payment failed.</p>" + link("https://www." + domain + "/billing", "Open your account")};
  const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
  if (!verdict) return std::nullopt;
  return verdict->impersonating;
}

// A short key glued after an ordinary word (net, mobile, mail, store, card), or standing as a
// whole piece beside an ordinary word, names no brand; a brand's own domains never count. A short
// key beside digits, a country's code or "my" does name its brand.
TEST(AssessPhishing, ShortKeysBesideOrdinaryWordsDigitsAndCountries) {
  struct Case {
    std::string name;
    std::string domain;
    std::optional<std::string> brand;
  };
  // The side of the key matters: hsbcnet names the brand while netups does not. For a whole piece,
  // the other pieces must qualify too: dhl-uk has just a country's code beside the key and counts,
  // pop-ups-uk also has pop and does not. In upsbeat the rest is be and at, two countries' codes
  // and nothing else, so it stays an ordinary word, while hsbcukonline has the word online after
  // its code. The literals with bytes are split because a hexadecimal escape would swallow a
  // following b.
  const Case cases[] = {
      // A brand's own domains.
      {"HSBCnet", "hsbcnet.com", std::nullopt},
      {"DHL Parcel", "dhlparcel.nl", std::nullopt},
      // A service or card word before the key is an ordinary name.
      {"Netups", "netups.example", std::nullopt},
      {"Mobileups", "mobileups.example", std::nullopt},
      {"Mailups", "mailups.example", std::nullopt},
      {"Storeups", "storeups.example", std::nullopt},
      {"Cardups", "cardups.example", std::nullopt},
      // A whole key beside an ordinary word.
      {"\xC3\x9C" "bersetzungsb\xC3\xBC" "ro", "ups-uebersetzungen.example", std::nullopt},
      {"Alumni Network", "sbi-alumni.example", std::nullopt},
      // Beside "my", digits or a country's code.
      {"Customer Service", "myups.example", "UPS"},
      {"Customer Service", "mydhl-delivery.example", "DHL"},
      {"Customer Service", "dhl24-express.example", "DHL"},
      {"Customer Service", "dhlexpress24.example", "DHL"},
      {"Customer Service", "hsbcuk.example", "HSBC"},
      // After the key, a service word still names it; the key beside an account word too.
      {"Customer Service", "hsbcnet.example", "HSBC"},
      {"Customer Service", "ups-tracking.example", "UPS"},
      {"Customer Service", "hsbc-support-desk.example", "HSBC"},
      {"Customer Service", "dhl-help-center.example", "DHL"},
      // A whole key where another piece is a country's code or a small word but a third is an
      // ordinary word: "in", "at" and "de" are words too.
      {"Meetups in Berlin", "meet-ups-in-berlin.example", std::nullopt},
      {"Pop-ups UK", "pop-ups-uk.example", std::nullopt},
      {"Warm-ups at Home", "warm-ups-at-home.example", std::nullopt},
      {"Power-Ups Store", "power-ups-store.example", std::nullopt},
      {"Alumni Network", "sbi-alumni-in.example", std::nullopt},
      {"Venta de Sistemas", "venta-de-ups.example", std::nullopt},
      {"Energ\u00EDa Solar", "ups-de-energia.example", std::nullopt},
      {"Pop-ups de No\u00EBl", "pop-ups-de-noel.example", std::nullopt},
      {"Start-ups Hub", "start-ups-de.example", std::nullopt},
      // SBI Card's own domain.
      {"SBI Card", "sbicard.com", std::nullopt},
      // A whole key where every other piece names the brand with it.
      {"Customer Service", "dhl-uk.example", "DHL"},
      {"Customer Service", "mi-dhl-entrega.example", "DHL"},
      {"Customer Service", "dhl-track.example", "DHL"},
      {"Customer Service", "ups-mychoice.example", "UPS"},
      {"Customer Service", "dhl-sendungsverfolgung.example", "DHL"},
      // The key inside a piece, with such words on both sides.
      {"Customer Service", "myupsdelivery.example", "UPS"},
      {"Customer Service", "securedhlpaket.example", "DHL"},
      {"Customer Service", "onlinesbiupdate.example", "SBI"},
      {"Customer Service", "securehsbcalerts.example", "HSBC"},
      {"Customer Service", "mondhlcolis.example", "DHL"},
      {"Customer Service", "meudhlencomenda.example", "DHL"},
      {"Customer Service", "midhlentrega.example", "DHL"},
      // A country's code among words after the key.
      {"Customer Service", "dhlexpressde.example", "DHL"},
      {"Customer Service", "hsbcukonline.example", "HSBC"},
      // Codes alone glued after the key spell ordinary words.
      {"Upsbeat Records", "upsbeat.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brand_judged(c.name, c.domain), c.brand) << c.domain;
    // Nor is an ordinary sender said to pretend to be the brand.
    if (!c.brand) {
      // brand_judged has already returned nothing for the row; this makes sure that no finding
      // lies hidden below the threshold.
      EXPECT_EQ(brand_named(c.name, c.domain), std::nullopt) << c.domain;
    }
  }
}

// Senders in the five languages' markets, none of them seen while the rules were written: ordinary
// names that begin or end with a short key's letters or hold it beside an ordinary word, and
// look-alikes that glue the key to words of parcels, accounts and payment, digits, a country's
// code or "my".
TEST(AssessPhishing, ShortKeysHeldOutInFiveMarkets) {
  // Pairs of a display name and a domain. Both are handed to the check, because a display name can
  // make a glued key count that the domain alone would not.
  const std::pair<std::string, std::string> ordinary[] = {
      // English
      {"Popups Studio", "popups-studio.co.uk"},
      {"Wrapups", "wrapups.example"}, {"Followups", "followups.example"},
      {"Hiccups Cafe", "hiccups-cafe.example"}, {"Battery Backup Shop", "ups-battery-shop.co.uk"},
      // German
      {"Schneider Immobilien", "sbi-immobilien.de"}, {"Meetups Berlin", "meetups-berlin.de"},
      {"Setups Technik", "setups-technik.de"}, {"Mashups Musik", "mashups-musik.de"},
      {"Pushups Fitness", "pushups-fitness.de"},
      // Spanish
      {"Sistemas de Energ\xC3\xAD" "a", "ups-energia.es"}, {"Lineups Eventos", "lineups-eventos.es"},
      {"Makeups Estudio", "makeups-estudio.es"}, {"Cleanups Servicios", "cleanups-servicios.es"},
      {"Estudio de Arquitectura", "sbi-arquitectos.es"},
      // French
      {"Onduleurs et Informatique", "ups-informatique.fr"}, {"Startups Paris", "startups-paris.fr"},
      {"Popups Boutique", "popups-boutique.fr"}, {"Warmups Danse", "warmups-danse.fr"},
      {"Cabinet Conseil", "sbi-conseil.fr"},
      // Portuguese
      {"Loja Nobreak", "ups-nobreak.com.br"}, {"Meetups Lisboa", "meetups-lisboa.pt"},
      {"Pinups Moda", "pinups-moda.com.br"}, {"Makeups Beleza", "makeups-beleza.pt"},
      {"Engenharia Silva", "sbi-engenharia.com.br"}, {"Lineups Festival", "lineups-festival.pt"},
  };
  // Domains only; the loop gives them the neutral name Customer Service, so the domain has to name
  // the brand unaided. In ups-france-colis the other pieces are a country's name and a parcel
  // word, in hdfc247 the rest is digits, and in minhaups it is the Portuguese word for my.
  const std::string lookalikes[] = {
      // English
      "myhsbc-login.example", "ups24-tracking.example", "dhl-uk-delivery.example", "hsbcuk-secure.example",
      "secure-sbi.example", "hdfc247.example",
      // German
      "dhlde-paket.example", "mydhl-sendung.example", "ups-zustellung24.example", "hsbc-de-konto.example",
      "dhlpaket24.example", "upsde.example",
      // Spanish
      "upsenvios.example", "mi-dhl-entrega.example", "dhl-es-aduanas.example", "hsbcmx-seguridad.example",
      "sbi-pago24.example",
      // French
      "colis-ups-fr.example", "mondhl-suivi.example", "hsbcfr-alerte.example", "dhl-livraison-24.example",
      "ups-france-colis.example", "sbi-paiement.example",
      // Portuguese
      "meudhl-encomenda.example", "upsbr-rastreio.example", "dhl-correios-br.example", "hsbc-conta24.example",
      "sbi-pt-pagamento.example", "minhaups.example",
  };
  for (const auto& [name, domain] : ordinary) EXPECT_EQ(brand_judged(name, domain), std::nullopt) << domain;
  // Asks that some brand be named and the mail judged phishing, not which brand: a domain taken
  // for the wrong one would still pass here.
  for (const auto& domain : lookalikes) EXPECT_NE(brand_judged("Customer Service", domain), std::nullopt) << domain;
}

// A short key in a display name is the brand's own word only: the acronym in capitals, or
// beside a word of security, accounts, payment or parcels; never an ordinary word that spells it.
// Judged on a non-bulk message from a domain that names no brand.
TEST(AssessPhishing, DisplayNamesNameAShortKeyOnlyAsTheBrandsWord) {
  struct Case {
    std::string name;
    std::optional<std::string> brand;  // the brand the name names
  };
  // Capitals count only where they stand out. "UPS" alone holds nothing else and counts; "UPS AND
  // DOWNS" with no small letter in the name does not, since everything is in capitals. "Power-UPS
  // Hub" has small letters, but the key is part of a hyphenated word whose other piece, Power, is
  // no account or parcel word. "Ups Store" fails although upsstore in a domain counts: store helps
  // after a glued key, not beside a word in a name.
  const Case cases[] = {
      {"UPS", "UPS"},
      {"UPS My Choice", "UPS"},
      {"UPS Kundenservice", "UPS"},
      {"Entrega UPS", "UPS"},
      {"Ups Delivery", "UPS"},
      {"ups paket", "UPS"},
      {"DHL Express", "DHL"},
      {"DHL-Express", "DHL"},
      {"UPS-Zustellung", "UPS"},
      {"Dhl S\u00E9curit\u00E9", "DHL"},
      {"HDFC Bank", "HDFC"},
      {"sbi alerts", "SBI"},
      {"Power-Ups Store", std::nullopt},
      {"Ups! Tienda", std::nullopt},
      {"Start-Ups Hub", std::nullopt},
      {"Speed-Ups GmbH", std::nullopt},
      {"Pick-ups Transportes", std::nullopt},
      {"Ups and Downs Caf\u00E9", std::nullopt},
      {"POWER-UPS STORE", std::nullopt},
      {"UPS AND DOWNS CAF\u00C9", std::nullopt},
      {"ups", std::nullopt},
      {"Ups Store", std::nullopt},
      {"Power-UPS Hub", std::nullopt},
      {"Startups Weekly", std::nullopt},
  };
  for (const auto& c : cases) {
    // Not bulk, because bulk mail gives no name item and the rows expecting a brand would come out
    // empty. There is no HTML body either, so the payment wording adds nothing to the result.
    Mail mail{c.name, "hello@mailer.example", "Your payment failed", "Your payment failed. Review your billing information."};
    const auto verdict = assess_phishing(message(mail), std::nullopt, no_domains);
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_EQ(verdict->impersonating, c.brand) << c.name;
    if (c.brand) {
      // The item carries the display name as it was written, not the key or the brand's own
      // spelling, so "ups paket" stays in small letters.
      EXPECT_EQ(verdict->reasons, std::vector<std::string>{reason("name", {c.name, "mailer.example"})}) << c.name;
    } else {
      EXPECT_TRUE(verdict->reasons.empty()) << c.name;
    }
  }
}

TEST(AssessPhishing, KnownCorrespondents) {
  // The set is deliberately uneven: a subdomain, a name under a two-part ending and one with a
  // capital. KnownDomains reduces them to registrable domains, so mail.example.org is known as
  // example.org, and mail from lists.example.org counts as the same correspondent.
  const std::set<std::string> written_to{"acme.com", "mail.example.org", "partner.co.uk", "Zeta.io"};
  struct Case {
    const char* from;
    std::vector<std::string> reasons;
    std::optional<std::string> impersonating;
  };
  // exarnple folds to example (rn to m) and examp1e does too (1 to l), so they equal a known
  // domain once folded. exampple has one letter too many in a label longer than five characters,
  // with the same ending .org, and so counts by edit distance. acne is also one letter from acme,
  // but that label has four characters, below the minimum of five. The name reported is the first
  // label of the known domain, with a capital.
  const Case cases[] = {
      {"bob@example.org", {}, {}},
      {"bob@lists.example.org", {}, {}},
      {"bob@exarnple.org", {reason("known", {"exarnple.org", "example.org"})}, "Example"},
      {"bob@examp1e.org", {reason("known", {"examp1e.org", "example.org"})}, "Example"},
      {"bob@exampple.org", {reason("known", {"exampple.org", "example.org"})}, "Example"},
      {"bob@exampple.com", {}, {}},  // one edit away, but another ending
      {"bob@acrne.com", {reason("known", {"acrne.com", "acme.com"})}, "Acme"},
      {"bob@acne.com", {}, {}},  // four-letter label: folding only
      {"bob@partnar.co.uk", {reason("known", {"partnar.co.uk", "partner.co.uk"})}, "Partner"},
  };
  for (const auto& c : cases) {
    const auto verdict = assess_phishing(message({"Bob", c.from}), std::nullopt, written_to);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->reasons, c.reasons) << c.from;
    // A known item is enough by itself: these mails have no link, no authentication result and the
    // default text, so nothing else adds to the score.
    EXPECT_EQ(verdict->isPhishing, !c.reasons.empty()) << c.from;
    EXPECT_EQ(verdict->impersonating, c.impersonating) << c.from;
  }
}

TEST(AssessPhishing, AuthenticationPressureAndCorrections) {
  // A result is present, but with its flags false: the checks ran and did not pass. The rows
  // accept DMARC alone, or SPF and DKIM together; SPF alone is treated like a failure.
  const core::AuthenticationResult failed{};
  core::AuthenticationResult dmarc_only{};
  dmarc_only.dmarc = true;
  core::AuthenticationResult spf_and_dkim{};
  spf_and_dkim.spf = spf_and_dkim.dkim = true;
  core::AuthenticationResult spf_only{};
  spf_only.spf = true;
  // Leads to a subdomain of the sender's own domain and shows no dot, so it adds no item and
  // serves just to give the message a link.
  const std::string one_link = link("https://portal.bank.example/login", "Sign in");

  struct Case {
    const char* label;
    Mail mail;
    std::optional<core::AuthenticationResult> auth;
    std::vector<std::string> reasons;
    bool phishing;
  };
  // An auth item alone stays below 3. With a link, the request to verify the account adds a point,
  // 2 + 1 = 3, and the list still shows auth alone, so the score can be higher than the items
  // suggest. Take the link away and even action and urgency together add nothing. Pressure by
  // itself stays below 3, and together with auth it is enough.
  const Case cases[] = {
      {"failed checks: stored, not phishing", {"Bank", "x@bank.example"}, failed, {reason("auth")}, false},
      {"dmarc passed", {"Bank", "x@bank.example"}, dmarc_only, {}, false},
      {"spf and dkim passed", {"Bank", "x@bank.example"}, spf_and_dkim, {}, false},
      {"spf alone", {"Bank", "x@bank.example"}, spf_only, {reason("auth")}, false},
      {"action and urgency with a link",
       {"Bank", "x@bank.example", "Account will be suspended", "Verify your account within 24 hours.", one_link},
       std::nullopt, {reason("pressure")}, false},
      {"action without urgency and with a link adds a point only",
       {"Bank", "x@bank.example", "Notice", "Please verify your account.", one_link}, failed, {reason("auth")}, true},
      {"action and urgency without links", {"Bank", "x@bank.example", "URGENT", "Verify your account now."}, failed,
       {reason("auth")}, false},
      {"pressure and failed checks", {"Bank", "x@bank.example", "Final notice", "Unusual activity on your card.", one_link},
       failed, {reason("auth"), reason("pressure")}, true},
  };
  for (const auto& c : cases) {
    const auto verdict = assess_phishing(message(c.mail), c.auth, no_domains);
    ASSERT_TRUE(verdict) << c.label;
    EXPECT_EQ(verdict->reasons, c.reasons) << c.label;
    EXPECT_EQ(verdict->isPhishing, c.phishing) << c.label;
  }

  // Only the first 4000 characters of the text count.
  Mail late{"Bank", "x@bank.example", "Hello", std::string(4000, 'x') + " verify your account immediately", one_link};
  // The filler takes up exactly the 4000 characters that are read, so the phrases start just past
  // the cut. With the link present and no authentication result, the one item that could appear is
  // pressure, and its absence shows that the tail was not read.
  EXPECT_TRUE(assess_phishing(message(late), std::nullopt, no_domains)->reasons.empty());

  // The user's correction stands, but only when a verdict was stored before.
  auto corrected = message({"PayPal", "service@paypa1.com"});
  corrected.decisionSource = "correction";
  // The source says correction, but no earlier verdict is stored, so there is nothing the user
  // could have corrected and the message is judged as usual.
  EXPECT_TRUE(assess_phishing(corrected, std::nullopt, no_domains)->isPhishing);
  // An empty list is enough: what counts is that the field is present, not that it holds a reason.
  // An empty list is also what is stored for a message that was found harmless.
  corrected.phishingReasons = std::vector<std::string>{};
  EXPECT_EQ(assess_phishing(corrected, std::nullopt, no_domains), std::nullopt);

  // Without a body text the snippet is read.
  auto snippet_only = message({"Bank", "x@bank.example", "Final notice", "", one_link});
  // message() stored the empty text as a present value; the reset makes it absent, which is the
  // case in which the snippet stands in.
  snippet_only.bodyText.reset();
  snippet_only.snippet = "Your account has been compromised";
  EXPECT_EQ(assess_phishing(snippet_only, std::nullopt, no_domains)->reasons, std::vector<std::string>{reason("pressure")});
}

TEST(PhishingReason, EncodingAndReading) {
  EXPECT_EQ(phishing_reason("auth", {}), "~auth");
  // Split into two literals because b is a hexadecimal digit: written together, the escape would
  // take it in. The first argument holds a separator of its own and the second is empty, the two
  // cases an encoder could get wrong.
  const std::vector<std::string> args{"a\x1F" "b", "", "c"};
  // The separator inside the first argument is dropped, giving ab, and the empty argument remains
  // as two separators side by side. Leaving the first in would read back as four arguments, and
  // skipping the empty one would move c into second place.
  EXPECT_EQ(phishing_reason("link", args), std::string("~link\x1F" "ab\x1F\x1F" "c"));
  // The round trip returns the cleaned arguments, not the originals: what was removed on writing
  // is lost.
  const auto back = parse_phishing_reason(phishing_reason("link", args));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "link");
  EXPECT_EQ(back->arguments, (std::vector<std::string>{"ab", "", "c"}));
  EXPECT_EQ(parse_phishing_reason("free text"), std::nullopt);
}

TEST(LookalikeHelpers, Table) {
  // Lower-casing has to come first, since the pairs are matched in small letters: paypa1-rnvv0,
  // then rn to m, vv to w, 1 to l and 0 to o.
  EXPECT_EQ(fold_lookalikes("PayPa1-RNVV0"), "paypal-mwo");
  // The pair is found in the middle, r + rn + n, so one m replaces it and the outer letters stay.
  EXPECT_EQ(fold_lookalikes("rrnn"), "rmn");
  // The fold turns 0 into o, and the loose step then turns i into l. The result is a key for
  // comparing, not a name to show: both sides of a comparison must be folded the same way.
  EXPECT_EQ(fold_lookalikes_loose("Micr0soft"), "mlcrosoft");
  EXPECT_EQ(first_label("..mail.example.com"), "mail");
  // Leading dots are skipped to find the label; a text of nothing but dots has none and comes back
  // unchanged.
  EXPECT_EQ(first_label("..."), "...");
  // Counts characters, not bytes: the first letter takes two bytes in UTF-8, so cutting after
  // three bytes would leave c.de.
  EXPECT_EQ(text_after_chars("äbc.de", 3), ".de");
  EXPECT_EQ(text_after_chars("abc", 3), "");
  // A letter becomes a capital after a hyphen or a blank, but in 2nd the word starts with a digit
  // and its letters stay small.
  EXPECT_EQ(title_case("acme-corp 2nd"), "Acme-Corp 2nd");
  EXPECT_EQ(title_case("éCOLE"), "École");
  // The table's own spelling wins here; title_case would give Paypal.
  EXPECT_EQ(brand_display_name("paypal"), "PayPal");
  EXPECT_EQ(brand_display_name("netflix"), "Netflix");

  struct Pair {
    std::string_view a, b;
    std::size_t distance;
  };
  // kitten to sitting takes two replacements and one insertion. Swapped neighbours, as in pyapal,
  // cost 2 and so are not one edit apart. The pair with the umlaut is at distance 1 because
  // characters are compared; in bytes it would be 2. The empty pair guards the lower side, since
  // distance 0 must not count as one edit.
  const Pair pairs[] = {{"", "", 0},          {"abc", "", 3},          {"kitten", "sitting", 3}, {"paypal", "paypa", 1},
                        {"paypal", "paypall", 1}, {"paypal", "pyapal", 2}, {"äb", "ab", 1},      {"jonathan", "jonathon", 1}};
  for (const auto& p : pairs) {
    EXPECT_EQ(edit_distance(p.a, p.b), p.distance) << p.a << " " << p.b;
    // Asked in both orders, because the linear check has to deal with the longer text standing on
    // either side, and the answer must not depend on it.
    EXPECT_EQ(is_one_edit_apart(p.a, p.b), p.distance == 1) << p.a << " " << p.b;
    EXPECT_EQ(is_one_edit_apart(p.b, p.a), p.distance == 1) << p.b << " " << p.a;
  }

  EXPECT_EQ(brands().size(), 20u);
  // The number of own domains per brand, in table order. Adding a domain, or moving a row, has to
  // be matched here, which makes a change of the shared table a deliberate one.
  const std::size_t counts[] = {3, 2, 5, 3, 4, 1, 3, 1, 1, 1, 2, 1, 2, 1, 1, 3, 2, 1, 3, 1};
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(brands()[i].officialDomains.size(), counts[i]) << brands()[i].key;
}

TEST(AnchorLinks, AsThePatternFindsThem) {
  struct Case {
    const char* label;
    std::string html;
    std::vector<std::pair<std::string, std::string>> links;  // text, href
  };
  // In "unclosed tag before a real one" the second less-than sign does not start a new tag: it
  // becomes part of an attribute name, and href still belongs to the first tag, so there is one
  // link. An anchor without text is kept with an empty text, whereas one with an empty target or
  // no href is left out. The second anchor of the row with href= inside a value has no href of its
  // own and is dropped.
  const Case cases[] = {
      {"plain", "<a href=\"https://a.example/?x=1&amp;y=2\">A <b>link</b></a>", {{"A link", "https://a.example/?x=1&y=2"}}},
      {"upper case and attributes", "<A TARGET=x HREF = \"u\" rel=y>t</A>", {{"t", "u"}}},
      {"single quotes", "<a href='u'>t</a>", {{"t", "u"}}},
      {"single quotes holding a double", "<a href='u\"v'>t</a>", {{"t", "u\"v"}}},
      {"unquoted", "<a href=https://a.example/x?y=1>t</a>", {{"t", "https://a.example/x?y=1"}}},
      {"unquoted before another attribute", "<a href=u class=c>t</a>", {{"t", "u"}}},
      {"references decoded", "<a href='https&#58;//a.example/&quest;x=1&amp;y=2'>t</a>",
       {{"t", "https://a.example/?x=1&y=2"}}},
      {"abbr is not an anchor", "<abbr href=\"u\">t</a>", {}},
      {"the tag's own href, not data-href", "<a href=\"one\" data-href=\"two\">t</a>", {{"t", "one"}}},
      {"the first of two hrefs", "<a href=one HREF=\"two\">t</a>", {{"t", "one"}}},
      {"href= inside another value", "<a title='href=two' href=one>t</a><a data-x=\"href=three\">u</a>",
       {{"t", "one"}}},
      {"an end tag with a blank", "<a href=\"u\">t</a >", {{"t", "u"}}},
      {"no link in a comment", "<!-- <a href=\"u\">t</a> -->", {}},
      {"an href value may hold >", "<a href=\"a>b\" x>t</a>", {{"t", "a>b"}}},
      {"empty value", "<a href=\"\">t</a>", {}},
      {"no closing tag: the end of the text ends it", "<a href=\"u\">t", {{"t", "u"}}},
      {"lazy inner text", "<a href=\"1\">a</a><a href=\"2\">b</a>", {{"a", "1"}, {"b", "2"}}},
      {"a new anchor ends the open one", "<a href=\"1\"><a href=\"2\">b</a>", {{"", "1"}, {"b", "2"}}},
      {"unclosed tag before a real one", "<a <a href=\"u\">t</a>", {{"t", "u"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Only text and href are compared; pieces, breaks and styled are left to the verdict tests
    // above.
    for (const auto& l : anchor_links(c.html)) got.emplace_back(l.text, l.href);
    EXPECT_EQ(got, c.links) << c.label;
  }
  std::string many;
  for (int i = 0; i < 100'000; ++i) many += "<a href=\"https://x.example/" + std::to_string(i) + "\">l</a>";
  const auto first = anchor_links(many);
  ASSERT_EQ(first.size(), 40u);
  // The numbering starts at 0, so the fortieth link carries 39: the limit keeps the first links in
  // document order.
  EXPECT_EQ(first.back().href, "https://x.example/39");
}

TEST(AnchorLinks, HostileHtmlIsLinear) {
  // 1 MiB of unclosed anchors in several shapes; each would make a backtracking search
  // quadratic.
  // Each anchor never closed is ended by the next; a tag never ended is no tag.
  const std::pair<std::string, std::size_t> shapes[] = {
      {"<a href=\"https://x.example/\">", 40}, {"<a ", 0},           {"<a href=\"", 0}, {"<a href=\"x\" ", 0},
      {"\"<a href", 0},                        {"<a href=href=", 0}, {"<a href='", 0}, {"<a href=x href='", 0}};
  // The first shape is a complete start tag of 29 characters, so a mebibyte holds some 36,000
  // anchors and the limit of 40 is what comes back. The other shapes contain no greater-than sign,
  // so the tag is still open when the text ends and no anchor exists.
  for (const auto& [shape, links] : shapes) {
    std::string html;
    while (html.size() < (1u << 20)) html += shape;
    EXPECT_EQ(anchor_links(html).size(), links) << shape;
    // Sends the same body through the whole verdict, whose link reading does more than
    // anchor_links returns. No time is measured: work that grew with the square of the length
    // would show as a test that hardly ends.
    store::Message m = message({"PayPal", "service@paypal.com"});
    m.bodyHTML = html;
    EXPECT_TRUE(assess_phishing(m, std::nullopt, no_domains));
  }
  // The bytes ff and fe do not occur in UTF-8, and c3 announces a second byte that is missing. The
  // link must still be counted; what its text and target become is left open.
  EXPECT_TRUE(anchor_links("<a href=\"\xff\xfe\">\xc3</a>").size() == 1);
}

}  // namespace
}  // namespace qm::intel
