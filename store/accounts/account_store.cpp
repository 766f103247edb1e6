/*
 * Keeps accounts, their sending identities and the keys of secrets left over from removed
 * accounts, and reads mail templates. Functions that take a Store open their own read or write;
 * those that take a Connection run inside one the caller has opened, which lets several steps
 * share a single write. Identities are stored as serialized payloads, so a change to one field
 * rewrites the whole payload. Reading an account's identities can also write: it creates a missing
 * default identity and repairs names from sent mail. Database errors are passed up as StoreError,
 * while payloads that can't be read are skipped.
 */
#include "store/accounts/account_store.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"
#include "store/db/statement_steps.hpp"
#include "store/mail/folder_queries.hpp"

namespace qm::store {

namespace {

// Counts as no name at all, both in a stored identity and in sent mail.
constexpr std::string_view mobile_user = "Mobile User";

// Only space and tab count as blank here; a line break or a no-break space stays.
std::string_view trim_blanks(std::string_view text) {
  return core::trim_if(text, [](char32_t c) { return c == U' ' || c == U'\t'; });
}

// The match is exact after trimming: " Mobile User " needs a name, "mobile user" does not.
bool needs_name(const Identity& identity) {
  const auto name = trim_blanks(identity.name);
  return name.empty() || name == mobile_user;
}

using steps::sql;

// The readable identity payloads of the query's rows (column 0); others are skipped.
StoreResult<std::vector<Identity>> read_identities(Statement& statement) {
  std::vector<Identity> identities;
  for (;;) {
    auto more = statement.step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return identities;
    auto payload = statement.column_optional_text(0);
    // A null or unreadable column drops this row only, whereas a failed step above ends the whole
    // read with an error.
    if (!payload || !*payload) continue;
    if (auto identity = Identity::deserialize(**payload)) identities.push_back(std::move(*identity));
  }
}

// The query sets no order, so callers that return the list sort it first.
StoreResult<std::vector<Identity>> identities_of(Connection& c, std::string_view account_id) {
  auto statement = c.prepare_cached("SELECT payload FROM identity WHERE accountID = ?");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, account_id); !bound) return std::unexpected(StoreError(bound.error()));
  return read_identities(*statement);
}

void sort_identities(std::vector<Identity>& identities) {
  std::stable_sort(identities.begin(), identities.end(), [](const Identity& a, const Identity& b) {
    if (a.isDefault != b.isDefault) return a.isDefault;
    return a.address < b.address;
  });
}

// Saving a default identity first clears the flag on the account's other identities, so that one
// default remains. This takes several statements, so it must run on a connection that is inside a
// write. Saving an identity that is not the default leaves the others alone, even if the account
// then has no default.
StoreResult<void> save_identity_in(Connection& c, const Identity& identity) {
  if (identity.isDefault) {
    auto others = c.prepare_cached("SELECT payload FROM identity WHERE accountID = ? AND id != ?");
    if (!others) return std::unexpected(StoreError(others.error()));
    if (auto bound = others->bind_all(identity.accountId, identity.id); !bound)
      return std::unexpected(StoreError(bound.error()));
    // All rows are read into memory before the first update, so the table isn't changed while the
    // query is still walking it.
    auto read = read_identities(*others);
    if (!read) return std::unexpected(std::move(read.error()));
    for (auto& other : *read) {
      if (!other.isDefault) continue;
      other.isDefault = false;
      auto update = c.prepare_cached("UPDATE identity SET payload = ? WHERE id = ?");
      if (!update) return std::unexpected(StoreError(update.error()));
      if (auto bound = update->bind_all(other.serialize(), other.id); !bound)
        return std::unexpected(StoreError(bound.error()));
      if (auto ran = sql(update->run()); !ran) return ran;
    }
  }
  // An id that is already stored gets only a new payload; its accountID column keeps the value
  // from the first insert.
  auto insert = c.prepare_cached(
      "INSERT INTO identity (id, accountID, payload) VALUES (?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload");
  if (!insert) return std::unexpected(StoreError(insert.error()));
  if (auto bound = insert->bind_all(identity.id, identity.accountId, identity.serialize()); !bound)
    return std::unexpected(StoreError(bound.error()));
  return sql(insert->run());
}

// The account's default identity, made inside the writer's lock so that two first reads
// make one.
StoreResult<std::vector<Identity>> create_default_identity(Store& store, std::string_view account_id) {
  return store.write([&](Connection& c) -> StoreResult<std::vector<Identity>> {
    auto existing = identities_of(c, account_id);
    if (!existing) return existing;
    // Another caller may have made the identity between the read in account_identities and this
    // write. The list is sorted here because account_identities returns it as it is.
    if (!existing->empty()) {
      sort_identities(*existing);
      return existing;
    }
    auto account = account_by_id(c, account_id);
    if (!account) return std::unexpected(std::move(account.error()));
    // An unknown account gives an empty list, not an error, and nothing is written.
    if (!*account) return std::vector<Identity>{};
    auto name = sent_display_name(c, account_id, (*account)->address);
    if (!name) return std::unexpected(std::move(name.error()));
    // With no usable name in sent mail the identity is saved with an empty one; a later
    // account_identities call tries again, since an empty name still needs repair.
    Identity made = Identity::make(account_id, name->value_or(""), (*account)->address);
    if (auto saved = save_identity_in(c, made); !saved) return std::unexpected(std::move(saved.error()));
    return std::vector<Identity>{std::move(made)};
  });
}

}  // namespace

