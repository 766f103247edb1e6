// The folder step against the scripted server and a real store.
#include <gtest/gtest.h>

#include "store/changes/silencing.hpp"
#include "sync/worker_test_support.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using testing::WorkerRig;

std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (auto u = first; u <= last; ++u) out.push_back(u);
  return out;
}

TEST(FolderStep, FirstFillTakesTheNewestAndReportsNothing) {
  SyncSettings settings;
  settings.first_fill_inbox = 3;
  WorkerRig rig(settings);
  for (int i = 0; i < 5; ++i) rig.server->deliver("INBOX", "m");
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.server->count("newest 3 of 5"), 1u);
  EXPECT_EQ(rig.stored_uids("INBOX"), range(3, 5));
  const auto f = rig.folder("INBOX");
  EXPECT_EQ(f.backfillBelowUID, 3u);
  EXPECT_TRUE(f.olderOnServer);
  EXPECT_TRUE(f.lastSyncedAt);
  EXPECT_TRUE(rig.new_mail().empty());

  // All of a small folder: nothing older left.
  rig.server->deliver("Archive", "a");
  rig.server->folders["Archive"].role = imap::FolderRole::archive;
  ASSERT_TRUE(rig.sync("Archive"));
  EXPECT_FALSE(rig.folder("Archive").olderOnServer);
}

// A first fill of the Inbox is announced as soon as its headers are stored, so a new account
// shows its mail before the rest of the pass; other folders and later steps leave the
// announcement to the end of the pass.
TEST(FolderStep, AFirstFilledInboxIsAnnouncedOnceStored) {
  SyncSettings settings;
  settings.first_fill_inbox = 3;
  WorkerRig rig(settings);
  ASSERT_TRUE(rig.sync("INBOX"));  // nothing on the server yet
  EXPECT_TRUE(rig.announcements().empty());

  WorkerRig filled(settings);
  for (int i = 0; i < 5; ++i) filled.server->deliver("INBOX", "m");
  filled.server->deliver("Archive", "a");
  filled.server->folders["Archive"].role = imap::FolderRole::archive;
  ASSERT_TRUE(filled.sync("Archive"));
  EXPECT_TRUE(filled.announcements().empty());
  ASSERT_TRUE(filled.sync("INBOX"));
  EXPECT_EQ(filled.announcements(), std::vector<std::size_t>{3});
  filled.server->deliver("INBOX", "m");
  ASSERT_TRUE(filled.sync("INBOX"));
  EXPECT_EQ(filled.announcements(), std::vector<std::size_t>{3});
}

TEST(FolderStep, NewMailIsFetchedOnlyAboveTheHighestUid) {
  struct Case {
    const char* name;
    std::uint32_t delivered_after;  // messages delivered after the first fill of 40
    bool reports_uid_next;
    bool fetches;
  };
  for (const auto& c : {Case{"uid_next 41", 0, true, false}, Case{"uid_next 45", 4, true, true},
                        Case{"no UIDNEXT, new mail", 4, false, true}, Case{"no UIDNEXT, nothing new", 0, false, true}}) {
    SCOPED_TRACE(c.name);
    WorkerRig rig;
    for (int i = 0; i < 40; ++i) rig.server->deliver("INBOX", "m");
    ASSERT_TRUE(rig.sync("INBOX"));
    for (std::uint32_t i = 0; i < c.delivered_after; ++i) rig.server->deliver("INBOX", "new");
    rig.server->reports_uid_next = c.reports_uid_next;
    rig.server->log.clear();
    ASSERT_TRUE(rig.sync("INBOX"));
    EXPECT_EQ(rig.server->count("since 41"), c.fetches ? 1u : 0u);
    EXPECT_EQ(rig.server->count("since"), c.fetches ? 1u : 0u);
    EXPECT_EQ(rig.stored_uids("INBOX").size(), 40u + c.delivered_after);
    EXPECT_EQ(rig.new_mail().size(), c.delivered_after ? 1u : 0u);
  }
}

