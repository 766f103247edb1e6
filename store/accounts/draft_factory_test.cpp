/*
 * Checks the draft factory in two layers. The first tests call the text helpers directly with
 * tables of input and expected output, without a store. The later ones use a fixture that fills a
 * store with a small conversation and compare the drafts that build_reply_draft makes from it.
 * Dates are given as fixed milliseconds and the fixture's build helper passes UTC, so the expected
 * texts don't depend on the computer's zone. A second fixture adds a message whose attachments
 * differ in whether their bytes are stored.
 */
#include "store/accounts/draft_factory.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <locale>

#include "core/time.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;
using testing::sample_message;

constexpr std::int64_t march_5_0907 = 1709629620000;  // 2024-03-05T09:07:00Z, a Tuesday

// Returns the HTML untouched, so the expected texts below show a message's HTML exactly as the
// factory received it.
std::string keep(std::string_view html) { return std::string(html); }
// Puts visible marks around its input, so a test can tell that a piece of HTML went through the
// sanitiser and where it ended up.
std::string marked(std::string_view html) { return "[clean]" + std::string(html) + "[/clean]"; }

// The prefix is compared at the very start: " Re: Lunch" begins with a blank, so it gets a second
// prefix and keeps its blank, giving two in a row. "Fw:" is not "Fwd:", and an empty subject still
// gets the prefix and a blank.
TEST(PrefixedSubject, AddsThePrefixOnlyWhenTheSubjectDoesNotBeginWithIt) {
  struct Case {
    const char* prefix;
    const char* subject;
    const char* expected;
  };
  const Case cases[] = {
      {"Re:", "Lunch", "Re: Lunch"},         {"Re:", "RE: Lunch", "RE: Lunch"},
      {"Re:", "re:Lunch", "re:Lunch"},       {"Re:", " Re: Lunch", "Re:  Re: Lunch"},
      {"Re:", "Fwd: Lunch", "Re: Fwd: Lunch"}, {"Fwd:", "FWD: Lunch", "FWD: Lunch"},
      {"Fwd:", "Fw: Lunch", "Fwd: Fw: Lunch"}, {"Re:", "", "Re: "},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixed_subject(c.prefix, c.subject), c.expected) << c.subject;
}

// A time facet that writes every date in its own words, to show the quote dates never ask
// the locale.
class ForeignTimePut : public std::time_put<char> {
 protected:
  // Ignores the time and the format and writes the same word for each request, so a date text that
  // went through this facet could not match the expected one.
  iter_type do_put(iter_type out, std::ios_base&, char_type, const std::tm*, char, char) const override {
    for (char ch : std::string_view("Dienstag")) *out++ = ch;
    return out;
  }
};

// The cases cross a day or an era boundary where they can. 22:30 UTC on 1 July is already 00:30 on
// 2 July in Berlin, and one minute before 1970 gives a negative day count, which must still come
// out as a Wednesday.
TEST(QuoteDates, EnglishNamesInTheGivenZoneWhateverTheLocale) {
  struct Case {
    std::int64_t ms;
    const char* zone;
    const char* reply;
    const char* forward;
  };
  const Case cases[] = {
      {march_5_0907, "UTC", "Tue, 5 Mar 2024 at 09:07", "5 March 2024 at 09:07"},
      {1719873000000, "Europe/Berlin", "Tue, 2 Jul 2024 at 00:30", "2 July 2024 at 00:30"},
      {-60000, "UTC", "Wed, 31 Dec 1969 at 23:59", "31 December 1969 at 23:59"},
      {1709632800000, "America/New_York", "Tue, 5 Mar 2024 at 05:00", "5 March 2024 at 05:00"},
  };
  // The locale takes ownership of the facet, which is created with the default reference count,
  // and deletes it with its last copy.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new ForeignTimePut));
  // A German LC_TIME where the machine has one; the facet above stands in where it hasn't.
  const std::string c_time = std::setlocale(LC_TIME, nullptr);
  // The old name was copied into a string first, because a later setlocale call may overwrite the
  // text behind the pointer it returned.
  std::setlocale(LC_TIME, "de_DE.UTF-8");
  for (const Case& c : cases) {
    const auto* zone = core::find_zone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    const auto at = *core::instant_from_ms(c.ms);
    EXPECT_EQ(reply_quote_date(at, zone), c.reply) << c.zone;
    EXPECT_EQ(forward_date(at, zone), c.forward) << c.zone;
  }
  // Both settings belong to the whole process, so they are put back for the tests that run
  // afterwards.
  std::setlocale(LC_TIME, c_time.c_str());
  std::locale::global(previous);
}

