#pragma once
// Application events: everything the back end tells the interface, sent on the ApiCore's
// broadcast channel. Each is written to the page as one compact JSON object whose first key
// "kind" names the kind, followed by the kind's fields in a fixed order; every field is always
// written, an absent one as null.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/sync_state.hpp"

namespace qm::api {

struct UpdateState {
  enum class FailedStep { check, download, verify, install };
  enum class UnavailableReason { testOnly, noTray, notHere, notConfigured, store };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
  };
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Downloading {
    std::string version;
    friend bool operator==(const Downloading&, const Downloading&) = default;
  };
  struct Ready {
    std::string version;
    std::optional<std::string> notes;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Installing {
    std::string version;
    friend bool operator==(const Installing&, const Installing&) = default;
  };
  struct Failed {
    FailedStep step;
    std::string detail;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Unavailable {
    UnavailableReason reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Idle, Checking, UpToDate, Downloading, Ready, Installing, Failed, Unavailable> value;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct Recipient {
  std::string name;
  std::string address;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

struct MorningBriefCounts {
  std::uint32_t needsReply = 0, meetings = 0, deadlines = 0, waitingOn = 0, parcels = 0, trips = 0;
  friend bool operator==(const MorningBriefCounts&, const MorningBriefCounts&) = default;
};

namespace event {
struct AccountState {
  std::string accountId;
  SyncState state;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};
}  // namespace event

// The table of account states, in the engine's own order.
using AccountStates = std::vector<event::AccountState>;

namespace event {
// Defaulted comparison for every kind, so tests and the channel's users can compare events.
#define QM_EVENT_EQ(T) friend bool operator==(const T&, const T&) = default
struct Accounts {
  AccountStates states;
  QM_EVENT_EQ(Accounts);
};
struct MailboxChanged {
  std::string accountId;
  QM_EVENT_EQ(MailboxChanged);
};
struct NewMail {
  std::string accountId;
  std::vector<std::string> messageIds;
  QM_EVENT_EQ(NewMail);
};
struct OutboxChanged {
  QM_EVENT_EQ(OutboxChanged);
};
struct Sent {
  std::string draftId;
  QM_EVENT_EQ(Sent);
};
struct SendWaiting {
  std::string draftId;
  std::string message;
  bool announce = false;
  QM_EVENT_EQ(SendWaiting);
};
struct SendFailed {
  std::string draftId;
  std::string message;
  QM_EVENT_EQ(SendFailed);
};
struct ComposeMailto {
  std::string url;
  QM_EVENT_EQ(ComposeMailto);
};
struct ReplyReminder {
  std::optional<std::string> threadId;
  std::string messageId;
  std::string accountId;
  std::string subject;
  std::optional<Recipient> recipient;
  std::int64_t sentAtMs = 0;
  bool automatic = false;
  QM_EVENT_EQ(ReplyReminder);
};
struct OpenThread {
  std::string threadId;
  QM_EVENT_EQ(OpenThread);
};
struct NewMessage {
  QM_EVENT_EQ(NewMessage);
};
struct OpenSettings {
  QM_EVENT_EQ(OpenSettings);
};
struct UpdateChanged {
  UpdateState state;
  QM_EVENT_EQ(UpdateChanged);
};
struct AiDraft {
  std::string requestId;
  std::string subject;
  std::string body;
  bool finished = false;
  std::optional<std::string> error;
  QM_EVENT_EQ(AiDraft);
};
struct InsightsChanged {
  std::vector<std::string> threadIds;
  QM_EVENT_EQ(InsightsChanged);
};
struct IntelligenceChanged {
  QM_EVENT_EQ(IntelligenceChanged);
};
struct MorningBrief {
  std::string day;
  std::optional<std::string> written;
  MorningBriefCounts counts;
  QM_EVENT_EQ(MorningBrief);
};
struct OpenToday {
  QM_EVENT_EQ(OpenToday);
};
struct ComposeShared {
  std::string shareId;
  QM_EVENT_EQ(ComposeShared);
};
struct QuitRequested {
  QM_EVENT_EQ(QuitRequested);
};
#undef QM_EVENT_EQ
}  // namespace event

// One event: exactly one of the 20 kinds, in their fixed order.
struct AppEvent {
  using Kinds = std::variant<event::Accounts, event::MailboxChanged, event::NewMail, event::OutboxChanged, event::Sent,
                             event::SendWaiting, event::SendFailed, event::ComposeMailto, event::ReplyReminder,
                             event::OpenThread, event::NewMessage, event::OpenSettings, event::UpdateChanged,
                             event::AiDraft, event::InsightsChanged, event::IntelligenceChanged, event::MorningBrief,
                             event::OpenToday, event::ComposeShared, event::QuitRequested>;
  Kinds value;

  AppEvent() = default;
  template <class K>
    requires std::is_constructible_v<Kinds, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, AppEvent>)
  AppEvent(K&& kind) : value(std::forward<K>(kind)) {}
  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

// {"kind":"idle"}, {"kind":"syncing","step":...}, {"kind":"failed","message":...},
// {"kind":"needsSignIn","message":...}.
std::string to_json(const SyncState& state);
// The event as the page receives it: one compact JSON text, "kind" first, then the kind's
// fields in their order.
std::string to_json(const AppEvent& event);

}  // namespace qm::api
