// A model's written email made plain, and the rule-writing answer checked against the user's
// own words: tables of cases.
#include <gtest/gtest.h>

#include "intel/ai/prompts.hpp"

namespace qm::intel::ai {
namespace {

TEST(WrittenEmail, SplitTable) {
  struct Case {
    const char* name;
    const char* text;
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
  for (const Case& c : cases) EXPECT_EQ(split_written_email(c.text), c.want) << c.name;
}

TEST(WrittenEmail, LayoutTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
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

TEST(WrittenEmail, TidyTable) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> source;
    const char* want;
  };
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
  EXPECT_EQ(strip_bold_markers("**a**b**"), std::nullopt);
  EXPECT_EQ(strip_bold_markers("**   **"), std::nullopt);
  EXPECT_EQ(strip_bold_markers("  __word__ "), "word");
  EXPECT_TRUE(is_list_item_line("  12. item"));
  EXPECT_FALSE(is_list_item_line("12.5 litres"));
}

TEST(WrittenEmail, RewriteStylePagraphOnlyWhereItFits) {
  EXPECT_EQ(rewrite_system_text(RewriteStyle::fixGrammar, "Short and warm."),
            "You edit email drafts. Fix spelling, grammar and punctuation only. Change nothing else. The draft is "
            "Markdown: keep its **bold**, *italic*, [links](\u2026) and lists where they still fit, and add none of "
            "your own: no headings, no new bold, and the greeting, sign-off and name stay plain lines. Reply with the "
            "rewritten text only, no preamble.");
  EXPECT_NE(rewrite_system_text(RewriteStyle::shorter, "Short and warm.").find("The writer describes how they write"),
            std::string::npos);
}

TEST(RuleSuggestion, ReaderTable) {
  struct Case {
    const char* name;
    const char* json;
    bool readable;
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
    const auto got = parse_rule_suggestion(*core::json::parse(c.json));
    EXPECT_EQ(got.has_value(), c.readable) << c.name;
    if (got) {
      EXPECT_EQ(got->matchAll, c.match_all) << c.name;
    }
  }
  // Lists are cut to their maxima whatever the answer holds.
  std::string many = R"({"conditions":[)";
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + R"({"field":"from","match":"is","value":"x"})";
  many += R"(],"actions":["a","b","c","d","e"]})";
  const auto cut = parse_rule_suggestion(*core::json::parse(many));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->conditions.size(), max_rule_conditions);
  EXPECT_EQ(cut->actions.size(), max_rule_actions);
}

TEST(RuleSuggestion, CleanUpKeepsOnlyWhatTheRequestAsks) {
  struct Case {
    const char* name;
    const char* request;
    RuleSuggestion suggestion;
    std::vector<std::string> actions;
    std::vector<std::string> values;
    const char* note;
  };
  auto cond = [](const char* v) { return SuggestedCondition{"from", "contains", v}; };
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
  };
  for (const Case& c : cases) {
    const RuleSuggestion got = clean_rule_suggestion(c.suggestion, c.request);
    EXPECT_EQ(got.actions, c.actions) << c.name;
    std::vector<std::string> values;
    for (const auto& k : got.conditions) values.push_back(k.value);
    EXPECT_EQ(values, c.values) << c.name;
    EXPECT_EQ(got.unsupported, c.note) << c.name;
  }
  EXPECT_FALSE(text_matches_pattern("(", "("));
  EXPECT_TRUE(text_matches_pattern("^a", "abc"));
}

}  // namespace
}  // namespace qm::intel::ai