// Each case checks the ids found and the HTML left over. In the fourth, both tags are found, but
// just the second goes, since "z" isn't available while "logo.1" is. The last has "cid:" in a
// link, which passes the quick text search but not the picture pattern.
TEST(InlinePictures, ReferencesInAnyQuotingAndTheirRemoval) {
  struct Case {
    const char* name;
    const char* html;
    std::vector<std::string> ids;
    const char* without_unavailable;  // only "logo.1" available
  };
  const Case cases[] = {
      {"no reference", "<img src=\"https://x/y.png\">", {}, "<img src=\"https://x/y.png\">"},
      {"double quotes", "a<img alt=x src=\"cid:Pic@Y\">b", {"pic@y"}, "ab"},
      {"single quotes, percent escape", "<IMG SRC='cid:Logo%2E1' width=3>", {"logo.1"},
       "<IMG SRC='cid:Logo%2E1' width=3>"},
      {"unquoted and blanks", "<img src = cid:logo.1><img src=\" cid:z\">", {"logo.1", "z"}, "<img src = cid:logo.1>"},
      {"bad escape kept", "<img src=\"cid:a%zz\">", {"a%zz"}, ""},
      {"cid outside an img", "<a href=\"cid:x\">x</a>", {}, "<a href=\"cid:x\">x</a>"},
  };
  const std::set<std::string, std::less<>> available{"logo.1"};
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const auto& ref : collect_cid_references(c.html)) ids.push_back(ref.contentId);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(rewrite_inline_images(c.html, available), c.without_unavailable) << c.name;
  }
}

// With "a" and "b" from others and "c" from the user, the default choice is "b", although "c" is
// last. The unknown id "zzz" gives the same answer as no id.
TEST(PickReplyTarget, GivenIdThenLastFromOthersThenLast) {
  std::vector<ThreadMessage> messages(3);
  messages[0].message.id = "a";
  messages[1].message.id = "b";
  messages[2].message.id = "c";
  messages[2].isFromMe = true;
  EXPECT_EQ(pick_reply_target(messages, "c")->message.id, "c");
  EXPECT_EQ(pick_reply_target(messages, "zzz")->message.id, "b");
  EXPECT_EQ(pick_reply_target(messages, std::nullopt)->message.id, "b");
  // With nobody else left to answer, the last message is taken even though it is the user's own.
  for (auto& m : messages) m.isFromMe = true;
  EXPECT_EQ(pick_reply_target(messages, std::nullopt)->message.id, "c");
  EXPECT_EQ(pick_reply_target({}, std::nullopt), nullptr);
}

TEST(NotAttached, NamesEachFileEscaped) {
  // No names must give no paragraph at all, since the factory appends the result to the body
  // unconditionally.
  EXPECT_EQ(not_attached_paragraph({}), "");
  const std::vector<std::string> names{"a<b>.pdf", "c.txt"};
  EXPECT_EQ(not_attached_paragraph(names),
            "<p data-quillmarch-own=\"not-attached\">Not attached (not downloaded yet): a&lt;b&gt;.pdf, c.txt</p>");
  // A sender's right-to-left override would turn the rest of the paragraph around (and show
  // "exe.pdf" as "fdp.exe"); isolates, marks and zero-width characters go as well.
  const std::vector<std::string> hostile{"invoice\u202Efdp.exe", "\u2067a\u2069\u200Fb\u200B.txt", "c.txt"};
  EXPECT_EQ(not_attached_paragraph(hostile),
            "<p data-quillmarch-own=\"not-attached\">Not attached (not downloaded yet): invoicefdp.exe, ab.txt, "
            "c.txt</p>");
}

