/*
 * Writes and reads draft records: one `draft` row holds the serialised payload and the columns
 * queried on, and attachment bytes lie in rows of their own. Full saves stamp the record,
 * serialise it and end in write_draft_rows, with the conditional ones checking the stored state
 * first inside the same store.write callback. Reading goes the other way: the payload is
 * deserialised, and load_draft_attachment_data adds the bytes when they are wanted. The place of a
 * draft's server copy lives inside the payload, so the SQL that rewrites a payload carries it over
 * from the old one. Copies to be removed later wait in `draftCopyRemoval`, apart from the draft
 * row.
 */
#include "store/accounts/draft_store.hpp"

#include <map>
#include <set>
#include <utility>

#include "store/accounts/draft_payload.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::sql;

// Must run before serialize(), so that the payload carries the same time and sizes as the record
// whose fields are bound to the columns.
void stamp(core::Draft& draft) {
  draft.updatedAt = core::now();
  // An attachment without bytes keeps the size it has. Drafts are often loaded without their
  // bytes, and counting those would turn a stored size of 5000 into 0.
  for (auto& attachment : draft.attachments)
    if (!attachment.data.empty()) attachment.size = attachment.data.size();
}

// Copies the whole record, attachment bytes included; the overloads taking an rvalue stamp in
// place instead.
core::Draft stamped(const core::Draft& draft) {
  core::Draft copy = draft;
  stamp(copy);
  return copy;
}

// Reads column 0, so a query used with it must select `payload` first. A failed column read, a
// NULL and a text that doesn't deserialize all come out as nothing, not as an error.
std::optional<core::Draft> read_payload(const Statement& st) {
  auto payload = st.column_optional_text(0);
  if (!payload || !*payload) return std::nullopt;
  auto draft = core::Draft::deserialize(**payload);
  if (!draft) return std::nullopt;
  return std::move(*draft);
}

}  // namespace

