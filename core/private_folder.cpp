/*
 * Finds or makes folders of mode 0700 for one user. Places come from the environment, then a base
 * is chosen and the named subfolder made in it. Both levels pass through the same routine, which
 * opens the folder first and then judges owner and mode on the open descriptor. The routine for
 * whole paths is separate: it works by name, follows links and checks no owner.
 */
#include "core/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qm::core {

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value from a failed open is held but not closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder is closed to others when neither its group nor anyone else may read, write or
// enter it.
bool closed_to_others(const struct stat& st) { return (st.st_mode & 077) == 0; }

// Uses lstat, so a link to a folder fails S_ISDIR even when its target would pass.
bool usable_runtime_folder(const std::filesystem::path& folder, uid_t uid) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && closed_to_others(st);
}

}  // namespace

PrivatePlaces private_places() {
  PrivatePlaces places;
  places.uid = ::getuid();
  // A relative or empty value is ignored; uid 1000 then gives /run/user/1000.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    places.runtime_folder = runtime;
  else
    places.runtime_folder = "/run/user/" + std::to_string(places.uid);
  const char* temp = std::getenv("TMPDIR");
  places.temp_folder = temp && *temp == '/' ? temp : "/tmp";
  return places;
}

std::expected<std::filesystem::path, std::string> ensure_private_subfolder(const std::filesystem::path& folder,
                                                                           std::string_view name, uid_t uid,
                                                                           WhenOpen when_open) {
  const std::string leaf(name);
  // A NUL must be refused too: c_str() would end there, and the folder made would differ from the
  // path returned.
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos || leaf.find('\0') != std::string::npos)
    return std::unexpected("\"" + leaf + "\" isn't a folder name.");
  Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return std::unexpected(system_text(errno));
  // EEXIST is no failure here; whatever already has the name is judged by the open and the checks
  // that follow.
  if (::mkdirat(parent.fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_text(errno));
  // O_NOFOLLOW: a link planted under this name is refused, never followed.
  Fd child(::openat(parent.fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto path = folder / leaf;
  if (child.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(path.string() + " isn't a folder of its own.");
    return std::unexpected(system_text(errno));
  }
  struct stat st{};
  if (::fstat(child.fd, &st) != 0) return std::unexpected(system_text(errno));
  if (st.st_uid != uid) return std::unexpected(path.string() + " belongs to another user.");
  if (when_open == WhenOpen::refuse && !closed_to_others(st))
    return std::unexpected(path.string() + " is open to other users.");
  // Also corrects a folder just made: a file mask can take owner bits away, and a set-group-ID bit
  // inherited from the parent gives 02700, which differs from 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(child.fd, 0700) != 0) return std::unexpected(system_text(errno));
  return path;
}

std::expected<std::filesystem::path, std::string> private_folder(std::string_view use, const PrivatePlaces& places) {
  // Starts as an error so that the temporary folder is tried both when the runtime folder is
  // unusable and when the base inside it is refused.
  std::expected<std::filesystem::path, std::string> base = std::unexpected(std::string());
  if (places.runtime_folder && usable_runtime_folder(*places.runtime_folder, places.uid))
    base = ensure_private_subfolder(*places.runtime_folder, "quillmarch", places.uid);
  if (!base) base = ensure_private_subfolder(places.temp_folder, "quillmarch-" + std::to_string(places.uid), places.uid);
  if (!base) return base;
  return ensure_private_subfolder(*base, use, places.uid);
}

std::error_code make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    // A path ending in "/" yields an empty last part, which names no further folder.
    if (part.empty()) continue;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  struct stat st{};
  // An existing file as the last part passes the loop through EEXIST, so the end result has to be
  // looked at as well.
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace qm::core
