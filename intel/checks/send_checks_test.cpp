/*
 * Tests the whole run through check_before_send, along with the small address and word helpers it
 * rests on. draft() gives a message that raises no finding by itself when its subject and words
 * are harmless, and each test then changes just the fields that should trigger a check. That is
 * why many tests can require an exact list of findings, or none at all. The last test feeds very
 * large and malformed input to show that the run still completes.
 */
#include "intel/checks/send_checks.hpp"

#include <gtest/gtest.h>

namespace qm::intel {
namespace {

using K = SendCheckKind;

std::vector<core::Contact> people(std::initializer_list<const char*> addresses) {
  std::vector<core::Contact> out;
  for (const auto* a : addresses) out.push_back(core::Contact::make("", a));
  return out;
}

// A user who has written before, replying to nobody, with everything switched on.
SendCheckInput draft(std::string subject, std::string words) {
  SendCheckInput in;
  in.subject = std::move(subject);
  in.ownWords = std::move(words);
  // The recipient is also in writtenTo below, so it is a known address and the recipients step
  // stays silent. The history must not be empty either, or that step wouldn't run at all.
  in.to = people({"ann@client.example"});
  in.ownAddresses = {"me@home.example"};
  in.writtenTo = {{"ann@client.example", 3}};
  in.writtenToByDomain = {{"client.example", {"ann@client.example"}}};
  // One attachment keeps the missing-attachment check from running. Tests of that check set the
  // count to 0.
  in.attachmentCount = 1;
  // Matters for replies only. The field's default of 0 would make a reply to a single person
  // exceed the limit.
  in.replyAllLimit = 10;
  return in;
}

// Keeps the order of the findings, so comparing titles also checks the order of the run.
std::vector<std::string> titles(const std::vector<SendIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.title);
  return out;
}

TEST(SendCheckKind, Names) {
  // Going from kind to name and back catches a name table that no longer has distinct names for
  // all six kinds.
  for (const auto kind : {K::attachment, K::replyAll, K::sensitive, K::recipients, K::unfinished, K::duplicate})
    EXPECT_EQ(send_check_kind_from_name(send_check_kind_name(kind)), kind);
  EXPECT_EQ(send_check_kind_from_name("ReplyAll"), std::nullopt);
  EXPECT_EQ(send_check_kind_from_name(""), std::nullopt);
}

TEST(SendChecks, SharedOperations) {
  auto in = draft("Hi", "x");
  // Covers case folding, an own address in another case, and repeats within To and between To and
  // Cc.
  in.to = people({"Ann@Client.example", "me@HOME.example", "ann@client.example", "bob@x.example"});
  in.cc = people({"bob@x.example", "cy@x.example"});
  in.bcc = people({"dee@x.example"});
  EXPECT_EQ(new_recipients(in),
            (std::vector<std::string>{"ann@client.example", "bob@x.example", "cy@x.example", "dee@x.example"}));
  // ann stays twice here because only new_recipients removes repeats.
  EXPECT_EQ(issue_recipients(in), (std::vector<std::string>{"ann@client.example", "ann@client.example", "bob@x.example"}));
  // With just an own address left on To, the result falls back to Cc and Bcc.
  in.to = people({"me@home.example"});
  EXPECT_EQ(issue_recipients(in), (std::vector<std::string>{"bob@x.example", "cy@x.example", "dee@x.example"}));

  const std::pair<std::string_view, std::optional<std::string>> domains[] = {
      {"a@B.example", "b.example"}, {"a@b@C.example", "c.example"}, {"nobody", std::nullopt}, {"a@", std::nullopt},
      {"@", std::nullopt},          {"@x.example", "x.example"}};
  for (const auto& [address, domain] : domains) EXPECT_EQ(domain_of(address), domain) << address;
}

TEST(SendChecks, RunOrderAndSwitches) {
  // Built to set off all six kinds at once: the empty subject and "[Name]" for unfinished,
  // "attached" with no file, and a card number. The recipients, replyAll and duplicate triggers
  // are set below.
  auto in = draft("", "Please see attached. Card 4111 1111 1111 1111. Hi [Name].");
  in.isReply = true;
  in.attachmentCount = 0;
  in.to = people({"ann@client.example", "new@stranger.example"});
  in.answeredPeople = people({"ann@client.example"});
  in.replyAllLimit = 1;
  in.recentReplies = {{"Please see attached. Card 4111 1111 1111 1111. Hi [Name].", true}};
  in.writtenToByDomain["stranger.example"] = {"old@stranger.example"};
  in.writtenTo["old@stranger.example"] = 2;

  const auto all = check_before_send(in);
  EXPECT_EQ(titles(all), (std::vector<std::string>{"First message to new@stranger.example", "Replying to 2 people",
                                                   "Adds people from outside the conversation", "Nothing is attached",
                                                   "A card number", "No subject", "Something left to fill in",
                                                   "This reply is already in the Outbox"}));
  // Switching one kind off removes its findings and nothing else.
  for (const auto kind : {K::recipients, K::replyAll, K::attachment, K::sensitive, K::unfinished, K::duplicate}) {
    // Starts from a fresh copy each time, so exactly one kind is off in each run. For replyAll and
    // unfinished two titles must disappear together.
    auto off = in;
    off.checksOff = {kind};
    std::vector<std::string> expected;
    for (const auto& issue : all) {
      if (issue.check != kind) expected.push_back(issue.title);
    }
    EXPECT_EQ(titles(check_before_send(off)), expected) << send_check_kind_name(kind);
  }
}

TEST(SendChecks, ReplyAll) {
  auto in = draft("Plans", "ok");
  in.isReply = true;
  in.writtenTo.clear();  // no recipients findings
  in.to.clear();
  // p0 to p9 make exactly ten people, equal to the limit. They share the domain of the person
  // answered, so the outside check stays silent too.
  for (int i = 0; i < 10; ++i) in.to.push_back(core::Contact::make("", "p" + std::to_string(i) + "@client.example"));
  in.to.push_back(core::Contact::make("", "me@home.example"));
  in.cc = people({"P1@client.example"});
  in.answeredPeople = people({"p0@client.example"});
  EXPECT_TRUE(check_before_send(in).empty());  // ten others, the own address and a repeat not counted
  // p10 is the eleventh distinct person and takes the count over the limit of 10.
  in.cc.push_back(core::Contact::make("", "p10@client.example"));
  auto issues = check_before_send(in);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "Replying to 11 people");
  EXPECT_EQ(issues[0].detail, "Everyone on To, Cc and Bcc gets this reply.");
  EXPECT_EQ(issues[0].recipients.size(), 11u);

