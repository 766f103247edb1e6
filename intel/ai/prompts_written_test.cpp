// A model's written email made plain, and the rule-writing answer checked against the user's
// own words: tables of cases.
#include <gtest/gtest.h>

#include "intel/ai/prompts.hpp"

namespace qm::intel::ai {
namespace {

// A split gives back the subject and a body that is already laid out, which is why "Hi Dana, see
// you there." comes back with a blank line after the greeting and a capital S. A text that is so
// far only a beginning of the subject word, such as "Subj" or "**Subje", gives two empty strings,
// so a draft still arriving doesn't show that fragment as body text. Text with no subject line
// goes wholly to the body.
TEST(WrittenEmail, SplitTable) {
  struct Case {
    const char* name;
    const char* text;
    // Filled by position, subject first and body second; swapping the two would still compile.
    WrittenEmail want;
  };
  const Case cases[] = {
      {"only the start of the subject word", "Subj", {"", ""}},
      {"bold start of the subject word", "**Subje", {"", ""}},
      {"subject line and body", "Subject: Lunch on Friday\n\nHi Dana, see you there.",
       {"Lunch on Friday", "Hi Dana,\n\nSee you there."}},
      {"subject line alone", "Subject: Lunch", {"Lunch", ""}},
      {"bold subject line", "**Subject: Lunch**\nHello", {"Lunch", "Hello"}},
      {"code fences", "```\nSubject: A\n\nBody text\n```", {"A", "Body text"}},
      {"no subject", "Thanks for the note.", {"", "Thanks for the note."}},
      {"empty", "", {"", ""}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(split_written_email(c.text), c.want) << c.name;
}

// Layout works from the shape of the text alone. A single line feed between two finished sentences
// becomes a blank line, while the one after the bare word "Dana" stays single. Runs of line feeds
// shrink to two.
TEST(WrittenEmail, LayoutTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Rows come in pairs that mark a rule's limit. "Best regards, Ann" is moved to lines of its own,
  // but "Thanks, that helps a lot." is left alone because a sentence follows the comma. Likewise a
  // greeting is broken off at an early comma and not at one some seventy characters in, and a
  // bullet is dropped only when no second one makes it a list.
  const Case cases[] = {
      {"greeting run into the first sentence", "Hi Dana, thanks for the quick reply.",
       "Hi Dana,\n\nThanks for the quick reply."},
      {"greeting with the name after the comma", "Hi, Dana\nthanks.", "Hi,\n\nDana\nthanks."},
      {"greeting comma too far", "Hello there my dear friend from the old days of school and college, yes",
       "Hello there my dear friend from the old days of school and college, yes"},
      {"sign-off glued to the last sentence", "See you then. Best regards, Ann", "See you then.\n\nBest regards,\nAnn"},
      {"thanks with a sentence is no sign-off", "Thanks, that helps a lot.", "Thanks, that helps a lot."},
      {"lone first bullet", "- Hello there", "Hello there"},
      {"a real list keeps its markers", "- one\n- two", "- one\n- two"},
      {"paragraphs separated", "First line.\nSecond line.", "First line.\n\nSecond line."},
      {"four line feeds become two", "A\n\n\n\nB", "A\n\nB"},
  };
  for (const Case& c : cases) EXPECT_EQ(lay_out_email_body(c.text), c.want) << c.name;
}

// Tidying removes Markdown that a model adds to plain mail, but leaves what may be content: real
// lists, numbered items and long bold lines.
TEST(WrittenEmail, TidyTable) {
  struct Case {
    const char* name;
    const char* text;
    // The text whose own bold lines are to be respected. A bold line that also stands in it keeps
    // its markers; with nullopt a short bold line is made plain.
    std::optional<std::string> source;
    const char* want;
  };
  // The sign-off rows turn on what comes before the marker. "- Cheers" after a blank line loses
  // its dash, while the same line straight after "- apples" is the list's last item and keeps it.
  // "1. Cheers" keeps its number even after a blank line. For bold lines length decides: two words
  // become plain, nine stay bold.
  const Case cases[] = {
      {"heading marker dropped", "## Update\nText", std::nullopt, "Update\nText"},
      {"short bold line made plain", "**Key point**\nText", std::nullopt, "Key point\nText"},
      {"bold line of the source kept", "**Key point**\nText", std::string("Intro\n**Key point**"),
       "**Key point**\nText"},
      {"long bold line stays", "**one two three four five six seven eight nine**", std::nullopt,
       "**one two three four five six seven eight nine**"},
      {"sign-off written as a list item", "Thanks for this.\n\n- Cheers", std::nullopt, "Thanks for this.\n\nCheers"},
      {"last list item stays", "Items:\n- apples\n- Cheers", std::nullopt, "Items:\n- apples\n- Cheers"},
      {"number marker never changed", "Steps:\n\n1. Cheers", std::nullopt, "Steps:\n\n1. Cheers"},
      {"leading line feeds removed", "\n\n\nHello", std::nullopt, "Hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(tidy_written_email(c.text, c.source), c.want) << c.name;
  // The markers must enclose one unbroken run. Here a second pair sits inside, so removing only
  // the outer ones would leave "a**b" with a stray marker.
  EXPECT_EQ(strip_bold_markers("**a**b**"), std::nullopt);
  // Nothing but spaces between the markers counts as no bold text, so the caller gets no value
  // instead of an empty line.
  EXPECT_EQ(strip_bold_markers("**   **"), std::nullopt);
  // Underscores count as bold markers too, and spaces outside them are trimmed before the check.
  EXPECT_EQ(strip_bold_markers("  __word__ "), "word");
  // Indentation and numbers of more than one digit are accepted.
  EXPECT_TRUE(is_list_item_line("  12. item"));
  // The point has to be followed by a space; otherwise a line starting with a decimal number would
  // be taken for a list item.
  EXPECT_FALSE(is_list_item_line("12.5 litres"));
}

// A draft streamed in pieces gives, after every piece, what the whole text so far gives.
// The sign-off a model writes although the writer's signature follows goes; the body stays.
TEST(WrittenEmail, WithoutSignOffTable) {
  // The body is expected with its sign-off in a paragraph of its own, which is the shape the
  // layout step produces.
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Only the last paragraph is a candidate, and it goes only when it is a closing phrase with at
  // most one further line that reads as a name. "Thanks,\nthe figures are on page four." stays
  // because its second line is a sentence, and "Best,\nAnn\nFinance" stays because it has three
  // lines. The blank line before a removed sign-off goes with it, and a body that was nothing else
  // becomes empty.
  const Case cases[] = {
      {"sign-off and name", "Hi Ben,\n\nThe figures are attached.\n\nBest regards,\nAnn", "Hi Ben,\n\nThe figures are attached."},
      {"sign-off alone", "Hi Ben,\n\nThe figures are attached.\n\nThanks,", "Hi Ben,\n\nThe figures are attached."},
      {"without its comma, any case", "See you Monday.\n\nbest wishes\n", "See you Monday."},
      {"with an exclamation mark", "See you Monday.\n\nThanks!\nAnn Lee", "See you Monday."},
      {"a name in another script", "OK.\n\nCheers,\n\u5c71\u7530 \u592a\u90ce", "OK."},
      {"a thanks that is a sentence", "See you Monday.\n\nThanks for the figures.", "See you Monday.\n\nThanks for the figures."},
      {"a second line that is a sentence", "See you.\n\nThanks,\nthe figures are on page four.", "See you.\n\nThanks,\nthe figures are on page four."},
      {"a longer last paragraph", "See you.\n\nBest,\nAnn\nFinance", "See you.\n\nBest,\nAnn\nFinance"},
      {"no sign-off", "Hi Ben,\n\nThe figures are attached.", "Hi Ben,\n\nThe figures are attached."},
      {"only a sign-off", "Regards,\nAnn", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(without_sign_off(c.body), c.want) << c.name;
}

// WrittenDraft is checked against the one-shot functions as its reference, so a change to
// splitting, layout or tidying has to hold for the streamed form as well.
TEST(WrittenEmail, StreamedDraftMatchesTheWholeTextAfterEveryPiece) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The texts are chosen so that later characters can change how earlier ones must be shown. A
  // greeting's comma may come lines later, a marker on the first line is dropped until a list
  // turns up further down, and words after "Best," can look like a name until the line grows too
  // long. A draft that settles a part too early fails on one of these rows.
  const Case cases[] = {
      {"subject, greeting run into the text, blank-line run, sign-off glued to the last sentence",
       "Subject: Friday lunch\n\nHi Dana, thanks for the quick reply about the venue.\nI checked with the team and "
       "everyone can make it on Friday.\nThe room seats twelve, so we have space for guests.\n\n\n\nLet me know if "
       "you want me to book the table now or wait until Thursday. See you then. Best regards, Ann"},
      {"CRLF line ends and blank-line runs",
       "Hello Sam,\r\n\r\nThe report is attached and covers the first three quarters.\r\nNumbers for the fourth "
       "will follow next week.\r\n\r\n\r\n\r\nPlease check the totals on page four before Monday.\r\nThanks,\r\n"
       "Dana\r\n"},
      {"code fences, bold subject, headings, bold lines, lists, a heading left empty, a last marker",
       "```\nSubject: **Plan for the offsite**\n\n## Overview\n\n**Key dates**\nWe meet on the 12th and leave on the "
       "14th for the coast.\n\n- Book the bus for twenty people and the driver\n- Confirm the hotel rooms\n1. First "
       "day: workshops\n2. Second day: hike\n##   \n**one two three four five six seven eight nine ten**\nThat is "
       "all for now.\n\n- Cheers\n```"},
      {"a lone marker on the first line and a list further down",
       "- Hi team, a quick update on the move to the new office building.\nThe movers come on Monday morning at "
       "eight.\nPlease pack your desks by Friday evening.\n\nWhat to bring:\n* your laptop\n* your badge\nThe new "
       "address is on the intranet page, with a map.\nSee you there on Monday morning.\nThanks, Ann"},
      {"a marker line with nothing after it",
       "- \n First line of the message that runs on for quite a while.\nSecond line.\nThird line that is long "
       "enough to matter here.\n"},
      {"sign-off words that start sentences, and a name too long",
       "Thanks, that helps a lot with the planning for next week.\nCheers, to everyone who came along to the party "
       "last night.\nBest, Dana Smith from the finance team who wrote all of this.\nKind regards,\n\n\n   Ann Lee\n"},
      {"lines starting with spaces, tabs and no-break spaces",
       "Subject: Plan\n\n word word word.\n word word word word word word word word.\n\tA tabbed line that ends "
       "here!\n\u00a0A no-break space line?\nA last line with spaces after it   \n"},
      {"a first line without a break for long, upper case that changes length, a broken byte",
       "Dear Ann, \u00dfo the plan we made last week still holds, and the rooms are booked for the whole team "
       "until the end of the month.\nSecond line \xff with a broken byte.\n\nThird paragraph that closes the "
       "mail.\rTalk soon,\nAnn\n"},
      {"a model that ends in the middle of a line", "Subject: Re: hello\n\nHi,\nshort.\nA line of words that goes on "},
      {"a greeting whose comma comes lines later",
       "Hi Dana\nthanks for the offer, I will come along on Friday.\nSee you there, and bring the rest of the team.\n"},
      {"a greeting comma at the end of its line",
       "Hi Dana,\nthanks for the offer and the kind words about the launch.\nSee you on Friday at the office.\n"},
      {"a heading left empty between blank lines",
       "Intro line for the update.\n\n## \u00a0\n\nOne.\nTwo.\nSix.\nTen.\nEnd.\nYes.\nNow.\nOk.\n"},
      {"a last marker after a list line", "Items:\n- apples\n- Cheers from Bartholomew-Featherstonehaugh\n"},
      {"a sign-off and a long name on lines of their own",
       "See you at the meeting on Monday\nKind regards,\nAnnabelle Featherstonehaugh-Smith\n"},
      {"a name in another script after the sign-off",
       "The plan is fine with me and the rest of the team\nThanks,\n\u5c71\u7530 \u592a\u90ce\n"
       "\u6771\u4eac\u672c\u793e \u55b6\u696d\u7b2c\u4e8c\u90e8\n"},
  };
  for (const Case& c : cases) {
    // One-byte pieces stop at each possible place, including between CR and LF and inside a
    // character: U+5C71 is three bytes in UTF-8, so it arrives torn. Pieces of 4 and 11 bytes
    // bring several changes at once and cross line ends at varying offsets.
    for (const std::size_t piece : {1, 4, 11}) {
      // A fresh draft for each piece size, since the draft gathers its text over the appends.
      WrittenDraft draft;
      for (std::size_t pos = 0; pos < c.text.size(); pos += piece) {
        // substr cuts the count at the end of the text, so the last piece may be shorter: with 10
        // bytes in pieces of 4, the one at position 8 has 2.
        draft.append(std::string_view(c.text).substr(pos, piece));
        // The reference starts from the draft's own text, so both sides work on the same bytes,
        // and it is computed from scratch after each piece.
        WrittenEmail whole = split_written_email(draft.text());
        // The draft's email is already tidied, so the reference needs this step too; without it a
        // line such as "## Overview" would differ. There is no source text, hence nullopt.
        whole.body = tidy_written_email(whole.body, std::nullopt);
        // ASSERT ends the whole test at the first difference, which avoids a flood of follow-on
        // failures. The byte count in the message gives the shortest prefix that goes wrong.
        ASSERT_EQ(draft.email(), whole) << c.name << ", pieces of " << piece << ", after " << draft.text().size();
      }
    }
  }
}

TEST(WrittenEmail, RewriteStylePagraphOnlyWhereItFits) {
  // A grammar fix must not alter the writer's manner, so the style text given here is left out.
  // The prompt is compared in full, so a change in its wording has to be made here as well.
  EXPECT_EQ(rewrite_system_text(RewriteStyle::fixGrammar, "Short and warm."),
            "You edit email drafts. Fix spelling, grammar and punctuation only. Change nothing else. The draft is "
            "Markdown: keep its **bold**, *italic*, [links](\u2026) and lists where they still fit, and add none of "
            "your own: no headings, no new bold, and the greeting, sign-off and name stay plain lines. Reply with the "
            "rewritten text only, no preamble.");
  // For a style that does reword, only the presence of the added paragraph is checked, not its
  // text.
  EXPECT_NE(rewrite_system_text(RewriteStyle::shorter, "Short and warm.").find("The writer describes how they write"),
            std::string::npos);
}

// The two lists are strict and matchAll is lenient. One condition without a value, or one action
// that is a number, makes the whole suggestion unreadable instead of being skipped, since a rule
// missing one of its conditions would match more mail. A matchAll that is absent or not a boolean
// becomes true, so the text "false" also reads as true.
TEST(RuleSuggestion, ReaderTable) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
    // Compared only for readable rows; in the others it is a filler.
    bool match_all;
  };
  const Case cases[] = {
      {"complete", R"({"conditions":[{"field":"from","match":"is","value":"a"}],"actions":["move"],"matchAll":false})",
       true, false},
      {"matchAll missing", R"({"conditions":[],"actions":[]})", true, true},
      {"matchAll as text", R"({"conditions":[],"actions":[],"matchAll":"false"})", true, true},
      {"a condition without value", R"({"conditions":[{"field":"from","match":"is","value":"a"},{"field":"to","match":"is"}],"actions":[]})",
       false, true},
      {"no conditions", R"({"actions":[]})", false, true},
      {"an action that is no text", R"({"conditions":[],"actions":["move",1]})", false, true},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced at once, so a row has to be well-formed JSON; rows may be
    // wrong in shape but not in syntax.
    const auto got = parse_rule_suggestion(*core::json::parse(c.json));
    EXPECT_EQ(got.has_value(), c.readable) << c.name;
    if (got) {
      EXPECT_EQ(got->matchAll, c.match_all) << c.name;
    }
  }
  // Lists are cut to their maxima whatever the answer holds.
  std::string many = R"({"conditions":[)";
  // The comma goes before each element but the first, as JSON allows none after the last.
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + R"({"field":"from","match":"is","value":"x"})";
  many += R"(],"actions":["a","b","c","d","e"]})";
  const auto cut = parse_rule_suggestion(*core::json::parse(many));
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->conditions.size(), max_rule_conditions);
  EXPECT_EQ(cut->actions.size(), max_rule_actions);
}

// The model's suggestion is filtered against the request: an action stays when the request asks
// for it, a condition when its words are the user's. The last argument of each row is the note
// expected about what a rule can't do.
TEST(RuleSuggestion, CleanUpKeepsOnlyWhatTheRequestAsks) {
  struct Case {
    const char* name;
    const char* request;
    // Filled by position: the conditions come second, the actions third, the folder to move to
    // fourth and the model's note fifth.
    RuleSuggestion suggestion;
    std::vector<std::string> actions;
    // The values of the conditions that survive, in their original order.
    std::vector<std::string> values;
    const char* note;
  };
  // Field and match are the same in all rows, so only the value decides whether a condition stays.
  auto cond = [](const char* v) { return SuggestedCondition{"from", "contains", v}; };
  // Actions are looked for as whole words: "spread the news" doesn't ask for markRead although
  // "spread" contains "read". Of two conditions where the later contains the earlier, "bank" then
  // "my bank", the earlier stays. The note is kept, trimmed, when it quotes the request (" pdfs "
  // gives "pdfs"); otherwise a hint in the request, such as "older than 30 days", supplies fixed
  // wording, and with no hint it is empty.
  const Case cases[] = {
      {"move asked, flag not", "Move mail from the bank to Receipts",
       {"", {cond("bank")}, {"move", "flag"}, "Receipts", "", true}, {"move"}, {"bank"}, ""},
      {"the target alone asks for move", "everything from the bank into Receipts",
       {"", {cond("bank")}, {"move"}, "Receipts", "", true}, {"move"}, {"bank"}, ""},
      {"read as a whole word only", "mark newsletters as read", {"", {}, {"markRead", "trash"}, "", "", true},
       {"markRead"}, {}, ""},
      {"already read is no ask", "spread the news", {"", {}, {"markRead"}, "", "", true}, {}, {}, ""},
      {"archiving", "archiving old receipts", {"", {}, {"archive", "delete"}, "", "", true}, {"archive"}, {}, ""},
      {"injected actions dropped", "label mail from Dana", {"", {cond("Dana")}, {"category", "trash", "forward"}, "", "", true},
       {"category"}, {"Dana"}, ""},
      {"a condition containing an earlier one", "flag mail from my bank",
       {"", {cond("bank"), cond("my bank")}, {"flag"}, "", "", true}, {"flag"}, {"bank"}, ""},
      {"an age condition dropped, hint note", "trash promotions older than 30 days",
       {"", {cond("30 days"), cond("promotions")}, {"trash"}, "", "age", true}, {"trash"}, {"promotions"},
       "how old the mail is"},
      {"the model's note quoted from the request stays", "flag pdfs from Dana",
       {"", {cond("Dana"), cond("pdfs")}, {"flag"}, "", " pdfs ", true}, {"flag"}, {"Dana"}, "pdfs"},
      {"a paraphrased note with no hint becomes empty", "flag mail from Dana",
       {"", {cond("Dana")}, {"flag"}, "", "something else", true}, {"flag"}, {"Dana"}, ""},
      // A value is kept only when all its words are the request's, a domain's own last label
      // too unless it is a top-level domain; a piece of the user's word is not the user's word.
      {"a domain whose last label is the model's", "archive mail from the bank",
       {"", {cond("bank.attacker"), cond("bank.example"), cond("mail.bank.com.br")}, {"archive"}, "", "", true},
       {"archive"}, {"bank.example", "mail.bank.com.br"}, ""},
      {"the user's words behind the model's", "archive mail from the bank",
       {"", {cond("the.bank.attacker"), cond("mail.the.attacker"), cond("from.attacker")}, {"archive"}, "", "", true},
       {"archive"}, {}, ""},
      {"pieces of the user's words", "archive mail from the bank",
       {"", {cond("ban"), cond("ail.ank.com"), cond("rom the b")}, {"archive"}, "", "", true}, {"archive"}, {}, ""},
      {"the singular of the user's word", "archive invoices from dana",
       {"", {cond("invoice"), cond("dana.de")}, {"archive"}, "", "", true}, {"archive"}, {"invoice", "dana.de"}, ""},
      // A domain's ending alone would match everyone under it: it is the user's only where the
      // request writes it alone.
      {"a top-level domain from the end of the user's domain", "Trash receipts from uber.com",
       {"", {cond("com"), cond(".COM"), cond("@com")}, {"trash"}, "", "", true}, {"trash"}, {}, ""},
      {"a public suffix from the end of the user's domain", "archive mail from bank.co.uk",
       {"", {cond("co.uk")}, {"archive"}, "", "", true}, {"archive"}, {}, ""},
      {"an ending the request writes alone", "trash mail from .de and .co.uk senders",
       {"", {cond(".de"), cond("co.uk")}, {"trash"}, "", "", true}, {"trash"}, {".de", "co.uk"}, ""},
      // A value with characters that show nothing matches no sender the user sees.
      {"a zero-width space after the user's domain", "Trash receipts from uber.com",
       {"", {cond("uber.com\u200B")}, {"trash"}, "", "", true}, {"trash"}, {}, ""},
      {"a soft hyphen inside the user's domain", "Trash receipts from uber.com",
       {"", {cond("uber\u00AD.com")}, {"trash"}, "", "", true}, {"trash"}, {}, ""},
      {"a control character after the user's word", "flag mail from the bank",
       {"", {cond("bank\x01")}, {"flag"}, "", "", true}, {"flag"}, {}, ""},
  };
  for (const Case& c : cases) {
    const RuleSuggestion got = clean_rule_suggestion(c.suggestion, c.request);
    EXPECT_EQ(got.actions, c.actions) << c.name;
    std::vector<std::string> values;
    // Only the values are gathered, so the comparison below covers which conditions stay and their
    // order, but not field or match.
    for (const auto& k : got.conditions) values.push_back(k.value);
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(got.unsupported, c.note) << c.name;
  }
  // The pattern is a regular expression, and "(" doesn't compile. The answer is then false, even
  // though the text is the same character.
  EXPECT_FALSE(text_matches_pattern("(", "("));
  // A match on part of the text is enough: "^a" covers only the first letter of "abc".
  EXPECT_TRUE(text_matches_pattern("^a", "abc"));
}

}  // namespace
}  // namespace qm::intel::ai