// The columns are bound from `draft` and the JSON from `payload`, so the caller must pass the
// serialisation of this same record or the two will disagree. Several statements run one after
// another here, which is why the caller's transaction is needed to make them one change.
StoreResult<void> write_draft_rows(Connection& c, const core::Draft& draft, std::string_view payload) {
  // On a conflict `draft.payload` is the old row's value and `excluded.payload` the new one. A
  // recorded server UID wins over the incoming one: with 42 stored and 50 or none in the new
  // payload, 42 stays. Its account, folder and UIDVALIDITY are taken along with it, because a UID
  // paired with another folder would name another message; parts the old payload lacks become JSON
  // null, which json_extract reads back as NULL. With no UID stored, the new payload goes in
  // unchanged.
  auto upsert = c.prepare_cached(
      "INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET accountID = excluded.accountID, state = excluded.state, "
      "sendAt = excluded.sendAt, updatedAt = excluded.updatedAt, payload = CASE WHEN "
      "json_extract(draft.payload, '$.serverDraftUid') IS NULL THEN excluded.payload ELSE "
      "json_set(excluded.payload, '$.serverDraftUid', json_extract(draft.payload, '$.serverDraftUid'), "
      "'$.serverDraftAccountId', json_extract(draft.payload, '$.serverDraftAccountId'), "
      "'$.serverDraftFolderId', json_extract(draft.payload, '$.serverDraftFolderId'), "
      "'$.serverDraftUidValidity', json_extract(draft.payload, '$.serverDraftUidValidity')) END, "
      // What the row says of a message the server took belongs to the record it was marked
      // with (see mark_sent); a record written again says nothing of one.
      "sentMessageID = NULL, sentAt = NULL");
  if (!upsert) return std::unexpected(StoreError(upsert.error()));
  if (auto bound = upsert->bind_all(draft.id, draft.accountId, core::draft_state_name(draft.state), draft.sendAt,
                                    draft.updatedAt, payload);
      !bound)
    return std::unexpected(StoreError(bound.error()));
  if (auto ran = sql(upsert->run()); !ran) return ran;

  // The ids that already have a row decide both what to delete and what to insert. With rows {a,
  // b} and attachments b and c listed, a is deleted, b is left alone and c is inserted if it has
  // bytes.
  std::set<std::string> stored;
  {
    // The statement lives in a block of its own, so its handle is gone before the deletes and
    // inserts on the same table begin.
    auto ids = c.prepare_cached("SELECT id FROM draftAttachment WHERE draftID = ?");
    if (!ids) return std::unexpected(StoreError(ids.error()));
    if (auto bound = ids->bind(1, draft.id); !bound) return std::unexpected(StoreError(bound.error()));
    for (;;) {
      auto more = ids->step();
      if (!more) return std::unexpected(StoreError(more.error()));
      if (!*more) break;
      auto id = ids->column_text(0);
      if (!id) return std::unexpected(StoreError(id.error()));
      stored.insert(std::move(*id));
    }
  }
  // Built from the ids alone, whether or not the attachments carry bytes: a draft loaded without
  // bytes and saved again must not lose its stored files.
  std::set<std::string> listed;
  for (const auto& attachment : draft.attachments) listed.insert(attachment.id);
  for (const auto& id : stored) {
    if (listed.contains(id)) continue;
    auto remove = c.prepare_cached("DELETE FROM draftAttachment WHERE draftID = ? AND id = ?");
    if (!remove) return std::unexpected(StoreError(remove.error()));
    if (auto bound = remove->bind_all(draft.id, id); !bound) return std::unexpected(StoreError(bound.error()));
    if (auto ran = sql(remove->run()); !ran) return ran;
  }
  for (const auto& attachment : draft.attachments) {
    // A stored id is skipped even when the record carries bytes for it, so changed content under
    // an old id is not written; new content needs a new id. An attachment without bytes and
    // without a row stays listed in the payload only.
    if (stored.contains(attachment.id) || attachment.data.empty()) continue;
    // The row is made with zeros of the right length and the bytes are written into it in
    // place: bound as a value, a large file would be copied twice more on its way in.
    auto insert = c.prepare_cached("INSERT INTO draftAttachment (draftID, id, data) VALUES (?, ?, zeroblob(?))");
    if (!insert) return std::unexpected(StoreError(insert.error()));
    if (auto bound = insert->bind_all(draft.id, attachment.id, static_cast<std::int64_t>(attachment.data.size()));
        !bound)
      return std::unexpected(StoreError(bound.error()));
    if (auto ran = sql(insert->run()); !ran) return ran;
    // The rowid has to be taken right after the insert, since another insert on this connection
    // would change it. Writing into a blob in place can't alter its length, so the zeroblob above
    // must have exactly the size of the data.
    if (auto wrote = c.write_blob("draftAttachment", "data", c.last_insert_rowid(), attachment.data); !wrote)
      return std::unexpected(StoreError(wrote.error()));
    stored.insert(attachment.id);  // an id listed twice gets one row
  }
  return {};
}

// Unlike write_draft_rows, this takes the UID and the account from the new payload and carries
// over only the folder and UIDVALIDITY. The other columns and the attachment rows are not touched,
// so a payload with another state or send time would no longer agree with them.
StoreResult<void> replace_draft_payload(Connection& c, std::string_view id, std::string_view payload) {
  // `?1` is used in both branches and bound once, and `?2` is the id. The stored folder decides
  // for both fields: when it is NULL the new payload is written as given, and a stored UIDVALIDITY
  // is not carried over by itself.
  auto update = c.prepare_cached(
      "UPDATE draft SET payload = CASE WHEN json_extract(payload, '$.serverDraftFolderId') IS NULL THEN ?1 ELSE "
      "json_set(?1, '$.serverDraftFolderId', json_extract(payload, '$.serverDraftFolderId'), "
      "'$.serverDraftUidValidity', json_extract(payload, '$.serverDraftUidValidity')) END WHERE id = ?2");
  if (!update) return std::unexpected(StoreError(update.error()));
  if (auto bound = update->bind_all(payload, id); !bound) return std::unexpected(StoreError(bound.error()));
  return sql(update->run());
}

StoreResult<void> save_draft(Store& store, const core::Draft& draft) {
  // Copying and serialising are done before store.write, so this work doesn't lengthen the write.
  const core::Draft copy = stamped(draft);
  const std::string payload = copy.serialize();
  return store.write([&](Connection& c) { return write_draft_rows(c, copy, payload); });
}

