#pragma once
// Which conversations the assistant and model features may use: one read over the messages of
// many threads that marks each as blocked, unscreened or cleared.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "store/db/change_generation.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The closed set of conditions `thread_guard_flags` accepts. Callers choose one;
// they never hand in SQL.
enum class GuardCondition : std::uint8_t {
  // A message detection has not decided yet, in Inbox, Archive or another ordinary folder.
  undecided_in_ordinary_folder,
  // A message of an ordinary folder that still waits for the phishing screen before its
  // conversation may go to a cloud model (`phishing_pending_condition`).
  phishing_unscreened,
};

// How a thread may be used by the assistant and model features.
enum class ThreadGuard : std::uint8_t {
  cleared = 0,     // nothing dangerous and the condition holds for no message
  blocked = 1,     // dangerous (phishing, spam, trash or junk, pending move, sign-in secret) or account not allowed
  unscreened = 2,  // not dangerous, but some message meets the condition
};

// What the guard remembers of the messages it has read: message id -> whether the message's
// text holds a sign-in secret (core::holds_sign_in_secret). Only messages whose body is stored
// are remembered, and each is read once for the memo's life. Safe for several threads.
// What is remembered holds only while the database is unchanged: a read that finds it changed
// since the last one (a message may have been replaced under its id) starts the memo afresh.
class SignInMemo {
 public:
  // Called first in a read whose findings the memo is to keep: the generation to hand to find
  // and remember.
  StoreResult<std::uint64_t> begin_read(Connection& c);
  // What is remembered of the message, for a read of the memo's current generation only.
  std::optional<bool> find(const std::string& message_id, std::uint64_t generation) const;
  // Remembered only from a read of the memo's current generation.
  void remember(const std::string& message_id, bool holds, std::uint64_t generation);
  // What is remembered of the message now, whatever the generation.
  std::optional<bool> find(const std::string& message_id) const;
  void clear();
  std::size_t size() const;

 private:
  ChangeGeneration changes_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, bool> holds_;
};

// For each listed thread that has messages: blocked when any message is dangerous or the
// thread's account is not in `allowed_accounts`, else unscreened when some message meets
// `condition`, else cleared. One read; ids are deduplicated and asked 500 at a time.
//
// Dangerous includes a sign-in secret in a message's text as core::holds_sign_in_secret judges
// it, wider than the stored code and link: every thread not blocked otherwise has its messages'
// subjects and texts read (those `memo` remembers are not read again; without a memo every
// message is read on every call), so no caller that sends mail off this computer can forget it.
StoreResult<std::map<std::string, ThreadGuard>> thread_guard_flags(Store& store, std::span<const std::string> thread_ids,
                                                                   const std::set<std::string>& allowed_accounts,
                                                                   GuardCondition condition,
                                                                   SignInMemo* memo = nullptr);

}  // namespace qm::store
