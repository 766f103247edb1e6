// The draft upload and the outbox run on the engine's workers, on the scripted server.
#include <gtest/gtest.h>

#include "core/draft.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/records/account.hpp"
#include "sync/engine_outbox.hpp"
#include "sync/engine_test_rig.hpp"
#include "sync/jobs.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using testing::EngineRig;

struct UploadRig : EngineRig {
  explicit UploadRig(bool drafts_folder = true) {
    // The sending identity is made from the account's stored settings.
    EXPECT_TRUE(temp->write([](store::Connection& c) {
      return store::testing::run_sql(c, "UPDATE account SET configuration = ?", store::AccountConfiguration{}.serialize());
    }));
    if (drafts_folder) server->folders["Drafts"].role = imap::FolderRole::drafts;
  }
  core::Draft draft(core::DraftState state = core::DraftState::editing) {
    core::Draft d = core::Draft::make("a");
    d.id = "D1";
    d.subject = "Plans";
    d.to = {core::Contact{"Bob", "bob@example.com"}};
    d.body = "<p>Draft</p>";
    d.state = state;
    return d;
  }
  void save(const core::Draft& d) { ASSERT_TRUE(store::save_draft(*temp.store(), d)); }
  // A server without UIDPLUS whose Drafts holds another client's message marked \Deleted
  // (UID 1), and the draft saved and uploaded twice: its copies 2 and 3 can't be removed alone.
  void two_uploads_beside_a_marked_message() {
    server->reports_uids = false;
    server->deliver("Drafts", "marked elsewhere", true, "<other@example.com>");
    server->folders["Drafts"].messages.back().marked_deleted = true;
    start_and_settle();
    save(draft());
    upload();
    upload();
  }
  void upload() { runtime::block_on(rt.executor(), save_draft_to_server_job(engine, "D1")); }
  // The UIDs in the server's Drafts folder whose Message-ID marks them as copies of D1.
  std::vector<std::uint32_t> server_copies() {
    std::vector<std::uint32_t> out;
    const auto prefix = core::draft_message_id_prefix("D1");
    for (const auto& m : server->folders["Drafts"].messages)
      if (m.header.message_id && m.header.message_id->starts_with(prefix)) out.push_back(m.header.uid);
    return out;
  }
  std::optional<store::ServerDraftCopy> recorded() {
    auto c = temp->read([](store::Connection& c) { return store::draft_server_copy(c, "D1"); });
    return c ? *c : std::nullopt;
  }
  void start_and_settle() {
    start();
    ASSERT_TRUE(eventually([&] { return last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  }
  // Removes the draft's copies as a discard does: the recorded one and those the store holds.
  void discard() {
    std::vector<store::ServerDraftCopy> copies;
    if (auto r = recorded()) copies.push_back(*r);
    runtime::block_on(rt.executor(), discard_server_draft_job(*engine, "D1", std::move(copies)));
  }
  // A pass of the worker, and the retries that follow it, until `done` holds.
  bool pass_then(const std::function<bool()>& done) {
    engine->worker("a")->worker()->request_sync(request_full_pass | request_no_delay);
    return eventually(done);
  }
  // A pass of the worker, until the account's state it ends with is published: the pass first
  // shows as idle (a short check), then as what it ends with.
  bool pass_ending_in(const SyncState& state) {
    const auto before = tables().size();
    return pass_then([&] {
      auto t = tables();
      return t.size() >= before + 2 && t.back().contains("a") && t.back().at("a") == state;
    });
  }
  static SyncState failed(std::string text) { return {SyncState::Kind::failed, std::move(text)}; }
  static SyncState idle() { return {SyncState::Kind::idle, ""}; }
};

TEST(DraftUpload, SavingTwiceLeavesOneServerCopy) {
  UploadRig rig;
  rig.server->deliver("Drafts", "someone else's", true, "<other@example.com>");  // 1
  rig.start_and_settle();
  rig.save(rig.draft());
  rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(rig.recorded(), (store::ServerDraftCopy{"a", 2, "a/Drafts", 1}));
  rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(rig.recorded(), (store::ServerDraftCopy{"a", 3, "a/Drafts", 1}));
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);  // the unrelated message stays
  // A copy a pass stored meanwhile (an upload whose record was lost) goes with the next upload.
  rig.server->deliver("Drafts", "stray", true, std::string(core::draft_message_id_prefix("D1")) + "stray@x>");  // 4
  rig.engine->worker("a")->worker()->request_sync(request_full_pass | request_no_delay);
  ASSERT_TRUE(eventually([&] { return rig.stored("a/Drafts#4"); }));
  rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{5}));
  EXPECT_FALSE(rig.stored("a/Drafts#4"));
}