StoreResult<bool> save_draft_if_state(Store& store, const core::Draft& draft, core::DraftState expected) {
  // The result of stamped() is a temporary, which selects the rvalue overload; a named copy passed
  // without std::move would select this function again and recurse without end. The record is
  // stamped a second time further on, and that later time is the one stored.
  return save_draft_if_state(store, stamped(draft), expected);
}

StoreResult<bool> save_draft_if_state(Store& store, core::Draft&& draft, core::DraftState expected) {
  // The empty function means there is no further step; it is tested before being called.
  return save_draft_if_state_then(store, std::move(draft), expected, {});
}

StoreResult<bool> save_draft_if_state_then(Store& store, core::Draft&& draft, core::DraftState expected,
                                           const std::function<StoreResult<void>(Connection&)>& more) {
  // The caller's record is changed even when the state doesn't match and nothing is written, as
  // stamping comes before the check.
  stamp(draft);
  const core::Draft& copy = draft;
  const std::string payload = copy.serialize();
  // The state is read and the rows are written in one callback, so that the check still holds when
  // the write happens. Checking in a separate read would let another writer, such as one marking
  // the draft as sending, come between.
  return store.write([&](Connection& c) -> StoreResult<bool> {
    auto state = c.prepare("SELECT state FROM draft WHERE id = ?");
    if (!state) return std::unexpected(StoreError(state.error()));
    if (auto bound = state->bind(1, copy.id); !bound) return std::unexpected(StoreError(bound.error()));
    auto more_rows = state->step();
    if (!more_rows) return std::unexpected(StoreError(more_rows.error()));
    if (!*more_rows) return false;
    auto stored = state->column_optional_text(0);
    if (!stored) return std::unexpected(StoreError(stored.error()));
    // A NULL state matches no expected state and counts as a mismatch, not as an error.
    if (!*stored || **stored != core::draft_state_name(expected)) return false;
    // Ends the open read of the row before the same row is written; the statement object itself
    // lives until the callback returns.
    state->reset();
    if (auto written = write_draft_rows(c, copy, payload); !written) return std::unexpected(written.error());
    if (more)
      if (auto added = more(c); !added) return std::unexpected(added.error());
    return true;
  });
}

StoreResult<bool> change_draft_if_state(Store& store, std::string_view id, core::DraftState expected,
                                        const DraftChange& change,
                                        const std::function<StoreResult<void>(Connection&)>& more) {
  return store.write([&](Connection& c) -> StoreResult<bool> {
    // Stays empty when the row is there but its payload is NULL or doesn't deserialize. `change`
    // is still called then and must handle it; a missing row or another state returns false before
    // that.
    std::optional<core::Draft> stored;
    {
      // The block drops the statement before the row it read is written below.
      auto row = c.prepare_cached("SELECT state, payload FROM draft WHERE id = ?");
      if (!row) return std::unexpected(StoreError(row.error()));
      if (auto bound = row->bind(1, id); !bound) return std::unexpected(StoreError(bound.error()));
      auto found = row->step();
      if (!found) return std::unexpected(StoreError(found.error()));
      if (!*found) return false;
      auto state = row->column_optional_text(0);
      if (!state) return std::unexpected(StoreError(state.error()));
      if (!*state || **state != core::draft_state_name(expected)) return false;
      auto payload = row->column_optional_text(1);
      if (!payload) return std::unexpected(StoreError(payload.error()));
      if (*payload)
        if (auto read = core::Draft::deserialize(**payload)) stored = std::move(*read);
    }
    // Runs inside the write, on the record just read, so it should be quick. The draft it answers
    // may carry a new state, which is then stored: `expected` is compared with the old state only.
    auto changed = change(std::move(stored));
    if (!changed) return false;
    // The upsert goes by id, so a record answered with another id would create or overwrite a
    // different row, one whose state was never checked.
    changed->id = std::string(id);
    stamp(*changed);
    // Serialised only now, after the id and the stamp are set, so that the payload holds both.
    if (auto written = write_draft_rows(c, *changed, changed->serialize()); !written)
      return std::unexpected(written.error());
    if (more)
      if (auto added = more(c); !added) return std::unexpected(added.error());
    return true;
  });
}

