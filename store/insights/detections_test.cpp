/*
 * Checks the detection functions against a store set up by the `FileStore` fixture: items are
 * built by hand, written with `save_detections`, and read back through the query functions or
 * plain SQL. Time is a plain millisecond number passed in by each test, so the order of mails and
 * of saves can be set independently. Saves within one test build on each other, and later
 * expectations depend on the rows and links that earlier saves left behind. Some states, such as a
 * dismissal, a broken payload or an older detection version, are put in place with direct SQL.
 * Mail rows are added only where a sender, folder, date or body matters.
 */
#include "store/insights/detections.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using core::DetectedItem;
using core::DetectedKind;
using core::DetectionOrigin;
using testing::FileStore;

// Dereferences the conversion unchecked, so pass only milliseconds that `instant_from_ms` accepts.
core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }

// `sent_ms` is the sending time of the source mail, which decides whose fields win when two
// records of one item merge. The sender name is the same for every item, so it can't tell senders
// apart; tests that need different senders add mail rows with different addresses.
DetectedItem item(std::string_view id, std::string_view message, std::int64_t sent_ms,
                  DetectedKind kind = DetectedKind::task, DetectionOrigin origin = DetectionOrigin::rules,
                  std::optional<std::int64_t> start_ms = std::nullopt, std::string_view account = "A1") {
  DetectedItem i;
  i.id = id;
  i.kind = kind;
  i.title = "Title of " + std::string(id);
  if (start_ms) i.start = at(*start_ms);
  i.source = {.accountId = std::string(account),
              .messageId = std::string(message),
              .threadId = "T-" + std::string(message),
              .sentAt = at(sent_ms),
              .sender = "Sender",
              .origin = origin};
  return i;
}

// The account given here is the message's key, separate from the one inside each item. A test for
// another account has to pass it to both `item` and `found`.
MessageDetections found(std::string_view message, std::vector<DetectedItem> items, bool needs_model = false,
                        std::string_view account = "A1") {
  return {std::string(account), std::string(message), std::move(items), needs_model};
}

class Detections : public FileStore {
 protected:
  // `now_ms` ends up in `detectedAt`, so a test can pass another value to see which save wrote a
  // row. The `ASSERT_TRUE` leaves only this helper: after a failed save the calling test still
  // runs on.
  void save(std::vector<MessageDetections> list, std::int64_t now_ms = 5000) {
    auto done = save_detections(*store_, list, at(now_ms));
    ASSERT_TRUE(done) << done.error().text();
  }
  // Empty both when there is no row and when the payload can't be read, so a test that must tell
  // them apart has to look at the table. A failed read is reported as a test failure and then also
  // comes back empty.
  std::optional<DetectedItem> stored(std::string_view id) {
    auto got = detected_item(*store_, id);
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }
  // The id is pasted into the SQL text, so it must not contain a quote.
  std::int64_t links(std::string_view item_id) {
    return count("SELECT COUNT(*) FROM detectedItemSource WHERE itemID = '" + std::string(item_id) + "'");
  }
  // A received message with a Message-ID, loaded body, from `from`.
  void received(std::string_view folder, std::int64_t uid, std::string_view message_id, std::int64_t date,
                std::string_view from = "ann@example.com") {
    // The row id follows from folder and uid, as in "A1/INBOX#3"; the tests use that form to name
    // one copy among several with the same Message-ID.
    auto m = mail(folder, uid, "T-" + std::string(message_id), date);
    m.messageID = std::string(message_id);
    m.isBodyLoaded = true;
    m.bodyText = "body";
    m.fromAddress = from;
    add(m);
  }
};