TEST(DraftUpload, OutcomesByCase) {
  struct Case {
    const char* name;
    core::DraftState state;
    bool worker = true;
    bool drafts_folder = true;
    bool reports_uids = true;
    std::vector<std::uint32_t> copies_left;
    bool recorded = false;
  };
  const Case cases[] = {
      {"being edited", core::DraftState::editing, true, true, true, {1}, true},
      {"queued before the upload: nothing sent up", core::DraftState::queued, true, true, true, {}, false},
      {"no running worker", core::DraftState::editing, false, true, true, {}, false},
      {"no Drafts folder: one is made", core::DraftState::editing, true, false, true, {1}, true},
      {"no UIDPLUS: the copy is found by its Message-ID", core::DraftState::editing, true, true, false, {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig(c.drafts_folder);
    rig.server->reports_uids = c.reports_uids;
    if (c.worker) rig.start_and_settle();
    rig.save(rig.draft(c.state));
    rig.upload();
    EXPECT_EQ(rig.server_copies(), c.copies_left);
    EXPECT_EQ(rig.recorded().has_value(), c.recorded);
    if (!c.drafts_folder) {
      EXPECT_EQ(rig.server_count("create Drafts"), 1u);
    }
  }
}

// A server without UIDPLUS reports no UID for an APPEND and has no UID EXPUNGE: each copy is
// found by its own Message-ID, and the folder is expunged while nothing else in it is marked.
TEST(DraftUpload, WithoutUidplusThreeSavesLeaveOneCopyAndADiscardNone) {
  UploadRig rig;
  rig.server->reports_uids = false;
  rig.server->deliver("Drafts", "someone else's", true, "<other@example.com>");  // 1
  rig.start_and_settle();
  rig.save(rig.draft());
  for (int save = 0; save < 3; ++save) rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(rig.recorded(), (store::ServerDraftCopy{"a", 4, "a/Drafts", 1}));
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);
  rig.discard();
  EXPECT_TRUE(rig.server_copies().empty());
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);
  EXPECT_EQ(rig.last_state(), UploadRig::idle());
}

// Another client left a message marked \Deleted in Drafts: expunging would take it too, so
// the copies stay, the account says why, and later saves upload nothing more.
TEST(DraftUpload, AServerThatCantDeleteCopiesAloneStopsTheMirrorAndSaysSo) {
  UploadRig rig;
  rig.two_uploads_beside_a_marked_message();
  const auto stopped = UploadRig::failed(drafts_unmirrored_text("Drafts"));
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);
  EXPECT_EQ(rig.last_state(), stopped);
  EXPECT_EQ(stopped.text,
            "Drafts are no longer saved to Drafts on this server: it can't delete their older copies there without "
            "also deleting other messages marked for deletion.");
  // The next pass still says so; a save meanwhile uploads nothing and says so again.
  ASSERT_TRUE(rig.pass_ending_in(stopped));
  rig.upload();
  EXPECT_EQ(rig.server_count("append Drafts"), 2u);
  EXPECT_EQ(rig.last_state(), stopped);
  // A discard can't remove them either, and says so rather than dropping it.
  rig.discard();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(rig.last_state(), stopped);
  // They are kept, not forgotten: once the other client's mark is gone, the next pass removes
  // them, and only them. Removing them alone shows that nothing else is marked now: the mirror
  // goes on, and the draft saved while it was stopped goes up as it is now.
  rig.server->find("Drafts", 1)->marked_deleted = false;
  EXPECT_TRUE(rig.pass_then([&] { return rig.server_copies() == std::vector<std::uint32_t>{4}; }));
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);
  EXPECT_EQ(rig.server_count("append Drafts"), 3u);
  EXPECT_TRUE(eventually([&] { return rig.recorded() && rig.recorded()->uid == 4; }));
  EXPECT_NE(rig.last_state(), stopped);
  // The next save goes up and takes its older copy with it; the sentence is kept for no pass.
  rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{5}));
  EXPECT_NE(rig.last_state(), stopped);
  EXPECT_TRUE(rig.engine->worker("a")->worker()->with_status([](WorkerStatus& s) {
    return !s.drafts_unmirrored && s.notices.empty() && s.draft_uploads_held.empty();
  }));
}

