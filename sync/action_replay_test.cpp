// The replay of queued moves against the scripted server and a real store.
#include <gtest/gtest.h>

#include "sync/worker_test_support.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using testing::WorkerRig;

struct ReplayRig : WorkerRig {
  // INBOX 1-3, Drafts 1, Trash 1 and Work 1 stored; Archive exists on the server when asked.
  explicit ReplayRig(bool with_archive = true) {
    server->folders["Drafts"].role = imap::FolderRole::drafts;
    server->folders["Trash"].role = imap::FolderRole::trash;
    server->folders["Work"];
    if (with_archive) server->folders["Archive"].role = imap::FolderRole::archive;
    for (int i = 0; i < 3; ++i) server->deliver("INBOX", "m", false, "<m" + std::to_string(i + 1) + "@example.com>");
    for (const auto* f : {"Drafts", "Trash", "Work"}) server->deliver(f, "x");
    list_folders();
    for (const auto* f : {"INBOX", "Drafts", "Trash", "Work"}) EXPECT_TRUE(sync(f));
    server->log.clear();
  }
  std::optional<std::string> action(const std::string& id) {
    auto m = message(id);
    return m ? m->pendingAction : std::optional<std::string>{"(gone)"};
  }
  bool is_stored(const std::string& id) { return message(id).has_value(); }
  void undo(const std::string& id) {
    std::vector<std::string> ids{id};
    ASSERT_TRUE(store::undo_pending_actions(*temp.store(), ids, now()));
  }
};

TEST(ActionReplay, AMoveIsDueAfterItsGrace) {
  struct Case {
    std::chrono::milliseconds age;
    bool replayed;
  };
  for (const auto& c : {Case{5s, false}, Case{9999ms, false}, Case{10s, true}}) {
    SCOPED_TRACE(c.age.count());
    ReplayRig rig;
    rig.queue("a/INBOX#1", "archive", c.age);
    auto moved = rig.replay();
    ASSERT_TRUE(moved);
    EXPECT_EQ(rig.server->count("move 1 INBOX>Archive"), c.replayed ? 1u : 0u);
    EXPECT_EQ(rig.action("a/INBOX#1"), c.replayed ? "moved" : "archive");
    ASSERT_EQ(moved->size(), c.replayed ? 1u : 0u);
    if (c.replayed) {
      EXPECT_EQ(moved->front().name, "Archive");
      EXPECT_EQ(rig.message("a/INBOX#1")->movedToUID, 1u);
    }
  }
}

TEST(ActionReplay, PurgeAndRestoreGoAtOnce) {
  ReplayRig rig;
  rig.queue("a/INBOX#1", "purge");
  rig.queue("a/INBOX#2", "archive", 10s);
  ASSERT_TRUE(rig.replay());
  EXPECT_FALSE(rig.is_stored("a/INBOX#1"));
  EXPECT_EQ(rig.server->find("INBOX", 1), nullptr);

  // The archived message comes back at once on undo, by its moved-to UID.
  rig.undo("a/INBOX#2");
  ASSERT_EQ(rig.action("a/INBOX#2"), "restore");
  rig.server->log.clear();
  auto restored = rig.replay();
  ASSERT_TRUE(restored);
  EXPECT_EQ(rig.server->count("move 1 Archive>INBOX"), 1u);
  EXPECT_FALSE(rig.is_stored("a/INBOX#2"));
  EXPECT_TRUE(rig.server->folders["Archive"].messages.empty());
  // The folder it went back to is among those to sync at once, or it shows nowhere until then.
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ(restored->front().name, "INBOX");
}

