// The SMTP client and the message writer against a real Postfix submission server that
// delivers into Dovecot; what arrives is read back through our own IMAP client.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "imap/client.hpp"
#include "smtp/outgoing_message.hpp"
#include "smtp_peer.hpp"

namespace qm::smtp::peers {
namespace {

using Kind = core::SendFailureKind;

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Repeatable test content: the same size and seed give the same bytes, so a test can compute the
// expected data again instead of keeping it. As 167 is odd, every run of 256 bytes holds each byte
// value once, NUL, CR and LF included. With seed 1 the bytes start 1, 168, 79 (335 - 256).
std::string binary(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed) % 256);
  return s;
}

// What each test needs to reach the servers: the settings the start script wrote, and a runtime on
// which the asynchronous mail calls are run to their end. Without peer.env the constructor throws
// and the test fails at once.
struct Postfix {
  PeerEnv env = peer_env("postfix");
  runtime::Runtime rt{2};

  SmtpSenderRecord record(core::Security security, std::string password) {
    // Only TLS from the first byte has a port of its own. STARTTLS and no security both use the
    // submission port, where the connection starts in the clear.
    const auto port = env.port(security == core::Security::tls ? "QM_PEER_PORT_SMTPS" : "QM_PEER_PORT_SUBMISSION");
    return record_for(port, security, env.at("QM_PEER_USER"), std::move(password), env.at("QM_PEER_CA"));
  }
  SmtpSenderRecord record(core::Security security = core::Security::startTls) {
    return record(security, env.at("QM_PEER_PASSWORD"));
  }
  std::string address() const { return env.at("QM_PEER_ADDRESS"); }

