#include "smtp/dialogue.hpp"

#include <gtest/gtest.h>

#include "core/connection_hints.hpp"
#include "imap/test_certs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "smtp/encoding.hpp"
#include "smtp/fake_smtp_server.hpp"
#include "smtp/header_text.hpp"

namespace qm::smtp {
namespace {

using namespace qm::smtp::testing;
using Kind = core::SendFailureKind;

// Stands in for the Microsoft token renewal: gives a ready token or a chosen failure without any
// network.
struct FixedToken final : imap::MicrosoftTokenSource {
  std::expected<std::string, imap::ImapError> answer;
  explicit FixedToken(std::expected<std::string, imap::ImapError> a) : answer(std::move(a)) {}
  // The answer is a member, so co_return copies it and the same object can serve several sends, as
  // the sign-in tables do with their shared token.
  asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override { co_return answer; }
};

// One per send in the table tests, so clock and runtime start fresh for each row. It must be
// declared before the server that runs on its executor: locals are destroyed in reverse order, so
// the server goes first.
struct Rig {
  runtime::ManualClock clock;  // outlives the runtime, whose threads may still cancel its timers
  runtime::Runtime rt{2};

  // By default a plain connection to this computer with the password "pw". Tests that need
  // something else (test mode, is_local, another host) change the returned record before sending.
  SmtpSenderRecord record(std::uint16_t port, core::Security security = core::Security::none,
                          AccountCredential credential = {imap::MailCredential::Password{"pw"}}) {
    SmtpSenderRecord r;
    r.server = {"127.0.0.1", port, security};
    r.username = "alice";
    r.credential = std::move(credential);
    // The record points into this Rig and must not be used after it. With this clock a time limit
    // runs out only when a test advances it.
    r.transport.clock = &clock;
    // Loading the system's roots is slow under the sanitizers: one context for the process.
    static const runtime::TlsContext trusting = *runtime::make_tls_client_context(imap::testing::test_certs().ca);
    // Trusts the test CA, so the handshake accepts the certificate that server_tls() presents.
    r.transport.tls = trusting;
    return r;
  }
  // The server's half of the TLS set-up: certificate and key come from the same test_certs() set
  // whose CA record() trusts.
  std::shared_ptr<asio::ssl::context> server_tls() {
    const auto& c = imap::testing::test_certs();
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(c.cert);
    ctx->use_private_key_file(c.key, asio::ssl::context::pem);
    return ctx;
  }
  // Blocks the test's thread until the send has ended. A test that has to move the clock during
  // the send can't use it and spawns the coroutine itself, as TimeLimits does.
  std::expected<void, core::SendFailure> send(const SmtpSenderRecord& r, std::string message = "Subject: hi\r\n\r\nhello\r\n",
                                              std::string from = "alice@quillmarch.test",
                                              std::vector<std::string> to = {"bob@quillmarch.test"}) {
    return runtime::block_on(rt.executor(), smtp_send(r, message, from, to));
  }
  std::expected<void, core::SendFailure> check(const SmtpSenderRecord& r) {
    return runtime::block_on(rt.executor(), test_outgoing_server(r));
  }
};

// The PLAIN sign-in is an empty authorization name, NUL, user, NUL, password, in base64. The NULs
// are built with std::string(1, '\0') because a "\0" literal would convert to an empty string.
// "alice" and "pw" give 1 + 5 + 1 + 2 = 9 bytes, so 12 base64 characters.
std::string plain_auth(std::string_view user, std::string_view pass) {
  return "AUTH PLAIN " + base64(std::string(1, '\0') + std::string(user) + std::string(1, '\0') + std::string(pass));
}

// MAIL, one RCPT, DATA, the data, the confirmation and QUIT.
Script deliver(std::string from = "alice@quillmarch.test", std::string to = "bob@quillmarch.test") {
  // Exactly nine steps. EightBitAndUtf8Parameters counts back nine from the end of a script to
  // replace the MAIL step, so a step added or removed here must be matched there.
  return {expect("MAIL FROM:<" + from + ">"), send("250 ok"), expect("RCPT TO:<" + to + ">"), send("250 ok"),
          expect("DATA"), send("354 go on"), expect_data(), send("250 queued"), expect("QUIT")};
}

// The streamed text is evaluated only when the check fails, so front() is never called on an empty
// list.
void expect_clean(const FakeSmtpServer& server) { EXPECT_TRUE(server.problems().empty()) << server.problems().front(); }

// LOGIN is offered as well, and the script accepts only PLAIN: with both on offer a password goes
// by PLAIN, in a single command.
TEST(SmtpSend, DeliversWithPlainSignIn) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(),
                        {greet({"SIZE 10000", "AUTH PLAIN LOGIN"}) + Script{expect(plain_auth("alice", "pw")), send("235 ok")} +
                         deliver()});
  // One message with four things to repair: a dot at the very start, a lone LF, a line that is
  // only a dot, and no line end at the close.
  ASSERT_TRUE(rig.send(rig.record(server.port()), ".hidden\nline\r\n.\r\nend"));
  expect_clean(server);
  ASSERT_EQ(server.data().size(), 1u);
  // The server keeps the data as it arrived, with the dots still doubled and the end mark
  // included. An undoubled "." line would have ended the message before "end".
  EXPECT_EQ(server.data()[0], "..hidden\r\nline\r\n..\r\nend\r\n.\r\n");
}

