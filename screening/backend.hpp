#pragma once
// AssistantBackend: how the tool executor of the assistant server reaches the user's mail,
// and the records that cross it. The command side implements it over the ApiCore; the
// server only awaits its operations inside a connection's task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/address.hpp"
#include "core/time.hpp"
#include "runtime/asio.hpp"

namespace qm::mcp {

// The failure of one operation. A message is answered word for word; without one the
// executor answers its general failure text.
struct BackendError {
  std::optional<std::string> message;
  friend bool operator==(const BackendError&, const BackendError&) = default;
};

template <class T>
using BackendResult = std::expected<T, BackendError>;

// The general failure text, for an error without a message.
inline constexpr std::string_view general_failure_text = "Quillmarch couldn't do that.";

struct AssistantAccount {
  std::string id;
  std::string name;
  std::string address;
  friend bool operator==(const AssistantAccount&, const AssistantAccount&) = default;
};

struct AssistantMessage {
  core::Contact from;
  std::vector<core::Contact> to;
  std::vector<core::Contact> cc;
  std::string body;     // plain text
  std::string snippet;
  std::vector<std::string> attachments;  // names of the attachments that are not inline
  core::Instant date;
  bool is_from_me = false;
  bool is_draft = false;  // every result built from the conversation skips it
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct AssistantConversation {
  std::optional<core::Instant> waiting_since;
  std::string thread_id;
  std::string account_id;
  std::string subject;
  std::vector<AssistantMessage> messages;  // oldest first
  core::Instant date;                      // of the newest message
  bool unread = false;
  bool has_attachments = false;
  friend bool operator==(const AssistantConversation&, const AssistantConversation&) = default;
};

struct SearchOutcome {
  std::vector<AssistantConversation> conversations;  // at most the asked limit
  std::uint64_t still_checking = 0;                  // further matches whose screening has not finished
  friend bool operator==(const SearchOutcome&, const SearchOutcome&) = default;
};

struct TodayRow {
  std::string title;
  std::string detail;
  std::string thread_id;
  friend bool operator==(const TodayRow&, const TodayRow&) = default;
};

struct TodaySection {
  std::string title;
  std::vector<TodayRow> rows;  // the first six
  std::uint64_t total = 0;     // items before the cut
  friend bool operator==(const TodaySection&, const TodaySection&) = default;
};

struct TodayTripItem {
  std::string title;
  std::string when;
  std::string thread_id;
  friend bool operator==(const TodayTripItem&, const TodayTripItem&) = default;
};

struct TodayTrip {
  std::string title;
  std::string date;  // written for reading
  std::vector<TodayTripItem> items;
  friend bool operator==(const TodayTrip&, const TodayTrip&) = default;
};

struct AssistantToday {
  std::vector<TodaySection> sections;
  std::vector<TodayTrip> trips;
  std::vector<std::string> summary;
  friend bool operator==(const AssistantToday&, const AssistantToday&) = default;
};

struct AssistantDeadline {
  std::optional<core::Instant> due;
  std::string title;
  std::string when;  // written for reading
  std::string thread_id;
  friend bool operator==(const AssistantDeadline&, const AssistantDeadline&) = default;
};

// A draft as the assistant asked for it; addresses exactly as given (checked by save_draft).
struct DraftRequest {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body;
  std::optional<std::string> reply_to_thread_id;
  std::optional<std::string> account_id;
  friend bool operator==(const DraftRequest&, const DraftRequest&) = default;
};

struct SavedDraft {
  std::string saved_for;   // the address of the identity the draft is written from
  bool in_drafts = false;  // a copy reached the account's Drafts folder on the server
  friend bool operator==(const SavedDraft&, const SavedDraft&) = default;
};

// The seven operations, in slot order. Counts are at least 1, already clamped by the
// executor. A light handle: it holds nothing that needs cleaning up.
class AssistantBackend {
 public:
  virtual ~AssistantBackend() = default;
  // The accounts assistants may see, at once; any failure gives an empty list.
  virtual std::vector<AssistantAccount> list_accounts() = 0;
  virtual asio::awaitable<BackendResult<SearchOutcome>> search_mail(std::string query,
                                                                    std::optional<std::string> account_id,
                                                                    std::uint64_t limit) = 0;
  virtual asio::awaitable<BackendResult<AssistantConversation>> read_conversation(std::string thread_id) = 0;
  virtual asio::awaitable<BackendResult<AssistantToday>> get_today() = 0;
  virtual asio::awaitable<BackendResult<std::vector<AssistantConversation>>> list_waiting_on(std::uint64_t limit) = 0;
  virtual asio::awaitable<BackendResult<std::vector<AssistantDeadline>>> list_deadlines(std::uint64_t days) = 0;
  // `client` is the calling assistant's client label.
  virtual asio::awaitable<BackendResult<SavedDraft>> save_draft(DraftRequest request, std::string client) = 0;
};

}  // namespace qm::mcp
