/*
 * Pins the exact sentence for each kind of store error, and which SQLite codes mark the database
 * file as unreadable.
 */
#include "store/db/store_error.hpp"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

TEST(StoreError, EachVariantHasItsSentenceAndBothPrefixes) {
  struct Case {
    StoreError error;
    StoreError::Kind kind;
    const char* text;
  };
  // One row per Kind. Since kind() casts the variant's index, a variant order that drifts from the
  // enum fails the kind check below.
  const Case cases[] = {
      {StoreError::newer_version(), StoreError::Kind::NewerVersion,
       "A newer version of Quillmarch has used this mail database."},
      {SqliteError{SQLITE_BUSY, SQLITE_BUSY, "database is locked"}, StoreError::Kind::Sqlite,
       "The mail database failed: database is locked"},
      {IoError::from(std::make_error_code(std::errc::permission_denied)), StoreError::Kind::Io,
       "A file beside the mail database failed: Permission denied"},
      {core::json::JsonError{core::json::ErrorKind::missing_field, "missing field `spf` at line 1 column 2"},
       StoreError::Kind::Json, "A value in the mail database couldn't be read: missing field `spf` at line 1 column 2"},
      {StoreError::invalid("no database file"), StoreError::Kind::Invalid,
       "A value in the mail database couldn't be read: no database file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    // The prefix is put before the error's whole sentence, so for an Invalid error "couldn't be
    // read" appears twice.
    EXPECT_EQ(read_failure_text(c.error), std::string("The mail database couldn't be read: ") + c.text);
    EXPECT_EQ(update_failure_text(c.error), std::string("The mail database couldn't be updated: ") + c.text);
  }
}

TEST(StoreError, OnlyCorruptAndNotADatabaseCallForSalvage) {
  // The first code is the primary one and the second the extended one; the decision rests on the
  // first.
  EXPECT_TRUE(is_unreadable_database(SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, "x"}));
  EXPECT_TRUE(is_unreadable_database(SqliteError{SQLITE_NOTADB, SQLITE_NOTADB, "file is not a database"}));
  EXPECT_FALSE(is_unreadable_database(SqliteError{SQLITE_BUSY, SQLITE_BUSY, "database is locked"}));
  EXPECT_FALSE(is_unreadable_database(StoreError::newer_version()));
  const StoreError corrupt(SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT_INDEX, "x"});
  // The pointer leads into `corrupt` itself, so it is valid only while that object lives.
  const SqliteError* carried = corrupt.sqlite();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->extended_code, SQLITE_CORRUPT_INDEX);
}

}  // namespace
}  // namespace qm::store
