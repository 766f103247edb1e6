#pragma once
// The user's own addresses: each account's address and the "$.address" of each of its
// identities, lower-cased by unicode_lower, which gives what own_address_key gives in C++.
// Every own-address test of the store reads them from here, so an alias with a capital
// outside A to Z ("ÄLIAS@example.com") is the user's own wherever it is compared.

#include <set>
#include <string>
#include <string_view>

#include "store/db/store.hpp"
#include "store/db/text_set.hpp"
#include "store/records/message_queries.hpp"

namespace qm::store {

// The one query: rows (account id, lower-cased address), empty addresses included. Other
// statements use it as a subquery ("... IN (SELECT address FROM (<this>))").
inline constexpr std::string_view own_addresses_sql =
    "SELECT id AS accountID, unicode_lower(address) AS address FROM account "
    "UNION ALL SELECT accountID, unicode_lower(json_extract(payload, '$.address')) FROM identity "
    "WHERE json_extract(payload, '$.address') IS NOT NULL";

// Every own address as a subquery for "... IN <this>": non-empty ones only.
inline std::string own_address_set_sql() {
  return "(SELECT address FROM (" + std::string(own_addresses_sql) + ") WHERE address <> '')";
}

// The own addresses of each account, without empty ones; in the caller's transaction.
StoreResult<TextMap<OwnAddresses>> own_addresses_by_account(Connection& c);

// The own addresses of all accounts together, without empty ones; in the caller's transaction.
StoreResult<std::set<std::string>> own_addresses(Connection& c);

// own_addresses in a read transaction of its own.
StoreResult<std::set<std::string>> read_own_addresses(Store& store);

}  // namespace qm::store
