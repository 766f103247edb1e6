/*
 * Runs tables of cases over the compose command records to pin down how each reads JSON and what
 * it writes back. A case names a record type, gives an input text, and then either the text
 * expected back or the message the read must fail with; expect_cases works through the table.
 * Small builders make the draft texts, so that later tables can nest the same draft in an object
 * or an array and expect its written form inside the answer. The label test takes its expected
 * texts from the written English defaults and changes at most one label per case.
 */
#include "records/compose_args.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

// The eleven required keys of a draft, and the draft they make written back.
const std::string required =
    R"("id":"d1","accountId":"a1","to":[],"cc":[],"bcc":[],"subject":"s","body":"b","attachments":[],)"
    R"("state":"editing","isPlainText":false,"initialField":"to")";
// The state is passed as a bare word and gets its quotes here, while send_at and format go in as
// raw JSON. So "-1" comes out as the number -1, and a format name must bring its own quotes.
std::string written(std::string_view state = "editing", std::string_view send_at = "null",
                    std::string_view format = "null") {
  // Nineteen members in field order. The eleven required ones come from the input; the other eight
  // are optional and stand as null when the input leaves them out.
  return R"({"id":"d1","accountId":"a1","identityId":null,"to":[],"cc":[],"bcc":[],"subject":"s","body":"b",)"
         R"("quotedHtml":null,"attachments":[],"replyThreadId":null,"state":")" +
         std::string(state) + R"(","sendAtMs":)" + std::string(send_at) +
         R"(,"remindIfNoReplyByMs":null,"lastError":null,"isPlainText":false,"initialField":"to","format":)" +
         std::string(format) + R"(,"markdownSource":null})";
}
// The required members end without a comma, so a non-empty addition must start with one.
std::string draft_with(std::string_view more) { return "{" + required + std::string(more) + "}"; }
// The draft as an array of its first n values.
std::string draft_array(std::size_t n) {
  // Twenty values for a record of nineteen fields: the last null is there so that an array can be
  // one element too long. The order must follow the field order, as the array form has no keys.
  static const char* values[] = {R"("d1")", R"("a1")", "null", "[]",   "[]",   "[]",    R"("s")",
                                 R"("b")",  "null",    "[]",   "null", R"("editing")", "null", "null",
                                 "null",    "false",   R"("to")", "null", "null", "null"};
  std::string out = "[";
  // The comma goes before each value but the first, so n = 0 would give "[]". An n above 20 would
  // read past the table.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(values[i]);
  return out + "]";
}