  // Outside the conversation: one, four, and addresses without a domain.
  in.to = people({"a@client.example", "x@other.example", "nodomain", "y@sub.home.example"});
  in.cc.clear();
  // Just x is reported: client.example belongs to the person answered, "nodomain" has no domain to
  // compare, and sub.home.example comes under the user's own home.example.
  issues = check_before_send(in);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].detail, "x@other.example wasn't on the message you're answering.");
  EXPECT_EQ(issues[0].recipients, std::vector<std::string>{"x@other.example"});
  in.to = people({"a@o1.example", "b@o2.example", "c@o3.example", "d@o4.example", "e@o5.example"});
  // Five recipients are under the limit of 10, so there is no size finding and the outside one
  // comes first. Three addresses are named and 5 - 3 = 2 are counted.
  EXPECT_EQ(check_before_send(in)[0].detail,
            "a@o1.example, b@o2.example, c@o3.example and 2 more weren't on the message you're answering.");

  // A new message never gets replyAll or duplicate findings.
  in.isReply = false;
  // More than a hundred recipients at a domain outside the conversation would give both replyAll
  // findings if this were still a reply.
  for (int i = 0; i < 100; ++i) in.to.push_back(core::Contact::make("", "n" + std::to_string(i) + "@far.example"));
  in.recentReplies = {{"ok", true}};
  for (const auto& issue : check_before_send(in)) {
    EXPECT_NE(issue.check, K::replyAll);
    EXPECT_NE(issue.check, K::duplicate);
  }
}

