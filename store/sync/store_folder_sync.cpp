/*
 * Adapts the store's mail functions to the interface the sync engine calls, one short method per
 * operation. Some operations go to a free function that takes the Store itself, while queries
 * written against a Connection are wrapped in store_->read. Failures leave as text: as_display
 * converts a whole store result, and the methods that must change the value too build the error
 * themselves from error().text(). No method relies on an earlier call having left something in the
 * object; whatever carries over from one call to the next is in the database.
 */
#include "store/sync/store_folder_sync.hpp"

#include <limits>

#include "store/mail/folder_queries.hpp"
#include "store/records/message.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/sync/folder_sync_writes.hpp"

namespace qm::store {

using folder_sync::as_display;

SyncStoreResult<std::vector<Folder>> StoreFolderSync::folders(std::string_view account_id) {
  // The namespace is spelled out because a plain folders(...) would find this member, which hides
  // the free function of the same name. The same holds wherever a store function and a method here
  // share a name.
  return as_display(qm::store::folders(*store_, account_id));
}

SyncStoreResult<std::optional<Folder>> StoreFolderSync::folder(std::string_view folder_id) {
  return as_display(qm::store::folder(*store_, folder_id));
}

SyncStoreResult<std::vector<Folder>> StoreFolderSync::upsert_folder(std::string_view account_id,
                                                                    std::span<const ListedFolder> listed) {
  // upsert_folders already answers in the interface's result type, so there is no store error left
  // to convert; save_headers below is the same.
  return folder_sync::upsert_folders(*store_, account_id, listed);
}

SyncStoreResult<void> StoreFolderSync::delete_folder(std::string_view folder_id) {
  return as_display(folder_sync::delete_folder(*store_, folder_id));
}

// The new UIDVALIDITY goes in with the reset because a UID has meaning only together with it:
// after a change, the same number may name another message.
SyncStoreResult<void> StoreFolderSync::reset_folder(std::string_view folder_id, std::uint32_t uid_validity) {
  return as_display(folder_sync::reset_folder(*store_, folder_id, uid_validity));
}

SyncStoreResult<std::vector<std::string>> StoreFolderSync::save_fetched_headers(
    const Folder& folder, std::span<const mime::MessageHeader> headers) {
  // The fetch and the search path share save_headers and differ in this last argument: headers
  // from a fetch may raise the folder's highest UID, search hits must not (see
  // save_searched_headers).
  return folder_sync::save_headers(*store_, folder, headers, folder_sync::HighestUid::raise);
}

SyncStoreResult<void> StoreFolderSync::set_backfill_state(std::string_view folder_id,
                                                          std::span<const mime::MessageHeader> headers,
                                                          std::uint32_t server_count) {
  return as_display(folder_sync::set_backfill_state(*store_, folder_id, headers, server_count));
}

SyncStoreResult<void> StoreFolderSync::lower_backfill_mark(std::string_view folder_id,
                                                           std::span<const mime::MessageHeader> headers,
                                                           std::uint32_t asked_for) {
  // The server may return fewer headers than were asked for, so the headers alone can't show how
  // large the request was; asked_for carries that number to the write.
  return as_display(folder_sync::lower_backfill_mark(*store_, folder_id, headers, asked_for));
}

SyncStoreResult<void> StoreFolderSync::mark_history_complete(std::string_view folder_id) {
  return as_display(folder_sync::mark_history_complete(*store_, folder_id));
}

SyncStoreResult<void> StoreFolderSync::set_last_synced(std::string_view folder_id, core::Instant at) {
  return as_display(folder_sync::set_last_synced(*store_, folder_id, at));
}

SyncStoreResult<std::uint32_t> StoreFolderSync::message_count(std::string_view folder_id) {
  auto count = qm::store::folder_message_count(*store_, folder_id);
  if (!count) return std::unexpected(count.error().text());
  // A plain cast would wrap: 5,000,000,000 rows would come out as 705,032,704. The clamp gives
  // 4,294,967,295 instead, and a negative count becomes 0.
  constexpr std::int64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*count, 0, cap));
}

