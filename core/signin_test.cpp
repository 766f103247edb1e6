/*
 * Checks how a message's subject, date and parts become plain text, preview, sign-in code and
 * link, mostly by tables of input and expected result run through derive_body_fields,
 * detect_sign_in_code and find_magic_link. An empty expected value demands that nothing is found,
 * so a false hit fails just as a miss does. The fast context tests are also held against slower,
 * plainer readings of the same rules, on random text or on awkward spellings. The remaining tests
 * pin the stored JSON, the displayed form and the behaviour on arbitrary bytes. The tests share
 * nothing but read-only data and helpers, so they can run in any order.
 */
#include "core/signin.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

// Expected expiries are written as offsets from this instant: "Valid for 10 minutes" is 600'000 in
// a table and 1700000600000 in the JSON.
constexpr std::int64_t date_ms = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// The stored JSON of a code found in a message dated `date_ms`.
std::string code_json(const std::string& code, std::optional<std::int64_t> expires_after_ms) {
  // Spelled out by hand instead of calling to_json, so a change in field order, spacing or the
  // numeric form of the expiry shows up as a failure. The code is pasted in without escaping, so
  // pass only codes that need none.
  return "{\"code\":\"" + code + "\",\"expiresAt\":" +
         (expires_after_ms ? std::to_string(date_ms + *expires_after_ms) : std::string("null")) + "}";
}

// Rows are filled by position, and an empty pair of braces means nullopt, whose meaning depends on
// the column. As a part it means the message lacks that part, as a code or link it demands that
// none is found, and as body text or snippet it leaves the value unchecked.
struct Message {
  // Printed with each failed check, since the loop reports the same source line for whichever row
  // went wrong.
  const char* name;
  std::string subject;
  // When this is present it is used in preference to the HTML part for the body text, so rows
  // about HTML rendering leave it empty.
  std::optional<std::string> text;
  std::optional<std::string> html;
  // Compared as a whole string, so a row fails on a wrong expiry as well as on a wrong code.
  std::optional<std::string> code_json;  // expected signInCode
  std::optional<std::string> link;       // expected magicLink
  std::optional<std::string> body_text;  // checked when given
  std::optional<std::string> snippet;    // checked when given
};

// Each piece has a visible effect in the "magic link" row. The title and style contents must not
// reach the body text, "&amp;amp;" in the address must come back as a plain "&amp;", "&amp;rsquo;"
// must become U+2019, and the greeting "Hi," must be passed over in the snippet.
const std::string acme_sign_in_html =
    "<html><head><title>Sign in</title><style>a{color:red}</style></head><body><p>Hi,</p>"
    "<p>Click the button below to sign in. This link expires in 24 hours.</p>"
    "<p><a class=\"btn\" href=\"https://acme.example.com/magic?token=abc&amp;u=42\" target=\"_blank\">Sign in to "
    "Acme</a></p><p>If you didn&rsquo;t request this, ignore this email.</p></body></html>";

