#pragma once
// Attachment safety: a verdict from the file name, the declared MIME type and, when at
// hand, the bytes. Programs, installers and scripts are refused whatever they look like;
// other risky kinds come with a caution for the user. Pure; nothing is kept.

#include <optional>
#include <string>
#include <string_view>

namespace qm::mime {

struct AttachmentVerdict {
  enum class Kind { Safe, Caution, Blocked };
  Kind kind = Kind::Safe;
  std::string text;  // the user's text for Caution and Blocked, empty for Safe

  static AttachmentVerdict Safe() { return {}; }
  static AttachmentVerdict Caution(std::string text) { return {Kind::Caution, std::move(text)}; }
  static AttachmentVerdict Blocked(std::string text) { return {Kind::Blocked, std::move(text)}; }
  friend bool operator==(const AttachmentVerdict&, const AttachmentVerdict&) = default;
};

// Entries of a ZIP archive that are read; an archive that lists more is not judged safe,
// since what lies beyond was never looked at.
inline constexpr std::size_t max_zip_entries = 20'000;
// How far from the end the end-of-archive record is looked for (22 plus the longest comment).
inline constexpr std::size_t zip_end_search_bytes = 65'557;

AttachmentVerdict attachment_name_verdict(std::string_view name, std::string_view mime_type);
AttachmentVerdict attachment_verdict(std::string_view bytes, std::string_view name, std::string_view mime_type);
// The text of a Blocked verdict; nothing for Safe and Caution.
std::optional<std::string> attachment_block_reason(std::string_view bytes, std::string_view name,
                                                   std::string_view mime_type);

}  // namespace qm::mime
