#pragma once
// Small pieces of IMAP wording shared by the operations: folder roles from LIST entries,
// quoting, UID sets, COPYUID maps and search dates. All synchronous; none fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "imap/response.hpp"

namespace qm::imap {

enum class FolderRole { inbox, sent, drafts, archive, trash, junk, other };
std::string_view folder_role_name(FolderRole role);

struct ListedFolder {
  std::string name;
  std::optional<std::string> delimiter;
  std::vector<std::string> attributes;  // lower-cased texts ("\noselect", "\sent")
};

ListedFolder listed_folder_from_entry(const ListEntry& entry);
bool is_selectable(const std::vector<std::string>& attributes);
FolderRole folder_role_from_list(std::string_view name, const std::optional<std::string>& delimiter,
                                 const std::vector<std::string>& attributes);

// A quoted string for folder names and search texts: CR and LF become blanks, backslash and
// double quote are escaped.
std::string imap_quote(std::string_view text);
// A quoted string for values that must go out exactly (user names, passwords, SELECT names):
// nothing when the value holds CR, LF or NUL, which no quoted string can carry.
std::optional<std::string> quoted_exact(std::string_view text);

std::string uid_set_text(std::vector<std::uint32_t> uids);

struct UidSetMember {
  std::uint32_t first = 0;
  std::optional<std::uint32_t> last;  // a range when present (either order)
  bool operator==(const UidSetMember&) const = default;
};
// Parses a sequence set such as "304,319:320"; nothing when it is not one.
std::optional<std::vector<UidSetMember>> parse_uid_set(std::string_view text);
std::vector<std::uint32_t> expand_uid_set(const std::vector<UidSetMember>& members);
void collect_copyuid(const Response& response, std::map<std::uint32_t, std::uint32_t>& out);
// The target's UIDVALIDITY of a COPYUID answer; nothing for any other response.
std::optional<std::uint32_t> copyuid_validity(const Response& response);

// "5-Mar-2024": the date of `at` in the computer's zone.
std::string imap_date(core::Instant at);

}  // namespace qm::imap
