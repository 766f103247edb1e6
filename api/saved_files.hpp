#pragma once
// Saving an attachment to disk: the name it is saved under, a path that never replaces an
// existing file, and the mark that the file came from the internet.

#include <climits>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm::api {

// A name safe as one file name: the last path part only; control characters and
// " * : < > ? | dropped; trimmed, trailing dots and blanks removed; "", "." and ".." become
// "attachment"; a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 before the first dot, any
// case) gets a leading "_".
std::string safe_file_name(std::string_view name);

// The longest name of one file on the file systems Linux writes to (NAME_MAX), in bytes.
inline constexpr std::size_t max_file_name_bytes = NAME_MAX;

// `name` within `max_bytes` bytes (UTF-8): unchanged when it fits; otherwise its stem is cut
// where a user-perceived character ends (core::grapheme_prefix_length) and its extension, the
// part from the last "." unless that "." starts the name, kept whole. A name whose extension
// leaves no room for the stem's first character is cut as a whole instead.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = max_file_name_bytes);

// The name an attachment is saved under: bidirectional controls and invisible characters
// dropped, the last path part, control characters and trailing dots and blanks dropped,
// "attachment" for nothing, the MIME type's extension when the name has none, then
// safe_file_name, then fit_file_name (a sender's name may be longer than a file system takes).
std::string attachment_file_name(std::string_view offered, std::string_view mime_type);

// A file made for the caller alone: created exclusively, never through a symbolic link.
class CreatedFile {
 public:
  CreatedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  CreatedFile(CreatedFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  CreatedFile& operator=(CreatedFile&&) = delete;
  ~CreatedFile();
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `bytes`; the error of the first failed write.
  std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Closes the file, reporting a failed close (data not written).
  std::expected<void, std::error_code> close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates "name" in `folder`, or when a file of that name exists the first free of
// "stem (2).ext" ... "stem (999).ext" (the extension is the part from the last "." unless
// that "." is the name's first character; the stem is cut as fit_file_name cuts it when the
// number would make the name too long). The file is created with O_CREAT | O_EXCL |
// O_NOFOLLOW, so an existing file (or link) is never opened, let alone replaced, and two
// savers racing for a name each get their own file. Only "exists" moves on to the next
// number; any other failure (no such folder, no access) is the result, and so is
// file_exists when all 999 names are taken.
std::expected<CreatedFile, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                               std::string_view name);
// The same, for callers that write by path: the chosen file exists, empty, when this returns.
std::expected<std::filesystem::path, std::error_code> unique_file_path(const std::filesystem::path& folder,
                                                                       std::string_view name);

// Marks a saved file as coming from the internet: the freedesktop "user.xdg.origin.url"
// extended attribute holding `origin`. A failure (a file system without user attributes, no
// access) is dropped: the save goes on without the mark.
void mark_file_from_internet(const std::filesystem::path& path, std::string_view origin = "about:internet");

}  // namespace qm::api
