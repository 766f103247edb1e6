/*
 * Checks what is left of a message once quotes, signatures and phone footers are removed. Most
 * cases are pairs of body text and expected own words, run through the whole path from choice of
 * source to joined paragraphs; a smaller group calls strip_quoted_text directly to reach its
 * second pass. Large and malformed inputs are fed in as well, and the last test drains the compose
 * sequence to check its order and filters.
 */
#include "intel/own_text.hpp"

#include <gtest/gtest.h>


namespace qm::intel {
namespace {

std::optional<std::string> none() { return std::nullopt; }

// Replies quoted the way common mail programs quote them, and what the writer typed.
TEST(ExtractOwnText, QuotedRepliesOfCommonMailPrograms) {
  struct Case {
    const char* label;
    std::string text;
    std::string own;
  };
  // Several cases sit in pairs on either side of a limit: nine underscores stay and ten cut, and
  // "Date:" three lines below "From:" cuts while four lines below does not. The "Sent from my
  // desk" line is kept because it has 80 characters or more.
  const Case cases[] = {
      {"Gmail",
       "Tuesday works for me.\r\n\r\nOn Mon, Dec 14, 2026 at 10:02 AM Alice Example <alice@example.com> wrote:\r\n"
       "> Are we still on for Tuesday?\r\n>\r\n> Alice\r\n",
       "Tuesday works for me."},
      {"Apple Mail",
       "Sounds good.\n\nSent from my iPhone\n\n> On 14 Dec 2026, at 10:02, Alice <alice@example.com> wrote:\n>\n> Lunch?\n",
       "Sounds good."},
      {"Outlook",
       "Please find the figures below.\nRegards, Bob\n\n________________________________\nFrom: Alice Example "
       "<alice@example.com>\nSent: Monday, December 14, 2026 10:02 AM\nTo: Bob\nSubject: Figures\n\nCan you send them?",
       "Please find the figures below.\nRegards, Bob"},
      {"Outlook without the rule",
       "Done.\nFrom: Alice Example\nSent: Monday, December 14, 2026 10:02 AM\nSubject: x",
       "Done."},
      {"Outlook original message",
       "Agreed.\n\n-----Original Message-----\nFrom: alice@example.com\nquoted", "Agreed."},
      {"German",
       "Danke, passt.\n\nAlice Example <alice@example.com> schrieb:\n> Passt Dienstag?",
       "Danke, passt."},
      {"French", "Merci !\n\nLe lun. 14 déc. 2026 à 10:02, Alice <alice@example.com> a écrit :\n> Mardi ?",
       "Merci !"},
      {"Spanish", "Perfecto.\n\nEl lun, 14 dic 2026 a las 10:02, Alice (<alice@example.com>) escribió:\n> ¿Martes?",
       "Perfecto."},
      {"Outlook mobile footer", "On my way\nGet Outlook for Android\n\nFrom: x", "On my way"},
      {"German phone footer", "Bin gleich da\nVon meinem iPhone gesendet", "Bin gleich da"},
      {"signature separator", "See you.\n-- \nBob Example\nExample Ltd", "See you."},
      {"three hyphens stay", "See you.\n---\nBob", "See you.\n---\nBob"},
      {"nine underscores stay", "Text\n_________\nmore", "Text\n_________\nmore"},
      {"ten underscores cut", "Text\n__________\nmore", "Text"},
      {"a long line that starts like a footer stays",
       "Note\nSent from my desk at the office, where the view is wide and the coffee is strong and cheap.",
       "Note\nSent from my desk at the office, where the view is wide and the coffee is strong and cheap."},
      {"from without sent or date stays", "From: the team\nHello\nBye", "From: the team\nHello\nBye"},
      {"from with date three lines down cuts", "Hi\nFrom: a\nTo: b\nCc: c\nDate: d", "Hi"},
      {"from with date four lines down stays", "Hi\nFrom: a\nTo: b\nCc: c\nX: y\nDate: d",
       "Hi\nFrom: a\nTo: b\nCc: c\nX: y\nDate: d"},
      {"attribution on the opening line is kept",
       "On Monday Alice wrote:\n> quoted one\n> quoted two", "On Monday Alice wrote:"},
      {"quote mark cuts below the first line", "Short answer\n> quoted", "Short answer"},
      {"reply at the bottom",
       ">\n> quoted question\n\nMy answer below.\n\n--\nBob", ">\n> quoted question\n\nMy answer below."},
      {"reply at the bottom of a forward is kept whole",
       ">\n> quoted\n\nMy answer.\n\n--\n---------- Forwarded message ---------",
       ">\n> quoted\n\nMy answer.\n\n--\n---------- Forwarded message ---------"},
      {"empty", "", ""},
      {"blank paragraphs dropped", " \n\n\t\n\nword\n\n ", "word"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_own_text(none(), c.text), c.own) << c.label;
}

TEST(ExtractOwnText, SourceChoice) {
  // Upper case and spaces round the "=" are part of the case: tag and attribute names are matched
  // without regard to ASCII case, and white space is skipped on both sides of the sign.
  const std::string signature_html =
      "<p>See you at <b>ten</b>.</p><DIV id=s CLASS = \"quillmarch-signature\"><p>Bob</p></div>"
      "<blockquote>old</blockquote>";
  // The program's signature block cuts the HTML even when a plain text is present.
  EXPECT_EQ(extract_own_text(signature_html, std::string("plain text part")), "See you at ten.");
  // Without it the plain text is preferred, then the HTML.
  EXPECT_EQ(extract_own_text(std::string("<p>html</p>"), std::string("plain")), "plain");
  // An empty plain text counts as absent, so the HTML is used as if there were none.
  EXPECT_EQ(extract_own_text(std::string("<p>html</p>"), std::string()), "html");
  EXPECT_EQ(extract_own_text(std::string("<p>html</p>"), none()), "html");
  // A class attribute in another tag, or the class behind a ">" of its own, does not count.
  EXPECT_EQ(extract_own_text(std::string("<p>a</p><span class=\"quillmarch-signature\">b</span>"), none()), "a\n\nb");
  EXPECT_EQ(extract_own_text(std::string("<div>a</div> class=\"quillmarch-signature\""), none()),
            "a\n\nclass=\"quillmarch-signature\"");
}

TEST(StripQuotedText, ParagraphsAndSecondPass) {
  // The first paragraph's lone ">" has no letters, so the reply is taken from the bottom.
  const std::vector<std::string> first{">\n> quoted", "My reply", "--\nBob"};
  EXPECT_EQ(strip_quoted_text(first), (std::vector<std::string>{">\n> quoted", "My reply"}));
  std::vector<std::string> forwarded = first;
  // The phrase sits in the reply itself, in other capitals, and still turns the cut off, so the
  // "--" paragraph stays.
  forwarded[1] = "My reply to the Forwarded Message";
  EXPECT_EQ(strip_quoted_text(forwarded), forwarded);
  // The first pass keeps nothing and the second returns its input, which is empty too.
  EXPECT_EQ(strip_quoted_text(std::vector<std::string>{}), std::vector<std::string>{});
  // Only quoted paragraphs: nothing before the cut has letters, so the whole input stands.
  const std::vector<std::string> only_quotes{">", "> a", "> b"};
  EXPECT_EQ(strip_quoted_text(only_quotes), only_quotes);
}

TEST(ExtractOwnText, HostileInputIsLinear) {
  // A 1 MiB quoted reply, one long line without breaks, invalid UTF-8 and crafted HTML.
  std::string reply = "My answer.\n\nOn Monday Alice wrote:\n";
  while (reply.size() < (1u << 20)) reply += "> quoted line of an earlier message\n";
  EXPECT_EQ(extract_own_text(none(), reply), "My answer.");
  std::string bottom;
  while (bottom.size() < (1u << 20)) bottom += "> q\n\n";
  // The opening line is exempt from the cut and its "q" counts as a letter, so the first "> q" is
  // the answer and the second pass does not run.
  EXPECT_FALSE(extract_own_text(none(), bottom).empty());
  EXPECT_EQ(extract_own_text(none(), std::string(1u << 20, 'x')).size(), 1u << 20);
  std::string colons;
  while (colons.size() < (1u << 20)) colons += "wrote    :x";
  // One line with no break is the opening line, which is not tested for quote marks, so it comes
  // back at full length.
  EXPECT_EQ(extract_own_text(none(), colons).size(), colons.size());
  std::string divs;
  while (divs.size() < (1u << 20)) divs += "<div class class = ";
  // With no ">" in the text the whole of it is one piece, and no "class" in it is followed by the
  // quoted name, so no signature is found. The result is not compared; the call just has to
  // return.
  extract_own_text(divs, none());
  // The invalid bytes in the first line come back unchanged, and the broken last character does
  // not keep the footer from being recognised.
  EXPECT_EQ(extract_own_text(none(), std::string("ok\xff\xfe\nSent from my \xc3")), "ok\xff\xfe");
}

TEST(OwnTextForCompose, OutboxFirstThenRecentOwnMessages) {
  auto draft = [](std::string id, std::optional<std::string> thread, std::string body) {
    core::Draft d;
    d.id = std::move(id);
    d.replyThreadId = std::move(thread);
    d.body = std::move(body);
    return d;
  };
  // Two drafts should come out: D2 answers another thread, ME is the draft being written and D3
  // answers none.
  const std::vector<core::Draft> outbox{draft("D1", "T1", "<p>queued one</p>"), draft("D2", "T2", "<p>other</p>"),
                                        draft("ME", "T1", "<p>the draft itself</p>"),
                                        draft("D3", std::nullopt, "<p>new</p>"), draft("D4", "T1", "<p>queued two</p>")};
  const core::Instant cut_off{1000, 0};
  auto message = [](const char* text, std::int64_t secs, bool own, bool hidden) {
    ComposeConversationMessage m;
    m.text = std::string(text);
    m.date = core::Instant{secs, 0};
    m.isOwn = own;
    m.isHidden = hidden;
    return m;
  };
  // The limit of 1000 is inclusive, so 999 is left out and 1000 kept; two others fail on ownership
  // and visibility.
  const std::vector<ComposeConversationMessage> messages{message("old", 999, true, false),
                                                         message("at the cut-off", 1000, true, false),
                                                         message("theirs", 2000, false, false),
                                                         message("hidden", 2000, true, true),
                                                         message("recent", 2000, true, false)};
  // The sequence holds spans over both vectors, so they are named variables that outlive it.
  auto seq = own_text_for_compose(outbox, "T1", "ME", messages, cut_off);
  std::vector<std::pair<std::string, bool>> got;
  while (auto item = seq.next()) got.emplace_back(item->text, item->queued);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"queued one", true}, {"queued two", true}, {"at the cut-off", false}, {"recent", false}}));
  // Asking again after the end gives nothing and does not start over.
  EXPECT_EQ(seq.next(), std::nullopt);
}

}  // namespace
}  // namespace qm::intel