SyncStoreResult<std::optional<UidRange>> StoreFolderSync::flag_refresh_range(std::string_view folder_id) {
  // The query needs a Connection, which read lends to the lambda. The captures are references,
  // which is enough because the result is complete before this method returns.
  return as_display(store_->read([&](Connection& c) { return folder_backfill_below(c, folder_id); }));
}

SyncStoreResult<std::optional<UidRange>> StoreFolderSync::newest_uid_range(std::string_view folder_id,
                                                                           std::uint32_t limit) {
  return as_display(store_->read([&](Connection& c) { return newest_folder_uids(c, folder_id, limit); }));
}

SyncStoreResult<std::optional<UidRange>> StoreFolderSync::uid_bounds(std::string_view folder_id) {
  return as_display(store_->read([&](Connection& c) { return folder_uid_bounds(c, folder_id); }));
}

SyncStoreResult<std::vector<std::uint32_t>> StoreFolderSync::uids_below_backfill_mark(std::string_view folder_id) {
  return as_display(store_->read([&](Connection& c) { return uids_below_backfill(c, folder_id); }));
}

SyncStoreResult<UidSet> StoreFolderSync::known_uids(std::string_view folder_id, std::span<const std::uint32_t> uids) {
  // With nothing asked there is nothing to find, so the answer is an empty set without a read, and
  // the query never has to deal with an empty list.
  if (uids.empty()) return UidSet{};
  return as_display(store_->read([&](Connection& c) { return folder_uids_in(c, folder_id, uids); }));
}

SyncStoreResult<void> StoreFolderSync::apply_server_flags(std::string_view folder_id, const ServerFlagMap& flags) {
  return as_display(folder_sync::apply_server_flags(*store_, folder_id, flags));
}

SyncStoreResult<std::int64_t> StoreFolderSync::delete_vanished_in_range(std::string_view folder_id,
                                                                        const UidSet& server_uids, UidRange range) {
  // Both delete_vanished methods end in remove_vanished_uids and differ only in the UidSelection
  // they build: here a range, below an explicit list.
  return as_display(qm::store::remove_vanished_uids(*store_, folder_id, UidSelection(range), server_uids));
}

SyncStoreResult<std::int64_t> StoreFolderSync::delete_vanished_among(std::string_view folder_id,
                                                                     const UidSet& server_uids,
                                                                     std::span<const std::uint32_t> uids) {
  // The selection gets a vector of its own, so the UIDs are copied out of the caller's span.
  return as_display(qm::store::remove_vanished_uids(*store_, 
      folder_id, UidSelection(std::vector<std::uint32_t>(uids.begin(), uids.end())), server_uids));
}

SyncStoreResult<std::optional<SyncMessage>> StoreFolderSync::message_for_sync(std::string_view message_id) {
  auto message = qm::store::message(*store_, message_id);
  if (!message) return std::unexpected(message.error().text());
  // Two layers are unwrapped here: the outer result says whether the read worked, the inner
  // optional whether the message exists. A missing message is a success with no value, not an
  // error.
  if (!*message) return std::nullopt;
  return message_into_sync_record(std::move(**message));
}

SyncStoreResult<void> StoreFolderSync::save_message_body(std::string_view message_id, const mime::ParsedBody& body) {
  return as_display(qm::store::save_message_body(*store_, message_id, body));
}

SyncStoreResult<std::vector<SyncMessage>> StoreFolderSync::messages_needing_bodies(
    std::string_view account_id, std::span<const FolderRole> roles, std::optional<core::Instant> earliest,
    std::uint32_t limit) {
  // No roles means no folder to look in, so the answer is an empty list, not the messages of all
  // folders.
  if (roles.empty()) return std::vector<SyncMessage>{};
  auto messages =
      store_->read([&](Connection& c) { return messages_without_body(c, account_id, roles, earliest, limit); });
  // as_display keeps the value type, but here each stored message still has to become a
  // SyncMessage, so the error is passed on by hand before the conversion loop.
  if (!messages) return std::unexpected(messages.error().text());
  std::vector<SyncMessage> out;
  out.reserve(messages->size());
  // Each message is moved into its record; the loaded list is not used again after this.
  for (auto& m : *messages) out.push_back(message_into_sync_record(std::move(m)));
  return out;
}