// Covers the draft's object and array forms and the reading of its optional number and format. A
// change to the field order or to which fields may be left out shows up here first.
TEST(ComposeRecords, Drafts) {
  // The message lists the names in this fixed order, which is not alphabetical, so reordering the
  // states breaks the expected texts.
  const std::string states = "one of `editing`, `queued`, `sending`, `sent`, `failed`";
  // Missing members are reported in field order: with id and accountId given, the next one named
  // is `to`, because identityId between them is optional. An array of 17 ends at initialField, the
  // last required field, and passes; one of 16 lacks it and fails. 9223372036854775808 is one
  // above the largest i64, so it is an invalid value, whereas 1.5 and "5" are invalid types. Names
  // match by exact case, and an unknown member is skipped together with its content.
  const Case reads[] = {
      {"ComposeDraft", draft_with(""), written()},
      {"ComposeDraft", R"({"accountId":"a1"})", "missing field `id`"},
      {"ComposeDraft", R"({"id":"d1","accountId":"a1"})", "missing field `to`"},
      {"ComposeDraft", draft_array(17), written()},
      {"ComposeDraft", draft_array(16), "invalid length 16, expected struct ComposeDraft with 19 elements"},
      {"ComposeDraft", draft_array(20), "invalid length 20, expected fewer elements in array"},
      {"DraftState", R"("Sent")", "unknown variant `Sent`, expected " + states},
      {"DraftState", R"("sent")", R"("sent")"},
      {"DraftState", R"({"sent":null})", R"("sent")"},
      {"ComposeDraft", draft_with(R"(,"sendAtMs":null)"), written()},
      {"ComposeDraft", draft_with(R"(,"sendAtMs":-1)"), written("editing", "-1")},
      {"ComposeDraft", draft_with(R"(,"sendAtMs":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {"ComposeDraft", draft_with(R"(,"sendAtMs":"5")"), "invalid type: string \"5\", expected i64"},
      {"ComposeDraft", draft_with(R"(,"sendAtMs":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"ComposeDraft", draft_with(R"(,"format":"markdown")"), written("editing", "null", R"("markdown")")},
      {"ComposeDraft", draft_with(R"(,"format":null)"), written()},
      {"ComposeDraft", draft_with(R"(,"format":"html")"), "unknown variant `html`, expected `rich` or `markdown`"},
      {"ComposeDraft", draft_with(R"(,"extra":{"any":[1,2]})"), written()},
  };
  expect_cases(reads);
}

// Puts one bad or unusual value into an otherwise complete draft, so the expected message can come
// from that member alone.
TEST(ComposeRecords, DraftMembersKeepTheirOwnRules) {
  // The text of the draft without the member named, so a case can put its own value there.
  auto replacing = [](std::string_view key, std::string_view value) {
    std::string text = "{" + required + "}";
    // The colon is part of the search text, so "to" finds the key and not the value of
    // initialField, which is also "to".
    const std::string quoted = "\"" + std::string(key) + "\":";
    // The key must be one of the required members; for another one, find returns npos and the sum
    // wraps round to a wrong position.
    const std::size_t at = text.find(quoted) + quoted.size();
    // A list value is passed over up to its bracket first, so commas inside it would not end it.
    // For "to" the value `[]` starts at 33 and the comma after it is at 35, so two characters are
    // replaced. The closing brace ends the search for the last member.
    const std::size_t end = text.find_first_of(",}", text[at] == '[' ? text.find(']', at) : at);
    return text.replace(at, end - at, value);
  };
  // A fault inside a nested record is reported in the nested reader's own words, without the outer
  // member's name. The last case shows an address given as an array and written back as an object;
  // the 7 there is the length of `"to":[]`.
  const Case cases[] = {
      {"ComposeDraft", replacing("to", "null"), "invalid type: null, expected a sequence"},
      {"ComposeDraft", replacing("isPlainText", "1"), "invalid type: integer `1`, expected a boolean"},
      {"ComposeDraft", replacing("state", R"("Editing")"),
       "unknown variant `Editing`, expected one of `editing`, `queued`, `sending`, `sent`, `failed`"},
      {"ComposeDraft", replacing("to", R"([{"name":"Ann"}])"), "missing field `address`"},
      {"ComposeDraft", replacing("attachments", R"([["x","f","t",-5,null]])"),
       "invalid value: integer `-5`, expected u64"},
      {"ComposeDraft", replacing("to", R"([["Ann","ann@example.org"]])"),
       written().replace(written().find(R"("to":[])"), 7, R"("to":[{"name":"Ann","address":"ann@example.org"}])")},
  };
  expect_cases(cases);
}

// Covers the records that wrap a draft or accompany one, above all the difference between a member
// that must be given, one that falls back to a default and one that is left out of the answer.
TEST(ComposeRecords, SavingSendingAttachingAndStarting) {
  // The same text goes into the object form and the array form, and either way written() is what
  // must come back.
  const std::string draft = draft_with("");
  // An absent or null shownAttachments is left out of the answer, but an empty list is written as
  // `[]`, so the two stay distinct. In contrast, a missing sendAtMs is written as null. A flag
  // with a default may be missing but not null. 1.5e12 is a whole number, yet its notation makes
  // it a floating point and it is refused. Length messages count every field, even those that may
  // be left out: AttachArgs accepts four elements but asks for 5.
  const Case cases[] = {
      {"SaveDraftArgs", R"({"draft":)" + draft + "}", "missing field `mirror`"},
      {"SaveDraftArgs", R"({"draft":)" + draft + R"(,"mirror":null})", "invalid type: null, expected a boolean"},
      {"SaveDraftArgs", R"({"draft":{"id":"d"},"mirror":true})", "missing field `accountId`"},
      {"SaveDraftArgs", "[" + draft + ",true]", R"({"draft":)" + written() + R"(,"mirror":true})"},
      {"SaveDraftArgs", R"({"draft":)" + draft + R"(,"mirror":true,"shownAttachments":["A1","A2"]})",
       R"({"draft":)" + written() + R"(,"mirror":true,"shownAttachments":["A1","A2"]})"},
      {"SaveDraftArgs", R"({"draft":)" + draft + R"(,"mirror":true,"shownAttachments":null})",
       R"({"draft":)" + written() + R"(,"mirror":true})"},
      {"SaveDraftArgs", R"({"draft":)" + draft + R"(,"mirror":true,"shownAttachments":[5]})",
       "invalid type: integer `5`, expected a string"},
      {"SendArgs", R"({"draft":)" + draft + R"(,"shownAttachments":[]})",
       R"({"draft":)" + written() + R"(,"sendAtMs":null,"archiveThread":false,"shownAttachments":[]})"},
      {"SendArgs", R"({"draft":)" + draft + "}",
       R"({"draft":)" + written() + R"(,"sendAtMs":null,"archiveThread":false})"},
      {"SendArgs", R"({"draft":)" + draft + R"(,"sendAtMs":null})",
       R"({"draft":)" + written() + R"(,"sendAtMs":null,"archiveThread":false})"},
      {"SendArgs", R"({"draft":)" + draft + R"(,"archiveThread":null})", "invalid type: null, expected a boolean"},
      {"SendArgs", R"({"draft":)" + draft + R"(,"sendAtMs":1.5e12})",
       "invalid type: floating point `1500000000000.0`, expected i64"},
      {"SendArgs", "[" + draft + "]", R"({"draft":)" + written() + R"(,"sendAtMs":null,"archiveThread":false})"},
      {"SendArgs", "[" + draft + ",5,true]", R"({"draft":)" + written() + R"(,"sendAtMs":5,"archiveThread":true})"},
      {"AttachArgs", R"({"draftId":"d","filename":"f","mimeType":"t","dataBase64":"QQ=="})",
       R"({"draftId":"d","filename":"f","mimeType":"t","dataBase64":"QQ==","inline":false})"},
      {"AttachArgs", R"(["d","f","t","QQ=="])",
       R"({"draftId":"d","filename":"f","mimeType":"t","dataBase64":"QQ==","inline":false})"},
      {"AttachArgs", R"(["d","f","t","QQ==",true])",
       R"({"draftId":"d","filename":"f","mimeType":"t","dataBase64":"QQ==","inline":true})"},
      {"AttachArgs", R"(["d","f","t"])", "invalid length 3, expected struct AttachArgs with 5 elements"},
      {"AttachmentOpenArgs", R"({"id":"x"})", R"({"id":"x","confirmed":false})"},
      {"AttachmentOpenArgs", R"({"id":"x","confirmed":null})", "invalid type: null, expected a boolean"},
      {"ComposeStartArgs", R"({"kind":"Reply"})",
       "unknown variant `Reply`, expected one of `new`, `reply`, `replyAll`, `forward`, `sendAgain`, `followUp`"},
      {"ComposeStartArgs", R"(["reply"])",
       R"({"kind":"reply","threadId":null,"messageId":null,"accountId":null,"mailto":null,"share":null})"},
      {"ComposeStartArgs", R"({"kind":"new","mailto":"mailto:a@b","threadId":null})",
       R"({"kind":"new","threadId":null,"messageId":null,"accountId":null,"mailto":"mailto:a@b","share":null})"},
      {"ComposeStartArgs", "[]", "invalid length 0, expected struct ComposeStartArgs with 6 elements"},
      {"RemindAgainArgs", R"({"threadId":"t"})", R"({"threadId":"t","atMs":null})"},
      {"RemindAgainArgs", R"({"threadId":"t","atMs":"soon"})", "invalid type: string \"soon\", expected i64"},
  };
  expect_cases(cases);
}

// Covers number ranges, enumeration names and short arrays across the remaining argument and view
// records.
TEST(ComposeRecords, SettingsChecksContactsPrintingTemplatesAndIdentities) {
  // Used both as input and as expected output, so its members must already be in the order they
  // are written.
  const std::string endpoint = R"({"host":"smtp.example.org","port":587,"security":"startTls"})";
  // 4294967295 is the largest u32 and passes; one more is an invalid value. In the array form an
  // optional element cannot be skipped: without the null for replyTo, the empty string is taken as
  // replyTo and `false` lands on signatureHtml, hence the complaint about a boolean. IdentityView
  // needs seven elements, up to isDefault, and its two smtp members may be missing.
  const Case cases[] = {
      {"ComposeSettings", R"({"undoSendSeconds":4294967295,"checksOff":[],"replyAllLimit":5,"quietCount":3})",
       R"({"undoSendSeconds":4294967295,"checksOff":[],"replyAllLimit":5,"quietCount":3})"},
      {"ComposeSettings", R"({"undoSendSeconds":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"ComposeSettings", R"({"undoSendSeconds":-1})", "invalid value: integer `-1`, expected u32"},
      {"ComposeSettings", R"({"undoSendSeconds":10.5})", "invalid type: floating point `10.5`, expected u32"},
      {"ComposeSettings", R"({"undoSendSeconds":10})", "missing field `checksOff`"},
      {"ComposeSettings", R"([10,["replyAll",{"duplicate":null}],5,3])",
       R"({"undoSendSeconds":10,"checksOff":["replyAll","duplicate"],"replyAllLimit":5,"quietCount":3})"},
      {"QuietChecksArgs", R"({"issues":[]})", R"({"issues":[]})"},
      {"QuietChecksArgs", "{}", "missing field `issues`"},
      {"QuietChecksArgs", R"({"issues":[["sensitive","t","d",["a@b"]]]})",
       R"({"issues":[{"check":"sensitive","title":"t","detail":"d","recipients":["a@b"]}]})"},
      {"ContactSearchArgs", R"(["an"])", R"({"text":"an","limit":null})"},
      {"ContactSearchArgs", R"({"text":"an","limit":null})", R"({"text":"an","limit":null})"},
      {"ContactSearchArgs", R"({"text":"an","limit":-3})", "invalid value: integer `-3`, expected u32"},
      {"PrintArgs", R"({"threadId":"t"})", R"({"threadId":"t","messageId":null})"},
      {"PrintArgs", "{}", "missing field `threadId`"},
      {"PrintArgs", R"(["t","m"])", R"({"threadId":"t","messageId":"m"})"},
      {"TemplateView", R"({"id":"","name":" n ","subject":"s","bodyHtml":"<p>b</p>"})",
       R"({"id":"","name":" n ","subject":"s","bodyHtml":"<p>b</p>"})"},
      {"TemplateView", R"(["i","n","s"])", "invalid length 3, expected struct TemplateView with 4 elements"},
      {"IdentityView",
       R"({"id":"i","accountId":"a","name":"n","address":"x@y","replyTo":null,"signatureHtml":""})",
       "missing field `isDefault`"},
      {"IdentityView",
       R"({"id":"i","accountId":"a","name":"n","address":"x@y","signatureHtml":"","isDefault":true})",
       R"({"id":"i","accountId":"a","name":"n","address":"x@y","replyTo":null,"signatureHtml":"","isDefault":true,)"
       R"("smtp":null,"smtpUsername":null})"},
      {"IdentityView", R"(["i","a","n","x@y",null,"",false])",
       R"({"id":"i","accountId":"a","name":"n","address":"x@y","replyTo":null,"signatureHtml":"","isDefault":false,)"
       R"("smtp":null,"smtpUsername":null})"},
      {"IdentityView", R"(["i","a","n","x@y","",false])",
       "invalid type: boolean `false`, expected a string"},
      {"IdentityView", R"(["i","a","n","x@y",null,""])",
       "invalid length 6, expected struct IdentityView with 9 elements"},
      {"IdentityView", R"(["i","a","n","x@y",null,"",false,)" + endpoint + R"(,"u"])",
       R"({"id":"i","accountId":"a","name":"n","address":"x@y","replyTo":null,"signatureHtml":"","isDefault":false,)"
       R"("smtp":)" + endpoint + R"(,"smtpUsername":"u"})"},
      {"IdentityView", R"(["i","a","n","x@y",null,"",false,{"host":"h","port":587,"security":"STARTTLS"}])",
       "unknown variant `STARTTLS`, expected one of `tls`, `startTls`, `none`"},
      {"RemoteImagesSettings", R"({"load":"never"})",
       "unknown variant `never`, expected one of `trusted`, `ask`, `always`"},
      {"RemoteImagesSettings", R"({"load":"ask"})", R"({"load":"ask"})"},
  };
  expect_cases(cases);
}

// Any label not given keeps its English text, so a partial translation still yields a full set.
TEST(ComposeRecords, ShellLabelsDefaultToEnglish) {
  const std::string english = write_ordered(english_shell_labels());
  // Builds the expected text by swapping one value in the English one.
  auto with = [&](std::string_view key, std::string_view value) {
    std::string text = english;
    const std::string quoted = "\"" + std::string(key) + "\":";
    const std::size_t at = text.find(quoted) + quoted.size();
    // The value ends where a comma is followed by the next key's quote, so a comma within a label
    // does no harm. This works for any member but the last, which has no key after it.
    return text.replace(at, text.find(",\"", at) - at, value);
  };
  // The briefCounts case cuts the English text off at that key and adds an empty list, which
  // relies on briefCounts being the last member. An empty list given on purpose replaces the
  // default. The array case with twelve elements is one past briefCounts, the eleventh field.
  const Case cases[] = {
      {"ShellLabels", "{}", english},
      {"ShellLabels", "[]", english},
      {"ShellLabels", R"({"quit":"Beenden"})", with("quit", R"("Beenden")")},
      {"ShellLabels", R"(["Öffnen"])", with("open", R"("Öffnen")")},
      {"ShellLabels", R"({"briefCounts":[]})", english.substr(0, english.find(R"("briefCounts":)")) + R"("briefCounts":[]})"},
      {"ShellLabels", R"({"quit":null})", "invalid type: null, expected a string"},
      {"ShellLabels", R"(["a","b","c","d","e","f","g","h","i","j",[],"l"])",
       "invalid length 12, expected fewer elements in array"},
  };
  expect_cases(cases);
  // The three escaped bytes are the UTF-8 form of the single ellipsis character, not three dots.
  EXPECT_EQ(english_shell_labels().settings, "Settings\xE2\x80\xA6");
  // ASSERT rather than EXPECT: a wrong size ends the test here, before index 3 is used on a list
  // that may be too short.
  ASSERT_EQ(english_shell_labels().briefCounts.size(), 6u);
  EXPECT_EQ(english_shell_labels().briefCounts[3], (PluralLabel{"waiting on %lld", "waiting on %lld"}));
}

}  // namespace
}  // namespace qm::api::records
