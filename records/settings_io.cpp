#include "records/settings_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/unicode.hpp"

namespace qm::api::records {

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view outcome_text(LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::missing:
      return "missing";
    case LoadOutcome::not_opened:
      return "not opened";
    case LoadOutcome::read:
      return "read";
    case LoadOutcome::partly_read:
      return "partly read";
    case LoadOutcome::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

FileText read_file_text(const std::filesystem::path& path) {
  FileText out;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    out.state = errno == ENOENT ? FileState::missing : FileState::failed;
    return out;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    out.state = FileState::failed;
    return out;
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_settings_bytes) {
    out.state = FileState::too_large;
    return out;
  }
  // Read to the end rather than trusting the size: the file may change while it is read.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.state = FileState::failed;
      out.text.clear();
      return out;
    }
    if (n == 0) break;
    out.text.append(buffer.data(), static_cast<std::size_t>(n));
    if (out.text.size() > max_settings_bytes) {
      out.state = FileState::too_large;
      out.text.clear();
      return out;
    }
  }
  out.state = FileState::present;
  return out;
}

std::expected<std::filesystem::path, std::string> keep_bad_file(const std::filesystem::path& path) {
  // Far more kept files than a folder will ever hold; the search ends.
  constexpr int max_number = 10000;
  for (int n = 1; n <= max_number; ++n) {
    std::filesystem::path target = path;
    target += ".bad-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  return std::unexpected(errno_text(EEXIST));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              const BeforeRename& before_rename) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary name takes as much of the file's name as fits beside its suffix.
  const std::string leaf = path.filename().string();
  constexpr std::size_t suffix_bytes = std::string_view(".tmp-XXXXXX").size();
  const std::size_t kept = core::grapheme_prefix_length(leaf, NAME_MAX - suffix_bytes);
  std::string temp = (folder / (leaf.substr(0, kept) + ".tmp-XXXXXX")).string();
  // mkstemp opens with O_EXCL and mode 0600: a settings file is the user's alone.
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(error));
  };
  if (!write_all(file.fd, bytes)) return fail(errno);
  // The data must be on the disk before the name points at it, or a power cut after the
  // rename could leave an empty file under the old name.
  if (::fsync(file.fd) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);
  if (before_rename) before_rename();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a folder that can't be synced still holds a whole file.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace qm::api::records
