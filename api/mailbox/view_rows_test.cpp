/*
 * Checks the thread-list row from two sides. One test compares the record made by thread_list_item
 * with a record filled in by hand, the other compares the text of write_thread_row with the text
 * the records' writer makes of that same record. Both draw on full_conversation, whose values are
 * picked so that a conversion, a limit or a dropped duplicate shows in the result; the second test
 * also overwrites its texts with bytes that are hard to write as JSON.
 */
#include "api/mailbox/view_rows.hpp"

#include <gtest/gtest.h>

#include "core/json_record_from.hpp"

namespace qm::api {
namespace {

// A conversation summary with every field the row reads set.
store::ThreadMessages full_conversation() {
  store::ThreadMessages t;
  t.threadID = "T1";
  t.accountId = "a";
  t.accountIds = {"a", "b", "c"};
  t.subject = "Lunch";
  t.correspondent = {"Ann", "Ann@x.test"};
  // The correspondent again in other letters, an address twice, a contact with no name.
  t.participants = {{"ann", "ann@X.TEST"}, {"Bob", "bob@x.test"}, {"", "carol@x.test"}, {"B", "BOB@x.test"}};
  t.snippet = "See you";
  t.latestMessageId = "a/INBOX#9";
  // Just below 124 ms, so that cutting and rounding differ: the row must say 1'700'000'000'123.
  t.latestAt = core::Instant{1'700'000'000, 123'999'999};
  // Too large for 32 bits: the row must hold 4'294'967'295, where a plain narrowing would wrap to
  // 705'032'704.
  t.messageCount = 5'000'000'000ULL;
  t.unreadCount = 3;
  t.hasUnread = true;
  t.isFlagged = true;
  t.hasAttachments = true;
  t.isPhishing = true;
  t.pinnedAt = core::Instant{10, 0};
  t.snoozedUntil = core::Instant{1'800'000'000, 0};
  t.isMuted = true;
  t.waitingSince = core::Instant{1'600'000'000, 500'000'000};
  t.categoryId = "updates";
  t.userCategoryIDs = {"u1", "u2"};
  t.oneLine = "Lunch moved to Friday";
  t.signInCode = core::SignInCode{"123456", core::Instant{1'700'000'600, 0}};
  return t;
}

TEST(ThreadRows, ARowHoldsTheConversationsFields) {
  const auto row = thread_list_item(full_conversation());
  records::ThreadRowView expected;
  expected.id = "T1";
  expected.subject = "Lunch";
  expected.participants = {{"Ann", "Ann@x.test"}, {"Bob", "bob@x.test"}, {"", "carol@x.test"}};
  expected.snippet = "See you";
  expected.dateMs = 1'700'000'000'123;
  expected.messageCount = 4'294'967'295u;
  expected.unreadCount = 3;
  expected.isFlagged = true;
  expected.hasAttachments = true;
  expected.isPinned = true;
  expected.snoozedUntilMs = 1'800'000'000'000;
  expected.accountIds = {"a", "b", "c"};
  expected.latestMessageId = "a/INBOX#9";
  expected.signInCode = records::SignInCodeView{"123456", "123 456", 1'700'000'600'000};
  expected.isPhishing = true;
  expected.hygiene = records::ThreadHygieneView{"updates", {"u1", "u2"}, true, 1'600'000'000'500};
  expected.summary = "Lunch moved to Friday";
  EXPECT_EQ(row, expected);

  const auto empty = thread_list_item(store::ThreadMessages{});
  records::ThreadRowView bare;
  // Hygiene is present even for an empty conversation, holding its defaults; the other fields
  // equal those of a fresh row.
  bare.hygiene = records::ThreadHygieneView{};
  EXPECT_EQ(empty, bare);
}

// The row written straight from the conversation is the text of the row record written by the
// records' writer, in both key orders, whatever the conversation holds.
TEST(ThreadRows, ARowWrittenStraightIsItsRecordWritten) {
  // The null byte is added as a char, because a string made from a literal would end at it.
  const std::string odd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + '\0' + "end";
  // Stray bytes, two cut-off sequences, an overlong form, a surrogate and a value above U+10FFFF.
  const std::string invalid = "\xff\xfe a\xc3 b\xe2\x82 c\xc0\xaf d\xed\xa0\x80 e\xf4\x90\x80\x80";
  const std::string non_ascii = "Grüße 日本語 😀 \u2028\u2029";
  const std::string long_text = std::string(70'000, 'x') + "\"" + std::string(70'000, '\xe2');

  struct Case {
    const char* what;
    store::ThreadMessages thread;
  };
  std::vector<Case> cases;
  cases.push_back({"every field present", full_conversation()});
  cases.push_back({"every field absent or empty", store::ThreadMessages{}});
  {
    // Sent: no correspondent, only the people written to; one account; a code with no expiry
    // and no digits to group; a time before 1970.
    store::ThreadMessages t;
    t.threadID = "S1";
    t.accountIds = {"a"};
    t.participants = {{"Me", "me@x.test"}, {"Dan", "dan@x.test"}};
    t.correspondent = {"Only a name", ""};
    t.hasDraft = true;
    t.folderRoles = {store::FolderRole::sent, store::FolderRole::drafts};
    // One nanosecond past a whole negative second: rounding down gives -86'401'000 ms, rounding
    // towards zero -86'400'999, so both writers must round alike.
    t.latestAt = core::Instant{-86'401, 1};
    t.messageCount = 2;
    t.categoryId = "primary";
    t.signInCode = core::SignInCode{"AB-12", std::nullopt};
    cases.push_back({"a sent conversation with a draft", std::move(t)});
  }
  for (const std::string* text : {&odd, &invalid, &non_ascii, &long_text}) {
    store::ThreadMessages t = full_conversation();
    t.threadID = t.subject = t.snippet = t.latestMessageId = t.categoryId = *text;
    t.correspondent = {*text, *text + "@x.test"};
    // Both entries have the same address, so dropping duplicates is tried on odd bytes too.
    t.participants = {{*text, *text}, {"", *text}};
    t.accountIds = {*text, "b"};
    t.userCategoryIDs = {*text};
    t.oneLine = *text;
    t.signInCode = core::SignInCode{*text, std::nullopt};
    cases.push_back({"odd texts", std::move(t)});
  }

  for (const auto& c : cases) {
    for (const auto order : {core::json::Writer::KeyOrder::sorted, core::json::Writer::KeyOrder::as_written}) {
      core::json::Writer straight(order);
      write_thread_row(straight, c.thread);
      core::json::Writer general(order);
      core::json::write_value(general, thread_list_item(c.thread));
      EXPECT_EQ(straight.text(), general.text()) << c.what;
    }
  }
}

}  // namespace
}  // namespace qm::api
