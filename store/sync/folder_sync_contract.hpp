#pragma once
// The contract suites of FolderSyncStore and OutboxStore, written against the interfaces so
// that every implementation (the store's, and the in-memory fakes the sync engine's tests
// use) must pass the same cases. An implementation runs them by handing a harness factory to
//
//   INSTANTIATE_TEST_SUITE_P(Memory, FolderSyncContract, ::testing::Values(&make_memory_harness));
//   INSTANTIATE_TEST_SUITE_P(Memory, OutboxContract, ::testing::Values(&make_memory_outbox_harness));
//
// and linking the qm_store_sync_contract object library. The harness gives a fresh, empty
// world per test, plus the few seeding and probing steps the interfaces themselves don't
// offer (accounts, blocks, mutes, rules, local changes, what a row holds).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mail_rule.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "store/sync/outbox_store.hpp"

namespace qm::store::contract {

// What a message row holds, as far as the suites look.
struct MessageProbe {
  std::string threadID;
  bool isSeen = false;
  bool isFlagged = false;
  bool isAnswered = false;
  bool hasPendingFlags = false;
  std::optional<std::string> pendingAction;
  std::optional<std::int64_t> pendingSince;
  bool isBodyLoaded = false;
  bool bodyIncomplete = false;
  std::optional<std::string> bodyText;
};

struct ReminderProbe {
  std::string accountID;
  std::string subject;
  std::int64_t sentAt = 0;
  std::int64_t dueAt = 0;
  bool fired = false;
};

class Harness {
 public:
  virtual ~Harness() = default;
  virtual FolderSyncStore& sync() = 0;
  virtual OutboxStore& outbox() = 0;

  // Seeding.
  virtual void add_account(std::string_view id, std::string_view address) = 0;
  // A local seen/flagged change not yet on the server (sets the values and the pending mark).
  virtual void change_flags_locally(std::string_view message_id, bool seen, bool flagged) = 0;
  // A queued move or deletion, as a command writes it.
  virtual void queue_action(std::string_view message_id, std::string_view action, std::int64_t since_ms) = 0;
  virtual void block_sender(std::string_view address) = 0;
  virtual void mute_thread(std::string_view thread_id) = 0;
  virtual void add_rule(const core::MailRule& rule) = 0;
  virtual void set_message_id(std::string_view message_id, std::string_view header_message_id) = 0;
  virtual void fire_reminder(std::string_view header_message_id) = 0;
  // Makes the stored draft's payload unreadable (its state column unchanged).
  virtual void break_draft_payload(std::string_view draft_id) = 0;

  // Probing.
  virtual std::optional<MessageProbe> message(std::string_view message_id) = 0;
  // Every message id of the folder, ascending.
  virtual std::vector<std::string> message_ids(std::string_view folder_id) = 0;
  // The message ids stored as hits of exactly this search text, ascending.
  virtual std::vector<std::string> search_hits(std::string_view text) = 0;
  virtual std::optional<ReminderProbe> reminder(std::string_view header_message_id) = 0;
  // The stored state of a draft (also of one whose payload doesn't read), or nothing.
  virtual std::optional<std::string> draft_state(std::string_view draft_id) = 0;
  // The stored payload of a draft, or nothing.
  virtual std::optional<std::string> draft_payload(std::string_view draft_id) = 0;
  // Write transactions committed so far; nothing when the implementation has no such notion
  // (the suites then skip the checks on chunking).
  virtual std::optional<std::int64_t> write_transactions() = 0;
};

using HarnessFactory = std::function<std::unique_ptr<Harness>()>;

class FolderSyncContract : public ::testing::TestWithParam<HarnessFactory> {
 protected:
  void SetUp() override { h_ = GetParam()(); }
  Harness& h() { return *h_; }
  FolderSyncStore& s() { return h_->sync(); }

 private:
  std::unique_ptr<Harness> h_;
};

// Every OutboxContract case starts with accounts A (folders INBOX, Sent, and Drafts with
// UIDVALIDITY 41) and B (Drafts only), made through the harness and FolderSyncStore.
class OutboxContract : public ::testing::TestWithParam<HarnessFactory> {
 protected:
  void SetUp() override;
  Harness& h() { return *h_; }
  OutboxStore& o() { return h_->outbox(); }

 private:
  std::unique_ptr<Harness> h_;
};

}  // namespace qm::store::contract
