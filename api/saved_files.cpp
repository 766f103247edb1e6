/*
 * Turns a sender's attachment name into a usable file name and creates a new file under it. The
 * name passes through character filters, then the device-name check, and last the length limit.
 * Creation relies on the kernel's exclusive open instead of a prior existence check, and moves to
 * numbered names only while the error is "exists". It fits a name's length but does not clean it,
 * so the name must already be a single path part. The open descriptor then belongs to a
 * CreatedFile, which closes it once.
 */
#include "api/saved_files.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "core/unicode.hpp"
#include "mime/parts.hpp"

namespace qm::api {

namespace {

// Covers the embedding, override and isolate controls, the direction marks, and the zero-width
// characters including the byte order mark. These can make a name display differently from its
// bytes.
bool is_bidi_or_invisible(char32_t c) {
  switch (c) {
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
    case 0x2066: case 0x2067: case 0x2068: case 0x2069:
    case 0x200E: case 0x200F: case 0x061C:
    case 0x200B: case 0x200C: case 0x200D: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// Decoding advances pos past one character, and the original bytes between start and pos are
// copied, so kept characters are never re-encoded.
template <class Drop>
std::string drop_chars(std::string_view text, Drop drop) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (!drop(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Cuts at either kind of slash, so "C:\docs\a.pdf" gives "a.pdf". A name ending in a slash gives
// an empty part, which callers replace.
std::string_view last_path_part(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string_view trim_trailing_dots_and_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Only the part before the first dot counts: "CON.tar.gz" is a device name, "console.txt" is not.
bool is_device_name(std::string_view cleaned) {
  const auto dot = cleaned.find('.');
  const std::string base = core::ascii_lower(core::trim(cleaned.substr(0, dot)));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' && base[3] <= '9';
}

// Call it directly after the failing system call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The position of the extension's "." in a file name; npos without one.
std::size_t extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// stem + insert + extension within `max_bytes`: the stem cut where a character ends; when the
// insert and the extension leave no room for the stem's first character, stem and extension
// are cut together and the insert follows them.
std::string fitted(std::string_view stem, std::string_view insert, std::string_view extension, std::size_t max_bytes) {
  // The bytes that must survive whole; only the stem gives way to the limit.
  const std::size_t fixed = insert.size() + extension.size();
  if (stem.size() + fixed <= max_bytes) return std::string(stem) + std::string(insert) + std::string(extension);
  if (fixed < max_bytes) {
    const std::size_t kept = core::grapheme_prefix_length(stem, max_bytes - fixed);
    if (kept > 0) return std::string(stem.substr(0, kept)) + std::string(insert) + std::string(extension);
  }
  const std::string whole = std::string(stem) + std::string(extension);
  // For "r." and 300 letters, the extension alone exceeds 255 bytes, so the joined name is cut to
  // "r." and 253 letters. The guard keeps the unsigned subtraction from wrapping.
  const std::size_t room = max_bytes > insert.size() ? max_bytes - insert.size() : 0;
  return whole.substr(0, core::grapheme_prefix_length(whole, room)) + std::string(insert);
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  const std::string kept = drop_chars(last_path_part(name), [](char32_t c) {
    return core::is_control(c) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|';
  });
  const std::string_view cleaned = trim_trailing_dots_and_blanks(core::trim(kept));
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "attachment";
  // The underscore adds a byte, so length fitting has to come after this function.
  if (is_device_name(cleaned)) return "_" + std::string(cleaned);
  return std::string(cleaned);
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  const auto dot = extension_dot(name);
  if (dot == std::string_view::npos) return fitted(name, {}, {}, max_bytes);
  return fitted(name.substr(0, dot), {}, name.substr(dot), max_bytes);
}

std::string attachment_file_name(std::string_view offered, std::string_view mime_type) {
  // Invisible characters go first, so that one at the end of the name can't shield a dot or blank
  // from the trimming below.
  const std::string visible = drop_chars(offered, is_bidi_or_invisible);
  const std::string controls_dropped = drop_chars(last_path_part(visible), core::is_control);
  std::string name(trim_trailing_dots_and_blanks(controls_dropped));
  if (name.empty() || name == "." || name == "..") name = "attachment";
  // Unlike extension_dot, a leading dot counts here, so ".profile" gets no extension added.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) {
    if (auto extension = mime::extension_for_mime_type(mime_type)) name += "." + *extension;
  }
  return fit_file_name(safe_file_name(name));
}

CreatedFile::~CreatedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> CreatedFile::write_all(std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop drops what was written and goes on with the
  // rest.
  while (!bytes.empty()) {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything; the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> CreatedFile::close() {
  // The descriptor is given up before closing, so neither the destructor nor a second call closes
  // a number that may since have been reused.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<CreatedFile, std::error_code> create_unique_file(const std::filesystem::path& folder,
                                                               std::string_view name) {
  const auto try_create = [&](const std::string& candidate) -> std::expected<CreatedFile, std::error_code> {
    const auto path = folder / candidate;
    // O_EXCL makes the check and the creation one step. The process's umask may narrow the 0644
    // mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    return CreatedFile(path, fd);
  };
  const std::string plain = fit_file_name(name);
  auto created = try_create(plain);
  if (created || created.error() != std::errc::file_exists) return created;

  const auto dot = extension_dot(plain);
  // Without an extension dot is npos, and substr then takes the whole name as the stem.
  const std::string_view stem = std::string_view(plain).substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : std::string_view(plain).substr(dot);
  for (int n = 2; n <= 999; ++n) {
    // A taken 255-byte name of 83 three-byte characters, "ab" and ".pdf" leaves 247 bytes beside "
    // (2)" and ".pdf", so 82 characters stay, 254 bytes in all.
    auto numbered = try_create(fitted(stem, " (" + std::to_string(n) + ")", extension, max_file_name_bytes));
    if (numbered || numbered.error() != std::errc::file_exists) return numbered;
  }
  // Every name is taken: refuse rather than replace one of them.
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<std::filesystem::path, std::error_code> unique_file_path(const std::filesystem::path& folder,
                                                                       std::string_view name) {
  auto created = create_unique_file(folder, name);
  if (!created) return std::unexpected(created.error());
  auto path = created->path();
  // Closed here because the caller opens the path itself. If closing fails, the empty file stays
  // in the folder.
  if (auto closed = created->close(); !closed) return std::unexpected(closed.error());
  return path;
}

// The value is stored by length, without a terminating null. Flags of 0 create the attribute or
// replace an existing one.
void mark_file_from_internet(const std::filesystem::path& path, std::string_view origin) {
  // XATTR_NOFOLLOW is lsetxattr's: a link planted in place of the file is not followed.
  (void)::lsetxattr(path.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0);
}

}  // namespace qm::api