TEST_F(Detections, AnEmptySaveChangesNothing) {
  save({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM detection"), 0);
}

TEST_F(Detections, MessagesLoseWhatTheyNoLongerYield) {
  save({found("m1", {item("solo", "m1", 1), item("shared", "m1", 1)}), found("m2", {item("shared", "m2", 1)})});
  EXPECT_EQ(links("shared"), 2);
  // Replaces m1's links with none. "solo" loses its only link and is deleted, while "shared" keeps
  // the one from m2.
  save({found("m1", {}, true)}, 6000);
  EXPECT_FALSE(stored("solo"));
  EXPECT_TRUE(stored("shared"));
  EXPECT_EQ(links("shared"), 1);
  auto state = detection_state(*store_, "A1", "m1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->first, 2);
  EXPECT_TRUE((*state)->second);
  EXPECT_EQ(count("SELECT detectedAt FROM detection WHERE messageID = 'm1'"), 6000);
  // A message never examined is a successful read with an empty value, not an error.
  auto none = detection_state(*store_, "A1", "m404");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Detections, InvitationMeetingsTakePrecedenceAtTheSameStartInTheSameAccount) {
  const auto meeting = DetectedKind::meeting;
  save({found("m1", {item("rule-meeting", "m1", 1, meeting, DetectionOrigin::rules, 3'600'000)}),
        found("o1", {item("other-account", "o1", 1, meeting, DetectionOrigin::rules, 3'600'000, "A2")}, false, "A2")});
  // The invitation starts at the same instant as both stored meetings. It removes the one in A1
  // together with its link; the one in A2 stays because precedence applies within one account.
  save({found("inv", {item("invite", "inv", 2, meeting, DetectionOrigin::invitation, 3'600'000)})});
  EXPECT_FALSE(stored("rule-meeting"));
  EXPECT_EQ(links("rule-meeting"), 0);
  EXPECT_TRUE(stored("other-account"));

  // A later rule or model meeting at that start is neither stored nor linked, and its id
  // still counts as yielded, so an older row under it stays.
  save({found("m3", {item("model-meeting", "m3", 3, meeting, DetectionOrigin::model, 3'600'000)})});
  EXPECT_FALSE(stored("model-meeting"));
  // Stored first as a task without a start, so the invitation doesn't block it. The next save
  // yields the same id as a meeting at the invitation's start: m4's link goes and no new one is
  // written, yet the row stays, unlike an item that no message yields any more.
  save({found("m4", {item("kept", "m4", 4)})});
  auto skipped = item("kept", "m4", 4, meeting, DetectionOrigin::rules, 3'600'000);
  save({found("m4", {skipped})});
  EXPECT_TRUE(stored("kept"));
  EXPECT_EQ(links("kept"), 0);

  // Once the invitation is cancelled, the rule meeting is stored.
  auto cancelled = item("invite", "inv", 5, meeting, DetectionOrigin::invitation, 3'600'000);
  cancelled.isCancelled = true;
  save({found("inv", {cancelled})});
  save({found("m3", {item("model-meeting", "m3", 6, meeting, DetectionOrigin::model, 3'600'000)})});
  EXPECT_TRUE(stored("model-meeting"));
}

TEST_F(Detections, MergingFollowsTheLaterMessageOfTheSameSenderOnly) {
  received("A1/INBOX", 1, "early", 1000, "Shop@Example.com");
  received("A1/INBOX", 2, "late", 2000, "shop@example.com");
  received("A1/INBOX", 3, "stranger", 3000, "eve@evil.example");

  // Saved before the earlier mail on purpose: the sending time, not the order of saves, must
  // decide which record leads.
  auto late = item("parcel", "late", 2000, DetectedKind::delivery);
  late.title = "Late title";
  late.delivery = core::Delivery{.carrier = "DHL", .trackingNumber = std::nullopt, .trackingUrl = std::nullopt,
                                 .orderNumber = std::nullopt, .item = "Shoes"};
  save({found("late", {late})});

  // An earlier message of the same sender only fills gaps.
  auto early = item("parcel", "early", 1000, DetectedKind::delivery);
  early.title = "Early title";
  early.location = "Depot";
  early.delivery = core::Delivery{.carrier = "UPS", .trackingNumber = "123", .trackingUrl = "https://track/1",
                                  .orderNumber = std::nullopt, .item = std::nullopt};
  // 1000 is before 2000, so title, carrier and source stay with "late". Location and tracking link
  // were empty there and are filled from "early".
  save({found("early", {early})});
  auto merged = stored("parcel");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->title, "Late title");
  EXPECT_EQ(merged->source.messageId, "late");
  EXPECT_EQ(merged->location, "Depot");
  EXPECT_EQ(merged->delivery->carrier, "DHL");
  EXPECT_EQ(merged->delivery->trackingUrl, "https://track/1");
  EXPECT_EQ(text_of("SELECT messageID FROM detectedItem WHERE id = ?", "parcel"), "late");
  EXPECT_EQ(links("parcel"), 2);

  // A later message of another sender does not take the item over, nor bring its links.
  auto hijack = item("parcel", "stranger", 3000, DetectedKind::delivery);
  // Sent at 3000, this would win by time alone; the different sender address is what stops it.
  // Only the empty notes are filled in, and the message still gets its own link, the third.
  hijack.title = "Pay the customs fee";
  hijack.notes = "extra";
  hijack.delivery = core::Delivery{.carrier = "Evil", .trackingNumber = "999", .trackingUrl = "https://evil/",
                                   .orderNumber = "O-1", .item = "Shoes"};
  save({found("stranger", {hijack})});
  merged = stored("parcel");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->title, "Late title");
  EXPECT_EQ(merged->source.messageId, "late");
  EXPECT_EQ(merged->delivery->trackingUrl, "https://track/1");
  EXPECT_EQ(merged->notes, "extra");
  EXPECT_EQ(links("parcel"), 3);

  // The same sender's later message does take over.
  received("A1/INBOX", 4, "latest", 4000, "SHOP@example.com");
  // Takes over at 4000 although the address differs in letter case. It names no carrier, so the
  // stored one survives the takeover.
  auto latest = item("parcel", "latest", 4000, DetectedKind::delivery);
  latest.title = "Delivered";
  latest.delivery = core::Delivery{.carrier = std::nullopt, .trackingNumber = std::nullopt,
                                   .trackingUrl = std::nullopt, .orderNumber = std::nullopt,
                                   .status = core::DeliveryStatus::delivered, .item = "Shoes"};
  save({found("latest", {latest})});
  EXPECT_EQ(stored("parcel")->title, "Delivered");
  EXPECT_EQ(stored("parcel")->delivery->carrier, "DHL");
}

TEST_F(Detections, DismissedItemsStayDismissedAndUnreadablePayloadsAreReplaced) {
  save({found("m1", {item("a", "m1", 1)})});
  exec("UPDATE detectedItem SET dismissedAt = 99");
  save({found("m1", {item("a", "m1", 2)})});
  EXPECT_EQ(count("SELECT dismissedAt FROM detectedItem WHERE id = 'a'"), 99);

  // The row still exists but no longer reads as an item. The next save has nothing to merge with
  // and writes its own record, hence the source time of 3.
  exec("UPDATE detectedItem SET payload = '{broken'");
  EXPECT_FALSE(stored("a"));
  save({found("m1", {item("a", "m1", 3)})});
  ASSERT_TRUE(stored("a"));
  EXPECT_EQ(stored("a")->source.sentAt, at(3));
}

TEST_F(Detections, BacklogsTakeReceivedMailOnceNewestFirst) {
  received("A1/INBOX", 1, "copy", 500);
  received("A1/Archive", 2, "copy", 500);
  received("A1/INBOX", 3, "old-version", 400);
  received("A1/Other", 4, "other", 300);
  received("A1/Sent", 5, "sent", 600);
  received("A1/Trash", 6, "trash", 600);
  received("A1/INBOX", 7, "pending", 600);
  exec("UPDATE message SET pendingAction = 'archive' WHERE messageID = 'pending'");
  received("A1/INBOX", 8, "too-old", 10);
  received("A1/INBOX", 9, "done", 450);
  auto unloaded = mail("A1/INBOX", 10, "T", 800);
  add(unloaded);
  auto without_id = mail("A1/INBOX", 11, "T", 350);
  without_id.isBodyLoaded = true;
  add(without_id);
  // "old-version" has version 1, below the 2 asked for, so it is due again; "done" is not. The
  // single row for "copy" covers both its folders, since they share one key.
  exec("INSERT INTO detection (accountID, messageID, version, needsModel, detectedAt) VALUES "
      "('A1', 'old-version', 1, 1, 0), ('A1', 'done', 2, 0, 0), ('A1', 'copy', 2, 1, 0)");

  auto ids = [](const std::vector<DetectionMessage>& list) {
    std::vector<std::string> out;
    for (const auto& [m, role] : list) out.push_back(m.id + (role ? "/" + std::string(folder_role_name(*role)) : ""));
    return out;
  };
  // Dates 400, 350 and 300 remain, newest first. The mail without a Message-ID is matched by its
  // row id.
  auto backlog = messages_needing_detection(*store_, at(100), 2, 50, {}, 10);
  ASSERT_TRUE(backlog) << backlog.error().text();
  EXPECT_EQ(ids(*backlog), (std::vector<std::string>{"A1/INBOX#3/inbox", "A1/INBOX#11/inbox", "A1/Other#4/other"}));
  EXPECT_EQ((*backlog)[0].first.bodyText, "body");

  // Skipping #3 leaves #11 and #4, and the maximum of 1 then cuts #4.
  backlog = messages_needing_detection(*store_, at(100), 2, 50, {"A1/INBOX#3"}, 1);
  ASSERT_TRUE(backlog);
  EXPECT_EQ(ids(*backlog), (std::vector<std::string>{"A1/INBOX#11/inbox"}));

  // Both copies need the model; only the first copy in date-then-row order is examined.
  auto model = messages_needing_model(*store_, at(100), 50, {}, 10);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->size(), 2u);
  EXPECT_EQ((*model)[0].first.messageID, "copy");
  EXPECT_EQ((*model)[1].first.messageID, "old-version");
  auto zero = messages_needing_model(*store_, at(100), 50, {}, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
}

TEST_F(Detections, LoadingKeepsTheFirstCopyInTheOrderOfTheIds) {
  received("A1/INBOX", 1, "copy", 500);
  received("A1/Archive", 2, "copy", 500);
  // The archive copy is named first and therefore wins; the inbox copy is dropped as a duplicate
  // and the unknown id is passed over without an error.
  const std::vector<std::string> ids{"A1/Archive#2", "A1/INBOX#1", "nope"};
  auto loaded = store_->read([&](Connection& c) { return load_detection_messages(c, ids, 5); });
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].first.id, "A1/Archive#2");
  EXPECT_EQ((*loaded)[0].second, FolderRole::archive);
}