// A server without UIDPLUS that doesn't show the copy just saved, not even once Drafts is
// selected anew: nothing can name that copy, and every later save would leave one more. The
// mirror stops there and says so; later saves upload nothing more.
TEST(DraftUpload, ACopyTheServerWontShowStopsTheMirrorAndSaysSo) {
  UploadRig rig;
  rig.server->reports_uids = false;
  rig.server->finds_by_message_id = false;
  rig.start_and_settle();
  rig.save(rig.draft());
  rig.server->clear_log();
  rig.upload();
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{1}));
  EXPECT_FALSE(rig.recorded());
  EXPECT_EQ(rig.server_count("find Drafts"), 2u) << "looked for again after selecting Drafts anew";
  const auto stopped = UploadRig::failed(drafts_unfound_text("Drafts"));
  EXPECT_EQ(rig.last_state(), stopped);
  rig.upload();
  EXPECT_EQ(rig.server_count("append Drafts"), 1u);
  EXPECT_EQ(rig.last_state(), stopped);
  ASSERT_TRUE(rig.pass_ending_in(stopped));
}

// A copy that a newer one replaces is named for removal in the same write that records the
// newer one, and so is a copy found outdated as it is recorded: a process killed before it
// removes them (their removal queued behind later saves) leaves them to the next run.
TEST(DraftUpload, AReplacedCopyIsKeptForRemovalAsItsSuccessorIsRecorded) {
  UploadRig rig;
  rig.start_and_settle();
  rig.save(rig.draft());
  rig.upload();
  const auto first = rig.recorded();
  ASSERT_TRUE(first);
  auto outbox = rig.engine->outbox_store();
  const auto removals = [&] {
    auto kept = outbox->draft_copy_removals("a");
    EXPECT_TRUE(kept);
    std::vector<std::int64_t> uids;
    for (const auto& entry : kept.value_or(decltype(kept)::value_type{})) {
      EXPECT_EQ(entry.first, "D1");
      uids.push_back(entry.second.uid);
    }
    std::ranges::sort(uids);
    return uids;
  };
  EXPECT_TRUE(removals().empty());
  store::ServerDraftCopy later = *first;
  later.uid = first->uid + 5;
  ASSERT_TRUE(outbox->set_server_draft_uid(later, "D1").value().stored);
  EXPECT_EQ(removals(), (std::vector<std::int64_t>{first->uid}));
  store::ServerDraftCopy outdated = *first;
  outdated.uid = first->uid + 2;
  ASSERT_FALSE(outbox->set_server_draft_uid(outdated, "D1").value().stored);
  EXPECT_EQ(removals(), (std::vector<std::int64_t>{first->uid, first->uid + 2}));
  EXPECT_EQ(rig.recorded(), later);
}

// Copies whose removal had to wait are kept in the store: the account's next run (after a
// restart) removes them once removing them is safe, and only them.
TEST(DraftUpload, CopiesWaitingForRemovalOutliveARestart) {
  UploadRig rig;
  rig.two_uploads_beside_a_marked_message();
  rig.discard();
  ASSERT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{2, 3}));
  const auto waiting = [&] {
    return rig.temp->read([](store::Connection& c) { return store::testing::count_rows(c, "SELECT COUNT(*) FROM draftCopyRemoval"); });
  };
  EXPECT_EQ(waiting(), 2);
  // The process ends; by its next start the other client's mark is gone.
  runtime::block_on(rig.rt.executor(), rig.engine->stop_account("a"));
  rig.server->find("Drafts", 1)->marked_deleted = false;
  rig.start();
  EXPECT_TRUE(eventually([&] { return rig.server_copies().empty(); }));
  EXPECT_NE(rig.server->find("Drafts", 1), nullptr);
  EXPECT_TRUE(eventually([&] { return waiting() == 0; }));
}

