#pragma once
// The way the outbox reaches SMTP: a factory that turns an account, its credential and a sending
// identity into a sender, and the sender that delivers one finished message.
//
// The outbox builds one sender per message (synchronously, without network traffic), awaits its
// send to the end and drops it. The factory is made once at start-up and shared read-only.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/presets.hpp"
#include "core/records.hpp"
#include "core/server_endpoint.hpp"
#include "core/test_mode.hpp"
#include "imap/provider.hpp"
#include "smtp/connection.hpp"
#include "store/records/account.hpp"
#include "store/records/identity.hpp"
#include "store/sync/smtp_sender.hpp"

namespace qm::smtp {

// The five time limits of one SMTP session, in this order.
struct SmtpTimeouts {
  runtime::Duration connect = std::chrono::seconds(30);   // TCP, implicit TLS handshake and greeting together
  runtime::Duration hello = std::chrono::seconds(30);     // each EHLO, STARTTLS and its handshake
  runtime::Duration command = std::chrono::seconds(60);   // AUTH, MAIL, RCPT, RSET, DATA
  runtime::Duration data = std::chrono::seconds(600);     // writing the message
  runtime::Duration confirm = std::chrono::seconds(120);  // the reply after the message
  friend bool operator==(const SmtpTimeouts&, const SmtpTimeouts&) = default;
};

// The sender interfaces the outbox works through are declared once, beside the outbox store.
using store::AccountConnection;
using store::HandOver;
using store::SmtpSender;
using store::SmtpSenderFactory;

// A password, or the account's shared Microsoft token source.
using AccountCredential = imap::MailCredential;

// The record one send (or one server check) works from.
struct SmtpSenderRecord {
  core::ServerEndpoint server;
  std::string username;
  core::TestOnly test_mode;
  AccountCredential credential;
  SmtpTimeouts timeouts;
  core::ProviderKind provider = core::ProviderKind::custom;
  SmtpTransport transport;  // clock, TLS settings and reply bounds (the defaults outside tests)
};

// Gives what the password store holds under a key, or nothing.
using PasswordLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The record the factory's sender works from: the account's own outgoing server, or the
// identity's own server with its user name and the password stored under "identity:" + its id
// (looked up with `password_lookup` when one is given; else left empty).
SmtpSenderRecord build_sender_record(const AccountConnection& account, const AccountCredential& credential,
                                     const store::Identity& identity, const core::TestOnly& test_mode,
                                     const std::optional<SmtpTimeouts>& timeouts, const PasswordLookup& password_lookup);

// The sender of this SMTP client: runs smtp_send with its record. An identity's own relay
// password is looked up when the send begins, on the blocking pool: the keyring may wait on its
// unlock prompt, which must hold up no I/O thread.
class SmtpClientSender final : public SmtpSender {
 public:
  explicit SmtpClientSender(SmtpSenderRecord record, PasswordLookup lookup = {}, std::string password_key = {})
      : record_(std::move(record)), lookup_(std::move(lookup)), password_key_(std::move(password_key)) {}
  asio::awaitable<std::expected<void, core::SendFailure>> send(std::string message, std::string envelope_from,
                                                               std::vector<std::string> recipients,
                                                               HandOver hand_over) override;
  // Puts the stored relay password into the record (once; nothing to do without a lookup).
  asio::awaitable<void> look_up_password();
  const SmtpSenderRecord& record() const { return record_; }

 private:
  SmtpSenderRecord record_;
  PasswordLookup lookup_;
  std::string password_key_;
};

class SmtpClientSenderFactory final : public SmtpSenderFactory {
 public:
  // `timeouts` absent: the defaults. `transport` is copied into every record (tests only change it).
  SmtpClientSenderFactory(core::TestOnly test_mode, std::optional<SmtpTimeouts> timeouts,
                          PasswordLookup password_lookup, SmtpTransport transport = {})
      : test_mode_(std::move(test_mode)),
        timeouts_(timeouts),
        password_lookup_(std::move(password_lookup)),
        transport_(std::move(transport)) {}

  std::unique_ptr<SmtpSender> build_send_request(const AccountConnection& account, const AccountCredential& credential,
                                                 const store::Identity& identity) const override;

 private:
  core::TestOnly test_mode_;
  std::optional<SmtpTimeouts> timeouts_;
  PasswordLookup password_lookup_;
  SmtpTransport transport_;
};

}  // namespace qm::smtp
