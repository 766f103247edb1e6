#pragma once
// The checks a draft goes through before it is sent: one run over one input record that the
// compose command fills (the draft, the conversation, the user's sent-mail statistics and the
// compose preferences). The run reads no database, file, clock or network, never fails, and
// answers its findings in a fixed order: recipients, replyAll, attachment, sensitive,
// unfinished, duplicate, then the quieted ones removed.
//
// Found card numbers, IBANs, keys and passwords exist only inside the run: findings carry
// their masked forms only, and nothing here logs or stores them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/address.hpp"

namespace qm::intel {

// The kinds of check, in this order; each has its name in JSON and in compose.json.
enum class SendCheckKind : std::uint8_t { attachment, replyAll, sensitive, recipients, unfinished, duplicate };

std::string_view send_check_kind_name(SendCheckKind kind);
// Exact names only (letter case counts); any other text is no kind.
std::optional<SendCheckKind> send_check_kind_from_name(std::string_view name);

struct RecentReply {
  std::string ownWords;
  bool inOutbox = false;  // a draft waiting in or failed from the outbox; false: sent in the last day
};

struct SendCheckInput {
  std::string subject;   // as typed
  std::string ownWords;  // the draft's own words (extract_own_text of its body)
  std::vector<core::Contact> to, cc, bcc;
  std::vector<core::Contact> answeredPeople;  // sender, then To and Cc of the message answered
  std::vector<RecentReply> recentReplies;
  std::unordered_set<std::string> ownAddresses;                   // lower-cased
  std::unordered_map<std::string, std::uint32_t> writtenTo;       // lower-cased address to messages sent
  std::map<std::string, std::vector<std::string>> writtenToByDomain;  // domain key to ascending addresses
  std::size_t attachmentCount = 0;
  std::set<SendCheckKind> checksOff;
  std::int64_t replyAllLimit = 0;
  std::unordered_map<std::string, std::set<SendCheckKind>> quiet;  // lower-cased address to quieted kinds
  bool isReply = false;
};

struct SendIssue {
  SendCheckKind check = SendCheckKind::attachment;
  std::string title;
  std::string detail;
  std::vector<std::string> recipients;  // lower-cased

  friend bool operator==(const SendIssue&, const SendIssue&) = default;
};

// The findings, in the run's order.
std::vector<SendIssue> check_before_send(const SendCheckInput& input);

// To, then Cc, then Bcc, lower-cased, without own addresses and repeats.
std::vector<std::string> new_recipients(const SendCheckInput& input);
// The To addresses, lower-cased, without own addresses (repeats kept); when none,
// new_recipients.
std::vector<std::string> issue_recipients(const SendCheckInput& input);
// The text after the last "@", lower-cased; nothing without "@" or with nothing after it.
std::optional<std::string> domain_of(std::string_view address);

// The recipients step: look-alike organisations and addresses, and first messages to an
// organisation where the user writes to someone else. At most one finding per recipient.
std::vector<SendIssue> check_recipients(const SendCheckInput& input);
// The sensitive-data step: up to five findings (cards, IBANs, Aadhaar numbers, PANs,
// passwords and keys), values masked.
std::vector<SendIssue> check_sensitive_data(const SendCheckInput& input);

// Whether the user has never written to `address`: false when its lower-cased form is in
// `known`; otherwise the opposite of `has_written_to(address)`, where nothing (the sent mail
// couldn't be read) counts as never written to.
bool is_never_written_recipient(std::string_view address, const std::unordered_set<std::string>& known,
                                const std::function<std::optional<bool>(std::string_view)>& has_written_to);

// The 34 domains of the large free mail services.
bool is_consumer_mail_domain(std::string_view registrable);

// Lower-cased letter and digit runs of at least two characters, as a set.
std::unordered_set<std::string> word_set(std::string_view text);

}  // namespace qm::intel
