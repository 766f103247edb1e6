/*
 * Builds the user-facing sentence for each kind of store error and recognises the SQLite errors
 * that mean the file itself can't be read.
 */
#include "store/db/store_error.hpp"

namespace qm::store {

std::string StoreError::text() const {
  switch (kind()) {
    case Kind::NewerVersion:
      return "A newer version of Quillmarch has used this mail database.";
    case Kind::Sqlite:
      return "The mail database failed: " + std::get<SqliteError>(value_).message;
    case Kind::Io:
      return "A file beside the mail database failed: " + std::get<IoError>(value_).message;
    case Kind::Json:
      return "A value in the mail database couldn't be read: " + std::get<core::json::JsonError>(value_).message;
    case Kind::Invalid:
      return "A value in the mail database couldn't be read: " + std::get<InvalidText>(value_).text;
  }
  // Every kind returns above; this line only covers a value outside the enum.
  return {};
}

std::string read_failure_text(const StoreError& error) { return "The mail database couldn't be read: " + error.text(); }

std::string update_failure_text(const StoreError& error) {
  return "The mail database couldn't be updated: " + error.text();
}

bool is_unreadable_database(const StoreError& error) {
  const SqliteError* e = error.sqlite();
  // The primary code is compared, so an extended code such as SQLITE_CORRUPT_INDEX still counts.
  // The other kinds have a null `e` and give false.
  return e && (e->code == SQLITE_CORRUPT || e->code == SQLITE_NOTADB);
}

}  // namespace qm::store
