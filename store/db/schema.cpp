/*
 * Brings a mail database from whatever version it holds up to a wanted one, a single version per
 * transaction. The outer loop reads the version and calls for one step at a time; each step takes
 * the write lock, reads the version again, changes the file and raises "user_version" before
 * committing. That number is the only record of progress, so it has to change in the same
 * transaction as the layout it describes. After a failure the file stands at the last committed
 * version, and the next open carries on from there.
 */
#include "store/db/schema.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "store/db/statement_steps.hpp"
#include "store/db/mail_template.hpp"
#include "store/db/sender_seals.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The steps' SQL, embedded by the build like schema.sql.
std::string_view schema_step_0002_sql();
std::string_view schema_step_0003_sql();
std::string_view schema_step_0004_sql();
std::string_view schema_step_0005_sql();
std::string_view schema_step_0006_sql();
std::string_view schema_step_0007_sql();
std::string_view schema_step_0008_sql();
std::string_view schema_step_0009_sql();
std::string_view schema_step_0010_sql();
std::string_view schema_step_0011_sql();
std::string_view schema_step_0012_sql();
std::string_view schema_step_0013_sql();
std::string_view schema_step_0014_sql();
std::string_view schema_step_0015_sql();

namespace {

using steps::sql;

// SQLite reports 0 for a file whose version was never set, which is how a new database is told
// from an old one.
StoreResult<std::int64_t> read_version(Connection& connection) {
  auto version = connection.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError(version.error()));
  return *version;
}

// The version is our own constant, never outside input; a pragma takes no bound value.
StoreResult<void> set_user_version(Connection& connection, std::int64_t version) {
  return sql(connection.execute("PRAGMA user_version = " + std::to_string(version)));
}

// One transaction's work: from `version` (read inside the transaction) one version up.
StoreResult<void> next_version(Connection& connection, std::int64_t version) {
  // A new file gets only version 1 here, even when the target is higher; the later steps follow in
  // their own transactions. The templates need the table that the schema batch has just made.
  if (version < first_schema_version) {
    if (auto created = sql(connection.execute(schema_sql())); !created) return created;
    if (auto seeded = seed_starter_templates(connection); !seeded) return seeded;
    return set_schema_version(connection);
  }
  for (const SchemaStep& step : schema_steps()) {
    if (step.version != version + 1) continue;
    // The SQL runs before the code part, so the code part finds the layout of the new version,
    // while "user_version" still holds the old one.
    if (auto ran = sql(connection.execute(step.sql)); !ran) return ran;
    if (step.data)
      if (auto fixed = step.data(connection); !fixed) return fixed;
    return set_user_version(connection, step.version);
  }
  // Reached when the list has no entry for the next number, for example with a target of 16 while
  // the last step is 15. The error makes the caller roll back.
  return std::unexpected(StoreError::invalid("no schema step leads from version " + std::to_string(version)));
}

// BEGIN IMMEDIATE, one step unless another process took the file there already, COMMIT;
// rolled back on any failure. The version reached, or the first error.
StoreResult<std::int64_t> step_once(Connection& connection, std::int64_t target) {
  // IMMEDIATE takes the write lock at once, so the version read next cannot change before the
  // commit and two processes opening the file together cannot both run the same step.
  if (auto begun = sql(connection.execute("BEGIN IMMEDIATE")); !begun) return std::unexpected(begun.error());
  auto result = [&]() -> StoreResult<std::int64_t> {
    // Another process may have moved the file on between the look before and BEGIN.
    auto version = read_version(connection);
    if (!version) return version;
    if (*version > schema_version) return std::unexpected(StoreError::newer_version());
    // Nothing has been written at this point; the open transaction is simply ended by the rollback
    // below, and the version found is still returned as a success.
    if (*version >= target) return *version;
    if (auto stepped = next_version(connection, *version); !stepped) return std::unexpected(stepped.error());
    if (auto committed = commit_transaction(connection); !committed) return std::unexpected(committed.error());
    // From 3 this gives 4, and from 0 it gives 1. The maximum matters for a negative version,
    // which also takes the whole-schema branch and so ends at 1, not at its own value plus one.
    return std::max(*version + 1, first_schema_version);
  }();
  // After a successful commit no transaction is open and this is skipped. Every other way out of
  // the lambda, a failed commit included, can leave one open, which would make the next BEGIN on
  // this connection fail.
  if (connection.in_transaction()) {
    connection.reset_running_statements();
    (void)connection.execute("ROLLBACK");
  }
  return result;
}

}  // namespace

std::span<const SchemaStep> schema_steps() {
  static const std::array<SchemaStep, 14> steps{{
      {2, schema_step_0002_sql()},
      {3, schema_step_0003_sql()},
      {4, schema_step_0004_sql()},
      {5, schema_step_0005_sql()},
      {6, schema_step_0006_sql()},
      {7, schema_step_0007_sql()},
      {8, schema_step_0008_sql()},
      {9, schema_step_0009_sql()},
      {10, schema_step_0010_sql()},
      {11, schema_step_0011_sql(), clear_unproven_sender_seals},
      {12, schema_step_0012_sql()},
      {13, schema_step_0013_sql()},
      {14, schema_step_0014_sql()},
      {15, schema_step_0015_sql()},
  }};
  // A new step needs an entry above, a higher count both here and in the array type, and a higher
  // schema_version; raising only the version stops the build.
  static_assert(first_schema_version + 14 == schema_version, "one entry per step");
  return steps;
}

StoreResult<void> create_schema(Connection& connection) { return create_schema_up_to(connection, schema_version); }

// A new file with target 15 goes through fifteen transactions, one for the schema and fourteen for
// the steps; a file at 12 needs three. A file already past the target, but not newer than the
// program, is left as it is.
StoreResult<void> create_schema_up_to(Connection& connection, std::int64_t target) {
  auto version = read_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version > schema_version) return std::unexpected(StoreError::newer_version());
  // A current file opens without a transaction; an older one takes one step per transaction.
  while (*version < target) {
    auto reached = step_once(connection, target);
    if (!reached) return std::unexpected(reached.error());
    // Continues from the version actually reached, which can be further on than one step when
    // another process has upgraded the file meanwhile.
    version = reached;
  }
  return {};
}

StoreResult<void> seed_starter_templates(Connection& connection) {
  auto count = connection.query_int64("SELECT COUNT(*) FROM mailTemplate");
  if (!count) return std::unexpected(StoreError(count.error()));
  // A single template of any kind is enough to skip seeding, so the starters are never mixed into
  // an existing list.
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
  static_assert(first_schema_version == 1, "the pragma below names the version");
  if (auto set = connection.execute("PRAGMA user_version = 1"); !set) return std::unexpected(StoreError(set.error()));
  return {};
}

}  // namespace qm::store
