/*
 * Checks what parse_message_header makes of a raw header block: the fallbacks for missing or
 * unusable fields, which of several fields of one name wins, how names, ids and links are cleaned,
 * and where the MimeLimits bounds cut. The tests feed text through the parse helper, mostly by way
 * of crlf, and compare the fields of the returned MessageHeader. A few call contact_from_address,
 * normalize_message_id and contacts_from_address_list directly. The clock is a constant, so date
 * fallbacks have exact results, and no state passes from one test to the next.
 */
#include "mime/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::mime {
namespace {

const core::Instant now{1'700'000'000, 0};

MessageHeader parse(std::string block, FetchFacts facts = {}, const MimeLimits& limits = {}) {
  return parse_message_header(block, facts, now, limits);
}

// Puts a CR before each LF without looking for one already there, so callers write bare "\n";
// "\r\n" would come out as "\r\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

TEST(ParseMessageHeader, BlockWithoutAMessageGivesThePlaceholderWithTheFacts) {
  FetchFacts facts;
  facts.uid = 7;
  facts.is_seen = true;
  // Three ways to hold no message: nothing at all, binary bytes, and text without a colon. The
  // second needs its length of 19, as a plain C string would end at the first NUL.
  for (std::string block : {std::string(), std::string("\x01\x02\xff garbage\n\0\0 more", 19),
                            std::string("no header here\r\n\r\nbody\r\n")}) {
    MessageHeader h = parse(block, facts);
    EXPECT_EQ(h.subject, "(no subject)");
    EXPECT_EQ(h.from, (Contact{"Unknown sender", ""}));
    EXPECT_EQ(h.date, now);
    EXPECT_EQ(h.uid, 7u);
    EXPECT_TRUE(h.is_seen);
    // Unset here, unlike a readable message that lacks Authentication-Results, whose checked_by is
    // "-".
    EXPECT_FALSE(h.checked_by.has_value());
    EXPECT_FALSE(h.authentication.has_value());
  }
}

TEST(ParseMessageHeader, DateRulesAndFallbacks) {
  // Differs from now, so the expected seconds tell which of the two fallbacks was taken.
  const core::Instant internal{1'600'000'000, 0};
  // The years 1875 and 3001 are well formed but refused like "not a date": the server's internal
  // date is used if there is one, else now.
  struct Case {
    const char* date;
    bool with_internal;
    std::int64_t expected;
  } cases[] = {
      {"Tue, 2 Jan 2024 10:00:00 +0200", false, 1704182400},  // 08:00 UTC
      {"Tue, 2 Jan 2024 10:00:00 -0500", false, 1704207600},  // 15:00 UTC
      {"Sat, 2 Jan 1875 10:00:00 +0000", true, internal.seconds},
      {"Sat, 2 Jan 1875 10:00:00 +0000", false, now.seconds},
      {"not a date", true, internal.seconds},
      {"Tue, 2 Jan 3001 10:00:00 +0000", false, now.seconds},
  };
  for (const auto& c : cases) {
    FetchFacts facts;
    if (c.with_internal) facts.internal_date = internal;
    MessageHeader h = parse(crlf(std::string("From: a@b.example\nDate: ") + c.date + "\n\n"), facts);
    EXPECT_EQ(h.date.seconds, c.expected) << c.date;
    EXPECT_EQ(h.date.nanos, 0);
  }
  EXPECT_EQ(parse("From: a@b.example\r\n\r\n").date, now);
}

// A message with two From fields shows the first: a receiver's checks went by one of them, a
// reader takes the first for the sender, and the seal never vouches for either.
TEST(ParseMessageHeader, FirstOfTwoFromFieldsIsShown) {
  // A From without a display name uses its address as the name, hence the same text twice.
  EXPECT_EQ(parse(crlf("From: first@x.example\nFrom: \"Second\" <Second@X.example>\n\n")).from,
            (Contact{"first@x.example", "first@x.example"}));
  // The first From decides even when it holds no address; the parser does not go on to the second
  // for a usable one.
  EXPECT_EQ(parse(crlf("From: no address at all\nFrom: second@x.example\n\n")).from,
            (Contact{"Unknown sender", ""}));
}

// The seal's rule: DMARC vouches only for the domain it passed for, and only when the
// message shows one From.
TEST(ParseMessageHeader, DmarcVouchesOnlyForTheShownFromDomain) {
  // With two From fields the pass belongs to the second one's domain while the first is shown, so
  // dmarc is false. In the NUL row the Scanner of mime/limits.cpp puts U+FFFD in place of the NUL;
  // the value then runs on to the address in angle brackets, which is both the one shown and the
  // one DMARC passed for.
  struct Case {
    const char* name;
    // A std::string because one row holds a NUL. Its length of 122 is counted before crlf adds to
    // it: 72 bytes for the first line, 49 for the From line and 1 for the blank line. Change the
    // text and the count must follow.
    std::string block;
    bool dmarc;
    std::string shown;
  } cases[] = {
      {"the shown domain", "Authentication-Results: mx.example; dmarc=pass (p=none) header.from=bank.example\n"
                           "From: boss@bank.example\n\n", true, "boss@bank.example"},
      {"another domain", "Authentication-Results: mx.example; dmarc=pass header.from=evil.example\n"
                         "From: boss@bank.example\n\n", false, "boss@bank.example"},
      {"no domain named", "Authentication-Results: mx.example; spf=pass; dmarc=pass\nFrom: boss@bank.example\n\n",
       false, "boss@bank.example"},
      {"a failing result's domain", "Authentication-Results: mx.example; dmarc=fail header.from=bank.example\n"
                                    "From: boss@bank.example\n\n", false, "boss@bank.example"},
      {"two From fields", "Authentication-Results: mx.example; dmarc=pass header.from=evil.example\n"
                          "From: boss@bank.example\nFrom: attacker@evil.example\n\n", false, "boss@bank.example"},
      {"a NUL ends no value", std::string("Authentication-Results: mx.example; dmarc=pass header.from=evil.example\n"
                                          "From: boss@bank.example\0 <attacker@evil.example>\n\n", 122),
       true, "attacker@evil.example"},
  };
  for (const auto& c : cases) {
    MessageHeader h = parse(crlf(c.block));
    // The field is filled even where dmarc is false. The assertion ends the test before an empty
    // optional would be dereferenced below.
    ASSERT_TRUE(h.authentication) << c.name;
    EXPECT_EQ(h.authentication->dmarc, c.dmarc) << c.name;
    EXPECT_EQ(h.from.address, c.shown) << c.name;
  }
}

// Control characters are taken out, not replaced by blanks. The literals are split after \x01 and
// \x1b because a hex escape swallows the hex digits that follow, here the "b" and the "e" of
// "example".
TEST(ParseMessageHeader, ControlCharactersLeaveMessageIds) {
  MessageHeader h = parse(crlf("Message-ID: <a\x01" "b\x7f@x.\x1b" "example>\nIn-Reply-To: <p\x02@x.example>\n"
                               "References: <r\x03@x.example> <s@x.example\x04>\n\n"));
  EXPECT_EQ(h.message_id, "<ab@x.example>");
  EXPECT_EQ(h.in_reply_to, "<p@x.example>");
  EXPECT_EQ(h.references, (std::vector<std::string>{"<r@x.example>", "<s@x.example>"}));
}

TEST(ParseMessageHeader, HugeSubjectIsCutWithAnEllipsis) {
  MessageHeader h = parse("Subject: " + std::string(850'000, 's') + "\r\n\r\n");
  // The ellipsis counts as one of the characters, so a cut subject is exactly max_subject_chars
  // long. One that already has that length, as below, is left whole.
  EXPECT_EQ(h.subject, std::string(max_subject_chars - 1, 's') + "\u2026");
  EXPECT_EQ(parse("Subject: " + std::string(max_subject_chars, 's') + "\r\n\r\n").subject,
            std::string(max_subject_chars, 's'));
}

// Groups are flattened into their members and "<>" gives no contact, so To yields three. An empty
// group leaves Cc empty, and Reply-To keeps the first of its two addresses. Addresses are put in
// lower case, names are not.
TEST(ParseMessageHeader, ContactsFromAddressFields) {
  MessageHeader h = parse(crlf("From: \"Bob Smith\" <BOB@Example.COM>\n"
                               "To: plain@Example.com, team: a@x.example, \"B\" <b@y.example>;, <>\n"
                               "Cc: undisclosed-recipients:;\n"
                               "Reply-To: =?UTF-8?B?w6lsw6g=?= <reply@x.example>, other@x.example\n\n"));
  EXPECT_EQ(h.from, (Contact{"Bob Smith", "bob@example.com"}));
  ASSERT_EQ(h.to.size(), 3u);
  EXPECT_EQ(h.to[0], (Contact{"plain@Example.com", "plain@example.com"}));  // name as written
  EXPECT_EQ(h.to[1], (Contact{"a@x.example", "a@x.example"}));
  EXPECT_EQ(h.to[2], (Contact{"B", "b@y.example"}));
  EXPECT_TRUE(h.cc.empty());
  ASSERT_TRUE(h.reply_to.has_value());
  EXPECT_EQ(*h.reply_to, (Contact{"élè", "reply@x.example"}));
}

TEST(ContactFromAddress, Cases) {
  // Without an address, missing or blank, there is no contact, whatever the name says.
  EXPECT_FALSE(contact_from_address("Name", std::nullopt));
  EXPECT_FALSE(contact_from_address("Name", "  "));
  // Blanks inside the quotes go too: the name is trimmed again once its quotes are off.
  EXPECT_EQ(contact_from_address("\" Quoted \"", " Mixed@Case.Example "), (Contact{"Quoted", "mixed@case.example"}));
  EXPECT_EQ(contact_from_address(std::nullopt, "Only@Address.example"),
            (Contact{"Only@Address.example", "only@address.example"}));
  // A name that is empty once unquoted counts as missing, so the address as written takes its
  // place. Lower case reaches beyond ASCII: "Ä" becomes "ä".
  EXPECT_EQ(contact_from_address("\"\"", "ÄBC@x.example"), (Contact{"ÄBC@x.example", "äbc@x.example"}));
  // Quotes inside the name's text: the ends are taken off only where they pair up.
  struct Case {
    // A lone quote at either end is dropped as well, and nested pairs come off in turn: ""Ann""
    // ends as Ann. A quote at the end that pairs with one inside the name stays, as in "Ann" Lee.
    const char* name;
    const char* shown;
  } cases[] = {
      {"\"Ann\" Lee", "\"Ann\" Lee"},
      {"Ann \"the boss\"", "Ann \"the boss\""},
      {"\"Ann \"the boss\" Lee\"", "Ann \"the boss\" Lee"},
      {" \" \"Ann\" Lee \" ", "\"Ann\" Lee"},
      {"\"\"Ann\"\"", "Ann"},
      {"\"Ann", "Ann"},
      {"Ann\"", "Ann"},
      // A quote at each end, but each belongs to a word of its own: no pair around the name.
      {"\"Ann\" \"Lee\"", "\"Ann\" \"Lee\""},
      {"\"Lee\", \"Ann\"", "\"Lee\", \"Ann\""},
      {"\"Ann\" Lee \"the boss\"", "\"Ann\" Lee \"the boss\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contact_from_address(c.name, "a@x.example"), (Contact{c.shown, "a@x.example"})) << c.name;
  }
}

TEST(NormalizeMessageId, Table) {
  // An id needs text on both sides of an "@"; a second "@" does no harm. Brackets are added only
  // where missing, and case and inner blanks are kept, since ids are compared as text.
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"<abc@example.com>", "<abc@example.com>"},
      {"abc@example.com", "<abc@example.com>"},
      {"  <abc@example.com>  ", "<abc@example.com>"},
      {"<a@b@c>", "<a@b@c>"},
      {"<no-at-sign>", std::nullopt},
      {"<@example.com>", std::nullopt},
      {"<abc@>", std::nullopt},
      {"", std::nullopt},
      {"<<a@b>>", "<<a@b>>"},
      {"<In ner@Case.Kept>", "<In ner@Case.Kept>"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_message_id(c.text), c.expected) << c.text;
}

TEST(ParseMessageHeader, ThreadingIds) {
  // Of two Message-ID fields the last wins, the reverse of the From rule, though the first would
  // be a valid id by itself. In-Reply-To passes over "<bad>" to the first valid id, and References
  // drops the invalid one and keeps the order across the fold.
  MessageHeader h = parse(crlf("Message-ID: first@x.example\n"
                               "Message-ID: <two@x.example>\n"
                               "In-Reply-To: <bad> <parent@x.example>\n"
                               "References: <one@x.example> <middle-without-at>\n <three@x.example>\n\n"));
  EXPECT_EQ(h.message_id, "<two@x.example>");
  EXPECT_EQ(h.in_reply_to, "<parent@x.example>");
  EXPECT_EQ(h.references, (std::vector<std::string>{"<one@x.example>", "<three@x.example>"}));
  EXPECT_FALSE(parse("Message-ID: nothing\r\n\r\n").message_id.has_value());
  EXPECT_EQ(parse("Message-ID: a@b@c\r\n\r\n").message_id, "<a@b@c>");
}

TEST(ParseMessageHeader, SubjectIsDecodedAndAnEmptyOneStaysEmpty) {
  // White space between two adjacent encoded words is not part of the text, and each word is
  // decoded in its own charset.
  EXPECT_EQ(parse("Subject: =?UTF-8?B?w6nDqQ==?= =?ISO-8859-1?Q?caf=E9?=\r\n\r\n").subject, "éécafé");
  // A Subject that is present but empty stays empty; only a missing one gets the placeholder.
  EXPECT_EQ(parse("Subject:\r\nFrom: a@b.example\r\n\r\n").subject, "");
  EXPECT_EQ(parse("From: a@b.example\r\n\r\n").subject, "(no subject)");
  EXPECT_EQ(parse("Subject: old\r\nSubject: new\r\n\r\n").subject, "new");
}

TEST(ParseMessageHeader, BulkListAndUnsubscribe) {
  // List-Unsubscribe marks a message as bulk even when no link in it is usable, as with plain http
  // or a bare "https:". The first https link wins, and links keep their case. The one-click flag
  // needs both an https link and the Post field, so mailto with Post and https without it both
  // give false.
  struct Case {
    const char* block;
    bool bulk;
    std::optional<UnsubscribeInfo> unsubscribe;
  } cases[] = {
      {"Precedence:  Bulk \n", true, std::nullopt},
      {"Precedence: first-class\n", false, std::nullopt},
      {"Precedence: junk\n", true, std::nullopt},
      {"List-Id: <news.example.com>\n", true, std::nullopt},
      {"List-Unsubscribe: <mailto:leave@x.example>, <https://x.example/u?id=1>\n"
       "List-Unsubscribe-Post: List-Unsubscribe = One-Click\n",
       true, UnsubscribeInfo{"https://x.example/u?id=1", "mailto:leave@x.example", true}},
      {"List-Unsubscribe: <http://x.example/u>\n", true, std::nullopt},
      {"List-Unsubscribe: <https:>\n", true, std::nullopt},
      {"List-Unsubscribe: <MAILTO:Leave@X.example>\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\n", true,
       UnsubscribeInfo{std::nullopt, "MAILTO:Leave@X.example", false}},
      {"List-Unsubscribe: <HTTPS://x.example/u>, <https://x.example/second>\n", true,
       UnsubscribeInfo{"HTTPS://x.example/u", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    // Each block already ends its last line, so the added "\n" is the blank line that closes the
    // header.
    MessageHeader h = parse(crlf(std::string("From: a@b.example\n") + c.block + "\n"));
    EXPECT_EQ(h.is_bulk, c.bulk) << c.block;
    EXPECT_EQ(h.unsubscribe, c.unsubscribe) << c.block;
  }
  EXPECT_EQ(parse("List-Id: Newsletter <news.example.com>\r\n\r\n").list_id, "Newsletter <news.example.com>");
}

TEST(ParseMessageHeader, FetchFactsAreApplied) {
  // is_seen keeps its default while the two other flags are set, so a mix-up between them would
  // show below.
  FetchFacts facts;
  facts.uid = 42;
  facts.is_flagged = true;
  facts.is_answered = true;
  facts.size = 1234;
  facts.attachment_names = {"a.pdf"};
  facts.has_attachment_names = false;  // the names alone set has_attachments
  MessageHeader h = parse("From: a@b.example\r\n\r\n", facts);
  EXPECT_EQ(h.uid, 42u);
  EXPECT_TRUE(h.is_flagged);
  EXPECT_TRUE(h.is_answered);
  EXPECT_FALSE(h.is_seen);
  EXPECT_EQ(h.size, 1234u);
  EXPECT_TRUE(h.has_attachments);
  EXPECT_EQ(h.attachment_names, std::vector<std::string>{"a.pdf"});
}

TEST(ParseMessageHeader, AuthenticationAndAutoReplyAreFilled) {
  // The plain subject "Hello" leaves Auto-Submitted as the only sign of an auto-reply; further
  // down, the subject "Out of Office" is enough without that field.
  MessageHeader h = parse(crlf("Authentication-Results: mx.example.net; spf=pass smtp.mailfrom=a@b.example\n"
                               "Auto-Submitted: auto-replied\nSubject: Hello\n\n"));
  ASSERT_TRUE(h.authentication.has_value());
  EXPECT_TRUE(h.authentication->spf);
  EXPECT_EQ(h.checked_by, "mx.example.net");
  EXPECT_TRUE(h.is_auto_reply);
  MessageHeader none = parse("Subject: Out of Office\r\n\r\n");
  EXPECT_EQ(none.checked_by, "-");
  EXPECT_FALSE(none.authentication.has_value());
  EXPECT_TRUE(none.is_auto_reply);
}

TEST(ParseMessageHeader, RawFieldsThatAreNotUtf8AreIgnoredByRawLookups) {
  // The byte 0xE9 followed by "." is not valid UTF-8. The field is passed over as a whole, so it
  // does not mark the message as bulk either, as a readable List-Id would.
  MessageHeader h = parse("List-Id: <caf\xe9.example>\r\nFrom: a@b.example\r\n\r\n");
  EXPECT_FALSE(h.list_id.has_value());
  EXPECT_FALSE(h.is_bulk);
}

TEST(ParseMessageHeader, FieldsBeyondTheLimitsAreNotRead) {
  MimeLimits limits;
  // Subject and the fillers 0 to 3 make five fields. The sixth stops the scan, long before From.
  limits.max_header_fields = 5;
  std::string block = "Subject: kept\r\n";
  for (int i = 0; i < 10; ++i) block += "X-Filler: " + std::to_string(i) + "\r\n";
  block += "From: late@x.example\r\n\r\n";
  MessageHeader h = parse(block, {}, limits);
  EXPECT_EQ(h.subject, "kept");
  EXPECT_EQ(h.from.name, "Unknown sender");  // stood after the cut

  // Back to the defaults, so that the bound of five fields plays no part in the byte test.
  limits = {};
  // The Subject line takes 15 bytes and X-Long 110, so the second line would reach 125. The scan
  // stops at the start of the line that overruns, which leaves Subject whole and From unread.
  limits.max_header_block_bytes = 64;
  h = parse("Subject: kept\r\nX-Long: " + std::string(100, 'a') + "\r\nFrom: late@x.example\r\n\r\n", {}, limits);
  EXPECT_EQ(h.subject, "kept");
  EXPECT_EQ(h.from.name, "Unknown sender");
}

TEST(ParseMessageHeader, HugeHostileHeaderBlockStaysBounded) {
  // 200,000 tiny fields: only the first thousand reach the parser.
  std::string block;
  for (int i = 0; i < 200'000; ++i) block += "X:y\n";
  block += "Subject: late\n\n";
  MessageHeader h = parse(block);
  EXPECT_EQ(h.subject, "(no subject)");
}

// Address fields that once crashed the parser (its group reader recurses once per "g:") or
// took it minutes (its cost grows with the square of a field's entries).
TEST(ParseMessageHeader, HostileAddressFieldsAreCutNeverFatal) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string fields;
    // address_value_bound cuts back to the start of the entry that broke a bound. Nested groups
    // and the 70,000-character name break one in the first entry, so nothing is left; "Sub:"
    // breaks it in the second, so one contact stays. In the last row, counting the commas in
    // quotes and comments would use up three entries per address and leave about 333 contacts.
    std::size_t to_count;
  } cases[] = {
      {"groups on one line", "To: " + repeat("g:", 50'000) + "\r\n", 0},
      {"groups folded", "To: " + repeat("g:\r\n ", 30'000) + "\r\n", 0},
      {"a group inside a group is cut there", "To: Team: a@x.example, Sub: b@x.example;;\r\n", 1},
      {"entries beyond the bound", "To: " + repeat("a@x.example, ", 1500) + "\r\n", 1000},
      {"bare names beyond the bound", "To: " + repeat("a, ", 30'000) + "\r\n", 1000},
      {"one entry beyond the byte bound", "To: \"" + std::string(70'000, 'n') + "\" <a@x.example>\r\n", 0},
      {"commas inside quotes, comments and brackets are no entries",
       "To: " + repeat("\"a, b\" (c, d) <e@x.example>, ", 1200) + "\r\n", 1000},
  };
  for (const auto& c : cases) {
    // To stands between two other fields to show that only its own value is cut: From before it
    // and Subject after it must both survive.
    MessageHeader h = parse("From: f@x.example\r\n" + c.fields + "Subject: after\r\n\r\n");
    EXPECT_EQ(h.to.size(), c.to_count) << c.name;
    EXPECT_EQ(h.subject, "after") << c.name;
    EXPECT_EQ(h.from.address, "f@x.example") << c.name;
  }
  // The public reader of one value keeps the same bounds.
  EXPECT_TRUE(contacts_from_address_list(repeat("g:", 50'000)).value_or(std::vector<Contact>{}).empty());
}

TEST(ParseMessageHeader, AddressEntriesOfABlockShareOneBudget) {
  MimeLimits limits;
  // To may keep three of its four entries, which leaves two of the block's five for Cc. From comes
  // last, finds none left and falls back to the placeholder.
  limits.max_address_entries = 3;
  limits.max_block_address_entries = 5;
  MessageHeader h = parse(crlf("To: a@x.example, b@x.example, c@x.example, d@x.example\n"
                               "Cc: e@x.example, f@x.example, g@x.example\n"
                               "From: late@x.example\n\n"),
                          {}, limits);
  EXPECT_EQ(h.to.size(), 3u);
  EXPECT_EQ(h.cc.size(), 2u);
  EXPECT_EQ(h.from.name, "Unknown sender");
}

// An encoded word may decode to a line break ("Hello\r\nBcc: ..."); the decoded subject and
// names are copied into drafts' header fields, so they leave the parser as one line.
TEST(ParseMessageHeader, DecodedSubjectAndNamesAreSingleLine) {
  // A run of control characters becomes one blank, while blanks already there stay: in
  // "a=01=07b_=09c_" the two controls give one blank, "_" and the tab give two, and the last "_"
  // stays at the end. In a folded name only the line break goes, so the two blanks before
  // "(Sales)" remain.
  struct Case {
    const char* name;
    std::string field;
    std::string subject;
    Contact from;
  } cases[] = {
      {"line break in a subject", "Subject: =?UTF-8?Q?Hello=0D=0ABcc:_x@evil.example?=", "Hello Bcc: x@evil.example",
       {"f@x.example", "f@x.example"}},
      {"line separator in a subject", "Subject: =?UTF-8?B?YeKAqGI=?=", "a b", {"f@x.example", "f@x.example"}},
      {"controls in a subject, blanks kept", "Subject: =?UTF-8?Q?a=01=07b_=09c_?=", "a b  c ",
       {"f@x.example", "f@x.example"}},
      {"line break in a display name", "From: =?UTF-8?B?RXZlDQpCY2M6IHhAZXZpbC5leGFtcGxl?= <eve@x.example>",
       "(no subject)", {"Eve Bcc: x@evil.example", "eve@x.example"}},
      // A fold in a name is taken out, not made a second blank; blanks after it stay.
      {"folded atoms", "From: Alex\r\n Smith\r\n <a@x.example>", "(no subject)", {"Alex Smith", "a@x.example"}},
      {"folded quoted name", "From: \"Smith,\r\n Alex\r\n  (Sales)\" <a@x.example>", "(no subject)",
       {"Smith, Alex  (Sales)", "a@x.example"}},
      {"folded before a tab", "From: \"Ann\r\n\tLee\" <a@x.example>", "(no subject)", {"Ann Lee", "a@x.example"}},
  };
  for (const auto& c : cases) {
    std::string block = c.field + "\r\n";
    // Rows that test a From field bring their own; the others need one here so that the expected
    // contact is known.
    if (!c.field.starts_with("From:")) block += "From: f@x.example\r\n";
    MessageHeader h = parse(block + "\r\n");
    EXPECT_EQ(h.subject, c.subject) << c.name;
    EXPECT_EQ(h.from, c.from) << c.name;
  }
}

}  // namespace
}  // namespace qm::mime
