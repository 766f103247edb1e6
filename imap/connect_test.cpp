/*
 * Runs an ImapClient's sign-in against a scripted server on loopback and checks the sentence the
 * user reads, the client's log labels and the capabilities it ends up with. Most tests build a
 * ClientRig, then a FakeImapServer whose port goes into the client, and run one client call
 * through the rig. The scripts spell out the dialogue in order: greeting, a1 LOGIN, a2 CAPABILITY,
 * a3 NOOP. Two tests fill in ImapClientSettings by hand, one to set the test-only flag and one to
 * replace the address check.
 */
#include <gtest/gtest.h>

#include "imap/client_test_support.hpp"

namespace qm::imap {
namespace {

using namespace testing;

// Same host:port form that explain_connection_error puts in its sentences. The port is known only
// once the server exists.
std::string who(const FakeImapServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// Folds success and failure into one string, so a table row needs a single expected field for
// both.
std::string display(const std::expected<void, ImapError>& r) { return r ? "connected" : imap_error_display(r.error()); }

// Greetings and sign-in answers of a plain server, and what the user reads.
TEST(Connect, GreetingsAndSignInAnswers) {
  struct Case {
    const char* name;
    // One script for each connection the client should make, in order; rows with a second sign-in
    // carry two.
    std::vector<Script> scripts;
    // The expected text; "{who}" stands for host:port.
    std::string expected;
    // Labels in logged order, including the client's own entries such as "signing in again"; empty
    // when it fails before LOGIN.
    std::vector<std::string> log;
  };
  const Script good = signed_in();
  // Drops the first step, the greeting, so that a row can put another one before the usual
  // dialogue. signed_in() must hold at least one step for begin() + 1 to be valid.
  const Script after_greeting(good.begin() + 1, good.end());
  // The advice comes twice because explain_connection_error's sentence is followed by the general
  // one from port_hint. This holds while the server's port is none of 993, 143, 465, 587 and 25,
  // which get the sentence about blocked ports.
  const std::string reach = "Couldn't reach {who}. Check the server name and your connection. Check the server name, "
                            "the port and your connection.";
  // The rows fix where a retry happens. A drop or silence at LOGIN ends the attempt after one
  // connection, while a failure at CAPABILITY or NOOP, once the password was accepted, leads to
  // one more sign-in with tags starting again at a1. If that works the result is "connected"; if
  // it fails too, the user reads that the server stopped answering. With send_and_close("a3 OK"),
  // NOOP is answered properly and still counts as a failure, because the connection ends with the
  // answer.
  const std::vector<Case> cases = {
      {"good session", {signed_in()}, "connected", {"LOGIN", "CAPABILITY", "NOOP"}},
      {"PREAUTH still signs in",
       {Script{send("* PREAUTH hi")} + after_greeting}, "connected",
       {"LOGIN", "CAPABILITY", "NOOP"}},
      {"BYE greeting", {{send("* BYE too busy"), stall()}}, reach, {}},
      {"closed before greeting", {{close()}}, reach, {}},
      {"garbage greeting", {{send("SSH-2.0-OpenSSH_9.2"), stall()}},
       "{who} didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or STARTTLS) or "
       "the port your provider lists.",
       {}},
      {"silent server", {{stall()}}, "{who} took too long to answer. A slow or busy network can cause this.", {}},
      {"wrong password",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 NO [AUTHENTICATIONFAILED] Authentication failed."),
         stall()}},
       "The server rejected the user name or password.", {"LOGIN"}},
      {"temporary refusal",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 NO [UNAVAILABLE] Maintenance"), stall()}},
       "The server can't sign you in just now. Quillmarch will try again.", {"LOGIN"}},
      {"silent after LOGIN", {{send("* OK ready"), expect_prefix("a1 LOGIN"), stall()}},
       "The server didn't answer the sign-in in time. Quillmarch will try again.", {"LOGIN", "no answer in 30 s"}},
      {"drop at LOGIN", {{send("* OK ready"), expect_prefix("a1 LOGIN"), close()}},
       "Lost the connection while signing in. Quillmarch will try again.", {"LOGIN"}},
      {"drop at CAPABILITY twice",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), close()},
        {send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), close()}},
       "The server accepted the password, then stopped answering. Quillmarch will try again.",
       {"LOGIN", "CAPABILITY", "signing in again", "LOGIN", "CAPABILITY"}},
      {"drop at CAPABILITY once",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), close()}, signed_in()},
       "connected", {"LOGIN", "CAPABILITY", "signing in again", "LOGIN", "CAPABILITY", "NOOP"}},
      {"OK then closed at NOOP twice",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), send("a2 OK"),
         expect("a3 NOOP"), send_and_close("a3 OK")},
        {send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), send("a2 OK"),
         expect("a3 NOOP"), send_and_close("a3 OK")}},
       "The server accepted the password, then stopped answering. Quillmarch will try again.",
       {"LOGIN", "CAPABILITY", "NOOP", "signing in again", "LOGIN", "CAPABILITY", "NOOP"}},
      {"silent at NOOP twice",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), send("a2 OK"),
         expect("a3 NOOP"), stall()},
        {send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"), send("a2 OK"),
         expect("a3 NOOP"), stall()}},
       "The server accepted the password, then stopped answering. Quillmarch will try again.",
       {"LOGIN", "CAPABILITY", "NOOP", "no answer in 30 s", "signing in again", "LOGIN", "CAPABILITY", "NOOP",
        "no answer in 30 s"}},
      {"oversized capability answer",
       {{send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"),
         send("* CAPABILITY {600000000}"), stall()},
        {send("* OK ready"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"),
         send("* CAPABILITY {600000000}"), stall()}},
       "The server accepted the password, then stopped answering. Quillmarch will try again.",
       {"LOGIN", "CAPABILITY", "signing in again", "LOGIN", "CAPABILITY"}},
      {"LOGINDISABLED is honoured", {{send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi"), stall()}},
       "127.0.0.1 doesn't accept a password over this connection. Choose SSL/TLS or STARTTLS in the server settings.",
       {}},
  };
  // A new rig, server and client for each row keep one row's log and connections out of the next.
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), c.scripts);
    auto client = rig.client(server.port());
    auto r = rig.run(client->ensure_connected());
    std::string expected = c.expected;
    // Replaces the first "{who}" only, 5 being its length. The LOGINDISABLED row names the host
    // without a port, so it has no placeholder and stays as written.
    if (auto at = expected.find("{who}"); at != std::string::npos) expected.replace(at, 5, who(server));
    EXPECT_EQ(display(r), expected) << c.name;
    EXPECT_EQ(log_labels(*client), c.log) << c.name;
    // Comparing with an empty list, rather than testing empty(), makes a failure print what the
    // server recorded.
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

