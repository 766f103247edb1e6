/*
 * Checks the planning of notifications with hand-made notices, from the filters and the order to
 * the exact title and body texts. A helper builds one notice per call, and most tests pass a few
 * of them to the planner with the default labels. The last tests cover the morning brief, the
 * escaping and the count placeholder on their own.
 */
#include "app/notices.hpp"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

// Subject, snippet and address are derived from the arguments, so a test can tell which message
// was chosen by its texts. `seconds` is the date that decides the order.
NewMailNotice mail(std::string thread, std::string name, std::int64_t seconds, std::string category = "primary") {
  NewMailNotice n;
  n.thread_id = thread;
  n.sender_name = name;
  n.sender_address = name + "@example.test";
  n.subject = "About " + thread;
  n.snippet = "Snippet " + thread;
  n.category_id = category;
  n.date = core::Instant{seconds, 0};
  return n;
}

// Left at the default label texts, from which expected strings such as "New messages: 5" come.
const api::records::ShellLabels english{};

TEST(NewMailNotices, FourConversationsGiveFourNewestFirstAndFiveGiveOneSummary) {
  // The dates 10, 40, 20 and 30 are out of order, so the result Bob, Di, Cy, Ann can only come
  // from sorting.
  std::vector<NewMailNotice> four{mail("T1", "Ann", 10), mail("T2", "Bob", 40), mail("T3", "Cy", 20), mail("T4", "Di", 30)};
  const auto shown = plan_new_mail(four, english);
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], (DesktopNotice{"Bob", "About T2", "Snippet T2", {NoticeClick::Kind::open_thread, "T2"}}));
  EXPECT_EQ(shown[1].title, "Di");
  EXPECT_EQ(shown[2].title, "Cy");
  EXPECT_EQ(shown[3].title, "Ann");

  auto five = four;
  five.push_back(mail("T5", "Ed", 50));
  const auto summary = plan_new_mail(five, english);
  ASSERT_EQ(summary.size(), 1u);
  // The summary's click has no thread id, as it stands for several conversations.
  EXPECT_EQ(summary[0], (DesktopNotice{"New messages: 5", "", "Ed, Bob, Di\u2026", {NoticeClick::Kind::open_thread, std::nullopt}}));
}

TEST(NewMailNotices, OneConversationGivesItsNewestMessage) {
  // The newest message is in the middle, so neither taking the first nor taking the last would
  // pass.
  auto older = mail("T1", "Ann", 10), newest = mail("T1", "Bob", 30), middle = mail("T1", "Cy", 20);
  const auto shown = plan_new_mail({older, newest, middle}, english);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Bob");
  // On equal dates the first in the event stays.
  auto same = mail("T1", "Di", 30);
  // Both dates are 30: only a strictly later date replaces the one already kept.
  EXPECT_EQ(plan_new_mail({newest, same}, english)[0].title, "Bob");
}

TEST(NewMailNotices, PromotionsUpdatesSeenAndFromSelfAreSilent) {
  auto seen = mail("T3", "Cy", 3);
  seen.seen = true;
  auto self = mail("T4", "Me", 4);
  self.from_self = true;
  // Each notice has its own conversation and fails one filter, so a single filter that stops
  // working makes the list non-empty.
  EXPECT_TRUE(plan_new_mail({mail("T1", "Ann", 1, "promotions"), mail("T2", "Bob", 2, "updates"), seen, self}, english).empty());
  // "Promotions" in another case is not the category.
  EXPECT_EQ(plan_new_mail({mail("T1", "Ann", 1, "Promotions")}, english).size(), 1u);
}

