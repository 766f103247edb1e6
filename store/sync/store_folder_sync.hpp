/*
 * Declares the database-backed implementation of the sync engine's storage interface. Calls go
 * straight through to the shared Store and come back as a SyncStoreResult, which holds either the
 * value or a text saying what failed. Nothing is buffered in between, so a returned folder,
 * message or UID set is a snapshot that later calls don't update. The caller decides the order of
 * the steps and names the folder, account or messages again on each call.
 */
#pragma once
// FolderSyncStore over one shared Store: what ApiCore hands the sync engine. Every operation
// keeps the contract of store/sync/folder_sync_store.hpp; the object holds the store and
// nothing else.

#include <memory>

#include "store/db/store.hpp"
#include "store/sync/folder_sync_store.hpp"

namespace qm::store {

// Copying the object copies only the pointer, so copies work on one and the same store.
class StoreFolderSync final : public FolderSyncStore {
 public:
  // Takes a share in the store's ownership. The pointer must not be null, since the methods
  // dereference it without a check.
  explicit StoreFolderSync(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  SyncStoreResult<std::vector<Folder>> folders(std::string_view account_id) override;
  // An empty optional is a successful answer: the read worked and found no such folder. Callers
  // have to check the result first and the optional second.
  SyncStoreResult<std::optional<Folder>> folder(std::string_view folder_id) override;
  SyncStoreResult<std::vector<Folder>> upsert_folder(std::string_view account_id,
                                                     std::span<const ListedFolder> listed) override;
  SyncStoreResult<void> delete_folder(std::string_view folder_id) override;
  SyncStoreResult<void> reset_folder(std::string_view folder_id, std::uint32_t uid_validity) override;
  // For headers fetched in the course of syncing: they may raise the folder's highest UID. Hits of
  // a server search belong in save_searched_headers.
  SyncStoreResult<std::vector<std::string>> save_fetched_headers(const Folder& folder,
                                                                 std::span<const mime::MessageHeader> headers) override;
  SyncStoreResult<void> set_backfill_state(std::string_view folder_id, std::span<const mime::MessageHeader> headers,
                                           std::uint32_t server_count) override;
  SyncStoreResult<void> lower_backfill_mark(std::string_view folder_id, std::span<const mime::MessageHeader> headers,
                                            std::uint32_t asked_for) override;
  SyncStoreResult<void> mark_history_complete(std::string_view folder_id) override;
  SyncStoreResult<void> set_last_synced(std::string_view folder_id, core::Instant at) override;
  // The stored count limited to what 32 bits can hold, so a larger one is reported as 4294967295.
  SyncStoreResult<std::uint32_t> message_count(std::string_view folder_id) override;
  SyncStoreResult<std::optional<UidRange>> flag_refresh_range(std::string_view folder_id) override;
  SyncStoreResult<std::optional<UidRange>> newest_uid_range(std::string_view folder_id, std::uint32_t limit) override;
  SyncStoreResult<std::optional<UidRange>> uid_bounds(std::string_view folder_id) override;
  SyncStoreResult<std::vector<std::uint32_t>> uids_below_backfill_mark(std::string_view folder_id) override;
  // An empty list of UIDs gives an empty set without a database read.
  SyncStoreResult<UidSet> known_uids(std::string_view folder_id, std::span<const std::uint32_t> uids) override;
  SyncStoreResult<void> apply_server_flags(std::string_view folder_id, const ServerFlagMap& flags) override;
  // Range and list variants run the same removal with a different selection; the number returned
  // is the one that removal reports.
  SyncStoreResult<std::int64_t> delete_vanished_in_range(std::string_view folder_id, const UidSet& server_uids,
                                                         UidRange range) override;
  SyncStoreResult<std::int64_t> delete_vanished_among(std::string_view folder_id, const UidSet& server_uids,
                                                      std::span<const std::uint32_t> uids) override;
  SyncStoreResult<std::optional<SyncMessage>> message_for_sync(std::string_view message_id) override;
  SyncStoreResult<void> save_message_body(std::string_view message_id, const mime::ParsedBody& body) override;
  // Empty roles gives an empty result, so a caller that wants every folder role has to list them
  // all.
  SyncStoreResult<std::vector<SyncMessage>> messages_needing_bodies(std::string_view account_id,
                                                                    std::span<const FolderRole> roles,
                                                                    std::optional<core::Instant> earliest,
                                                                    std::uint32_t limit) override;
  SyncStoreResult<std::vector<PendingFlagPush>> pending_flag_changes(std::string_view account_id) override;
  SyncStoreResult<void> clear_pending_flags(std::span<const SyncMessage> pushed) override;
  SyncStoreResult<std::vector<SyncMessage>> due_pending_actions(std::string_view account_id,
                                                                core::Instant cut_off) override;
  SyncStoreResult<void> purge_settled_actions(std::string_view account_id, core::Instant cut_off) override;
  SyncStoreResult<void> revert_pending_actions(std::span<const std::string> message_ids) override;
  SyncStoreResult<void> delete_messages_by_id(std::span<const std::string> message_ids) override;
  // Takes no time parameter: the moment recorded is the store's wall clock at the call, so call it
  // when the hand-over happens, not later in a batch.
  SyncStoreResult<void> note_moves_handed_over(std::span<const std::string> message_ids,
                                               std::string_view target_folder_id) override;
  SyncStoreResult<std::map<std::string, HandedOverMove>> moves_handed_over(
      std::span<const std::string> message_ids) override;
  // All copies in the map are recorded under the one uid_validity, so copies from different
  // folders need separate calls.
  SyncStoreResult<void> note_move_copies(const std::map<std::string, std::uint32_t>& copies,
                                         std::uint32_t uid_validity) override;
  SyncStoreResult<std::int64_t> record_moves(std::span<const SyncMessage> carried_out,
                                             std::string_view destination_folder_id,
                                             const std::map<std::string, std::uint32_t>& new_uids) override;
  SyncStoreResult<UidSet> uids_with_pending_actions(std::string_view folder_id) override;
  SyncStoreResult<void> delete_local_up_to_uid(std::string_view folder_id, std::uint32_t uid) override;
  SyncStoreResult<void> save_server_search_hits(std::string_view search_text, std::span<const std::string> message_ids,
                                                core::Instant at) override;
  SyncStoreResult<bool> apply_rules_to_new_messages(std::span<const std::string> message_ids,
                                                    core::Instant at) override;
  // Saves like save_fetched_headers but leaves the folder's highest UID as it is.
  SyncStoreResult<std::vector<std::string>> save_searched_headers(
      const Folder& folder, std::span<const mime::MessageHeader> headers) override;

 private:
  // Shared ownership keeps the store alive for as long as this object exists, even when its other
  // owners have let go. It is set once in the constructor and not replaced afterwards.
  std::shared_ptr<Store> store_;
};

}  // namespace qm::store