TEST(SendChecks, AttachmentWords) {
  struct Case {
    const char* words;
    bool reply;
    const char* subject;
    // The word expected between the quotation marks, spelled as in the message; nothing means no
    // attachment finding.
    std::optional<std::string> quoted;
  };
  // The same subject gives a finding in a new message and none in a reply, since a reply's subject
  // isn't read. In the last case "won't" lies more than 40 characters before "attached", so it is
  // outside the window searched for a negation.
  const Case cases[] = {
      {"I have not attached the file.", false, "Plans", std::nullopt},
      {"Please see attached.", false, "Plans", "attached"},
      {"Nothing's attached yet. See the attached list.", false, "Plans", "attached"},
      {"Body says nothing of it.", false, "Contract attached", "attached"},
      {"Body says nothing of it.", true, "Contract attached", std::nullopt},
      {"Ich habe die Unterlagen angehängt.", false, "Plan", "angehängt"},
      {"Die Datei ist nicht angehängt.", false, "Plan", std::nullopt},
      {"Voir la pièce jointe.", false, "Plan", "pièce jointe"},
      {"Te envío el documento adjunto.", false, "Plan", "adjunto"},
      {"Segue o documento em anexo.", false, "Plano", std::nullopt},  // Portuguese is not in the list
      {"PFA the deck", false, "Deck", "PFA"},
      {"Without the deck\nattached", false, "Deck", std::nullopt},  // one line break inside the window
      {"Without the deck\n\nattached", false, "Deck", "attached"},
      {"I won't be sending anything until the draft we discussed is attached", false, "x", "attached"},
  };
  for (const auto& c : cases) {
    auto in = draft(c.subject, c.words);
    in.attachmentCount = 0;
    in.isReply = c.reply;
    std::optional<std::string> detail;
    // Findings of other kinds are passed over here, so a case is judged by its attachment finding
    // alone.
    for (const auto& issue : check_before_send(in)) {
      if (issue.check == K::attachment) {
        EXPECT_EQ(issue.title, "Nothing is attached");
        EXPECT_EQ(issue.recipients, std::vector<std::string>{"ann@client.example"});
        detail = issue.detail;
      }
    }
    EXPECT_EQ(detail, c.quoted ? std::optional("The message says \u201C" + *c.quoted + "\u201D, but there's no attachment.")
                               : std::nullopt)
        << c.words;
  }
  // Same words as a case that gives a finding above, but draft() leaves the attachment count at 1.
  auto with_file = draft("Plans", "Please see attached.");
  EXPECT_TRUE(check_before_send(with_file).empty());
}

TEST(SendChecks, Unfinished) {
  struct Case {
    const char* subject;
    const char* words;
    bool reply;
    // The details expected, in order. An empty list means that the draft gives no finding
    // whatsoever.
    std::vector<std::string> details;
  };
  // With four placeholders the detail names the first three and doesn't mention a fourth. "[the
  // site]" is passed over because "(" follows it, and "[x]" because one letter is too short.
  const Case cases[] = {
      {"Re:", "Fine.", true, {"Add a few words saying what it's about."}},
      {"  ", "Fine.", false, {"Add a few words saying what it's about."}},
      {"Re: Fwd: AW: ", "Fine.", true, {"Add a few words saying what it's about."}},
      {"Re: Plans", "Fine.", true, {}},
      {"Hi", "Dear [Name],", false, {"\u201C[Name]\u201D is still in the message."}},
      {"Hi", "See [the site](https://x.example)", false, {}},
      {"Hi", "{{first_name}} and {date}", false, {"\u201C{{first_name}}\u201D, \u201C{date}\u201D are still in the message."}},
      {"Hi", "XXX and XX", false, {"\u201CXXX\u201D is still in the message."}},
      {"Hi", "[One] [Two] [Three] [Four]", false, {"\u201C[One]\u201D, \u201C[Two]\u201D, \u201C[Three]\u201D are still in the message."}},
      {"Hi", "[Name] and [Name] again", false, {"\u201C[Name]\u201D is still in the message."}},
      {"Offer for {company} XXXX", "Body", false, {"\u201C{company}\u201D, \u201CXXXX\u201D are still in the message."}},
      {"Re: Offer for {company}", "Body", true, {}},
      {"Hi", "[x] done", false, {}},
  };
  for (const auto& c : cases) {
    auto in = draft(c.subject, c.words);
    in.isReply = c.reply;
    std::vector<std::string> details;
    for (const auto& issue : check_before_send(in)) {
      // The drafts must not set off other checks, because a finding of another kind fails here.
      EXPECT_EQ(issue.check, K::unfinished);
      details.push_back(issue.detail);
    }
    EXPECT_EQ(details, c.details) << c.subject << " / " << c.words;
  }
}