TEST(ActionReplay, ARestoreFindsItsMessageByMessageIdWithoutAMovedToUid) {
  ReplayRig rig;
  rig.server->reports_uids = false;
  rig.queue("a/INBOX#2", "archive", 10s);
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.message("a/INBOX#2")->movedToUID, std::nullopt);
  rig.undo("a/INBOX#2");
  rig.server->log.clear();
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.server->count("find Archive"), 1u);
  EXPECT_EQ(rig.server->count("move 1 Archive>INBOX"), 1u);

  // Not found at all: it becomes a trace, and goes with the traces.
  rig.queue("a/INBOX#3", "archive", 10s);
  ASSERT_TRUE(rig.replay());
  rig.server->folders["Archive"].messages.clear();
  rig.undo("a/INBOX#3");
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.action("a/INBOX#3"), "moved");
  rig.pass_time(3601s);
  ASSERT_TRUE(rig.replay());
  EXPECT_FALSE(rig.is_stored("a/INBOX#3"));
}

TEST(ActionReplay, AMissingArchiveIsMadeOnceForAllGroups) {
  ReplayRig rig(false);
  rig.queue("a/INBOX#1", "archive", 20s);
  rig.queue("a/Work#1", "archive", 10s);
  auto moved = rig.replay();
  ASSERT_TRUE(moved);
  EXPECT_EQ(rig.server->count("create Archive"), 1u);
  EXPECT_EQ(rig.server->log, (std::vector<std::string>{"create Archive", "move 1 INBOX>Archive",
                                                        "move 1 Work>Archive"}));
  auto archive = rig.sync_store->folder("a/Archive");
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->role, store::FolderRole::archive);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().id, "a/Archive");
}

// A server that keeps its folders under "INBOX.": the folder made for archiving is the one the
// server named, stored with the archive role, and the move goes there.
TEST(ActionReplay, AMissingArchiveIsMadeUnderTheServersNamespace) {
  ReplayRig rig(false);
  rig.server->namespace_prefix = "INBOX.";
  rig.queue("a/INBOX#1", "archive", 10s);
  auto moved = rig.replay();
  ASSERT_TRUE(moved);
  EXPECT_EQ(rig.server->log, (std::vector<std::string>{"create Archive", "move 1 INBOX>INBOX.Archive"}));
  auto archive = rig.sync_store->folder("a/INBOX.Archive");
  ASSERT_TRUE(archive && *archive);
  EXPECT_EQ((*archive)->role, store::FolderRole::archive);
  EXPECT_EQ(rig.action("a/INBOX#1"), "moved");
  EXPECT_TRUE(rig.notices().empty());
}

// A move cut short (the connection dropped, or the program ended) is carried out again on the
// next pass without a second copy in the target: the copy an earlier attempt made is found
// under the UID the server gave with the copy (a server without MOVE), else by its Message-ID,
// and only the original is removed.
TEST(ActionReplay, AMoveCutShortIsFinishedWithoutASecondCopy) {
  struct Case {
    const char* name;
    bool copy_made, original_removed;
    const char* looked_up;  // the one server call that found the copy
  };
  const Case cases[] = {
      {"cut before the copy", false, false, "find Archive"},
      {"cut after the copy", true, false, "select Archive"},
      {"cut after the whole move, before it was recorded", true, true, "find Archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayRig rig;
    rig.queue("a/INBOX#1", "archive", 10s);
    if (c.copy_made && !c.original_removed) rig.server->drop_after_copy = true;
    if (c.original_removed) rig.server->drop_after_move = true;
    if (!c.copy_made)
      rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
        if (line.starts_with("move")) return imap::ImapError{imap::ImapError::Connection{""}};
        return std::nullopt;
      };
    ASSERT_FALSE(rig.replay());
    EXPECT_EQ(rig.action("a/INBOX#1"), "archive");
    rig.server->fail_next = nullptr;
    rig.server->log.clear();

    ASSERT_TRUE(rig.replay());
    const auto& archived = rig.server->folders["Archive"].messages;
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].header.message_id, "<m1@example.com>");
    EXPECT_EQ(rig.server->find("INBOX", 1), nullptr);
    EXPECT_EQ(rig.action("a/INBOX#1"), "moved");
    EXPECT_EQ(rig.message("a/INBOX#1")->movedToUID, archived[0].header.uid);
    EXPECT_EQ(rig.server->count(c.looked_up), 1u);
    EXPECT_EQ(rig.server->count("find Archive") + rig.server->count("select Archive"), 1u);
    EXPECT_EQ(rig.server->count("move"), c.copy_made ? 0u : 1u);
    EXPECT_EQ(rig.server->count("expunge INBOX 1"), c.copy_made && !c.original_removed ? 1u : 0u);
  }
}