TEST_F(Detections, ThreadDetectionsLeaveOutClosedItemsAndOtherAccounts) {
  auto no_start = item("no-start", "m1", 1);
  save({found("m1", {item("late", "m1", 1, DetectedKind::task, DetectionOrigin::rules, 9000), no_start,
                     item("early", "m1", 1, DetectedKind::task, DetectionOrigin::rules, 1000),
                     item("closed", "m1", 1), item("hidden", "m1", 1)}),
        found("m1", {item("theirs", "m1", 1, DetectedKind::task, DetectionOrigin::rules, 5, "A2")}, false, "A2")});
  exec("UPDATE detectedItem SET cancelled = 1 WHERE id = 'closed'");
  exec("UPDATE detectedItem SET dismissedAt = 1 WHERE id = 'hidden'");

  // Ids are asked 500 at a time, so index 1000 falls into a third batch, which holds only "m1".
  std::vector<std::string> message_ids(1001, "filler");
  message_ids[1000] = "m1";
  auto got = thread_detections_query(*store_, message_ids, {"A1"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  std::vector<std::string> order;
  for (const auto& i : got->at({"A1", "m1"})) order.push_back(i.id);
  EXPECT_EQ(order, (std::vector<std::string>{"no-start", "early", "late"}));
  auto empty = thread_detections_query(*store_, {}, {"A1"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Detections, ItemsWhereTakesOnlyKnownConditions) {
  received("A1/INBOX", 1, "in-inbox", 1);
  received("A1/Trash", 2, "in-trash", 1);
  save({found("in-inbox", {item("a", "in-inbox", 1, DetectedKind::flight, DetectionOrigin::rules, 2000)}),
        found("in-trash", {item("b", "in-trash", 1, DetectedKind::flight, DetectionOrigin::rules, 3000)}),
        found("gone", {item("c", "gone", 1, DetectedKind::flight, DetectionOrigin::rules, 4000)}),
        found("in-inbox", {item("d", "in-inbox", 1, DetectedKind::flight, DetectionOrigin::rules, 9000)})});
  using C = DetectedItemCondition;
  const C window[] = {C::not_cancelled, C::not_dismissed, C::ends_at_or_after, C::starts_before,
                      C::not_only_in_trash_or_junk};
  // Bound in the order of the conditions that take a value: 1500 to `ends_at_or_after`, 8000 to
  // `starts_before`. "b" at 3000 fits but its only source is in Trash; "d" at 9000 is too late;
  // "c" at 4000 stays, as its source has no message row.
  const std::int64_t bounds[] = {1500, 8000};
  auto got = detected_items_where(*store_, window, bounds);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const auto& i : *got) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c"}));  // "a" was replaced by "d" for in-inbox

  const std::int64_t one[] = {1};
  auto wrong = detected_items_where(*store_, window, one);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StoreError::Kind::Sqlite);
  // An empty condition list is an error rather than a request for every item.
  auto none = detected_items_where(*store_, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), StoreError::Kind::Sqlite);
}

TEST_F(Detections, InviteResponsesAndTheAccountsOfAReplyDraft) {
  received("A1/INBOX", 1, "inv", 1);
  received("A1/Archive", 2, "inv", 1);
  ASSERT_TRUE(set_invite_response(*store_, "A1/INBOX#1", core::InviteResponse::Tentative, InviteReplyStatus::sending,
                                          std::string("D1")));
  // Answers are stored per row: this copy has the same Message-ID as the first but keeps its own
  // answer and no draft.
  ASSERT_TRUE(set_invite_response(*store_, "A1/Archive#2", core::InviteResponse::Declined,
                                          InviteReplyStatus::notRequested, std::nullopt));
  ASSERT_TRUE(set_invite_response(*store_, "nope", core::InviteResponse::Accepted, InviteReplyStatus::sent,
                                          std::nullopt));
  // `coalesce` is needed because joining with a NULL draft id would make the whole text NULL.
  EXPECT_EQ(text_of("SELECT inviteResponse || '|' || inviteReplyStatus || '|' || coalesce(inviteReplyDraftID, '-') "
                    "FROM message WHERE id = ?",
                    "A1/INBOX#1"),
            "TENTATIVE|sending|D1");
  EXPECT_EQ(text_of("SELECT inviteResponse || '|' || inviteReplyStatus || '|' || coalesce(inviteReplyDraftID, '-') "
                    "FROM message WHERE id = ?",
                    "A1/Archive#2"),
            "DECLINED|notRequested|-");
  auto accounts = invite_reply_accounts(*store_, "D1");
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, std::vector<std::string>{"A1"});
}

}  // namespace
}  // namespace qm::store
