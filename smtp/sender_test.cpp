/*
 * Checks which server, user name, credential, provider and time limits end up in the record of a
 * sender built by the factory, first through the account's server and then through identities with
 * their own. A lookup that notes the keys it is given shows when the password store is asked. No
 * message is sent.
 */
#include "smtp/sender.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace qm::smtp {
namespace {

// Only the pointer is compared below; the test never asks it for a token.
struct NoToken final : imap::MicrosoftTokenSource {
  asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override { co_return "t"; }
};

AccountConnection account() {
  AccountConnection a;
  a.id = "acct";
  a.address = "alex@gmail.test";
  a.username = "alex.login";
  a.smtp = {"smtp.gmail.com", 465, core::Security::tls};
  a.provider = core::ProviderKind::gmail;
  return a;
}

TEST(SmtpSenderFactory, AccountServerOrIdentityServer) {
  std::vector<std::string> asked;
  // Knows one password, for ID-2, so the other identities show what a missing one becomes.
  PasswordLookup lookup = [&](std::string_view key) -> std::optional<std::string> {
    asked.emplace_back(key);
    if (key == "identity:ID-2") return "own secret";
    return std::nullopt;
  };
  core::TestOnly test_mode;
  test_mode.active = true;
  SmtpClientSenderFactory factory(test_mode, std::nullopt, lookup);
  runtime::Runtime rt{1};

  auto token = std::make_shared<NoToken>();
  store::Identity plain;
  plain.id = "ID-1";
  plain.address = "alex@gmail.test";
  auto a = factory.build_send_request(account(), {imap::MailCredential::AccessToken{token}}, plain);
  const auto& ra = dynamic_cast<SmtpClientSender&>(*a).record();
  EXPECT_EQ(ra.server, account().smtp);
  EXPECT_EQ(ra.username, "alex.login");
  EXPECT_EQ(std::get<imap::MailCredential::AccessToken>(ra.credential.value).source, token);  // shared, not copied
  EXPECT_EQ(ra.provider, core::ProviderKind::gmail);
  EXPECT_TRUE(ra.test_mode.active);
  EXPECT_EQ(ra.timeouts, SmtpTimeouts{});
  EXPECT_TRUE(asked.empty());

  struct Case {
    std::string id;
    std::optional<std::string> username;
    std::string expected_user, expected_password;
  };
  // In turn: an absent user name falls back to the address, an empty one is kept, and a given one
  // is used.
  const std::vector<Case> cases{{"ID-2", std::nullopt, "me@own.test", "own secret"},
                                {"ID-3", std::string(""), "", ""},
                                {"ID-4", std::string("login"), "login", ""}};
  // Bound by reference so that &c - cases.data() is the case's index, which is also the number of
  // lookups the earlier cases made: 1 for ID-3.
  for (const auto& c : cases) {
    store::Identity own;
    own.id = c.id;
    own.address = "me@own.test";
    own.smtpOverride = core::ServerEndpoint{"mail.own.test", 587, core::Security::startTls};
    own.smtpUsername = c.username;
    auto s = factory.build_send_request(account(), {imap::MailCredential::Password{"account secret"}}, own);
    auto& sender = dynamic_cast<SmtpClientSender&>(*s);
    // Nothing is asked of the password store while the request is built (on an I/O thread).
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(&c - cases.data())) << c.id;
    // Called directly, as send would also go on to smtp_send.
    runtime::block_on(rt.executor(), sender.look_up_password());
    const auto& r = sender.record();
    EXPECT_EQ(r.server, *own.smtpOverride) << c.id;
    EXPECT_EQ(r.username, c.expected_user) << c.id;
    EXPECT_EQ(std::get<imap::MailCredential::Password>(r.credential.value).text, c.expected_password) << c.id;
    EXPECT_EQ(r.provider, core::ProviderKind::custom) << c.id;
  }
  // One lookup for each case, under the identity's id and not the account's.
  EXPECT_EQ(asked, (std::vector<std::string>{"identity:ID-2", "identity:ID-3", "identity:ID-4"}));

  // Each limit differs from its default, so the comparison below fails if the defaults were kept.
  SmtpTimeouts quick{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(4),
                     std::chrono::seconds(5)};
  SmtpClientSenderFactory overridden({}, quick, {});
  auto o = overridden.build_send_request(account(), {imap::MailCredential::Password{"x"}}, plain);
  EXPECT_EQ(dynamic_cast<SmtpClientSender&>(*o).record().timeouts, quick);
}

}  // namespace
}  // namespace qm::smtp
