/*
 * Pins the JSON form of a draft and the helpers that read its fields. Serializing is compared with
 * exact text, so key order, nulls, escapes and time formats are all part of the contract; parsing
 * is checked by a byte-for-byte round trip, by a payload that leaves most fields out, and by a
 * table of broken payloads with their exact messages. The last test sets fields directly and
 * checks the HTML, the server copy's location and the message id prefix derived from them.
 */
#include "core/draft.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(DraftJson, NewDraftWritesAll26KeysWithNulls) {
  Draft draft = Draft::make("A1");
  // 36 is the length of a hyphenated 8-4-4-4-12 id; the value itself differs from run to run, so
  // only its size can be checked.
  EXPECT_EQ(draft.id.size(), 36u);
  EXPECT_LE(draft.updatedAt, now());
  // The id and the time are replaced by fixed values, or the exact text below could not match.
  // 1741339800 seconds is 2025-03-07T09:30:00Z, and zero nanoseconds are written without a
  // fraction.
  draft.id = "D1";
  draft.updatedAt = Instant{1741339800, 0};
  EXPECT_EQ(draft.serialize(),
            R"({"id":"D1","accountId":"A1","identityId":null,"to":[],"cc":[],"bcc":[],"subject":"","format":"rich",)"
            R"("body":"","markdownSource":null,"quotedHtml":null,"attachments":[],"inReplyTo":null,"references":[],)"
            R"("replyThreadId":null,"state":"editing","sendAt":null,"remindIfNoReplyBy":null,"serverDraftUid":null,)"
            R"("serverDraftAccountId":null,"lastError":null,"updatedAt":"2025-03-07T09:30:00Z","isPlainText":false,)"
            R"("sendAttempts":0,"claimedBy":null,"claimedAt":null})");
}

TEST(DraftJson, EveryFieldPresentRoundTripsByteForByte) {
  // The values sit at the edges: the largest unsigned 64-bit size, the largest u32 for
  // sendAttempts, a negative UID, a claimedBy of 0 that must not turn into null, and fractions of
  // one nanosecond and of half a second, written with nine digits and with one.
  const std::string text =
      R"({"id":"D2","accountId":"A1","identityId":"I1","to":[{"name":"Ann","address":"ann@x.org"}],"cc":[{"name":)"
      R"("","address":"c@x.org"}],"bcc":[{"name":"B \"b\"","address":"b@x.org"}],"subject":"Re: ☕\tplan",)"
      R"("format":"markdown","body":"<p>hi</p>","markdownSource":"hi","quotedHtml":"<blockquote>q</blockquote>",)"
      R"("attachments":[{"id":"X1","filename":"a.png","mimeType":"image/png","size":18446744073709551615,)"
      R"("contentId":"cid1"},{"id":"X2","filename":"b.pdf","mimeType":"application/pdf","size":0,"contentId":null}],)"
      R"("inReplyTo":"<m1@x>","references":["<m0@x>","<m1@x>"],"replyThreadId":"T1","state":"sending",)"
      R"("sendAt":"2025-03-07T09:30:00.000000001Z","remindIfNoReplyBy":"2025-03-10T00:00:00Z",)"
      R"("serverDraftUid":-5,"serverDraftAccountId":"A2","lastError":"Server said \u0001 no",)"
      R"("updatedAt":"2025-03-07T09:29:59.5Z","isPlainText":true,"sendAttempts":4294967295,"claimedBy":0,)"
      R"("claimedAt":"2025-03-07T09:30:01Z"})";
  auto draft = Draft::deserialize(text);
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(draft->serialize(), text);
  EXPECT_EQ(draft->serverDraftUid, -5);
  EXPECT_EQ(draft->state, DraftState::sending);
  // The JSON has no key for an attachment's bytes, so a parsed attachment starts with none.
  EXPECT_TRUE(draft->attachments[0].data.empty());
}

TEST(DraftJson, MinimalPayloadTakesTheDefaults) {
  // Only the three required keys are given, out of the written order, plus an unknown key "x"
  // whose nested value has to be skipped whole.
  auto draft = Draft::deserialize(R"({"updatedAt":"2025-03-07T11:30:00+02:00","accountId":"A","id":"D","x":[{}]})");
  ASSERT_TRUE(draft) << draft.error().message;
  EXPECT_EQ(draft->state, DraftState::editing);
  EXPECT_EQ(draft->format, BodyFormat::rich);
  EXPECT_TRUE(draft->subject.empty() && draft->body.empty() && draft->to.empty() && draft->attachments.empty());
  // These test presence, not value: a claimedBy of 0 would count as set.
  EXPECT_FALSE(draft->sendAt || draft->serverDraftUid || draft->claimedBy);
  EXPECT_FALSE(draft->isPlainText);
  EXPECT_EQ(draft->sendAttempts, 0u);
  // The offset is folded into UTC: 11:30 at +02:00 is 09:30Z.
  EXPECT_EQ(format_rfc3339(draft->updatedAt), "2025-03-07T09:30:00Z");
}