// Several rows come in pairs that differ in one respect. In "OTP for txn of INR 1,499.00 is
// 902154" 28 characters lie between the code word and the number, within the limit of 35; with the
// shop and the card written in between there are 64, and nothing is found. Likewise "Enter 774411"
// is too weak in a message about a payment, while "774411 is your verification code" is enough.
const std::vector<Message>& realistic_messages() {
  // Built on the first call, which comes from a test body and so after the namespace-scope HTML
  // string it copies has been constructed. Making this table a namespace-scope object placed above
  // that string would copy it too early.
  static const std::vector<Message> messages = {
      // Bank one-time codes, including Indian bank SMS-style mails.
      {"bank OTP with amount and card ending", "OTP for transaction",
       "Dear Customer, 482913 is the OTP for your transaction of INR 2,500.00 at AMAZON on HDFC Bank card ending "
       "4321. Valid for 10 minutes. Do not share it with anyone.",
       {}, code_json("482913", 600'000), {}, {}, {}},
      {"OTP then a transaction phrase within reach", "Transaction OTP",
       "Your OTP for txn of INR 1,499.00 is 902154 on SBI card XX7788. Valid for 5 mins. Do not share. If not you, "
       "call 1800112211.",
       {}, code_json("902154", 300'000), {}, {}, {}},
      {"money message with the code word too far away", "Transaction OTP",
       "OTP for txn of INR 1,499.00 at Flipkart on your SBI card XX7788 is 90215. Valid for 5 mins.", {}, {}, {}, {},
       {}},
      {"debit alert: a/c, masked digits, amounts, UPI ref", "Alert: A/c XX4521 debited",
       "Rs.1,250.00 debited from A/c XX4521 on 05-03-24 to VPA shop@upi (UPI Ref No 412345678901). Not you? Call "
       "18002586161 to block. Never share your OTP or PIN with anyone.",
       {}, {}, {}, {}, {}},
      {"bank: a number after enter is not enough", "Verify payment", "Enter 774411 to approve the payment of Rs 500.",
       {}, {}, {}, {}, {}},
      {"bank: is-your-code after the number is", "Verify payment",
       "774411 is your verification code for the payment of Rs 500.", {}, code_json("774411", {}), {}, {}, {}},
      // Two-factor mails.
      {"two-factor, 3+3 digits with a blank", "[GitHub] Please verify your device",
       "Hey octocat!\n\nA sign in attempt requires further verification because we did not recognize your device. "
       "To complete the sign in, enter the verification code on the unrecognized device.\n\nDevice: Firefox on "
       "Windows\nVerification code: 582 104\n\nIf you did not attempt to sign in to your account, your password may "
       "be compromised.",
       {}, code_json("582 104", {}), {}, {}, {}},
      {"security code on its own line after a label", "Microsoft account security code",
       "Please use the following security code for the Microsoft account jo***@example.com.\n\nSecurity code: "
       "7291\n\nIf you don't recognize the Microsoft account jo***@example.com, you can click here to remove your "
       "email address from that account.\n\nThanks,\nThe Microsoft account team",
       {}, code_json("7291", {}), {}, {}, {}},
      {"code in the subject", "123456 is your Instagram code",
       "Hi jane,\n\nSomeone tried to log in to your Instagram account. If this was you, please use the code above.",
       {}, code_json("123456", {}), {}, {}, {}},
      {"digits after a hyphen are never a code", "Your Google verification code",
       "G-493021 is your Google verification code.", {}, {}, {}, {}, {}},
      {"expiry in minutes, code alone on its line", "Your Acme verification code",
       "Your verification code is:\n\n  918273\n\nThis code expires in 15 minutes.", {}, code_json("918273", 900'000),
       {}, {}, "Your verification code is:"},
      {"expiry in hours, after enter", "Sign-in request", "Enter 4826 on the sign-in page. The code is valid for 2 hours.",
       {}, code_json("4826", 7'200'000), {}, {}, {}},
      {"letters and digits", "Your login code", "Your one-time login code:\n\nQ7XK2M\n\nIt expires in 10 mins.", {},
       code_json("Q7XK2M", 600'000), {}, {}, {}},
      {"HTML only: code in a table", "Your security code", {},
       "<table><tr><td>Your security code is</td></tr><tr><td><b>305 118</b></td></tr></table>"
       "<p>It expires in 5 minutes.</p>",
       code_json("305 118", 300'000), {}, "Your security code is\n\n305 118\n\nIt expires in 5 minutes.", {}},
      // Sign-in links in HTML.
      {"magic link", "Sign in to Acme", {}, acme_sign_in_html, {}, "https://acme.example.com/magic?token=abc&u=42",
       "Hi,\n\nClick the button below to sign in. This link expires in 24 hours.\n\nSign in to Acme\n\nIf you "
       "didn\u2019t request this, ignore this email.",
       "Click the button below to sign in. This link expires in 24 hours."},
      {"link: the first anchor naming a sign-in", "Your login link", {},
       "<p><a href=\"https://app.example/help\">Help center</a></p>"
       "<p><a href=\"https://app.example/auth?t=Zx9&amp;r=%2F\">Log in to App</a></p>",
       {}, "https://app.example/auth?t=Zx9&r=%2F", "Help center\n\nLog in to App", {}},
      {"link: href with a blank skipped, single quotes and http ignored", "Magic link", {},
       "<a href=\"https://bad.example/a b\">Sign in</a> <a href='https://single.example/'>Sign in</a> "
       "<a href=\"http://plain.example/\">Sign in</a> <A HREF = \"https://good.example/x\">SIGN IN</A>",
       {}, "https://good.example/x", {}, {}},
      {"link: the anchor's own href, never one written inside another attribute", "Sign in to Acme", {},
       "<a href=\"https://acme.example/m?t=1\" data-x='href=\"https://decoy.example/\"'>Sign in</a> "
       "<a data-href=\"https://decoy.example/\" href='https://acme.example/m?t=2'>Sign in</a>",
       {}, "https://acme.example/m?t=1", {}, {}},
      {"link: a decoy before a single-quoted href is no link", "Sign in to Acme", {},
       "<a data-href=\"https://decoy.example/\" href='https://acme.example/m?t=2'>Sign in</a>", {}, {}, {}, {}},
      {"link: subject with link inside a longer word", "Relinking your account", {},
       "<a href=\"https://r.example/go\">Log in</a>", {}, "https://r.example/go", {}, {}},
      {"link: the word link in the label is not enough", "Your link", {},
       "<a href=\"https://r.example/go\">Open link</a>", {}, {}, {}, {}},
      {"link: subject without sign-in words", "Weekly digest", {}, "<a href=\"https://r.example/go\">Log in</a>", {},
       {}, {}, {}},
      {"link: no HTML part, no link", "Your magic link", "Sign in: https://x.example/login", {}, {}, {}, {}, {}},
      {"code and link together", "Sign in to Foo", {},
       "<p>Your code is 661204</p><p><a href=\"https://foo.example/l?c=661204\">Sign in</a></p>",
       code_json("661204", {}), "https://foo.example/l?c=661204", "Your code is 661204\n\nSign in", {}},
      // Parcel notices, invoices, promotions.
      {"parcel: order number, street address, ZIP, dates and times", "Your package is out for delivery",
       "Your order #4417 is out for delivery.\nShip to:\nJane Doe\n1200 Market Street\nSan Francisco, CA 94103\n"
       "Tracking code: 1Z999AA10123456784\nEstimated delivery: 03/14/2024 by 8:00 PM",
       {}, {}, {}, {}, {}},
      {"invoice: amounts, dates, account number", "Invoice INV-2024-0042 from Acme Hosting",
       "Hello,\n\nYour invoice INV-2024-0042 dated 2024-03-01 for $129.99 is now available. Payment is due by March "
       "15, 2024.\n\nAmount due: 129.99 USD\nAccount number: 55012345\n\nLog in to your dashboard to pay.",
       {}, {}, {}, {}, "Your invoice INV-2024-0042 dated 2024-03-01 for $129.99 is now available. Payment is due by "
                       "March 15, 2024."},
      {"promotion with a code", "Spring sale: 20% off everything",
       "Use code SPRING24 at checkout for 20% off. Offer ends 31 March. Order now at www.shop.example!", {}, {}, {}, {},
       {}},
      {"promotion words with a strong code word", "Verify your email to get 10% off",
       "Your verification code is 556677.", {}, code_json("556677", {}), {}, {}, {}},
      {"newsletter footer is not searched", "Your verification digest",
       "Top stories this week.\nRead more online.\nSee you next week.\nThe Team\n\nACME Media\n500 Howard St\n"
       "Unsubscribe or update your preferences\n284756",
       {}, {}, {}, {}, {}},
  };
  return messages;
}

// Runs each row through the whole derivation, so the steps are tested together: rendering HTML to
// text, the code search over the result, and the link search over the markup.
TEST(DeriveBodyFields, RealisticMessages) {
  for (const auto& m : realistic_messages()) {
    const auto fields = derive_body_fields(m.subject, date_ms, m.text, m.html);
    // The fields are read through the pointer below, so a failed derivation has to end the test
    // here; the EXPECT checks after it let the remaining rows run.
    ASSERT_TRUE(fields) << m.name;
    // Both sides are optionals: nullopt equals only nullopt, so a row without an expected code
    // fails if one is reported.
    EXPECT_EQ(fields->signInCode, m.code_json) << m.name;
    EXPECT_EQ(fields->magicLink, m.link) << m.name;
    // Rendered text is pinned in just a few rows, which keeps the others independent of how blank
    // lines and cells are laid out.
    if (m.body_text) {
      EXPECT_EQ(fields->bodyText, *m.body_text) << m.name;
    }
    if (m.snippet) {
      EXPECT_EQ(fields->snippet, *m.snippet) << m.name;
    }
  }
}

// With both parts given, the HTML must leave no trace in the body text. With neither, the
// derivation still succeeds and yields empty strings, so a message without a body is not an error.
TEST(DeriveBodyFields, PlainTextWinsOverHtml) {
  const auto fields = derive_body_fields("s", date_ms, std::string("plain\n\n"), std::string("<p>html</p>"));
  ASSERT_TRUE(fields);
  // The two trailing line feeds have to survive. Text made from HTML is laid out anew, but a plain
  // part is stored as it came.
  EXPECT_EQ(fields->bodyText, "plain\n\n");  // unchanged, not tidied
  const auto none = derive_body_fields("s", date_ms, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bodyText, "");
  EXPECT_EQ(none->snippet, "");
}

// The date is the one input that can make the derivation fail, even when no code is there to need
// an expiry.
TEST(DeriveBodyFields, DateRange) {
  // Both limits are themselves valid, and so are the epoch and the millisecond before it, so
  // neither zero nor a negative date may be taken for a missing one.
  for (std::int64_t ok : {Instant::min_ms, Instant::max_ms, std::int64_t{0}, std::int64_t{-1}})
    EXPECT_TRUE(derive_body_fields("s", ok, std::nullopt, std::nullopt)) << ok;
  // One step past each limit catches a comparison that is off by one. The 64-bit extremes catch
  // arithmetic that overflows before the range is checked.
  for (std::int64_t bad : {Instant::max_ms + 1, Instant::min_ms - 1, INT64_MAX, INT64_MIN}) {
    // The body holds a plain code, so the call has to fail although there is something to find; no
    // partly filled result may come back.
    const auto fields = derive_body_fields("Your code", bad, std::string("Your code is 123456"), std::nullopt);
    ASSERT_FALSE(fields) << bad;
    // The message must be the time library's own, unaltered, because the store adds its wrapping
    // later.
    EXPECT_EQ(fields.error(), instant_from_ms(bad).error());
    // The rejected number has to appear in the text, so that a report of the error tells which
    // date was at fault.
    EXPECT_NE(fields.error().find(std::to_string(bad)), std::string::npos) << fields.error();
  }
}

// --- Code detection edge cases, one message each: subject, text, expected code JSON. ---

struct CodeCase {
  // Streamed into the failure message to identify the row.
  const char* name;
  // Searched together with the text, so "Your code" here can supply the code word that the text
  // lacks.
  std::string subject;
  std::string text;
  // Left empty when no code may be reported. Otherwise it is the full stored JSON, expiry
  // included.
  std::optional<std::string> code_json;
  // No row below sets it, so each expiry in the table counts from date_ms.
  std::int64_t date = date_ms;
};

// Goes through the shapes a number can take and the contexts that rule it out, mostly one per row.
// "Your verification code: 2024" is refused as a year while 1899 is accepted, and "123-456" keeps
// its hyphen while "123-456-789" is no code at all.
TEST(DetectSignInCode, EdgeCases) {
  // Many rows use the subject "Your code", so a code word is present and the refusal must come
  // from the number's own shape or neighbours. In "Code 555111 expires in 10 minutes. Links expire
  // in 2 hours." the first phrase decides: 10 x 60 x 1000 gives 600'000, not the 7'200'000 of the
  // second.
  const CodeCase cases[] = {
      {"pin and password are no code words", "Your PIN", "Your PIN is 4821. Keep your password safe.", {}},
      {"use code without a strong word", "Welcome", "Use code 123456 today.", {}},
      {"% off without a strong word", "Your code", "Code 123456 gives 10% OFF.", {}},
      {"promotion substring inside a word", "Your code", "Wholesale code 123456", {}},
      {"year is never a code", "Your verification code", "Your verification code: 2024", {}},
      {"other four digits are", "Your verification code", "Your verification code: 1899", code_json("1899", {})},
      {"nine digits", "Your code", "Your code: 123456789", {}},
      {"digits after small letters", "Your code", "Your code: abc123456", {}},
      {"capitals and digits after the digit search", "Your code", "Your code: A123456", code_json("A123456", {})},
      {"letters only or small letters", "Your verification code", "ABCDEFG\n\nAbc1234x", {}},
      {"time of day", "Your code", "Your code expires at 10:45", {}},
      {"thousands comma", "Your code", "Your code: 12,345", {}},
      {"decimal point", "Your code", "Your code: 1234.56", {}},
      {"currency sign", "Your code", "Your code: $123456", {}},
      {"hash", "Your code", "Your code: #123456", {}},
      {"star", "Your code", "Your code: *123456", {}},
      {"date with slashes", "Your code", "Your code: 12/25/2023", {}},
      {"3+3 with a hyphen keeps the separator", "Your code", "Your code is 123-456", code_json("123-456", {})},
      {"3+3 followed by a number is not one", "Your code", "Your code is 123-456-789", {}},
      {"digits followed by letters are scanned", "Your code", "Your code: 123456abc", code_json("123456", {})},
      {"rank 0 beats an earlier rank 1", "Your code", "Enter 111222 here.\nYour code is 333444",
       code_json("333444", {})},
      {"first of two rank 0", "Your code", "Code: 123123\nOr code: 456456", code_json("123123", {})},
      {"sentence end between word and number", "Your code", "Your code. 246810 was sent", {}},
      {"number continuing a longer one", "Your verification code", "Call 020 7946 0958", {}},
      {"alone after a line ending in code", "Hello", "Here is your code\r\n\r\n  482910  \r\n",
       code_json("482910", {})},
      {"alone without a code line above", "Your code", "Here is the number\n\n482910", {}},
      {"alone with a strong word anywhere", "Sign-in", "Hello\n\n482910!", code_json("482910", {})},
      {"city, state and ZIP", "Your verification code", "Springfield, IL 62704", {}},
      {"five digits elsewhere", "Your verification code", "Your verification code\n62704", code_json("62704", {})},
      {"house number before a street", "Your verification code", "Your verification code 1600 Pennsylvania Ave", {}},
      {"order number", "Verify your order", "Order no. 482913 has shipped", {}},
      {"suite number", "Verify", "Suite 4821\n\nVerify your address", {}},
      {"only the first expiry phrase", "Your code",
       "Code 555111 expires in 10 minutes. Links expire in 2 hours.", code_json("555111", 600'000)},
      {"expiry phrase with other digits", "Your verification code",
       "Your verification code is 123456. Valid for \u0661\u0660 minutes.", code_json("123456", {})},
  };
  for (const auto& c : cases) {
    // The search takes an Instant and not milliseconds, so the conversion and its possible failure
    // are dealt with before the call.
    const auto at = instant_from_ms(c.date);
    ASSERT_TRUE(at);
    const auto code = detect_sign_in_code(c.subject, c.text, *at);
    // Turning the result into an optional of its JSON lets one comparison cover three things:
    // whether a code was found, which one, and when it expires.
    EXPECT_EQ(code ? std::optional(code->to_json()) : std::nullopt, c.code_json) << c.name;
  }
}

// Bodies with many numbers before or after the code: numbers that can't rank below the best
// so far are passed over without the costly context tests, and every other one is scored,
// so the answer is the one every candidate would give.
TEST(DetectSignInCode, ManyNumbersBesideTheCode) {
  // Builds the dense filler. "a 12345 " is 8 bytes, so 128 x 1024 copies make exactly 1 MiB on a
  // single line.
  const auto repeat = [](std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
  };
  // Writes consecutive numbers, each alone on its line. Starting at 100000 with a count of 300
  // gives 100000 to 100299, all six digits long and so shaped like real codes.
  const auto numbered_lines = [](int first, int count) {
    std::string text;
    for (int n = first; n < first + count; ++n) text += std::to_string(n) + "\n";
    return text;
  };
  // The weaker way of naming a code: the number stands alone and the nearest non-blank line above
  // it ends in "code".
  const std::string code_first = "Here is your code\n\n482913\n\n";
  // The stronger way: the code word stands before the number in the same sentence. It must beat a
  // number that merely stands alone under a code line, whichever of them comes first.
  const std::string code_last = "Your code is 482913.";
  struct Case {
    const char* name;
    const char* subject;
    std::string text;
    std::optional<std::string> code_json;
  };
  // The order of filler and code varies because the search may skip a number only once it holds a
  // candidate at least as strong. With the subject "Your code" and nothing but numbered lines the
  // answer is 100000, since the subject is the line above the first number. In the "code. 12345 "
  // rows the full stop parts each word from the number after it, so none of the filler counts.
  const Case cases[] = {
      {"code alone on its line before 1 MiB of numbers", "Your code", code_first + repeat("a 12345 ", 128 * 1024),
       code_json("482913", {})},
      {"code after dense numbers on one line", "Your code",
       repeat("a 12345 ", 1024) + "\n" + code_first, code_json("482913", {})},
      {"code after numbers alone on their lines", "Your code", numbered_lines(100000, 300) + code_last,
       code_json("482913", {})},
      {"numbers alone on lines under a plain subject", "Hello", numbered_lines(100000, 300) + code_last,
       code_json("482913", {})},
      {"code after lines of quantities", "Your code", repeat("Item 1000 qty 1\n", 257) + code_last,
       code_json("482913", {})},
      {"the first number under a code line when none is stronger", "Your code", numbered_lines(100000, 300),
       code_json("100000", {})},
      {"rank 1 after many numbers keeps its place behind rank 0", "Hello",
       "Enter 111222 here.\n" + numbered_lines(100000, 300) + code_last, code_json("482913", {})},
      {"255 numbers named by code words", "Your code", repeat("code. 12345 ", 255) + "\n" + code_first,
       code_json("482913", {})},
      {"1,000 numbers named by code words", "Your code", repeat("code. 12345 ", 1000) + "\n" + code_first,
       code_json("482913", {})},
      {"capitals and digits after many numbers named by code words", "Your code",
       repeat("code. 12345 ", 1000) + "\nYour code: A1B2C3D", code_json("A1B2C3D", {})},
  };
  for (const auto& c : cases) {
    // The conversion is dereferenced without a check because date_ms is a fixed value well inside
    // the time range.
    const auto code = detect_sign_in_code(c.subject, c.text, *instant_from_ms(date_ms));
    EXPECT_EQ(code ? std::optional(code->to_json()) : std::nullopt, c.code_json) << c.name;
  }
}

// Numbers whose context starts like a code's ("is", "as", "the", "this", "pass", "pin" by
// them) are scored and ruled out; however many come before the code, they neither hide it nor
// let an earlier, weaker number win.
TEST(DetectSignInCode, ManyScoredNumbersBeforeTheCode) {
  // Repeats one whole line. Each copy sits on its own line, so its number is judged by the words
  // beside it and not by its neighbours.
  const auto lines = [](std::string_view line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text.append(line).append("\n");
    return text;
  };
  const std::string code_last = "Your code is 482913.";
  struct Case {
    const char* name;
    const char* subject;
    std::string text;
    std::optional<std::string> code_json;
  };
  // With 300 filler lines ahead of the code, a search that gave up after a set number of scored
  // candidates would miss it. Two rows also place a tempting number first, 7777 after "Enter" and
  // 5550001 alone on its line, and the later "Your code is 482913." must still win. The last two
  // rows show the other side: a code word without a number gives nothing, and a weak candidate is
  // taken when there is none better.
  const Case cases[] = {
      {"tickets that are closed", "Hello", lines("Ticket 1001 is closed.", 300) + code_last, code_json("482913", {})},
      {"gates as planned", "Hello", lines("Gate 1001 as planned.", 300) + code_last, code_json("482913", {})},
      {"the bus", "Hello", lines("Take the 1001 bus.", 300) + code_last, code_json("482913", {})},
      {"this room", "Hello", lines("Book this 1001 today.", 300) + code_last, code_json("482913", {})},
      {"passes printed", "Hello", lines("Passes 1001 were printed.", 300) + code_last, code_json("482913", {})},
      {"pins", "Hello", lines("Pins 1001 were sold.", 300) + code_last, code_json("482913", {})},
      {"a reference number with enter before it, then closed tickets", "Hello",
       "Enter 7777 as the ticket reference.\n" + lines("Ticket 1001 is closed.", 300) + code_last,
       code_json("482913", {})},
      {"a number alone on its line under a strong subject, then closed tickets", "Your sign-in",
       "Reference\n\n5550001\n\n" + lines("Ticket 1001 is closed.", 300) + code_last, code_json("482913", {})},
      {"closed tickets and no code: none", "Hello", lines("Ticket 1001 is closed.", 300) + "Your code follows.", {}},
      {"a rank 1 number after closed tickets still wins over none", "Hello",
       lines("Ticket 1001 is closed.", 300) + "Use 246810 for the code.", code_json("246810", {})},
  };
  for (const auto& c : cases) {
    const auto code = detect_sign_in_code(c.subject, c.text, *instant_from_ms(date_ms));
    EXPECT_EQ(code ? std::optional(code->to_json()) : std::nullopt, c.code_json) << c.name;
  }
}

// Code words in Spanish, Portuguese and Japanese name the number after them as the English
// ones do; Japanese writes them against the words around them.
TEST(DetectSignInCode, CodeWordsOfOtherLanguages) {
  // Full-width digits and letters are expected back as ASCII, so a code written with U+FF14 and
  // its like is reported as "482913". The closing rows keep the limits in place: an order number
  // is no code, and "Tu código. 482913" has a sentence end between word and number.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Tu c\u00f3digo es 482913", "482913"},
      {"Seu c\u00f3digo \u00e9 482913", "482913"},
      {"TU C\u00d3DIGO: 482913", "482913"},
      {"Tus c\u00f3digos: 482913", "482913"},
      {"Tu c\u00f3digo de verificaci\u00f3n es:\n\n482913", "482913"},
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9: 482913", "482913"},
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9\u306f482913\u3067\u3059\u3002", "482913"},
      {"\u30ed\u30b0\u30a4\u30f3\u306e\u78ba\u8a8d\u30b3\u30fc\u30c9\uff1a482913", "482913"},
      {"\u78ba\u8a8d\u30b3\u30fc\u30c9\n\n482913", "482913"},
      // Compounds that hold the code word, and Japanese words for one-time passwords, sign-in
      // codes and identity checks.
      {"Dein Best\u00e4tigungscode lautet 582013.", "582013"},
      {"Ihr Sicherheitscode ist 419203.", "419203"},
      {"Ihr Einmalkennwort lautet 482942", "482942"},
      {"\u30ef\u30f3\u30bf\u30a4\u30e0\u30d1\u30b9\u30ef\u30fc\u30c9 419203 \u3092\u5165\u529b\u3057\u3066\u304f\u3060\u3055\u3044", "419203"},
      {"\u672c\u4eba\u78ba\u8a8d\u306e\u305f\u3081\u306e\u30b3\u30fc\u30c9\u306f 662019 \u3067\u3059", "662019"},
      {"\u30b5\u30a4\u30f3\u30a4\u30f3\u30b3\u30fc\u30c9\uff1a881203", "881203"},
      // Full-width digits and letters, as Japanese mail writes them.
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9\uff1a\uff14\uff18\uff12\uff19\uff11\uff13", "482913"},
      {"\uff30\uff29\uff2e\u30b3\u30fc\u30c9\uff1a\uff13\uff10\uff15\uff17\uff17\uff12", "305772"},
      {"Ihr smsTAN lautet 482944", "482944"},
      {"Ihr Aktivierungscode: 482945", "482945"},
      // Still no code: no code word, or one whose number is a sentence away.
      {"Tu pedido 482913", {}},
      {"Tu c\u00f3digo. 482913 es tu pedido", {}},
      {"\u6ce8\u6587\u756a\u53f7 482913", {}},
  };
  for (const auto& [text, code] : cases) {
    // The subject "Hola" holds no code word, so whatever is found rests on the text alone.
    const auto found = detect_sign_in_code("Hola", text, *instant_from_ms(date_ms));
    // Only the code is compared here; expiry phrases have their own test.
    EXPECT_EQ(found ? std::optional(found->code) : std::nullopt, code) << text;
  }
}

// How long the code lasts, read in each of the five languages.
TEST(DetectSignInCode, ExpiryInEachLanguage) {
  // Offsets are in milliseconds after the message date: 10 minutes are 600'000, 30 minutes
  // 1'800'000 and 2 hours 7'200'000. The period may stand before or after the word for validity,
  // as in "10 Minuten gültig" and "Expira em 15 minutos". A text that names no period must give no
  // expiry, not a default one.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Your code is 482913. It expires in 10 minutes.", 600'000},
      {"Tu c\u00f3digo es 482913. Caduca en 10 minutos.", 600'000},
      {"Tu c\u00f3digo es 482913. V\u00e1lido durante 2 horas.", 7'200'000},
      {"Seu c\u00f3digo \u00e9 482913. Expira em 15 minutos.", 900'000},
      {"Dein Best\u00e4tigungscode lautet 482913. Er ist 10 Minuten g\u00fcltig.", 600'000},
      {"Ihr Sicherheitscode ist 482913. Er l\u00e4uft in 5 Minuten ab.", 300'000},
      {"Votre code est 482913. Il expire dans 10 minutes.", 600'000},
      {"Votre code est 482913. Valable 1 heure.", 3'600'000},
      {"Votre code est 482913. Il expirera dans 10 minutes.", 600'000},
      {"Dein Code lautet 482913. Er verf\u00e4llt in 10 Minuten.", 600'000},
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9\u306f 482913 \u3067\u3059\uff08\u6709\u52b9\u671f\u9650\uff1a10\u5206\uff09", 600'000},
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9\u306f 482913 \u3067\u3059\u300210\u5206\u9593\u6709\u52b9\u3067\u3059\u3002", 600'000},
      {"\u8a8d\u8a3c\u30b3\u30fc\u30c9\u306f 482913 \u3067\u3059\u3002\u6709\u52b9\u671f\u9650\u306f30\u5206\u3067\u3059\u3002", 1'800'000},
      {"Your code is 482913.", std::nullopt},
  };
  for (const auto& [text, after] : cases) {
    const auto found = detect_sign_in_code("Code", text, *instant_from_ms(date_ms));
    // A missing code would make the two reads below invalid, so the test stops here instead of
    // going on.
    ASSERT_TRUE(found) << text;
    EXPECT_EQ(found->code, "482913") << text;
    // Subtracting the message date turns the absolute expiry back into the duration the text
    // states.
    EXPECT_EQ(found->expiresAt ? std::optional(found->expiresAt->to_ms() - date_ms) : std::nullopt, after) << text;
  }
}

// Numbers that a code word's own sentence names as something else: a product, postal, client,
// member, order or booking number, points or a coupon, before the number or (in Japanese)
// after it, and a code word a Japanese sentence away. Beside them the real codes in the same
// languages, which must still be found.
TEST(DetectSignInCode, NumbersNamedAsSomethingElse) {
  // The hard rows hold a genuine code word that belongs to another kind of number, as in "Tu
  // código de socio, válido hasta mayo, es 482913", where the naming word is a clause away from
  // the number. Next to it "Tu código, válido 10 minutos, es 482913" must still be found, with 24
  // characters between word and number. The last rows put both kinds in one message: 48291 is
  // named as a product and refused, and the search has to go on to 582913.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Recibo de compra. Código de producto 48291.", {}},
      {"Código postal 28013", {}},
      {"Código do produto: 48291", {}},
      {"Tu código de reserva es 582913", {}},
      {"Código de cliente: 48291734. Código de pedido: 582913.", {}},
      {"Tu código de socio es 482913", {}},
      {"Seu código de cliente é 482913", {}},
      {"Your member code is 482913", {}},
      {"Product code 48291", {}},
      {"Introduce el c\u00f3digo promocional 482910 al pagar", {}},
      {"C\u00f3digo de rastreio 839201", {}},
      {"C\u00f3digo de barras 23790 50400", {}},
      {"Seu c\u00f3digo de desconto \u00e9 917263", {}},
      {"Dein Gutscheincode: 482910. Gutschein 482911", {}},
      {"Your gift card code is 6012 4481 9920.", {}},
      {"Parcel pickup code: 483921", {}},
      {"Votre code de parrainage est 662109.", {}},
      {"Your membership code, valid until May, is 482913.", {}},
      {"Tu c\u00f3digo de recogida en tienda es 3391.", {}},
      {"Votre code de retrait en magasin : 3391", {}},
      {"Your gift card redemption code: 55201123.", {}},
      {"Tu c\u00f3digo de invitaci\u00f3n es 558136.", {}},
      {"\u3054\u6ce8\u6587\u78ba\u8a8d\u756a\u53f7\u306f558126\u3067\u3059\u3002", {}},
      // Named at the code word, a clause before the number.
      {"Tu c\u00f3digo de socio, v\u00e1lido hasta mayo, es 482913", {}},
      {"Your member code, valid until May, is 482913", {}},
      {"Seu c\u00f3digo promocional, v\u00e1lido at\u00e9 maio, \u00e9 482913", {}},
      {"Tu c\u00f3digo, v\u00e1lido 10 minutos, es 482913", "482913"},
      {"Your code, valid for 10 minutes, is 482913", "482913"},
      {"ご注文の確認コードは下記ページでご確認ください。商品番号 48291", {}},
      {"確認コード付きの注文番号 48291734", {}},
      {"確認コードの入力方法が変わりました。ポイント 5821", {}},
      {"会員コード 48291734、確認コード 5821 のクーポン", {}},
      {"確認コード: 会員番号は48291734です。", {}},
      {"\u672c\u4eba\u78ba\u8a8d\u306e\u305f\u3081\u3001\u53d7\u4ed8\u756a\u53f7 482913 \u3092\u3054\u7528\u610f\u304f\u3060\u3055\u3044", {}},
      {"\u3054\u4e88\u7d04\u78ba\u8a8d\u756a\u53f7\uff1a482913", {}},
      // Only the ideographic full stop parts the code word from the number.
      {"確認コードの入力方法が変わりました。ご案内 5821", {}},
      // Real codes.
      {"Tu código es 482913", "482913"},
      {"Seu código é 482913", "482913"},
      {"認証コード: 482913", "482913"},
      {"確認コードは 482913 です", "482913"},
      {"確認コードは 482913 です。有効期限は10分です。", "482913"},
      {"Your verification code is 482913. Product code 48291.", "482913"},
      {"Código de producto 48291. Tu código de verificación es 582913", "582913"},
      {"会員コード 48291734、認証コード 582913", "582913"},
  };
  for (const auto& [text, code] : cases) {
    // With a neutral subject, a refusal can be put down to the words around the number itself.
    const auto found = detect_sign_in_code("Hola", text, *instant_from_ms(date_ms));
    EXPECT_EQ(found ? std::optional(found->code) : std::nullopt, code) << text;
  }
}

// The cheap test that passes over candidates must never pass over one the context tests
// accept: for one candidate in contexts written with long s, capitals, spaces outside ASCII
// and signs, the search gives the code exactly when scoring the candidate accepts it (the
// cases include rejected ones, so the check can't pass by accepting everything).
TEST(DetectSignInCode, PassesOverNoCandidateTheScoringAccepts) {
  // The number is the same throughout, so the outcome depends on the context alone. In the "input"
  // row the string literal is split after the control character because a hexadecimal escape takes
  // in every hex digit that follows; joined up, it would swallow the digits of the code.
  const std::string contexts[] = {
      "Your codeſ: 482913",
      "Your PAſſCODE is here 482913",
      "one-time paſſword\u00a0482913",
      "Your PIN\u2003482913",
      "OTP - 482913",
      "482913 iſ your code",
      "482913\u00a0\u00a0IS your code",
      "482913 \u2014 as the code",
      "482913_is your code",
      "Uſe\u00a0482913 to sign in, code follows",
      "PASTE THIS\t482913 where the code goes",
      "Type the\u2003\u2003482913 code",
      "input\x1c" "482913 code",
      "Code\n\n   482913  !",
      "Code word\n482913\u3002",
      "Your code is in 482913 the",
      "a codec 482913 x",
      "enter482913 code",
      "Codes 482913",
      "OTP_ 482913",
      "a decoder 482913",
      "Your pinned 482913",
      "code. 482913 x",
      "Tu C\u00d3DIGO\u00a0482913",
      "c\u00f3digos 482913",
      "unc\u00f3digo 482913",
      "\u8a8d\u8a3c\u30b3\u30fc\u30c9\u306f482913",
      "\u30b3\u30fc\u30c9\u306f482913",
  };
  for (const auto& context : contexts) {
    // A code word on a line of its own below passes the search's first gate.
    const std::string text = context + "\n(code)";
    // score_code_candidate works on one text, so subject and body are joined here with the subject
    // on a line of its own. "Hello" is neutral and gives the candidate no support from above.
    const std::string combined = "Hello\n" + text;
    // Offsets count bytes in the joined text. For "Codes 482913" the subject line takes 6 bytes
    // and the word with its blank another 6, so the candidate runs from 12 to 18, the end being
    // exclusive.
    const std::size_t start = combined.find("482913");
    // Holds a view of the joined text, which is declared before it in the same loop body and so
    // outlives it.
    const LineTable lines(combined);
    // Both message-wide flags are off, so acceptance has to come from the words and lines around
    // the number.
    const bool accepted = score_code_candidate(CodeCandidate{"482913", start, start + 6}, combined, lines,
                                               /*strong=*/false, /*bank=*/false)
                              .has_value();
    const auto code = detect_sign_in_code("Hello", text, *instant_from_ms(date_ms));
    // Checks both directions at once: an accepted candidate that the search skipped, and a refused
    // one that it reported.
    EXPECT_EQ(code.has_value(), accepted) << context;
    if (code) {
      // Guards against agreement by accident, where the search finds something but not the number
      // that was scored.
      EXPECT_EQ(code->code, "482913") << context;
    }
  }
}

// The message is dated one second before the latest valid time, so ten minutes more would end
// 599'000 ms past it. The expiry is dropped and the code kept, since an odd date shouldn't hide a
// code the reader needs.
TEST(DetectSignInCode, ExpiryOutsideTheRangeIsDropped) {
  const auto at = instant_from_ms(Instant::max_ms - 1000);
  ASSERT_TRUE(at);
  const auto code = detect_sign_in_code("Your code", "Your code is 123456. It expires in 10 minutes.", *at);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, "123456");
  EXPECT_FALSE(code->expiresAt);
}

TEST(NearCodeWord, Cases) {
  struct Case {
    std::string text;
    bool near;
  };
  // The limit of 35 characters counts from the end of the word: " is" and 32 blanks make 35 and
  // pass, while one more blank fails. A word that is cut off doesn't spoil a later one, so "code.
  // Enter the code " is near through its second "code". A full stop ends the sentence only when it
  // is last or white space follows, which is why "code.x " passes.
  const Case cases[] = {
      {"Your code ", true},
      {"code", true},
      {"Your code. ", false},
      {"Your code.", false},
      {"code.x ", true},
      {"code is" + std::string(33, ' '), false},  // 36 characters after the word
      {"code is" + std::string(32, ' '), true},
      {"OTP for txn of INR 500 on card ", true},
      {"pin\n", false},
      {"decoder ", false},
      {"one-time password: ", true},
      {"code. Enter the code ", true},
      {"code" + std::string(300, '-'), false},  // the word lies outside the last 256 bytes
      {"確認コードの入力方法が変わりました。", false},
      {"確認コードの入力。方法 ", false},
      {"確認コードは", true},
      {"確認コード.方法", true},  // a full stop before no white space ends no sentence
  };
  for (const auto& c : cases) EXPECT_EQ(near_code_word(c.text), c.near) << c.text;
}

// The code word test against a plain reading of its rule: every code word in the last 256
// bytes, each looked at for what follows it. Random soups of code words, sentence ends, line
// feeds, letters, long s and stray bytes, long enough to cross the 256 bytes.
TEST(NearCodeWord, AgreesWithLookingAtEveryWordOnRandomSoup) {
  // The slow reading used as the yardstick. It tries each code word in turn and says yes as soon
  // as one has nothing behind it that breaks the rule.
  const auto every_word = [](std::string_view text) {
    // Static, so the pattern is compiled once and not in each of the 20'000 rounds. The two
    // Japanese words stand outside the word-boundary group because they are written directly
    // against their neighbours, while "decoder" must not match "code".
    static const Regex words(
        R"re((?i)\b(?:codes?|c\x{f3}digos?|otp|passcode|pin|password|one-time password)\b|\x{8a8d}\x{8a3c}\x{30b3}\x{30fc}\x{30c9}|\x{78ba}\x{8a8d}\x{30b3}\x{30fc}\x{30c9})re");
    // The window is taken from the end of the text, so what follows a match in it always reaches
    // the place where the number would stand.
    const std::string_view window = tail_bytes(text, 256);
    bool counts = false;
    // Returning true from the callback moves on to the next code word. Returning false ends the
    // walk, which happens once a word has counted.
    words.for_each(window, [&](const RegexMatch& m) {
      const std::string_view rest = window.substr(m.end());
      // The distance is in characters, not bytes, so an "é" or a Japanese character uses up one of
      // the 35 like any ASCII letter.
      if (rest.find('\n') != std::string_view::npos || char_count(rest) > 35) return true;
      // The loop has no step of its own and relies on decode_utf8 to move `pos` forward, also over
      // the stray bytes among the pieces; otherwise it would never end.
      for (std::size_t pos = 0; pos < rest.size();) {
        const char32_t c = decode_utf8(rest, pos);
        // The ideographic full stop ends a sentence by itself, as Japanese text puts no blank
        // after it.
        if (c == 0x3002) return true;
        if (c != '.' && c != '!' && c != '?') continue;
        // Has to come before the look ahead, which would otherwise decode past the end of the
        // text.
        if (pos == rest.size()) return true;
        // A copy is moved, so the character looked at is still examined in its own turn. In
        // "code.. x" the first stop is followed by another stop and doesn't end the sentence, but
        // the second one does.
        std::size_t after = pos;
        if (is_white_space(decode_utf8(rest, after))) return true;
      }
      // Reached only when no line feed, excess length or sentence end was met after this word.
      counts = true;
      return false;
    });
    return counts;
  };
  // Single letters and "de" glue words together and so test the word boundaries. Two runs of
  // twenty letters exceed the 35 characters, and the long s must match as an "s". The lone bytes
  // are broken UTF-8 and check that both readings step over bad input alike.
  const std::vector<std::string> pieces = {
      "code", "CODES", "otp", "pin", "PaSsCoDe", "password", "one-time password", "pa\u017F\u017Fword",
      "c\u00f3digo", "C\u00d3DIGOS", "\u8a8d\u8a3c\u30b3\u30fc\u30c9", "\u78ba\u8a8d\u30b3\u30fc\u30c9",
      " ", "  ", ".", "!", "?", "\n", "\u00a0", "x", "de", "1", "_", "-", "\u00e9", "\u4e00", "\xFF", "\xE2\x82",
      "\xC5", "is your", "aaaaaaaaaaaaaaaaaaaa", "\u2003", "\u3002",
  };
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // turn the same generator into different texts, because the standard doesn't fix how the
  // distributions draw.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero gives the empty text, and the longer draws go past 256 bytes, where the window starts to
  // matter.
  std::uniform_int_distribution<int> length(0, 90);
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += pieces[pick(rng)];
    // Stops at the first difference and prints the text, which would be hard to rebuild from the
    // round number.
    ASSERT_EQ(near_code_word(text), every_word(text)) << "text: " << text;
  }
}

TEST(RestIsPunctuation, Cases) {
  struct Case {
    std::string text;
    bool punctuation;
  };
  // The division follows the Unicode categories. "@", "%" and "*" are punctuation, while "$", "+",
  // "&lt;", "=", "|" and "~" are symbols and so count as content after a number. White space
  // outside ASCII is passed over too, so in the last row it is the "x" after U+2028 that decides.
  const Case cases[] = {
      {"", true},        {" .!\t", true},     {"\u2014\u2026", true}, {"\u00AB\u00BB\u00BF", true},
      {"\u3001\u3010", true}, {"@_{}[]#%&*/", true}, {"\u00A0", true},      {"$", false},
      {"+", false},      {"<", false},        {"=", false},           {"|", false},
      {"~", false},      {"a", false},        {"1", false},           {"\u2028x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rest_is_punctuation(c.text), c.punctuation) << c.text;
}

// The context test before a candidate, against the same pattern matched forwards by the
// engine: tables of the words and signs, then random soups of its pieces.
const Regex& reject_before_forwards() {
  // The match has to reach the end of the text: a naming word or sign, a run of separators, then
  // at most one number word with its own separators. "A/c No. " fits as "A/c", a blank, "No" and
  // ". ", while "order no more " fails because "more" is left over. Brackets are allowed in the
  // first run of separators but not in the second.
  static const Regex re(
      R"re((?i)(?:\b(?:ending(?:\s+(?:in|with))?|ends\s+(?:in|with)|cards?|a/c|acct|accounts?|ref|reference|txn|transaction|utr|rrn|order|invoice|amount|rs|inr|usd|balance|phone|mobile|tel|call|suite|ste|unit|floor|room|box)\b|[$€£₹#*]|x{2,})[\s.:#()\-]*(?:(?:no|number|num|id)\b[\s.:#\-]*)?$)re");
  return re;
}

TEST(RejectBefore, Words) {
  const std::pair<std::string, bool> cases[] = {
      {"card ending in ", true},  {"ENDS WITH ", true},     {"A/c No. ", true},   {"Account number: ", true},
      {"Ref ID: ", true},         {"order #", true},        {"Rs.", true},        {"\u20B9 ", true},
      {"\u20AC", true},           {"xx", true},             {"XXXX-", true},      {"Call ", true},
      {"Room (", true},           {"Box ", true},           {"txn id-", true},    {"card\u017F ", true},
      {"Your code is ", false},   {"x", false},             {"preference ", false}, {"cards are ", false},
      {"order no more ", false},  {"#1 ", false},           {"", false},
  };
  for (const auto& [before, rejects] : cases) {
    EXPECT_EQ(matches_reject_before(before), rejects) << before;
    // The yardstick is checked against the same table, so the random comparison below doesn't rest
    // on a pattern that is itself untested.
    EXPECT_EQ(reject_before_forwards().search(before), rejects) << before;
  }
}

TEST(RejectBefore, AgreesWithTheForwardPatternOnRandomSoup) {
  // Number words and separators are mixed with letters, digits and "_", which turn a listed word
  // into part of a longer one. Some pieces are raw bytes: the long s, an "é", the first two bytes
  // of the euro sign and a byte that is never valid in UTF-8.
  const std::vector<std::string> pieces = {
      "ending", "ends", "in",  "with", "card", "s",   "a/c", "acct", "ref",  "reference", "no",    "number",
      "num",    "id",   "x",   "X",    "#",    "$",   "\u20AC", "*",  " ",    "\t",        ".",     ":",
      "(",      ")",    "-",   "a",    "1",    "_",   "\xC5\xBF", "\xC3\xA9", "\xE2\x82", "\xFF", "\xC2\x85", "order",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // The texts stay short, at most ten pieces, because the rule looks at the end; long soups would
  // rarely leave a listed word close enough to it.
  std::uniform_int_distribution<int> length(0, 10);
  for (int round = 0; round < 30'000; ++round) {
    std::string before;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) before += pieces[pick(rng)];
    // A difference means one of the two readings is wrong, and not necessarily the function; the
    // table above helps to tell which.
    ASSERT_EQ(matches_reject_before(before), reject_before_forwards().search(before)) << "before: " << before;
  }
}

// Covers both halves of reading: what to_json writes must come back equal, and text of another
// shape must be refused with the right kind of error.
TEST(SignInCode, ReadsBackStrictly) {
  // The last value lies before the epoch, where seconds and nanoseconds are both negative, so a
  // reader that splits milliseconds with the wrong sign would give a different Instant.
  for (const SignInCode& code : {SignInCode{"482913", Instant{1'700'000'600, 0}}, SignInCode{"123-456", std::nullopt},
                                 SignInCode{"1", Instant{-1, -500'000'000}}}) {
    const auto back = json::read_json<SignInCode>(code.to_json());
    // The error is read only when the check fails, which is the one case in which it exists.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, code);
  }
  // Fields may come in any order, and 5 milliseconds become 0 seconds and 5'000'000 nanoseconds.
  EXPECT_EQ(json::read_json<SignInCode>(R"({"expiresAt":5,"code":"1"})"), (SignInCode{"1", Instant{0, 5'000'000}}));
  // A missing "expiresAt" reads like null. A missing "code" is an error, as the first bad row
  // shows.
  EXPECT_EQ(json::read_json<SignInCode>(R"({"code":"1"})"), (SignInCode{"1", std::nullopt}));
  struct Bad {
    std::string text;
    json::ErrorKind kind;
  };
  // The kinds separate a wrong shape from a wrong value. A time written as text or as 1.5 has the
  // wrong type, while 253402207200001 is a proper integer that lies outside the time range.
  const Bad bad[] = {
      {R"({"expiresAt":null})", json::ErrorKind::missing_field},
      {R"({"code":"1","code":"2","expiresAt":null})", json::ErrorKind::duplicate_field},
      {R"({"code":"1","expiresAt":"2024-01-01T00:00:00Z"})", json::ErrorKind::invalid_type},
      {R"({"code":"1","expiresAt":1.5})", json::ErrorKind::invalid_type},
      {R"({"code":"1","expiresAt":253402207200001})", json::ErrorKind::invalid_value},
      {R"("123456")", json::ErrorKind::invalid_type},
  };
  for (const auto& b : bad) {
    const auto read = json::read_json<SignInCode>(b.text);
    // The error may be read only when there is no value, so this check has to come first.
    ASSERT_FALSE(read) << b.text;
    EXPECT_EQ(read.error().kind, b.kind) << b.text << ": " << read.error().message;
  }
  // The message has to name the number that was refused, not merely say that some value was out of
  // range.
  EXPECT_NE(json::read_json<SignInCode>(R"({"code":"1","expiresAt":253402207200001})").error().message.find(
                "253402207200001"),
            std::string::npos);
}

TEST(SignInCode, Json) {
  // Pins the exact bytes of the stored form: 1'700'000'600 seconds become 1700000600000
  // milliseconds, written as a number without quotes.
  EXPECT_EQ((SignInCode{"482913", Instant{1'700'000'600, 0}}.to_json()),
            R"({"code":"482913","expiresAt":1700000600000})");
  EXPECT_EQ((SignInCode{"Q7XK2M", std::nullopt}.to_json()), R"({"code":"Q7XK2M","expiresAt":null})");
  // Minus one second and minus 500'000'000 nanoseconds add up: -1000 and -500 give -1500.
  EXPECT_EQ((SignInCode{"1", Instant{-1, -500'000'000}}.to_json()), R"({"code":"1","expiresAt":-1500})");
  // Quote, backslash and the common control characters get their short escapes, other control
  // characters the four-digit form with lower-case hex. The slash, the "é" and the byte 7F are
  // written as they are.
  EXPECT_EQ((SignInCode{"a\"\\\t\n\b\f\r\x01\x1f/\u00E9\x7f", std::nullopt}.to_json()),
            "{\"code\":\"a\\\"\\\\\\t\\n\\b\\f\\r\\u0001\\u001f/\u00E9\x7f\",\"expiresAt\":null}");
}

TEST(SignInCode, Format) {
  struct Case {
    std::string code;
    std::string display;
  };
  // The blank is added for exactly six digits. Five or seven digits stay whole, a code that
  // already has a separator keeps it, and "Q7XK2M" is six characters long but not all digits.
  const Case cases[] = {
      {"123456", "123 456"}, {"123-456", "123-456"}, {"123 456", "123 456"},
      {"Q7XK2M", "Q7XK2M"},  {"12345", "12345"},     {"1234567", "1234567"},
  };
  for (const auto& c : cases) {
    const auto view = format_sign_in_code(SignInCode{c.code, std::nullopt});
    EXPECT_EQ(view.code, c.code);
    EXPECT_EQ(view.display, c.display) << c.code;
    EXPECT_FALSE(view.expiresAtMs);
  }
  EXPECT_EQ(format_sign_in_code(SignInCode{"1", Instant{-1, -500'000'000}}).expiresAtMs, -1500);
  // Parts of a millisecond are cut off, not rounded: 1.999999999 seconds give 1999, where rounding
  // would give 2000.
  EXPECT_EQ(format_sign_in_code(SignInCode{"1", Instant{1, 999'999'999}}).expiresAtMs, 1999);
}

// Without an HTML part there is nothing to search, however clearly the subject speaks of a
// sign-in. With one, both references in the address are decoded and "Log me in" counts as a
// sign-in label.
TEST(FindMagicLink, NoHtmlNoLink) {
  EXPECT_FALSE(find_magic_link("Sign in", std::nullopt));
  EXPECT_EQ(find_magic_link("Sign in", std::string_view("<a href=\"https://a.b/&amp;&amp;\">Log me in</a>")),
            "https://a.b/&&");
}

// A sign-in phrase counts in the subject and the anchor only where a word starts.
TEST(FindMagicLink, PhrasesWhereAWordStarts) {
  // "blog in", "design in" and "catalog in" all hold a sign-in phrase in the middle of a word. The
  // Figma row has a good label and the PDF row a good subject, so each side is shown to refuse on
  // its own. Only the start of the word matters, hence "Your logins" still counts.
  const struct {
    const char* subject;
    const char* label;
    bool found;
  } cases[] = {
      {"Sign in to Acme", "Log in", true},
      {"Your login", "Log in now", true},
      {"Log in", "Sign in, Acme", true},
      {"Our blog in March", "Read our blog in full", false},
      {"The design in Figma", "Sign in", false},
      {"Sign in", "The catalog in PDF", false},
      {"Your logins", "Log in", true},
  };
  for (const auto& c : cases) {
    const std::string html = std::string("<a href=\"https://a.example/x?t=Zx8q7Lm2\">") + c.label + "</a>";
    // Only the presence of a link is compared, as the address is the same in each row.
    EXPECT_EQ(find_magic_link(c.subject, html).has_value(), c.found) << c.subject << " / " << c.label;
  }
}

// Any bytes give a result, never a crash or a hang.
TEST(DeriveBodyFields, HostileInput) {
  std::string soup;
  // 97 is odd, so the sequence runs through all 256 byte values before it repeats: 13, 110, 207,
  // 48 and so on. Over 8192 steps each value occurs 32 times.
  for (int i = 0; i < 8192; ++i) soup.push_back(static_cast<char>((i * 97 + 13) % 256));
  // The length is given because the literal holds NUL bytes, and without it the string would end
  // at the first one. It is 13 bytes of text, a NUL, 8 bytes with the number and a NUL, 23 in all.
  std::string nuls = std::string("Your code is \0 123456 \0", 23);
  // A single line of more than 5 MiB, filled with code words and with numbers too short to be
  // codes. Work that grew with the square of the line length would show here.
  std::string five_mb_line;
  while (five_mb_line.size() < 5 * 1024 * 1024) five_mb_line += "verification code 12 ab ";
  // Tags that open and never close; a parser that searched to the end of the text for each of them
  // would take quadratic time.
  std::string angles(100'000, '<');
  std::string refs;
  // The start of a numeric character reference, repeated without digits or a semicolon.
  for (int i = 0; i < 100'000; ++i) refs += "&#";
  std::string anchors;
  while (anchors.size() < 256 * 1024) anchors += "<a href=\"https://x.example/\">sign in ";
  // The last two are a lone lead byte, which breaks off in the middle of a character, and the
  // empty body.
  const std::string inputs[] = {soup, nuls, angles, refs, anchors, "\xC3", ""};
  for (const auto& in : inputs) {
    // The second subject is the start of the input itself, so the subject's handling meets the
    // same bytes as the body's. Taking up to 300 bytes is valid for the shorter inputs too, the
    // empty one included.
    for (const auto& subject : {std::string("Your sign-in link"), in.substr(0, 300)}) {
      // Success is demanded, not just survival: the date is valid, and no content of a body may
      // make the derivation fail.
      EXPECT_TRUE(derive_body_fields(subject, date_ms, in, std::nullopt));
      EXPECT_TRUE(derive_body_fields(subject, date_ms, std::nullopt, in));
    }
  }
  // Kept out of the list above, so the largest input runs once for each kind of part and not with
  // each subject.
  EXPECT_TRUE(derive_body_fields("Your sign-in link", date_ms, five_mb_line, std::nullopt));
  EXPECT_TRUE(derive_body_fields("Your sign-in link", date_ms, std::nullopt, five_mb_line));
  const auto nul_code = derive_body_fields("Your code", date_ms, nuls, std::nullopt);
  ASSERT_TRUE(nul_code);
  // A NUL byte must neither end the text early nor hide the number between the two of them.
  EXPECT_EQ(nul_code->signInCode, code_json("123456", {}));
}

}  // namespace
}  // namespace qm::core
