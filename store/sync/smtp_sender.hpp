#pragma once
// How the outbox reaches SMTP: a factory that turns an account, its credential and the chosen
// identity into a sender for one message, and the sender's one operation. Declared here beside
// OutboxStore so the outbox sender is written against interfaces only; the SMTP client (smtp/)
// implements them, and tests put fakes in their place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/presets.hpp"
#include "core/records.hpp"
#include "core/server_endpoint.hpp"
#include "runtime/asio.hpp"
#include "store/records/account.hpp"
#include "store/records/identity.hpp"

namespace qm::imap {
struct MailCredential;  // a password or a shared Microsoft token source (imap/provider.hpp)
}

namespace qm::store {

// What a sync worker and the connectors need of an account; copied from the stored account
// and its configuration. The password is not part of it.
struct AccountConnection {
  std::string id;
  std::string address;
  std::string username;
  core::ServerEndpoint imap;
  core::ServerEndpoint smtp;
  AuthMethod signIn = AuthMethod::password;
  core::ProviderKind provider = core::ProviderKind::custom;
  friend bool operator==(const AccountConnection&, const AccountConnection&) = default;
};

// The time limits of one SMTP session, in the order of the dialogue's steps.
struct SmtpTimeouts {
  std::chrono::seconds connect{30};
  std::chrono::seconds hello{30};
  std::chrono::seconds command{60};
  std::chrono::seconds data{600};
  std::chrono::seconds confirm{120};
  friend bool operator==(const SmtpTimeouts&, const SmtpTimeouts&) = default;
};

// Awaited once the server has accepted the sender and every recipient, just before DATA: from
// then on the server may take the message, so the outbox records the hand-over first.
using HandOver = std::function<asio::awaitable<void>()>;

// Sends one finished message. Built just before the send and dropped after it; it must
// outlive the awaited `send`.
class SmtpSender {
 public:
  virtual ~SmtpSender() = default;
  // Delivers `message` (the RFC 5322 bytes) from `envelope_from` to every recipient, or
  // reports why not: try again later, refused, or outcome unknown (the server may have taken
  // it). Every network wait is bounded by the sender's SmtpTimeouts; cancelling the awaiting
  // task ends the session. `hand_over` (when set) is awaited before DATA goes out; a failure
  // before it means the server never had the message.
  virtual asio::awaitable<std::expected<void, core::SendFailure>> send(std::string message, std::string envelope_from,
                                                                       std::vector<std::string> recipients,
                                                                       HandOver hand_over) = 0;
};

class SmtpSenderFactory {
 public:
  virtual ~SmtpSenderFactory() = default;
  // A sender for one message of `account` from `identity`. Synchronous, no network traffic,
  // never fails. Without an own server on the identity it uses the account's SMTP endpoint,
  // username, credential (a password copied, a token source shared) and provider. With one
  // (`identity.smtpOverride`) it uses that endpoint; the username is `identity.smtpUsername`
  // when present (even empty), else the identity's address; the password is the one stored
  // under "identity:" + the identity's id (empty when none); the provider counts as custom.
  virtual std::unique_ptr<SmtpSender> build_send_request(const AccountConnection& account,
                                                         const imap::MailCredential& credential,
                                                         const Identity& identity) const = 0;
};

}  // namespace qm::store
