/*
 * Holds a bounded queue of timestamped entries under one mutex and prints it as a single line,
 * with times counted from the oldest entry still held, so they shift when older entries drop out.
 */
#include "imap/protocol_log.hpp"

namespace qm::imap {

void ProtocolLog::note(std::string_view label) { push(label, std::nullopt, clock_.now()); }

void ProtocolLog::push(std::string_view label, std::optional<std::string> text, runtime::Instant at) {
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(text), std::string(label), at});
  while (entries_.size() > kCapacity) entries_.pop_front();
}

std::string ProtocolLog::render() const {
  std::lock_guard lock(mu_);
  std::string out;
  if (entries_.empty()) return out;
  const auto oldest = entries_.front().at;
  for (const auto& e : entries_) {
    if (!out.empty()) out += ", ";
    out += log_entry_text(e, oldest);
  }
  return out;
}

std::vector<ProtocolLogEntry> ProtocolLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::string log_entry_text(const ProtocolLogEntry& e, runtime::Instant oldest) {
  std::string first = e.text ? e.label + " " + *e.text : e.label;
  // The time comes from the caller of push(), so an entry may be earlier than the front one; it
  // then counts as zero instead of printing a negative time.
  const auto elapsed = e.at < oldest ? runtime::Duration::zero() : e.at - oldest;
  // Adding 50 ms before cutting to tenths rounds half up: 1,950 ms prints +2.0s, 1,949 ms prints
  // +1.9s.
  const long long total = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 50;
  return first + " +" + std::to_string(total / 1000) + "." + std::to_string((total / 100) % 10) + "s";
}

std::string time_limit_text(runtime::Duration limit) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  const long long secs = ns / 1'000'000'000;
  const long long frac = ns % 1'000'000'000;
  // A fraction below 1 ms is dropped, so 30.0005 s prints "30 s"; 2.96 s prints "3.0 s".
  if (frac >= 1'000'000) {
    const long long tenths = (ns + 50'000'000) / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
  }
  return std::to_string(secs) + " s";
}

}  // namespace qm::imap