// A store with one account, its inbox, sent and drafts folders, and the conversation T1. Tests add
// further messages under thread ids of their own, so T1 keeps the same two messages for all of
// them.
class DraftFactory : public testing::StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Me', 'me@example.com', 0, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Drafts', 'A1', 'Drafts', 'drafts')");
    // The blanks and the line break around the signature are there on purpose: the `signature`
    // constant below expects them gone.
    identity_ = Identity::make("A1", "Me", "me@example.com");
    identity_.signatureHtml = " <b>Me</b>\n";

    // T1: Bob writes to the user and Carol; the user answers Erin.
    Message m1 = sample_message("A1/INBOX#1", "T1", march_5_0907, "A1/INBOX", 1);
    m1.subject = "Lunch";
    // The double quotes in the name show that it is escaped inside the attribute of the quote
    // header as well as in its text.
    m1.fromName = "Bob \"B\"";
    m1.fromAddress = "bob@x.com";
    m1.messageID = "<m1@x>";
    // Two blanks in a row and one at the end must not give empty entries in the draft's
    // references.
    m1.referenceIDs = "<r0@x>  <r1@x> ";
    // The user's address and, in Cc, Bob's are written in capitals, so leaving them out of a reply
    // to all works only if case is ignored.
    m1.to = {{"Me", "ME@Example.com"}, {"Carol", "carol@x.com"}};
    m1.cc = {{"Bob", "BOB@x.com"}, {"Dave", "dave@x.com"}, {"Carol", "carol@x.com"}};
    m1.bodyHTML = "<p>Hi &amp; bye</p>";
    m1.isBodyLoaded = true;
    add(m1);
    // One hour later than Bob's message, which makes the user's own message the last of the
    // conversation. A plain reply must therefore pass over it.
    Message m2 = sample_message("A1/Sent#2", "T1", march_5_0907 + 3'600'000, "A1/Sent", 2);
    m2.subject = "Re: Lunch";
    m2.fromName = "Me";
    m2.fromAddress = "me@example.com";
    m2.messageID = "<m2@x>";
    m2.referenceIDs = "<r0@x> <m1@x>";
    m2.to = {{"Erin", "erin@x.com"}, {"Me", "me@example.com"}};
    m2.cc = {{"Frank", "frank@x.com"}};
    // Has plain text and no HTML, so its quote shows how the text is turned into paragraphs.
    m2.bodyText = "Plain\n\nSecond";
    m2.isBodyLoaded = true;
    add(m2);
  }

  // Makes a draft with the fixture's identity in UTC and with nothing fetched from a server. A
  // failure is reported as a test failure and gives an empty draft, so the caller's checks can
  // still run. The request is filled by position and depends on the order of its fields.
  core::Draft build(DraftKind kind, std::optional<std::string> thread, std::optional<std::string> message = {},
                    QuoteSanitizer sanitize = keep) {
    ReplyDraftRequest request{kind, std::move(thread), std::move(message), identity_, std::move(sanitize),
                              core::utc_zone()};
    auto draft = build_reply_draft(*store_, request);
    EXPECT_TRUE(draft) << draft.error().text();
    return draft ? std::move(*draft) : core::Draft{};
  }

  static constexpr const char* signature = "<p><br></p><div class=\"quillmarch-signature\"><b>Me</b></div>";
  Identity identity_;
};

// No message is named, so the target is Bob's, the last one not from the user. The references are
// his two followed by his own Message-ID.
TEST_F(DraftFactory, ReplyAnswersTheSenderWithTheQuoteBelowTheSignature) {
  const core::Draft d = build(DraftKind::reply, "T1");
  EXPECT_EQ(d.accountId, "A1");
  EXPECT_EQ(d.identityId, identity_.id);
  EXPECT_EQ(d.to, (std::vector<core::Contact>{{"Bob \"B\"", "bob@x.com"}}));
  EXPECT_TRUE(d.cc.empty());
  EXPECT_EQ(d.subject, "Re: Lunch");
  EXPECT_EQ(d.inReplyTo, "<m1@x>");
  EXPECT_EQ(d.references, (std::vector<std::string>{"<r0@x>", "<r1@x>", "<m1@x>"}));
  EXPECT_EQ(d.replyThreadId, "T1");
  EXPECT_EQ(d.body, signature);
  EXPECT_EQ(d.quotedHtml,
            "<p data-quillmarch-own=\"reply\" data-quillmarch-from=\"Bob &quot;B&quot;\" data-quillmarch-when=\"Tue, 5 "
            "Mar 2024 at 09:07\">On Tue, 5 Mar 2024 at 09:07, Bob &quot;B&quot; &lt;bob@x.com&gt; wrote:</p><blockquote "
            "type=\"cite\"><p>Hi &amp; bye</p></blockquote>");
  EXPECT_EQ(d.state, core::DraftState::editing);
  EXPECT_FALSE(d.sendAt);
}