SyncStoreResult<std::vector<PendingFlagPush>> StoreFolderSync::pending_flag_changes(std::string_view account_id) {
  return as_display(store::pending_flag_changes(*store_, account_id));
}

SyncStoreResult<void> StoreFolderSync::clear_pending_flags(std::span<const SyncMessage> pushed) {
  return as_display(store::clear_pending_flags(*store_, pushed));
}

SyncStoreResult<std::vector<SyncMessage>> StoreFolderSync::due_pending_actions(std::string_view account_id,
                                                                               core::Instant cut_off) {
  // The cut-off is the caller's: this method reads no clock, so a caller can use one instant for
  // several calls, for example here and in purge_settled_actions.
  return as_display(store::due_pending_actions(*store_, account_id, cut_off));
}

SyncStoreResult<void> StoreFolderSync::purge_settled_actions(std::string_view account_id, core::Instant cut_off) {
  return as_display(store::purge_settled_actions(*store_, account_id, cut_off));
}

SyncStoreResult<void> StoreFolderSync::revert_pending_actions(std::span<const std::string> message_ids) {
  return as_display(store::revert_pending_actions(*store_, message_ids));
}

SyncStoreResult<void> StoreFolderSync::delete_messages_by_id(std::span<const std::string> message_ids) {
  return as_display(folder_sync::delete_messages_by_id(*store_, message_ids));
}

SyncStoreResult<std::int64_t> StoreFolderSync::record_moves(std::span<const SyncMessage> carried_out,
                                                            std::string_view destination_folder_id,
                                                            const std::map<std::string, std::uint32_t>& new_uids) {
  return as_display(store::record_moves(*store_, carried_out, destination_folder_id, new_uids));
}

SyncStoreResult<void> StoreFolderSync::note_moves_handed_over(std::span<const std::string> message_ids,
                                                              std::string_view target_folder_id) {
  // The time comes from the store's own clock, unlike in set_last_synced or
  // apply_rules_to_new_messages, where the caller supplies it.
  return as_display(store::note_moves_handed_over(*store_, message_ids, target_folder_id, store_->wall_now()));
}

SyncStoreResult<std::map<std::string, HandedOverMove>> StoreFolderSync::moves_handed_over(
    std::span<const std::string> message_ids) {
  return as_display(store::moves_handed_over(*store_, message_ids));
}

SyncStoreResult<void> StoreFolderSync::note_move_copies(const std::map<std::string, std::uint32_t>& copies,
                                                        std::uint32_t uid_validity) {
  // One UIDVALIDITY covers the whole map, so the copies of one call must all lie in the same
  // folder under the same UIDVALIDITY; without it the UIDs couldn't be trusted to name the same
  // messages later.
  return as_display(store::note_move_copies(*store_, copies, uid_validity));
}

SyncStoreResult<UidSet> StoreFolderSync::uids_with_pending_actions(std::string_view folder_id) {
  return as_display(store::uids_with_pending_actions(*store_, folder_id));
}

SyncStoreResult<void> StoreFolderSync::delete_local_up_to_uid(std::string_view folder_id, std::uint32_t uid) {
  return as_display(folder_sync::delete_local_up_to_uid(*store_, folder_id, uid));
}

SyncStoreResult<void> StoreFolderSync::save_server_search_hits(std::string_view search_text,
                                                               std::span<const std::string> message_ids,
                                                               core::Instant at) {
  return as_display(folder_sync::save_server_search_hits(*store_, search_text, message_ids, at));
}

SyncStoreResult<bool> StoreFolderSync::apply_rules_to_new_messages(std::span<const std::string> message_ids,
                                                                   core::Instant at) {
  return as_display(folder_sync::apply_rules_to_new_messages(*store_, message_ids, at));
}

SyncStoreResult<std::vector<std::string>> StoreFolderSync::save_searched_headers(
    const Folder& folder, std::span<const mime::MessageHeader> headers) {
  // Search hits can lie anywhere in the folder and say nothing about how far it has been fetched.
  // HighestUid::keep therefore leaves the folder's highest UID alone; with raise, one hit with a
  // high UID would count like a regular fetch up to that point.
  return folder_sync::save_headers(*store_, folder, headers, folder_sync::HighestUid::keep);
}

}  // namespace qm::store
