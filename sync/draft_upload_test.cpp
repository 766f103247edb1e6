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
      {"no UIDPLUS: the copy stays unrecorded", core::DraftState::editing, true, true, false, {1}, false},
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
