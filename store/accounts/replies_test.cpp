/*
 * Checks the rules for what counts as a reply, first on plain values and then through a store. The
 * table test starts from a pair that does not match and changes one or two things per case, so
 * each result points at a single rule. The `Replies` tests put messages in through the normal
 * insert path, which assigns row ids and conversations, and then adjust columns by SQL where a
 * case needs it. All times are offsets from `sent_ms`.
 */
#include "store/accounts/replies.hpp"

#include <gtest/gtest.h>

#include "store/mail/fetched_headers.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::HeaderBuilder;

constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t sent_ms = 1'700'000'000'000;

// Dereferences without a check, so the value must lie within the range of times.
core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }

WatchedSent watched() { return {"Lunch", {"Bob@X.com", "carol@x.com"}, "<s@x>", "T1", at(sent_ms)}; }

// One day later and from a recipient, but in another conversation, under another subject and
// without references. It fails as it stands, and each case adds the link or the obstacle it is
// about.
ReplyCandidate candidate() {
  ReplyCandidate c;
  c.messageID = "<r@x>";
  c.threadID = "T9";
  c.subject = "Other";
  c.fromAddress = "bob@x.com";
  c.date = at(sent_ms + day_ms);
  return c;
}

// The rejection cases for bounces, automatic replies, own mail and copies also join conversation
// "T1", which alone would pass, so the exclusion is what decides.
TEST(ReplyCandidateFilter, EachRule) {
  const std::set<std::string> own{"me@example.com"};
  struct Case {
    const char* name;
    void (*change)(WatchedSent&, ReplyCandidate&);
    bool passes;
  };
  const Case cases[] = {
      {"unrelated", [](WatchedSent&, ReplyCandidate&) {}, false},
      {"in-reply-to in another thread", [](WatchedSent&, ReplyCandidate& c) { c.inReplyTo = "<s@x>"; }, true},
      {"references", [](WatchedSent&, ReplyCandidate& c) { c.references = {"<a@x>", "<s@x>"}; }, true},
      {"same conversation", [](WatchedSent&, ReplyCandidate& c) { c.threadID = "T1"; }, true},
      {"recipient, prefixed subject", [](WatchedSent&, ReplyCandidate& c) { c.subject = "RE: Lunch"; }, true},
      {"recipient, subject after 30 days exactly",
       [](WatchedSent&, ReplyCandidate& c) {
         c.subject = "Re: Lunch";
         // Exactly 2,592,000 seconds later, the last moment at which sender and subject still
         // count.
         c.date = at(sent_ms + 30 * day_ms);
       },
       true},
      {"recipient, subject after 31 days",
       [](WatchedSent&, ReplyCandidate& c) {
         c.subject = "Re: Lunch";
         // One day past the window, with nothing but sender and subject to link the two.
         c.date = at(sent_ms + 31 * day_ms);
       },
       false},
      {"after 31 days in the conversation",
       [](WatchedSent&, ReplyCandidate& c) {
         // Just as late as the case before, but a shared conversation has no time limit.
         c.threadID = "T1";
         c.date = at(sent_ms + 31 * day_ms);
       },
       true},
      {"not a recipient", [](WatchedSent&, ReplyCandidate& c) {
         c.subject = "Re: Lunch";
         // The subject matches and the time fits, but Dave is not among the recipients.
         c.fromAddress = "dave@x.com";
       },
       false},
      {"empty normalised subject",
       [](WatchedSent& w, ReplyCandidate& c) {
         // "Re:" normalises to nothing and so equals the empty subject below. The sender is a
         // recipient, so only the rule against empty subjects refuses it.
         w.subject = "Re:";
         c.subject = "";
       },
       false},
      {"bounce in capitals", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         // Recognised only if the address is lower-cased before the bounce test.
         c.fromAddress = "MAILER-DAEMON@x.com";
       },
       false},
      {"postmaster without domain", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         // Without an "@" the whole address is taken as the local part.
         c.fromAddress = "postmaster";
       },
       false},
      {"automatic reply", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         c.isAutoReply = true;
       },
       false},
      {"own address", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         // The own addresses are given in lower case, so the sender has to be converted before the
         // lookup.
         c.fromAddress = "Me@Example.com";
       },
       false},
      {"copy of the sent message", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         c.messageID = "<s@x>";
       },
       false},
      {"same time", [](WatchedSent&, ReplyCandidate& c) {
         c.threadID = "T1";
         // An answer must be strictly later than the sent message.
         c.date = at(sent_ms);
       },
       false},
      {"empty Message-ID matches nothing", [](WatchedSent& w, ReplyCandidate& c) {
         w.messageID = "";
         c.messageID.reset();
         // Equal to the empty Message-ID above, which would count as a reference if empty ids were
         // not ruled out.
         c.inReplyTo = "";
       },
       false},
  };
  for (const Case& c : cases) {
    // A fresh pair for each case, so that no change carries over to the next.
    WatchedSent w = watched();
    ReplyCandidate r = candidate();
    c.change(w, r);
    EXPECT_EQ(reply_candidate_filter(w, r, own), c.passes) << c.name;
  }
}

