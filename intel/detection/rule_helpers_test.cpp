/*
 * Table tests pin down the helpers the text rules build on, from times of day and sentence
 * splitting to carriers, money notices and meeting links. Each table pairs an input with the exact
 * result wanted, and a failing row prints its text. Inputs that must give nothing sit beside those
 * that match, so loosening a pattern fails here as well as tightening it. Dates are built in named
 * zones, which keeps the results independent of the machine's own zone.
 */
#include "intel/detection/rule_helpers.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "intel/detection/meeting_links.hpp"
#include "intel/detection/test_support.hpp"

namespace qm::intel::detection {
namespace {

using testing::local;
using testing::local_text;

// Renders each time as HH:MM so the tables can compare plain strings. The start and end offsets
// are dropped, so these cases check values and text order but not positions.
std::vector<std::string> times(std::string_view text) {
  std::vector<std::string> out;
  for (const FoundTime& t : find_times_of_day(text)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u", t.hour, t.minute);
    out.emplace_back(buf);
  }
  return out;
}

// Twelve is the special hour: 12am is 00:00 and 12pm stays 12:00. In "13pm" the suffix adds
// nothing and the hour stays 13. The no-break spaces U+202F and U+00A0 count as the gap before am
// or pm, and a bare hour such as "14 Uhr" is no time.
TEST(RuleHelpers, TimesOfDay) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"7pm", {"19:00"}},
      {"7:30 PM", {"19:30"}},
      {"12am", {"00:00"}},
      {"12pm", {"12:00"}},
      {"noon", {"12:00"}},
      {"19:30", {"19:30"}},
      {"Midnight", {"00:00"}},
      {"25:00", {}},
      {"10:75", {}},
      {"13pm", {"13:00"}},
      {"7\u202fpm and 8\u00a0am", {"19:00", "08:00"}},
      {"10:00-10:30", {"10:00", "10:30"}},
      {"14 Uhr", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(times(text), want) << text;
}

// The date comes from the zone, not from UTC: 23:30 UTC is 05:00 the next day in Kolkata, so 08:00
// lands on the 21st. In Santiago the skipped 00:00 is read with the earlier offset of -04:00,
// which is 04:00 UTC and shows as 01:00 at -03:00.
TEST(RuleHelpers, TimeOfDayOnTheZonesDate) {
  // 23:30 UTC on 20 October is already 21 October in Kolkata.
  const auto at = at_time_of_day(local("UTC", "2026-10-20 23:30"), 8, 0, testing::zone("Asia/Kolkata"));
  // The assertion stops the test before the empty optional would be dereferenced.
  ASSERT_TRUE(at);
  EXPECT_EQ(local_text("Asia/Kolkata", *at), "2026-10-21 08:00");
  // 00:00 on 6 September 2026 is skipped in Santiago: the offset before the gap applies.
  const auto gap = at_time_of_day(local("America/Santiago", "2026-09-06 12:00"), 0, 0,
                                  testing::zone("America/Santiago"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(local_text("America/Santiago", *gap), "2026-09-06 01:00");
}

// The split looks only at the mark, the white space and the next character, so "Dr. Smith" becomes
// two sentences while "e.g. this one" stays whole. The point inside "3.50" has no white space
// after it and does not split. U+2028 counts as a line break.
TEST(RuleHelpers, Sentences) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
      {"Your parcel ships today. It arrives Monday.", {"Your parcel ships today.", "It arrives Monday."}},
      {"e.g. this one", {"e.g. this one"}},
      {"Dr. Smith", {"Dr.", "Smith"}},
      {"3.50. Thanks", {"3.50.", "Thanks"}},
      {"Done! \u201cGreat\u201d she said", {"Done!", "\u201cGreat\u201d she said"}},
      {"One\nTwo\r\n\r\nThree\u2028Four", {"One", "Two", "Three", "Four"}},
      {"Why? 42 reasons", {"Why?", "42 reasons"}},
      {"  \n \n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_sentences(text), want) << text;
}

// The message date is a Tuesday, so "Friday" resolves to 23 October. The instants compared carry
// other times of day on purpose: 15:00 still matches a date without a time.
TEST(RuleHelpers, DatesMentionedMatchByCalendarDay) {
  DetectionInput input;
  input.date = local("Europe/Berlin", "2026-10-20 09:15");
  const auto* berlin = testing::zone("Europe/Berlin");
  const core::Instant friday_at_three = local("Europe/Berlin", "2026-10-23 15:00");
  EXPECT_TRUE(parse_rule_date(input, berlin, friday_at_three, "See you Friday"));
  EXPECT_TRUE(parse_rule_date(input, berlin, friday_at_three, "on 23.10.2026"));
  EXPECT_FALSE(parse_rule_date(input, berlin, friday_at_three, "on 24.10.2026"));
  // 23:30 UTC on the 22nd is the 23rd in Berlin.
  EXPECT_TRUE(parse_rule_date(input, berlin, local("UTC", "2026-10-22 23:30"), "on 23 Oct"));
  EXPECT_EQ(sentences_mentioning_date(friday_at_three, "Lunch on Friday", "Hello there. We meet 23 Oct. Bye.", input,
                                      berlin),
            (std::vector<std::string>{"Lunch on Friday", "We meet 23 Oct."}));
}

// The digit count decides whether a labelled value is taken: AB12345CD has five digits and is
// refused, after which a "1Z" number later in the text can still be found. Carriers follow list
// order rather than text order, so "Amazon Logistics" wins although "Amazon" comes first in the
// sentence.
TEST(RuleHelpers, TrackingNumbersAndCarriers) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> tracking{
      {"Tracking number: AB12345CD", std::nullopt},
      {"Tracking number: AB12345CD and 1Z999AA10123456784", "1Z999AA10123456784"},
      {"Tracking number: 12345678", "12345678"},
      {"tracking # 00340434161094042557", "00340434161094042557"},
      {"Your tracking ID is JD014600006281234567", "JD014600006281234567"},
      {"1z999aa10123456784", std::nullopt},
  };
  for (const auto& [text, want] : tracking) EXPECT_EQ(find_tracking_number(text), want) << text;

  const std::vector<std::pair<const char*, std::optional<std::string>>> carriers{
      {"Shipped with Amazon via Amazon Logistics", "Amazon Logistics"},
      {"amazon", std::nullopt},
      {"Your DHL parcel", "DHL"},
      {"DHLExpress", std::nullopt},
      {"Sent by Royal Mail or DPD", "Royal Mail"},
  };
  for (const auto& [text, want] : carriers) EXPECT_EQ(find_carrier(text), want) << text;
}

// Builds `lowered` from the subject, a line feed and the body, because the receipt check reads
// only that field. A test that set the other two alone would check nothing.
DetectionText text_of(std::string subject, std::string body) {
  DetectionText t;
  t.subject = std::move(subject);
  t.body = std::move(body);
  t.lowered = core::to_lower(t.subject + "\n" + t.body);
  return t;
}

// The same refund sentence counts in the subject but not in the body, where a bank account must be
// named too. The last case leaves the mail neutral so that only `extra` can decide.
TEST(RuleHelpers, ReceiptsAndMoneyNotices) {
  EXPECT_TRUE(is_receipt(text_of("Payment received, thank you", "")));
  EXPECT_TRUE(is_receipt(text_of("", "You've spent \u00a312")));
  EXPECT_FALSE(is_receipt(text_of("", "You\u2019ve spent \u00a312")));
  EXPECT_FALSE(is_receipt(text_of("Your parcel is on its way", "")));

  EXPECT_TRUE(is_money_notice(text_of("Your refund has been issued", ""), ""));
  EXPECT_FALSE(is_money_notice(text_of("Update", "Your refund has been issued"), ""));
  EXPECT_TRUE(is_money_notice(text_of("Update", "Hi. The payment will arrive in your bank account soon."), ""));
  EXPECT_FALSE(is_money_notice(text_of("Update", "Your parcel is on its way"), ""));
  EXPECT_TRUE(is_money_notice(text_of("Update", ""), "Payout of 20 EUR"));
}

// Texts are tried in order and one without a link is passed over. Closing brackets, quotes, commas
// and a literal backslash-n end the link, while a Zoom query stays and a Meet query is cut. Plain
// http and a capital in the host give nothing.
TEST(MeetingLinks, FirstLinkOfTheFirstTextThatHasOne) {
  struct Case {
    std::vector<std::string_view> texts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {{"Join (https://us02web.zoom.us/j/8123456789?pwd=abc)."}, "https://us02web.zoom.us/j/8123456789?pwd=abc"},
      {{"Room 4", "link: https://meet.google.com/abc-defg-hij"}, "https://meet.google.com/abc-defg-hij"},
      {{"https://meet.google.com/abc-defg-hij?authuser=0"}, "https://meet.google.com/abc-defg-hij"},
      {{"<https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0?context=%7b%7d>"},
       "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0?context=%7b%7d"},
      {{"https://teams.live.com/meet/9351234567890\"x"}, "https://teams.live.com/meet/9351234567890"},
      {{"https://acme.webex.com/acme/j.php?MTID=m1\\n"}, "https://acme.webex.com/acme/j.php?MTID=m1"},
      {{"https://whereby.com/team-room,"}, "https://whereby.com/team-room"},
      {{"https://meet.jit.si/QuietRiver"}, "https://meet.jit.si/QuietRiver"},
      {{"https://facetime.apple.com/join#v=1&p=abc"}, "https://facetime.apple.com/join#v=1&p=abc"},
      {{"http://zoom.us/j/123"}, std::nullopt},
      {{"https://Zoom.us/j/123"}, std::nullopt},
      {{"https://example.com/j/123"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The message reads the first text only when there is one, since the last case has an empty
  // list.
  for (const Case& c : cases) EXPECT_EQ(find_meeting_link(c.texts), c.want) << (c.texts.empty() ? "" : c.texts[0]);
}

}  // namespace
}  // namespace qm::intel::detection