TEST(SendChecks, DuplicateReplies) {
  auto in = draft("Re: Plans", "Tuesday at ten works for me, see you there");
  in.isReply = true;
  // Case and punctuation don't matter: both texts give the same nine words, so the share is 9 / 9.
  in.recentReplies = {{"tuesday at ten works for me see you there!", false}};
  EXPECT_EQ(titles(check_before_send(in)), std::vector<std::string>{"You've sent this already"});
  // The sent reply comes first in the list and also matches, yet the outbox message must win, and
  // there must still be one finding.
  in.recentReplies.push_back({"Tuesday at ten works for me, see you there", true});
  const auto issues = check_before_send(in);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].title, "This reply is already in the Outbox");
  EXPECT_EQ(issues[0].detail, "A reply saying the same is waiting to send. Sending this one too sends it twice.");
  // Two words are never a duplicate; a different reply is not one.
  in.ownWords = "Thanks, Ann";
  in.recentReplies = {{"Thanks, Ann", true}};
  EXPECT_TRUE(check_before_send(in).empty());
  in.ownWords = "Wednesday at noon suits me better";
  // Each reply has six words and they share "at" and "me": 2 / (6 + 6 - 2) = 0.2, well under 0.8.
  // The empty reply has no words and never matches.
  in.recentReplies = {{"Tuesday at ten works for me", true}, {"", false}};
  EXPECT_TRUE(check_before_send(in).empty());
  // "A" and "x" are too short, "CC" is lower-cased, the repeated "bb" counts once, and "ü1" stays
  // as two characters.
  EXPECT_EQ(word_set("A bb, CC bb ü1 x"), (std::unordered_set<std::string>{"bb", "cc", "ü1"}));
}

TEST(SendChecks, Quieting) {
  auto in = draft("", "body");
  in.to = people({"Ann@client.example", "bob@client.example"});
  // Makes bob a known address. Otherwise he would be a first message at client.example, and the
  // count of one finding below would be wrong.
  in.writtenTo["bob@client.example"] = 1;
  EXPECT_EQ(check_before_send(in).size(), 1u);
  in.quiet = {{"ann@client.example", {K::unfinished}}};
  EXPECT_EQ(check_before_send(in).size(), 1u);  // bob hasn't quieted it
  // The single finding, the missing subject, concerns both ann and bob, so it goes away only now
  // that both have quieted this kind.
  in.quiet["bob@client.example"] = {K::unfinished, K::sensitive};
  EXPECT_TRUE(check_before_send(in).empty());
  // Quieting another kind doesn't help: the entry for bob exists but lacks `unfinished`.
  in.quiet["bob@client.example"] = {K::sensitive};
  EXPECT_EQ(check_before_send(in).size(), 1u);
  // A finding without recipients is never quieted.
  in.to.clear();
  // The empty key can't match by accident, because a finding without recipients is kept before the
  // map is looked at.
  in.quiet = {{"", {K::unfinished}}};
  const auto issues = check_before_send(in);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_TRUE(issues[0].recipients.empty());
}

TEST(SendChecks, BadInputIsBoundedAndQuiet) {
  // 10,000 recipients, odd addresses, a 1 MiB draft of digits, of one token, of placeholders,
  // and invalid UTF-8 everywhere: fewer findings, never a crash.
  auto in = draft("Re: \xff\xfe", std::string(1u << 20, '7'));
  in.isReply = true;
  in.attachmentCount = 0;
  for (int i = 0; i < 10'000; ++i) in.to.push_back(core::Contact::make("", "p" + std::to_string(i) + "@client.example"));
  // Addresses that are empty, lack a domain, hold several "@" or aren't valid UTF-8. The ones
  // without a domain take no part in the outside check.
  for (const char* odd : {"", "@", "@@", "no-at", "a@b@c", "\xff@\xfe", "x@"}) in.cc.push_back(core::Contact::make("", odd));
  in.answeredPeople = people({"@"});
  in.recentReplies = {{std::string(1u << 20, 'a'), true}};
  // With more than 10,000 recipients and a limit of 10, the size finding at least must be there,
  // whatever the odd input does to the others.
  EXPECT_FALSE(check_before_send(in).empty());

  // Each text is at least 1 MiB and strains a different step: one endless word, many placeholders,
  // many passwords, and broken bytes mixed with negated attachment words and digits.
  for (const std::string& words : {std::string(1u << 20, 'A'), [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "[ab] {{x}} XXX ";
         return s;
       }(), [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "password: Hunter22 ";
         return s;
       }(), [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "\xff\xfe not attached 4111-";
         return s;
       }()}) {
    // The subject is the first byte of a two-byte UTF-8 character with the second one missing.
    auto one = draft("\xc3", words);
    one.attachmentCount = 0;
    // The result is not looked at; the run just has to come back.
    check_before_send(one);
  }
}

}  // namespace
}  // namespace qm::intel