  // Reads the mailbox of the same user who sends, so a test can follow its own message from
  // submission to delivery.
  std::shared_ptr<imap::ImapClient> imap() {
    imap::ImapClientSettings s;
    s.endpoint = {"127.0.0.1", env.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    s.username = env.at("QM_PEER_USER");
    s.address = address();
    s.credential = {imap::MailCredential::Password{env.at("QM_PEER_PASSWORD")}};
    imap::ImapClientEnvironment e;
    e.tls = *runtime::make_tls_client_context(env.at("QM_PEER_CA"));
    return imap::ImapClient::create(rt.executor(), s, e);
  }

  // The UID of the delivered message, waiting for Postfix and LMTP to hand it over.
  std::optional<std::uint32_t> wait_for(imap::ImapClient& client, const std::string& message_id) {
    // Delivery goes on after the submission server has accepted the message, so the inbox is
    // polled every 100 ms for up to a minute. The steady clock keeps the limit right when the
    // system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto found = runtime::block_on(rt.executor(), client.find_uid_by_message_id({message_id}, "INBOX"));
      // A failed search counts like an empty one and is tried again; the caller sees nullopt only
      // once the minute is over.
      if (found && !found->empty()) return found->front();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
};

store::Identity identity(const std::string& address) {
  store::Identity i;
  i.id = "ID-PEER";
  i.name = "Alice Peer";
  i.address = address;
  return i;
}

// Calendar data uses CRLF line ends; the comparison after the round trip evens them out with lf().
const std::string kInvite =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:peer-1@quillmarch.test\r\nSUMMARY:Planning\r\n"
    "DTSTART:20261210T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

core::DraftAttachment attachment(std::string name, std::string type, std::string content,
                                 std::optional<std::string> cid = std::nullopt) {
  core::DraftAttachment a;
  // The id has to be copied before the next line moves the name away.
  a.id = name;
  a.filename = std::move(name);
  a.mimeType = std::move(type);
  a.data = bytes(content);
  a.size = a.data.size();
  a.contentId = std::move(cid);
  return a;
}

// Turns CRLF into LF by erasing only the CR, so texts can be compared whatever line ends the
// transport gave them. A CR without an LF after it stays.
std::string lf(std::string s) {
  for (auto at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

// Sends one draft with HTML, a quote, an inline picture, files and an invitation, then checks each
// part as the IMAP client reads it back.
TEST(SmtpPostfix, RichDraftArrivesAndReadsBackThroughImap) {
  Postfix peer;
  core::Draft d;
  d.id = "PEER-DRAFT";
  d.accountId = "acct";
  d.to = {{"Alice", peer.address()}};
  // The non-ASCII letter means the subject has to be encoded in the header, and the process id
  // tells this run's message from earlier ones.
  d.subject = "Plan f\xc3\xbcr Montag, " + std::to_string(::getpid());
  // The cid in the picture's address matches the content id of chart.png below. The equals sign is
  // the escape character of quoted-printable, so it shows whether the body is encoded and decoded
  // correctly.
  d.body = "<p>Hello <b>Alice</b>,</p><p>the plan = attached.<img src=\"cid:chart@quillmarch.test\"></p>";
  d.quotedHtml = "<blockquote>Earlier words</blockquote>";
  d.attachments = {attachment("chart.png", "image/png", binary(5000, 1), "chart@quillmarch.test"),
                   attachment("Bericht \xc3\xbc.pdf", "application/pdf", binary(300000, 2)),
                   attachment("notes.txt", "text/plain", "first\nsecond\n"),
                   attachment("invite.ics", "text/calendar; method=REQUEST", kInvite)};
  // The writer returns the recipients beside the text because SMTP takes them in the envelope,
  // apart from the headers. Its message id is what the inbox is searched for later.
  const auto out = compose_outgoing_message(d, identity(peer.address()), false);
  auto sent = runtime::block_on(peer.rt.executor(),
                                smtp_send(peer.record(), out.text, peer.address(), out.recipients));
  ASSERT_TRUE(sent) << sent.error().message;

  auto client = peer.imap();
  const auto uid = peer.wait_for(*client, out.message_id);
  ASSERT_TRUE(uid) << "the message never arrived";
  auto fetched = runtime::block_on(peer.rt.executor(), client->fetch_message(*uid, "INBOX"));
  ASSERT_TRUE(fetched) << imap::imap_error_display(fetched.error());
  EXPECT_EQ(fetched->html, core::draft_html(d));
  EXPECT_EQ(lf(fetched->text.value_or("")), core::html_to_text(core::draft_html(d)));
  EXPECT_EQ(lf(fetched->calendar.value_or("")), lf(kInvite));
  // Four files were attached but three are listed: the invitation came back as the message's
  // calendar text, checked above.
  ASSERT_EQ(fetched->attachments.size(), 3u);
  EXPECT_EQ(fetched->attachments[0].filename, "chart.png");
  EXPECT_EQ(fetched->attachments[0].content_id, "chart@quillmarch.test");
  EXPECT_EQ(fetched->attachments[0].data, binary(5000, 1));  // a small inline picture comes with its bytes
  EXPECT_EQ(fetched->attachments[1].filename, "Bericht \xc3\xbc.pdf");
  EXPECT_EQ(fetched->attachments[1].mime_type, "application/pdf");
  EXPECT_EQ(fetched->attachments[2].filename, "notes.txt");
  // The large file is fetched on its own by the section number the message listing gave for it,
  // then compared byte for byte.
  auto pdf = runtime::block_on(peer.rt.executor(),
                               client->fetch_attachment(*uid, "INBOX", fetched->attachments[1].section));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, binary(300000, 2));

  auto headers = runtime::block_on(peer.rt.executor(), client->fetch_headers_for_uids({*uid}));
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(headers->front().subject, d.subject);
  runtime::block_on(peer.rt.executor(), client->logout());
}

TEST(SmtpPostfix, ImplicitTlsAndTheServerCheck) {
  Postfix peer;
  core::Draft d;
  d.id = "PEER-PLAIN";
  d.accountId = "acct";
  d.to = {{"", peer.address()}};
  d.subject = "Over TLS " + std::to_string(::getpid());
  // SMTP reads a line with a single dot as the end of the message, so lines that begin with a dot
  // must be escaped on the way. The last line here is exactly that case.
  d.body = "Just text.\n. a line with a dot\n.";
  d.isPlainText = true;
  const auto out = compose_outgoing_message(d, identity(peer.address()), false);
  auto sent = runtime::block_on(peer.rt.executor(),
                                smtp_send(peer.record(core::Security::tls), out.text, peer.address(), out.recipients));
  ASSERT_TRUE(sent) << sent.error().message;
  auto client = peer.imap();
  ASSERT_TRUE(peer.wait_for(*client, out.message_id));
  runtime::block_on(peer.rt.executor(), client->logout());

  struct Case {
    const char* name;
    SmtpSenderRecord record;
    std::string message_start;  // empty: the check passes
  };
  const std::vector<Case> cases{
      {"STARTTLS", peer.record(core::Security::startTls), ""},
      {"TLS", peer.record(core::Security::tls), ""},
      // Postfix offers sign-in only after STARTTLS: a plain check finds none to try and, as
      // for a relay that needs none, passes.
      {"no security", peer.record(core::Security::none), ""},
      {"wrong password", peer.record(core::Security::startTls, "wrong"),
       "The outgoing server rejected the sign-in for alice. It said: 535 5.7.8"},
  };
  for (const auto& c : cases) {
    auto r = runtime::block_on(peer.rt.executor(), test_outgoing_server(c.record));
    if (c.message_start.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start is compared, up to the status code, as the rest of the sentence is the
      // server's own wording.
      EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
      EXPECT_EQ(r.error().kind, Kind::refused) << c.name;
    }
  }
}

// A recipient's name of a megabyte is folded into lines the server takes; the sender's
// quoted 50 KB name comes back whole.
TEST(SmtpPostfix, LongNamesGoThrough) {
  Postfix peer;
  // Each piece carries the length reached so far ("Reader Number 0 Reader Number 16 ..."), so no
  // two are alike and a lost or swapped one changes the name. The comma, brackets and double
  // spaces of the second name survive only if it is quoted properly.
  std::string huge, quoted;
  while (huge.size() < (1u << 20)) huge += "Reader Number " + std::to_string(huge.size()) + " ";
  while (quoted.size() < 50'000) quoted += "Peer, Alice (" + std::to_string(quoted.size()) + ")  ";
  // Both names lose the spaces after their last piece, so neither ends in blanks that a header
  // might not keep.
  huge.pop_back();
  quoted.resize(quoted.size() - 2);
  core::Draft d;
  d.id = "PEER-LONG-NAMES";
  d.accountId = "acct";
  d.to = {{huge, peer.address()}};
  d.subject = "Long names " + std::to_string(::getpid());
  d.body = "<p>Hello</p>";
  auto id = identity(peer.address());
  id.name = quoted;
  const auto out = compose_outgoing_message(d, id, false);
  auto sent = runtime::block_on(peer.rt.executor(), smtp_send(peer.record(), out.text, peer.address(), out.recipients));
  ASSERT_TRUE(sent) << sent.error().message;

  auto client = peer.imap();
  const auto uid = peer.wait_for(*client, out.message_id);
  ASSERT_TRUE(uid) << "the message never arrived";
  auto headers = runtime::block_on(peer.rt.executor(), client->fetch_headers_for_uids({*uid}));
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(headers->front().subject, d.subject);
  // Compared as a bool, so a failure prints the first 200 characters instead of two names of 50
  // KB.
  EXPECT_TRUE(headers->front().from.name == quoted) << headers->front().from.name.substr(0, 200);
  runtime::block_on(peer.rt.executor(), client->logout());
}

// The first recipient is valid and the second is not, and the send as a whole must fail, naming
// the refused address. The reply's class decides the kind: 452 is temporary and gives
// tryAgainLater, 554 is permanent and gives refused.
TEST(SmtpPostfix, OneRefusedRecipientStopsTheMessage) {
  Postfix peer;
  struct Case {
    std::string second;
    std::string reply_start;
    Kind kind;
  };
  const std::vector<Case> cases{{"someone@busy.test", "452 4.2.2", Kind::tryAgainLater},
                                {"someone@elsewhere.test", "554 5.7.1", Kind::refused}};
  for (const auto& c : cases) {
    const std::string id = "<refused-" + std::to_string(::getpid()) + "-" + c.second + ">";
    // Written by hand, since only the envelope matters here; the id differs by process and by
    // case.
    const std::string message = "Subject: refused\r\nMessage-ID: " + id + "\r\n\r\nNot for anyone.\r\n";
    auto r = runtime::block_on(peer.rt.executor(),
                               smtp_send(peer.record(), message, peer.address(), {peer.address(), c.second}));
    ASSERT_FALSE(r) << c.second;
    EXPECT_TRUE(r.error().message.starts_with("The outgoing server refused " + c.second + ": " + c.reply_start))
        << r.error().message;
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

}  // namespace
}  // namespace qm::smtp::peers
