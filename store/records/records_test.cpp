/*
 * Pins the stored JSON of identities and mail templates, and the text helpers beside them. The
 * record tests compare whole serialized strings, so key order, spacing and explicit nulls are part
 * of what they hold fixed. The failure cases also pin the complete error text with its column,
 * which means that a change of parser or wording shows up here.
 */
#include <gtest/gtest.h>

#include "store/records/identity.hpp"
#include "store/db/mail_template.hpp"
#include "store/records/record_text.hpp"

namespace qm::store {
namespace {

// The id is not passed to make, so the expected JSON splices in the one that the new identity
// carries. Unset optional fields must appear as null rather than be left out.
TEST(Identity, NewIdentityIsTheDefaultAndWritesEveryKey) {
  const Identity identity = Identity::make("A1", "Ann", "ann@example.com");
  EXPECT_EQ(identity.id.size(), 36u);
  EXPECT_TRUE(identity.isDefault);
  EXPECT_EQ(identity.serialize(),
            R"({"id":")" + identity.id +
                R"(","accountId":"A1","name":"Ann","address":"ann@example.com","replyTo":null,)"
                R"("signatureHtml":"","smtpOverride":null,"smtpUsername":null,"isDefault":true})");
}

// The input is already in the writer's own form: its key order, no spaces between tokens, quotes
// and line feeds escaped, the telephone sign as plain UTF-8. Any other form could be read and
// still fail the comparison.
TEST(Identity, RoundTripsByteForByteWithAnOwnServer) {
  const std::string text =
      R"({"id":"I1","accountId":"A1","name":"Ann \"A\"","address":"ann@example.com","replyTo":"r@example.com",)"
      R"("signatureHtml":"<p>Ann</p>\n<p>☎ 1/2</p>","smtpOverride":{"host":"smtp.example.com","port":587,)"
      R"("security":"startTls"},"smtpUsername":"ann","isDefault":false})";
  auto identity = Identity::deserialize(text);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->smtpOverride->port, 587);
  EXPECT_EQ(identity->serialize(), text);
}

// The minimal record also has its keys in reverse order, so reading must not depend on order. A
// key left out may fall back to a default, but an explicit null for isDefault or signatureHtml is
// an error.
TEST(Identity, MissingKeysDefaultOrFail) {
  auto minimal = Identity::deserialize(R"({"address":"a@b","name":"N","accountId":"A","id":"I"})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->isDefault);
  EXPECT_EQ(minimal->signatureHtml, "");
  EXPECT_FALSE(minimal->smtpOverride);

  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mark where reading stopped. The first text is 37 characters long, and
  // its missing field is reported at the closing brace, column 37. The repeated id is reported at
  // column 14, the end of the second key, before its value is read. In "not json" the second
  // letter already rules out a literal.
  const Case cases[] = {
      {R"({"id":"I","accountId":"A","name":"N"})",
       "A value in the mail database couldn't be read: missing field `address` at line 1 column 37"},
      {R"({"id":"I","accountId":"A","name":"N","address":"a","isDefault":null})",
       "A value in the mail database couldn't be read: invalid type: null, expected a boolean at line 1 column 67"},
      {R"({"id":"I","accountId":"A","name":"N","address":"a","signatureHtml":null})",
       "A value in the mail database couldn't be read: invalid type: null, expected a string at line 1 column 71"},
      {R"({"id":"I","accountId":"A","name":"N","address":"a","smtpOverride":{"host":"h","port":993.0,"security":"tls"}})",
       "A value in the mail database couldn't be read: invalid type: floating point `993.0`, expected u16 at line 1 "
       "column 90"},
      {R"({"id":"I","id":"I","accountId":"A","name":"N","address":"a"})",
       "A value in the mail database couldn't be read: duplicate field `id` at line 1 column 14"},
      {"not json",
       "A value in the mail database couldn't be read: syntax error while parsing value - invalid literal "
       "at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = Identity::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Json);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// Reading fills the gaps and writing closes them: the absent subject comes back as "" and the
// absent time as null. The body has no such default.
TEST(MailTemplate, MissingSubjectAndTimeReadAsEmptyAndAbsentAndWriteBackInFull) {
  auto t = MailTemplate::deserialize(R"({"id":"T","name":"N","bodyHtml":"<div>x</div>"})");
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->subject, "");
  EXPECT_FALSE(t->updatedAt);
  EXPECT_EQ(t->serialize(), R"({"id":"T","name":"N","subject":"","bodyHtml":"<div>x</div>","updatedAt":null})");
  auto missing_body = MailTemplate::deserialize(R"({"id":"T","name":"N"})");
  ASSERT_FALSE(missing_body);
  EXPECT_EQ(missing_body.error().text(),
            "A value in the mail database couldn't be read: missing field `bodyHtml` at line 1 column 21");
}

// The fraction .25 becomes 250 milliseconds and is written back as .25, not .250. A time without a
// zone is refused rather than taken as UTC.
TEST(MailTemplate, ChangeTimeRoundTripsInUtc) {
  const std::string text =
      R"({"id":"T","name":"N","subject":"S","bodyHtml":"B","updatedAt":"2024-05-06T07:08:09.25Z"})";
  auto t = MailTemplate::deserialize(text);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->updatedAt->to_ms(), 1714979289250);
  EXPECT_EQ(t->serialize(), text);
  auto bare = MailTemplate::deserialize(R"({"id":"T","name":"N","bodyHtml":"B","updatedAt":"2024-05-06T07:08:09"})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), StoreError::Kind::Json);
}

// Input counts as plain text even when it looks like markup, so "&lt;" has its ampersand escaped
// again. The apostrophe stays as it is.
TEST(RecordText, ParagraphsBecomeEscapedParagraphElements) {
  struct Case {
    std::vector<std::string> paragraphs;
    const char* html;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "<p></p>"},
      {{"a < b & \"c\" > 'd'"}, "<p>a &lt; b &amp; &quot;c&quot; &gt; 'd'</p>"},
      {{"one\ntwo", "three"}, "<p>one<br>two</p><p>three</p>"},
      {{"&lt;"}, "<p>&amp;lt;</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(paragraphs_to_html(c.paragraphs), c.html);
}

TEST(RecordText, IdListsBecomeOrderedSetsWithoutEmptyItems) {
  EXPECT_EQ(split_id_list(""), std::set<std::string>{});
  EXPECT_EQ(split_id_list("B,,A,B"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(split_id_list(",x,"), (std::set<std::string>{"x"}));
}

}  // namespace
}  // namespace qm::store
