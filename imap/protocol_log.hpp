#pragma once
// The diagnostics log of one IMAP client: the last 40 commands and events, oldest first.
//
// Entries hold a label (a command keyword such as "LOGIN", or an event such as "reconnecting")
// and at most a short detail; never a command's arguments, so a password or token can never
// reach it. Shared by the client and its folder watcher; every operation takes the log's own
// lock for its duration only.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace qm::imap {

struct ProtocolLogEntry {
  std::optional<std::string> text;
  std::string label;
  runtime::Instant at;
};

class ProtocolLog {
 public:
  static constexpr std::size_t kCapacity = 40;
  explicit ProtocolLog(runtime::Clock& clock = runtime::system_clock()) : clock_(clock) {}

  // protocol_log_note: an entry with `label`, no text, now.
  void note(std::string_view label);
  // protocol_log_push: appends and drops from the front down to 40 entries.
  void push(std::string_view label, std::optional<std::string> text, runtime::Instant at);
  // The whole log as one line: each entry's log_entry_text, joined with ", ".
  std::string render() const;
  std::vector<ProtocolLogEntry> entries() const;
  runtime::Clock& clock() const { return clock_; }

 private:
  runtime::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<ProtocolLogEntry> entries_;
};

// "label [text] +S.Ts": the entry with its time since `oldest`, rounded half up to tenths.
std::string log_entry_text(const ProtocolLogEntry& e, runtime::Instant oldest);
// The detail of the time-out note: "30 s", "2.5 s".
std::string time_limit_text(runtime::Duration limit);

}  // namespace qm::imap