TEST(FolderStep, NewUnreadMailIsReportedWithTheFirstTenBodies) {
  WorkerRig rig;
  rig.server->deliver("INBOX", "old");
  ASSERT_TRUE(rig.sync("INBOX"));
  for (int i = 0; i < 12; ++i) rig.server->deliver("INBOX", "unseen");
  const auto seen = rig.server->deliver("INBOX", "already read", true);
  rig.server->log.clear();
  ASSERT_TRUE(rig.sync("INBOX"));
  const auto reports = rig.new_mail();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].size(), 12u);
  EXPECT_EQ(reports[0].front(), "a/INBOX#2");
  EXPECT_EQ(std::count(reports[0].begin(), reports[0].end(), "a/INBOX#" + std::to_string(seen)), 0);
  EXPECT_EQ(rig.server->count("body "), 10u);
  EXPECT_TRUE(rig.message("a/INBOX#11")->isBodyLoaded);
  EXPECT_FALSE(rig.message("a/INBOX#12")->isBodyLoaded);
  // The folder is selected again before the report (the bodies may have opened others).
  EXPECT_EQ(rig.server->log.back(), "select INBOX");

  // A body that can't be fetched is left for later; the report still names its message.
  rig.server->deliver("INBOX", "broken body");
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("body ")) return imap::ImapError{imap::ImapError::Failed{"gone", {}}};
    return std::nullopt;
  };
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.new_mail().size(), 2u);
}

TEST(FolderStep, MailARuleMovesIsReportedButNotDownloaded) {
  WorkerRig rig;
  rig.server->folders["Trash"].role = imap::FolderRole::trash;
  rig.server->deliver("INBOX", "old");
  ASSERT_TRUE(rig.sync("INBOX"));
  ASSERT_TRUE(store::set_sender_blocked(*rig.temp.store(), true, std::vector<std::string>{"spam@example.com"},
                                        rig.now()));
  rig.server->deliver("INBOX", "wanted");
  rig.server->deliver("INBOX", "unwanted");
  rig.server->folders["INBOX"].messages.back().header.from = mime::Contact::make("S", "spam@example.com");
  rig.server->log.clear();
  ASSERT_TRUE(rig.sync("INBOX"));
  ASSERT_EQ(rig.new_mail().size(), 1u);
  EXPECT_EQ(rig.new_mail()[0], (std::vector<std::string>{"a/INBOX#2", "a/INBOX#3"}));
  EXPECT_EQ(rig.server->count("body INBOX 2"), 1u);
  EXPECT_EQ(rig.server->count("body INBOX 3"), 0u);
  // The rule's trash went to the server at once.
  EXPECT_EQ(rig.server->count("move 3 INBOX>Trash"), 1u);
  EXPECT_EQ(rig.server->folders["Trash"].messages.size(), 1u);
}

TEST(FolderStep, AFolderDeletedDuringTheStepEndsInSuccess) {
  WorkerRig rig;
  rig.server->deliver("INBOX", "m");
  const auto inbox = rig.folder("INBOX");
  rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "select INBOX") {
      EXPECT_TRUE(rig.sync_store->delete_folder("a/INBOX"));
    }
    return std::nullopt;
  };
  EXPECT_TRUE(rig.run(rig.worker->sync_folder(rig.provider, inbox)));
  EXPECT_EQ(rig.server->count("newest"), 0u);
  EXPECT_TRUE(rig.stored_uids("INBOX").empty());
}

TEST(FolderStep, ANewUidValidityFillsTheFolderAgainWithoutAReport) {
  WorkerRig rig;
  rig.server->deliver("INBOX", "m1");
  rig.server->deliver("INBOX", "m2");
  ASSERT_TRUE(rig.sync("INBOX"));
  auto& inbox = rig.server->folders["INBOX"];
  inbox.uid_validity = 7;
  for (auto& m : inbox.messages) m.header.uid += 100;
  inbox.uid_next = 103;
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.stored_uids("INBOX"), (std::vector<std::int64_t>{101, 102}));
  EXPECT_EQ(rig.folder("INBOX").uidValidity, 7u);
  EXPECT_TRUE(rig.new_mail().empty());
}

