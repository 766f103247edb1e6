// The sync worker's folder step, flag push and move replay against real Dovecot servers, with
// doveadm acting as another client. Each test works in folders of its own, stored as the
// account's inbox, so the worker treats them as it treats the real one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "sync/worker_test_support.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using imap::peers::doveadm;
using imap::peers::Peer;

std::string rfc_message(const std::string& id, const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nHello from " + subject + ".\r\n";
}

struct PeerRig : testing::WorkerRig {
  Peer p;
  std::shared_ptr<imap::ImapClient> client;
  std::string inbox, other;
  int serial = 0;

  explicit PeerRig(const std::string& variant)
      : p(imap::peers::peer(variant)) {
    imap::ImapClientSettings s;
    s.endpoint = {"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    s.username = p.user();
    s.address = s.username + "@quillmarch.test";
    s.credential = {imap::MailCredential::Password{p.env.at("QM_PEER_PASSWORD")}};
    imap::ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"));
    client = imap::ImapClient::create(rt.executor(), s, env);
    static int made = 0;
    const std::string tag = imap::peers::unique_folder(std::to_string(++made));
    inbox = "SyncIn-" + tag;
    other = "SyncTo-" + tag;
    doveadm(p, "mailbox create", {inbox});
    doveadm(p, "mailbox create", {other});
    std::vector<store::ListedFolder> listed{{inbox, store::FolderRole::inbox}, {other, store::FolderRole::other}};
    EXPECT_TRUE(sync_store->upsert_folder("a", listed));
  }
  ~PeerRig() { run(client->logout()); }

  std::string deliver(const std::string& folder) {
    const std::string id = inbox + "-" + std::to_string(++serial);
    doveadm(p, "save", {"-m", folder}, rfc_message(id, "Message " + std::to_string(serial)));
    return "<" + id + "@example.com>";
  }
  SyncResult<void> sync_inbox() { return run(worker->sync_folder(*client, folder(inbox))); }
  SyncResult<void> push() { return run(worker->push_flag_changes(*client)); }
  SyncResult<std::vector<store::Folder>> replay_actions() { return run(worker->push_pending_actions(*client)); }
  // "uid flags" of every message of a folder, as doveadm sees it.
  std::map<std::uint32_t, std::string> server_flags(const std::string& folder) {
    const auto out = doveadm(p, "-f flow fetch", {"uid flags", "mailbox", folder});
    std::map<std::uint32_t, std::string> flags;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto uid_at = line.find("uid=");
      const auto flags_at = line.find("flags=");
      if (uid_at == std::string::npos || flags_at == std::string::npos) continue;
      flags[static_cast<std::uint32_t>(std::stoul(line.substr(uid_at + 4)))] = line.substr(flags_at + 6);
    }
    return flags;
  }
  std::string id(std::uint32_t uid) const { return "a/" + inbox + "#" + std::to_string(uid); }
};

class SyncDovecot : public ::testing::TestWithParam<const char*> {};

