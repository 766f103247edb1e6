/*
 * Runs own_addresses_sql once and groups its rows by account; own_addresses flattens that result
 * into one set, and read_own_addresses supplies the read transaction that the other two leave to
 * their caller. The first error ends the work, so a partial result never comes back.
 */
#include "store/records/own_addresses.hpp"

#include <utility>

#include "store/db/row_values.hpp"

namespace qm::store {

StoreResult<TextMap<OwnAddresses>> own_addresses_by_account(Connection& c) {
  auto st = c.prepare_cached(own_addresses_sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  TextMap<OwnAddresses> by_account;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return by_account;
    auto account = read_text(*st, 0);
    if (!account) return std::unexpected(std::move(account.error()));
    auto address = read_text(*st, 1);
    if (!address) return std::unexpected(std::move(address.error()));
    // Tested before the map is indexed, since indexing creates the key: an account whose addresses
    // are all empty gets no entry at all.
    if (!address->empty()) by_account[std::move(*account)].insert(std::move(*address));
  }
}

StoreResult<std::set<std::string>> own_addresses(Connection& c) {
  auto by_account = own_addresses_by_account(c);
  if (!by_account) return std::unexpected(std::move(by_account.error()));
  std::set<std::string> all;
  for (auto& [account, addresses] : *by_account) all.insert(addresses.begin(), addresses.end());
  return all;
}

StoreResult<std::set<std::string>> read_own_addresses(Store& store) {
  return store.read([](Connection& c) { return own_addresses(c); });
}

}  // namespace qm::store
