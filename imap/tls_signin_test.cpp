// Transport security and token sign-in against the scripted server.
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Folds both outcomes into one string, so one EXPECT_EQ covers success and failure, and a mismatch
// prints the error's wording.
std::string display(const std::expected<void, ImapError>& r) { return r ? "connected" : imap_error_display(r.error()); }

// The expected text when the Security setting and the server don't fit together. A refused
// STARTTLS and a failed handshake against a plain server share it; the port differs per server, so
// it is built from the running one.
std::string insecure(const FakeImapServer& s) {
  return "127.0.0.1:" + std::to_string(s.port()) +
         " didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or STARTTLS) or the "
         "port your provider lists.";
}

// The greeting's LOGINDISABLED applies to the cleartext part only, so LOGIN must still follow once
// TLS is up. Tags carry on across the handshake: a1 is spent on STARTTLS, LOGIN gets a2. The quote
// inside the password has to arrive escaped with a backslash.
TEST(Tls, StartTlsThenSignInInsideTls) {
  ClientRig rig;
  Script script = {send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi"), expect("a1 STARTTLS"),
                   send("a1 OK Begin TLS negotiation now"), start_tls(), expect("a2 LOGIN \"user\" \"pa\\\"ss\""),
                   send("a2 OK"), expect("a3 CAPABILITY"), send("* CAPABILITY IMAP4rev1 IDLE"), send("a3 OK"),
                   expect("a4 NOOP"), send("a4 OK")};
  FakeImapServer server(rig.rt.executor(), {script}, rig.server_tls());
  auto client = rig.client(server.port(), core::Security::startTls);
  EXPECT_EQ(display(rig.run(client->ensure_connected())), "connected");
  EXPECT_EQ(log_labels(*client), (std::vector<std::string>{"STARTTLS", "LOGIN", "CAPABILITY", "NOOP"}));
  // Comparing with an empty list, not just checking for emptiness, makes a failure print what the
  // server recorded.
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// Cleartext sent after the go-ahead (here a forged completion of the LOGIN to come) is dropped:
// the client believes only what arrives inside TLS.
TEST(Tls, CleartextInjectedAfterTheGoAheadIsDiscarded) {
  ClientRig rig;
  // The forged line carries tag a2, the one LOGIN will use, and goes out in the same send as the
  // go-ahead. The real answer to a2 inside TLS is NO, so a signed-in result could come from the
  // forged line alone.
  Script script = {send("* OK hi"), expect("a1 STARTTLS"),
                   send_raw("a1 OK Begin TLS\r\na2 OK LOGIN forged\r\n* CAPABILITY IMAP4rev1 MOVE\r\n"), start_tls(),
                   expect_prefix("a2 LOGIN"), send("a2 NO [AUTHENTICATIONFAILED] Authentication failed."), stall()};
  FakeImapServer server(rig.rt.executor(), {script}, rig.server_tls());
  auto client = rig.client(server.port(), core::Security::startTls);
  const auto r = rig.run(client->ensure_connected());
  // Either the forged bytes were read with the go-ahead and thrown away (the server's real
  // answer decides), or they reached the handshake and broke it; never a signed-in session.
  ASSERT_FALSE(r.has_value());
  const auto text = imap_error_display(r.error());
  EXPECT_TRUE(text == "The server rejected the user name or password." || text == insecure(server)) << text;
}

// After the BAD the script expects no further command: the client has to stop with an error and
// not carry on to LOGIN in cleartext. No handshake is reached, so the server gets no TLS settings.
TEST(Tls, StartTlsRefused) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {{send("* OK hi"), expect("a1 STARTTLS"), send("a1 BAD not here"), stall()}});
  auto client = rig.client(server.port(), core::Security::startTls);
  EXPECT_EQ(display(rig.run(client->ensure_connected())), insecure(server));
}

TEST(Tls, ImplicitTlsSignsIn) {
  ClientRig rig;
  // The last argument goes with Security::tls, where the handshake comes before the greeting. The
  // STARTTLS tests leave it out and switch with start_tls() inside the script.
  FakeImapServer server(rig.rt.executor(), {signed_in()}, rig.server_tls(), true);
  auto client = rig.client(server.port(), core::Security::tls);
  EXPECT_EQ(display(rig.run(client->ensure_connected())), "connected");
}

// The client starts a handshake at once and gets the text greeting where a TLS record should be,
// which ends the attempt with the same advice as a refused STARTTLS.
TEST(Tls, HandshakeAgainstAPlainServerFails) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {{send("* OK plain"), stall()}});
  auto client = rig.client(server.port(), core::Security::tls);
  EXPECT_EQ(display(rig.run(client->ensure_connected())), insecure(server));
}

TEST(Tls, UntrustedCertificateIsRefused) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {{stall()}}, rig.server_tls(), true);
  // The system's roots only: the test CA is unknown to them.
  auto client = rig.client(server.port(), core::Security::tls, {MailCredential::Password{"x"}}, core::ProviderKind::custom,
                           "127.0.0.1", false);
  // A trust failure has its own wording. With the text of insecure() the user would be sent to
  // change the port or Security setting, which can't help here.
  EXPECT_EQ(display(rig.run(client->ensure_connected())),
            "127.0.0.1:" + std::to_string(server.port()) +
                " didn't present a certificate this computer trusts, so Quillmarch didn't connect.");
}

