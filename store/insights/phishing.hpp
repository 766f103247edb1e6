#pragma once
// Phishing verdicts on message rows, and what the phishing check needs to know of the
// user's mail: the domains the user has written to, and whether a message's authentication
// results count (only when their checker is the account's trusted checker: the one host
// that checked at least four fifths of the account's recent received mail, from at least
// three sender domains).


#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/message_records.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

struct PhishingVerdict {
  std::vector<std::string> reasons;
  std::optional<std::string> impersonating;  // stored only with isPhishing
  bool isPhishing = false;

  friend bool operator==(const PhishingVerdict&, const PhishingVerdict&) = default;
};

// How many of the newest sent messages `written_to_domains` reads.
inline constexpr std::int64_t written_to_domains_window = 5000;

// The account's newest received messages with a checker that decide its trusted checker,
// and the fewest that can decide it.
inline constexpr std::int64_t trusted_checker_window = 200;
inline constexpr std::size_t trusted_checker_min_rows = 10;

// The result kept only when it needs no checker, or its checker is exactly (bytes) the
// trusted one; "-" as checker always drops it.
std::optional<core::AuthenticationResult> keep_if_checked_by(std::optional<core::AuthenticationResult> result,
                                                             const std::optional<std::string>& checked_by,
                                                             const std::optional<std::string>& trusted);

// The text after the last "@" lower-cased (full Unicode); nothing without "@".
std::optional<std::string> address_domain(std::string_view address);


// One write transaction (none for an empty list); a message whose classification the user
// corrected keeps its verdict, unless it never had one.
StoreResult<void> set_phishing_verdict(Store& store, std::span<const std::pair<std::string, PhishingVerdict>> verdicts);

// The lower-cased domains of the To and Cc recipients of the newest 5000 messages in sent
// folders sent from an own address (of messages with the same date, the later stored first);
// empty without own addresses. Read again only when the sent mail or the own addresses
// changed since the last call on this store; otherwise the last result is handed back.
StoreResult<std::set<std::string>> written_to_domains(Store& store);

// The account's trusted checker, if any.
StoreResult<std::optional<std::string>> trusted_checked_by(Store& store, std::string_view account_id);

// The message's authentication results when they count (a message without a checker keeps
// what it has).
StoreResult<std::optional<core::AuthenticationResult>> trusted_authentication(Store& store, const Message& message);

}  // namespace qm::store
