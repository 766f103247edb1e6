/*
 * Chooses the server, user name and credential for one SMTP send and delivers the message with
 * them. The factory builds the record without asking the password store; for an identity with its
 * own server it hands the sender the lookup and the key instead. The send first puts the stored
 * password into the record, then passes that record to smtp_send.
 */
#include "smtp/sender.hpp"

#include <utility>

#include "runtime/blocking.hpp"
#include "smtp/dialogue.hpp"

namespace qm::smtp {

// Leaves the transport at its default; the factory sets it afterwards.
SmtpSenderRecord build_sender_record(const AccountConnection& account, const AccountCredential& credential,
                                     const store::Identity& identity, const core::TestOnly& test_mode,
                                     const std::optional<SmtpTimeouts>& timeouts, const PasswordLookup& password_lookup) {
  SmtpSenderRecord r;
  if (!identity.smtpOverride) {
    r.server = account.smtp;
    r.username = account.username;
    r.credential = credential;  // a password is copied, a token source shared
    r.provider = account.provider;
  } else {
    r.server = *identity.smtpOverride;
    // Presence decides, not content: a user name set to "" stays empty, and only an absent one
    // falls back to the address.
    r.username = identity.smtpUsername ? *identity.smtpUsername : identity.address;
    std::optional<std::string> stored;
    if (password_lookup) stored = password_lookup("identity:" + identity.id);
    // No stored password gives an empty one, not an error.
    r.credential = {imap::MailCredential::Password{stored.value_or(std::string())}};
    // The identity's own server is not the provider's: the hints treat it as a custom server.
    r.provider = core::ProviderKind::custom;
  }
  r.test_mode = test_mode;
  r.timeouts = timeouts.value_or(SmtpTimeouts{});
  return r;
}

asio::awaitable<void> SmtpClientSender::look_up_password() {
  if (!lookup_) co_return;
  // Emptied before the await, so a second call finds no lookup and returns at the top.
  auto lookup = std::exchange(lookup_, PasswordLookup{});
  auto stored = co_await runtime::in_store([&] { return lookup(password_key_); });
  record_.credential = {imap::MailCredential::Password{stored.value_or(std::string())}};
}

asio::awaitable<std::expected<void, core::SendFailure>> SmtpClientSender::send(std::string message,
                                                                               std::string envelope_from,
                                                                               std::vector<std::string> recipients,
                                                                               HandOver hand_over) {
  co_await look_up_password();
  co_return co_await smtp_send(record_, std::move(message), std::move(envelope_from), std::move(recipients),
                               std::move(hand_over));
}

std::unique_ptr<SmtpSender> SmtpClientSenderFactory::build_send_request(const AccountConnection& account,
                                                                        const AccountCredential& credential,
                                                                        const store::Identity& identity) const {
  // The relay password is looked up when the send begins, off the caller's thread.
  auto record = build_sender_record(account, credential, identity, test_mode_, timeouts_, PasswordLookup{});
  record.transport = transport_;
  // Without a lookup the sender keeps the credential the record was built with, which the
  // account's own server needs.
  if (!identity.smtpOverride || !password_lookup_) return std::make_unique<SmtpClientSender>(std::move(record));
  return std::make_unique<SmtpClientSender>(std::move(record), password_lookup_, "identity:" + identity.id);
}

}  // namespace qm::smtp
