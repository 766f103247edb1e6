#pragma once
// The store operations behind FolderSyncStore that no other store file offers: the folder
// list, the fetched-header batches with the folder's UID marks, server flags, deletions,
// search hits and new-mail rules. Each takes the store and runs its own transactions, as the
// interface's comment on the operation of the same name says (store/sync/folder_sync_store.hpp);
// they live in their own namespace so they never clash with the store's own operations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "mime/header.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/records/folder.hpp"
#include "store/db/store.hpp"
#include "store/sync/folder_sync_store.hpp"

namespace qm::store::folder_sync {

// Headers per write transaction when storing fetched headers.
inline constexpr std::size_t headers_per_transaction = 100;
// Server flag entries per write transaction.
inline constexpr std::size_t flags_per_transaction = 500;

// The display text of a store failure, the interface's error form.
template <class T>
SyncStoreResult<T> as_display(StoreResult<T>&& result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

SyncStoreResult<std::vector<Folder>> upsert_folders(Store& store, std::string_view account_id,
                                                    std::span<const ListedFolder> listed);
StoreResult<void> delete_folder(Store& store, std::string_view folder_id);
StoreResult<void> reset_folder(Store& store, std::string_view folder_id, std::uint32_t uid_validity);

// What happens to the folder's highestUID after the headers are stored.
enum class HighestUid : std::uint8_t { raise, keep };
// save_fetched_headers (raise) and save_searched_headers (keep).
SyncStoreResult<std::vector<std::string>> save_headers(Store& store, const Folder& folder,
                                                       std::span<const mime::MessageHeader> headers,
                                                       HighestUid highest);
// save_headers(raise) of one batch inside the caller's write transaction, for a first load
// that stores the batch's bodies in the same transaction: the same rows, the same refusals in
// the same words (the caller rolls the transaction back on any error), the new messages in the
// order they were stored. With FullTextRows::left_to_body_save the caller writes their
// full-text rows (insert_fetched_batch).
// `bodies` and `batch` as insert_fetched_batch takes them.
SyncStoreResult<std::vector<InsertedMessage>> save_headers_in(Connection& c, const Folder& folder,
                                                              std::span<const mime::MessageHeader> headers,
                                                              FullTextRows rows,
                                                              std::span<const BodyToSave> bodies = {},
                                                              BodyBatch* batch = nullptr);

StoreResult<void> set_backfill_state(Store& store, std::string_view folder_id,
                                     std::span<const mime::MessageHeader> headers, std::uint32_t server_count);
StoreResult<void> lower_backfill_mark(Store& store, std::string_view folder_id,
                                      std::span<const mime::MessageHeader> headers, std::uint32_t asked_for);
StoreResult<void> mark_history_complete(Store& store, std::string_view folder_id);
StoreResult<void> set_last_synced(Store& store, std::string_view folder_id, core::Instant at);
StoreResult<void> apply_server_flags(Store& store, std::string_view folder_id, const ServerFlagMap& flags);
StoreResult<void> delete_messages_by_id(Store& store, std::span<const std::string> message_ids);
StoreResult<void> delete_local_up_to_uid(Store& store, std::string_view folder_id, std::uint32_t uid);
StoreResult<void> save_server_search_hits(Store& store, std::string_view search_text,
                                          std::span<const std::string> message_ids, core::Instant at);
StoreResult<bool> apply_rules_to_new_messages(Store& store, std::span<const std::string> message_ids,
                                              core::Instant at);

}  // namespace qm::store::folder_sync