TEST_P(SyncDovecot, FillNewMailFlagsAndExpunges) {
  PeerRig rig(GetParam());
  for (int i = 0; i < 3; ++i) rig.deliver(rig.inbox);
  ASSERT_TRUE(rig.sync_inbox());
  EXPECT_EQ(rig.stored_uids(rig.inbox), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(rig.new_mail().empty());

  // New mail found incrementally, reported with its body fetched ahead.
  rig.deliver(rig.inbox);
  rig.deliver(rig.inbox);
  ASSERT_TRUE(rig.sync_inbox());
  ASSERT_EQ(rig.new_mail().size(), 1u);
  EXPECT_EQ(rig.new_mail()[0], (std::vector<std::string>{rig.id(4), rig.id(5)}));
  EXPECT_TRUE(rig.message(rig.id(5))->isBodyLoaded);

  // Another client reads 1, flags 3 and expunges 2.
  doveadm(rig.p, "flags add", {"\\Seen", "mailbox", rig.inbox, "uid", "1"});
  doveadm(rig.p, "flags add", {"\\Flagged", "mailbox", rig.inbox, "uid", "3"});
  doveadm(rig.p, "expunge", {"mailbox", rig.inbox, "uid", "2"});
  ASSERT_TRUE(rig.sync_inbox());
  EXPECT_TRUE(rig.message(rig.id(1))->isSeen);
  EXPECT_TRUE(rig.message(rig.id(3))->isFlagged);
  EXPECT_EQ(rig.stored_uids(rig.inbox), (std::vector<std::int64_t>{1, 3, 4, 5}));

  // Local flag changes reach the server.
  rig.change_flags(rig.id(4), true, true);
  rig.change_flags(rig.id(1), false, false);
  ASSERT_TRUE(rig.push());
  const auto flags = rig.server_flags(rig.inbox);
  EXPECT_NE(flags.at(4).find("\\Seen"), std::string::npos);
  EXPECT_NE(flags.at(4).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(flags.at(1).find("\\Seen"), std::string::npos);

  // A new UIDVALIDITY: filled again, nothing reported.
  doveadm(rig.p, "mailbox update", {"--uid-validity", "4242", rig.inbox});
  ASSERT_TRUE(rig.sync_inbox());
  EXPECT_EQ(rig.folder(rig.inbox).uidValidity, 4242u);
  EXPECT_EQ(rig.stored_uids(rig.inbox).size(), 4u);
  EXPECT_EQ(rig.new_mail().size(), 1u);
}

TEST_P(SyncDovecot, MovesAfterTheirGracePurgesAndRestoresAtOnce) {
  PeerRig rig(GetParam());
  for (int i = 0; i < 3; ++i) rig.deliver(rig.inbox);
  ASSERT_TRUE(rig.sync_inbox());

  // A move queued 5 s ago waits; at 10 s it goes. A purge goes at once, where the server
  // can delete exactly these messages (UID EXPUNGE needs UIDPLUS; without it, it refuses).
  const bool uidplus = std::string(GetParam()) != "no-uidplus";
  rig.queue(rig.id(1), "folder:a/" + rig.other, 5s);
  rig.queue(rig.id(2), "purge");
  auto moved = rig.replay_actions();
  ASSERT_TRUE(moved) << sync_failure_text(moved.error());
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(rig.message(rig.id(2)).has_value(), !uidplus);
  EXPECT_EQ(rig.server_flags(rig.inbox).count(2), uidplus ? 0u : 1u);
  EXPECT_EQ(rig.server_flags(rig.other).size(), 0u);
  if (!uidplus) {
    EXPECT_EQ(rig.message(rig.id(2))->pendingAction, std::nullopt);
    ASSERT_EQ(rig.notices().size(), 1u);
    EXPECT_TRUE(rig.notices()[0].starts_with("This mail server can't move messages")) << rig.notices()[0];
    rig.worker->with_status([](WorkerStatus& s) { s.notices.clear(); });
  }

  rig.pass_time(5s);
  moved = rig.replay_actions();
  ASSERT_TRUE(moved) << sync_failure_text(moved.error());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ(moved->front().name, rig.other);
  EXPECT_EQ(rig.server_flags(rig.other).size(), 1u);
  EXPECT_EQ(rig.server_flags(rig.inbox).count(1), 0u);
  EXPECT_EQ(rig.message(rig.id(1))->pendingAction, "moved");
  EXPECT_TRUE(rig.notices().empty());

  // An undo goes back at once: by the reported UID, or by Message-ID without UIDPLUS.
  std::vector<std::string> ids{rig.id(1)};
  ASSERT_TRUE(store::undo_pending_actions(*rig.temp.store(), ids, rig.now()));
  moved = rig.replay_actions();
  ASSERT_TRUE(moved) << sync_failure_text(moved.error());
  EXPECT_EQ(rig.server_flags(rig.other).size(), 0u);
  EXPECT_EQ(rig.server_flags(rig.inbox).size(), uidplus ? 2u : 3u);
  EXPECT_FALSE(rig.message(rig.id(1)));
  // The next sync stores it under its new UID.
  ASSERT_TRUE(rig.sync_inbox());
  const std::vector<std::int64_t> expected = uidplus ? std::vector<std::int64_t>{3, 4} : std::vector<std::int64_t>{2, 3, 4};
  EXPECT_EQ(rig.stored_uids(rig.inbox), expected);
}

TEST_P(SyncDovecot, ANewerActionStartsWhereTheServerHoldsTheMessage) {
  PeerRig rig(GetParam());
  rig.deliver(rig.inbox);
  ASSERT_TRUE(rig.sync_inbox());
  // The first move was carried out while the user had already chosen to delete for good.
  rig.queue(rig.id(1), "folder:a/" + rig.other, 10s);
  ASSERT_TRUE(rig.replay_actions());
  // The newer choice: back to the inbox; the UID the move gave is forgotten, so the message
  // is found by its Message-ID.
  rig.sql("UPDATE message SET pendingAction = 'inbox', pendingSince = 0, movedToUID = NULL WHERE id = ?", rig.id(1));
  auto replayed = rig.replay_actions();
  ASSERT_TRUE(replayed) << sync_failure_text(replayed.error());
  EXPECT_EQ(rig.server_flags(rig.other).size(), 0u);
  EXPECT_EQ(rig.server_flags(rig.inbox).size(), 1u);
  EXPECT_EQ(rig.message(rig.id(1))->pendingAction, "moved");
  EXPECT_TRUE(rig.notices().empty());
}

// Dovecot takes a flag change in a read-only folder with OK and keeps nothing: the push goes
// on with the other folders, and the next sync shows the folder's flags as the server has them.
TEST(SyncDovecotReadOnly, AReadOnlyFolderDoesNotStopThePush) {
  PeerRig rig("default");
  rig.deliver(rig.inbox);
  rig.deliver(rig.other);
  ASSERT_TRUE(rig.sync_inbox());
  ASSERT_TRUE(rig.run(rig.worker->sync_folder(*rig.client, rig.folder(rig.other))));
  const std::string dir = rig.p.env.at("QM_PEER_DIR") + "/home/" + rig.p.user() + "/Maildir/." + rig.other;
  const auto writable = [&](bool yes) {
    for (const auto* sub : {"", "/cur", "/new", "/tmp"}) ::chmod((dir + sub).c_str(), yes ? 0700 : 0500);
  };
  writable(false);
  rig.run(rig.client->logout());
  rig.change_flags("a/" + rig.other + "#1", true, true);
  rig.change_flags(rig.id(1), true, false);
  auto pushed = rig.push();
  // A session of Dovecot remembers its own changes to a read-only folder; a new one doesn't.
  rig.run(rig.client->logout());
  rig.pass_time(std::chrono::hours(2));  // a full flag check
  auto synced = rig.run(rig.worker->sync_folder(*rig.client, rig.folder(rig.other)));
  writable(true);
  ASSERT_TRUE(pushed) << sync_failure_text(pushed.error());
  ASSERT_TRUE(synced) << sync_failure_text(synced.error());
  EXPECT_NE(rig.server_flags(rig.inbox).at(1).find("\\Seen"), std::string::npos);
  // What Dovecot kept (it keeps \Flagged in its index, not \Seen) is what shows.
  const auto kept = rig.server_flags(rig.other).at(1);
  EXPECT_EQ(rig.message("a/" + rig.other + "#1")->isSeen, kept.find("\\Seen") != std::string::npos) << kept;
  EXPECT_EQ(rig.message("a/" + rig.other + "#1")->isFlagged, kept.find("\\Flagged") != std::string::npos) << kept;
}

INSTANTIATE_TEST_SUITE_P(Variants, SyncDovecot, ::testing::Values("default", "no-move", "no-uidplus"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace qm::sync