StoreResult<std::vector<Account>> accounts(Store& store) {
  return store.read([](Connection& c) { return read_accounts(c); });
}

// Adds the account or, when its id is already stored, overwrites its columns in place. INSERT OR
// REPLACE would delete the old row first. The address is not checked against other accounts here.
StoreResult<void> insert_account(Store& store, const Account& account) {
  const std::string configuration = account.configuration.serialize();
  return store.write([&](Connection& c) -> StoreResult<void> {
    auto statement = c.prepare(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "address = excluded.address, colorIndex = excluded.colorIndex, configuration = excluded.configuration, "
        "createdAt = excluded.createdAt, color = excluded.color");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind_all(account.id, account.name, account.address, account.colorIndex, configuration,
                                         account.createdAt, account.color);
        !bound)
      return std::unexpected(StoreError(bound.error()));
    return sql(statement->run());
  });
}

StoreResult<bool> insert_account_if_address_free(Store& store, const Account& account) {
  const std::string configuration = account.configuration.serialize();
  return store.write([&](Connection& c) -> StoreResult<bool> {
    // SQLite's lower() folds ASCII letters only: the comparison the duplicate test wants.
    auto taken = c.prepare("SELECT 1 FROM account WHERE lower(address) = lower(?1) LIMIT 1");
    if (!taken) return std::unexpected(StoreError(taken.error()));
    if (auto bound = taken->bind_all(account.address); !bound) return std::unexpected(StoreError(bound.error()));
    auto found = taken->step();
    if (!found) return std::unexpected(StoreError(found.error()));
    if (*found) return false;
    auto statement = c.prepare(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind_all(account.id, account.name, account.address, account.colorIndex, configuration,
                                         account.createdAt, account.color);
        !bound)
      return std::unexpected(StoreError(bound.error()));
    if (auto ran = sql(statement->run()); !ran) return std::unexpected(std::move(ran.error()));
    return true;
  });
}

// Collects the attachment paths, identity ids and secret keys before the account row is deleted,
// so the result describes the account as it stood. For an unknown id, existed is false, no secret
// keys are recorded and the DELETE matches nothing, yet the call succeeds.
StoreResult<RemovedAccount> remove_account(Store& store, std::string_view account_id) {
  return store.write([&](Connection& c) -> StoreResult<RemovedAccount> {
    RemovedAccount removed;
    auto present = steps::cached(c, "SELECT 1 FROM account WHERE id = ?", account_id);
    if (!present) return std::unexpected(std::move(present.error()));
    auto found = present->step();
    if (!found) return std::unexpected(StoreError(found.error()));
    removed.existed = *found;
    // Only one step was taken, so a found row leaves the SELECT open; the reset ends it before the
    // statements below run.
    present->reset();
    auto paths = attachment_local_paths(c, AttachmentPathScope::account, account_id);
    if (!paths) return std::unexpected(std::move(paths.error()));
    removed.attachment_paths = std::move(*paths);
    auto ids = steps::cached(c, "SELECT id FROM identity WHERE accountID = ? ORDER BY id", account_id);
    if (!ids) return std::unexpected(std::move(ids.error()));
    for (;;) {
      auto more = ids->step();
      if (!more) return std::unexpected(StoreError(more.error()));
      if (!*more) break;
      auto id = ids->column_optional_text(0);
      if (!id) return std::unexpected(StoreError(id.error()));
      if (*id) removed.identity_ids.push_back(std::move(**id));
    }
    if (removed.existed) {
      // The account's secret is keyed by its bare id, an identity's by "identity:" plus its id,
      // the same key the SMTP sender looks up. Account acct with identity ID-1 gives acct and
      // identity:ID-1. The prefix must stay the same in both places.
      removed.secret_keys.emplace_back(account_id);
      for (const auto& id : removed.identity_ids) removed.secret_keys.push_back("identity:" + id);
      for (const auto& key : removed.secret_keys) {
        // Noted in the same write as the deletion, so the keys are still known if the program
        // stops before the secrets are erased. A key already listed is left as it is.
        auto owed = steps::cached(c, "INSERT OR IGNORE INTO removedAccountSecret (key) VALUES (?)", key);
        if (!owed) return std::unexpected(std::move(owed.error()));
        if (auto ran = sql(owed->run()); !ran) return std::unexpected(std::move(ran.error()));
      }
    }
    auto deleted = steps::cached(c, "DELETE FROM account WHERE id = ?", account_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (auto ran = sql(deleted->run()); !ran) return std::unexpected(std::move(ran.error()));
    return removed;
  });
}

// Lists the keys noted by remove_account and not yet forgotten, so that erasing their secrets can
// be tried again.
StoreResult<std::vector<std::string>> removed_account_secrets(Store& store) {
  return store.read([](Connection& c) -> StoreResult<std::vector<std::string>> {
    auto listed = steps::cached(c, "SELECT key FROM removedAccountSecret ORDER BY key");
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<std::string> keys;
    for (;;) {
      auto more = listed->step();
      if (!more) return std::unexpected(StoreError(more.error()));
      if (!*more) return keys;
      auto key = listed->column_optional_text(0);
      if (!key) return std::unexpected(StoreError(key.error()));
      if (*key) keys.push_back(std::move(**key));
    }
  });
}

// Once the key is dropped, this table no longer shows that its secret is owed, so the secret has
// to be erased first. A key that isn't listed is no error.
StoreResult<void> forget_removed_account_secret(Store& store, std::string_view key) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    auto forgot = steps::cached(c, "DELETE FROM removedAccountSecret WHERE key = ?", key);
    if (!forgot) return std::unexpected(std::move(forgot.error()));
    return sql(forgot->run());
  });
}

