// The Drafts mirror (a draft's copy saved to the server's Drafts, the older copies removed)
// against real Dovecot servers shaped unlike the usual peer: one without UIDPLUS behind its relay
// (reached through a proxy that cuts the link after a removal's own \Deleted mark, and with
// the Drafts it has selected deleted or renamed by another client), and one shaped as Courier's
// server is (the courier variant: folders under "INBOX.", no UIDPLUS, and a session that sees
// what it appended to its selected folder only once it looks again). Each test signs in as a
// mail user of its own; every upload runs to its end before the test goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/draft.hpp"
#include "runtime/task.hpp"
#include "runtime/test_support.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/db/test_support.hpp"
#include "store/records/account.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/engine.hpp"
#include "sync/jobs.hpp"
#include "tests/peers/cutting_proxy.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using imap::peers::Peer;
using imap::peers::shell_word;
using runtime::testing::eventually;

int run_shell(const std::string& line, const std::string& input = {}) {
  FILE* f = ::popen((line + " >/dev/null 2>&1").c_str(), "w");
  if (!f) return -1;
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
  return ::pclose(f);
}

struct DraftsPeer {
  // The clock the worker waits on and, with `connections_on_clock`, the mail connections' time
  // limits too: it stands still, so that a wait for an answer that isn't coming never ends.
  runtime::ManualClock clock;
  Peer p;
  std::string user;
  std::string password = "drafts pass";
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  std::shared_ptr<store::StoreFolderSync> folders = std::make_shared<store::StoreFolderSync>(temp.store());
  std::shared_ptr<imap::ImapClientFactory> factory;
  std::shared_ptr<SyncEngine> engine;
  std::mutex mu;
  std::size_t idle_passes = 0;
  std::string drafts = "Drafts";  // the server's name of the account's Drafts folder
  int saves = 0;

  explicit DraftsPeer(const std::string& variant, bool connections_on_clock = false) : p(imap::peers::peer(variant)) {
    static int made = 0;
    user = "drafts" + std::to_string(::getpid()) + "x" + std::to_string(++made);
    imap::peers::add_mail_user(p, user, password);
    // The sending identity is made from the account's stored settings.
    EXPECT_TRUE(temp->write([](store::Connection& c) -> store::StoreResult<void> {
      if (auto r = store::testing::insert_account(c, "a"); !r) return r;
      return store::testing::run_sql(c, "UPDATE account SET configuration = ?",
                                     store::AccountConfiguration{}.serialize());
    }));
    WorkerEnvironment env;
    env.clock = &clock;
    imap::ImapClientEnvironment connections{.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"))};
    if (connections_on_clock) connections.clock = &clock;
    factory = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, connections);
    auto core = std::make_shared<SyncEngineCore>(
        SyncSettings{}, folders, factory, [](SyncEvent) {}, rt.executor(), env);
    core->set_state_observer([this](const std::string&, const WorkerState& s) {
      std::lock_guard lock(mu);
      if (std::holds_alternative<WorkerState::Idle>(s.value)) ++idle_passes;
    });
    engine = std::make_shared<SyncEngine>(core, std::make_shared<store::StoreOutbox>(temp.store()));
  }
  ~DraftsPeer() {
    // Waits on the standing clock end only when it moves: run them out first.
    clock.advance(1h);
    runtime::block_on(rt.executor(), engine->stop_account("a"));
    engine->core()->set_state_observer(nullptr);
    clock.advance(1h);
    EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  }