// A message without a Message-ID, its move cut short after the copy on a server without MOVE:
// the copy is found under the UID the server gave with it, so the next pass removes only the
// original. A copy another client deleted meanwhile is made again.
TEST(ActionReplay, AMoveCutAfterItsCopyIsFinishedByTheCopysUid) {
  struct Case {
    const char* name;
    bool copy_deleted;
    std::size_t moves;
  };
  for (const auto& c : {Case{"the copy still there", false, 0}, Case{"the copy deleted meanwhile", true, 1}}) {
    SCOPED_TRACE(c.name);
    ReplayRig rig;
    rig.server->find("INBOX", 1)->header.message_id.reset();
    rig.sql("UPDATE message SET messageID = NULL WHERE id = 'a/INBOX#1'");
    rig.queue("a/INBOX#1", "archive", 10s);
    rig.server->drop_after_copy = true;
    ASSERT_FALSE(rig.replay());
    ASSERT_EQ(rig.server->folders["Archive"].messages.size(), 1u);
    if (c.copy_deleted) rig.server->expunge("Archive", 1);
    rig.server->log.clear();

    ASSERT_TRUE(rig.replay());
    const auto& archived = rig.server->folders["Archive"].messages;
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(rig.server->find("INBOX", 1), nullptr);
    EXPECT_EQ(rig.server->count("move"), c.moves);
    EXPECT_EQ(rig.action("a/INBOX#1"), "moved");
    EXPECT_EQ(rig.message("a/INBOX#1")->movedToUID, archived[0].header.uid);
  }
}

// Without a note of an earlier attempt nothing is looked up: an ordinary move sends the move
// alone, even when the target holds a message with the same Message-ID.
TEST(ActionReplay, AnOrdinaryMoveLooksNothingUp) {
  ReplayRig rig;
  rig.server->deliver("Archive", "older copy", true, "<m1@example.com>");
  rig.queue("a/INBOX#1", "archive", 10s);
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.server->log, (std::vector<std::string>{"move 1 INBOX>Archive"}));
  EXPECT_EQ(rig.server->folders["Archive"].messages.size(), 2u);
}

TEST(ActionReplay, TrashInDraftsDeletesAndTrashInTrashClears) {
  ReplayRig rig;
  rig.queue("a/Drafts#1", "trash", 10s);
  rig.queue("a/Trash#1", "trash", 10s);
  auto moved = rig.replay();
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(rig.server->log, (std::vector<std::string>{"expunge Drafts 1"}));
  EXPECT_FALSE(rig.is_stored("a/Drafts#1"));
  EXPECT_EQ(rig.action("a/Trash#1"), std::nullopt);
}

TEST(ActionReplay, RefusalsAreUndoneWithTheirNotice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queued;  // id, action
    imap::ImapError error;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a move of two",
       {{"a/INBOX#1", "archive"}, {"a/INBOX#2", "archive"}},
       testing::FakeProvider::refused("[OVERQUOTA] Quota exceeded"),
       "The server wouldn't move 2 messages out of INBOX, so they're back where they were. It said: [OVERQUOTA] "
       "Quota exceeded"},
      {"a move of one",
       {{"a/INBOX#1", "junk"}},
       testing::FakeProvider::refused("No"),
       "The server wouldn't move 1 message out of INBOX, so it's back where it was. It said: No"},
      {"a purge",
       {{"a/INBOX#3", "purge"}},
       testing::FakeProvider::refused("No"),
       "The server wouldn't delete 1 message in INBOX, so it's still there. It said: No"},
      {"no MOVE and no UIDPLUS",
       {{"a/INBOX#1", "trash"}},
       imap::ImapError{imap::ImapError::MoveUnsafe{}},
       "This mail server can't move messages without risking others in the same folder, so they were left where "
       "they were."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayRig rig;
    rig.server->folders["Junk"].role = imap::FolderRole::junk;
    rig.list_folders();
    for (const auto& [id, action] : c.queued) rig.queue(id, action, 10s);
    rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
      if (line.starts_with("move") || line.starts_with("expunge")) return c.error;
      return std::nullopt;
    };
    ASSERT_TRUE(rig.replay());
    EXPECT_EQ(rig.notices(), std::vector<std::string>{c.notice});
    for (const auto& [id, action] : c.queued) EXPECT_EQ(rig.action(id), std::nullopt) << id;
  }
}