TEST(DraftJson, BrokenPayloadsFailWithTheReadersText) {
  // Left without its closing brace so that a case can append one field and close the object. It is
  // 60 characters long, which the expected columns build on.
  const std::string head = R"({"id":"D","accountId":"A","updatedAt":"2025-03-07T09:30:00Z")";
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is that of the last character read when the error is found. For sendAttempts -1,
  // the 60 of head plus 16 for the comma, key and colon plus 2 for the value give 78; a repeated
  // key fails at its own closing quote, 60 + 14 + 10 = 84, before its value is read.
  const Case cases[] = {
      {R"({"id":"D","accountId":"A"})", "missing field `updatedAt` at line 1 column 26"},
      {head + R"(,"state":"Queued"})",
       "unknown variant `Queued`, expected one of `editing`, `queued`, `sending`, `sent`, `failed` at line 1 "
       "column 77"},
      {head + R"(,"format":"html"})", "unknown variant `html`, expected `rich` or `markdown` at line 1 column 76"},
      {head + R"(,"sendAttempts":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 78"},
      {head + R"(,"sendAttempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 86"},
      {head + R"(,"sendAttempts":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 79"},
      {head + R"(,"claimedBy":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 75"},
      {head + R"(,"serverDraftUid":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 81"},
      {head + R"(,"to":null})", "invalid type: null, expected a sequence at line 1 column 70"},
      {head + R"(,"to":[{"name":"n"}]})", "missing field `address` at line 1 column 79"},
      {head + R"(,"attachments":[{"id":"X","filename":"f"}]})", "missing field `mimeType` at line 1 column 101"},
      {head + R"(,"attachments":[7]})",
       "invalid type: integer `7`, expected struct DraftAttachment at line 1 column 77"},
      {head + R"(,"sendAt":"2025-03-07T09:30:00"})",
       "invalid value: string \"2025-03-07T09:30:00\", expected an RFC 3339 date and time at line 1 column 91"},
      {head + R"(,"isPlainText":null})", "invalid type: null, expected a boolean at line 1 column 79"},
      {head + R"(,"subject":"a","subject":"a"})", "duplicate field `subject` at line 1 column 84"},
      {"true", "invalid type: boolean `true`, expected struct Draft at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto draft = Draft::deserialize(c.text);
    // Stops the test here, because a draft that parsed has no error to read on the next line.
    ASSERT_FALSE(draft) << c.text;
    EXPECT_EQ(draft.error().message, c.message) << c.text;
  }
}

TEST(DraftReferences, HtmlServerCopyAndMessageIdPrefix) {
  Draft d = Draft::make("acct");
  d.body = "";
  d.quotedHtml = "<blockquote>q</blockquote>";
  // An empty body adds nothing, and the quote follows a body with no separator.
  EXPECT_EQ(draft_html(d), "<blockquote>q</blockquote>");
  d.body = "<p>Hi</p>";
  EXPECT_EQ(draft_html(d), "<p>Hi</p><blockquote>q</blockquote>");
  d.quotedHtml.reset();
  EXPECT_EQ(draft_html(d), "<p>Hi</p>");

  d.serverDraftAccountId = "other";
  EXPECT_FALSE(server_draft_location(d));  // an account without a UID is no copy
  d.serverDraftUid = 42;
  EXPECT_EQ(server_draft_location(d), (std::pair<std::string, std::int64_t>{"other", 42}));
  // Without an account of its own, the server copy is placed in the draft's account.
  d.serverDraftAccountId.reset();
  EXPECT_EQ(server_draft_location(d), (std::pair<std::string, std::int64_t>{"acct", 42}));

  // The id is lowercased, and the result ends at the dot with no closing bracket, since it is only
  // the start of a message id.
  EXPECT_EQ(draft_message_id_prefix("0A1B2C3D-AAAA-4BBB-8CCC-DDDDEEEEFFFF"), "<0a1b2c3d-aaaa-4bbb-8ccc-ddddeeeeffff.");
}

}  // namespace
}  // namespace qm::core
