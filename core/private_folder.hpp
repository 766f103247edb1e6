#pragma once
// The folder for this user's private files (opened attachment copies, calendar files handed
// to other programs, the assistant server's socket): a folder of the user's own uid that no
// other user can enter, plant a link in, or create first.
//
// The base is "<runtime folder>/quillmarch", the runtime folder being $XDG_RUNTIME_DIR (else
// /run/user/<uid>) when it is a real folder owned by the user and closed to everyone else;
// otherwise "quillmarch-<uid>" in the temporary folder ($TMPDIR, else /tmp). Each use gets a
// named subfolder of the base. Every folder on the way is made with mode 0700 when missing
// and opened without following a symbolic link; an existing one must be a real folder owned
// by the user (its mode is then narrowed to 0700), else the helper refuses it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm::core {

// Where the private folder may live: the candidates and whose it must be.
struct PrivatePlaces {
  std::optional<std::filesystem::path> runtime_folder;  // $XDG_RUNTIME_DIR or /run/user/<uid>
  std::filesystem::path temp_folder;                    // $TMPDIR or /tmp
  uid_t uid = 0;
};

// The places of the calling process.
PrivatePlaces private_places();

// The subfolder `use` (one plain name: no "/", not "." or "..") of the private base, made when
// missing; the error text is the system's (or says which folder was refused and why).
std::expected<std::filesystem::path, std::string> private_folder(std::string_view use,
                                                                 const PrivatePlaces& places = private_places());

// How a folder already there and open to others is met: its mode narrowed to 0700, or refused
// (for a folder in a place everyone may write, whose contents someone else may have put there).
enum class WhenOpen { narrow, refuse };

// Makes `name` inside `folder` with mode 0700, or opens it when it is already there, never
// through a symbolic link; it must be a folder owned by `uid`, and one open to others has its
// mode set to 0700 or is refused (`when_open`). The same rule private_folder applies at every
// step, for callers that make their own private folders. An error names the folder first
// ("<path> belongs to another user.") or is the system's text.
std::expected<std::filesystem::path, std::string> ensure_private_subfolder(const std::filesystem::path& folder,
                                                                           std::string_view name, uid_t uid,
                                                                           WhenOpen when_open = WhenOpen::narrow);

// Makes `folder` and every missing folder above it, each one made with mode 0700 whatever the
// file mask, where std::filesystem::create_directories would make them 0777 less the mask (open
// to everyone under a mask of 000). Folders already there keep their mode; a name on the way
// that is there but no folder fails. Returns the system's error, or none when `folder` is a
// folder at the end.
std::error_code make_private_folders(const std::filesystem::path& folder);

}  // namespace qm::core