TEST(ActionReplay, AFolderThatNoLongerExistsOrIsTheSourceItself) {
  ReplayRig rig;
  rig.queue("a/INBOX#1", "folder:a/Gone", 10s);
  rig.queue("a/Work#1", "folder:a/Work", 10s);
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"That folder no longer exists."});
  EXPECT_EQ(rig.action("a/INBOX#1"), std::nullopt);
  EXPECT_EQ(rig.action("a/Work#1"), std::nullopt);
  EXPECT_TRUE(rig.server->log.empty());
}

TEST(ActionReplay, ADropLeavesTheRestPending) {
  ReplayRig rig;
  rig.queue("a/INBOX#1", "archive", 20s);
  rig.queue("a/Work#1", "trash", 10s);
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("move 1 Work")) return imap::ImapError{imap::ImapError::Connection{""}};
    return std::nullopt;
  };
  ASSERT_FALSE(rig.replay());
  EXPECT_EQ(rig.action("a/INBOX#1"), "moved");
  EXPECT_EQ(rig.action("a/Work#1"), "trash");
  EXPECT_TRUE(rig.notices().empty());
}

TEST(ActionReplay, AnUndoDuringTheMoveBecomesARestore) {
  ReplayRig rig;
  rig.queue("a/INBOX#1", "archive", 10s);
  rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("move 1 INBOX>Archive")) rig.undo("a/INBOX#1");
    return std::nullopt;
  };
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.action("a/INBOX#1"), "restore");
  EXPECT_TRUE(rig.worker->with_status([](WorkerStatus& s) { return s.request.has_value(); }));
  rig.server->fail_next = nullptr;
  ASSERT_TRUE(rig.replay());
  EXPECT_EQ(rig.server->count("move 1 Archive>INBOX"), 1u);
  EXPECT_EQ(rig.server->folders["INBOX"].messages.size(), 3u);
}

// The user chose something newer while the first move was under way: the newer action starts
// where the server now holds the message, with or without a reported UID.
TEST(ActionReplay, ANewerActionStartsWhereTheMessageWent) {
  for (bool uidplus : {true, false}) {
    SCOPED_TRACE(uidplus);
    ReplayRig rig;
    rig.server->reports_uids = uidplus;
    rig.queue("a/INBOX#2", "archive", 10s);
    rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
      if (line.starts_with("move 2 INBOX>Archive")) rig.queue("a/INBOX#2", "trash");
      return std::nullopt;
    };
    ASSERT_TRUE(rig.replay());
    rig.server->fail_next = nullptr;
    const auto m = rig.message("a/INBOX#2");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pendingAction, "trash");
    EXPECT_EQ(m->movedToFolder, "a/Archive");
    rig.pass_time(10s);
    rig.server->log.clear();
    ASSERT_TRUE(rig.replay());
    EXPECT_EQ(rig.server->count("move 1 Archive>Trash"), 1u);
    EXPECT_EQ(rig.server->find("Trash", 2)->header.message_id, "<m2@example.com>");
    EXPECT_EQ(rig.action("a/INBOX#2"), "moved");
    EXPECT_TRUE(rig.notices().empty());
  }
}

}  // namespace
}  // namespace qm::sync