// Three places list different names: MOVE and UIDPLUS in the greeting, X-GM-EXT-1 in the LOGIN
// answer, the rest in the answer to CAPABILITY. Only the last may set flags. Its "idle" and
// "Special-Use" also show that case doesn't matter, and AUTH=PLAIN sets none of the flags compared
// here.
TEST(Connect, CapabilitiesOnlyFromTheCapabilityAnswer) {
  ClientRig rig;
  Script script = {send("* OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] hi"), expect_prefix("a1 LOGIN"),
                   send("a1 OK [CAPABILITY IMAP4rev1 X-GM-EXT-1] welcome"), expect("a2 CAPABILITY"),
                   send("* CAPABILITY IMAP4rev1 idle Special-Use AUTH=PLAIN namespace unselect"), send("a2 OK"),
                   expect("a3 NOOP"), send("a3 OK")};
  FakeImapServer server(rig.rt.executor(), {script});
  auto client = rig.client(server.port());
  auto names = rig.run(client->capabilities_for_tool());
  ASSERT_TRUE(names.has_value());
  const auto caps = capabilities_from_names(*names);
  EXPECT_EQ(caps, (ImapCapabilities{.has_idle = true, .has_special_use = true, .has_namespace = true, .has_unselect = true}));
}

// The untagged line offers MOVE before the tagged NO arrives, so names already read must be
// dropped when the command is refused. Neither this NO nor the one to NOOP makes the sign-in fail.
TEST(Connect, RefusedCapabilityLeavesEveryFlagOff) {
  ClientRig rig;
  Script script = {send("* OK hi"), expect_prefix("a1 LOGIN"), send("a1 OK"), expect("a2 CAPABILITY"),
                   send("* CAPABILITY IMAP4rev1 MOVE"), send("a2 NO not now"), expect("a3 NOOP"), send("a3 NO fine")};
  FakeImapServer server(rig.rt.executor(), {script});
  auto client = rig.client(server.port());
  auto names = rig.run(client->capabilities_for_tool());
  // ASSERT ends the test here, since dereferencing an expected that holds an error is undefined.
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(capabilities_from_names(*names), ImapCapabilities{});
}