TEST(Tls, CertificateForAnotherNameIsRefused) {
  ClientRig rig;
  // Signed by the trusted test CA, but for another name than the one connected to.
  FakeImapServer server(rig.rt.executor(), {{stall()}}, rig.server_tls(true), true);
  auto client = rig.client(server.port(), core::Security::tls);
  const auto r = rig.run(client->ensure_connected());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(imap_error_display(r.error()).find("didn't present a certificate this computer trusts"), std::string::npos)
      << imap_error_display(r.error());
}

// Gives the stored outcome, token or error, on each call. co_return copies the member, so a second
// request sees the same value.
struct FixedToken final : MicrosoftTokenSource {
  explicit FixedToken(std::expected<std::string, ImapError> t) : token(std::move(t)) {}
  asio::awaitable<std::expected<std::string, ImapError>> access_token() override { co_return token; }
  std::expected<std::string, ImapError> token;
};

MailCredential token_credential(std::expected<std::string, ImapError> t) {
  return {MailCredential::AccessToken{std::make_shared<FixedToken>(std::move(t))}};
}

// Pins the exact bytes. The parts are 19 + 1 + 15 + 2 = 37 bytes: twelve groups of three and one
// byte over, which gives 52 characters ending in "==".
TEST(XOAuth2, InitialResponseBytes) {
  // base64("user=me@example.com\x01auth=Bearer tok\x01\x01")
  EXPECT_EQ(xoauth2_initial_response("me@example.com", "tok"), "dXNlcj1tZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==");
}

TEST(XOAuth2, Conversations) {
  const std::string initial = xoauth2_initial_response("user", "tok");
  struct Case {
    const char* name;
    Script script;
    std::string expected;
    std::vector<std::string> log;
  };
  // The tail for a case that needed two AUTHENTICATE commands: a1 and a2 are used up, so
  // CAPABILITY is a3. The first case signs in with one command and counts from a2 instead.
  const Script after = {expect("a3 CAPABILITY"), send("a3 OK"), expect("a4 NOOP"), send("a4 OK")};
  // In the second form the command goes out bare and the same base64 text follows as a line of its
  // own after the "+". An error challenge needs an empty line back before the server sends its
  // tagged NO. A challenge that can't be decoded ends as a lost connection, not as a rejected
  // sign-in.
  const std::vector<Case> cases = {
      {"initial response accepted",
       {send("* OK hi"), expect("a1 AUTHENTICATE XOAUTH2 " + initial), send("a1 OK"), expect("a2 CAPABILITY"),
        send("a2 OK"), expect("a3 NOOP"), send("a3 OK")},
       "connected", {"AUTHENTICATE", "CAPABILITY", "NOOP"}},
      {"BAD to the initial response: second form through a continuation",
       Script{send("* OK hi"), expect("a1 AUTHENTICATE XOAUTH2 " + initial), send("a1 BAD no SASL-IR"),
              expect("a2 AUTHENTICATE XOAUTH2"), send("+ "), expect(initial), send("a2 OK")} + after,
       "connected", {"AUTHENTICATE", "AUTHENTICATE", "CAPABILITY", "NOOP"}},
      {"error challenge answered with an empty line",
       {send("* OK hi"), expect("a1 AUTHENTICATE XOAUTH2 " + initial),
        send("+ eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIn0="), expect(""),
        send("a1 NO [AUTHENTICATIONFAILED] Invalid credentials"), stall()},
       "Microsoft rejected the sign-in. Sign in again.", {"AUTHENTICATE"}},
      {"challenge that is not base64 in the second form",
       {send("* OK hi"), expect("a1 AUTHENTICATE XOAUTH2 " + initial), send("a1 BAD no"),
        expect("a2 AUTHENTICATE XOAUTH2"), send("+ not base64!"), stall()},
       "Lost the connection while signing in. Quillmarch will try again.", {"AUTHENTICATE", "AUTHENTICATE"}},
  };
  // A fresh rig and server per case make the tags start at a1 again and keep the logs apart.
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {c.script});
    auto client = rig.client(server.port(), core::Security::none, token_credential("tok"), core::ProviderKind::outlook);
    EXPECT_EQ(display(rig.run(client->ensure_connected())), c.expected) << c.name;
    EXPECT_EQ(log_labels(*client), c.log) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
    // The log names commands only: neither the token nor the initial response is in it.
    EXPECT_EQ(client->protocol_log().find(initial), std::string::npos) << c.name;
  }
}

TEST(XOAuth2, TokenSourceFailurePassesThroughUnchanged) {
  ClientRig rig;
  // The script expects no AUTHENTICATE: without a token there is nothing to send after the
  // greeting.
  FakeImapServer server(rig.rt.executor(), {{send("* OK hi"), stall()}});
  const ImapError renewal{ImapError::SignInRefused{"Microsoft sign-in has expired. Sign in again.", std::nullopt}};
  auto client = rig.client(server.port(), core::Security::none, token_credential(std::unexpected(renewal)), core::ProviderKind::outlook);
  const auto r = rig.run(client->ensure_connected());
  ASSERT_FALSE(r.has_value());
  // Compares the whole error value, not its display text, so a rewrapped error with the same
  // wording would still fail.
  EXPECT_EQ(r.error(), renewal);
}

}  // namespace
}  // namespace qm::imap
