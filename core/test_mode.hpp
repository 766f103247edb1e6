#pragma once
// Test-only mode: when an AI agent drives the program, its data lives in a throw-away folder,
// it talks only to servers on this computer and it takes only test accounts. These rules are
// pure functions of their arguments; the caller reads the environment once at start-up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::core {

// The only domain whose accounts test-only mode accepts (under the reserved ".test").
inline constexpr std::string_view test_domain = "quillmarch.test";

struct TestOnly {
  bool active = false;
  bool dev_switches = false;         // "--dev-" options are honoured (test builds only)
  std::filesystem::path temp_dir;    // the system's folder for temporary files
  std::filesystem::path scratch;     // temp_dir / "QuillmarchTestOnly-<pid>"
  bool emulator_host = false;        // "10.0.2.2" counts as local too
};

// Looks up an environment variable; nothing when it isn't set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Builds the record at start-up: active when `CLAUDECODE`, `AI_AGENT` or
// `QUILLMARCH_TEST_ONLY` holds a non-empty value, or when the application identifier has an
// "agent" part.
TestOnly make_test_only(const EnvLookup& env, std::string_view app_id, bool dev_switches,
                        const std::filesystem::path& temp_dir, std::int64_t pid);

// True when `host` names this computer: "localhost" in any ASCII case, an IPv4 address
// 127.x.x.x, "::1" or an IPv4-mapped 127.x.x.x; brackets around the host are allowed.
bool is_loopback_host(std::string_view host);

// True when a dot-separated part after the first is exactly "agent".
bool name_has_agent_part(std::string_view name);

std::expected<void, std::string> check_test_server(bool active, bool emulator_host, std::string_view host);
std::expected<void, std::string> check_test_account(bool active, std::string_view address);

// The folder of the mail database and the settings files: `normal` outside test-only mode;
// inside it `scratch`, or with dev switches "--dev-keep-database NAME" (1 to 64 ASCII letters,
// digits or "-") temp_dir / "QuillmarchTestOnlyKept-NAME".
std::filesystem::path resolve_data_folder(const TestOnly& test_only, const std::filesystem::path& normal,
                                          std::span<const std::string> args);

// The normal data folder: $XDG_DATA_HOME/<app_id>, or ~/.local/share/<app_id> when that
// variable is unset, empty or not an absolute path. Fails when neither it nor HOME is usable.
std::expected<std::filesystem::path, std::string> default_data_folder(const EnvLookup& env, std::string_view app_id);

// Makes sure a test-only folder in the shared temporary folder is ours alone: creates it with
// mode 0700, or accepts an existing one only when it is a real folder (not a symbolic link)
// owned by this user and closed to everyone else. Refuses anything else, so that another
// user can't plant a folder or a link for us to write into.
std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder);

// The name of a copy's throw-away folder: "QuillmarchTestOnly-" and its process id.
std::string test_folder_name(std::int64_t pid);

// Throws away a test-only copy's folder when the copy ends: everything in it, then the
// folder. A symbolic link is removed, never followed. Failures are passed over (what is left
// goes at a later start, below).
void remove_test_folder(const std::filesystem::path& folder);

// The throw-away folders in `temp_dir` of test-only copies that ended without removing
// theirs (killed, crashed) are removed: each a real folder named "QuillmarchTestOnly-" and a
// process id (digits, no leading zero) owned by this user, whose process `running` says is
// gone. A kept folder ("QuillmarchTestOnlyKept-..."), another user's and a running copy's
// stay. Answers how many were removed.
std::size_t remove_abandoned_test_folders(const std::filesystem::path& temp_dir,
                                          const std::function<bool(std::int64_t pid)>& running);

// Whether a process with this id runs on this computer (one of another user's counts).
bool process_running(std::int64_t pid);

}  // namespace qm::core
