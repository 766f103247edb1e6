/*
 * Turns the current row of a stepped statement into a record; stepping and looping stay with the
 * caller. Each reader fetches its columns one by one, returns the first error, and builds the
 * result from values that were all read. Apart from read_subscription_row, which looks columns up
 * by name, the readers go by position, so a query's select list and its reader must change
 * together. Optional reads let NULL through, either kept as absent or replaced by a default.
 */
#include "store/records/row_records.hpp"

#include "core/json_record.hpp"
#include "store/db/row_values.hpp"

namespace qm::store {

// Column 0 is the name and may be NULL; column 1 is the address and is required.
StoreResult<core::Contact> read_contact_suggestion_row(const Statement& st) {
  auto name = read_optional_text(st, 0);
  if (!name) return std::unexpected(std::move(name.error()));
  auto address = read_text(st, 1);
  if (!address) return std::unexpected(std::move(address.error()));
  // The query knows no display name other than the address itself.
  std::string shown = *name ? std::move(**name) : *address;
  // The address can be moved here because the fallback name above took a copy of it.
  return core::Contact{std::move(shown), std::move(*address)};
}

// Columns are found by name, so the query may order them freely but must keep these exact aliases.
StoreResult<SubscriptionRow> read_subscription_row(const Statement& st) {
  SubscriptionRow row;
  auto key = read_named(st, "subscriptionKey", read_text);
  if (!key) return std::unexpected(std::move(key.error()));
  auto account = read_named(st, "accountID", read_text);
  if (!account) return std::unexpected(std::move(account.error()));
  auto from_name = read_named(st, "fromName", read_text);
  if (!from_name) return std::unexpected(std::move(from_name.error()));
  auto from_address = read_named(st, "fromAddress", read_text);
  if (!from_address) return std::unexpected(std::move(from_address.error()));
  auto total = read_named(st, "total", read_int64);
  if (!total) return std::unexpected(std::move(total.error()));
  auto last = read_named(st, "last", read_optional_instant);
  if (!last) return std::unexpected(std::move(last.error()));
  auto unsubscribe_text = read_named(st, "unsubscribe", read_optional_text);
  if (!unsubscribe_text) return std::unexpected(std::move(unsubscribe_text.error()));
  auto unsubscribed_at = read_named(st, "unsubscribedAt", read_optional_instant);
  if (!unsubscribed_at) return std::unexpected(std::move(unsubscribed_at.error()));

  row.subscriptionKey = std::move(*key);
  row.accountID = std::move(*account);
  row.fromName = std::move(*from_name);
  row.fromAddress = std::move(*from_address);
  // A negative total is raised to 0, so -3 reads as 0.
  row.total = *total < 0 ? 0 : *total;
  // A NULL time becomes the default Instant, and callers can't tell the two apart afterwards;
  // unsubscribedAt below keeps its absence.
  row.last = last->value_or(core::Instant{});
  if (*unsubscribe_text) {
    // An offer that does not read is no offer; the rest of the row stands.
    auto info = core::json::read_json<core::UnsubscribeInfo>(**unsubscribe_text);
    if (info) row.unsubscribe = std::move(*info);
  }
  row.unsubscribedAt = *unsubscribed_at;
  return row;
}

// Expects id, folder, folder name, uid, seen, flagged in that order. The three texts are alike in
// type, so swapping two of them in the query would go unnoticed by the compiler.
StoreResult<PendingFlagChange> read_pending_flag_change_row(const Statement& st) {
  auto id = read_text(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto folder = read_text(st, 1);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto folder_name = read_text(st, 2);
  if (!folder_name) return std::unexpected(std::move(folder_name.error()));
  auto uid = read_int64(st, 3);
  if (!uid) return std::unexpected(std::move(uid.error()));
  auto seen = read_bool(st, 4);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto flagged = read_bool(st, 5);
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  // The uid is read as 64 bits and narrowed to the record's 32 here.
  return PendingFlagChange{std::move(*id), std::move(*folder), std::move(*folder_name), narrow_u32(*uid), *seen,
                           *flagged};
}

// A NULL action is kept as absent rather than turned into empty text, so the two remain distinct.
StoreResult<PendingActionRow> read_pending_action_row(const Statement& st) {
  auto id = read_text(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto account = read_text(st, 1);
  if (!account) return std::unexpected(std::move(account.error()));
  auto action = read_optional_text(st, 2);
  if (!action) return std::unexpected(std::move(action.error()));
  return PendingActionRow{std::move(*id), std::move(*account), std::move(*action)};
}

// NULL is treated differently by column: the category falls back to "primary" and the user
// categories to "", while the decision stays absent so that "none made" can be seen.
StoreResult<SenderMessageRow> read_sender_message_row(const Statement& st) {
  auto id = read_text(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto category = read_optional_text(st, 1);
  if (!category) return std::unexpected(std::move(category.error()));
  auto user_categories = read_optional_text(st, 2);
  if (!user_categories) return std::unexpected(std::move(user_categories.error()));
  auto decision = read_optional_text(st, 3);
  if (!decision) return std::unexpected(std::move(decision.error()));
  return SenderMessageRow{std::move(*id), category->value_or("primary"), user_categories->value_or(""),
                          std::move(*decision)};
}

// The sent time is handed on as the raw integer of column 3, not as an Instant, so its unit is
// whatever the query selects.
StoreResult<DueReplyReminder> read_due_reply_reminder_row(const Statement& st) {
  auto message_id = read_text(st, 0);
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  auto account = read_text(st, 1);
  if (!account) return std::unexpected(std::move(account.error()));
  auto subject = read_text(st, 2);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto sent_at = read_int64(st, 3);
  if (!sent_at) return std::unexpected(std::move(sent_at.error()));
  auto automatic = read_bool(st, 4);
  if (!automatic) return std::unexpected(std::move(automatic.error()));
  return DueReplyReminder{std::move(*message_id), std::move(*account), std::move(*subject), *sent_at, *automatic};
}

// Both integers may be NULL independently, and each absence reaches the caller.
StoreResult<PinnedThreadRow> read_pinned_thread_row(const Statement& st) {
  auto thread = read_text(st, 0);
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto pinned = read_optional_int64(st, 1);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto resurfaced = read_optional_int64(st, 2);
  if (!resurfaced) return std::unexpected(std::move(resurfaced.error()));
  return PinnedThreadRow{std::move(*thread), *pinned, *resurfaced};
}

// Keeps the uid at 64 bits, unlike read_uid_row, which reads it as 32.
StoreResult<AccountUid> read_account_uid_row(const Statement& st) {
  auto account = read_text(st, 0);
  if (!account) return std::unexpected(std::move(account.error()));
  auto uid = read_int64(st, 1);
  if (!uid) return std::unexpected(std::move(uid.error()));
  return AccountUid{std::move(*account), *uid};
}

StoreResult<std::uint32_t> read_uid_row(const Statement& st) {
  auto uid = st.column_u32(0);
  // column_u32 reports an error of the statement layer, so it is wrapped in a StoreError; errors
  // from read_text and its kin are passed on as they come.
  if (!uid) return std::unexpected(StoreError(std::move(uid.error())));
  return *uid;
}

StoreResult<std::pair<std::string, std::string>> read_text_pair_row(const Statement& st) {
  auto first = read_text(st, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = read_text(st, 1);
  if (!second) return std::unexpected(std::move(second.error()));
  return std::pair{std::move(*first), std::move(*second)};
}

// The texts keep the order of the select list; nothing else tells them apart.
StoreResult<std::tuple<std::string, std::string, std::string>> read_text_triple_row(const Statement& st) {
  auto first = read_text(st, 0);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = read_text(st, 1);
  if (!second) return std::unexpected(std::move(second.error()));
  auto third = read_text(st, 2);
  if (!third) return std::unexpected(std::move(third.error()));
  return std::tuple{std::move(*first), std::move(*second), std::move(*third)};
}

// Reads a row whose column types aren't known beforehand, labelling values by position. The names
// set how many columns are read: two names over three columns leave the third out, and two names
// over one column fail at index 1 with no partial row.
StoreResult<SalvagedRow> read_salvaged_row(const Statement& st, std::span<const std::string> names) {
  SalvagedRow row;
  row.values.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int column = static_cast<int>(i);
    // Must come before column_type, since SQLite leaves the result for an index out of range
    // undefined.
    if (column >= st.column_count())
      return std::unexpected(
          StoreError(SqliteError{SQLITE_RANGE, SQLITE_RANGE, "Invalid column index: " + std::to_string(column)}));
    SalvagedValue value;
    // Follows the type of the stored value, not the declared type of the column, so one column may
    // give different kinds from row to row. The type is asked for before the value is fetched,
    // because a conversion in SQLite can make a later answer meaningless.
    switch (st.column_type(column)) {
      case SQLITE_INTEGER: {
        auto n = read_int64(st, column);
        if (!n) return std::unexpected(std::move(n.error()));
        value = *n;
        break;
      }
      case SQLITE_FLOAT: {
        auto x = st.column_double(column);
        if (!x) return std::unexpected(StoreError(std::move(x.error())));
        value = *x;
        break;
      }
      case SQLITE_TEXT: {
        auto text = read_text(st, column);
        if (!text) return std::unexpected(std::move(text.error()));
        value = std::move(*text);
        break;
      }
      case SQLITE_BLOB: {
        auto bytes = st.column_optional_blob(column);
        if (!bytes) return std::unexpected(StoreError(std::move(bytes.error())));
        value = std::move(**bytes);
        break;
      }
      default:  // NULL
        // The value keeps its default state, so a NULL still gets an entry under its name and the
        // positions stay aligned with names.
        break;
    }
    row.values.emplace_back(names[i], std::move(value));
  }
  return row;
}

}  // namespace qm::store