StoreResult<bool> add_draft_attachment_if_state(Store& store, std::string_view draft_id, core::DraftState expected,
                                                core::DraftAttachment attachment,
                                                const std::function<void(std::span<std::byte>)>& fill) {
  // The size and id are copied out first because `append` moves the attachment away before the
  // second callback needs them.
  const std::size_t size = attachment.size;
  const std::string attachment_id = attachment.id;
  // Without bytes, stamp leaves the given size alone and write_draft_rows lists the attachment but
  // makes no row for it. That leaves the row to the callback below, which runs afterwards; with
  // bytes present both would insert one.
  attachment.data.clear();
  auto append = [&](std::optional<core::Draft> stored) -> std::optional<core::Draft> {
    // A payload that doesn't read lists nothing to keep: the file is not added to it.
    if (!stored) return std::nullopt;
    // Moves the captured attachment, so this callback is good for one call, which is what
    // change_draft_if_state makes.
    stored->attachments.push_back(std::move(attachment));
    return stored;
  };
  return change_draft_if_state(store, draft_id, expected, append, [&](Connection& c) -> StoreResult<void> {
    // An empty file has no row, as one given with its bytes.
    if (size == 0) return {};
    // The row is made at its full size first, since the pieces are then written in place and can't
    // make it grow.
    auto insert = c.prepare_cached("INSERT INTO draftAttachment (draftID, id, data) VALUES (?, ?, zeroblob(?))");
    if (!insert) return std::unexpected(StoreError(insert.error()));
    if (auto bound = insert->bind_all(draft_id, attachment_id, static_cast<std::int64_t>(size)); !bound)
      return std::unexpected(StoreError(bound.error()));
    if (auto ran = sql(insert->run()); !ran) return ran;
    return sql(c.write_blob_from("draftAttachment", "data", c.last_insert_rowid(), size, fill));
  });
}

// Absent stands both for no such row and for a payload that doesn't read; a caller can't tell the
// two apart from the result.
StoreResult<std::optional<core::Draft>> load_draft(Connection& c, std::string_view id) {
  auto statement = c.prepare_cached("SELECT payload FROM draft WHERE id = ?");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, id); !bound) return std::unexpected(StoreError(bound.error()));
  auto more = statement->step();
  if (!more) return std::unexpected(StoreError(more.error()));
  if (!*more) return std::nullopt;
  return read_payload(*statement);
}

StoreResult<core::Draft> load_draft_attachment_data(Connection& c, core::Draft draft) {
  bool missing = false;
  // One attachment without bytes is enough to cause the query. A draft with no attachments, or
  // with all their bytes present, is returned as it came.
  for (const auto& attachment : draft.attachments) missing = missing || attachment.data.empty();
  if (!missing) return draft;
  auto statement = c.prepare_cached("SELECT id, data FROM draftAttachment WHERE draftID = ?");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, draft.id); !bound) return std::unexpected(StoreError(bound.error()));
  std::map<std::string, std::vector<std::byte>> bytes;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) break;
    auto id = statement->column_text(0);
    if (!id) return std::unexpected(StoreError(id.error()));
    // The type is asked for before the value is read, because SQLite may convert a value on
    // reading and its type is undefined after that. A NULL or a text is refused with
    // SQLITE_MISMATCH, or with the read's own error if that fails too, so that it isn't taken for
    // file content.
    if (statement->column_type(1) != SQLITE_BLOB) {
      auto refused = statement->column_optional_blob(1);
      return std::unexpected(StoreError(refused ? SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, "not a blob"}
                                                : refused.error()));
    }
    auto data = statement->column_optional_blob(1);
    if (!data) return std::unexpected(StoreError(data.error()));
    bytes[std::move(*id)] = data->value_or(std::vector<std::byte>{});
  }
  for (auto& attachment : draft.attachments) {
    if (!attachment.data.empty()) continue;
    auto found = bytes.find(attachment.id);
    // An attachment with no row, such as an empty file, stays without bytes and is no error.
    if (found == bytes.end()) continue;
    // The bytes are moved, not copied, so a large file is held once; the emptied entry is then
    // dropped from the map.
    attachment.data = std::move(found->second);
    bytes.erase(found);
  }
  return draft;
}