TEST(SmtpSend, PrepareDataTable) {
  // An empty message gets the end mark alone, with no blank line before it. One dot is added
  // however many a line starts with, so "..y" becomes "...y". A CR without LF is left as it is and
  // starts no new line; in "a\r\r\n" the CR LF pair is already complete, so nothing is added.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"x\n.\n..y\n", "x\r\n..\r\n...y\r\n.\r\n"},
      {"lone\rcr", "lone\rcr\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\n.\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(prepare_data(in), out) << in;
}

// The size check compares exactly the bytes that would be sent, terminating line included.
TEST(SmtpSend, SizeLimitTable) {
  struct Case {
    std::vector<std::string> ext;
    // Size in bytes after prepare_data, not the size of the message handed to the send.
    std::size_t prepared;
    bool refused;
  };
  // The limit itself still passes: 1000 bytes go through at SIZE 1000 and 1001 don't. A zero or a
  // missing number sets no limit, a leading plus is accepted, and a zero line doesn't hide a
  // usable one after it.
  const std::vector<Case> cases{{{"SIZE 1000"}, 1000, false}, {{"SIZE 1000"}, 1001, true},
                                {{"SIZE 0"}, 5000, false},    {{"SIZE"}, 5000, false},
                                {{"size +1000"}, 1001, true}, {{"SIZE 0", "SIZE 1000"}, 1001, true}};
  for (const auto& c : cases) {
    Rig rig;
    // prepare_data adds 3 bytes for the end mark and the CR LF here takes 2: for 1000 prepared
    // bytes that is 995 letters + 2 + 3. The next line guards this sum, since a wrong size would
    // make the boundary rows meaningless.
    const std::string message = std::string(c.prepared - 5, 'x') + "\r\n";
    ASSERT_EQ(prepare_data(message).size(), c.prepared);
    // A message that is too large costs one EHLO: the client quits before MAIL, so nothing of it
    // is transferred.
    Script script = greet(c.ext) + (c.refused ? Script{expect("QUIT")} : deliver());
    FakeSmtpServer server(rig.rt.executor(), {script});
    auto r = rig.send(rig.record(server.port()), message);
    expect_clean(server);
    ASSERT_EQ(!r, c.refused) << c.ext.back() << " " << c.prepared;
    if (c.refused) {
      // The limit of 1000 bytes and the size of 1001 both show as 1 KB, so one text fits each
      // refused row.
      EXPECT_EQ(r.error().message,
                "This message is 1 KB once its attachments are encoded for sending, and the outgoing server takes up to "
                "1 KB. Remove an attachment, or share a link to the file instead.");
      EXPECT_EQ(r.error().kind, Kind::refused);
    }
  }
}

TEST(SmtpSend, SignInMechanismTable) {
  const auto token = std::make_shared<FixedToken>(std::string("tok"));
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "a" of "auth" is one.
  const std::string xoauth = "AUTH XOAUTH2 " + base64(std::string("user=alice\x01" "auth=Bearer tok\x01\x01"));
  struct Case {
    const char* name;
    std::vector<std::string> ext;
    AccountCredential credential;
    // The steps between the EHLO reply and MAIL. Empty means the client must go straight to MAIL
    // although it holds a credential.
    Script exchange;
  };
  // Without an AUTH line even a token isn't sent. With one, a token goes by XOAUTH2 whether listed
  // or not, while a password needs a mechanism that is offered: PLAIN in the lower-case row, LOGIN
  // where CRAM-MD5 is the only other choice. LOGIN takes user name and password as separate base64
  // lines, each after a 334.
  const std::vector<Case> cases{
      {"no AUTH line: no sign-in", {"SIZE 100000"}, {imap::MailCredential::Password{"pw"}}, {}},
      {"no AUTH line, token", {"8BITMIME"}, {imap::MailCredential::AccessToken{token}}, {}},
      {"LOGIN when offered with CRAM-MD5",
       {"AUTH LOGIN CRAM-MD5"},
       {imap::MailCredential::Password{"pw"}},
       {expect("AUTH LOGIN"), send("334 VXNlcm5hbWU6"), expect(base64("alice")), send("334 UGFzc3dvcmQ6"),
        expect(base64("pw")), send("235 ok")}},
      {"lower-case auth= finds PLAIN",
       {"auth=login plain"},
       {imap::MailCredential::Password{"pw"}},
       {expect(plain_auth("alice", "pw")), send("235 ok")}},
      {"XOAUTH2 even when not listed",
       {"AUTH PLAIN"},
       {imap::MailCredential::AccessToken{token}},
       {expect(xoauth), send("235 ok")}},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {greet(c.ext) + c.exchange + deliver()});
    auto r = rig.send(rig.record(server.port(), core::Security::none, c.credential));
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    expect_clean(server);
  }
}

