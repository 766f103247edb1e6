// The SMTP client against servers of other kinds (aiosmtpd): sign-in choices, no AUTH line,
// SIZE, SMTPUTF8 and 8BITMIME, STARTTLS required.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "smtp/encoding.hpp"
#include "smtp_peer.hpp"

namespace qm::smtp::peers {
namespace {

using Kind = core::SendFailureKind;

// Each test makes its own, but the servers and their logs are shared through the environment, so
// checks on a log must allow for messages from other sends.
struct Variants {
  PeerEnv env = peer_env("smtp-variants");
  runtime::Runtime rt{2};

  // The variant is the upper-case end of an environment key, so "SIZE" reads QM_VARIANT_SIZE;
  // taken() and took() want the lower-case name of the log file instead.
  SmtpSenderRecord record(const std::string& variant, core::Security security = core::Security::none,
                          std::string password = "variant pass") {
    return record_for(env.port("QM_VARIANT_" + variant), security, "alice", std::move(password), env.at("QM_VARIANTS_CA"));
  }
  std::expected<void, core::SendFailure> send(SmtpSenderRecord r, std::string message, std::string to = "bob@quillmarch.test") {
    return runtime::block_on(rt.executor(), smtp_send(std::move(r), std::move(message), "alice@quillmarch.test", {to}));
  }
  // The messages the variant took, in order.
  std::vector<nlohmann::json> taken(const std::string& variant) {
    // A log that can't be opened gives an empty list rather than an error, while a blank or
    // half-written line makes the JSON parser throw.
    std::ifstream in(env.at("QM_VARIANTS_DIR") + "/" + variant + ".jsonl");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

std::string unique_message(const std::string& tag, std::string body = "Hello.\r\n") {
  return "Subject: " + tag + "\r\nMessage-ID: <" + tag + "@quillmarch.test>\r\n\r\n" + body;
}

// Looks through the whole log rather than at its last entry. Content and sign-in state must match
// in the same entry, and the content is compared in base64, as the log holds it.
bool took(Variants& v, const std::string& variant, const std::string& message, bool signed_in) {
  for (const auto& m : v.taken(variant))
    if (m["content"] == base64(message) && m["signed_in"] == signed_in) return true;
  return false;
}

TEST(SmtpVariants, LoginWhenOnlyLoginAndCramMd5AreOffered) {
  Variants v;
  // The process ID keeps an entry left by an earlier run from passing for this one.
  const auto message = unique_message("login-" + std::to_string(::getpid()));
  auto r = v.send(v.record("LOGIN_CRAM"), message);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(took(v, "login_cram", message, true));

  auto wrong = v.send(v.record("LOGIN_CRAM", core::Security::none, "wrong"), message);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("The outgoing server rejected the sign-in for alice. It said: 535"))
      << wrong.error().message;
  EXPECT_EQ(wrong.error().kind, Kind::refused);
}

TEST(SmtpVariants, NoAuthLine) {
  Variants v;
  const auto message = unique_message("noauth-" + std::to_string(::getpid()));
  // Sending goes on without signing in ...
  ASSERT_TRUE(v.send(v.record("NO_AUTH"), message));
  // The record carries a user name and password all the same; false here shows that they went
  // unused.
  EXPECT_TRUE(took(v, "no_auth", message, false));
  // ... and the server check takes the server as it is, as the send did.
  auto check = runtime::block_on(v.rt.executor(), test_outgoing_server(v.record("NO_AUTH")));
  EXPECT_TRUE(check) << check.error().message;
}

TEST(SmtpVariants, SizeLimit) {
  Variants v;
  const std::string tag = "size-" + std::to_string(::getpid());
  auto sized = [&](std::size_t prepared) {
    std::string m = unique_message(tag + "-" + std::to_string(prepared), "");
    // The 5 is this line's own CRLF and the 3 bytes prepare_data adds: for 1000, m ends at 997
    // bytes. The headers must leave room for it, or the unsigned subtraction wraps.
    m += std::string(prepared - m.size() - 5, 'x') + "\r\n";
    EXPECT_EQ(prepare_data(m).size(), prepared);
    return m;
  };
  EXPECT_TRUE(v.send(v.record("SIZE"), sized(1000)));
  auto over = v.send(v.record("SIZE"), sized(1001));
  ASSERT_FALSE(over);
  // One byte over the largest accepted size, so both figures round to 1 KB; the 1000 and 1001 pair
  // is what pins the limit.
  EXPECT_EQ(over.error().message,
            "This message is 1 KB once its attachments are encoded for sending, and the outgoing server takes up to 1 KB. "
            "Remove an attachment, or share a link to the file instead.");
  EXPECT_EQ(over.error().kind, Kind::refused);
}

TEST(SmtpVariants, Utf8AndEightBit) {
  Variants v;
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // \x9f escape.
  const auto message = unique_message("utf8-" + std::to_string(::getpid()), "Gr\xc3\xbc\xc3\x9f" "e\r\n");
  ASSERT_TRUE(v.send(v.record("UTF8"), message, "j\xc3\xbcrgen@quillmarch.test"));
  const auto all = v.taken("utf8");
  ASSERT_FALSE(all.empty());
  const auto& m = all.back();
  EXPECT_EQ(m["rcpt_tos"][0], "j\xc3\xbcrgen@quillmarch.test");
  // The 8-bit body calls for the first option and the non-ASCII recipient for the second; the
  // comparison also fixes their order.
  EXPECT_EQ(m["mail_options"], (std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(m["content"], base64(message));
}

TEST(SmtpVariants, StartTlsRequired) {
  Variants v;
  const auto message = unique_message("starttls-" + std::to_string(::getpid()));
  auto secure = v.send(v.record("STARTTLS", core::Security::startTls), message);
  ASSERT_TRUE(secure) << secure.error().message;
  EXPECT_TRUE(took(v, "starttls", message, true));

  // Without the upgrade the server refuses the transaction: refused, not retried.
  auto plain = v.send(v.record("STARTTLS", core::Security::none), message);
  ASSERT_FALSE(plain);
  // Only the start is compared, since the words after the code are the server's own.
  EXPECT_TRUE(plain.error().message.starts_with("The outgoing server refused the message: 530")) << plain.error().message;
  EXPECT_EQ(plain.error().kind, Kind::refused);
}

}  // namespace
}  // namespace qm::smtp::peers
