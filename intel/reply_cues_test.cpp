/*
 * Checks the cue rules and the closer stripping through their public functions, with tables of
 * small cases and one test on megabyte inputs. Each table row becomes one call, and a failure
 * prints the row's label or text. Many cue rows satisfy several rules at once, so they also fix
 * the order in which the rules are tried.
 */
#include "intel/reply_cues.hpp"

#include <gtest/gtest.h>

namespace qm::intel {
namespace {

TEST(ReplyCues, Table) {
  struct Case {
    const char* label;
    std::vector<const char*> to;
    std::string subject;
    std::string text;
    bool bulk;
    ReplyCue expected;
  };
  // "Could you?" alone gives mayExpectReply, so the rows that pair it with another cue show that
  // the recipient, subject and bulk rules win over the text. The two long texts differ by one
  // word, 13 against 12, and sit on either side of the limit.
  const Case cases[] = {
      {"only own addresses", {"Me@Home.example"}, "Plans", "Could you send it?", false, ReplyCue::noRecipients},
      {"no recipients", {}, "Plans", "Could you?", false, ReplyCue::noRecipients},
      {"automatic reply", {"ann@x.example"}, "Automatic reply: Plans", "Could you?", false, ReplyCue::autoReply},
      {"no-reply with a tag", {"no-reply+abc@x.example"}, "Plans", "Could you?", false, ReplyCue::machineRecipients},
      {"bounce", {"BOUNCE@x.example", "notifications@y.example"}, "Plans", "Could you?", false,
       ReplyCue::machineRecipients},
      {"bounced is a person", {"bounced@x.example"}, "Plans", "Thanks!", false, ReplyCue::acknowledgement},
      {"one human among machines", {"noreply@x.example", "ann@x.example"}, "Plans", "Could you?", false,
       ReplyCue::mayExpectReply},
      {"bulk conversation", {"ann@x.example"}, "Plans", "Could you?", true, ReplyCue::bulkConversation},
      {"thanks and punctuation", {"ann@x.example"}, "Plans", "Thanks!!", false, ReplyCue::acknowledgement},
      {"thanks with a question mark", {"ann@x.example"}, "Plans", "Thanks?", false, ReplyCue::mayExpectReply},
      {"thanks and please review", {"ann@x.example"}, "Plans", "Thanks, please review", false, ReplyCue::mayExpectReply},
      {"thirteen words", {"ann@x.example"}, "Plans", "thanks so much for all of it we really did enjoy the day",
       false, ReplyCue::mayExpectReply},
      {"twelve words", {"ann@x.example"}, "Plans", "thanks so much for all of it we really did enjoy it", false,
       ReplyCue::acknowledgement},
      {"thumbs up only", {"ann@x.example"}, "Plans", "\U0001F44D", false, ReplyCue::acknowledgement},
      {"a symbol among words", {"ann@x.example"}, "Plans", "Yes \u2705", false, ReplyCue::acknowledgement},
      {"no acknowledgement word", {"ann@x.example"}, "Plans", "Tomorrow then", false, ReplyCue::mayExpectReply},
      {"ok inside a word", {"ann@x.example"}, "Plans", "Booked", false, ReplyCue::mayExpectReply},
      {"ok as a word", {"ann@x.example"}, "Plans", "OK.", false, ReplyCue::acknowledgement},
      {"apostrophes join words", {"ann@x.example"}, "Plans", "Got it, we'll do", false, ReplyCue::acknowledgement},
      {"request phrase", {"ann@x.example"}, "Plans", "Kindly update", false, ReplyCue::mayExpectReply},
  };
  for (const auto& c : cases) {
    ReplyCueInput in;
    in.subject = c.subject;
    in.ownText = c.text;
    for (const auto* a : c.to) in.recipients.push_back(core::Contact::make("", a));
    in.ownAddresses = {"me@home.example"};
    in.threadHasBulk = c.bulk;
    // Comparing names rather than enum values makes a failure readable.
    EXPECT_EQ(reply_cue_name(reply_cues(in)), reply_cue_name(c.expected)) << c.label;
  }
}

TEST(StripPoliteClosers, Table) {
  struct Case {
    std::string text, expected;
  };
  // The white space before a phrase goes and that after it stays, so "it is.  LET ... Thanks"
  // keeps one blank. A "?" after the phrase also stays, unlike "." and "!".
  const Case cases[] = {
      {"Here it is. Let me know if you have any questions.", "Here it is."},
      {"Here it is.  LET ME KNOW IF YOU HAVE ANY QUESTIONS!!! Thanks", "Here it is. Thanks"},
      {"Done\n\nFeel free to reach out anytime.", "Done anytime."},
      {"See attached, let me know if you have any questionsxyz. Bye", "See attached, Bye"},
      {"Don't hesitate to call.", " call."},
      {"Feel free to ask? Sure", "? Sure"},
      {"let me know if you have any questions", ""},
      {"Nothing to remove", "Nothing to remove"},
      {"Kelvin: feel free to as\u212A.", "Kelvin:"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_polite_closers(c.text), c.expected) << c.text;
}

TEST(ReplyCues, HostileInputIsLinear) {
  // Blank runs, one long token, invalid UTF-8: each in one pass.
  const std::string blanks(1u << 20, ' ');
  EXPECT_EQ(strip_polite_closers(blanks), blanks);
  // Every position starts like "let me know", so the comparison is tried everywhere and fails at
  // the second letter.
  const std::string token(1u << 20, 'l');
  EXPECT_EQ(strip_polite_closers(token), token);
  std::string closers;
  while (closers.size() < (1u << 20)) closers += "  let me know if anything \xff";
  // Each repeat is 27 bytes, of which 25 are cut: two blanks and the 23-byte phrase. The blank and
  // the invalid byte stay, far below half.
  EXPECT_LT(strip_polite_closers(closers).size(), closers.size() / 2);
  ReplyCueInput in;
  in.recipients = {core::Contact::make("", "\xff@\xfe")};
  // A single word never reaches the word limit, so the count has to read the whole text.
  in.ownText = std::string(1u << 20, 'a') + "\xff";
  EXPECT_EQ(reply_cues(in), ReplyCue::mayExpectReply);  // one word, and no acknowledgement
}

}  // namespace
}  // namespace qm::intel