// A failed upload shows as the account's state and goes up again after the next pass, or with
// the next save; once it has gone, the state no longer shows it.
TEST(DraftUpload, AFailedUploadShowsAndIsTriedAgain) {
  struct Case {
    const char* name;
    imap::ImapError failure;
    bool by_pass;
    std::string shown;
  };
  const Case cases[] = {
      {"over quota, again after the pass",
       {imap::ImapError::Refused{"[OVERQUOTA] Quota exceeded (mailbox for user is full)"}}, true,
       "A draft couldn't be saved to Drafts on the server: The server refused: [OVERQUOTA] Quota exceeded (mailbox "
       "for user is full). Quillmarch will try again."},
      {"the link cut (the client's own retry cut too), again with the next save", {imap::ImapError::Connection{""}},
       false,
       "A draft couldn't be saved to Drafts on the server: Lost the connection to the mail server. Quillmarch will "
       "try again."},
      {"the link cut, again after the pass", {imap::ImapError::Connection{"Lost the connection to the mail server."}},
       true,
       "A draft couldn't be saved to Drafts on the server: Lost the connection to the mail server. Quillmarch will "
       "try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    rig.start_and_settle();
    rig.save(rig.draft());
    bool failed_once = false;
    rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
      if (line != "append Drafts" || std::exchange(failed_once, true)) return std::nullopt;
      return c.failure;
    };
    rig.upload();
    EXPECT_TRUE(rig.server_copies().empty());
    EXPECT_EQ(rig.last_state(), UploadRig::failed(c.shown));
    if (c.by_pass)
      ASSERT_TRUE(rig.pass_then([&] { return rig.recorded().has_value(); }));
    else
      rig.upload();
    EXPECT_EQ(rig.server_copies().size(), 1u);
    EXPECT_TRUE(eventually([&] { return rig.last_state() == UploadRig::idle(); }));
    EXPECT_TRUE(rig.engine->worker("a")->worker()->with_status(
        [](WorkerStatus& s) { return s.draft_uploads_due.empty(); }));
  }
}

// Another client deleted Drafts after it was stored: the server answers the APPEND with
// TRYCREATE, and the folder is made again.
TEST(DraftUpload, ADraftsFolderDeletedElsewhereIsMadeAgain) {
  UploadRig rig;
  rig.start_and_settle();
  rig.server->folders.erase("Drafts");
  rig.server->clear_log();
  rig.save(rig.draft());
  rig.upload();
  EXPECT_EQ(rig.server_count("append Drafts"), 2u);
  EXPECT_EQ(rig.server_count("create Drafts"), 1u);
  EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(rig.recorded(), (store::ServerDraftCopy{"a", 1, "a/Drafts", 1}));
  EXPECT_EQ(rig.last_state(), UploadRig::idle());
}

// A server that refuses the APPEND: the folder is made again only when a LIST no longer shows it,
// with TRYCREATE or without; a refusal of a folder that is still there makes nothing and shows
// the APPEND's own reason.
TEST(DraftUpload, AnAppendRefusedMakesTheFolderOnlyWhenItIsGone) {
  struct Case {
    const char* name;
    const char* reply;
    bool folder_gone;
    std::size_t creates;
    std::vector<std::uint32_t> copies;
  };
  const Case cases[] = {
      {"deleted elsewhere", "[SERVERBUG] Internal error occurred.", true, 1, {1}},
      {"still listed", "[SERVERBUG] Internal error occurred.", false, 0, {}},
      {"TRYCREATE, deleted elsewhere", "[TRYCREATE] Mailbox doesn't exist: Drafts.", true, 1, {1}},
      {"TRYCREATE, still listed", "[TRYCREATE] Mailbox doesn't exist: Drafts.", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    rig.start_and_settle();
    if (c.folder_gone) rig.server->folders.erase("Drafts");
    rig.server->clear_log();
    bool refused = false;
    rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
      if (!line.starts_with("append Drafts") || std::exchange(refused, true)) return std::nullopt;
      return imap::ImapError{imap::ImapError::Refused{c.reply}};
    };
    rig.save(rig.draft());
    rig.upload();
    EXPECT_EQ(rig.server_count("create Drafts"), c.creates);
    EXPECT_EQ(rig.server_copies(), c.copies);
    EXPECT_EQ(rig.recorded().has_value(), !c.copies.empty());
    if (c.copies.empty())
      EXPECT_EQ(rig.last_state(),
                UploadRig::failed(draft_upload_failed_text("Drafts", std::string("The server refused: ") + c.reply)));
    else
      EXPECT_EQ(rig.last_state(), UploadRig::idle());
  }
}

