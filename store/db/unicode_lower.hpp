#pragma once
// The one lower-casing of addresses inside SQL: "unicode_lower(text)" maps the text the way
// core::to_lower does (full Unicode, ICU), so an address lower-cased by the database equals
// the same address lower-cased in C++ ("ÄLIAS@example.com" and "älias@example.com" are one
// address on both sides). SQLite's own lower() changes only A to Z.
//
// Statements use it; schema objects (triggers, indexes) never do, so that any SQLite client
// without the function (the sqlite3 shell, a script) can still read and write the file.

#include <string_view>

#include "store/db/sqlite.hpp"

namespace qm::store {

inline constexpr std::string_view unicode_lower_function = "unicode_lower";

// Registers unicode_lower on the connection: one argument, deterministic (usable in indexes
// and triggers), NULL for NULL; any other value is lower-cased as its text. The result is
// SQLite's error text when registration fails.
SqlResult<void> register_unicode_lower(Connection& connection);

}  // namespace qm::store
