// The account commands through the dispatcher against real servers: Dovecot (dovecot.sh's
// default server) for adding, signing in and removing, Postfix with its own Dovecot
// (postfix.sh) for moving an account's servers; the passwords go to the Secret Service that
// keyring.sh runs beside each test. Every test waits on what the back end reports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "store/accounts/account_store.hpp"
#include "store/mail/folder_queries.hpp"
#include "tests/peers/api_accounts_peer.hpp"

namespace qm::api::peers {
namespace {

using imap::peers::Peer;

struct ApiAccountsDovecot : ::testing::Test {
  Peer dovecot = imap::peers::peer("default");
  smtp::peers::PeerEnv postfix = smtp::peers::peer_env("postfix");
  ApiPeerRig rig;

  void SetUp() override {
    if (!std::getenv("QM_PRIVATE_KEYRING")) GTEST_FAIL() << "run this through tests/peers/keyring.sh";
    rig.open({dovecot.env.at("QM_PEER_CA"), postfix.at("QM_PEER_CA")});
  }
  std::string password() const { return dovecot.env.at("QM_PEER_PASSWORD"); }
  // Alice on the default Dovecot over TLS; the outgoing server is Postfix's submission port.
  Json dovecot_form(std::string password) const {
    return account_form(dovecot.user() + "@quillmarch.test", dovecot.user(), std::move(password),
                        dovecot.port("QM_PEER_PORT_IMAPS"), "tls", postfix.port("QM_PEER_PORT_SUBMISSION"), "startTls");
  }
  bool nothing_stored() {
    return rig.ok("accounts.list") == Json::array();
  }
  std::size_t folder_count(const std::string& id) {
    auto listed = store::folders(*rig.core->opened->store, id);
    return listed ? listed->size() : 0;
  }
};

// The states the "accounts" events reported for one account, oldest first.
struct StateLog {
  runtime::BroadcastReceiver<AppEvent> events;
  std::string id;
  std::vector<std::string> kinds;
  void take() {
    for (auto& e : take_ready_events(events))
      if (auto* states = std::get_if<event::Accounts>(&e.value))
        for (const auto& s : states->states)
          if (s.accountId == id) kinds.push_back(Json::parse(to_json(s.state)).value("kind", ""));
  }
  bool saw(const std::string& kind) {
    take();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
};

TEST_F(ApiAccountsDovecot, AddStoresTheAccountAndItsPasswordInTheKeyringSyncsItAndRemoveTakesItAll) {
  StateLog states{rig.core->subscribe_events(), {}, {}};
  Json form = dovecot_form(password());
  form["name"] = "  ";
  const Json view = rig.ok("accounts.add", form);
  const std::string id = view.value("id", "");
  ASSERT_EQ(id.size(), 36u);
  states.id = id;
  EXPECT_EQ(view["name"], dovecot.user() + "@quillmarch.test");
  EXPECT_EQ(rig.keyring_value(id), password());

  // Its worker signs in with the stored settings and syncs: the list shows it syncing and the
  // server's folders arrive in the store.
  ASSERT_TRUE(wait_until([&] { return states.saw("syncing"); }));
  const auto state = rig.listed_state(id);
  EXPECT_TRUE(state == "syncing" || state == "idle") << state;
  ASSERT_TRUE(wait_until([&] { return folder_count(id) > 0; }));
  EXPECT_FALSE(states.saw("failed"));
  EXPECT_FALSE(states.saw("needsSignIn"));

  // Signing in again with the same password restarts the worker with it.
  EXPECT_EQ(rig.ok("accounts.signIn", {{"id", id}, {"password", password()}})["id"], id);
  EXPECT_EQ(rig.error("accounts.signIn", {{"id", id}, {"password", "wrong"}}).empty(), false);
  EXPECT_EQ(rig.keyring_value(id), password());

  ASSERT_EQ(rig.call("accounts.remove", {{"id", id}}), "null");
  EXPECT_TRUE(nothing_stored());
  EXPECT_EQ(rig.keyring_value(id), std::nullopt);
  EXPECT_EQ(folder_count(id), 0u);
  EXPECT_FALSE(rig.core->opened->engine->worker(id));
}

// What the server refuses, and what can't be sent to it, stores nothing: no account, no
// password in the keyring, no worker.
TEST_F(ApiAccountsDovecot, RefusedSignInsAndBadInputStoreNothing) {
  struct Case {
    std::string what;
    Json patch;
  };
  const Case cases[] = {
      {"wrong password", {{"password", "not the password"}}},
      {"a line break in the user name", {{"username", dovecot.user() + "\r\nA1 LOGOUT"}}},
      {"a user name of a megabyte", {{"username", std::string(1 << 20, 'u')}}},
      {"a password of a megabyte", {{"password", std::string(1 << 20, 'p')}}},
  };
  for (const auto& c : cases) {
    Json form = dovecot_form(password());
    form.merge_patch(c.patch);
    const auto message = rig.error("accounts.add", form);
    EXPECT_FALSE(message.empty()) << c.what;
    EXPECT_EQ(message.find(password()), std::string::npos) << c.what;
    EXPECT_TRUE(nothing_stored()) << c.what;
  }
  EXPECT_TRUE(rig.core->opened->engine->account_states().empty());
}

// The incoming-server test never signs in over a connection without encryption to a server
// that is not on this computer; one on this computer may be reached so.
TEST_F(ApiAccountsDovecot, NoPasswordInTheClearToAnotherComputer) {
  rig.close();
  rig.open({dovecot.env.at("QM_PEER_CA")}, [](const asio::ip::address&) { return false; });
  Json form = dovecot_form(password());
  form["imap"] = {{"host", "127.0.0.1"}, {"port", dovecot.port("QM_PEER_PORT_IMAP")}, {"security", "none"}};
  EXPECT_EQ(rig.error("accounts.add", form),
            "Quillmarch won't send your password to 127.0.0.1 over an unencrypted connection. Choose SSL/TLS or "
            "STARTTLS in the server settings.");
  EXPECT_TRUE(nothing_stored());

  rig.close();
  rig.open({dovecot.env.at("QM_PEER_CA")});
  const std::string id = rig.ok("accounts.add", form).value("id", "");
  EXPECT_EQ(rig.keyring_value(id), password());
}

// Moving the account to Postfix and its Dovecot: both servers are tried with the new password
// before the row, the keyring entry and the worker change; a failed try changes nothing.
TEST_F(ApiAccountsDovecot, UpdateMovesTheAccountOnlyAfterBothServersTookIt) {
  const std::string id = rig.ok("accounts.add", dovecot_form(password())).value("id", "");
  ASSERT_FALSE(id.empty());
  const Json before = rig.ok("accounts.settings", {{"id", id}});
  auto servers = [&](std::string new_password, std::uint16_t smtp_port, std::string smtp_security) {
    return Json{{"id", id},
                {"name", "Moved"},
                {"color", "teal"},
                {"servers",
                 {{"username", " " + postfix.at("QM_PEER_USER") + " "},
                  {"imap", {{"host", "127.0.0.1"}, {"port", postfix.port("QM_PEER_PORT_IMAPS")}, {"security", "tls"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", std::move(smtp_security)}}},
                  {"password", std::move(new_password)}}}};
  };
  const auto submission = postfix.port("QM_PEER_PORT_SUBMISSION");
  const auto smtps = postfix.port("QM_PEER_PORT_SMTPS");
  const std::string new_password = postfix.at("QM_PEER_PASSWORD");

  // Postfix's Dovecot refuses the old password; TLS from the first byte on the submission port
  // (which starts in the clear) fails the outgoing test.
  const auto incoming = rig.error("accounts.update", servers(password(), submission, "startTls"));
  EXPECT_TRUE(incoming.starts_with("The incoming server: ")) << incoming;
  const auto outgoing = rig.error("accounts.update", servers(new_password, submission, "tls"));
  EXPECT_TRUE(outgoing.starts_with("The outgoing server: ")) << outgoing;
  EXPECT_EQ(rig.ok("accounts.settings", {{"id", id}}), before);
  EXPECT_EQ(rig.keyring_value(id), password());

  // A message only the new server has, for the restarted worker to find there.
  const std::string subject = imap::peers::unique_folder("moved-account");
  Peer mailbox;
  mailbox.env = {{"QM_PEER_DIR", postfix.at("QM_PEER_DIR") + "/dovecot"}, {"QM_PEER_USER", postfix.at("QM_PEER_USER")}};
  imap::peers::doveadm(mailbox, "save", {"-m", "INBOX"},
                       "From: Bob <bob@quillmarch.test>\r\nTo: alice@quillmarch.test\r\nSubject: " + subject +
                           "\r\nMessage-ID: <" + subject + "@quillmarch.test>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n"
                           "Hello.\r\n");

  // STARTTLS on submission, then TLS from the first byte: both sign in to Postfix.
  for (const auto& [port, security] : {std::pair{submission, "startTls"}, std::pair{smtps, "tls"}}) {
    const Json view = rig.ok("accounts.update", servers(new_password, port, security));
    EXPECT_EQ(view["name"], "Moved");
    EXPECT_EQ(view["color"], "teal");
    const Json settings = rig.ok("accounts.settings", {{"id", id}});
    EXPECT_EQ(settings["username"], postfix.at("QM_PEER_USER"));
    EXPECT_EQ(settings["imap"]["port"], postfix.port("QM_PEER_PORT_IMAPS"));
    EXPECT_EQ(settings["smtp"], (Json{{"host", "127.0.0.1"}, {"port", port}, {"security", security}}));
    EXPECT_EQ(rig.keyring_value(id), new_password);
  }
  // The restarted worker signs in to the new server with the new password and syncs there.
  const auto worker = rig.core->opened->engine->worker(id);
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->worker()->account().imap.port, postfix.port("QM_PEER_PORT_IMAPS"));
  const std::string count = "SELECT COUNT(*) FROM message WHERE subject = '" + subject + "' AND accountID = '" + id + "'";
  EXPECT_TRUE(wait_until([&] {
    auto n = rig.core->opened->store->read([&](store::Connection& c) { return store::testing::count_rows(c, count); });
    return n && *n == 1;
  }));
}

}  // namespace
}  // namespace qm::api::peers