// Where no message is named, the kind decides the target: a reply to all and a forward take Bob's
// message, a follow-up and sending again take the user's. Only addresses are compared, in order.
TEST_F(DraftFactory, RecipientsByKindAndTarget) {
  struct Case {
    const char* name;
    DraftKind kind;
    std::optional<std::string> message;
    std::vector<std::string> to;
    std::vector<std::string> cc;
  };
  const Case cases[] = {
      // The user (in capitals) and the sender (listed again in Cc) are left out; Carol is in
      // both To and Cc and is listed twice.
      {"reply all", DraftKind::replyAll, std::nullopt, {"bob@x.com"}, {"carol@x.com", "dave@x.com", "carol@x.com"}},
      {"reply to own message", DraftKind::reply, "A1/Sent#2", {"erin@x.com"}, {}},
      {"reply all to own message", DraftKind::replyAll, "A1/Sent#2", {"erin@x.com"}, {"frank@x.com"}},
      {"follow-up to the latest own message", DraftKind::followUp, std::nullopt, {"erin@x.com"}, {"frank@x.com"}},
      {"send again keeps own addresses", DraftKind::sendAgain, std::nullopt, {"erin@x.com", "me@example.com"},
       {"frank@x.com"}},
      {"forward has no recipients", DraftKind::forward, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    const core::Draft d = build(c.kind, "T1", c.message);
    std::vector<std::string> to, cc;
    for (const auto& p : d.to) to.push_back(p.address);
    for (const auto& p : d.cc) cc.push_back(p.address);
    EXPECT_EQ(to, c.to) << c.name;
    EXPECT_EQ(cc, c.cc) << c.name;
  }
}

// The first message has both a sender and a Reply-To, and the latter wins. The second is the
// user's own with an empty To, so there is no first recipient to write to.
TEST_F(DraftFactory, ReplyToPrefersReplyToAndOwnMessageWithoutRecipientsGivesNone) {
  Message m = sample_message("A1/INBOX#3", "T2", march_5_0907, "A1/INBOX", 3);
  m.fromAddress = "list-bot@x.com";
  m.replyTo = core::Contact{"List", "list@x.com"};
  add(m);
  EXPECT_EQ(build(DraftKind::reply, "T2").to, (std::vector<core::Contact>{{"List", "list@x.com"}}));

  Message own = sample_message("A1/Sent#4", "T3", march_5_0907, "A1/Sent", 4);
  own.fromAddress = "me@example.com";
  add(own);
  EXPECT_TRUE(build(DraftKind::reply, "T3").to.empty());
}

// The first message has references but no Message-ID, so there is nothing to put into inReplyTo
// and nothing to append.
TEST_F(DraftFactory, ThreadingWithoutMessageIdAndWithoutRepeatingIt) {
  Message m = sample_message("A1/INBOX#5", "T4", march_5_0907, "A1/INBOX", 5);
  m.referenceIDs = "<a@x> <b@x>";
  add(m);
  core::Draft d = build(DraftKind::reply, "T4");
  EXPECT_FALSE(d.inReplyTo);
  EXPECT_EQ(d.references, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  // Gives the stored message an id its references already end with. The second draft reads the
  // store afresh and must list that id once, not twice.
  exec("UPDATE message SET messageID = '<b@x>' WHERE id = 'A1/INBOX#5'");
  d = build(DraftKind::reply, "T4");
  EXPECT_EQ(d.inReplyTo, "<b@x>");
  EXPECT_EQ(d.references, (std::vector<std::string>{"<a@x>", "<b@x>"}));
}

// The target is the user's message to Erin, found without an id. Its time is one hour after 09:07,
// hence 10:07, and the empty line in its text separates two paragraphs.
TEST_F(DraftFactory, FollowUpQuotesTheOwnMessageAsParagraphs) {
  const core::Draft d = build(DraftKind::followUp, "T1");
  EXPECT_EQ(d.subject, "Re: Lunch");
  EXPECT_EQ(d.inReplyTo, "<m2@x>");
  EXPECT_EQ(d.references, (std::vector<std::string>{"<r0@x>", "<m1@x>", "<m2@x>"}));
  EXPECT_EQ(d.quotedHtml,
            "<p data-quillmarch-own=\"reply\" data-quillmarch-from=\"Me\" data-quillmarch-when=\"Tue, 5 Mar 2024 at "
            "10:07\">On Tue, 5 Mar 2024 at 10:07, Me &lt;me@example.com&gt; wrote:</p><blockquote "
            "type=\"cite\"><p>Plain</p><p>Second</p></blockquote>");
}

// The empty name leaves two blanks in a row before the address, and a message without a body still
// gets its blockquote, with nothing in it.
TEST_F(DraftFactory, SenderWithoutNameAndMessageWithoutBody) {
  Message m = sample_message("A1/INBOX#6", "T5", march_5_0907, "A1/INBOX", 6);
  m.fromName = "";
  m.fromAddress = "bob@x.com";
  add(m);
  EXPECT_EQ(build(DraftKind::reply, "T5").quotedHtml,
            "<p data-quillmarch-own=\"reply\" data-quillmarch-from=\"\" data-quillmarch-when=\"Tue, 5 Mar 2024 at "
            "09:07\">On Tue, 5 Mar 2024 at 09:07,  &lt;bob@x.com&gt; wrote:</p><blockquote type=\"cite\"></blockquote>");
}

// A thread that isn't in the store has no messages, so the given message id can't be found and
// each kind ends as a new message with just the signature.
TEST_F(DraftFactory, NewDraftWhateverTheThread) {
  const DraftKind kinds[] = {DraftKind::new_message, DraftKind::reply,   DraftKind::replyAll,
                             DraftKind::forward,     DraftKind::sendAgain, DraftKind::followUp};
  for (DraftKind kind : kinds) {
    const core::Draft d = build(kind, "no such thread", "A1/INBOX#1");
    EXPECT_EQ(d.body, signature);
    EXPECT_TRUE(d.to.empty() && d.subject.empty() && !d.quotedHtml && !d.replyThreadId && d.attachments.empty());
  }
  // Here the thread and the message do exist, yet the kind alone is enough to ignore them.
  const core::Draft d = build(DraftKind::new_message, "T1", "A1/INBOX#1");
  EXPECT_EQ(d.body, signature);
  EXPECT_TRUE(d.to.empty() && d.subject.empty() && !d.quotedHtml);
  // A signature of nothing but white space leaves the empty paragraph for the user's text, without
  // a signature block.
  identity_.signatureHtml = " \n\n ";
  EXPECT_EQ(build(DraftKind::new_message, std::nullopt).body, "<p><br></p>");
}

// Every piece of sender HTML in a draft went through the sanitiser it was given.
TEST_F(DraftFactory, SenderHtmlPassesTheSanitiser) {
  // The marks must begin right after the factory's own markup: inside the blockquote for a reply,
  // after the header paragraph for a forward, and at the start of the body for a message sent
  // again.
  EXPECT_NE(build(DraftKind::reply, "T1", {}, marked).quotedHtml->find("<blockquote type=\"cite\">[clean]<p>Hi"),
            std::string::npos);
  EXPECT_NE(build(DraftKind::forward, "T1", "A1/INBOX#1", marked).quotedHtml->find("</p>[clean]<p>Hi"),
            std::string::npos);
  EXPECT_TRUE(build(DraftKind::sendAgain, "T1", "A1/INBOX#1", marked).body.starts_with("[clean]<p>Hi"));
  // Without a sanitiser the HTML arrives as text, never as markup.
  EXPECT_NE(build(DraftKind::reply, "T1", {}, nullptr).quotedHtml->find("&lt;p&gt;Hi &amp;amp; bye"),
            std::string::npos);
}

// Adds the conversation T6 with one message and four attachments: a file and a picture with bytes,
// a picture without, and a file that is recorded just by its path on disk.
class CarriedAttachments : public DraftFactory {
 protected:
  void SetUp() override {
    // The base class comes first, since the message and its attachments need the store, the
    // account and the folders to be there.
    DraftFactory::SetUp();
    Message m = sample_message("A1/INBOX#7", "T6", march_5_0907, "A1/INBOX", 7);
    m.subject = "Fwd: Plans";
    m.fromName = "Bob";
    m.fromAddress = "bob@x.com";
    m.to = {{"Me", "me@example.com"}, {"Carol <C>", "carol@x.com"}};
    // The first picture refers to "LOGO.1" with another case and a percent escape, so it is
    // matched only after decoding and lower-casing. The second belongs to the attachment without
    // bytes.
    m.bodyHTML = "<p>See<img src='cid:Logo%2E1'><img src=\"cid:gone@x\"></p>";
    m.isBodyLoaded = true;
    m.hasAttachments = true;
    add(m);
    saved_ = temp_.path() / "report.pdf";
    // The file really exists and holds other text, so attaching it from disk would show up in the
    // draft.
    std::ofstream(saved_) << "changed since it was saved";
    auto r = store_->write([&](Connection& c) -> StoreResult<void> {
      // The flag before the path decides whether the row gets its four bytes or NULL. The recorded
      // size is 99 in each row, so it can be told apart from the size of the bytes.
      const char* sql =
          "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, isInline, data, localPath) "
          "VALUES (?, 'A1/INBOX#7', ?, ?, 99, ?, ?, CASE WHEN ? THEN X'25504446' END, ?)";
      const int blob = 1;
      if (auto a = run_sql(c, sql, "A1/INBOX#7@0", "plan.pdf", "application/pdf", std::nullopt, 0, blob, std::nullopt); !a)
        return a;
      if (auto a = run_sql(c, sql, "A1/INBOX#7@1", "logo.png", "image/png", "LOGO.1", 1, blob, std::nullopt); !a)
        return a;
      // Not marked inline although the HTML shows it, so this picture is expected both to lose its
      // tag and to be named as not attached.
      if (auto a = run_sql(c, sql, "A1/INBOX#7@2", "gone.png", "image/png", "gone@x", 0, 0, std::nullopt); !a)
        return a;
      return run_sql(c, sql, "A1/INBOX#7@3", "report.pdf", "application/pdf", std::nullopt, 0, 0, saved_.string());
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  std::filesystem::path saved_;
};

// The subject already begins with "Fwd:" and gets no second prefix. The size of 4 is that of the
// carried bytes, not the recorded 99, and the content id keeps its stored capitals even though it
// is compared in lower case.
TEST_F(CarriedAttachments, ForwardCarriesStoredBytesAndNamesWhatItCouldNot) {
  const core::Draft d = build(DraftKind::forward, "T6");
  EXPECT_EQ(d.subject, "Fwd: Plans");
  EXPECT_FALSE(d.inReplyTo);
  EXPECT_TRUE(d.references.empty());
  EXPECT_FALSE(d.replyThreadId);
  ASSERT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].filename, "plan.pdf");
  EXPECT_EQ(d.attachments[0].size, 4u);
  EXPECT_FALSE(d.attachments[0].contentId);
  EXPECT_EQ(d.attachments[1].filename, "logo.png");
  EXPECT_EQ(d.attachments[1].contentId, "LOGO.1");
  // The picture whose bytes were carried keeps its tag; the other is cut. The saved copy on
  // disk is not attached: it is named, with the picture that was never downloaded.
  EXPECT_EQ(d.quotedHtml,
            "<p data-quillmarch-own=\"forward\">---------- Forwarded message ----------<br>From: Bob "
            "&lt;bob@x.com&gt;<br>Date: 5 March 2024 at 09:07<br>Subject: Fwd: Plans<br>To: Me &lt;me@example.com&gt;, "
            "Carol &lt;C&gt; &lt;carol@x.com&gt;</p><p>See<img src='cid:Logo%2E1'></p>");
  EXPECT_EQ(d.body, std::string(signature) +
                        "<p data-quillmarch-own=\"not-attached\">Not attached (not downloaded yet): gone.png, "
                        "report.pdf</p>");
}

// The message goes into the body without a signature, the picture without bytes is cut there, and
// the paragraph with the missing names follows it. Coming from the inbox, it has no server draft
// to replace.
TEST_F(CarriedAttachments, SendAgainPutsTheMessageInTheBody) {
  const core::Draft d = build(DraftKind::sendAgain, "T6", "A1/INBOX#7");
  EXPECT_EQ(d.subject, "Fwd: Plans");
  EXPECT_FALSE(d.quotedHtml);
  EXPECT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.body,
            "<p>See<img src='cid:Logo%2E1'></p><p data-quillmarch-own=\"not-attached\">Not attached (not downloaded "
            "yet): gone.png, report.pdf</p>");
  EXPECT_FALSE(d.serverDraftUid);
}

// Only the message in the drafts folder with a positive UID is remembered as the server copy. None
// of these messages is given a Message-ID here, so the result rests on the folder and the UID.
TEST_F(DraftFactory, SendAgainOfADraftReplacesItsServerCopy) {
  struct Case {
    const char* name;
    const char* folder;
    std::int64_t uid;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"drafts folder, server UID", "A1/Drafts", 42, 42},
      {"drafts folder, local copy", "A1/Drafts", -3, std::nullopt},
      {"not a draft", "A1/Sent", 43, std::nullopt},
  };
  // Numbers the threads D1 to D3, so each message is alone in its conversation and is the one sent
  // again.
  int n = 0;
  for (const Case& c : cases) {
    const std::string thread = "D" + std::to_string(++n);
    Message m = sample_message(std::string(c.folder) + "#" + std::to_string(c.uid), thread, march_5_0907, c.folder,
                               c.uid);
    m.fromAddress = "me@example.com";
    add(m);
    const core::Draft d = build(DraftKind::sendAgain, thread);
    EXPECT_EQ(d.serverDraftUid, c.expected) << c.name;
    EXPECT_EQ(d.serverDraftAccountId, c.expected ? std::optional<std::string>("A1") : std::nullopt) << c.name;
  }
}

// The target lies in the sent folder, so its own UID 8 must not be used; UID 7 can come only from
// the search by Message-ID.
TEST_F(DraftFactory, SendAgainFindsTheServerCopyOfADraftKeptElsewhere) {
  // The conversation keeps the Sent copy; its Message-ID also lies in Drafts under UID 7.
  Message sent = sample_message("A1/Sent#8", "D9", march_5_0907, "A1/Sent", 8);
  sent.fromAddress = "me@example.com";
  sent.messageID = "<d@x>";
  add(sent);
  Message copy = sample_message("A1/Drafts#7", "D9", march_5_0907 + 1, "A1/Drafts", 7);
  copy.fromAddress = "me@example.com";
  copy.messageID = "<d@x>";
  add(copy);
  const core::Draft d = build(DraftKind::sendAgain, "D9");
  EXPECT_EQ(d.serverDraftUid, 7);
  EXPECT_EQ(d.serverDraftAccountId, "A1");
}

// The body was never loaded and there are just names, one to a line with an empty line between
// them. The empty line must not become a name, and both files are listed as not attached because
// neither has bytes.
TEST_F(DraftFactory, ForwardOfAMessageNotDownloadedNamesItsAttachments) {
  Message m = sample_message("A1/INBOX#9", "T7", march_5_0907, "A1/INBOX", 9);
  m.hasAttachments = true;
  m.attachmentNames = "a.pdf\n\nb.doc";
  add(m);
  const core::Draft d = build(DraftKind::forward, "T7");
  EXPECT_TRUE(d.attachments.empty());
  EXPECT_TRUE(d.body.ends_with(not_attached_paragraph(std::vector<std::string>{"a.pdf", "b.doc"}))) << d.body;
}

// The own addresses are read before the thread, so this error ends the call although T1 itself
// could be read.
TEST_F(DraftFactory, AStoreFailureIsTheResult) {
  // An identity whose payload is not JSON makes reading the own addresses fail.
  exec("INSERT INTO identity (id, accountID, payload) VALUES ('I9', 'A1', 'not json')");
  // Calls the factory directly, because the build helper would count the expected error as a test
  // failure.
  ReplyDraftRequest request{DraftKind::reply, "T1", std::nullopt, identity_, keep, core::utc_zone()};
  auto draft = build_reply_draft(*store_, request);
  ASSERT_FALSE(draft);
  EXPECT_NE(draft.error().text().find("malformed JSON"), std::string::npos) << draft.error().text();
}

}  // namespace
}  // namespace qm::store
