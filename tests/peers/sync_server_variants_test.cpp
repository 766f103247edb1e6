// Sync against servers unlike the usual peers: a Dovecot without MOVE whose link drops in the
// middle of a move (through a proxy that withholds the server's answer), with and without the
// message's Message-ID to find its copy by, a Dovecot that keeps
// every folder under "INBOX.", and older mail below a mark whose messages another client
// deleted.
#include <gtest/gtest.h>

#include <sstream>

#include "sync/server_copies.hpp"
#include "sync/worker_test_support.hpp"
#include "tests/peers/cutting_proxy.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using imap::peers::doveadm;
using imap::peers::Peer;
using qm::peers::CuttingProxy;

std::string rfc_message(const std::string& id, const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nHello from " + subject + ".\r\n";
}

// How many messages of `folder` carry `value` in the header `field` (an empty folder or a
// missing one: 0).
std::size_t copies_with(const Peer& p, const std::string& folder, const std::string& field, const std::string& value) {
  std::string out;
  try {
    out = doveadm(p, "-f flow fetch", {"hdr." + field, "mailbox", folder});
  } catch (const std::exception&) {
    return 0;
  }
  std::size_t n = 0;
  for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, at + 1)) ++n;
  return n;
}
std::size_t copies_of(const Peer& p, const std::string& folder, const std::string& message_id) {
  return copies_with(p, folder, "message-id", message_id);
}

// A worker of account "a" over a store of its own, with the real client on `port` (plain text,
// as to this computer) or over TLS.
struct VariantRig : testing::WorkerRig {
  Peer p;
  explicit VariantRig(const std::string& variant) : p(imap::peers::peer(variant)) {}