// A CR LF inside the password would end the LOGIN line early and make the rest a command of its
// own. The client must fail before LOGIN is logged, hence the empty log.
TEST(Connect, PasswordWithALineBreakIsNeverSent) {
  ClientRig rig;
  FakeImapServer server(rig.rt.executor(), {{send("* OK hi"), stall()}});
  auto client = rig.client(server.port(), core::Security::none, {MailCredential::Password{"line\r\nbreak"}});
  EXPECT_EQ(display(rig.run(client->ensure_connected())), "Lost the connection while signing in. Quillmarch will try again.");
  EXPECT_TRUE(log_labels(*client).empty());
}

// No FakeImapServer is started, as the refusal has to come from the settings alone. The sentence
// is the one check_test_server builds, wrapped in ImapError::Other without a help link.
TEST(Connect, TestOnlyModeRefusesAnOutsideHostWithoutTouchingTheNetwork) {
  ClientRig rig;
  ImapClientSettings s;
  s.endpoint = {"imap.example.com", 993, core::Security::tls};
  s.address = "me@quillmarch.test";
  s.test_only = true;
  auto client = ImapClient::create(rig.rt.executor(), s, {&rig.clock, {}});
  auto r = rig.run(client->ensure_connected());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ImapError{ImapError::Other{
                           "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, "
                           "not imap.example.com.",
                           std::nullopt}}));
}

// Whether a password goes out over a plain connection is decided on the address actually
// connected to. The scripted server is on loopback; the "is this computer" decision is what the
// test changes, so no other address is ever reached.
TEST(Connect, PasswordIsNotSentInTheClearToAnotherComputer) {
  struct Case {
    const char* name;
    bool this_computer;
    std::optional<MailCredential> credential;  // the rig's password when absent
    Script script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"password to another computer", false, std::nullopt, {send("* OK hi"), stall()},
       "Quillmarch won't send your password to 127.0.0.1 over an unencrypted connection. Choose SSL/TLS or STARTTLS "
       "in the server settings."},
      {"password to this computer", true, std::nullopt, signed_in(), "connected"},
  };
  for (const auto& c : cases) {
    ClientRig rig;
    FakeImapServer server(rig.rt.executor(), {c.script});
    ImapClientSettings s;
    s.endpoint = {"127.0.0.1", server.port(), core::Security::none};
    s.username = "user";
    s.credential = {MailCredential::Password{"pa\"ss"}};
    // Declared before the client because the callback appends to it by reference, so it has to
    // outlive the client.
    std::vector<std::string> asked;
    ImapClientEnvironment env;
    env.clock = &rig.clock;
    env.is_this_computer = [&](const asio::ip::address& a) {
      asked.push_back(a.to_string());
      return c.this_computer;
    };
    auto client = ImapClient::create(rig.rt.executor(), s, env);
    auto r = rig.run(client->ensure_connected());
    EXPECT_EQ(display(r), c.expected) << c.name;
    if (!r) {
      // The kind matters as well as the text: sign_in_failure_text uses Failed for failures that
      // will be tried again, and this one won't pass until the settings change.
      EXPECT_TRUE(r.error().is<ImapError::SignInRefused>()) << c.name;
    }
    // The check is asked exactly once and gets the numeric address, in the refused row and the
    // accepted one alike.
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"}) << c.name;
    // Nothing but the greeting's answer reached the server when it was refused.
    if (!c.this_computer) {
      // One inner list for the one connection, with no line in it, so not even LOGIN was sent.
      EXPECT_EQ(server.received(), std::vector<std::vector<std::string>>{{}}) << c.name;
    }
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
