#pragma once
// The program's own updater: the feed check, the download with its size cap and the minisign
// check, and the install that replaces a self-managed copy's executable and starts it again.
// The feed is a JSON manifest {"version", "notes"?, "url", "signature"} where "signature" is
// the text of the package's minisign signature file.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "api/desktop/desktop_host.hpp"
#include "runtime/async_mutex.hpp"

namespace qm::app {

// The largest package the updater downloads.
inline constexpr std::size_t max_update_package = 256u << 20;
// The largest feed manifest.
inline constexpr std::size_t max_update_manifest = 64u << 10;

struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// The offer a manifest's text makes to a program at `running` ("1.1.0"): nothing when its
// version isn't newer; an error text when it doesn't read.
std::expected<std::optional<FoundUpdate>, std::string> read_manifest(std::string_view text, std::string_view running);

class Updater {
 public:
  // `max_package`: the download's size cap (smaller in tests).
  Updater(api::UpdateFeed feed, bool test_only, bool emulator_host, std::string running_version,
          std::filesystem::path executable, std::size_t max_package = max_update_package);

  asio::awaitable<std::expected<std::optional<api::OfferedUpdate>, std::string>> check();
  asio::awaitable<std::expected<void, api::DownloadFailure>> download();
  // Writes the package over the executable; the caller restarts. An error text otherwise.
  std::expected<void, std::string> install();

 private:
  const api::UpdateFeed feed_;
  const bool test_only_;
  const bool emulator_host_;
  const std::string running_;
  const std::filesystem::path executable_;
  const std::size_t max_package_;
  runtime::AsyncMutex found_mu_;
  std::optional<FoundUpdate> found_;
  std::mutex downloaded_mu_;
  std::optional<std::string> downloaded_;
};

}  // namespace qm::app