StoreResult<std::optional<core::Draft>> draft(Store& store, std::string_view id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<core::Draft>> {
    auto loaded = load_draft(c, id);
    // Passes on an error and an absent draft alike; past this line there is a record to fill.
    if (!loaded || !*loaded) return loaded;
    auto filled = load_draft_attachment_data(c, std::move(**loaded));
    if (!filled) return std::unexpected(std::move(filled.error()));
    return std::move(*filled);
  });
}

StoreResult<std::optional<core::Draft>> draft_without_bytes(Store& store, std::string_view id) {
  return store.read([&](Connection& c) { return load_draft(c, id); });
}

StoreResult<std::vector<core::Draft>> outbox_drafts(Store& store) {
  return store.read([](Connection& c) -> StoreResult<std::vector<core::Draft>> {
    // The state names are written out in the query and must stay equal to what
    // core::draft_state_name gives, which is what the column is filled with. SQLite sorts NULL
    // lowest, so a row without a send time would come first.
    auto statement = c.prepare_cached(
        "SELECT payload FROM draft WHERE state IN ('queued', 'sending', 'failed') ORDER BY sendAt, id");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    std::vector<core::Draft> drafts;
    for (;;) {
      auto more = statement->step();
      if (!more) return std::unexpected(StoreError(more.error()));
      if (!*more) return drafts;
      // A row whose payload doesn't read is left out, so that one bad record doesn't keep the rest
      // of the outbox from being listed.
      if (auto one = read_payload(*statement)) drafts.push_back(std::move(*one));
    }
  });
}

// Absent when there is no such draft or its payload records no UID. A result may still lack its
// place, so callers must ask identified() before acting on the UID.
StoreResult<std::optional<ServerDraftCopy>> draft_server_copy(Connection& c, std::string_view id) {
  auto statement = c.prepare_cached(
      "SELECT accountID, json_extract(payload, '$.serverDraftUid'), json_extract(payload, "
      "'$.serverDraftAccountId'), json_extract(payload, '$.serverDraftFolderId'), "
      "json_extract(payload, '$.serverDraftUidValidity') FROM draft WHERE id = ?");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, id); !bound) return std::unexpected(StoreError(bound.error()));
  auto more = statement->step();
  if (!more) return std::unexpected(StoreError(more.error()));
  if (!*more) return std::nullopt;
  auto uid = statement->column_optional_int64(1);
  if (!uid) return std::unexpected(StoreError(uid.error()));
  if (!*uid) return std::nullopt;
  auto other = statement->column_optional_text(2);
  if (!other) return std::unexpected(StoreError(other.error()));
  std::string account;
  // The payload names an account when the copy lies in one; without it the draft's own account is
  // taken.
  if (*other) {
    account = std::move(**other);
  } else {
    auto own = statement->column_text(0);
    if (!own) return std::unexpected(StoreError(own.error()));
    account = std::move(*own);
  }
  ServerDraftCopy copy{std::move(account), **uid};
  // The place is kept only when both parts read as what set_server_draft_uid writes; anything
  // else leaves the copy unidentified rather than pointing at a guessed folder.
  auto folder = statement->column_optional_text(3);
  auto validity = statement->column_optional_int64(4);
  // The range is checked before the cast to 32 bits: 4294967297 would otherwise become 1 and could
  // pass for another folder's valid value. Folder and UIDVALIDITY are set together or not at all,
  // and a failed read of either is treated like a missing value.
  if (folder && validity && *folder && *validity && **validity > 0 && **validity <= 0xFFFFFFFF) {
    copy.folderID = std::move(**folder);
    copy.uidValidity = static_cast<std::uint32_t>(**validity);
  }
  return copy;
}

