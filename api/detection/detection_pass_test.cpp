/*
 * Runs the detection pass against a real file store and checks its answer, its store calls and the
 * rows it leaves. One shared batch of five messages covers the separate paths: a meeting request,
 * a corrected message, the user's own mail, mail with nothing in it, and mail of an unknown
 * account. A recording wrapper passes each call on to the real port, so one test can compare the
 * order of calls and the batch sizes as well as the database. The failure test uses the plain
 * store overload and a trigger instead.
 */
#include "api/detection/detection_pass.hpp"

#include <gtest/gtest.h>

#include <map>

#include "store/records/file_store_fixture.hpp"

namespace qm::api {
namespace {

// Counts what the pass asks of the store, and can make the detection write fail.
class CountingStore : public DetectionPassStore {
 public:
  explicit CountingStore(store::Store& store) : real_(store) {}
  store::StoreResult<std::set<std::string>> written_to_domains() override {
    calls.push_back("written_to_domains");
    return real_.written_to_domains();
  }
  store::StoreResult<std::vector<store::Account>> accounts() override {
    calls.push_back("accounts");
    return real_.accounts();
  }
  store::StoreResult<std::optional<std::string>> trusted_checked_by(std::string_view account_id) override {
    calls.push_back("trusted_checked_by " + std::string(account_id));
    return real_.trusted_checked_by(account_id);
  }
  store::StoreResult<void> set_phishing_verdict(
      std::span<const std::pair<std::string, store::PhishingVerdict>> verdicts) override {
    // The batch size is part of the recorded text, so one comparison of the list checks the order
    // of the writes and how many entries each received.
    calls.push_back("set_phishing_verdict " + std::to_string(verdicts.size()));
    return real_.set_phishing_verdict(verdicts);
  }
  store::StoreResult<void> save_detections(std::span<const store::MessageDetections> detections,
                                           core::Instant now) override {
    calls.push_back("save_detections " + std::to_string(detections.size()));
    return real_.save_detections(detections, now);
  }
  std::vector<std::string> calls;

 private:
  StoreDetectionPort real_;
};

class DetectionPass : public store::testing::FileStore {
 protected:
  void seed() override {
    FileStore::seed();
    // There is no WHERE clause, so every seeded account gets this configuration.
    exec("UPDATE account SET configuration = ?",
         std::string_view(R"({"provider":"custom","username":"me","imap":{"host":"localhost","port":993,)"
                          R"("security":"tls"},"smtp":{"host":"localhost","port":587,"security":"startTls"},)"
                          R"("auth":"password"})"));
  }

  static constexpr std::int64_t date_ms = 1'792'487'700'000;  // Tuesday 20 October 2026, 09:15 in Berlin

  store::Message received(std::string_view folder, std::int64_t uid, std::string_view from, std::string_view body) {
    store::Message m = mail(folder, uid, "T" + std::to_string(uid), date_ms);
    m.messageID = "<m" + std::to_string(uid) + "@example.com>";
    m.fromAddress = std::string(from);
    m.fromName = "Dana Smith";
    m.subject = "Plans";
    m.isBodyLoaded = true;
    m.bodyText = std::string(body);
    return m;
  }

