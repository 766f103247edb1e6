/*
 * Checks the failure sentences against literal text, so a change of wording in the code has to be
 * made here too. Sizes and sign-in replies run through tables whose failure output names the
 * input. Connection failures are compared both with the hint function's own result and with full
 * sentences, which also ties these tests to the wording in core.
 */
#include "smtp/failure_text.hpp"

#include <gtest/gtest.h>

#include "core/connection_hints.hpp"

namespace qm::smtp {
namespace {

TEST(SmtpFailureText, FormatSize) {
  // Values sit on both sides of the steps: 999499 rounds down to 999 KB, while 999500 rounds to
  // 1000 KB and so becomes 1 MB. The last is the largest std::uint64_t, which shows that the
  // arithmetic doesn't wrap there.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 bytes"},        {1, "1 byte"},          {999, "999 bytes"},       {1000, "1 KB"},
      {1001, "1 KB"},        {1499, "1 KB"},         {1500, "2 KB"},           {999499, "999 KB"},
      {999500, "1 MB"},      {999999, "1 MB"},       {1050000, "1.1 MB"},      {1234567, "1.2 MB"},
      {25000000, "25 MB"},   {999949999, "999.9 MB"}, {999950000, "1 GB"},     {1250000000, "1.25 GB"},
      {2000000000, "2 GB"},  {1005000000, "1.01 GB"}, {18446744073709551615ull, "18446744073.71 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(SmtpFailureText, SignInRefusals) {
  struct Case {
    std::string reply, message;
    std::optional<std::string> help;
  };
  // A blank reply must add no "It said:" part. The SECURITY DEFAULTS row has capitals to show that
  // case doesn't matter, and an empty message marks a row whose sentence an earlier row already
  // checks.
  const std::vector<Case> cases{
      {"535 5.7.8 Bad credentials", "The outgoing server rejected the sign-in for alex. It said: 535 5.7.8 Bad credentials",
       std::nullopt},
      {"  \t ", "The outgoing server rejected the sign-in for alex.", std::nullopt},
      {"", "The outgoing server rejected the sign-in for alex.", std::nullopt},
      {"535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled for the Tenant.",
       "Your organisation has turned off sending from mail apps (SMTP AUTH) for this account. Mail can be read; sending "
       "needs its IT admin to turn SMTP AUTH on.",
       "https://quillmarch.app/guides/outlook#smtp-auth-turned-off"},
      {"535 smtp_auth_disabled", "", "https://quillmarch.app/guides/outlook#smtp-auth-turned-off"},
      {"535 5.7.139 Authentication unsuccessful, user is locked by your organization's SECURITY DEFAULTS policy.",
       "Your organisation's sign-in rules don't allow this sign-in (conditional access or security defaults). Its IT "
       "admin can say what's needed.",
       "https://quillmarch.app/guides/outlook#conditional-access"},
      {"535 the request did not meet the criteria to be authenticated", "",
       "https://quillmarch.app/guides/outlook#conditional-access"},
  };
  for (const auto& c : cases) {
    const auto f = smtp_failure_text("alex", c.reply);
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.reply;
    }
    // Compared as optionals: std::nullopt requires that no help link is set, which a plain refusal
    // must satisfy.
    EXPECT_EQ(f.help, c.help) << c.reply;
    EXPECT_EQ(f.kind, core::SendFailureKind::refused);
  }
}

TEST(SmtpFailureText, ConnectFailuresGoThroughTheHints) {
  const core::ServerEndpoint server{"smtp.example.com", 587, core::Security::startTls};
  const auto reply = smtp_connect_failure_text(server, core::ProviderKind::custom,
                                               SmtpError{SmtpError::Reply{{554, {"5.3.2 not now"}}}});
  // The expected text calls the hint itself, so this pins the detail built from the reply's code
  // and line and leaves the hint's wording open.
  EXPECT_EQ(reply.message, "Couldn't reach the outgoing server. " +
                               core::explain_connection_error("the server answered 554 5.3.2 not now", server.host,
                                                              server.port, core::ProviderKind::custom, true));
  EXPECT_FALSE(reply.help);
  EXPECT_EQ(reply.kind, core::SendFailureKind::tryAgainLater);
  // The system's and OpenSSL's own words become the hints' wording.
  EXPECT_EQ(smtp_connect_failure_text(server, core::ProviderKind::custom, SmtpError::text("Connection refused")).message,
            "Couldn't reach the outgoing server. Nothing is answering at smtp.example.com:587. Check the port. Many "
            "providers also accept port 465 with SSL/TLS.");
  EXPECT_EQ(smtp_connect_failure_text(server, core::ProviderKind::custom,
                                      SmtpError::text("tls handshake: certificate verify failed (self-signed certificate)"))
                .message,
            "Couldn't reach the outgoing server. smtp.example.com:587 didn't present a certificate this computer trusts, "
            "so Quillmarch didn't connect.");
}

TEST(SmtpFailureText, SizeSentence) {
  // 26214400 is 26 whole MB and a remainder of 214400, which scales to 2 tenths with 144000 left
  // over, under half, so 26.2 MB. 25000000 comes to 250 tenths and drops its zero.
  EXPECT_EQ(smtp_size_limit_text(26214400, 25000000),
            "This message is 26.2 MB once its attachments are encoded for sending, and the outgoing server takes up to "
            "25 MB. Remove an attachment, or share a link to the file instead.");
}

}  // namespace
}  // namespace qm::smtp
