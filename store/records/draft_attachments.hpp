#pragma once
// A stored message's attachments carried into a new draft made from it (a forward, sending
// a message again).

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/draft.hpp"

namespace qm::store {

// The content ids that a message's HTML refers to, lower-cased.
using ReferencedContentIds = std::set<std::string, std::less<>>;

// A picture by its file name's extension (ASCII case ignored): png, jpg, jpe, gif, bmp, tif,
// svg, ico, jp2, jpeg, tiff, heic, heif, webp, avif. Any other extension is not a picture;
// only a name without "." or ending in "." is judged by its type, which must begin with
// "image/" (ASCII case ignored).
bool is_picture_attachment(std::string_view filename, std::string_view mime_type);

// One attachment as a draft attachment: a new id, the name and type, a copy of the bytes and
// their count as size. Its content id: kept for an inline attachment, kept for a picture whose
// id (lower-cased) is referenced, absent otherwise; kept as stored. Nothing when the bytes
// are not stored.
std::optional<core::DraftAttachment> draft_attachment_from(std::string_view filename, std::string_view mime_type,
                                                           const std::optional<std::string>& content_id, bool is_inline,
                                                           std::optional<std::span<const std::byte>> data,
                                                           const ReferencedContentIds& referenced);

// `draft_attachment_from` for each stored attachment (fields `filename`, `mimeType`,
// `contentID`, `isInline` and the optional `data`) in order; those without bytes are left out.
template <class StoredAttachment>
std::vector<core::DraftAttachment> draft_attachments_from_message(std::span<const StoredAttachment> attachments,
                                                                  const ReferencedContentIds& referenced) {
  std::vector<core::DraftAttachment> out;
  for (const StoredAttachment& a : attachments) {
    std::optional<std::span<const std::byte>> data;
    if (a.data) data = std::as_bytes(std::span(*a.data));
    if (auto d = draft_attachment_from(a.filename, a.mimeType, a.contentID, a.isInline, data, referenced))
      out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qm::store