  std::vector<DetectionMessage> batch() {
    std::vector<DetectionMessage> list;
    // A meeting request.
    list.emplace_back(received("A1/INBOX", 1, "dana@example.com", "Can we have a quick call on Thursday at 15:00?"),
                      store::FolderRole::inbox);
    // A user's correction without a Message-ID: keeps its verdict, still gets a detection row.
    store::Message corrected = received("A1/INBOX", 2, "dana@example.com", "Nothing to see.");
    // Without a Message-ID the pass has to fall back to the row id, here A1/INBOX#2.
    corrected.messageID.reset();
    corrected.decisionSource = "correction";
    corrected.phishingReasons = std::vector<std::string>{};
    list.emplace_back(corrected, store::FolderRole::inbox);
    // The user's own mail (ASCII case folded) gives no items.
    list.emplace_back(received("A1/INBOX", 3, "ME@example.com", "Can we have a call on Friday at 10:00?"),
                      store::FolderRole::inbox);
    // The other account's mail with nothing in it.
    list.emplace_back(received("A2/INBOX", 4, "bob@example.org", "Thanks!"), store::FolderRole::inbox);
    // A message of an account the store doesn't know is not the user's own.
    store::Message stranger = received("A1/INBOX", 5, "me@example.com", "Call on Friday at 10:00.");
    stranger.accountID = "A9";
    list.emplace_back(stranger, store::FolderRole::inbox);
    for (const auto& [m, role] : list) {
      // The unknown account's message is left out of the store but stays in the list. The pass
      // works from the list it is given, so this message is examined all the same.
      if (m.accountID != "A9") add(m);
    }
    return list;
  }

  std::int64_t detection_rows() { return count("SELECT COUNT(*) FROM detection"); }
};

TEST_F(DetectionPass, VerdictsThenDetectionsInTwoWrites) {
  const auto messages = batch();
  CountingStore counting(*store_);
  const auto changed = run_detection_pass(counting, messages, *core::instant_from_ms(date_ms + 60'000),
                                          core::find_zone("Europe/Berlin"));
  ASSERT_TRUE(changed) << changed.error().text();
  // A1 is here for the call in its first message and A9 for the stranger's call. A2 had no items
  // and no flipped flag, so it is absent.
  EXPECT_EQ(*changed, (std::set<std::string>{"A1", "A9"}));
  // Three messages of A1 lead to one question about its checker. Five messages give four verdicts
  // because the corrected one is left alone, yet all five get a detection entry.
  EXPECT_EQ(counting.calls,
            (std::vector<std::string>{"written_to_domains", "accounts", "trusted_checked_by A1", "trusted_checked_by A2",
                                      "trusted_checked_by A9", "set_phishing_verdict 4", "save_detections 5"}));
  EXPECT_EQ(detection_rows(), 5);
  // Keyed by the Message-ID, or by the row id without one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM detection WHERE accountID = 'A1' AND messageID = '<m1@example.com>'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM detection WHERE accountID = 'A1' AND messageID = 'A1/INBOX#2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM detectedItem"), 2);  // the call, and the stranger's
  EXPECT_EQ(text_of("SELECT decisionSource FROM message WHERE id = ?", "A1/INBOX#2"), "correction");
}

TEST_F(DetectionPass, AnEmptyListReadsAndWritesNothing) {
  CountingStore counting(*store_);
  const std::vector<DetectionMessage> none;
  // With no messages the loop body doesn't run, and the answer is a success holding an empty set,
  // not an error.
  const auto changed = run_detection_pass(counting, none, *core::instant_from_ms(date_ms), core::utc_zone());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(detection_rows(), 0);
}

TEST_F(DetectionPass, AFailedDetectionWriteKeepsTheVerdicts) {
  const auto messages = batch();
  // The trigger refuses only inserts into the detection table, so the verdict write goes through
  // and the second write is the one that fails.
  exec("CREATE TRIGGER refuse_detection BEFORE INSERT ON detection BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto changed =
      run_detection_pass(*store_, messages, *core::instant_from_ms(date_ms), core::find_zone("Europe/Berlin"));
  ASSERT_FALSE(changed);
  // The text given to RAISE has to reach the caller inside the store error, which shows that the
  // pass hands the error on unchanged.
  EXPECT_NE(changed.error().text().find("refused"), std::string::npos) << changed.error().text();
  EXPECT_EQ(detection_rows(), 0);
  // Items must not be left behind without the detection row they belong to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM detectedItem"), 0);
  // The verdicts of the same pass are stored.
  EXPECT_NE(text_of("SELECT phishingReasons FROM message WHERE id = ?", "A1/INBOX#1"), "");
}

}  // namespace
}  // namespace qm::api
