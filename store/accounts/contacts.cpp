#include "store/accounts/contacts.hpp"

#include <set>
#include <utility>

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/row_values.hpp"

namespace qm::store {

StoreResult<bool> has_written_to(Store& store, std::string_view address) {
  return store.read([&](Connection& c) -> StoreResult<bool> {
    auto statement = c.prepare(
        "SELECT EXISTS(SELECT 1 FROM message JOIN folder ON folder.id = message.folderID, "
        "json_each(CASE WHEN json_valid(message.\"to\") THEN message.\"to\" ELSE '[]' END) AS person "
        "WHERE folder.role = 'sent' AND unicode_lower(json_extract(person.value, '$.address')) = unicode_lower(?1)) "
        "OR EXISTS(SELECT 1 FROM message JOIN folder ON folder.id = message.folderID, "
        "json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person "
        "WHERE folder.role = 'sent' AND unicode_lower(json_extract(person.value, '$.address')) = unicode_lower(?1))");
    if (!statement) return std::unexpected(StoreError(statement.error()));
    if (auto bound = statement->bind(1, address); !bound) return std::unexpected(StoreError(bound.error()));
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return false;
    auto found = statement->column_int64(0);
    if (!found) return std::unexpected(StoreError(found.error()));
    return *found != 0;
  });
}

StoreResult<std::map<std::string, std::int64_t>> written_to_counts(Store& store) {
  return store.read([](Connection& c) { return written_to_counts(c); });
}

StoreResult<std::map<std::string, std::int64_t>> written_to_counts(Connection& c) {
  auto own = own_addresses(c);
  if (!own) return std::unexpected(std::move(own.error()));
  std::map<std::string, std::int64_t> counts;
  if (own->empty()) return counts;
  // The newest sent messages are picked on the (folderID, date) index alone, so only the
  // rows kept are read: sorting every sent row by date read each whole row (bodies
  // included) from disk. The counts do not depend on the order the kept rows come in.
  auto statement = c.prepare(
      "SELECT message.\"to\", message.cc FROM message WHERE message.seq IN (SELECT message.seq FROM message "
      "JOIN folder ON folder.id = message.folderID WHERE folder.role = 'sent' ORDER BY message.date DESC LIMIT ?)");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, written_to_count_window); !bound)
    return std::unexpected(StoreError(bound.error()));
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return counts;
    std::set<std::string> named;
    for (int column : {0, 1}) {
      for (const auto& person : read_contact_list(*statement, column)) {
        std::string address = core::to_lower(person.address);
        if (address.find('@') == std::string::npos || own->contains(address)) continue;
        if (named.insert(address).second) ++counts[address];
      }
    }
  }
}

StoreResult<std::vector<core::Contact>> contacts(Connection& c, std::string_view pattern, std::int64_t limit) {
  // contactName holds, per exact address and name, the summed weight and newest date of the
  // mentions the schema's triggers keep (senders of non-bulk mail 1, To and Cc of sent mail 3),
  // so a suggestion reads a few thousand rows instead of expanding every message's
  // recipients. Filtering per address and name before grouping gives the same sums as
  // filtering each mention.
  static const std::string sql =
      "SELECT MAX(CASE WHEN name != '' AND name != address THEN name END) AS name, address, SUM(weight) AS score "
      "FROM contactName WHERE (addressKey LIKE ?1 OR lower(name) LIKE ?1) AND unicode_lower(addressKey) NOT IN " +
      own_address_set_sql() + " GROUP BY addressKey ORDER BY score DESC, MAX(lastDate) DESC, addressKey LIMIT ?2";
  auto statement = c.prepare_cached(sql);
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind_all(pattern, limit); !bound) return std::unexpected(StoreError(bound.error()));
  std::vector<core::Contact> found;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(StoreError(more.error()));
    if (!*more) return found;
    auto name = statement->column_optional_text(0);
    if (!name) return std::unexpected(StoreError(name.error()));
    auto address = statement->column_text(1);
    if (!address) return std::unexpected(StoreError(address.error()));
    found.push_back({name->value_or(*address), std::move(*address)});
  }
}

}  // namespace qm::store
