#pragma once
// The one error type of every store operation. Its text is a complete sentence for the user;
// callers put "The mail database couldn't be read: " (commands, background tasks, start-up)
// or "The mail database couldn't be updated: " (the sending side) before it.

#include <string>
#include <system_error>
#include <variant>

#include "core/json_reader.hpp"
#include "store/db/sqlite.hpp"

namespace qm::store {

// A file or folder operation around the database failed.
struct IoError {
  std::string message;  // the file-system error's text
  static IoError from(const std::error_code& code) { return IoError{code.message()}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class StoreError {
 public:
  enum class Kind { NewerVersion, Sqlite, Io, Json, Invalid };

  // A database, file-system or JSON error converts without further wrapping.
  StoreError(SqliteError error) : value_(std::move(error)) {}
  StoreError(IoError error) : value_(std::move(error)) {}
  StoreError(core::json::JsonError error) : value_(std::move(error)) {}

  static StoreError newer_version() { return StoreError(NewerVersionTag{}); }
  // A stored value of a form the program does not accept, or a store rule broken.
  static StoreError invalid(std::string text) { return StoreError(InvalidText{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The sentence: "A newer version of Quillmarch has used this mail database.", "The mail
  // database failed: " + SQLite's text, "A file beside the mail database failed: " + the
  // file-system text, or "A value in the mail database couldn't be read: " + the detail.
  std::string text() const;

  // The carried database error (so start-up can tell a corrupt file), or null.
  const SqliteError* sqlite() const { return std::get_if<SqliteError>(&value_); }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  struct NewerVersionTag {
    friend bool operator==(const NewerVersionTag&, const NewerVersionTag&) = default;
  };
  struct InvalidText {
    std::string text;
    friend bool operator==(const InvalidText&, const InvalidText&) = default;
  };
  explicit StoreError(NewerVersionTag tag) : value_(tag) {}
  explicit StoreError(InvalidText text) : value_(std::move(text)) {}

  // Alternatives in the order of Kind.
  std::variant<NewerVersionTag, SqliteError, IoError, core::json::JsonError, InvalidText> value_;
};

// "The mail database couldn't be read: " + the error's text.
std::string read_failure_text(const StoreError& error);
// "The mail database couldn't be updated: " + the error's text.
std::string update_failure_text(const StoreError& error);

// True for the two conditions after which start-up sets the file aside and starts afresh:
// SQLite's "corrupt" (SQLITE_CORRUPT) and "not a database" (SQLITE_NOTADB).
bool is_unreadable_database(const StoreError& error);

}  // namespace qm::store
