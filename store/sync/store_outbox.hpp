/*
 * Puts the outbox's database work behind the abstract OutboxStore, so the sending code depends on
 * that interface and not on the database. Calls cover a draft's life from saving and claiming
 * through hand-over to sent or deleted, plus the server copies of drafts, recorded sent mail and
 * reply reminders. Failures come back inside SyncStoreResult, so callers test the result before
 * using its value.
 */
#pragma once
// OutboxStore over one shared Store: what ApiCore hands the outbox sender. Every operation
// keeps the contract of store/sync/outbox_store.hpp; the object holds the store and nothing
// else.

#include <memory>

#include "store/db/store.hpp"
#include "store/sync/outbox_store.hpp"

namespace qm::store {

class StoreOutbox final : public OutboxStore {
 public:
  // Takes a share of the store, so the database object lives at least as long as this one.
  explicit StoreOutbox(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  SyncStoreResult<std::vector<core::Draft>> claim_due_drafts(core::Instant now, std::uint32_t claimer) override;
  // A default argument is chosen by the static type of the call, so this one and any default in
  // the base must stay the same. The empty map is a temporary that ends with the call, so no
  // reference to it may be kept.
  SyncStoreResult<std::vector<core::Draft>> fail_interrupted_sends(
      core::Instant now, std::uint32_t claimer, std::string_view message,
      const std::map<std::string, std::string, std::less<>>& messages = {}) override;
  // Two levels to test: the result says whether the call worked, the optional inside it whether
  // there is a time at all.
  SyncStoreResult<std::optional<core::Instant>> next_send_time() override;
  SyncStoreResult<std::uint64_t> pull_forward_queued(core::Instant to) override;
  SyncStoreResult<void> save_draft(const core::Draft& draft) override;
  SyncStoreResult<bool> save_draft_if_state(const core::Draft& draft, core::DraftState expected) override;
  SyncStoreResult<std::optional<core::Draft>> load_draft(std::string_view draft_id) override;
  // The returned copy can lack its folder; callers check identified() before they act on its UID
  // on the server.
  SyncStoreResult<std::optional<ServerDraftCopy>> delete_draft(std::string_view draft_id) override;
  SyncStoreResult<DeletedDraft> delete_sent_draft(std::string_view draft_id) override;
  SyncStoreResult<RecordedDraftCopy> set_server_draft_uid(const ServerDraftCopy& copy,
                                                          std::string_view draft_id) override;
  SyncStoreResult<std::vector<ServerDraftCopy>> own_server_drafts(std::string_view draft_id) override;
  SyncStoreResult<void> keep_draft_copy_removals(std::string_view draft_id,
                                                 const std::vector<ServerDraftCopy>& copies) override;
  SyncStoreResult<void> forget_draft_copy_removals(const std::vector<ServerDraftCopy>& copies) override;
  SyncStoreResult<std::vector<std::pair<std::string, ServerDraftCopy>>> draft_copy_removals(
      std::string_view account_id) override;
  SyncStoreResult<std::vector<Identity>> sending_identity(std::string_view account_id) override;
  SyncStoreResult<void> record_sent_copy(std::string_view account_id, const mime::MessageHeader& header,
                                         const mime::ParsedBody& body) override;
  SyncStoreResult<void> mark_replied(std::string_view thread_id) override;
  SyncStoreResult<bool> note_handed_over(std::string_view draft_id, core::Instant now,
                                         std::string_view message_id) override;
  SyncStoreResult<std::vector<LeftSentDraft>> left_sent_drafts() override;
  SyncStoreResult<bool> mark_sent(const core::Draft& draft, std::string_view message_id,
                                  core::Instant sent_at) override;
  SyncStoreResult<std::vector<InterruptedHandOver>> interrupted_hand_overs(core::Instant now,
                                                                          std::uint32_t claimer) override;
  SyncStoreResult<void> add_reply_reminder(std::string_view message_id, std::string_view account_id,
                                           std::string_view subject, core::Instant sent_at,
                                           core::Instant due_at) override;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace qm::store
