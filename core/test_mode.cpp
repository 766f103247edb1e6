/*
 * Decides whether test-only mode is on and applies its limits to servers, accounts and data
 * folders. make_test_only builds the record; the checks take its flags as arguments and answer
 * with an error text for the user, and resolve_data_folder picks the path. Choosing a path creates
 * nothing: prepare_private_folder makes the folder, remove_test_folder takes it away at the end,
 * and remove_abandoned_test_folders clears what earlier copies left. The last of these recognises
 * folders by the name test_folder_name gives them, so the two must change together.
 */
#include "core/test_mode.hpp"

#include "core/private_folder.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unicode.hpp"

namespace qm::core {

namespace {

std::string refusal_prefix() { return "Test-only mode (an AI agent is running Quillmarch): "; }

// Without dots and slashes the name stays a single path component, so the kept folder can't land
// outside the temporary folder.
bool is_valid_kept_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TestOnly make_test_only(const EnvLookup& env, std::string_view app_id, bool dev_switches,
                        const std::filesystem::path& temp_dir, std::int64_t pid) {
  bool active = false;
  for (const std::string_view name : {"CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY"}) {
    // A variable that is set but empty doesn't switch the mode on.
    const auto value = env(name);
    if (value && !value->empty()) active = true;
  }
  if (!active) active = name_has_agent_part(app_id);
  return TestOnly{active, dev_switches, temp_dir, temp_dir / test_folder_name(pid), false};
}

// Works on the written form alone and looks up no names, so a host name that merely resolves to
// this computer is refused.
bool is_loopback_host(std::string_view host) {
  auto text = trim(host);
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (iequals_ascii(text, "localhost")) return true;
  // inet_pton reads a C string: a NUL inside would hide whatever follows it.
  if (text.find('\0') != std::string_view::npos || text.size() > 64) return false;
  const std::string address(text);
  unsigned char bytes[16];
  // The bytes come in network order, so bytes[0] is the first number of the address: 127 for
  // 127.0.0.1.
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(bytes, loopback, 16) == 0) return true;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, mapped, 12) == 0 && bytes[12] == 127;
}

bool name_has_agent_part(std::string_view name) {
  // The search starts at the first dot, so "agent.mail" doesn't count, while "org.agent.mail"
  // does. Parts are compared whole and with case: "org.agents" doesn't match.
  auto dot = name.find('.');
  while (dot != std::string_view::npos) {
    const auto next = name.find('.', dot + 1);
    const auto part = name.substr(dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
    if (part == "agent") return true;
    dot = next;
  }
  return false;
}

std::expected<void, std::string> check_test_server(bool active, bool emulator_host, std::string_view host) {
  if (!active || is_loopback_host(host)) return {};
  if (emulator_host && trim(host) == "10.0.2.2") return {};
  return std::unexpected(refusal_prefix() + "only local test servers are allowed, not " + std::string(host) + ".");
}

std::expected<void, std::string> check_test_account(bool active, std::string_view address) {
  if (!active) return {};
  const auto trimmed = trim(address);
  // The last "@" marks the domain, and something must stand before it. The domain is compared
  // whole, so a subdomain of the test domain is refused.
  const auto at = trimmed.rfind('@');
  if (at != std::string_view::npos && at > 0 && iequals_ascii(trimmed.substr(at + 1), test_domain)) return {};
  return std::unexpected(refusal_prefix() + "only test accounts at @" + std::string(test_domain) +
                         " are allowed, not " + std::string(address) + ".");
}

std::filesystem::path resolve_data_folder(const TestOnly& test_only, const std::filesystem::path& normal,
                                          std::span<const std::string> args) {
  if (!test_only.active) return normal;
  if (test_only.dev_switches) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The first occurrence of the switch decides. With a missing or invalid name, such as "a/b",
      // the search ends and the scratch folder is used.
      if (args[i] != "--dev-keep-database") continue;
      if (i + 1 < args.size() && is_valid_kept_name(args[i + 1]))
        return test_only.temp_dir / ("QuillmarchTestOnlyKept-" + args[i + 1]);
      break;
    }
  }
  return test_only.scratch;
}

std::expected<std::filesystem::path, std::string> default_data_folder(const EnvLookup& env, std::string_view app_id) {
  if (const auto data_home = env("XDG_DATA_HOME"); data_home && !data_home->empty()) {
    const std::filesystem::path base(*data_home);
    // A relative path falls through to HOME.
    if (base.is_absolute()) return base / std::string(app_id);
  }
  const auto home = env("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
    return std::unexpected(std::string("Quillmarch couldn't find your home folder to keep its data in."));
  return std::filesystem::path(*home) / ".local" / "share" / std::string(app_id);
}

std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder) {
  auto made = ensure_private_subfolder(folder.parent_path(), folder.filename().string(), ::geteuid(), WhenOpen::refuse);
  if (made) return {};
  // The shared rule's refusals name the folder first; the system's own failures don't.
  std::string why = std::move(made.error());
  // A refusal that starts with the folder and ends with a full stop is built into a longer
  // sentence, its full stop dropped. Other messages go after "couldn't be made".
  const std::string named = folder.string() + " ";
  if (why.starts_with(named) && why.ends_with('.'))
    return std::unexpected("The test-only data folder " + why.substr(0, why.size() - 1) + ", so Quillmarch won't use it.");
  return std::unexpected("The test-only data folder " + folder.string() + " couldn't be made: " + why + ".");
}

std::string test_folder_name(std::int64_t pid) { return "QuillmarchTestOnly-" + std::to_string(pid); }

void remove_test_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A file made inside while the folder goes (the back end's last write) fails the first
  // attempt; the second takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With an error code this reports failure instead of throwing, and a folder that is already
    // gone counts as success.
    std::filesystem::remove_all(folder, ec);
    if (!ec) return;
  }
}

std::size_t remove_abandoned_test_folders(const std::filesystem::path& temp_dir,
                                          const std::function<bool(std::int64_t pid)>& running) {
  static constexpr std::string_view prefix = "QuillmarchTestOnly-";
  // Folders are collected first and removed after the walk, so the directory doesn't change under
  // the iterator.
  std::vector<std::filesystem::path> abandoned;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    // Eighteen digits fit in 64 bits, so stoll can't overflow. A kept folder has already failed
    // the prefix test, since "Kept" stands where the prefix has "-".
    if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const std::int64_t pid = std::stoll(std::string(digits));
    struct stat info {};
    // lstat describes the entry itself, so a link to a folder is seen as a link and passed over.
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    if (!running(pid)) abandoned.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& folder : abandoned) {
    std::error_code gone;
    std::filesystem::remove_all(folder, gone);
    if (!gone) ++removed;
  }
  return removed;
}

bool process_running(std::int64_t pid) {
  // Zero and negative ids would make kill address process groups, and a number too large for pid_t
  // could turn into another process's id in the cast.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and just tests for existence; EPERM means the process exists but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qm::core
