/*
 * Compares the small helpers behind the API's views and mail intelligence with literal inputs and
 * exact results. The ViewHelpers tests cover people, attachments, text lines and small selections,
 * and the IntelHelpers tests cover keywords, counts, due dates and network addresses. Inputs are
 * local to each test, but the attachment and the queue are changed as their tests run, so the
 * order of those lines matters. Due dates are built from UTC clock times, which keeps them
 * independent of the machine's zone.
 */
#include <gtest/gtest.h>

#include "api/intel_helpers.hpp"
#include "api/view_helpers.hpp"

namespace qm::api {
namespace {

TEST(ViewHelpers, ParticipantsCountsAndAttachments) {
  // People are merged by address whatever the case, and the first name met stays: "Ann" wins over
  // "ann", "Bob" over "B".
  const auto people = collect_participants(records::Person{"Ann", "Ann@x.test"},
                                           {{"ann", "ann@X.TEST"}, {"Bob", "bob@x.test"}, {"B", "BOB@x.test"}});
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Ann");
  EXPECT_EQ(people[1].name, "Bob");
  // Counts saturate: 5,000,000,000 becomes the 32-bit maximum instead of wrapping to 705,032,704.
  EXPECT_EQ(count_to_u32(5'000'000'000ULL), 4'294'967'295u);
  // Part milliseconds are cut off, not rounded: 1999.999999 ms gives 1999.
  EXPECT_EQ(instant_ms(core::Instant{1, 999'999'999}), 1999);

  StoredDraftAttachment a{"a", "f.txt", "text/plain", "", std::string("cid"), 5000};
  EXPECT_EQ(draft_attachment_view(a).size, 5000u);
  // With data present, its 12 bytes give the size and the recorded 5000 no longer counts.
  a.data = std::string(12, 'x');
  EXPECT_EQ(draft_attachment_view(a).size, 12u);
  std::map<std::string, StoredDraftAttachment, std::less<>> stored{{"a", a}};
  // The stored content id comes back just when the request carries one, and then with the stored
  // value "cid", not the request's "x".
  EXPECT_FALSE(find_draft_attachment(stored, {"a", "", "", 0, std::nullopt})->content_id);
  EXPECT_EQ(find_draft_attachment(stored, {"a", "", "", 0, std::string("x")})->content_id, "cid");
  EXPECT_FALSE(find_draft_attachment(stored, {"b", "", "", 0, std::nullopt}));
}

TEST(ViewHelpers, PhishingReasons) {
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // \x1f escape.
  EXPECT_EQ(parse_phishing_reason("~link\x1f" "a@b.test"), (PhishingReason{"link", {"a@b.test"}}));
  EXPECT_EQ(parse_phishing_reason("~auth"), (PhishingReason{"auth", {}}));
  EXPECT_EQ(parse_phishing_reason("~name\x1f\x1f" "x"), (PhishingReason{"name", {"", "x"}}));
  EXPECT_FALSE(parse_phishing_reason("~Link"));
  EXPECT_FALSE(parse_phishing_reason("~"));
  EXPECT_EQ(parse_phishing_reason("free text"), (PhishingReason{"", {"free text"}}));
  EXPECT_EQ(parse_phishing_reason(""), (PhishingReason{"", {""}}));
}

TEST(ViewHelpers, LinesAndHtml) {
  EXPECT_EQ(line_to_html_div("a<b & c>\"d\""), "<div>a&lt;b &amp; c&gt;\"d\"</div>");
  EXPECT_EQ(text_to_html_lines("one\ntwo"), "<div>one</div><div>two</div>");
  EXPECT_EQ(text_to_html_lines(""), "<br>");
  // A final line break opens one more, empty line here, while collect_lines below drops it.
  EXPECT_EQ(text_to_html_lines("a\n"), "<div>a</div><br>");
  EXPECT_EQ(collect_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_lines("").empty());
  EXPECT_EQ(collect_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text_before_slash("acct/INBOX/x"), "acct");
  EXPECT_EQ(text_before_slash("whole"), "whole");
}

TEST(ViewHelpers, SmallSelections) {
  // The last argument narrows the choice to one id: "m2" rules "m1" out. A true flag or a zero
  // count rules it out without any such limit.
  EXPECT_FALSE(needs_body_for_print("m1", false, 4, std::string("m2")));
  EXPECT_FALSE(needs_body_for_print("m1", true, 4, std::nullopt));
  EXPECT_FALSE(needs_body_for_print("m1", false, 0, std::nullopt));
  EXPECT_TRUE(needs_body_for_print("m1", false, 4, std::string("m1")));
  EXPECT_EQ(uid_keys("f", {7, 12}), (std::vector<std::string>{"f#7", "f#12"}));
  EXPECT_EQ(collect_model_entries({"m"}), (std::vector<ModelEntry>{{"m", "m"}}));
  EXPECT_EQ(optional_to_list(std::optional<int>(3)), std::vector<int>{3});

  // Items ahead of the match are discarded: asking for 2 drops {1, 10} and takes {2, 20}, leaving
  // two. Asking for 3 then finds nothing and empties the queue.
  std::vector<std::pair<std::uint8_t, int>> queue{{1, 10}, {2, 20}, {1, 30}, {2, 40}};
  auto kind = [](const auto& item) { return item.first; };
  EXPECT_EQ(next_worker_item_for_folder(queue, 2, kind)->second, 20);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(next_worker_item_for_folder(queue, 3, kind), std::nullopt);
  EXPECT_TRUE(queue.empty());

  const TextNumber ref{"a", 5}, excluded{"b", 1};
  EXPECT_EQ(collect_matching_entries(TextNumber{"b", 1}, {{"a", 4}, {"a", 5}, {"b", 1}, {"c", 9}}, ref, excluded),
            (std::vector<TextNumber>{{"a", 4}, {"c", 9}}));
}

TEST(IntelHelpers, QuestionKeywordsDomainsAndCounts) {
  EXPECT_EQ(question_keywords("what did anna say about the q3 budget in my email"),
            (std::vector<std::string>{"anna", "say", "budget"}));
  EXPECT_EQ(question_keywords("żółw café—naïve"), (std::vector<std::string>{"żółw", "café", "naïve"}));
  // The domain starts after the last @, and lower-casing reaches beyond ASCII.
  EXPECT_EQ(address_domain("a@b@Ex\u00C4mple.test"), "ex\u00E4mple.test");
  EXPECT_FALSE(address_domain("nobody"));
  const LabelledCount counts[] = {{0, {"%lld item", "%lld items"}},
                                  {1, {"%1$lld message", "%1$lld messages"}},
                                  {5, {"%lld file", "%lld files"}}};
  EXPECT_EQ(count_texts(counts), (std::vector<std::string>{"1 message", "5 files"}));
}

TEST(IntelHelpers, DueTexts) {
  const auto* utc = core::utc_zone();
  const auto at = [](int y, unsigned m, unsigned d, unsigned h, unsigned min) {
    return *core::local_to_instant(core::utc_zone(), {y, m, d, h, min, 0});
  };
  EXPECT_EQ(due_text(at(2026, 12, 14, 9, 0), at(2026, 12, 14, 23, 30), false, utc), "Due today, 23:30");
  EXPECT_EQ(due_text(at(2026, 12, 30, 9, 0), at(2026, 12, 31, 8, 5), false, utc), "Due tomorrow, 08:05");
  // In the leap year 2028 the day after 28 February is the 29th; the true flag leaves the time
  // out.
  EXPECT_EQ(due_text(at(2028, 2, 28, 9, 0), at(2028, 2, 29, 0, 0), true, utc), "Due tomorrow");
  EXPECT_EQ(due_text(at(2025, 2, 28, 9, 0), at(2025, 3, 3, 0, 0), true, utc), "Due Mon 3 Mar");
  EXPECT_EQ(due_text(at(1969, 12, 1, 9, 0), at(1969, 12, 25, 7, 0), false, utc), "Due Thu 25 Dec, 07:00");
  // The local zone decides the day: 23:30 UTC is already tomorrow in Berlin.
  if (const auto* berlin = core::find_zone("Europe/Berlin")) {
    EXPECT_EQ(due_text(at(2026, 12, 14, 9, 0), at(2026, 12, 14, 23, 30), false, berlin), "Due tomorrow, 00:30");
  }
}

TEST(IntelHelpers, FetchableAddresses) {
  struct Case {
    const char* address;
    bool outside, test_only;
  };
  const Case cases[] = {
      {"100.63.255.255", true, false}, {"100.128.0.0", true, false}, {"100.64.0.1", false, false},
      {"172.15.0.1", true, false},     {"172.31.255.255", false, false}, {"192.0.2.1", true, false},
      {"192.0.0.8", false, false},     {"224.0.0.1", false, false},  {"255.255.255.255", false, false},
      {"8.8.8.8", true, false},        {"127.0.0.1", false, true},   {"::ffff:127.0.0.1", false, true},
      {"::1", false, true},            {"::", false, false},         {"64:ff9b::808:808", true, false},
      {"64:ff9b::a00:1", false, false}, {"64:ff9b:1::808:808", false, false}, {"2001:db8::1", false, false},
      {"fe80::1", false, false},       {"febf::1", false, false},    {"fec0::1", false, false}, {"fe7f::1", true, false},
      {"fd00::1", false, false},       {"ff02::1", false, false},    {"2606:4700::1", true, false},
      {"10.0.2.2", false, false},
  };
  for (const auto& c : cases) {
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(is_fetchable_address(false, false, address), c.outside) << c.address;
    EXPECT_EQ(is_fetchable_address(true, false, address), c.test_only) << c.address;
  }
  EXPECT_TRUE(is_fetchable_address(true, true, boost::asio::ip::make_address("10.0.2.2")));
}

}  // namespace
}  // namespace qm::api