TEST(SmtpSend, SignInRefusals) {
  const auto token = std::make_shared<FixedToken>(std::string("tok"));
  struct Case {
    const char* name;
    AccountCredential credential;
    Script exchange;
    std::string message;
    Kind kind;
  };
  // Any rejecting reply to the sign-in counts as refused, even a 4xx, which for MAIL or RCPT would
  // mean try again later. For XOAUTH2 the 334 is not the verdict: the client must answer it with
  // an empty line to get the final reply, and that one is quoted. A dropped connection says
  // nothing about the credential, so it stays tryAgainLater.
  const std::vector<Case> cases{
      {"PLAIN refused",
       {imap::MailCredential::Password{"pw"}},
       {expect(plain_auth("alice", "pw")), send("535 5.7.8 Bad credentials")},
       "The outgoing server rejected the sign-in for alice. It said: 535 5.7.8 Bad credentials",
       Kind::refused},
      {"a 4xx refusal is still refused",
       {imap::MailCredential::Password{"pw"}},
       {expect(plain_auth("alice", "pw")), send("454 4.7.0 Temporary authentication failure")},
       "The outgoing server rejected the sign-in for alice. It said: 454 4.7.0 Temporary authentication failure",
       Kind::refused},
      {"XOAUTH2 334 then 535 quotes the 535",
       {imap::MailCredential::AccessToken{token}},
       {expect_prefix("AUTH XOAUTH2 "), send("334 eyJzdGF0dXMiOiI0MDEifQ=="), expect(""),
        send("535 5.7.3 Authentication unsuccessful")},
       "The outgoing server rejected the sign-in for alice. It said: 535 5.7.3 Authentication unsuccessful",
       Kind::refused},
      {"dropped during sign-in",
       {imap::MailCredential::Password{"pw"}},
       {expect(plain_auth("alice", "pw")), close()},
       "The connection to the outgoing server dropped: The server closed the connection.",
       Kind::tryAgainLater},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {greet({"AUTH PLAIN"}) + c.exchange});
    auto r = rig.send(rig.record(server.port(), core::Security::none, c.credential));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    expect_clean(server);
  }
}