// Supplies one account with an inbox, a sent folder and an archive. The archive matters because,
// unlike the sent folder, it is searched for replies.
class Replies : public testing::StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Me', 'me@example.com', 0, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Archive', 'A1', 'Archive', 'archive')");
  }
  // The stored rows get ids made of folder and UID, such as "A1/Sent#1", which the tests use to
  // address them.
  void add(const mime::MessageHeader& h, std::int64_t uid, std::string_view folder = "A1/INBOX") {
    auto r = store_->write([&](Connection& c) { return insert_fetched_messages(c, "A1", folder, uid, h); });
    ASSERT_TRUE(r) << r.error().text();
  }
  // The first column of the first row as text; empty when there is none.
  std::string text(std::string_view sql) {
    // A failed read is reported below and gives an empty text as well, as does a NULL value.
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return std::string();
      auto value = st->column_optional_text(0);
      if (!value) return std::unexpected(StoreError(value.error()));
      return value->value_or("");
    });
    EXPECT_TRUE(r) << sql;
    return r ? *r : std::string();
  }
  std::vector<std::optional<ReplyCandidate>> find(std::vector<WatchedSent> list) {
    // The own address is that of the seeded account.
    auto r = store_->read([&](Connection& c) { return find_replies(c, list, {"me@example.com"}); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<std::optional<ReplyCandidate>>{};
  }
};

TEST_F(Replies, EarliestReplyPerWatchedMessage) {
  add(HeaderBuilder("<s@x>").from("Me", "me@example.com").subject("Lunch").date_ms(sent_ms), 1, "A1/Sent");
  // The sent message's own copy in Archive, a later and an earlier reply by reference, and a
  // correspondent's answer to a second sent message.
  add(HeaderBuilder("<s@x>").from("Me", "me@example.com").subject("Lunch").date_ms(sent_ms + 5), 2, "A1/Archive");
  // Stored before the earlier reply, so picking the first stored row would give the wrong answer.
  add(HeaderBuilder("<late@x>").reply_to("<s@x>").from("Bob", "bob@x.com").subject("x").date_ms(sent_ms + 3 * day_ms),
      3);
  add(HeaderBuilder("<early@x>").references({"<s@x>"}).from("Bob", "bob@x.com").subject("y").date_ms(sent_ms + day_ms),
      4);
  // In capitals and without any reference, so it can be found only by sender and subject.
  add(HeaderBuilder("<dave@x>").from("Dave", "DAVE@x.com").subject("Re: Plans").date_ms(sent_ms + 2 * day_ms), 5);

  // The conversation is assigned on insert, so its id has to be read back.
  const std::string thread = text("SELECT threadID FROM message WHERE id = 'A1/Sent#1'");

  // No conversation is given, which leaves the references as the way to Bob's two replies.
  WatchedSent first{"Lunch", {"bob@x.com"}, "<s@x>", std::nullopt, at(sent_ms)};
  // No stored message mentions "<p@x>", so Dave's mail must match by address and by "Re: Plans"
  // against "Plans".
  WatchedSent second{"Plans", {"dave@x.com"}, "<p@x>", std::nullopt, at(sent_ms + day_ms)};
  // Nothing comes from Erin. The message still has to keep its place in the result, as an empty
  // entry.
  WatchedSent unanswered{"Other", {"erin@x.com"}, std::nullopt, std::nullopt, at(sent_ms)};
  const auto found = find({first, second, unanswered});
  ASSERT_EQ(found.size(), 3u);
  ASSERT_TRUE(found[0]);
  EXPECT_EQ(found[0]->messageID, "<early@x>");
  EXPECT_EQ(found[0]->references, (std::vector<std::string>{"<s@x>"}));
  ASSERT_TRUE(found[1]);
  EXPECT_EQ(found[1]->messageID, "<dave@x>");
  EXPECT_FALSE(found[2]);

  // By conversation alone, the archived copy is never the answer.
  WatchedSent by_thread{"", {}, std::nullopt, thread, at(sent_ms)};
  // Without a Message-ID the copy in the archive cannot be recognised as the same message. It is 5
  // ms later and in the same conversation, and is refused because its sender is the user.
  const auto in_thread = find({by_thread});
  ASSERT_TRUE(in_thread[0]);
  EXPECT_EQ(in_thread[0]->messageID, "<early@x>");
  EXPECT_TRUE(find({}).empty());
}

TEST_F(Replies, RemindersAndVerdicts) {
  exec("INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt) VALUES ('<s@x>', 'A1', 'S', 0, 1)");
  // The second id has no reminder; the write must succeed all the same and keep the first mark.
  auto fired = store_->write([](Connection& c) -> StoreResult<void> {
    if (auto r = mark_reminder_fired(c, "<s@x>"); !r) return r;
    return mark_reminder_fired(c, "<nothing@x>");
  });
  ASSERT_TRUE(fired) << fired.error().text();
  // `count_rows` returns the selected integer, here the mark itself.
  EXPECT_EQ(store_->read([](Connection& c) { return testing::count_rows(c, "SELECT fired FROM replyReminder"); }), 1);

  add(HeaderBuilder("<a@x>"), 1, "A1/Sent");
  add(HeaderBuilder("<b@x>"), 2, "A1/Sent");
  const std::vector<ExpectsReplyVerdict> verdicts{{"A1/Sent#1", true, "rules"}, {"A1/Sent#2", false, "model"}};
  ASSERT_TRUE(set_expects_reply(*store_, verdicts));
  // Joins verdict and source for each row in id order, so true from "rules" reads "1rules".
  EXPECT_EQ(text("SELECT group_concat(expectsReply || expectsReplySource, ',') FROM (SELECT * FROM message ORDER BY id)"), "1rules,0model");

  // A failure part-way leaves none of the list written.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF expectsReply ON message WHEN new.id = 'A1/Sent#2' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first verdict can be written before the trigger refuses the second. Finding 1 afterwards,
  // not 0, shows that it was taken back.
  const std::vector<ExpectsReplyVerdict> failing{{"A1/Sent#1", false, "user"}, {"A1/Sent#2", true, "user"}};
  EXPECT_FALSE(set_expects_reply(*store_, failing));
  EXPECT_EQ(store_->read([](Connection& c) { return testing::count_rows(c, "SELECT expectsReply FROM message "
                                                                           "WHERE id = 'A1/Sent#1'"); }),
            1);
  EXPECT_TRUE(set_expects_reply(*store_, {}));
}

TEST_F(Replies, WaitingMessageCrossingEitherAge) {
  add(HeaderBuilder("<a@x>").date_ms(sent_ms), 1, "A1/Sent");
  // One message, expected to be answered and not yet replied to; the cases below move the window
  // around its date.
  exec("UPDATE message SET expectsReply = 1");
  using std::chrono::seconds;
  const seconds three_days{3 * 86'400}, thirty_days{30 * 86'400};
  struct Case {
    const char* name;
    std::int64_t since_ms, until_ms;
    const char* update;
    bool expected;
  };
  // The cases share this row and run in order, so their updates stay in force. The last one clears
  // `repliedAt` again, which leaves the withdrawn expectation as the only reason for false. In the
  // first case the window moved back three days runs from 10 ms before the message up to its exact
  // date, which counts; in the second it starts at that date, which does not.
  const Case cases[] = {
      {"reaches three days", sent_ms + 3 * day_ms - 10, sent_ms + 3 * day_ms, nullptr, true},
      {"reached before the window", sent_ms + 3 * day_ms, sent_ms + 4 * day_ms, nullptr, false},
      {"reaches thirty days", sent_ms + 30 * day_ms - 1, sent_ms + 30 * day_ms + 5, nullptr, true},
      {"answered", sent_ms + 3 * day_ms - 10, sent_ms + 3 * day_ms, "UPDATE message SET repliedAt = 1", false},
      {"no longer expected", sent_ms + 3 * day_ms - 10, sent_ms + 3 * day_ms,
       "UPDATE message SET repliedAt = NULL, expectsReply = 0", false},
  };
  for (const Case& c : cases) {
    if (c.update) exec(c.update);
    auto r = store_->read([&](Connection& conn) {
      return expects_reply_in_windows(conn, at(c.since_ms), at(c.until_ms), three_days, thirty_days);
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // Bounds that would leave the range of times stay where they are.
  auto r = store_->read([&](Connection& conn) {
    // Moving the earliest time back, or any time by the largest number of seconds, leaves the
    // range. What matters is that the query still runs without an error, not its answer.
    return expects_reply_in_windows(conn, at(core::Instant::min_ms), at(sent_ms), seconds{1'000'000},
                                    seconds{std::numeric_limits<std::int64_t>::max()});
  });
  EXPECT_TRUE(r);
}

TEST_F(Replies, SentMessagesToClassifyNewestFirstWithoutTheLeftOut) {
  // The number in each id is also the offset in milliseconds, so a higher number is newer.
  for (int i = 1; i <= 26; ++i) add(HeaderBuilder("<s" + std::to_string(i) + "@x>").date_ms(sent_ms + i), i, "A1/Sent");
  // Newer than every sent message but in the inbox, so it must not appear.
  add(HeaderBuilder("<in@x>").date_ms(sent_ms + 100), 1);
  // Replies to message 25 and joins its conversation, which gives that one the bulk mark.
  add(HeaderBuilder("<bulk@x>").reply_to("<s25@x>").bulk().date_ms(sent_ms + 101), 2);
  exec("UPDATE message SET isBodyLoaded = 1");
  // This line and the next two each rule out one message by a different condition: a verdict
  // already given, a pending action, and a body not loaded.
  exec("UPDATE message SET expectsReply = 0 WHERE id = 'A1/Sent#24'");
  exec("UPDATE message SET pendingAction = 'trash' WHERE id = 'A1/Sent#23'");
  exec("UPDATE message SET isBodyLoaded = 0 WHERE id = 'A1/Sent#22'");

  // Five ids raise the query's limit to 25. One of them is the newest message, which would
  // otherwise come first.
  const std::set<std::string> leave_out{"A1/Sent#26", "A1/Sent#21", "A1/Sent#20", "A1/Sent#19", "A1/Sent#18"};
  // The bound is inclusive: message 2 is kept and message 1 drops out.
  auto r = sent_messages_to_classify(*store_, at(sent_ms + 2), leave_out);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ids;
  for (const auto& [m, bulk] : *r) ids.push_back(m.id + (bulk ? "*" : ""));
  // Of 26 messages, 3 are ruled out by their columns, 1 by date and 5 by the list, which leaves
  // 17, fewer than a full batch. The star marks a conversation with bulk mail.
  EXPECT_EQ(ids, (std::vector<std::string>{"A1/Sent#25*", "A1/Sent#17", "A1/Sent#16", "A1/Sent#15", "A1/Sent#14",
                                           "A1/Sent#13", "A1/Sent#12", "A1/Sent#11", "A1/Sent#10", "A1/Sent#9",
                                           "A1/Sent#8", "A1/Sent#7", "A1/Sent#6", "A1/Sent#5", "A1/Sent#4",
                                           "A1/Sent#3", "A1/Sent#2"}));
  ASSERT_FALSE(r->empty());
  EXPECT_TRUE(r->front().first.bodyText.has_value() || r->front().first.isBodyLoaded);
}

}  // namespace
}  // namespace qm::store
