/*
 * Tests the mail screening at three levels: the links read from HTML, the judgement of one
 * message, and the verdict of a conversation. One table of messages with expected findings feeds
 * two of the tests: the first judges each row directly, the other sends it through a kept verdict
 * and compares that with a fresh judgement. The conversation tests pass a memo from call to call,
 * so their steps build on each other and their order matters. The remaining tests hand the link
 * reader and the judgement very large or malformed input and check that the answer still holds.
 */
#include "screening/screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace qm::mcp {
namespace {

// One message and the findings expected for it. Rows are filled by position, so a new field
// belongs at the end with a default, or the existing rows would shift their values into the wrong
// members.
struct Row {
  // Serves as the message id too, so it is the key under which memos and kept verdicts hold this
  // row's message. It is a bare pointer: give it a string literal, since the rows outlive the
  // function that builds them.
  const char* name;
  std::string from_address;
  std::string subject;
  std::string text;                      // bodyText ("" leaves it absent)
  std::string html;                      // bodyHTML ("" leaves it absent)
  // The exact sum under written_to_acme(), not a minimum: a rule that starts to add a point to a
  // harmless row shows up here even while the row stays below the 3 of phishing.
  int points;
  // Since phishing counts as spam, a row with phishing true needs spam true as well; spam alone
  // stands for the two-phrase rule.
  bool phishing, spam, code, link;
  std::string from_name = "";
  bool bulk = false;
  // Absent means that no check results are known for the message, which differs from results that
  // all failed (failed_auth).
  std::optional<core::AuthenticationResult> auth = std::nullopt;
};

// Builds the stored message a row describes. Fields the row has no column for keep their defaults,
// except the fixed snippet and the loaded flag.
store::Message message_of(const Row& r) {
  store::Message m;
  m.id = r.name;
  m.fromAddress = r.from_address;
  m.fromName = r.from_name;
  m.subject = r.subject;
  // An empty column leaves the optional body unset instead of setting it to an empty string, so
  // rows with only HTML exercise the case where no plain text exists.
  if (!r.text.empty()) m.bodyText = r.text;
  if (!r.html.empty()) m.bodyHTML = r.html;
  m.snippet = "snippet";
  // judge_message requires a loaded body, and screen_messages would answer undecided for a
  // harmless row if this were false.
  m.isBodyLoaded = true;
  m.isBulk = r.bulk;
  m.authentication = r.auth;
  return m;
}

// The third flag is the one the DMARC-passing rows further down set to true. With all three false
// the punycode sender goes from 3 points to 5, so failed checks add 2.
const core::AuthenticationResult failed_auth{false, false, false, std::nullopt, std::nullopt};

// Built once and returned by reference, so its address stays the same; the kept-verdict test
// relies on that when it holds pointers to the domain sets. The look-alike rows depend on
// acmecorp.com: acmec0rp.com swaps a letter for a digit, acnecorp.com is one letter off, and each
// scores 3.
const WrittenToDomains& written_to_acme() {
  static const WrittenToDomains written(std::set<std::string>{"acmecorp.com", "friends.example"});
  return written;
}

// Each rule's cases, with their findings under the domains of written_to_acme().
const std::vector<Row>& judged_rows() {
  // The points add up across rules. A lure with a link gives 1, urgency next to it 1 more, and a
  // link text naming another domain 2; the same lure and urgency without a link give 0. Many rows
  // come in pairs that differ in one detail, such as "Please enter 482913" with and without
  // sign-in words, so that both sides of a rule's border are held. When changing one row of a
  // pair, keep the other in step.
  static const std::vector<Row> rows = {
      // Brands.
      {"digit one for l", "alerts@paypa1.com", "Hello", "Nothing here.", "", 3, true, true, false, false},
      {"brand and a word", "team@paypal-secure.com", "Hello", "Nothing here.", "", 2, false, false, false, false},
      {"subdomain of the brand", "service@mail.paypal.com", "Hello", "Nothing here.", "", 0, false, false, false, false},
      {"six letters, last changed", "team@secure-netflik.com", "Hello", "Nothing here.", "", 3, true, true, false, false},
      {"same trick on a short brand", "team@secure-dhk.com", "Hello", "Nothing here.", "", 0, false, false, false, false},
      {"brand in the display name", "a@shop.example", "Hello", "Nothing here.", "", 2, false, false, false, false,
       "Amazon Support"},
      {"brand in the display name of bulk mail", "a@shop.example", "Hello", "Nothing here.", "", 0, false, false, false,
       false, "Amazon Deals", true},
      // International senders.
      {"punycode sender", "x@xn--80ak6aa92e.com", "Hello", "Nothing here.", "", 3, true, true, false, false},
      {"decoded international sender", "x@пример.com", "Hello", "Nothing here.", "", 3, true, true, false, false},
      {"punycode and failed checks", "x@xn--80ak6aa92e.com", "Hello", "Nothing here.", "", 5, true, true, false, false,
       "", false, failed_auth},
      {"sender without at", "nobody", "Hello", "Nothing here.", "", 0, false, false, false, false},
      // Domains the user wrote to.
      {"folded look-alike of a written-to domain", "bill@acmec0rp.com", "Hello", "Nothing here.", "", 3, true, true,
       false, false},
      {"one letter off a written-to domain", "bill@acnecorp.com", "Hello", "Nothing here.", "", 3, true, true, false,
       false},
      {"the written-to domain itself", "bill@acmecorp.com", "Hello", "Nothing here.", "", 0, false, false, false, false},
      // Links.
      {"link text names another domain", "a@shop.example", "Hello", "",
       R"(<p>Open <a href="https://evil.example/login">www.mybank.com</a></p>)", 2, false, false, false, false},
      {"link text of words", "a@shop.example", "Hello", "", R"(<a href="https://evil.example/x">click here</a>)", 0,
       false, false, false, false},
      {"link text with www. of the same domain", "a@shop.example", "Hello", "",
       R"(<a href='https://deals.shop.example/x'><b>www.shop.example</b></a>)", 0, false, false, false, false},
      {"lure with a link", "a@shop.example", "Notice", "Please verify your account today.",
       R"(<a href="https://shop.example/v">here</a>)", 1, false, false, false, false},
      {"lure, urgency and a link", "a@shop.example", "Notice", "Please verify your account within 24 hours.",
       R"(<a href="https://shop.example/v">here</a>)", 2, false, false, false, false},
      {"lure without a link", "a@shop.example", "Notice", "Please verify your account within 24 hours.", "", 0, false,
       false, false, false},
      // Spam.
      {"two spam phrases", "a@shop.example", "You are a winner", "Claim it from our lottery.", "", 0, false, true, false,
       false},
      {"act now counts twice", "a@shop.example", "Act now", "Buy bitcoin.", "", 0, false, true, false, false},
      {"one spam phrase", "a@shop.example", "Casino night", "See you there.", "", 0, false, false, false, false},
      // Sign-in codes.
      {"code word starts the line", "a@shop.example", "Hello", "Here it is.\nYour code: 482913", "", 0, false, false,
       true, false},
      {"number alone without sign-in words", "a@shop.example", "Hello", "Order\n482913\nThanks", "", 0, false, false,
       false, false},
      {"number alone with sign-in words", "a@shop.example", "Your verification", "Hello\n482913\nThanks", "", 0, false,
       false, true, false},
      {"enter before a number with sign-in words", "a@shop.example", "Hello", "Please enter 482913 to sign in.", "", 0,
       false, false, true, false},
      {"enter before a number without them", "a@shop.example", "Hello", "Please enter 482913 at the desk.", "", 0, false,
       false, false, false},
      {"named after the number", "a@shop.example", "Hello", "G-482913 is your Google verification code.", "", 0, false,
       false, true, false},
      {"a year is never a code", "a@shop.example", "Hello", "Your code of conduct for 2024", "", 0, false, false, false,
       false},
      {"numbers inside a web address", "a@shop.example", "Your login", "See https://shop.example/482913 today.", "", 0,
       false, false, false, false},
      {"an order number called a code", "a@shop.example", "Your order", "Your order confirmation code is 58291.", "", 0,
       false, false, false, false},
      {"a French order number called a code", "a@shop.example", "Commande", "Code commande : 582913", "", 0, false,
       false, false, false},
      // Sign-in links.
      {"link phrase with a web address", "a@shop.example", "Hello", "Here is your magic link: https://shop.example/m/x",
       "", 0, false, false, false, true},
      {"link phrase with an anchor", "a@shop.example", "Hello", "", R"(Your <a href="https://s.example/x">login link</a>)",
       0, false, false, false, true},
      // Shapes only the wider sign-in check finds: a code is a code, a link a link.
      {"code in small letters", "a@shop.example", "Hello", "Your verification code: ab12cd", "", 0, false, false, true,
       false},
      {"finish signing in, link as text", "a@shop.example", "Shop",
       "Tap this link to finish signing in to Shop: https://shop.example/auth/continue?k=q8Zt2", "", 0, false, false,
       false, true},
      {"click here to sign in, single-quoted link", "a@shop.example", "Acme", "Click here to sign in to Acme: Sign in",
       "Click here to sign in to Acme: <a href='https://acme.example/login?token=Zq81mXk2Lp09Aa7Q'>Sign in</a>", 0,
       false, false, false, true},
      {"link phrase without any link", "a@shop.example", "Hello", "We no longer send a magic link.", "", 0, false, false,
       false, false},
  };
  // Starts from the fixed rows and appends the generated ones, once per process. The
  // function-local static keeps the returned reference valid, and rows must be declared before it
  // because the lambda copies them on its first and only run.
  static const std::vector<Row> all = [] {
    std::vector<Row> out = rows;
    // A link whose text names PayPal and whose own href goes elsewhere, with decoy attributes
    // holding "href" around it: the link's 2 points and the lure's 1, whatever the decoys say.
    const std::string evil = "https://acct-verify.example/x";
    // The domain the reader sees. Decoy attributes carry it too, so a link reader that picked the
    // wrong attribute would find text and target in agreement and lose the 2 points.
    const std::string paypal = "https://www.paypal.com/";
    // Each entry is only the opening tag; the loop below adds the visible text and the closing
    // tag. They cover decoys before, after and around the real href, in each quoting style.
    const std::pair<const char*, std::string> decoys[] = {
        {"decoy after the href", "<a href=\"" + evil + "\" data-x=\"href=" + paypal + "\">"},
        {"data-href before the href", "<a data-href=\"" + paypal + "\" href=\"" + evil + "\">"},
        {"decoys on both sides", "<a data-href=\"" + paypal + "\" href=\"" + evil + "\" data-x=\"href=" + paypal + "\">"},
        {"decoys in single quotes", "<a data-href='" + paypal + "' href='" + evil + "' data-x='href=" + paypal + "'>"},
        {"decoys unquoted", "<a data-href=" + paypal + " href=" + evil + " data-x=href=" + paypal + ">"},
        {"xhref before the href", "<a xhref=\"" + paypal + "\" href=\"" + evil + "\">"},
        {"a value holding href= before the href", "<a title='x href=\"" + paypal + "\"' href=\"" + evil + "\">"},
        {"a > inside a value before the href", "<a title=\">\" href=\"" + evil + "\">"},
    };
    // Expected 3 is 2 for the text that names another domain plus 1 for "verify your account" with
    // a link. Both parts are needed to reach phishing, so missing the real target turns phishing
    // and spam false as well.
    for (const auto& [name, tag] : decoys)
      out.push_back({name, "team@acct-services.example", "Account notice", "Please verify your account here.",
                     "<p>Please verify your account here.</p>" + tag + "www.paypal.com</a>", 3, true, true, false, false,
                     "Account Team"});
    // The same link never closed, inside another, or with text that shows nothing more than
    // "www.paypal.com": a reader sees that link, and so does the screening.
    const std::string anchor = "<a href=\"" + evil + "\">";
    // Unlike the decoys, each entry is a whole piece of body with its own text and its own closing
    // tag, or none where the missing tag is the point.
    const std::pair<const char*, std::string> hidden[] = {
        {"never closed, at the end", anchor + "www.paypal.com"},
        {"never closed, more paragraphs follow", "<p>" + anchor + "www.paypal.com</p><p>Thank you, the team.</p>"},
        {"never closed, in a table cell", "<table><tr><td>" + anchor + "www.paypal.com<td>Thanks</table>"},
        {"inside another anchor", "<a href=\"" + paypal + "\">" + anchor + "www.paypal.com</a></a>"},
        {"a zero-width space", anchor + "www.pay\u200Bpal.com</a>"},
        {"a soft hyphen as a reference", anchor + "www.pay&shy;pal.com</a>"},
        {"a comment holding a >", anchor + "www.pay<!-- > -->pal.com</a>"},
        {"a final dot", anchor + "www.paypal.com.</a>"},
        {"references for letters, as a browser reads them", anchor + "www.&#112aypal&period;com</a>"},
    };
    // The plain text is the same in each row and names no link, so the 2 link points can come only
    // from the HTML, while the lure phrase stands in both bodies.
    for (const auto& [name, body] : hidden)
      out.push_back({name, "team@acct-services.example", "Account notice", "Please verify your account here.",
                     "<p>Please verify your account here.</p>" + body, 3, true, true, false, false, "Account Team"});
    // Markup a browser mends by reopening or copying the anchor, markup that shows nothing,
    // text a style hides and full stops' look-alikes: the link still shows www.paypal.com.
    std::string deep;
    // Four hundred open elements around the anchor: a nesting limit in the parser must not make
    // the link behind them disappear from the screening.
    for (int i = 0; i < 400; ++i) deep += "<div>";
    const std::pair<const char*, std::string> mended[] = {
        {"bold closed inside the link", "<b>" + anchor + "www.</b>paypal.com</a>"},
        {"paragraph closed before the link's text", "<p>" + anchor + "</p>www.paypal.com</a>"},
        {"underline closed inside the link", "<u>" + anchor + "www.</u>paypal.com</a>"},
        {"font closed inside the link", "<font color=\"#00f\">" + anchor + "www.</font>paypal.com</a>"},
        {"nobr closed inside the link", "<nobr>" + anchor + "www.</nobr>paypal.com</a>"},
        {"italic and bold closed inside the link", "<i><b>" + anchor + "www.</b></i>paypal.com</a>"},
        {"a div in the link's paragraph", "<p>" + anchor + "www.<div>paypal.com</div></a>"},
        {"a heading in the link's paragraph", "<p>" + anchor + "www.<h1>paypal.com</h1></a>"},
        {"xmp in the link's paragraph", "<p>" + anchor + "www.<xmp>paypal.com</xmp></a>"},
        {"link never closed before a table",
         "<!DOCTYPE html><p>" + anchor + "www.<table><tr><td>x</td></tr></table>paypal.com"},
        {"link never closed before a list item", "<ul><li>" + anchor + "www.<li>paypal.com</ul>"},
        {"a CDATA section in the link", anchor + "www.pay<![CDATA[x]]>pal.com</a>"},
        {"a processing instruction in the link", anchor + "www.pay<?x?>pal.com</a>"},
        {"an end tag with a blank in the link", anchor + "www.pay</ x>pal.com</a>"},
        {"a bogus declaration in the link", anchor + "www.pay<!x>pal.com</a>"},
        {"a template in the link", anchor + "www.pay<template>x</template>pal.com</a>"},
        {"a word break in the link", anchor + "www.pay<wbr>pal.com</a>"},
        {"an invisible comma in the link", anchor + "www.pay&InvisibleComma;pal.com</a>"},
        {"a hidden span in the link", anchor + "www.pay<span style=\"display:none\">x y</span>pal.com</a>"},
        {"one dot leader in the link", anchor + "www.paypal\u2024com</a>"},
        {"fullwidth full stops in the link", anchor + "www\uFF0Epaypal\uFF0Ecom</a>"},
        {"small full stop in the link", anchor + "www.paypal\uFE52com</a>"},
        {"the link behind deep nesting", deep + anchor + "www.paypal.com</a>"},
        // Part of the text hidden by means no check here reads, or shown text around the domain.
        {"a decoy of no size after the domain", anchor + "www.paypal.com<span style=\"font-size:0\">.x.example</span></a>"},
        {"a decoy a style sheet hides",
         "<style>.h{display:none}</style>" + anchor + "www.paypal.com<span class=\"h\">.x.example</span></a>"},
        {"a decoy in white before the domain", anchor + "<span style=\"color:#fff\">x.example/</span>www.paypal.com</a>"},
        {"a ruby annotation", anchor + "<ruby>www.paypal.com<rt>.x.example</rt></ruby></a>"},
        {"an arrow after the domain", anchor + "www.paypal.com \u203A</a>"},
        {"a word after no-break spaces", anchor + "www.paypal.com&nbsp;&nbsp;login</a>"},
        {"a display a browser drops", anchor + "<span style=\"display:none !ie\">www.paypal.com</span></a>"},
        {"a semicolon in a style's string", anchor + "<span style=\"font-family:'x;display:none'\">www.paypal.com</span></a>"},
        {"middle dots", anchor + "www\u00B7paypal\u00B7com</a>"},
        {"full-width letters", anchor + "\uFF57\uFF57\uFF57\uFF0E\uFF50\uFF41\uFF59\uFF50\uFF41\uFF4C\uFF0E\uFF43\uFF4F\uFF4D</a>"},
        {"a Cyrillic letter", anchor + "www.p\u0430ypal.com</a>"},
    };
    // Same message and same sum as before, 2 for the link and 1 for the lure, so a failing row
    // points at its markup and at nothing else.
    for (const auto& [name, body] : mended)
      out.push_back({name, "team@acct-services.example", "Account notice", "Please verify your account here.",
                     "<p>Please verify your account here.</p>" + body, 3, true, true, false, false, "Account Team"});
    // Ordinary links, mended markup included, name no other domain than their target.
    const std::pair<const char*, std::string> ordinary[] = {
        {"link text equal to its target", "<a href=\"https://www.shop.example/o\">https://www.shop.example/o</a>"},
        {"click here", "<a href=\"https://t.mailer.example/c/1\">Click here</a>"},
        {"a newsletter's linked image", "<a href=\"https://t.mailer.example/c/2\"><img src=\"cid:l\" alt=\"Shop\"></a>"},
        {"a link in bold", "<b><a href=\"https://shop.example/\">shop.example</a></b>"},
        {"bold closed inside a link to its own domain", "<b><a href=\"https://shop.example/\">www.</b>shop.example</a>"},
        {"link text of a subdomain of the target", "<a href=\"https://shop.example/\">news.shop.example</a>"},
        {"a full stop look-alike in a link to its own domain", "<a href=\"https://shop.example/\">shop\uFF0Eexample</a>"},
        {"styled parts of its own domain",
         "<a href=\"https://www.shop.example/\"><span style=\"color:#000\">www.</span><b>shop</b>.example</a>"},
        {"its own domain with an arrow", "<a href=\"https://shop.example/\">shop.example \u203A</a>"},
        {"a domain among more words", "<a href=\"https://t.mailer.example/c/3\">Read more at news.example today</a>"},
        {"an international domain", "<a href=\"https://xn--e1afmkfd.xn--p1ai/\">\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444</a>"},
    };
    // The counterweight to the rows above. The text holds no account lure, so 0 points means that
    // the link rule itself stayed quiet; "Read more at news.example today" shows that a domain
    // among ordinary words is not taken as the link's claim.
    for (const auto& [name, body] : ordinary)
      out.push_back({name, "news@shop.example", "Our offers", "This week's offers.", "<p>This week's offers.</p>" + body,
                     0, false, false, false, false, "Shop"});
    // A short brand key glued to the start or end of an ordinary name is no brand; glued to an
    // account, card, loan or service word it is; a display name that spells the key in an
    // ordinary word names no brand either. Each sender passes DMARC and writes about a failed
    // payment, with a link to its own domain (the lure's 1 point).
    const core::AuthenticationResult dmarc{false, false, true, std::nullopt, std::nullopt};
    const struct {
      // Used four times: as the row's name, after the @ of the sender, as the host of the link
      // and, through these, as the only place the short brand key can appear besides the display
      // name.
      const char* domain;
      // Becomes the display name. "Billing" keeps the name rule out of play; entries such as
      // "Power-Ups Store" test it, since they contain the letters of a brand key as an ordinary
      // word.
      const char* name;
      // Either 1, the lure alone, or 3, the lure plus 2 for a brand joined to a word. For example
      // upsdelivery.example gives 1 + 2 = 3 and is phishing, while powerups.example stays at 1.
      int points;
    } glued[] = {
        {"powerups.example", "Billing", 1},         {"techscaleups.example", "Billing", 1},
        {"upsala-tours.example", "Billing", 1},     {"sbisa-design.example", "Billing", 1},
        {"upsdelivery.example", "Billing", 3},      {"hsbcalerts.example", "Billing", 3},
        {"dhlpaket.example", "Billing", 3},         {"sbiyono.example", "Billing", 3},
        {"hsbccard.example", "Billing", 3},         {"dhlredelivery.example", "Billing", 3},
        {"upsstore.example", "Billing", 3},         {"powerups-store.example", "Power-Ups Store", 1},
        {"upstienda.example", "Ups! Tienda", 1},    {"startups-hub.example", "Start-Ups Hub", 1},
        {"mailer.example", "Ups and Downs Caf\u00E9", 1},
    };
    // The link leads to the sender's own domain and the authentication passes, so neither rule
    // adds points. The phishing and spam columns are derived from the points with the same limit
    // of 3 that the judgement uses.
    for (const auto& g : glued)
      out.push_back({g.domain, std::string("billing@") + g.domain, "Your account", "Your payment failed.",
                     std::string("<a href=\"https://www.") + g.domain + "/billing\">Open your account</a>", g.points,
                     g.points >= 3, g.points >= 3, false, false, g.name, false, dmarc});
    return out;
  }();
  return all;
}

// Checks the five findings separately and without stopping, so one run reports each wrong finding
// of each row by name.
TEST(Screening, JudgesEachMessageByItsRules) {
  const WrittenToDomains& written = written_to_acme();
  for (const Row& r : judged_rows()) {
    const auto j = judge_message(message_of(r), written);
    EXPECT_EQ(j.points, r.points) << r.name;
    EXPECT_EQ(j.phishing, r.phishing) << r.name;
    EXPECT_EQ(j.spam, r.spam) << r.name;
    EXPECT_EQ(j.sign_in_code, r.code) << r.name;
    EXPECT_EQ(j.sign_in_link, r.link) << r.name;
  }
}

// Equality of ScreenedLink covers pieces, breaks and styled too. The expected links give only text
// and target, so each case also states that the other three come back empty.
TEST(Screening, ReadsLinksAsTheLinkExpressionWould) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<ScreenedLink> links;
  };
  // An anchor with no text still counts, as the first link of "a new anchor ends the open one"
  // shows with its empty text, whereas an anchor with an empty or missing target yields no link at
  // all. Expected links are listed in document order.
  const std::vector<Case> cases = {
      {"double and single quotes, tags in the text", R"(<a href="https://a.example">A</a> <A class=x HREF = 'https://b.example/p'><b> B </b></a >)",
       {{"A", "https://a.example"}, {"B", "https://b.example/p"}}},
      {"another tag starting with a", R"(<abbr href="https://a.example">x</abbr>)", {}},
      {"an unquoted target counts, as for a browser", R"(<a href=https://bad.example data-href="https://c.example">C</a>)",
       {{"C", "https://bad.example"}}},
      {"single quotes around a double quote, references decoded", R"(<a href='https&#58;//a.example/"x'>A</a>)",
       {{"A", "https://a.example/\"x"}}},
      {"no closing tag: the end of the text ends it", R"(<a href="https://a.example">never closed)",
       {{"never closed", "https://a.example"}}},
      {"a new anchor ends the open one", R"(<a href="https://a.example"><a href="https://b.example">B</a></a>)",
       {{"", "https://a.example"}, {"B", "https://b.example"}}},
      {"what shows nothing is dropped", "<a href=\"https://a.example\">a\u200B<!-- <b> -->&#98;&shy;</a>",
       {{"ab", "https://a.example"}}},
      {"the nearest closing tag ends the text", R"(<a href="https://a.example">one</a>two</a>)",
       {{"one", "https://a.example"}}},
      {"empty target", R"(<a href="">x</a><a href="https://d.example">D</a>)", {{"D", "https://d.example"}}},
      {"the anchor's own href, not a decoy before it",
       R"(<a data-href="https://decoy.example" xhref=https://decoy.example href="https://e.example">E</a>)",
       {{"E", "https://e.example"}}},
      {"nor href= inside a value before it", R"(<a title='href="https://decoy.example"' href=https://f.example>F</a>)",
       {{"F", "https://f.example"}}},
      {"the first of two hrefs", R"(<a href="https://g.example" href="https://decoy.example">G</a>)",
       {{"G", "https://g.example"}}},
      {"no target but decoys", R"(<a data-href="https://decoy.example">H</a>)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(screened_links(c.html), c.links) << c.name;
}

// Covers large input from several sides: many anchors without an end, tags that never finish, one
// huge tag, and many well-formed links. There is no explicit time limit; a scan that is not linear
// would show as a test that takes far too long.
TEST(Screening, CraftedMegabyteBodiesEndWithTheRightAnswer) {
  // A mebibyte of unclosed anchors (each ended by the next) and of tags never ended: no anchor
  // may rescan what the others scanned (the scan is linear; a backtracking expression takes
  // minutes here).
  std::string unclosed;
  // Counted while building instead of computed, so the expected number of links follows the
  // string. One copy is 29 bytes, so 36158 copies are needed to reach 1048576 bytes.
  std::size_t anchors = 0;
  for (; unclosed.size() < (1u << 20); ++anchors) unclosed += R"(<a href="https://x.example/">)";
  const auto links = screened_links(unclosed);
  // Each anchor is ended by the next and the last one by the end of the text, so none may be lost
  // or merged.
  EXPECT_EQ(links.size(), anchors);
  // The text must stop at the next anchor; otherwise an early link would take in whatever follows
  // the later ones.
  EXPECT_TRUE(std::ranges::all_of(links, [](const ScreenedLink& l) { return l.text.empty(); }));
  std::string untargeted;
  while (untargeted.size() < (1u << 20)) untargeted += "<a <a href=x ";
  // The string holds no closing angle bracket, so the first tag is still open when the input ends,
  // and an unfinished tag produces no anchor even though it has an href.
  EXPECT_TRUE(screened_links(untargeted).empty());
  // One tag of a mebibyte: its first href is the target, and nothing follows it.
  std::string runs;
  while (runs.size() < (1u << 20)) runs += "<a href=href=";
  // An unquoted value runs to the next blank, so the first href takes "href=<a" as its value. The
  // later href attributes belong to the same tag and are repeats, which do not replace the first.
  EXPECT_EQ(screened_links(runs + ">"), (std::vector<ScreenedLink>{{"", "href=<a"}}));
  // At 34 bytes per link this is about 3.4 million bytes, and the count below demands that the
  // parse limits cut off none of them.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += R"(<a href="https://x.example/">x</a>)";
  EXPECT_EQ(screened_links(many).size(), 100000u);

  store::Message m;
  m.id = "big";
  m.fromAddress = "a@shop.example";
  m.subject = "Hello";
  // Puts the code behind a mebibyte of markup and leaves bodyText unset, so the HTML is the only
  // place it can be found.
  m.bodyHTML = unclosed + "<p>Your code: 482913</p>";
  m.isBodyLoaded = true;
  // Asks only for hides(), not for a certain finding: a rule that gives up on such a text is
  // reported as a sign-in code as well, and both outcomes keep the message hidden.
  EXPECT_TRUE(judge_message(m, WrittenToDomains{}).hides());
}

// The bytes go into sender, display name, subject and body at once, because each of these may be
// read by a different rule. The requirement is an answer without a crash, and that the answer is
// to hide.
TEST(Screening, InvalidUtf8AndControlsAreJudgedWithoutHarm) {
  store::Message m;
  m.id = "bytes";
  m.fromAddress = "a@\xff\xfe.example";
  // The first byte of a two-byte UTF-8 sequence with nothing after it, so a decoder that trusts
  // the lead byte would read past the end.
  m.fromName = "\xc3";
  m.subject = std::string("\x80\x81 code", 7);
  // The length is given because the text contains a zero byte: without it the string would end
  // after 19 bytes, at the line break, and the zero and the control byte after it would never be
  // tested.
  m.bodyText = std::string("Your code:\xff 482913\n\0\x01", 21);
  m.isBodyLoaded = true;
  const auto j = judge_message(m, WrittenToDomains{});
  EXPECT_TRUE(j.hides());
}

// A message with nothing to hide ("m1"), and the same with a sign-in code ("m2").
store::Message harmless_message() {
  store::Message m;
  m.id = "m1";
  m.fromAddress = "a@shop.example";
  m.subject = "Lunch";
  m.bodyText = "See you at noon.";
  m.isBodyLoaded = true;
  return m;
}

store::Message code_message() {
  store::Message m = harmless_message();
  // A separate id is essential: the memo is keyed by id alone, so with "m1" the verdict of the
  // harmless message would be reused for this one.
  m.id = "m2";
  m.bodyText = "Your code: 482913";
  return m;
}

// The calls share one memo, and the later expectations hold only because of what the earlier calls
// left in it. Reordering them changes what is tested.
TEST(Screening, ConversationVerdictFollowsItsMessagesAndTheMemo) {
  ScreeningMemo memo;
  const WrittenToDomains none;
  store::Message harmless = harmless_message();
  store::Message code = code_message();
  store::Message waiting = harmless;
  waiting.id = "m3";
  // The text goes together with the flag, so the message looks like one whose body has not
  // arrived, and its verdict cannot be reached from a leftover text.
  waiting.bodyText.reset();
  waiting.isBodyLoaded = false;

  EXPECT_EQ(screen_messages(std::vector<store::Message>{}, memo, none), ScreenVerdict::show);
  EXPECT_EQ(screen_messages(std::vector{harmless}, memo, none), ScreenVerdict::show);
  // The harmless message is answered from the memo by now; the waiting one after it turns show
  // into undecided.
  EXPECT_EQ(screen_messages(std::vector{harmless, waiting}, memo, none), ScreenVerdict::undecided);
  // The waiting message comes first on purpose: it must not end the loop, since a later message
  // that hides outweighs undecided.
  EXPECT_EQ(screen_messages(std::vector{waiting, code}, memo, none), ScreenVerdict::hide);
  EXPECT_FALSE(memo.hidden.contains("m3"));  // nothing kept for a message without body

  // Judged once: a changed message keeps its first verdict.
  code.bodyText = "Nothing secret any more.";
  EXPECT_EQ(screen_messages(std::vector{code}, memo, none), ScreenVerdict::hide);
  harmless.bodyText = "Your code: 111222";
  // The reverse of the step above: the text now carries a code, yet the verdict remembered for
  // "m1" is still show.
  EXPECT_EQ(screen_messages(std::vector{harmless}, memo, none), ScreenVerdict::show);
}

// A verdict kept in the store is reached without the written-to domains; a later process adds
// the look-alike rule from the domains of its own moment, reading only the sender address. For
// every case, whatever domains the verdict was kept under, that gives what judging the whole
// message afresh gives.
TEST(Screening, AKeptVerdictCompletedLaterAgreesWithAFreshJudgement) {
  const WrittenToDomains none;
  // Pointers, because the sets are told apart by address when the label is built. Running both
  // loops over the pair gives the four combinations of domains at keeping time and at reading
  // time.
  const std::array<const WrittenToDomains*, 2> domains{&none, &written_to_acme()};
  for (const Row& r : judged_rows()) {
    const store::Message m = message_of(r);
    store::Message key;  // what the later request reads of a message with a kept verdict
    key.id = m.id;
    key.fromAddress = m.fromAddress;
    // Marked as loaded although there is no body: messages_to_judge lists only loaded messages, so
    // the check for an empty list would prove nothing if this were false.
    key.isBodyLoaded = true;
    for (const WrittenToDomains* then : domains)
      for (const WrittenToDomains* now : domains) {
        const std::string label = std::string(r.name) + (then == &none ? ", kept without" : ", kept with") +
                                  (now == &none ? ", read without" : ", read with");
        // Empty for each combination, so that the message is really judged and handed back; a memo
        // that already knew it would leave judged empty.
        ScreeningMemo first;
        const std::vector<store::Message> read{m};
        std::vector<store::ScreeningVerdict> judged;
        const ScreenVerdict at_first = screen_messages(read, first, *then, nullptr, &judged);
        // ASSERT rather than EXPECT because the next lines index the first element. On failure it
        // ends the whole test, remaining rows included.
        ASSERT_EQ(judged.size(), 1u) << label;
        EXPECT_EQ(judged[0].message->id, m.id) << label;
        EXPECT_EQ(at_first == ScreenVerdict::hide, judge_message(m, *then).hides()) << label;

        const KeptVerdicts kept{{m.id, judged[0].hides}};
        // Two memos, since both calls below use the same message id: with one, the second call
        // would repeat the first answer and the comparison would always succeed.
        ScreeningMemo later, fresh;
        const auto needs = messages_to_judge(std::vector{key}, later, &kept);
        EXPECT_TRUE(needs.ids.empty()) << label;
        // A kept verdict that hides is final and needs no domains. One that doesn't hide is only
        // half an answer, as the look-alike rule may still hide the message, so the domains are
        // asked for.
        EXPECT_EQ(needs.written_to, !judged[0].hides) << label;
        std::vector<store::ScreeningVerdict> again;
        // The left side sees only id and sender plus the kept verdict, the right side the full
        // message. Both use the domains of now; those of then must leave no trace in the result.
        EXPECT_EQ(screen_messages(std::vector{key}, later, *now, &kept, &again),
                  screen_messages(std::vector{m}, fresh, *now))
            << label;
        // Nothing handed back means the kept verdict was used and the message without text was not
        // judged in its place.
        EXPECT_TRUE(again.empty()) << label;
      }
  }
}

// The memo stays in front of the kept verdicts, and a message without a kept verdict is judged
// (and handed back to be kept) as before.
TEST(Screening, TheMemoComesBeforeKeptVerdictsAndTheRestIsJudged) {
  const WrittenToDomains none;
  const store::Message harmless = harmless_message();
  const store::Message code = code_message();

  ScreeningMemo memo;
  // Contradicts the harmless text of "m1" on purpose, so a hidden "m1" can only come from the kept
  // verdict and not from judging it.
  const KeptVerdicts kept{{"m1", true}};
  const std::vector<store::Message> read{harmless, code};
  // Used by both halves of the test. It must still be empty after the first, or the count of 1 in
  // the second would be wrong.
  std::vector<store::ScreeningVerdict> judged;
  // m1 kept as hiding: hidden without judging anything, m2 never reached.
  EXPECT_EQ(messages_to_judge(read, memo, &kept).ids, std::vector<std::string>{});
  EXPECT_EQ(screen_messages(read, memo, none, &kept, &judged), ScreenVerdict::hide);
  EXPECT_TRUE(judged.empty());
  // A kept verdict, once used, enters the memo like a fresh one, so later requests of the process
  // are answered without the store's verdict.
  EXPECT_TRUE(memo.hidden.at("m1"));
  // Remembered as shown in the process: the memo wins over a kept verdict.
  ScreeningMemo shown;
  // Set directly to the opposite of the kept verdict, so the result tells which of the two was
  // asked first.
  shown.hidden.emplace("m1", false);
  // With "m1" settled as shown, the walk goes on to "m2", which neither the memo nor the kept
  // verdicts know, so it is the one message whose body is needed.
  EXPECT_EQ(messages_to_judge(read, shown, &kept).ids, std::vector<std::string>{"m2"});
  EXPECT_EQ(screen_messages(read, shown, none, &kept, &judged), ScreenVerdict::hide);
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].message->id, "m2");
  // The code in the text hides this message without any written-to domains, so this is the value a
  // caller can keep in the store.
  EXPECT_TRUE(judged[0].hides);
}

}  // namespace
}  // namespace qm::mcp
