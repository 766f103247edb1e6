#pragma once
// Creating the schema of a new mail database, accepting the current version and refusing a
// newer one. There is one schema version; a version 1 file is never changed in layout.

#include <cstdint>
#include <string_view>

#include "store/db/sqlite.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

inline constexpr std::int64_t schema_version = 1;

// The statements of store/schema.sql, compiled into the program by the build.
std::string_view schema_sql();

// On the writer of a store being opened, before anyone else uses it: version 0 gets the
// whole schema, the five starter templates and version 1 in one transaction; version 1 is
// left alone; 2 or more fails with StoreError::NewerVersion and changes nothing.
std::expected<void, StoreError> create_schema(Connection& connection);

// Inside the open transaction of create_schema: the five starter templates, unless the
// table holds any template already.
std::expected<void, StoreError> seed_starter_templates(Connection& connection);

// "user_version" = 1.
std::expected<void, StoreError> set_schema_version(Connection& connection);

}  // namespace qm::store