  std::string doveadm_line(const std::string& command) {
    return "doveadm -c " + shell_word(p.config()) + " " + command + " -u " + shell_word(user);
  }
  // A doveadm command on the user's mail, as another client or the administrator would make it.
  void doveadm(const std::string& command, const std::vector<std::string>& args, const std::string& input = {}) {
    std::string line = doveadm_line(command);
    for (const auto& a : args) line += " " + shell_word(a);
    int status = 0;
    // A user just added to the file may reach the server's lookup a moment later (exit 67).
    for (int attempt = 0; attempt < 100; ++attempt) {
      status = run_shell(line, input);
      if (status != 67 << 8) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 0) << line;
  }
  // How many messages of the server's Drafts are copies of draft D1.
  std::size_t copies() {
    std::string out;
    FILE* f = ::popen((doveadm_line("-f flow fetch") + " hdr.message-id mailbox " + shell_word(drafts) + " 2>/dev/null")
                          .c_str(),
                      "r");
    if (!f) return 0;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    const std::string prefix(core::draft_message_id_prefix("D1"));
    std::size_t n = 0;
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) ++n;
    return n;
  }
  std::string flags_of_copies() {
    std::string out;
    FILE* f = ::popen((doveadm_line("-f flow fetch") + " flags mailbox " + shell_word(drafts) + " 2>/dev/null").c_str(),
                      "r");
    if (!f) return {};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  // Starts the account's worker on `endpoint` (the server's TLS port by default) and waits for
  // its first pass.
  void start(std::optional<core::ServerEndpoint> endpoint = std::nullopt) {
    doveadm("save", {"-m", "INBOX"},
            "From: Bob <bob@example.com>\r\nSubject: Hello\r\nMessage-ID: <hello@example.com>\r\n\r\nHi.\r\n");
    store::AccountConnection a;
    a.id = "a";
    a.address = user + "@quillmarch.test";
    a.username = user;
    a.imap = endpoint ? *endpoint : core::ServerEndpoint{"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    engine->start_account(a, imap::MailCredential{imap::MailCredential::Password{password}});
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mu);
          return idle_passes >= 1;
        },
        120s));
  }
  // Saves draft D1 with new words and mirrors it; true when the upload ended within two
  // minutes (it runs on the worker's lock, behind nothing else).
  bool save() {
    core::Draft d = core::Draft::make("a");
    d.id = "D1";
    d.subject = "Plans " + user;
    d.to = {core::Contact{"Bob", "bob@example.com"}};
    d.body = "<p>Words " + std::to_string(++saves) + "</p>";
    EXPECT_TRUE(store::save_draft(*temp.store(), d));
    auto task = runtime::spawn(rt.executor(),
                               [this]() -> asio::awaitable<void> { co_await save_draft_to_server_job(engine, "D1"); });
    return task.wait_finished(120s);
  }
  std::optional<store::ServerDraftCopy> recorded() {
    auto c = temp->read([](store::Connection& c) { return store::draft_server_copy(c, "D1"); });
    return c ? *c : std::nullopt;
  }
  void discard() {
    std::vector<store::ServerDraftCopy> copies;
    if (auto r = recorded()) copies.push_back(*r);
    runtime::block_on(rt.executor(), discard_server_draft_job(*engine, "D1", std::move(copies)));
  }
  SyncState state() {
    const auto states = engine->account_states();
    const auto found = states.find("a");
    return found == states.end() ? SyncState{} : found->second;
  }
  std::size_t removals_due() {
    return engine->worker("a")->worker()->with_status([](WorkerStatus& s) {
      const auto found = s.draft_removals_due.find("D1");
      return found == s.draft_removals_due.end() ? std::size_t{0} : found->second.size();
    });
  }
};

// Courier without UIDPLUS: the server doesn't say where a saved copy went, and the session's
// search for it by Message-ID sees it only once the session selects Drafts again. Each save's
// copy is still found and recorded, and replaces the one before it; a discard leaves none.
TEST(SyncDraftsDovecot, OnCourierEachSaveReplacesTheCopyBeforeIt) {
  DraftsPeer rig("courier");
  rig.drafts = "INBOX.Drafts";
  rig.start();
  std::optional<store::ServerDraftCopy> before;
  for (int save = 1; save <= 3; ++save) {
    SCOPED_TRACE(save);
    ASSERT_TRUE(rig.save());
    const auto now = rig.recorded();
    ASSERT_TRUE(now) << "the copy was not found";
    EXPECT_NE(now, before);
    before = now;
    EXPECT_EQ(rig.copies(), 1u);
  }
  rig.discard();
  EXPECT_EQ(rig.copies(), 0u);
  EXPECT_NE(rig.state().kind, SyncState::Kind::failed) << rig.state().text;
}

