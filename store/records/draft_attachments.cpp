/*
 * Decides how a stored attachment becomes part of a new draft. draft_attachment_from copies the
 * bytes under a fresh id and uses is_picture_attachment to help settle whether the content id goes
 * along.
 */
#include "store/records/draft_attachments.hpp"

#include <algorithm>
#include <array>

#include "core/ids.hpp"
#include "core/unicode.hpp"

namespace qm::store {

bool is_picture_attachment(std::string_view filename, std::string_view mime_type) {
  // Only the text after the last dot counts: "a.b.webp" is judged by "webp" and "x.tar.gz" by
  // "gz".
  const std::size_t dot = filename.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : filename.substr(dot + 1);
  if (!extension.empty()) {
    static constexpr std::array<std::string_view, 15> pictures{
        "png", "jpg", "jpe", "gif", "bmp", "tif", "svg", "ico", "jp2", "jpeg", "tiff", "heic", "heif", "webp", "avif"};
    const std::string lowered = core::ascii_lower(extension);
    return std::ranges::find(pictures, lowered) != pictures.end();
  }
  return mime_type.size() >= 6 && core::istarts_with_ascii(mime_type, "image/");
}

std::optional<core::DraftAttachment> draft_attachment_from(std::string_view filename, std::string_view mime_type,
                                                           const std::optional<std::string>& content_id, bool is_inline,
                                                           std::optional<std::span<const std::byte>> data,
                                                           const ReferencedContentIds& referenced) {
  // Absent bytes are not the same as no bytes: an empty but present span still gives an
  // attachment, of size 0.
  if (!data) return std::nullopt;
  core::DraftAttachment attachment;
  attachment.id = core::new_uuid_string();
  attachment.filename = filename;
  attachment.mimeType = mime_type;
  attachment.data.assign(data->begin(), data->end());
  attachment.size = attachment.data.size();
  if (is_inline) {
    // The lower-cased id serves only for the lookup in `referenced`; the draft gets the stored
    // spelling.
    attachment.contentId = content_id;
  } else if (content_id && is_picture_attachment(filename, mime_type) &&
             referenced.contains(core::to_lower(*content_id))) {
    attachment.contentId = content_id;
  }
  return attachment;
}

}  // namespace qm::store