TEST(SmtpSend, RecipientRefusedSendsRsetThenQuit) {
  // The first digit of the reply decides: 5xx is final, 4xx can be tried again.
  for (const auto& [reply, kind] : {std::pair{std::string("550 5.1.1 No such user"), Kind::refused},
                                    std::pair{std::string("452 4.2.2 Mailbox full"), Kind::tryAgainLater}}) {
    Rig rig;
    // Bob was already accepted when Carol is refused. RSET drops the open transaction, so Bob
    // doesn't get a message that the outbox may send again to both.
    FakeSmtpServer server(rig.rt.executor(),
                          {greet({}) + Script{expect("MAIL FROM:<alice@quillmarch.test>"), send("250 ok"),
                                              expect("RCPT TO:<bob@quillmarch.test>"), send("250 ok"),
                                              expect("RCPT TO:<carol@quillmarch.test>"), send(reply), expect("RSET"),
                                              send("250 reset"), expect("QUIT")}});
    auto r = rig.send(rig.record(server.port()), "x", "alice@quillmarch.test",
                      {"bob@quillmarch.test", "carol@quillmarch.test"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The outgoing server refused carol@quillmarch.test: " + reply);
    EXPECT_EQ(r.error().serverReply, reply);
    EXPECT_EQ(r.error().kind, kind);
    expect_clean(server);
    // No DATA phase took place, so neither recipient got anything.
    EXPECT_TRUE(server.data().empty());
  }
}

TEST(SmtpSend, FailuresAroundTheData) {
  struct Case {
    const char* name;
    Script tail;
    std::string message;
    Kind kind;
  };
  // Stops before the reply to DATA, so that each row supplies its own answer from there on.
  const Script to_data{expect("MAIL FROM:<alice@quillmarch.test>"), send("250 ok"), expect("RCPT TO:<bob@quillmarch.test>"),
                       send("250 ok"), expect("DATA")};
  // The last byte of the data is the turning point. A drop before it can be retried without risk
  // of a second copy; a drop after it leaves open whether the server took the message, hence
  // outcomeUnknown. An explicit reply after the data is still a clear answer, so the 552 is
  // refused.
  const std::vector<Case> cases{
      {"MAIL refused 4xx", {expect("MAIL FROM:<alice@quillmarch.test>"), send("421 4.3.2 busy"), expect("QUIT")},
       "The outgoing server refused the message: 421 4.3.2 busy", Kind::tryAgainLater},
      {"DATA refused 5xx", to_data + Script{send("554 5.5.1 no valid recipients"), expect("QUIT")},
       "The outgoing server refused the message: 554 5.5.1 no valid recipients", Kind::refused},
      {"data refused after the last byte", to_data + Script{send("354 go"), expect_data(), send("552 5.3.4 too big"),
                                                            expect("QUIT")},
       "The outgoing server refused the message: 552 5.3.4 too big", Kind::refused},
      {"dropped before DATA", to_data + Script{close()},
       "The connection to the outgoing server dropped: The server closed the connection.", Kind::tryAgainLater},
      {"dropped after the last byte", to_data + Script{send("354 go"), expect_data(), close()},
       "The connection dropped before the server confirmed the message. Check Sent before you send it again.",
       Kind::outcomeUnknown},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {greet({}) + c.tail});
    auto r = rig.send(rig.record(server.port()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    expect_clean(server);
  }
}

TEST(SmtpSend, AddressesAreCheckedBeforeConnecting) {
  // Each row has one bad address, as sender or among the recipients, sometimes after a good one.
  // The row with CR LF would otherwise put a second RCPT command on the wire.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"@quillmarch.test", {"bob@quillmarch.test"}},
      {"alice@", {"bob@quillmarch.test"}},
      {"alice@quillmarch.test", {"bob smith@quillmarch.test"}},
      {"alice@quillmarch.test", {"bob@quillmarch.test\r\nRCPT TO:<eve@evil.test>"}},
      {"alice@quillmarch.test\n", {"bob@quillmarch.test"}},
      {"alice@quillmarch.test", {"bob@quillmarch.test", "<carol@quillmarch.test>"}},
      {"alice@quillmarch.test", {"del\x7f@quillmarch.test"}},
      {"alice@quillmarch.test", {"tab\t@quillmarch.test"}},
      {"alice@quillmarch.test", {"nobody"}},
      // One byte longer than a header line can carry beside its field name.
      {std::string(kLongestAddress - 15, 'a') + "@quillmarch.test", {"bob@quillmarch.test"}},
      {"alice@quillmarch.test", {"bob@quillmarch.test", std::string(kLongestAddress - 15, 'b') + "@quillmarch.test"}},
  };
  for (const auto& [from, to] : cases) {
    Rig rig;
    // No scripts, as no connection is expected; received() must still be empty after the send.
    FakeSmtpServer server(rig.rt.executor(), {});
    auto r = rig.send(rig.record(server.port()), "x", from, to);
    ASSERT_FALSE(r) << from;
    // The send must name the same address that unusable_address finds, with its control characters
    // unchanged in the text.
    const auto bad = *unusable_address(from, to);
    EXPECT_EQ(r.error().message, "\u201c" + bad + "\u201d isn't an address mail can be sent to.");
    EXPECT_EQ(r.error().kind, Kind::refused);
    EXPECT_TRUE(server.received().empty());
  }
  // Bytes above ASCII are allowed, and only the last "@" separates the domain, so "a@b" is a valid
  // part before it.
  EXPECT_FALSE(unusable_address("j\xc3\xbcrgen@quillmarch.test", {"a@b@quillmarch.test"}));
  // "@quillmarch.test" is 16 bytes, so this address is exactly kLongestAddress long and still
  // accepted. The rows above subtract 15 and are one byte over.
  const std::string longest = std::string(kLongestAddress - 16, 'a') + "@quillmarch.test";
  EXPECT_FALSE(unusable_address(longest, {longest}));
}

TEST(SmtpSend, EightBitAndUtf8Parameters) {
  struct Case {
    std::vector<std::string> ext;
    std::string message;
    std::string to;
    std::string mail;
  };
  // The two parameters have separate causes: BODY=8BITMIME follows from the message's bytes,
  // SMTPUTF8 from an address. Each needs the server's offer, in either case of letters. Without
  // the offer the send goes ahead with a bare MAIL instead of failing.
  const std::vector<Case> cases{
      {{"8BITMIME", "SMTPUTF8"}, "caf\xc3\xa9", "bob@quillmarch.test", "MAIL FROM:<alice@quillmarch.test> BODY=8BITMIME"},
      {{"8BITMIME", "SMTPUTF8"}, "plain", "j\xc3\xbcrgen@quillmarch.test", "MAIL FROM:<alice@quillmarch.test> SMTPUTF8"},
      {{"8bitmime", "smtputf8"}, "caf\xc3\xa9", "j\xc3\xbcrgen@quillmarch.test",
       "MAIL FROM:<alice@quillmarch.test> BODY=8BITMIME SMTPUTF8"},
      {{}, "caf\xc3\xa9", "j\xc3\xbcrgen@quillmarch.test", "MAIL FROM:<alice@quillmarch.test>"},
  };
  for (const auto& c : cases) {
    Rig rig;
    Script s = greet(c.ext) + deliver("alice@quillmarch.test", c.to);
    // deliver() supplies the last nine steps, so this is its first one, the MAIL command.
    s[s.size() - 9 + 0] = expect(c.mail);
    FakeSmtpServer server(rig.rt.executor(), {s});
    EXPECT_TRUE(rig.send(rig.record(server.port()), c.message, "alice@quillmarch.test", {c.to}));
    expect_clean(server);
  }
}

TEST(SmtpSend, StartTlsAndImplicitTls) {
  {
    Rig rig;
    // The client must send EHLO again once TLS is up and go by the second list: AUTH PLAIN appears
    // only there, so a client that kept the first list would skip the sign-in.
    FakeSmtpServer server(rig.rt.executor(),
                          {greet({"STARTTLS"}) +
                           Script{expect("STARTTLS"), send("220 go ahead"), start_tls(), expect("EHLO [127.0.0.1]"),
                                  send("250-fake.test"), send("250 AUTH PLAIN"), expect(plain_auth("alice", "pw")),
                                  send("235 ok")} +
                           deliver()},
                          rig.server_tls());
    auto r = rig.send(rig.record(server.port(), core::Security::startTls));
    EXPECT_TRUE(r) << r.error().message;
    expect_clean(server);
  }
  {
    Rig rig;
    // The final argument puts the server in TLS from the first byte, before the greeting, so no
    // STARTTLS step is scripted.
    FakeSmtpServer server(rig.rt.executor(),
                          {greet({"AUTH PLAIN"}) + Script{expect(plain_auth("alice", "pw")), send("235 ok")} + deliver()},
                          rig.server_tls(), true);
    auto r = rig.send(rig.record(server.port(), core::Security::tls));
    EXPECT_TRUE(r) << r.error().message;
    expect_clean(server);
  }
}

TEST(SmtpSend, ConnectionPhaseFailuresAreWordedAsUnreachable) {
  struct Case {
    const char* name;
    core::Security security;
    Script script;
    std::string detail;
  };
  // Up to and including STARTTLS a failure counts as not reaching the server. It is tryAgainLater
  // even for a 5xx such as the 554 greeting or the 502 to EHLO.
  const std::vector<Case> cases{
      {"greeting 554", core::Security::none, {send("554 5.3.2 go away"), stall()}, "the server answered 554 5.3.2 go away"},
      {"EHLO refused", core::Security::none, {send("220 hi"), expect("EHLO [127.0.0.1]"), send("502 no"), stall()},
       "the server answered 502 no"},
      {"STARTTLS not offered", core::Security::startTls, greet({"SIZE 10"}) + Script{stall()},
       "tls: the server doesn't offer STARTTLS"},
      {"STARTTLS refused", core::Security::startTls,
       greet({"STARTTLS"}) + Script{expect("STARTTLS"), send("454 not now"), stall()}, "tls: STARTTLS not accepted"},
      // Bytes after the go-ahead would be read later as if they came inside TLS.
      {"more after the go-ahead", core::Security::startTls,
       greet({"STARTTLS"}) + Script{expect("STARTTLS"), send_raw("220 go\r\n250 injected\r\n"), stall()},
       "tls: the server sent more after its STARTTLS go-ahead"},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {c.script});
    auto r = rig.send(rig.record(server.port(), c.security));
    ASSERT_FALSE(r) << c.name;
    // The expected sentence is built by the same function, so these rows fix the detail handed to
    // it and the opening words, not its wording.
    EXPECT_EQ(r.error().message, "Couldn't reach the outgoing server. " +
                                     core::explain_connection_error(c.detail, "127.0.0.1", server.port(),
                                                                    core::ProviderKind::custom, true))
        << c.name;
    EXPECT_EQ(r.error().kind, Kind::tryAgainLater) << c.name;
  }
}

// Time limits run on the clock the test drives: each wait ends exactly at its limit.
TEST(SmtpSend, TimeLimits) {
  // The limit is the one of the step where the script stalls; lines_seen and data_seen tell when
  // the client has got there.
  struct Case {
    const char* name;
    Script script;
    std::chrono::seconds limit;
    // The client has reached the step (the server saw this many lines, or the data).
    std::size_t lines_seen;
    bool data_seen;
    std::string message;
    Kind kind;
  };
  // lines_seen counts commands from EHLO on: the RCPT row has EHLO, MAIL and RCPT, 3 lines; the
  // confirmation row adds DATA for 4, with the message counted apart. The port is known only once
  // the server runs, so {port} is filled in later.
  const std::vector<Case> cases{
      {"EHLO reply", {send("220 hi"), expect("EHLO [127.0.0.1]"), stall()}, std::chrono::seconds(30), 1, false,
       "Couldn't reach the outgoing server. 127.0.0.1:{port} took too long to answer. A slow or busy network can cause "
       "this.",
       Kind::tryAgainLater},
      {"RCPT reply", greet({}) + Script{expect_prefix("MAIL"), send("250 ok"), expect_prefix("RCPT"), stall()},
       std::chrono::seconds(60), 3, false,
       "The connection to the outgoing server dropped: The server didn't answer in time.", Kind::tryAgainLater},
      {"confirmation", greet({}) + Script{expect_prefix("MAIL"), send("250 ok"), expect_prefix("RCPT"), send("250 ok"),
                                          expect("DATA"), send("354 go"), expect_data(), stall()},
       std::chrono::seconds(120), 4, true,
       "The connection dropped before the server confirmed the message. Check Sent before you send it again.",
       Kind::outcomeUnknown},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {c.script});
    auto record = rig.record(server.port());
    // Spawned instead of run through rig.send(), because this thread has to move the clock while
    // the send is waiting.
    auto pending = asio::co_spawn(rig.rt.executor(), smtp_send(record, "x", "alice@quillmarch.test", {"bob@quillmarch.test"}),
                                  asio::use_future);
    // The clock stands still until the loop below advances it, so a wait begun at any step is due
    // exactly its limit after this moment.
    const auto deadline = rig.clock.now() + c.limit;
    ASSERT_TRUE(runtime::testing::eventually([&] {
      const auto got = server.received();
      return got.size() == 1 && got[0].size() == c.lines_seen && server.data().size() == (c.data_seen ? 1u : 0u);
    })) << c.name;
    // Proves the length of the limit: a timer must be due at this very time. Advancing alone would
    // also end a shorter wait.
    ASSERT_TRUE(rig.clock.wait_for_deadline(deadline)) << c.name;
    // The wait may be caught between the write of a command and the wait for its reply (both
    // have this limit and this text): whatever is pending is moved past its limit until the run
    // ends.
    auto finished = [&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Four rounds at most, so a send that never ends fails the test instead of looping.
    for (int step = 0; step < 4 && !finished(); ++step) {
      // Advancing while no timer is set would be lost on a wait that starts afterwards, so a timer
      // or the end of the send must come first.
      ASSERT_TRUE(runtime::testing::eventually([&] { return rig.clock.pending_timers() > 0 || finished(); }));
      if (!finished()) rig.clock.advance(c.limit);
    }
    // get() would block without limit on an unfinished send; this stops the test before that.
    ASSERT_TRUE(runtime::testing::eventually(finished)) << c.name;
    auto r = pending.get();
    ASSERT_FALSE(r) << c.name;
    std::string expected = c.message;
    if (auto at = expected.find("{port}"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(server.port()));
    EXPECT_EQ(r.error().message, expected) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
}

// A password never crosses the network in the clear, whatever the security setting says.
TEST(SmtpSend, NoSignInOverPlainToAnotherComputer) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(), {greet({"AUTH PLAIN LOGIN"}) + Script{stall()}});
  auto record = rig.record(server.port());
  record.transport.is_local = [](const asio::ip::address&) { return false; };
  auto r = rig.send(record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, unencrypted_sign_in_text("127.0.0.1"));
  EXPECT_EQ(r.error().kind, Kind::refused);
  ASSERT_EQ(server.received().size(), 1u);
  // EHLO is the only line sent: the refusal comes after the server's offer is known and before any
  // AUTH command.
  EXPECT_EQ(server.received()[0], std::vector<std::string>{"EHLO [127.0.0.1]"});

  // The same server elsewhere behind TLS gets the sign-in.
  FakeSmtpServer tls(rig.rt.executor(),
                     {greet({"AUTH PLAIN"}) + Script{expect(plain_auth("alice", "pw")), send("235 ok")} + deliver()},
                     rig.server_tls(), true);
  auto secure = rig.record(tls.port(), core::Security::tls);
  // Still counted as another computer, so it is TLS alone that lets the password through here.
  secure.transport.is_local = [](const asio::ip::address&) { return false; };
  EXPECT_TRUE(rig.send(secure));
  expect_clean(tls);
}

TEST(SmtpSend, TokenSourceFailuresByKind) {
  using E = imap::ImapError;
  struct Case {
    E error;
    std::string message;
    std::optional<std::string> help;
    Kind kind;
  };
  // A refused sign-in and the Other error are final; a failed renewal and a lost connection are
  // tried again. The source's own text is passed on except for Connection, which gets a sentence
  // about Microsoft in its place. The link of Other is dropped.
  const std::vector<Case> cases{
      {{E::SignInRefused{"Sign in again.", "https://help.test/a"}}, "Sign in again.", "https://help.test/a", Kind::refused},
      {{E::Failed{"Try later.", "https://help.test/b"}}, "Try later.", "https://help.test/b", Kind::tryAgainLater},
      {{E::Other{"Test-only mode.", "https://help.test/c"}}, "Test-only mode.", std::nullopt, Kind::refused},
      {{E::Connection{"Lost the connection to the mail server."}},
       "Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.", std::nullopt, Kind::tryAgainLater},
  };
  for (const auto& c : cases) {
    Rig rig;
    FakeSmtpServer server(rig.rt.executor(), {});
    auto r = rig.send(rig.record(server.port(), core::Security::none,
                                 {imap::MailCredential::AccessToken{std::make_shared<FixedToken>(std::unexpected(c.error))}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().help, c.help);
    EXPECT_EQ(r.error().kind, c.kind);
    // The token is fetched before connecting, so its failure never reaches the mail server.
    EXPECT_TRUE(server.received().empty());
  }
}

TEST(SmtpSend, TestOnlyModeRefusesOtherHostsBeforeConnecting) {
  Rig rig;
  // No server is started: the host is refused by its name, before anything could be contacted on
  // this port.
  auto record = rig.record(25);
  record.test_mode.active = true;
  record.server.host = "smtp.example.com";
  auto r = rig.send(record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not "
            "smtp.example.com.");
  EXPECT_EQ(r.error().kind, Kind::refused);
}

TEST(SmtpServerCheck, SignsInAndQuits) {
  Rig rig;
  // QUIT follows the 235 directly. A MAIL command here would break the script.
  FakeSmtpServer server(rig.rt.executor(),
                        {greet({"AUTH PLAIN"}) + Script{expect(plain_auth("alice", "pw")), send("235 ok"), expect("QUIT")}});
  EXPECT_TRUE(rig.check(rig.record(server.port())));
  expect_clean(server);
}

// A relay that trusts the computer's address offers no sign-in: the check passes with a
// password given too, without sending it anywhere.
TEST(SmtpServerCheck, NoSignInOfferedPassesWithOrWithoutAPassword) {
  Rig rig;
  // Two scripts for two checks, used one connection each. Neither has an AUTH step, so
  // expect_clean() also shows that the password of the first check was not sent.
  FakeSmtpServer server(rig.rt.executor(), {greet({"SIZE 1000"}) + Script{expect("QUIT")}, greet({}) + Script{expect("QUIT")}});
  auto r = rig.check(rig.record(server.port()));
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(rig.check(rig.record(server.port(), core::Security::none, {imap::MailCredential::Password{""}})));
  expect_clean(server);
}

TEST(SmtpServerCheck, RefusedSignIn) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(),
                        {greet({"AUTH PLAIN"}) + Script{expect(plain_auth("alice", "pw")),
                                                        send("535 5.7.139 Authentication unsuccessful, "
                                                             "SmtpClientAuthentication is disabled for the Tenant.")}});
  // Looks at the help link, not the sentence: a reply saying that SMTP sign-in is switched off for
  // the tenant leads to the guide for that setting.
  auto r = rig.check(rig.record(server.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().help, "https://quillmarch.app/guides/outlook#smtp-auth-turned-off");
}

TEST(SmtpExtensions, Parsing) {
  // Mechanisms from several lines are merged, and repeated spaces give no empty entry. The keyword
  // must be the whole first word, so AUTHX adds nothing.
  EXPECT_EQ(auth_mechanisms({"SIZE 10", "AUTH PLAIN LOGIN", "auth=xoauth2  cram-md5", "AUTHX FOO"}),
            (std::set<std::string>{"PLAIN", "LOGIN", "XOAUTH2", "CRAM-MD5"}));
  // Lines with no number, zero or letters are passed over until one gives a positive limit.
  EXPECT_EQ(size_limit({"SIZE", "SIZE 0", "SIZE abc", "SIZE 52428800"}), 52428800u);
  EXPECT_EQ(size_limit({"SIZE 10 20"}), std::nullopt);
  // A number too large for 64 bits counts as no limit; it is neither cut down nor wrapped to a
  // small one that would refuse mail.
  EXPECT_EQ(size_limit({"SIZE 99999999999999999999999"}), std::nullopt);
  EXPECT_TRUE(has_extension({"starttls"}, "STARTTLS"));
  EXPECT_FALSE(has_extension({"X-STARTTLS"}, "STARTTLS"));
}

}  // namespace
}  // namespace qm::smtp
