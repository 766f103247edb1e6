/*
 * Converts between IMAP wording and plain values without touching a connection. A folder's role is
 * decided in steps: the name INBOX, then the LIST attributes, then the last part of the name. UID
 * sets pass through parse_uid_set() into members and expand_uid_set() into numbers, and
 * collect_copyuid() pairs two such lists to map source UIDs to target UIDs. Unusable input shows
 * as an empty optional or an unchanged map, so callers must look at the result.
 */
#include "imap/protocol_text.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace qm::imap {
namespace {

constexpr std::size_t kMaxExpandedUids = 100'000;

// is_selectable() compares with lower-case texts exactly, so attributes must pass through here
// first. Those outside the table, such as \NonExistent, take the last line.
std::string attribute_text(std::string_view attr) {
  static const char* known[] = {"\\Noinferiors", "\\Noselect", "\\Marked", "\\Unmarked", "\\All",  "\\Archive",
                                "\\Drafts",      "\\Flagged",  "\\Junk",   "\\Sent",     "\\Trash"};
  for (const char* k : known)
    if (core::iequals_ascii(attr, k)) return core::ascii_lower(k);
  return core::to_lower(attr);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Ten digits hold the largest 32-bit value and cannot overflow the 64-bit sum; 4294967296 passes
  // this test and fails the range check below. Signs, blanks and "*" are refused.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string_view folder_role_name(FolderRole role) {
  // Indexed by the enumerator's value, so the order here must match FolderRole.
  static constexpr std::string_view names[] = {"inbox", "sent", "drafts", "archive", "trash", "junk", "other"};
  return names[static_cast<int>(role)];
}

ListedFolder listed_folder_from_entry(const ListEntry& entry) {
  ListedFolder f{entry.name, entry.delimiter, {}};
  for (const auto& a : entry.attributes) f.attributes.push_back(attribute_text(a));
  return f;
}

bool is_selectable(const std::vector<std::string>& attributes) {
  return std::none_of(attributes.begin(), attributes.end(),
                      [](const std::string& a) { return a == "\\noselect" || a == "\\nonexistent"; });
}

FolderRole folder_role_from_list(std::string_view name, const std::optional<std::string>& delimiter,
                                 const std::vector<std::string>& attributes) {
  if (name.size() == 5 && core::iequals_ascii(name, "INBOX")) return FolderRole::inbox;
  static const std::pair<const char*, FolderRole> by_attribute[] = {
      {"\\inbox", FolderRole::inbox},     {"\\sent", FolderRole::sent},   {"\\drafts", FolderRole::drafts},
      {"\\archive", FolderRole::archive}, {"\\all", FolderRole::archive}, {"\\trash", FolderRole::trash},
      {"\\junk", FolderRole::junk}};
  // The outer loop walks the table, so its order decides, not the server's: \Drafts with \Sent
  // gives sent, and \All with \Trash gives archive.
  for (const auto& [attr, role] : by_attribute)
    for (const auto& a : attributes)
      if (core::iequals_ascii(a, attr)) return role;
  std::string_view last = name;
  // Only the last part of the path is compared: "INBOX/Sent Items" gives "Sent Items". Without a
  // delimiter the whole name is used; a name ending in the delimiter leaves an empty word and
  // becomes other.
  if (delimiter && !delimiter->empty()) {
    const auto at = name.rfind(*delimiter);
    if (at != std::string_view::npos) last = name.substr(at + delimiter->size());
  }
  const std::string word = core::to_lower(last);
  static const std::pair<const char*, FolderRole> by_name[] = {
      {"sent", FolderRole::sent},          {"sent mail", FolderRole::sent},        {"sent items", FolderRole::sent},
      {"sent messages", FolderRole::sent}, {"draft", FolderRole::drafts},          {"drafts", FolderRole::drafts},
      {"archive", FolderRole::archive},    {"archives", FolderRole::archive},      {"all mail", FolderRole::archive},
      {"trash", FolderRole::trash},        {"bin", FolderRole::trash},             {"deleted items", FolderRole::trash},
      {"deleted messages", FolderRole::trash}, {"junk", FolderRole::junk},         {"spam", FolderRole::junk},
      {"bulk mail", FolderRole::junk},     {"junk email", FolderRole::junk},       {"junk e-mail", FolderRole::junk}};
  for (const auto& [w, role] : by_name)
    if (word == w) return role;
  return FolderRole::other;
}

std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A raw CR or LF would end the command line early. Each is replaced separately, so a CR LF
    // pair leaves two blanks.
    if (c == '\r' || c == '\n') out += ' ';
    else if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

std::optional<std::string> quoted_exact(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the search set; the literal alone would end before
  // it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  return imap_quote(text);
}

std::string uid_set_text(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  // A repeat would break the run search below: {1, 1, 2} would give "1,1:2" instead of "1:2".
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    // j moves to the end of the consecutive run starting at i, so {1, 2, 10} gives "1:2" and then
    // "10". The 1ull makes the sum 64-bit, which keeps 4294967295 + 1 from wrapping to 0.
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1ull) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(uids[i]);
    if (j > i) out += ':' + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

std::optional<std::vector<UidSetMember>> parse_uid_set(std::string_view text) {
  std::vector<UidSetMember> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    const auto colon = piece.find(':');
    UidSetMember m;
    auto first = parse_u32(piece.substr(0, colon));
    if (!first) return std::nullopt;
    m.first = *first;
    if (colon != std::string_view::npos) {
      m.last = parse_u32(piece.substr(colon + 1));
      if (!m.last) return std::nullopt;
    }
    out.push_back(m);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Empty text never enters the loop and is reported as no set, not as an empty one.
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::uint32_t> expand_uid_set(const std::vector<UidSetMember>& members) {
  std::vector<std::uint32_t> out;
  for (const auto& m : members) {
    if (!m.last) {
      out.push_back(m.first);
    } else {
      // A reversed range such as 5:3 expands to 3, 4, 5. The counter is 64-bit because a 32-bit
      // one would wrap to 0 after 4294967295 and go on adding UIDs up to the cap.
      const std::uint64_t lo = std::min(m.first, *m.last), hi = std::max(m.first, *m.last);
      for (std::uint64_t u = lo, n = 0; u <= hi && n < kMaxExpandedUids; ++u, ++n) out.push_back(static_cast<std::uint32_t>(u));
    }
    // The cap above holds for one range and this test runs after each member, so the result can
    // pass 100,000 but never 200,000.
    if (out.size() > kMaxExpandedUids) break;
  }
  return out;
}

void collect_copyuid(const Response& r, std::map<std::uint32_t, std::uint32_t>& out) {
  const bool tagged_ok = r.type == ResponseType::tagged && r.status == Status::ok;
  const bool untagged_ok = r.type == ResponseType::untagged && r.status == Status::ok;
  // The arguments are read as validity, source set and target set.
  if (!(tagged_ok || untagged_ok) || !r.code || r.code->name != "COPYUID" || r.code->args.size() < 3) return;
  auto src = parse_uid_set(r.code->args[1].text);
  auto dst = parse_uid_set(r.code->args[2].text);
  if (!src || !dst) return;
  const auto from = expand_uid_set(*src);
  const auto to = expand_uid_set(*dst);
  // The shorter list sets the count: 1:3 against 7,9 maps 1 to 7 and 2 to 9 and leaves out 3.
  // Earlier entries stay in the map unless the same source UID comes again, so one map can gather
  // several answers.
  for (std::size_t i = 0; i < std::min(from.size(), to.size()); ++i) out[from[i]] = to[i];
}

std::optional<std::uint32_t> copyuid_validity(const Response& r) {
  const bool ok = (r.type == ResponseType::tagged || r.type == ResponseType::untagged) && r.status == Status::ok;
  if (!ok || !r.code || r.code->name != "COPYUID" || r.code->args.size() < 3) return std::nullopt;
  const auto v = r.code->args[0].number();
  // UIDVALIDITY is a non-zero number in IMAP, so 0 counts as absent.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::string imap_date(core::Instant at) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = core::instant_to_local(core::local_zone(), at);
  // Months count from 1, hence the - 1.
  return std::to_string(local.day) + "-" + months[local.month - 1] + "-" + std::to_string(local.year);
}

}  // namespace qm::imap
