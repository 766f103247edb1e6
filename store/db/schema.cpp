#include "store/db/schema.hpp"

#include "store/db/mail_template.hpp"
#include "store/db/store.hpp"

namespace qm::store {

namespace {

StoreResult<void> create_in_transaction(Connection& connection) {
  // Another process may have created the schema between the first look and BEGIN.
  auto version = connection.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError(version.error()));
  if (*version > schema_version) return std::unexpected(StoreError::newer_version());
  if (*version < schema_version) {
    if (auto created = connection.execute(schema_sql()); !created) return std::unexpected(StoreError(created.error()));
    if (auto seeded = seed_starter_templates(connection); !seeded) return seeded;
  }
  if (auto set = set_schema_version(connection); !set) return set;
  return commit_transaction(connection);
}

}  // namespace

StoreResult<void> create_schema(Connection& connection) {
  auto version = connection.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError(version.error()));
  if (*version > schema_version) return std::unexpected(StoreError::newer_version());
  if (*version == schema_version) return {};
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return std::unexpected(StoreError(begun.error()));
  auto result = create_in_transaction(connection);
  if (connection.in_transaction()) {
    connection.reset_running_statements();
    (void)connection.execute("ROLLBACK");
  }
  return result;
}

StoreResult<void> seed_starter_templates(Connection& connection) {
  auto count = connection.query_int64("SELECT COUNT(*) FROM mailTemplate");
  if (!count) return std::unexpected(StoreError(count.error()));
  if (*count > 0) return {};
  for (const MailTemplate& starter : starter_templates()) {
    auto insert = connection.prepare_cached("INSERT INTO mailTemplate (id, payload) VALUES (?, ?)");
    if (!insert) return std::unexpected(StoreError(insert.error()));
    if (auto bound = insert->bind_all(starter.id, starter.serialize()); !bound)
      return std::unexpected(StoreError(bound.error()));
    if (auto ran = insert->run(); !ran) return std::unexpected(StoreError(ran.error()));
  }
  return {};
}

StoreResult<void> set_schema_version(Connection& connection) {
  static_assert(schema_version == 1, "the pragma below names the version");
  if (auto set = connection.execute("PRAGMA user_version = 1"); !set) return std::unexpected(StoreError(set.error()));
  return {};
}

}  // namespace qm::store
