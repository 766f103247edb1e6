#pragma once
// One stored attachment of a message: a row of `attachment`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

struct Attachment {
  std::string id;
  std::string messageRowID;  // the `id` of the message that carries it
  std::string filename;
  std::string mimeType;
  std::int64_t size = 0;                 // bytes
  std::optional<std::string> contentID;  // the Content-ID as stored
  bool isInline = false;
  std::optional<std::vector<std::byte>> data;  // present when the bytes are kept in the database
  std::optional<std::string> section;
  std::optional<std::string> localPath;  // the file it was saved to on this computer

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

inline constexpr std::size_t attachment_column_count = 10;

// Where each column of the record is in one statement's result, found by name without
// regard to ASCII case (the first match). Valid for as long as the statement's SQL.
struct AttachmentColumns {
  std::array<int, attachment_column_count> index{};
  static StoreResult<AttachmentColumns> resolve(const Statement& st);
};

// Reads the current row, fields in the order above; a NULL in a required column, another
// storage class or text that is not UTF-8 fails with StoreError::Sqlite. Extra columns of the
// table (or of the query) are ignored.
StoreResult<Attachment> read_attachment_row(const Statement& st, const AttachmentColumns& columns);
StoreResult<Attachment> read_attachment_row(const Statement& st);

}  // namespace qm::store
