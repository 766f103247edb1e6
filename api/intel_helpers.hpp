#pragma once
// Small decisions the intelligence commands, the assistant tools, the new-mail notices and the
// remote-picture fetcher share: question keywords, deadline texts, address domains, counted
// texts and which addresses a picture may be fetched from.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "records/shared.hpp"
#include "core/time.hpp"

namespace qm::api {

// The keywords of a lower-cased question: runs of letters and digits of 3 characters or more
// that are not one of the 32 stop words, in order.
std::vector<std::string> question_keywords(std::string_view lower_cased_question);

// "Due today", "Due tomorrow" or "Due Mon 3 Mar", followed by ", HH:MM" unless the deadline
// is all day; dates and times in `zone` (English names whatever the locale).
std::string due_text(core::Instant now, core::Instant due, bool all_day, const date::time_zone* zone);

// The part after the last "@", lower-cased (full Unicode); nothing without an "@".
std::optional<std::string> address_domain(std::string_view address);

// For each count that is not 0: `one` for 1, `other` otherwise, with "%1$lld" and then "%lld"
// replaced by the count.
struct LabelledCount {
  std::uint32_t count = 0;
  records::PluralLabel label;
};
std::vector<std::string> count_texts(std::span<const LabelledCount> counts);

// Whether a remote picture may be fetched from `address`: outside test-only mode every public
// address (private, loopback, link-local, shared, benchmark, multicast and reserved ranges
// refused); in test-only mode only this computer (and 10.0.2.2 when the emulator host is
// allowed). An IPv4-mapped IPv6 address is judged as IPv4.
bool is_fetchable_address(bool test_only, bool emulator_host, const boost::asio::ip::address& address);

}  // namespace qm::api
