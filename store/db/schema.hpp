#pragma once
// Creating the schema of a new mail database, bringing an older one up to date, and refusing
// a newer one.
//
// Version 1 is schema.sql exactly as it stands; every later change is one numbered step
// (steps/step_NNNN_*.sql, with a code part for data SQL can't fix), applied in order on open, each in its own write transaction
// together with raising "user_version" to its number. A file from a newer program (a version
// above the highest step) is refused before anything in it changes.

#include <cstdint>
#include <span>
#include <string_view>

#include "store/db/sqlite.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

// The version schema.sql creates.
inline constexpr std::int64_t first_schema_version = 1;
// The version a store opened by this program has: the number of the last step.
inline constexpr std::int64_t schema_version = 15;

// The statements of store/db/schema.sql, compiled into the program by the build.
std::string_view schema_sql();

// One change after version 1: `sql` run as one batch takes a file from version - 1 to
// `version`; `data`, when a step has it, then fixes what SQL can't, in the same transaction.
struct SchemaStep {
  std::int64_t version = 0;
  std::string_view sql;
  std::expected<void, StoreError> (*data)(Connection&) = nullptr;
};
// Every step, in order of version, first_schema_version + 1 up to schema_version.
std::span<const SchemaStep> schema_steps();

// On the writer of a store being opened, before anyone else uses it: version 0 gets the
// whole schema, the five starter templates and version 1 in one transaction; then each step
// the file lacks runs in a transaction of its own. The current version is left alone; a
// newer one fails with StoreError::NewerVersion and changes nothing. A failing step is
// rolled back and returned; the steps before it stay.
std::expected<void, StoreError> create_schema(Connection& connection);

// create_schema, stopping at `target` (first_schema_version ... schema_version): for tests
// that need a file as an older program left it.
std::expected<void, StoreError> create_schema_up_to(Connection& connection, std::int64_t target);

// Inside the open transaction of create_schema: the five starter templates, unless the
// table holds any template already.
std::expected<void, StoreError> seed_starter_templates(Connection& connection);

// "user_version" = 1.
std::expected<void, StoreError> set_schema_version(Connection& connection);

}  // namespace qm::store
