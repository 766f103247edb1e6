#pragma once
// Application events: everything the back end tells the interface, sent on the ApiCore's
// broadcast channel and written to the page as one compact JSON object whose first key is
// "kind".
//
// Declared here for the kinds the command layer and the sync engine send. The kinds that only
// the shell sends with payloads of their own (reply reminders, update states, the morning
// brief) are added beside the code that sends them.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qm::api {

// An account's sync state as the engine keeps it.
struct SyncState {
  enum class Kind : std::uint8_t { idle, syncing, failed, needsSignIn };
  Kind kind = Kind::idle;
  std::string text;  // syncing: the step; failed and needsSignIn: the message; idle: empty

  static SyncState idle() { return {}; }
  static SyncState syncing(std::string step) { return {Kind::syncing, std::move(step)}; }
  static SyncState failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static SyncState needs_sign_in(std::string message) { return {Kind::needsSignIn, std::move(message)}; }
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// The engine's table of account states, in the engine's own order.
using AccountStates = std::vector<std::pair<std::string, SyncState>>;

namespace event {
struct Accounts {
  AccountStates states;
  friend bool operator==(const Accounts&, const Accounts&) = default;
};
struct MailboxChanged {
  std::string accountId;
  friend bool operator==(const MailboxChanged&, const MailboxChanged&) = default;
};
struct NewMail {
  std::string accountId;
  std::vector<std::string> messageIds;
  friend bool operator==(const NewMail&, const NewMail&) = default;
};
struct OutboxChanged {
  friend bool operator==(const OutboxChanged&, const OutboxChanged&) = default;
};
struct Sent {
  std::string draftId;
  friend bool operator==(const Sent&, const Sent&) = default;
};
struct SendWaiting {
  std::string draftId;
  std::string message;
  bool announce = false;
  friend bool operator==(const SendWaiting&, const SendWaiting&) = default;
};
struct SendFailed {
  std::string draftId;
  std::string message;
  friend bool operator==(const SendFailed&, const SendFailed&) = default;
};
struct ComposeMailto {
  std::string url;
  friend bool operator==(const ComposeMailto&, const ComposeMailto&) = default;
};
struct OpenThread {
  std::string threadId;
  friend bool operator==(const OpenThread&, const OpenThread&) = default;
};
struct InsightsChanged {
  std::vector<std::string> threadIds;
  friend bool operator==(const InsightsChanged&, const InsightsChanged&) = default;
};
struct IntelligenceChanged {
  friend bool operator==(const IntelligenceChanged&, const IntelligenceChanged&) = default;
};
}  // namespace event

// One event: exactly one of the kinds above.
struct AppEvent {
  using Kinds = std::variant<event::Accounts, event::MailboxChanged, event::NewMail, event::OutboxChanged, event::Sent,
                             event::SendWaiting, event::SendFailed, event::ComposeMailto, event::OpenThread,
                             event::InsightsChanged, event::IntelligenceChanged>;
  Kinds value;

  AppEvent() = default;
  template <class K>
    requires std::is_constructible_v<Kinds, K&&>
  AppEvent(K&& kind) : value(std::forward<K>(kind)) {}
  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

// {"kind":"idle"}, {"kind":"syncing","step":...}, {"kind":"failed","message":...},
// {"kind":"needsSignIn","message":...}.
std::string to_json(const SyncState& state);
// The event as the page receives it: "kind" first, then the kind's fields in their order.
std::string to_json(const AppEvent& event);

}  // namespace qm::api
