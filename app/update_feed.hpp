#pragma once
// Where updates come from: the feed decided once at start, the address rule every update
// address passes, the install kinds of this platform, and the minisign check of packages.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/desktop/desktop_host.hpp"
#include "app/launch_args.hpp"

namespace qm::app {

// The placeholder key of a build that has no real one.
inline constexpr std::string_view placeholder_update_key = "QUILLMARCH-UPDATER-KEY-PLACEHOLDER";

// How this copy was installed, which decides who updates it.
enum class InstallKind {
  flatpak,         // a sandboxed package: its store updates it
  system_package,  // a Debian package (the program lives under /usr): the package manager updates it
  self_managed,    // anywhere else (a copy in the user's own folders): it updates itself
};

// `executable`: the running program's path; `flatpak`: is_flatpak().
InstallKind install_kind(const std::filesystem::path& executable, bool flatpak);

// True when FLATPAK_ID exists (any value) or "/.flatpak-info" exists.
bool is_flatpak();

// Accepts an https address, or http to a host on this computer; the test-server rule first.
std::expected<void, std::string> check_https_url(std::string_view address, bool test_only, bool emulator_host);

// The feed: in test-only mode only the test build's "--dev-update-feed"/"--dev-update-key";
// otherwise `feed_address` with the configured key (notConfigured without a real key).
api::UpdateFeed update_feed_settings(bool test_only, bool test_build, bool emulator_host, Args args,
                                     std::string_view feed_address, std::string_view configured_key);

// Checks `bytes` against a minisign signature file's text with the public key given as the
// Base64 of a minisign public key file (two lines) or of its key line alone. The error text
// names what failed; every failure is a signature problem.
std::expected<void, std::string> verify_minisign(std::string_view bytes, std::string_view signature_text,
                                                 std::string_view public_key);

}  // namespace qm::app
