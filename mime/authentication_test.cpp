/*
 * Pins the text rules of the authentication reader and the automatic-reply detection, mostly as
 * tables of input and expected outcome. The reading tests go through the whole path from header
 * fields to result, while the comment, property and domain helpers are also checked alone. Rows
 * that must not match stand beside those that must, so that loosening a rule fails as visibly as
 * breaking it. Tests share no state and can run in any order.
 */
#include "mime/authentication.hpp"

#include <gtest/gtest.h>

namespace qm::mime {
namespace {

// Puts another field in front and spells the name in mixed case, so each caller also relies on the
// search by name and on its ignoring case.
AuthenticationReading read(std::string value) {
  return read_authentication({{"From", "a@b.example"}, {"Authentication-Results", std::move(value)}});
}

TEST(ReadAuthentication, Table) {
  struct Case {
    const char* name;
    const char* value;
    // The values are listed as spf, dkim, dmarc, mailedBy, signedBy.
    AuthenticationResult expected;
    // Empty when the header is there but opens with no name; "-" is kept for a missing header.
    const char* checked_by;
  } cases[] = {
      {"full header",
       "MX.Google.COM; dkim=pass header.i=@signer.example header.s=s1; "
       "spf=pass (google.com: domain of x@y.example designates 1.2.3.4 as permitted sender) "
       "smtp.mailfrom=bounce@mailer.example; dmarc=pass (p=NONE sp=NONE) header.from=signer.example",
       {true, true, true, "mailer.example", "signer.example"},
       "mx.google.com"},
      {"failing signature gives no signer", "mx.example; dkim=fail header.d=attacker.example; spf=pass",
       {true, false, false, std::nullopt, std::nullopt}, "mx.example"},
      {"signer from the passing one, not the failing one before it",
       "mx.example; dkim=fail header.d=bad.example; dkim=pass header.d=good.example",
       {false, true, false, std::nullopt, "good.example"}, "mx.example"},
      {"passing signature without a domain key does not borrow a failing one's",
       "mx.example; dkim=pass header.s=sel; dkim=fail header.d=other.example",
       {false, true, false, std::nullopt, std::nullopt}, "mx.example"},
      {"header.i before header.d in the same result", "mx.example; dkim=pass header.i=@i.example header.d=d.example",
       {false, true, false, std::nullopt, "i.example"}, "mx.example"},
      {"method with a version", "mx.example; dkim/1=pass header.d=v.example",
       {false, true, false, std::nullopt, "v.example"}, "mx.example"},
      {"result case folded, softfail is not a pass", "mx.example; spf=PASS; dkim=passed; dmarc=softfail",
       {true, false, false, std::nullopt, std::nullopt}, "mx.example"},
      {"mailfrom without a dot", "mx.example; spf=pass smtp.mailfrom=user@localhost",
       {true, false, false, std::nullopt, std::nullopt}, "mx.example"},
      {"quoted mailfrom", "mx.example; spf=pass smtp.mailfrom=\"user@quoted.example\"",
       {true, false, false, "quoted.example", std::nullopt}, "mx.example"},
      {"starts with a method", "spf=pass smtp.mailfrom=a@b.example", {true, false, false, "b.example", std::nullopt},
       ""},
      {"malformed", ";;;(((", {false, false, false, std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    AuthenticationReading r = read(c.value);
    // Asserted rather than expected, because the next line dereferences it. Even ";;;(((" has to
    // give a reading: stripping leaves ";;;", which holds no verdict.
    ASSERT_TRUE(r.authentication.has_value()) << c.name;
    EXPECT_EQ(*r.authentication, c.expected) << c.name;
    EXPECT_EQ(r.checked_by, c.checked_by) << c.name;
  }
}

// The first field wins although the second one passes, so the results of two headers are never
// merged.
TEST(ReadAuthentication, TopmostHeaderOnlyAndNoneWithoutIt) {
  auto r = read_authentication({{"authentication-results", "first.example; spf=fail"},
                                {"Authentication-Results", "second.example; spf=pass"}});
  EXPECT_EQ(r.checked_by, "first.example");
  EXPECT_FALSE(r.authentication->spf);
  auto none = read_authentication({{"Subject", "x"}});
  EXPECT_FALSE(none.authentication.has_value());
  EXPECT_EQ(none.checked_by, "-");
}

TEST(ReadAuthentication, LongCraftedValueIsReadInLinearTime) {
  // Many passing results without ";" and without a domain key: each must not rescan the rest.
  std::string value = "mx.example; dkim=pass";
  // Adds 2,000,000 bytes to a single piece. Only the first token of a piece can become a verdict,
  // so there is one verdict and its rest is searched once for a signer. No time is asserted: a
  // quadratic scan would show as a very long run.
  for (int i = 0; i < 200'000; ++i) value += " dkim=pass";
  auto r = read(value);
  EXPECT_TRUE(r.authentication->dkim);
  EXPECT_FALSE(r.authentication->signedBy.has_value());
}

// Removing a comment leaves the blanks on both sides of it, hence the two spaces in the expected
// texts. A backslash or a closing parenthesis outside a comment is ordinary text and comes through
// unchanged.
TEST(StripComments, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a (comment) b", "a  b"},
      {"a (outer (inner) still) b", "a  b"},
      {"a (esc \\) still comment) b", "a  b"},
      {"a ) b \\ c", "a ) b \\ c"},
      {"a (unclosed b", "a "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_comments(c.in), c.out) << c.in;
}

TEST(AuthHelpers, PropertyValueAndDomain) {
  EXPECT_EQ(auth_property_value("x smtp.mailfrom=a@b.c; y", "smtp.mailfrom="), "a@b.c");
  // The no-break space takes two bytes in UTF-8, so this passes only if the value is scanned by
  // characters rather than bytes.
  EXPECT_EQ(auth_property_value("smtp.mailfrom=a@b.c\u00A0more", "smtp.mailfrom="), "a@b.c");
  EXPECT_FALSE(auth_property_value("smtp.mailfrom=;", "smtp.mailfrom="));
  EXPECT_FALSE(auth_property_value("nothing", "smtp.mailfrom="));
  EXPECT_EQ(auth_domain("'@Domain.example.'"), "Domain.example");
  EXPECT_EQ(auth_domain("a@b@c.example"), "c.example");
  EXPECT_FALSE(auth_domain("user@localhost"));
  // Consists of stripped characters alone, so nothing is left to test for a dot.
  EXPECT_FALSE(auth_domain("..."));
}

TEST(DetectAutoReply, Headers) {
  struct Case {
    // Keys are in lower case, as the detector looks them up exactly.
    HeaderMap headers;
    const char* precedence;
    bool expected;
  } cases[] = {
      {{{"auto-submitted", "no"}}, "", false},
      {{{"auto-submitted", " No "}}, "", false},
      {{{"auto-submitted", "auto-replied"}}, "", true},
      {{{"auto-submitted", "Auto-Generated"}}, "", true},
      {{{"auto-submitted", "  "}}, "", false},
      {{{"x-autoreply", ""}}, "", true},
      {{{"x-autorespond", "yes"}}, "", true},
      {{{"x-autoresponse", "x"}}, "", true},
      {{}, "auto_reply", true},
      {{}, "bulk", false},
  };
  // "Hello" is no automatic-reply subject, so the outcome rests on the headers and the precedence
  // alone.
  for (const auto& c : cases) EXPECT_EQ(detect_auto_reply(c.headers, c.precedence, "Hello"), c.expected);
}

// The upper-case rows with accents need lower-casing beyond ASCII before the phrases are compared.
// "Re: Out of office" and the policy row show that a phrase counts only at the start, and
// "Autonomous cars" that "auto" alone is not enough.
TEST(IsAutoReplySubject, Table) {
  struct Case {
    const char* subject;
    bool expected;
  } cases[] = {
      {"Out of Office: back Monday", true},
      {"OUT OF THE OFFICE", true},
      {"   AUTO: away", true},
      {"Automatic reply: Meeting", true},
      {"Autoreply", true},
      {"Auto-Response", true},
      {"auto reply", true},
      {"Automatic  reply", false},
      {"Autonomous cars", false},
      {"Re: Out of office", false},
      {"Réponse automatique", true},
      {"RÉPONSE AUTOMATIQUE : absent", true},
      {"Frånvaro", true},
      {"FRÅNVARO till måndag", true},
      {"Abwesenheitsnotiz", true},
      {"Respuesta automática", true},
      {"Fuori sede", true},
      {"Automatisch antwoord", true},
      {"Meeting about out of office policy", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auto_reply_subject(c.subject), c.expected) << c.subject;
}

}  // namespace
}  // namespace qm::mime