// Takes the display name from the account's newest suitable message in a sent folder, written from
// this address. Names that are empty or merely repeat the address are passed over in the query.
// Gives nothing when no such message exists.
StoreResult<std::optional<std::string>> sent_display_name(Connection& c, std::string_view account_id,
                                                          std::string_view address) {
  auto statement = c.prepare_cached(
      "SELECT message.fromName FROM message JOIN folder ON folder.id = message.folderID "
      "WHERE message.accountID = ? AND folder.role = 'sent' AND unicode_lower(message.fromAddress) = ? "
      "AND trim(message.fromName) != '' AND unicode_lower(message.fromName) != unicode_lower(message.fromAddress) "
      "ORDER BY message.date DESC LIMIT 1");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  // The query lowercases only the column, so the address has to be lowercased before it is bound.
  if (auto bound = statement->bind_all(account_id, core::to_lower(address)); !bound)
    return std::unexpected(StoreError(bound.error()));
  auto more = statement->step();
  if (!more) return std::unexpected(StoreError(more.error()));
  if (!*more) return std::nullopt;
  auto name = statement->column_optional_text(0);
  if (!name) return std::unexpected(StoreError(name.error()));
  if (!*name) return std::nullopt;
  const auto trimmed = trim_blanks(**name);
  // SQL trim removes spaces only, so a name made of tabs gets this far. The query returned a
  // single row, so a newest name of "Mobile User" gives nothing, even if older messages carry a
  // better one.
  if (trimmed.empty() || trimmed == mobile_user) return std::nullopt;
  return std::string(trimmed);
}

// Reads the identities first and takes the writer only when there is something to create or
// repair, so the usual call stays a plain read.
StoreResult<std::vector<Identity>> account_identities(Store& store, std::string_view account_id) {
  auto found = store.read([&](Connection& c) { return identities_of(c, account_id); });
  if (!found) return found;
  if (found->empty()) return create_default_identity(store, account_id);
  for (auto& one : *found) {
    if (!needs_name(one)) continue;
    auto name = store.read([&](Connection& c) { return sent_display_name(c, one.accountId, one.address); });
    if (!name) return std::unexpected(std::move(name.error()));
    const std::string repaired = name->value_or("");
    // Avoids a write on every read while no name can be found: an empty name stays empty and is
    // skipped here, but "Mobile User" becomes "" and is saved once.
    if (repaired == one.name) continue;
    one.name = repaired;
    // Each repair is a write of its own, so names saved before a failure stay saved although the
    // call returns the error.
    if (auto saved = save_identity(store, one); !saved) return std::unexpected(std::move(saved.error()));
  }
  sort_identities(*found);
  return found;
}

// Opens its own write. Code already inside one uses save_identity_in on its connection, as
// create_default_identity does.
StoreResult<void> save_identity(Store& store, const Identity& identity) {
  return store.write([&](Connection& c) { return save_identity_in(c, identity); });
}

// An unknown id and a payload that can't be read both give an empty result, not an error.
StoreResult<std::optional<Identity>> identity(Store& store, std::string_view identity_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<Identity>> {
    auto statement = c.prepare_cached("SELECT payload FROM identity WHERE id = ?");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind(1, identity_id); !bound) return std::unexpected(StoreError(bound.error()));
    auto read = read_identities(*statement);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->empty()) return std::nullopt;
    return std::move(read->front());
  });
}

// Rows come back in no set order, and templates whose payload is null or can't be read are left
// out.
StoreResult<std::vector<MailTemplate>> mail_templates(Connection& c) {
  auto statement = c.prepare_cached("SELECT payload FROM mailTemplate");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  std::vector<MailTemplate> templates;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return templates;
    auto payload = statement->column_optional_text(0);
    if (!payload || !*payload) continue;
    if (auto one = MailTemplate::deserialize(**payload)) templates.push_back(std::move(*one));
  }
}

}  // namespace qm::store
