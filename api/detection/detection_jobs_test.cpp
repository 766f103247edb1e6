/*
 * Checks the deletes, the batch scans and the background job against a real store, with time under
 * the tests' control. The first tests call delete_old_detections and detection_scan directly with
 * a fixed time. The later ones start the job, wait until it sleeps on the rig's clock, then
 * advance that clock or send events and poll the tables for the result. Each started job is
 * cancelled and waited for before the test goes on.
 */
#include "api/detection/detection_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/detection/detection_test_rig.hpp"

namespace qm::api {
namespace {

using testing::now_ms;
constexpr std::int64_t day_ms = 86'400'000;

class DetectionJobs : public testing::DetectionRig {
 protected:
  // `n` received messages with bodies, one a minute, the newest last.
  void backlog(int n, const std::string& folder = "A1/INBOX") {
    // The offset wraps at 60: message 61 gets 1 again, the same as message 1.
    for (int i = 1; i <= n; ++i) add_loaded(folder + "#" + std::to_string(i), "t" + std::to_string(i), i % 60);
  }
  // Counts the rows of every version and account.
  int examined_count() { return std::stoi(text("SELECT count(*) FROM detection")); }
  // Waits (real time, as a hang guard only) until `done` holds.
  bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
      // Polling is needed because the job writes from its own task; on timeout the caller's
      // assertion fails.
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(DetectionJobs, StartDeletesOldItemsAndRowsAndThoseOfRemovedAccounts) {
  add_loaded("A1/INBOX#1", "t1", 0);
  const std::string key = "<A1/INBOX#1@x.test>";
  item(key, "ended-91-days", now_ms - 92 * day_ms, now_ms - 91 * day_ms);
  // It began before the 90-day cutoff, but its end counts, so it stays.
  item(key, "ended-89-days", now_ms - 92 * day_ms, now_ms - 89 * day_ms);
  item(key, "started-91-days", now_ms - 91 * day_ms, std::nullopt);
  item(key, "no-dates", std::nullopt, std::nullopt);  // its source's date: a day ago
  // Dated tomorrow, so only its missing account can be the reason for its deletion.
  item(key, "gone-account", now_ms + day_ms, std::nullopt);
  exec("UPDATE detectedItem SET accountID = 'A9' WHERE id = 'gone-account'");
  // Two rows lie a day to either side of the 400-day limit; the third is new but belongs to a
  // removed account.
  exec("INSERT INTO detection (accountID, messageID, version, detectedAt) VALUES "
       "('A1', 'old', 2, " + std::to_string(now_ms - 401 * day_ms) + "), ('A1', 'kept', 2, " +
       std::to_string(now_ms - 399 * day_ms) + "), ('A9', 'gone', 2, " + std::to_string(now_ms) + ")");
  ASSERT_TRUE(delete_old_detections(db(), *core::instant_from_ms(now_ms)));
  EXPECT_EQ(text("SELECT id FROM detectedItem ORDER BY id"), "ended-89-days no-dates");
  EXPECT_EQ(text("SELECT messageID FROM detection ORDER BY messageID"), "kept");
  // The sources of deleted items are gone as well, leaving one for each kept item.
  EXPECT_EQ(text("SELECT count(*) FROM detectedItemSource"), "2");
}

TEST_F(DetectionJobs, ScansWorkOffTheBacklogFiftyAtATime) {
  backlog(120);
  // Never scanned: Sent, Trash, a pending action, older than 400 days.
  add_loaded("A1/Sent#1", "s", 0);
  add_loaded("A1/Trash#1", "s", 0);
  add_loaded("A1/INBOX#900", "s", 0, [](store::Message& m) { m.pendingAction = "move"; });
  add_loaded("A1/INBOX#901", "s", 0, [](store::Message& m) { m.date = *core::instant_from_ms(now_ms - 401 * day_ms); });
  std::set<std::string> skip;
  std::vector<std::size_t> sizes;
  // The 120 messages take scans of 50, 50 and 20; the fourth shows that an empty backlog succeeds
  // with 0.
  for (int i = 0; i < 4; ++i) {
    auto outcome = detection_scan(db(), skip, *core::instant_from_ms(now_ms), core::local_zone());
    ASSERT_TRUE(outcome);
    sizes.push_back(outcome->examined);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20, 0}));
  EXPECT_EQ(examined_count(), 120);
}

// The detection write fails once.
class FailingOnce : public StoreDetectionPort {
 public:
  using StoreDetectionPort::StoreDetectionPort;
  store::StoreResult<void> save_detections(std::span<const store::MessageDetections> d, core::Instant now) override {
    // The first call finds 1 and fails; later calls find 0 or less and go to the real write.
    if (failures-- > 0) return std::unexpected(store::StoreError::invalid("disk full"));
    return StoreDetectionPort::save_detections(d, now);
  }
  int failures = 1;
};

TEST_F(DetectionJobs, AFailedBatchIsSkippedFromThenOn) {
  backlog(70);
  FailingOnce port(db());
  std::set<std::string> skip;
  const auto now = *core::instant_from_ms(now_ms);
  // The first scan takes 50 of the 70 messages and fails, so all 50 are skipped. The second reads
  // up to 100 rows and finds the other 20. The third finds nothing, although the 50 remain
  // unexamined.
  EXPECT_FALSE(detection_scan(db(), port, skip, now, core::local_zone()));
  EXPECT_EQ(skip.size(), 50u);
  auto next = detection_scan(db(), port, skip, now, core::local_zone());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->examined, 20u);
  auto after = detection_scan(db(), port, skip, now, core::local_zone());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->examined, 0u);
}

