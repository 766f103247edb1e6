#pragma once
// The events the back end sends to the interface. Each is one compact JSON object whose first
// key "kind" names the kind, followed by the kind's fields in a fixed order; every field is
// always written, an absent one as null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::app {

struct SyncState {
  struct Idle {};
  struct Syncing { std::string step; };
  struct Failed { std::string message; };
  struct NeedsSignIn { std::string message; };
  std::variant<Idle, Syncing, Failed, NeedsSignIn> value;
};

struct UpdateState {
  enum class FailedStep { check, download, verify, install };
  enum class UnavailableReason { testOnly, noTray, notHere, notConfigured, store };
  struct Idle {};
  struct Checking {};
  struct UpToDate {};
  struct Downloading { std::string version; };
  struct Ready { std::string version; std::optional<std::string> notes; };
  struct Installing { std::string version; };
  struct Failed { FailedStep step; std::string detail; };
  struct Unavailable { UnavailableReason reason; };
  std::variant<Idle, Checking, UpToDate, Downloading, Ready, Installing, Failed, Unavailable> value;
};

struct Recipient {
  std::string name;
  std::string address;
};

struct MorningBriefCounts {
  std::uint32_t needsReply = 0, meetings = 0, deadlines = 0, waitingOn = 0, parcels = 0, trips = 0;
};

namespace event {
struct AccountState { std::string accountId; SyncState state; };
struct Accounts { std::vector<AccountState> states; };
struct MailboxChanged { std::string accountId; };
struct NewMail { std::string accountId; std::vector<std::string> messageIds; };
struct OutboxChanged {};
struct Sent { std::string draftId; };
struct SendWaiting { std::string draftId; std::string message; bool announce = false; };
struct SendFailed { std::string draftId; std::string message; };
struct ComposeMailto { std::string url; };
struct ReplyReminder {
  std::optional<std::string> threadId;
  std::string messageId;
  std::string accountId;
  std::string subject;
  std::optional<Recipient> recipient;
  std::int64_t sentAtMs = 0;
  bool automatic = false;
};
struct OpenThread { std::string threadId; };
struct NewMessage {};
struct OpenSettings {};
struct UpdateChanged { UpdateState state; };
struct AiDraft {
  std::string requestId;
  std::string subject;
  std::string body;
  bool finished = false;
  std::optional<std::string> error;
};
struct InsightsChanged { std::vector<std::string> threadIds; };
struct IntelligenceChanged {};
struct MorningBrief { std::string day; std::optional<std::string> written; MorningBriefCounts counts; };
struct OpenToday {};
struct ComposeShared { std::string shareId; };
struct QuitRequested {};
}  // namespace event

// The 20 kinds, in their fixed order.
struct AppEvent {
  std::variant<event::Accounts, event::MailboxChanged, event::NewMail, event::OutboxChanged, event::Sent,
               event::SendWaiting, event::SendFailed, event::ComposeMailto, event::ReplyReminder, event::OpenThread,
               event::NewMessage, event::OpenSettings, event::UpdateChanged, event::AiDraft, event::InsightsChanged,
               event::IntelligenceChanged, event::MorningBrief, event::OpenToday, event::ComposeShared,
               event::QuitRequested>
      value;
};

// The event as one compact JSON text, written straight into the output.
std::string app_event_json(const AppEvent& event);

}  // namespace qm::app