TEST(FolderStep, FlagsAndVanishedMailLightlyThenInFullAfterAnHour) {
  SyncSettings settings;
  settings.flag_window = 2;
  settings.first_fill_inbox = 4;
  WorkerRig rig(settings);
  for (int i = 0; i < 6; ++i) rig.server->deliver("INBOX", "m");
  ASSERT_TRUE(rig.sync("INBOX"));  // UIDs 3 to 6, mark at 3
  // A search hit below the mark (stored by other means) and one that keeps a pending action.
  rig.server->log.clear();
  auto hit = rig.server->folders["INBOX"].messages[0].header;  // UID 1
  ASSERT_TRUE(rig.sync_store->save_searched_headers(rig.folder("INBOX"), std::vector{hit}));
  rig.queue("a/INBOX#4", "archive");

  // Another client reads 6 and 3, expunges 5, 4 and 1.
  rig.server->find("INBOX", 6)->header.is_seen = true;
  rig.server->find("INBOX", 3)->header.is_seen = true;
  for (std::uint32_t uid : {5u, 4u, 1u}) rig.server->expunge("INBOX", uid);

  // Within the hour: the newest 2 stored UIDs only.
  rig.pass_time(60s);
  rig.server->log.clear();
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.server->count("flags 5:6"), 1u);
  EXPECT_TRUE(rig.message("a/INBOX#6")->isSeen);
  EXPECT_FALSE(rig.message("a/INBOX#3")->isSeen);
  EXPECT_EQ(rig.stored_uids("INBOX"), (std::vector<std::int64_t>{1, 3, 4, 6}));

  // After more than an hour: from the mark up, then the UIDs below it.
  rig.pass_time(3600s);
  rig.server->log.clear();
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.server->count("flags 3:6"), 1u);
  EXPECT_EQ(rig.server->count("flags 1"), 1u);
  EXPECT_TRUE(rig.message("a/INBOX#3")->isSeen);
  // 4 keeps its pending action; 1 went with the check below the mark.
  EXPECT_EQ(rig.stored_uids("INBOX"), (std::vector<std::int64_t>{3, 4, 6}));
}

TEST(FolderStep, SearchHitsDoNotHideTheMailBelowThem) {
  WorkerRig rig;
  for (int i = 0; i < 100; ++i) rig.server->deliver("INBOX", "m");
  ASSERT_TRUE(rig.sync("INBOX"));
  ASSERT_EQ(rig.folder("INBOX").highestUID, 100u);
  for (int i = 0; i < 10; ++i) rig.server->deliver("INBOX", "later");
  const auto hit = rig.server->find("INBOX", 108)->header;
  ASSERT_TRUE(rig.sync_store->save_searched_headers(rig.folder("INBOX"), std::vector{hit}));
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.stored_uids("INBOX"), range(1, 110));
}

TEST(FolderStep, BadServerAnswers) {
  WorkerRig rig;
  rig.server->deliver("INBOX", "m1");
  ASSERT_TRUE(rig.sync("INBOX"));

  // A UID of 0 and a UID given twice are skipped; the rest is stored.
  rig.server->deliver("INBOX", "m2");
  auto zero = rig.server->find("INBOX", 2)->header;
  zero.uid = 0;
  auto twice = rig.server->find("INBOX", 2)->header;
  twice.subject = "second copy";
  rig.server->extra_headers = {zero, twice};
  ASSERT_TRUE(rig.sync("INBOX"));
  EXPECT_EQ(rig.stored_uids("INBOX"), (std::vector<std::int64_t>{1, 2}));

  // An answer that doesn't parse fails the step with the client's text; nothing stored goes.
  rig.server->deliver("INBOX", "m3");
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("since")) return imap::ImapError{imap::ImapError::Other{"The mail server sent an answer Quillmarch couldn't read.", {}}};
    return std::nullopt;
  };
  auto failed = rig.sync("INBOX");
  ASSERT_FALSE(failed);
  EXPECT_EQ(sync_failure_text(failed.error()), "The mail server sent an answer Quillmarch couldn't read.");
  EXPECT_EQ(rig.stored_uids("INBOX"), (std::vector<std::int64_t>{1, 2}));

  // A connection lost without a word.
  rig.server->fail_next = [](const std::string&) -> std::optional<imap::ImapError> {
    return imap::ImapError{imap::ImapError::Connection{""}};
  };
  failed = rig.sync("INBOX");
  ASSERT_FALSE(failed);
  EXPECT_EQ(sync_failure_text(failed.error()), "Lost the connection to the mail server. Quillmarch will reconnect.");
}

}  // namespace
}  // namespace qm::sync
