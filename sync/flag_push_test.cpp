// The flag push against the scripted server and a real store.
#include <gtest/gtest.h>

#include "sync/worker_test_support.hpp"

namespace qm::sync {
namespace {

using testing::WorkerRig;

// Starts with INBOX holding UIDs 1 to 3 and Work 1 and 2, all unread and already stored by a sync.
// The log is emptied last, so tests see only what the push sends.
struct FlagRig : WorkerRig {
  FlagRig() {
    server->folders["Work"];
    for (int i = 0; i < 3; ++i) server->deliver("INBOX", "m");
    for (int i = 0; i < 2; ++i) server->deliver("Work", "w");
    EXPECT_TRUE(sync("INBOX"));
    EXPECT_TRUE(sync("Work"));
    server->log.clear();
  }
  // Reads the mark straight from the database. A failed query fails the test and gives false.
  bool pending(const std::string& id) {
    bool out = false;
    EXPECT_TRUE(temp->read([&](store::Connection& c) -> store::StoreResult<void> {
      auto n = c.query_int64("SELECT hasPendingFlags FROM message WHERE id = '" + id + "'");
      if (!n) return std::unexpected(store::StoreError(n.error()));
      out = *n != 0;
      return {};
    }));
    return out;
  }
};

TEST(FlagPush, NothingPendingSendsNothing) {
  FlagRig rig;
  ASSERT_TRUE(rig.push_flags());
  EXPECT_TRUE(rig.server->log.empty());
  EXPECT_FALSE(rig.worker->with_status([](WorkerStatus& s) { return s.last_server_write.has_value(); }));
}

TEST(FlagPush, BothFlagsOfEachMessageGoInFourBatchesPerFolder) {
  FlagRig rig;
  rig.change_flags("a/INBOX#1", true, false);
  rig.change_flags("a/INBOX#3", false, true);
  rig.change_flags("a/Work#2", true, true);
  ASSERT_TRUE(rig.push_flags());
  // Folders go in name order, and empty batches send nothing: Work's one message is read and
  // flagged, so only its two + lines appear.
  EXPECT_EQ(rig.server->log, (std::vector<std::string>{"store INBOX +seen 1", "store INBOX -seen 3",
                                                        "store INBOX +flagged 3", "store INBOX -flagged 1",
                                                        "store Work +seen 2", "store Work +flagged 2"}));
  EXPECT_TRUE(rig.server->find("INBOX", 1)->header.is_seen);
  EXPECT_TRUE(rig.server->find("Work", 2)->header.is_flagged);
  for (const auto* id : {"a/INBOX#1", "a/INBOX#3", "a/Work#2"}) EXPECT_FALSE(rig.pending(id)) << id;
  EXPECT_TRUE(rig.worker->with_status([](WorkerStatus& s) { return s.last_server_write.has_value(); }));
}

TEST(FlagPush, AChangeMadeWhileSendingStaysForTheNextPush) {
  FlagRig rig;
  rig.change_flags("a/INBOX#1", true, false);
  // The hook runs while the command is being sent, after the push has read its pending messages;
  // returning nullopt lets the command go on.
  rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "store INBOX +seen 1") rig.change_flags("a/INBOX#1", false, false);
    return std::nullopt;
  };
  ASSERT_TRUE(rig.push_flags());
  EXPECT_TRUE(rig.pending("a/INBOX#1"));
  rig.server->fail_next = nullptr;
  rig.server->log.clear();
  ASSERT_TRUE(rig.push_flags());
  // The second push reads the message afresh and sends the newer value.
  EXPECT_EQ(rig.server->count("store INBOX -seen 1"), 1u);
  EXPECT_FALSE(rig.pending("a/INBOX#1"));
}

TEST(FlagPush, ADropEndsThePushAndKeepsTheMarks) {
  FlagRig rig;
  rig.change_flags("a/INBOX#1", true, false);
  // For a message read and not flagged, +seen goes first and succeeds, so the drop comes halfway
  // through the folder. The mark must stay so that the next push sends both flags again.
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("store INBOX -flagged")) return imap::ImapError{imap::ImapError::Connection{""}};
    return std::nullopt;
  };
  auto pushed = rig.push_flags();
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().imap()->is<imap::ImapError::Connection>());
  EXPECT_TRUE(rig.pending("a/INBOX#1"));
  // Only a refusal is told to the user here; a drop is returned as the error.
  EXPECT_TRUE(rig.notices().empty());
}

TEST(FlagPush, AFolderThatRefusesIsReadBackAndTheOthersGoOn) {
  FlagRig rig;
  rig.change_flags("a/INBOX#1", true, true);
  rig.change_flags("a/INBOX#2", true, false);
  rig.change_flags("a/Work#1", true, false);
  // INBOX is refused at its first batch, +seen for UIDs 1 and 2, so the server's flags there stay
  // as delivered.
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("store INBOX")) return testing::FakeProvider::refused("[READ-ONLY] Mailbox is read-only");
    return std::nullopt;
  };
  ASSERT_TRUE(rig.push_flags());
  // The refused folder: marks cleared and the server's flags back in place.
  EXPECT_FALSE(rig.pending("a/INBOX#1"));
  // The local change had set both flags; the read-back puts them to the server's false.
  EXPECT_FALSE(rig.message("a/INBOX#1")->isSeen);
  EXPECT_FALSE(rig.message("a/INBOX#1")->isFlagged);
  // Two messages are named although only one was to be flagged: the count is per message, not per
  // flag.
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{
                               "The server wouldn't change 2 messages in INBOX, so they show as the server has them. "
                               "It said: [READ-ONLY] Mailbox is read-only"}));
  // The other folder still went.
  EXPECT_TRUE(rig.server->find("Work", 1)->header.is_seen);
  // Work comes after INBOX in the push, so its cleared mark shows that the loop went on past the
  // refusal.
  EXPECT_FALSE(rig.pending("a/Work#1"));
}

}  // namespace
}  // namespace qm::sync
