/*
 * Checks the sentences for failed connections, the normalizing of failure texts beneath them, and
 * the table of provider presets. The connection tests are tables: each row holds a failure text
 * and the full sentence it must give, so a change of wording or of rule order shows up as a failed
 * row. One table uses hand-written texts with varied providers and ports, the other texts from the
 * system's own error functions with the provider and port held fixed. The preset test addresses
 * entries by position, so the order of that table is part of what it checks.
 */
#include "core/connection_hints.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/net_error_text.hpp"

namespace qm::core {
namespace {

using K = ProviderKind;

// One row of the rule table; the label is printed when the row fails, so it should say which rule
// the row is there for.
struct Case {
  const char* label;
  std::string failure;
  std::string host;
  std::uint16_t port;
  ProviderKind kind;
  // Passed on as security_hint_allowed: true for the outgoing server, which alone may be told of
  // another port.
  bool smtp;
  std::string expected;
};

// The shared sentence parts begin with a space because they are appended straight to a host and
// port or to a finished sentence.
const std::string blocked_993 = " A VPN, a firewall, or an office, school or hotel network may be blocking port 993.";
const std::string secure_kind =
    " didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or STARTTLS) or the port "
    "your provider lists.";
const std::string untrusted = " didn't present a certificate this computer trusts, so Quillmarch didn't connect.";

// Several rows hold texts that more than one rule would match, which is what fixes the order.
// "STARTTLS timeout" contains both "tls" and "timeout" yet must give the slow-server sentence. The
// rows also vary case, as in "CERT_HAS_EXPIRED", since matching is done on lowercased text. The
// last row, on port 2525, gets the general sentence followed by the general port hint, so the
// advice about the server name appears twice.
TEST(ConnectionHints, RulesInOrder) {
  const Case cases[] = {
      {"refused, SMTP, Gmail on 465", "Connection refused (os error 10061)", "smtp.gmail.com", 465, K::gmail, true,
       "Nothing is answering at smtp.gmail.com:465. Check the port. Gmail also accepts port 587 with STARTTLS."},
      {"refused, IMAP gets no security hint", "Connection refused (os error 10061)", "smtp.gmail.com", 465, K::gmail,
       false, "Nothing is answering at smtp.gmail.com:465. Check the port."},
      {"custom on 587", "ECONNREFUSED", "mail.example.com", 587, K::custom, true,
       "Nothing is answering at mail.example.com:587. Check the port. Many providers also accept port 465 with SSL/TLS."},
      {"iCloud never gets the security hint", "refused", "smtp.mail.me.com", 587, K::icloud, true,
       "Nothing is answering at smtp.mail.me.com:587. Check the port."},
      {"Outlook never gets the security hint", "refused", "smtp.office365.com", 587, K::outlook, true,
       "Nothing is answering at smtp.office365.com:587. Check the port."},
      {"security hint only on 465 and 587", "refused", "smtp.gmail.com", 25, K::gmail, true,
       "Nothing is answering at smtp.gmail.com:25. Check the port."},
      {"Proton refused", "refused", "127.0.0.1", 1143, K::proton, false,
       "Nothing is answering at 127.0.0.1:1143. Make sure Proton Mail Bridge is running, and check the port it shows."},
      {"Proton certificate", "invalid peer certificate: UnknownIssuer", "127.0.0.1", 1143, K::proton, false,
       "Bridge's certificate isn't trusted on this computer. In Proton Mail Bridge, install or export its certificate, "
       "then try again."},
      {"certificate", "CERT_HAS_EXPIRED", "imap.example.com", 993, K::custom, false, "imap.example.com:993" + untrusted},
      {"starttls timeout is a time-out first", "STARTTLS timeout", "smtp.example.com", 587, K::custom, true,
       "smtp.example.com:587 took too long to answer. A slow or busy network can cause this."},
      {"greeting timeout", "greeting timeout", "imap.example.com", 993, K::custom, false,
       "imap.example.com:993 took too long to answer. A slow or busy network can cause this."},
      {"handshake", "TLS HANDSHAKE EOF", "imap.example.com", 143, K::custom, false, "imap.example.com:143" + secure_kind},
      {"name lookup shows the host alone", "failed to lookup address information", "imap.exmaple.com", 993, K::custom,
       false, "Couldn't find imap.exmaple.com. Check the server name."},
      {"timed out on a common port", "operation timed out", "imap.example.com", 993, K::gmail, false,
       "imap.example.com:993 didn't answer in time." + blocked_993},
      {"timed out, Proton gets the fallback", "timeout", "127.0.0.1", 1143, K::proton, false,
       "127.0.0.1:1143 didn't answer in time. Check the server name, the port and your connection."},
      {"timed out on 465 with the security hint", "timed out", "smtp.gmail.com", 465, K::gmail, true,
       "smtp.gmail.com:465 didn't answer in time. A VPN, a firewall, or an office, school or hotel network may be "
       "blocking port 465. Gmail also accepts port 587 with STARTTLS."},
      {"nothing known on port 2525", "broken pipe", "smtp.example.com", 2525, K::custom, true,
       "Couldn't reach smtp.example.com:2525. Check the server name and your connection. Check the server name, the "
       "port and your connection."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(explain_connection_error(c.failure, c.host, c.port, c.kind, c.smtp), c.expected) << c.label;
}

// The texts our own network layer produces: Asio's error codes, the resolver's, OpenSSL's.
TEST(ConnectionHints, TextsOfOurNetworkLayer) {
  // Provider, port and security hint are the same for the whole table, so a difference between
  // rows can come from the failure text alone.
  const std::string who = "imap.example.com:993";
  const std::string lookup = "Couldn't find imap.example.com. Check the server name.";
  const std::string refused = "Nothing is answering at " + who + ". Check the port.";
  const std::string timed_out = who + " didn't answer in time." + blocked_993;
  // Matches none of the word groups and falls through to the last sentence; 993 is a common port,
  // so the blocked-port hint follows.
  const std::string unreachable = "Couldn't reach " + who + ". Check the server name and your connection." + blocked_993;
  // The strerror and gai_strerror texts are fetched when the test runs, so the table follows the
  // wording of the C library in use. Both sides of a pair are std::string, which copies the text
  // at once; strerror may reuse its buffer on the next call.
  const std::pair<std::string, std::string> cases[] = {
      // Asio (resolver and socket error codes)
      {"Host not found (authoritative)", lookup},
      {"Host not found (non-authoritative), try again later", lookup},
      {"The query is valid, but it does not have associated data", lookup},
      {"A non-recoverable error occurred during database lookup", lookup},
      {"Service not found", lookup},
      {std::strerror(ECONNREFUSED), refused},
      {std::strerror(ETIMEDOUT), timed_out},
      {std::strerror(ENETUNREACH), unreachable},
      {std::strerror(EHOSTUNREACH), unreachable},
      {std::strerror(ECONNRESET), unreachable},
      // glibc's resolver, as getaddrinfo reports it
      {gai_strerror(EAI_NONAME), lookup},
      {gai_strerror(EAI_AGAIN), lookup},
      {gai_strerror(EAI_FAIL), lookup},
      {gai_strerror(EAI_NODATA), lookup},
      // OpenSSL through asio::ssl, and certificate verification results
      {"certificate verify failed (SSL routines)", who + untrusted},
      {"hostname mismatch", who + untrusted},
      {"unable to get local issuer certificate", who + untrusted},
      {"wrong version number (SSL routines)", who + secure_kind},
      {"wrong version number", who + secure_kind},
      {"unexpected eof while reading (SSL routines)", who + secure_kind},
      {"sslv3 alert handshake failure (SSL routines)", who + secure_kind},
      {"stream truncated", who + secure_kind},
      // a failure reported with its context: the failure decides
      {std::string("TLS handshake: ") + std::strerror(ETIMEDOUT), timed_out},
      {std::string("STARTTLS: ") + std::strerror(ECONNREFUSED), refused},
      {std::string("resolve imap.example.com: ") + gai_strerror(EAI_AGAIN), lookup},
  };
  // The failure text itself labels a failed row, which shows the wording the library gave.
  for (const auto& [failure, expected] : cases)
    EXPECT_EQ(explain_connection_error(failure, "imap.example.com", 993, K::custom, false), expected) << failure;
}

// Recognized texts are matched in any case and replaced as a whole, while unknown and empty texts
// come back unchanged.
TEST(NetworkErrorText, KnownTextsBecomeOnePhrase) {
  EXPECT_EQ(normalize_network_error("HOST NOT FOUND (authoritative)"), "no such host");
  EXPECT_EQ(normalize_network_error("certificate verify failed (SSL routines)"), "certificate not trusted");
  // A dialogue time limit keeps its own name although a known time-out text follows it;
  // explain_connection_error needs "greeting timeout" to choose the slow-server sentence.
  EXPECT_EQ(normalize_network_error("greeting timeout: Connection timed out"), "greeting timeout: Connection timed out");
  EXPECT_EQ(normalize_network_error("Some new failure"), "Some new failure");
  EXPECT_EQ(normalize_network_error(""), "");
}

// Fixes the order, the shape and some values of the presets. A new provider means a new entry in
// all three arrays below, at the same position, and a look at the numbered checks after the loop.
TEST(Presets, TableOrderAndShape) {
  const auto presets = provider_presets();
  // An assertion that ends the test, because the loop indexes arrays of ten and later lines read
  // entry 9 directly.
  ASSERT_EQ(presets.size(), 10u);
  const ProviderKind order[] = {K::gmail, K::icloud, K::outlook, K::yahoo, K::aol,
                                K::fastmail, K::zoho, K::gmx, K::proton, K::custom};
  // Runs parallel to order: the third number, 6, belongs to Outlook, and the last, 0, to the
  // custom entry, which has no domains to be recognized by.
  const std::size_t domain_counts[] = {2, 3, 6, 5, 5, 2, 8, 7, 4, 0};
  const std::size_t step_counts[] = {3, 3, 0, 3, 3, 3, 3, 2, 3, 0};
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto& p = presets[i];
    EXPECT_EQ(p.provider, order[i]) << i;
    EXPECT_EQ(p.domains.size(), domain_counts[i]) << p.name;
    EXPECT_EQ(p.steps.size(), step_counts[i]) << p.name;
    // A help title and a help link come together or not at all.
    EXPECT_EQ(p.helpTitle.has_value(), p.passwordHelpUrl.has_value()) << p.name;
    if (p.passwordHelpUrl) {
      EXPECT_TRUE(p.passwordHelpUrl->starts_with("https://")) << p.name;
    }
    // Comparing two truth values checks both directions: Outlook must have the flag and the other
    // providers must not. The two checks after it work the same way.
    EXPECT_EQ(p.usesMicrosoftSignIn, p.provider == K::outlook) << p.name;
    EXPECT_EQ(p.asksUsername, p.provider == K::proton) << p.name;
    EXPECT_EQ(p.imap.host.empty(), p.provider == K::custom) << p.name;
  }
  EXPECT_EQ(presets[0].name, "Gmail");
  EXPECT_EQ(presets[0].summary, "App password");
  EXPECT_EQ(presets[2].name, "Outlook and Microsoft 365");
  EXPECT_EQ(presets[2].passwordLabel, "App password");
  // Position 8 is Proton, whose servers are on the user's own machine, with ports unlike the usual
  // 993 and 587.
  EXPECT_EQ(presets[8].imap.host, "127.0.0.1");
  EXPECT_EQ(presets[8].imap.port, 1143);
  EXPECT_EQ(presets[8].smtp.port, 1025);
  EXPECT_EQ(presets[8].smtp.security, Security::startTls);
  EXPECT_EQ(presets[1].smtp.port, 587);
  EXPECT_EQ(presets[7].smtp.security, Security::startTls);
  EXPECT_EQ(presets[9].summary, "Any server");
  EXPECT_EQ(preset_for(K::yahoo).name, "Yahoo Mail");
  // Names must survive the way to a kind and back; the assertion guards the dereference on the
  // next line.
  for (const auto* name : {"gmail", "icloud", "yahoo", "outlook", "fastmail", "aol", "zoho", "gmx", "proton", "custom"}) {
    const auto kind = provider_kind_from_name(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(provider_kind_name(*kind), name);
  }
  // Lookup is case-sensitive: "Gmail" is the display name, "gmail" the name that is looked up.
  EXPECT_FALSE(provider_kind_from_name("Gmail"));
}

}  // namespace
}  // namespace qm::core