// The mirror's notices name the Drafts folder as the user sees it ("Drafts"), not as the server
// names it ("INBOX.Drafts"): here the notice that old copies can't be removed beside another
// client's message marked \Deleted.
TEST(SyncDraftsDovecot, DraftNoticesNameTheFolderAsShown) {
  DraftsPeer rig("courier");
  rig.drafts = "INBOX.Drafts";
  rig.doveadm("save", {"-m", "INBOX.Drafts"},
              "From: Ann <ann@example.com>\r\nSubject: Marked elsewhere\r\nMessage-ID: <marked@example.com>\r\n\r\nOld.\r\n");
  rig.doveadm("flags add", {"\\Deleted", "mailbox", "INBOX.Drafts", "header", "subject", "Marked elsewhere"});
  rig.start();
  ASSERT_TRUE(rig.save());
  ASSERT_TRUE(rig.save());
  EXPECT_EQ(rig.state(), (SyncState{SyncState::Kind::failed, drafts_unmirrored_text("Drafts")}));
}

// Another client deletes, then renames, the Drafts this session has selected (the automatic
// Drafts, which the server makes again at once), on the server without UIDPLUS behind its relay:
// the server refuses the next APPEND over the stale selection at once; the save takes that
// refusal at once, closes the selection and lands in the Drafts the server made again. The
// connections' time limits run on the standing clock: a save waiting for an answer that isn't
// coming would never end.
TEST(SyncDraftsDovecot, ASaveAfterDraftsWentElsewhereTakesTheRefusalAtOnce) {
  DraftsPeer rig("no-uidplus", true);
  rig.start();
  ASSERT_TRUE(rig.save());
  ASSERT_EQ(rig.copies(), 1u);
  rig.doveadm("mailbox delete", {"Drafts"});
  ASSERT_EQ(rig.copies(), 0u);
  ASSERT_TRUE(rig.save()) << "the save is still waiting";
  EXPECT_EQ(rig.copies(), 1u);
  EXPECT_TRUE(rig.recorded());
  EXPECT_NE(rig.state().kind, SyncState::Kind::failed) << rig.state().text;

  rig.doveadm("mailbox rename", {"Drafts", "Old drafts"});
  ASSERT_TRUE(rig.save()) << "the save is still waiting";
  EXPECT_EQ(rig.copies(), 1u);
  EXPECT_NE(rig.state().kind, SyncState::Kind::failed) << rig.state().text;
}

// The link drops after a removal's own \Deleted mark, before its EXPUNGE (without UIDPLUS the
// copy can't be removed otherwise). That mark is ours, not another client's: the next save
// removes the copy left marked together with its own old copy, and the mirror goes on.
TEST(SyncDraftsDovecot, ACopyLeftMarkedByACutRemovalGoesWithTheNextSave) {
  DraftsPeer rig("no-uidplus");
  qm::peers::CuttingProxy proxy(rig.p.port("QM_PEER_PORT_IMAP"), "+FLAGS.SILENT (\\Deleted)", false);
  rig.start(core::ServerEndpoint{"127.0.0.1", proxy.port(), core::Security::none});
  ASSERT_TRUE(rig.save());
  ASSERT_TRUE(rig.save());  // its removal of the first copy is cut after the mark
  ASSERT_TRUE(proxy.cut());
  ASSERT_EQ(rig.removals_due(), 1u);
  ASSERT_EQ(rig.copies(), 2u);
  EXPECT_NE(rig.flags_of_copies().find("\\Deleted"), std::string::npos) << "the first copy is marked";

  ASSERT_TRUE(rig.save());
  EXPECT_EQ(rig.copies(), 1u);
  EXPECT_EQ(rig.removals_due(), 0u);
  EXPECT_NE(rig.state().text, drafts_unmirrored_text("Drafts"));
  // The mirror goes on: the next save replaces that copy too. (The cut's own notice, that a copy
  // is left to try again, stays shown until the next pass ends, as such notices do.)
  ASSERT_TRUE(rig.save());
  EXPECT_EQ(rig.copies(), 1u);
  EXPECT_EQ(rig.removals_due(), 0u);
  EXPECT_NE(rig.state().text, drafts_unmirrored_text("Drafts"));
}

}  // namespace
}  // namespace qm::sync
