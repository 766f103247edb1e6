#pragma once
// The store operations on accounts, their sending identities and the saved templates, and
// the user's own addresses. Each runs in a transaction of its own unless it takes a
// connection, in which case it runs inside the caller's.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/records/account.hpp"
#include "store/records/identity.hpp"
#include "store/db/mail_template.hpp"
#include "store/db/store.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::store {

// Every account, oldest first (by id among equals). One unreadable row fails the call.
StoreResult<std::vector<Account>> accounts(Store& store);
// Inserts the account or rewrites every column of the stored one (creation time included:
// an update passes the stored time). Times are kept to the millisecond.
StoreResult<void> insert_account(Store& store, const Account& account);
// Inserts a new account unless a stored one has the same address (ASCII letters compared
// without regard to case), the test and the write in one write transaction so that two
// concurrent adds of one address can't both succeed. False: the address was taken.
StoreResult<bool> insert_account_if_address_free(Store& store, const Account& account);

// What went with a removed account: whether its row was there, the files its saved
// attachment copies were written to, and the ids of its sending identities (whose relay
// passwords the caller removes from the password store).
struct RemovedAccount {
  bool existed = false;
  std::vector<std::filesystem::path> attachment_paths;
  std::vector<std::string> identity_ids;
  // The password-store keys the account leaves: its id, then "identity:" + each identity id.
  std::vector<std::string> secret_keys;
};
// In one write transaction: collects the saved attachment copies of the account's messages
// and its identities' ids, records the password-store keys it leaves among the removed
// accounts' keys (removed_account_secrets), then deletes its row (its folders, messages,
// identities, drafts and reminders go with it by the schema's cascades). Nothing is deleted
// when any step fails. An id that names no account deletes and records nothing and answers
// existed false.
StoreResult<RemovedAccount> remove_account(Store& store, std::string_view account_id);

// The password-store keys of removed accounts whose entries may still be there, by key.
StoreResult<std::vector<std::string>> removed_account_secrets(Store& store);
// Takes `key` off that list once its entry is deleted (a key not listed: no change).
StoreResult<void> forget_removed_account_secret(Store& store, std::string_view key);

// The account's identities, the default first and the rest by address (byte order). A blank
// or "Mobile User" name is repaired from the name most recently sent with from that address
// and saved. An account with none gets its default identity, created once even when two
// callers ask at the same time; an account that is gone gets an empty list.
StoreResult<std::vector<Identity>> account_identities(Store& store, std::string_view account_id);
// Inserts or replaces the identity's payload (an existing row keeps its account). Saving a
// default identity clears the default flag of the account's other readable identities.
StoreResult<void> save_identity(Store& store, const Identity& identity);
// The identity with this id; absent when there is none or its payload doesn't read.
StoreResult<std::optional<Identity>> identity(Store& store, std::string_view identity_id);
// The stored templates in no particular order; unreadable ones are left out.
StoreResult<std::vector<MailTemplate>> mail_templates(Connection& connection);

// The name the user last sent mail with from `address` in the account's sent folders, or
// none when there is no such mail or the name is blank or "Mobile User".
StoreResult<std::optional<std::string>> sent_display_name(Connection& connection, std::string_view account_id,
                                                          std::string_view address);


}  // namespace qm::store
