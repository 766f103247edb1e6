/*
 * Reads rows of `attachment` in two stages: resolve looks up the position of each column by name
 * once, and read_attachment_row then fetches the values by position. The list of names, the
 * positions and the fields of Attachment share one order, which ties the stages together. A
 * failure at either stage returns its error at once, without a partial record.
 */
#include "store/records/attachment.hpp"

#include <string_view>

#include "store/db/row_values.hpp"

namespace qm::store {

namespace {

// A name's place here is the subscript used on `at` below, so "size", the fifth, is read through
// at[4]. Reordering this list means renumbering those reads.
constexpr std::array<std::string_view, attachment_column_count> names{
    "id", "messageRowID", "filename", "mimeType", "size", "contentID", "isInline", "data", "section", "localPath"};

StoreResult<std::optional<std::vector<std::byte>>> read_optional_blob(const Statement& st, int column) {
  auto bytes = st.column_optional_blob(column);
  if (!bytes) return std::unexpected(StoreError(std::move(bytes.error())));
  return std::move(*bytes);
}

}  // namespace

StoreResult<AttachmentColumns> AttachmentColumns::resolve(const Statement& st) {
  AttachmentColumns out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto index = column_named(st, names[i]);
    if (!index) return std::unexpected(std::move(index.error()));
    out.index[i] = *index;
  }
  return out;
}

StoreResult<Attachment> read_attachment_row(const Statement& st, const AttachmentColumns& columns) {
  const auto& at = columns.index;
  auto id = read_text(st, at[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto message = read_text(st, at[1]);
  if (!message) return std::unexpected(std::move(message.error()));
  auto filename = read_text(st, at[2]);
  if (!filename) return std::unexpected(std::move(filename.error()));
  auto mime_type = read_text(st, at[3]);
  if (!mime_type) return std::unexpected(std::move(mime_type.error()));
  auto size = read_int64(st, at[4]);
  if (!size) return std::unexpected(std::move(size.error()));
  auto content_id = read_optional_text(st, at[5]);
  if (!content_id) return std::unexpected(std::move(content_id.error()));
  auto is_inline = read_bool(st, at[6]);
  if (!is_inline) return std::unexpected(std::move(is_inline.error()));
  auto data = read_optional_blob(st, at[7]);
  if (!data) return std::unexpected(std::move(data.error()));
  auto section = read_optional_text(st, at[8]);
  if (!section) return std::unexpected(std::move(section.error()));
  auto local_path = read_optional_text(st, at[9]);
  if (!local_path) return std::unexpected(std::move(local_path.error()));
  // Filled by position, so the order must match the declaration of Attachment; two swapped texts
  // would still compile and end up in each other's fields.
  return Attachment{
      std::move(*id),         std::move(*message), std::move(*filename), std::move(*mime_type), *size,
      std::move(*content_id), *is_inline,          std::move(*data),     std::move(*section),   std::move(*local_path)};
}

// Looks up the columns again on each call, which suits a single row; a loop over many rows can
// resolve once and pass the positions to the other overload.
StoreResult<Attachment> read_attachment_row(const Statement& st) {
  auto columns = AttachmentColumns::resolve(st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return read_attachment_row(st, *columns);
}

}  // namespace qm::store