// Copies a discard or a later save couldn't remove: the account says so, and those whose
// failure may pass go after the next pass.
TEST(DraftCopies, AFailedRemovalShowsAndWhatMayPassIsTriedAgain) {
  struct Case {
    const char* name;
    imap::ImapError failure;
    std::string shown;
    bool removed_after_pass;
  };
  const Case cases[] = {
      {"the link cut", {imap::ImapError::Connection{""}},
       "1 old copy of a draft couldn't be deleted from Drafts on the server: Lost the connection to the mail server. "
       "Quillmarch will try again.",
       true},
      {"refused", {imap::ImapError::Refused{"[CANNOT] Not now"}},
       "The server wouldn't delete 1 message in Drafts, so it's still there. It said: [CANNOT] Not now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRig rig;
    rig.start_and_settle();
    rig.save(rig.draft());
    rig.upload();
    ASSERT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{1}));
    bool failed_once = false;
    rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
      if (!line.starts_with("expunge-alone Drafts") || std::exchange(failed_once, true)) return std::nullopt;
      return c.failure;
    };
    rig.discard();
    EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(rig.last_state(), UploadRig::failed(c.shown));
    if (c.removed_after_pass) {
      ASSERT_TRUE(rig.pass_then([&] { return rig.server_copies().empty(); }));
      EXPECT_TRUE(eventually([&] { return rig.last_state() == UploadRig::idle(); }));
    } else {
      // Not tried again; the next pass still tells.
      ASSERT_TRUE(rig.pass_ending_in(UploadRig::failed(c.shown)));
      EXPECT_EQ(rig.server_copies(), (std::vector<std::uint32_t>{1}));
      EXPECT_EQ(rig.server_count("expunge-alone"), 1u);
    }
  }
}

TEST(DraftUpload, ADraftQueuedDuringTheUploadLosesItsNewCopy) {
  UploadRig rig;
  rig.start_and_settle();
  rig.save(rig.draft());
  // The user sends the draft while its copy goes up: the outbox owns it before it is recorded.
  rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "append Drafts") rig.save(rig.draft(core::DraftState::queued));
    return std::nullopt;
  };
  rig.upload();
  EXPECT_EQ(rig.server_count("append Drafts"), 1u);
  EXPECT_TRUE(rig.server_copies().empty());
  EXPECT_FALSE(rig.recorded());
}

TEST(EngineOutbox, WorkersByAccountAndMailOfAnAccountNotConnectedYet) {
  UploadRig rig;
  ASSERT_TRUE(rig.temp->write([](store::Connection& c) { return store::testing::insert_account(c, "b"); }));
  rig.server->folders["Sent"].role = imap::FolderRole::sent;
  rig.start_and_settle();
  auto host = engine_outbox_host(rig.engine, stored_account_lookup(rig.temp.store()));

  struct Case {
    const char* account;
    bool worker;
    bool removed;
  };
  for (const Case c : {Case{"a", true, false}, Case{"b", false, false}, Case{"gone", false, true}}) {
    SCOPED_TRACE(c.account);
    auto found = runtime::block_on(rig.rt.executor(), host->outbox_worker(c.account));
    EXPECT_EQ(found.worker != nullptr, c.worker);
    EXPECT_EQ(found.removed, c.removed);
  }

  // The Sent copy goes up on the worker's own connection, behind its sync lock.
  auto a = runtime::block_on(rig.rt.executor(), host->outbox_worker("a")).worker;
  auto appended = runtime::block_on(
      rig.rt.executor(), a->append_to_special_folder("Subject: sent\r\n\r\nHi\r\n", store::FolderRole::sent, true, false));
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(rig.server->folders["Sent"].messages.size(), 1u);

  // Mail of the account without a worker waits with a "try again" outcome.
  core::Draft d = core::Draft::make("b");
  d.id = "Q1";
  d.to = {core::Contact{"Bob", "bob@example.com"}};
  d.state = core::DraftState::queued;
  d.sendAt = core::Instant{0, 0};
  rig.save(d);
  OutboxEnvironment env;
  env.monotonic = &rig.clock;
  runtime::block_on(rig.rt.executor(), run_outbox_pass(host, env));
  auto stored = store::draft(*rig.temp.store(), "Q1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, core::DraftState::queued);
  EXPECT_EQ((*stored)->sendAttempts, 1u);
  std::lock_guard lock(rig.mu);
  const auto waiting = std::ranges::find_if(rig.events, [](const SyncEvent& e) {
    return std::holds_alternative<SyncEvent::SendWaiting>(e.value);
  });
  ASSERT_NE(waiting, rig.events.end());
  EXPECT_EQ(std::get<SyncEvent::SendWaiting>(waiting->value),
            (SyncEvent::SendWaiting{"Q1", std::string(account_not_connected_text), false}));
}

}  // namespace
}  // namespace qm::sync