  std::shared_ptr<imap::ImapClient> plain_client(std::uint16_t port) {
    imap::ImapClientSettings s;
    s.endpoint = {"127.0.0.1", port, core::Security::none};
    s.username = p.user();
    s.address = s.username + "@quillmarch.test";
    s.credential = {imap::MailCredential::Password{p.env.at("QM_PEER_PASSWORD")}};
    return imap::ImapClient::create(rt.executor(), s);
  }
  std::shared_ptr<imap::ImapClient> tls_client() {
    imap::ImapClientSettings s;
    s.endpoint = {"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    s.username = p.user();
    s.address = s.username + "@quillmarch.test";
    s.credential = {imap::MailCredential::Password{p.env.at("QM_PEER_PASSWORD")}};
    imap::ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"));
    return imap::ImapClient::create(rt.executor(), s, env);
  }
  std::vector<store::Folder> store_listed(imap::ImapProvider& provider) {
    auto listed = run(provider.list_folders());
    EXPECT_TRUE(listed);
    std::vector<store::ListedFolder> rows;
    if (listed)
      for (const auto& f : *listed) rows.push_back({f.name, store_role(f.role)});
    auto stored = sync_store->upsert_folder("a", rows);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::vector<store::Folder>{};
  }
};

// A move on a server without MOVE (UID COPY, UID STORE +FLAGS \Deleted, UID EXPUNGE) cut at
// each point after the copy exists: the link drops with the server's answer withheld, or right
// after it. The next pass finishes the move with exactly one copy in the target.
TEST(SyncServerVariants, AMoveCutShortWithoutMoveLeavesOneCopy) {
  struct Case {
    const char* name;
    const char* cut_at;
    bool withhold_answer;
  };
  const Case cases[] = {
      {"COPY carried out, its answer withheld", "UID COPY", true},
      {"COPY answered, the link gone before STORE", "UID COPY", false},
      {"STORE carried out, its answer withheld", "+FLAGS.SILENT (\\Deleted)", true},
      {"STORE answered, the link gone before EXPUNGE", "+FLAGS.SILENT (\\Deleted)", false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantRig rig("no-move");
    const std::string tag = imap::peers::unique_folder(std::to_string(++serial));
    const std::string from = "CutIn-" + tag, to = "CutTo-" + tag;
    doveadm(rig.p, "mailbox create", {from});
    doveadm(rig.p, "mailbox create", {to});
    const std::string mid = "cut-" + tag;
    doveadm(rig.p, "save", {"-m", from}, rfc_message(mid, "Cut " + tag));
    std::vector<store::ListedFolder> listed{{from, store::FolderRole::inbox}, {to, store::FolderRole::other}};
    ASSERT_TRUE(rig.sync_store->upsert_folder("a", listed));

    CuttingProxy proxy(rig.p.port("QM_PEER_PORT_IMAP"), c.cut_at, c.withhold_answer);
    auto client = rig.plain_client(proxy.port());
    ASSERT_TRUE(rig.run(rig.worker->sync_folder(*client, rig.folder(from))));
    const std::string id = "a/" + from + "#1";
    rig.queue(id, "folder:a/" + to, 10s);

    auto first = rig.run(rig.worker->push_pending_actions(*client));
    EXPECT_TRUE(proxy.cut());
    ASSERT_FALSE(first) << "the cut ends the replay";
    EXPECT_EQ(rig.message(id)->pendingAction, "folder:a/" + to) << "still pending";
    EXPECT_EQ(copies_of(rig.p, to, "<" + mid + "@example.com>"), 1u) << "the copy was made before the cut";

    // The next pass, on a new connection.
    auto second = rig.run(rig.worker->push_pending_actions(*client));
    ASSERT_TRUE(second) << sync_failure_text(second.error());
    EXPECT_EQ(copies_of(rig.p, to, "<" + mid + "@example.com>"), 1u);
    EXPECT_EQ(copies_of(rig.p, from, "<" + mid + "@example.com>"), 0u);
    EXPECT_EQ(rig.message(id)->pendingAction, "moved");
    EXPECT_TRUE(rig.notices().empty());
    rig.run(client->logout());
  }
}

// The same cuts for a message without a Message-ID, wherever the server's answer to the copy
// came back: the copy is found again under the UID the server gave with it (COPYUID), noted
// before the original was flagged, so the next pass removes only the original.
TEST(SyncServerVariants, AMoveCutAfterItsCopyWithoutMoveLeavesOneCopyOfAMessageWithoutMessageId) {
  struct Case {
    const char* name;
    const char* cut_at;
    bool withhold_answer;
  };
  const Case cases[] = {
      {"COPY answered, the link gone before STORE", "UID COPY", false},
      {"STORE carried out, its answer withheld", "+FLAGS.SILENT (\\Deleted)", true},
      {"STORE answered, the link gone before EXPUNGE", "+FLAGS.SILENT (\\Deleted)", false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariantRig rig("no-move");
    const std::string tag = imap::peers::unique_folder(std::to_string(++serial));
    const std::string from = "NoIdIn-" + tag, to = "NoIdTo-" + tag;
    doveadm(rig.p, "mailbox create", {from});
    doveadm(rig.p, "mailbox create", {to});
    const std::string subject = "No Message-ID " + tag;
    doveadm(rig.p, "save", {"-m", from},
            "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
                "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nNo Message-ID here.\r\n");
    std::vector<store::ListedFolder> listed{{from, store::FolderRole::inbox}, {to, store::FolderRole::other}};
    ASSERT_TRUE(rig.sync_store->upsert_folder("a", listed));

    CuttingProxy proxy(rig.p.port("QM_PEER_PORT_IMAP"), c.cut_at, c.withhold_answer);
    auto client = rig.plain_client(proxy.port());
    ASSERT_TRUE(rig.run(rig.worker->sync_folder(*client, rig.folder(from))));
    const std::string id = "a/" + from + "#1";
    ASSERT_FALSE(rig.message(id)->messageID) << "stored without a Message-ID";
    rig.queue(id, "folder:a/" + to, 10s);

    auto first = rig.run(rig.worker->push_pending_actions(*client));
    EXPECT_TRUE(proxy.cut());
    ASSERT_FALSE(first) << "the cut ends the replay";
    EXPECT_EQ(copies_with(rig.p, to, "subject", subject), 1u) << "the copy was made before the cut";

    auto second = rig.run(rig.worker->push_pending_actions(*client));
    ASSERT_TRUE(second) << sync_failure_text(second.error());
    EXPECT_EQ(copies_with(rig.p, to, "subject", subject), 1u);
    EXPECT_EQ(copies_with(rig.p, from, "subject", subject), 0u);
    EXPECT_EQ(rig.message(id)->pendingAction, "moved");
    EXPECT_EQ(rig.message(id)->movedToUID, 1u);
    EXPECT_TRUE(rig.notices().empty());
    rig.run(client->logout());
  }
}

// A server whose personal namespace is "INBOX." with "." between levels, and no Archive,
// Trash, Junk or Sent: archiving, trashing and junking make their folders under the prefix, and
// a sent message's copy makes INBOX.Sent, where it lands.
TEST(SyncServerVariants, FoldersAreMadeUnderTheInboxNamespace) {
  VariantRig rig("inbox-namespace");
  auto client = rig.tls_client();
  rig.store_listed(*client);
  for (int i = 1; i <= 3; ++i)
    doveadm(rig.p, "save", {"-m", "INBOX"}, rfc_message("ns-" + std::to_string(i), "Namespace " + std::to_string(i)));
  ASSERT_TRUE(rig.run(rig.worker->sync_folder(*client, rig.folder("INBOX"))));
  const auto uids = rig.stored_uids("INBOX");
  ASSERT_GE(uids.size(), 3u);
  struct Action {
    std::string action, folder;
    store::FolderRole role;
  };
  const std::vector<Action> actions{{"archive", "INBOX.Archive", store::FolderRole::archive},
                                    {"trash", "INBOX.Trash", store::FolderRole::trash},
                                    {"junk", "INBOX.Junk", store::FolderRole::junk}};
  for (std::size_t i = 0; i < actions.size(); ++i)
    rig.queue("a/INBOX#" + std::to_string(uids[uids.size() - 3 + i]), actions[i].action, 10s);
  auto moved = rig.run(rig.worker->push_pending_actions(*client));
  ASSERT_TRUE(moved) << sync_failure_text(moved.error());
  EXPECT_EQ(rig.notices(), std::vector<std::string>{});
  for (const auto& a : actions) {
    auto stored = rig.sync_store->folder("a/" + a.folder);
    ASSERT_TRUE(stored && *stored) << a.folder;
    EXPECT_EQ((*stored)->role, a.role) << a.folder;
  }
  EXPECT_EQ(copies_of(rig.p, "INBOX.Archive", "<ns-1@example.com>"), 1u);
  EXPECT_EQ(copies_of(rig.p, "INBOX.Trash", "<ns-2@example.com>"), 1u);
  EXPECT_EQ(copies_of(rig.p, "INBOX.Junk", "<ns-3@example.com>"), 1u);

  auto appended = rig.run(append_to_special_folder(*client, *rig.sync_store, rig.worker->blocking(), "a",
                                                   rfc_message("ns-sent", "Sent here"), store::FolderRole::sent, true,
                                                   false));
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->folder.name, "INBOX.Sent");
  EXPECT_EQ(copies_of(rig.p, "INBOX.Sent", "<ns-sent@example.com>"), 1u);
  rig.run(client->logout());
}

// Older mail below a mark whose messages another client deleted: what lies below the mark is
// still fetched, not taken for the end of the folder.
TEST(SyncServerVariants, OlderMailBelowAMarkAboveEveryUidIsStillFetched) {
  VariantRig rig("default");
  const std::string folder = imap::peers::unique_folder("Older");
  doveadm(rig.p, "mailbox create", {folder});
  for (int i = 1; i <= 12; ++i)
    doveadm(rig.p, "save", {"-m", folder}, rfc_message(folder + "-" + std::to_string(i), "Older " + std::to_string(i)));
  doveadm(rig.p, "expunge", {"mailbox", folder, "uid", "8:12"});
  auto client = rig.tls_client();
  ASSERT_TRUE(rig.run(client->select_folder(folder)));
  auto below = rig.run(client->fetch_headers_below(8, 5));
  ASSERT_TRUE(below);
  std::vector<std::uint32_t> got;
  for (const auto& h : *below) got.push_back(h.uid);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 4, 5, 6, 7}));
  rig.run(client->logout());
}

}  // namespace
}  // namespace qm::sync