TEST_F(DetectionJobs, TheJobScansAfterEventsAndEachMinute) {
  backlog(120);
  std::atomic<int> wakes{0};
  auto job = start_detection_housekeeping(core, [&] { ++wakes; });
  ASSERT_TRUE(job.valid());
  EXPECT_FALSE(start_detection_housekeeping(core).valid()) << "once per ApiCore";
  ASSERT_TRUE(eventually([&] { return examined_count() == 50; }));
  // The job must already be asleep on the clock, or the time advanced below would not count
  // towards its wait.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::seconds(59));
  // A real pause gives a scan that came too early the time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(examined_count(), 50);
  // Completes the 60 seconds of the idle wait.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return examined_count() == 100; }));
  // An event brings the next scan with the clock standing still.
  core->send_event(AppEvent{event::NewMail{"A1", {}}});
  ASSERT_TRUE(eventually([&] { return examined_count() == 120; }));
  // Three scans examined mail, so there are three wakes; a scan that finds nothing adds none. It
  // is polled because the wake follows the write that the count above sees.
  EXPECT_TRUE(eventually([&] { return wakes == 3; }));
  job.cancel();
  EXPECT_TRUE(job.wait_finished(std::chrono::seconds(120)));  // its frame holds the store
}

TEST_F(DetectionJobs, InvitationRepliesFollowTheOutbox) {
  add_loaded("A1/INBOX#1", "t1", 0, [](store::Message& m) {
    m.inviteReplyStatus = "failed";
    m.inviteReplyDraftID = "D1";
  });
  add_loaded("A1/INBOX#2", "t2", 0, [](store::Message& m) {
    m.inviteReplyStatus = "failed";
    m.inviteReplyDraftID = "D2";
  });
  core::Draft d1 = core::Draft::make("A1");
  d1.id = "D1";
  d1.state = core::DraftState::queued;
  d1.sendAt = *core::instant_from_ms(now_ms);
  core::Draft d2 = d1;
  // The second draft has failed for good, so its reply must keep "failed" when the outbox changes.
  d2.id = "D2";
  d2.state = core::DraftState::failed;
  ASSERT_TRUE(store::save_draft(db(), d1));
  ASSERT_TRUE(store::save_draft(db(), d2));
  (void)changed();

  auto job = start_detection_housekeeping(core);
  // Once the job waits here, its first scan is over and the event below is what it takes next.
  ASSERT_TRUE(clock->wait_for_pending(1));
  core->send_event(AppEvent{event::OutboxChanged{}});
  ASSERT_TRUE(eventually([&] { return text("SELECT inviteReplyStatus FROM message ORDER BY id") == "sending failed"; }));
  core->send_event(AppEvent{event::Sent{"D1"}});
  ASSERT_TRUE(eventually([&] { return text("SELECT inviteReplyStatus FROM message ORDER BY id") == "sent failed"; }));
  job.cancel();
  EXPECT_TRUE(job.wait_finished(std::chrono::seconds(120)));  // its frame holds the store

  // A receiver that fell behind reads the outcome from the outbox's drafts.
  exec("UPDATE message SET inviteReplyStatus = 'sending'");
  // With its draft gone, the first reply counts as sent; the second draft still exists as failed.
  exec("DELETE FROM draft WHERE id = 'D1'");
  std::vector<AppEvent> sent;
  reconcile_invite_replies(db(), [&](AppEvent e) { sent.push_back(std::move(e)); });
  EXPECT_EQ(text("SELECT inviteReplyStatus FROM message ORDER BY id"), "sent failed");
  // Both replies belong to A1 and change in separate updates, yet the account is reported once.
  EXPECT_EQ(sent, std::vector<AppEvent>{AppEvent{event::MailboxChanged{"A1"}}});
}

}  // namespace
}  // namespace qm::api