TEST(NewMailNotices, SummaryNamesEachSenderOnceAndBlankNamesShowTheAddress) {
  struct Case {
    std::vector<std::string> names;
    std::string body;
  };
  // Both rows make five conversations. The first has four different senders and ends in an
  // ellipsis; the second has exactly three and doesn't.
  for (const auto& c : std::vector<Case>{{{"A", "B", "A", "C", "D"}, "A, B, C\u2026"}, {{"A", "B", "A", "C", "C"}, "A, B, C"}}) {
    std::vector<NewMailNotice> in;
    // Falling dates, 100, 99, 98 and so on, keep the names in the written order after sorting, and
    // separate thread ids keep the messages from merging.
    for (std::size_t i = 0; i < c.names.size(); ++i) in.push_back(mail("T" + std::to_string(i), c.names[i], 100 - static_cast<int>(i)));
    EXPECT_EQ(plan_new_mail(in, english).at(0).body, c.body);
  }
  auto blank = mail("T1", "   ", 1);
  // The helper builds the address from the blank name, hence the three spaces in front of "@".
  EXPECT_EQ(plan_new_mail({blank}, english).at(0).title, "   @example.test");
}

TEST(NewMailNotices, FromSelfComparesTheLowerCasedAddress) {
  store::Message m;
  m.fromAddress = "Me@Example.Test";
  EXPECT_TRUE(new_mail_notice(m, {"me@example.test"}).from_self);
  EXPECT_FALSE(new_mail_notice(m, {"you@example.test"}).from_self);
}

TEST(MorningBriefNotice, CountsLineWrittenTextAndSilence) {
  // Written text of blanks counts as none, so the counts line becomes the body; the zero counts
  // leave no gap or extra dot in it.
  const auto counts_only = plan_morning_brief({1, 0, 2, 0, 0, 0}, "  ", english);
  ASSERT_TRUE(counts_only);
  EXPECT_EQ(*counts_only, (DesktopNotice{"Your Morning brief", "", "1 needs a reply \u00b7 2 deadlines this week",
                                         {NoticeClick::Kind::open_today, std::nullopt}}));
  const auto written = plan_morning_brief({0, 3, 0, 0, 0, 0}, " A calm day. ", english);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->subtitle, "3 meetings today");
  EXPECT_EQ(written->body, "A calm day.");
  // With no count above zero and only a blank text there is nothing to show.
  EXPECT_FALSE(plan_morning_brief({0, 0, 0, 0, 0, 0}, " ", english));
  auto positional = english;
  // Replaces the plural form, which a count of 4 selects; a count of 1 would use the other form.
  positional.briefCounts[0].other = "%1$lld replies";
  EXPECT_EQ(plan_morning_brief({4, 0, 0, 0, 0, 0}, "", positional)->body, "4 replies");
}

// The server reads the body as markup: what the sender wrote arrives as text.
TEST(NotificationBody, SendersTextIsEscaped) {
  struct Case {
    DesktopNotice notice;
    std::string markup;
  } cases[] = {
      {{"Ann <a@x>", "<a href=\"https://evil.example/\">Win</a>", "<img src=\"https://t.example/p.gif\"> & 'more'", {}},
       "&lt;a href=&quot;https://evil.example/&quot;&gt;Win&lt;/a&gt;\n"
       "&lt;img src=&quot;https://t.example/p.gif&quot;&gt; &amp; &apos;more&apos;"},
      {{"T", "", "<b>bold</b>", {}}, "&lt;b&gt;bold&lt;/b&gt;"},
      {{"T", "Subject & co", "", {}}, "Subject &amp; co"},
      {{"T", "", "", {}}, ""},
  };
  // The title is not part of the result: the "<a@x>" in the first row's title appears nowhere in
  // its markup.
  for (const auto& c : cases) EXPECT_EQ(notification_body_markup(c.notice), c.markup) << c.markup;
}

// A label without a placeholder comes back unchanged, and zero is written as a digit, not left
// out.
TEST(CountPlaceholder, LldThenD) {
  EXPECT_EQ(fill_count_placeholder("%lld unread", 7), "7 unread");
  EXPECT_EQ(fill_count_placeholder("%d unread", 7), "7 unread");
  EXPECT_EQ(fill_count_placeholder("no count", 7), "no count");
  EXPECT_EQ(fill_count_placeholder("waiting on %lld", 0), "waiting on 0");
  EXPECT_EQ(fill_count_placeholder("%lld of %d, %lld", 3), "3 of 3, 3");
}

}  // namespace
}  // namespace qm::app