namespace {

// A server copy from four columns from `first` on: account, UID, folder, the folder's
// UIDVALIDITY (0 when out of range).
StoreResult<ServerDraftCopy> read_server_copy(Statement& st, int first) {
  // The queries using this must select the four columns in this order; `first` is 0 for
  // server_draft_uids and 1 for draft_copy_removals, where the draft id comes before them.
  auto account = st.column_text(first);
  if (!account) return std::unexpected(StoreError(account.error()));
  auto uid = st.column_int64(first + 1);
  if (!uid) return std::unexpected(StoreError(uid.error()));
  auto folder = st.column_text(first + 2);
  if (!folder) return std::unexpected(StoreError(folder.error()));
  auto validity = st.column_int64(first + 3);
  if (!validity) return std::unexpected(StoreError(validity.error()));
  // An out-of-range UIDVALIDITY becomes 0, which makes identified() false although the folder is
  // filled in.
  return ServerDraftCopy{std::move(*account), *uid, std::move(*folder),
                         *validity > 0 && *validity <= 0xFFFFFFFF ? static_cast<std::uint32_t>(*validity) : 0u};
}

}  // namespace

// substr counts characters in a text, so `length` must be the prefix's count of characters, not
// bytes. With 4 and "abc-", the Message-ID "abc-17" is cut to "abc-" and matches. The comparison
// is exact, so % and _ in a prefix have no special meaning as they would with LIKE.
StoreResult<std::vector<ServerDraftCopy>> server_draft_uids(Connection& c, std::int64_t length,
                                                            std::string_view prefix) {
  auto statement = c.prepare_cached(
      "SELECT message.accountID, message.uid, message.folderID, folder.uidValidity FROM message "
      "JOIN folder ON folder.id = message.folderID "
      "WHERE folder.role = 'drafts' AND message.uid > 0 AND substr(message.messageID, 1, ?) = ? "
      "ORDER BY message.accountID, message.uid");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind_all(length, prefix); !bound) return std::unexpected(StoreError(bound.error()));
  std::vector<ServerDraftCopy> copies;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return copies;
    auto copy = read_server_copy(*statement, 0);
    if (!copy) return std::unexpected(std::move(copy.error()));
    copies.push_back(std::move(*copy));
  }
}

// The insert selects from `folder`, so it adds a row only if that folder still exists under the
// copy's account; `?1` reuses the account bound first. OR IGNORE leaves an entry already there as
// it is, with the draft id it was first kept under.
StoreResult<void> keep_draft_copy_removals(Connection& c, std::string_view draft_id,
                                           std::span<const ServerDraftCopy> copies) {
  for (const auto& copy : copies) {
    if (!copy.identified()) continue;
    // The folder may be gone meanwhile (and its copies with it): nothing is kept for it then.
    if (auto r = steps::run_cached(c,
                                   "INSERT OR IGNORE INTO draftCopyRemoval (accountID, folderID, uidValidity, uid, "
                                   "draftID) SELECT ?, id, ?, ?, ? FROM folder WHERE id = ? AND accountID = ?1",
                                   copy.accountID, static_cast<std::int64_t>(copy.uidValidity), copy.uid, draft_id,
                                   copy.folderID);
        !r)
      return r;
  }
  return {};
}

// Entries are matched by folder, UIDVALIDITY and UID, whichever draft they were kept for. A copy
// with no entry deletes nothing and is no error.
StoreResult<void> forget_draft_copy_removals(Connection& c, std::span<const ServerDraftCopy> copies) {
  for (const auto& copy : copies) {
    if (auto r = steps::run_cached(c, "DELETE FROM draftCopyRemoval WHERE folderID = ? AND uidValidity = ? AND uid = ?",
                                   copy.folderID, static_cast<std::int64_t>(copy.uidValidity), copy.uid);
        !r)
      return r;
  }
  return {};
}

// A list of pairs, not a map, because one draft can have several old copies waiting.
StoreResult<std::vector<std::pair<std::string, ServerDraftCopy>>> draft_copy_removals(Connection& c,
                                                                                     std::string_view account_id) {
  auto statement = c.prepare_cached(
      "SELECT draftID, accountID, uid, folderID, uidValidity FROM draftCopyRemoval WHERE accountID = ? "
      "ORDER BY rowid");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind_all(account_id); !bound) return std::unexpected(StoreError(bound.error()));
  std::vector<std::pair<std::string, ServerDraftCopy>> out;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return out;
    auto draft = statement->column_text(0);
    if (!draft) return std::unexpected(StoreError(draft.error()));
    auto copy = read_server_copy(*statement, 1);
    if (!copy) return std::unexpected(std::move(copy.error()));
    out.emplace_back(std::move(*draft), std::move(*copy));
  }
}

}  // namespace qm::store
