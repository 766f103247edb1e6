// The IMAP client against real Dovecot servers (started by dovecot.sh as ctest fixtures).
#include <gtest/gtest.h>

#include "tests/peers/dovecot_peer.hpp"

namespace qm::imap {
namespace {

using namespace peers;

// Each variant is signed in to twice, once over implicit TLS and once over STARTTLS, with a fresh
// client each time. A row names what its variant offers, and the whole struct is compared, so a
// capability that shows up unexpectedly fails the test just as a missing one does.
TEST(Dovecot, SignsInOverTlsAndStartTlsWithTheVariantsCapabilities) {
  struct Case {
    const char* variant;
    ImapCapabilities expected;
  } cases[] = {
      {"default", {.has_move = true, .has_uidplus = true, .has_idle = true, .has_special_use = true, .has_namespace = true, .has_unselect = true, .has_condstore = true}},
      {"no-move", {.has_uidplus = true, .has_idle = true, .has_special_use = true, .has_namespace = true, .has_unselect = true, .has_condstore = true}},
      {"no-uidplus", {.has_move = true, .has_idle = true, .has_special_use = true, .has_namespace = true, .has_unselect = true, .has_condstore = true}},
      {"no-idle", {.has_move = true, .has_uidplus = true, .has_special_use = true, .has_namespace = true, .has_unselect = true, .has_condstore = true}},
      {"gmail", {.has_move = true, .has_uidplus = true, .has_x_gm_ext_1 = true, .has_idle = true, .has_special_use = true, .has_namespace = true, .has_unselect = true, .has_condstore = true}},
  };
  Rig rig;
  for (const auto& c : cases) {
    const auto p = peer(c.variant);
    for (const core::Security security : {core::Security::tls, core::Security::startTls}) {
      auto client = rig.client(p, security, p.env.at("QM_PEER_PASSWORD"));
      auto names = rig.run(client->capabilities_for_tool());
      ASSERT_TRUE(names.has_value()) << c.variant << ": " << imap_error_display(names.error());
      EXPECT_EQ(capabilities_from_names(*names), c.expected) << c.variant;
      rig.run(client->logout());
      // The log is read after the logout, so it covers the session from the greeting to the end.
      // The password must appear nowhere in it, even though signing in sent it.
      const auto log = client->protocol_log();
      EXPECT_EQ(log.find(p.env.at("QM_PEER_PASSWORD")), std::string::npos);
      // Two booleans are compared, so STARTTLS has to be in the log for the upgrade case and must
      // be absent when the connection began with TLS.
      EXPECT_EQ(log.find("STARTTLS") != std::string::npos, security == core::Security::startTls) << log;
    }
  }
}

TEST(Dovecot, WrongPasswordAndUntrustedCertificateGiveTheirSentences) {
  Rig rig;
  const auto p = peer("default");
  auto wrong = rig.client(p, core::Security::tls, "not the password");
  auto r = rig.run(wrong->ensure_connected());
  ASSERT_FALSE(r.has_value());
  // The whole error value is compared, its empty second part included, and not just the sentence
  // shown to the user.
  EXPECT_EQ(r.error(), (ImapError{ImapError::SignInRefused{"The server rejected the user name or password.", {}}}));

  // The password is right here and the peer's CA is left out of the client's settings, so only the
  // certificate check can stop the sign-in.
  auto untrusting = rig.client(p, core::Security::tls, p.env.at("QM_PEER_PASSWORD"), false);
  r = rig.run(untrusting->ensure_connected());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(imap_error_display(r.error()), "127.0.0.1:" + p.env.at("QM_PEER_PORT_IMAPS") +
                                               " didn't present a certificate this computer trusts, so Quillmarch "
                                               "didn't connect.");
  // The STARTTLS port after the upgrade, too.
  auto untrusting_starttls = rig.client(p, core::Security::startTls, p.env.at("QM_PEER_PASSWORD"), false);
  // Only the common part of the sentence is looked for, since the address in front of it names the
  // other port.
  r = rig.run(untrusting_starttls->ensure_connected());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(imap_error_display(r.error()).find("didn't present a certificate this computer trusts"), std::string::npos);
}

// One client goes through a good SELECT, an empty folder, a missing folder and a good SELECT
// again, all on one connection.
TEST(Dovecot, SelectsFoldersAndReportsRefusals) {
  Rig rig;
  const auto p = peer("default");
  auto client = rig.client(p, core::Security::tls, p.env.at("QM_PEER_PASSWORD"));
  auto inbox = rig.run(client->select_folder("INBOX"));
  ASSERT_TRUE(inbox.has_value()) << imap_error_display(inbox.error());
  EXPECT_EQ(inbox->exists, 2u);  // the two messages doveadm saved
  // The two saved messages hold UIDs 1 and 2, so the next one is 3. Both numbers hold only while
  // no other test on this peer adds to INBOX.
  EXPECT_EQ(inbox->uid_next, 3u);
  // IMAP allows no UIDVALIDITY of zero, so a zero here would mean that the value was never read
  // from the server's answer.
  EXPECT_NE(inbox->uid_validity, 0u);
  auto sent = rig.run(client->select_folder("Sent"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->exists, 0u);
  auto missing = rig.run(client->select_folder("No such folder"));
  ASSERT_FALSE(missing.has_value());
  // A reading operation: the server's words after "The server refused: ", as a plain failure.
  ASSERT_TRUE(missing.error().is<ImapError::Failed>());
  EXPECT_TRUE(imap_error_display(missing.error()).starts_with("The server refused: Mailbox doesn't exist: No such folder"))
      << imap_error_display(missing.error());
  // The refusal left the connection up: the next SELECT needs no new sign-in.
  ASSERT_TRUE(rig.run(client->select_folder("INBOX")).has_value());
  // Each comparison adds 0 or 1, so the sum is the number of LOGIN entries. A second one would
  // mean that the refused SELECT cost the connection.
  std::size_t logins = 0;
  for (const auto& e : client->shared_log()->entries()) logins += e.label == "LOGIN";
  EXPECT_EQ(logins, 1u);
  rig.run(client->logout());
}

// Without TLS the client uses the same port as for STARTTLS but never upgrades, so this covers a
// sign-in in clear text to the loopback address.
TEST(Dovecot, PlainConnectionToThisComputerSignsIn) {
  Rig rig;
  const auto p = peer("no-idle");
  auto client = rig.client(p, core::Security::none, p.env.at("QM_PEER_PASSWORD"));
  auto r = rig.run(client->select_folder("INBOX"));
  ASSERT_TRUE(r.has_value()) << imap_error_display(r.error());
  EXPECT_EQ(r->exists, 2u);
  rig.run(client->logout());
}

}  // namespace
}  // namespace qm::imap
