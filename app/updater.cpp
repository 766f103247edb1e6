/*
 * Finds, fetches and installs a newer program in three steps, called in this order: check(),
 * download(), install(). check() reads the feed's manifest and keeps its offer in found_;
 * download() fetches that offer's package, verifies its signature and keeps the bytes in
 * downloaded_; install() takes the bytes out and renames them over the executable. Each slot has
 * its own lock. A check that succeeds replaces found_ and empties downloaded_, even when there is
 * nothing newer, while one that fails leaves both as they were.
 */
#include "app/updater.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "app/update_feed.hpp"

namespace qm::app {

namespace {

constexpr auto request_time_limit = std::chrono::seconds(60);
constexpr std::string_view cannot_update = "This copy of Quillmarch can't update itself.";

// "1.2.10" as three numbers; nothing when it isn't that form.
std::optional<std::array<unsigned long, 3>> version_numbers(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  std::array<unsigned long, 3> out{};
  std::size_t part = 0, at = 0;
  while (part < 3) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Nine digits at most, so the number fits an unsigned long of 32 bits and std::stoul can't
    // throw. An empty run, as in "1..2", is refused here too.
    if (end == at || end - at > 9) return std::nullopt;
    out[part++] = std::stoul(std::string(text.substr(at, end - at)));
    if (part == 3) {
      // A pre-release or build suffix ("-beta", "+1") is allowed after the third number.
      if (end != text.size() && text[end] != '-' && text[end] != '+') return std::nullopt;
      break;
    }
    // The first two numbers need a dot after them: "1.2" stops here, because the text ends after
    // the 2.
    if (end >= text.size() || text[end] != '.') return std::nullopt;
    at = end + 1;
  }
  return out;
}

std::string http_text(const api::http::HttpError& e) { return e.text; }

}  // namespace

std::expected<std::optional<FoundUpdate>, std::string> read_manifest(std::string_view text, std::string_view running) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error text.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("the update feed isn't a JSON object");
  // A key that is missing and one whose value isn't a string both count as absent.
  const auto str = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto version = str("version");
  if (!version) return std::unexpected("the update feed names no version");
  const auto offered = version_numbers(*version);
  const auto mine = version_numbers(running);
  if (!offered || !mine) return std::unexpected("the update feed's version " + *version + " isn't a version number");
  // Arrays compare number by number, so 1.10.0 is newer than 1.9.0. Suffixes were dropped:
  // "1.2.0-beta" equals 1.2.0. This comes before the address and signature are asked for, so a
  // manifest that offers nothing newer may leave them out.
  if (*offered <= *mine) return std::optional<FoundUpdate>{};
  const auto url = str("url"), signature = str("signature");
  if (!url || !signature) return std::unexpected("the update feed gives no package address or signature");
  return std::optional<FoundUpdate>{FoundUpdate{*version, str("notes"), *url, *signature}};
}

Updater::Updater(api::UpdateFeed feed, bool test_only, bool emulator_host, std::string running_version,
                 std::filesystem::path executable, std::size_t max_package)
    : feed_(std::move(feed)),
      test_only_(test_only),
      emulator_host_(emulator_host),
      running_(std::move(running_version)),
      executable_(std::move(executable)),
      max_package_(max_package) {}

asio::awaitable<std::expected<std::optional<api::OfferedUpdate>, std::string>> Updater::check() {
  // The feed is either settings or a reason why there is none; without settings no request is
  // made.
  const auto* feed = std::get_if<api::FeedSettings>(&feed_);
  if (!feed) co_return std::unexpected(std::string(cannot_update));
  if (auto ok = check_https_url(feed->address, test_only_, emulator_host_); !ok) co_return std::unexpected(ok.error());
  api::http::HttpClientSettings client_settings;
  client_settings.time_limit = request_time_limit;
  auto client = api::http::HttpClient::create(client_settings);
  if (!client) co_return std::unexpected(client.error());
  api::http::RequestOptions options;
  options.max_body = max_update_manifest;
  api::http::HttpRequest request;
  request.url = feed->address;
  request.headers.emplace_back("Accept", "application/json");
  auto answer = co_await (*client)->send(std::move(request), options);
  if (!answer) co_return std::unexpected(http_text(answer.error()));
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected("the update feed answered with status " + std::to_string(answer->status));
  auto offer = read_manifest(answer->body, running_);
  if (!offer) co_return std::unexpected(offer.error());
  if (*offer) {
    // The package address is checked before it is stored, as download() requests found_->url
    // without checking it again.
    if (auto ok = check_https_url((*offer)->url, test_only_, emulator_host_); !ok) co_return std::unexpected(ok.error());
  }
  {
    auto guard = co_await found_mu_.lock();
    // An empty offer is stored as well, so a version found earlier can't be downloaded once the
    // feed has withdrawn it.
    found_ = *offer;
  }
  {
    // Bytes kept from before belong to the earlier offer, so they go.
    std::lock_guard lock(downloaded_mu_);
    downloaded_.reset();
  }
  if (!*offer) co_return std::optional<api::OfferedUpdate>{};
  co_return std::optional<api::OfferedUpdate>{api::OfferedUpdate{(*offer)->version, (*offer)->notes}};
}

asio::awaitable<std::expected<void, api::DownloadFailure>> Updater::download() {
  using Step = api::UpdateState::FailedStep;
  // Held until the download ends: found_ can't change between the request and the signature check.
  // Meanwhile a check() waits before storing its offer, and install() is turned away.
  auto guard = co_await found_mu_.lock();
  if (!found_) co_return std::unexpected(api::DownloadFailure{Step::download, "No update was found to download."});
  const auto* feed = std::get_if<api::FeedSettings>(&feed_);
  if (!feed) co_return std::unexpected(api::DownloadFailure{Step::download, std::string(cannot_update)});
  api::http::HttpClientSettings client_settings;
  client_settings.time_limit = request_time_limit;
  auto client = api::http::HttpClient::create(client_settings);
  if (!client) co_return std::unexpected(api::DownloadFailure{Step::download, client.error()});
  // The package is bounded: a feed can't make the program hold more than this in memory.
  api::http::RequestOptions options;
  options.max_body = max_package_;
  api::http::HttpRequest request;
  request.url = found_->url;
  request.headers.emplace_back("Accept", "application/octet-stream");
  auto answer = co_await (*client)->send(std::move(request), options);
  if (!answer) co_return std::unexpected(api::DownloadFailure{Step::download, http_text(answer.error())});
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(
        api::DownloadFailure{Step::download, "the update download answered with status " + std::to_string(answer->status)});
  // The bytes reach downloaded_ only after this check, so install() can write them without
  // verifying again. The separate step tells the caller a bad signature from a failed transfer.
  if (auto ok = verify_minisign(answer->body, found_->signature, feed->public_key); !ok)
    co_return std::unexpected(api::DownloadFailure{Step::verify, ok.error()});
  // Locked after the last co_await, so this thread mutex is never held while the coroutine is
  // suspended.
  std::lock_guard lock(downloaded_mu_);
  downloaded_ = std::move(answer->body);
  co_return std::expected<void, api::DownloadFailure>{};
}

std::expected<void, std::string> Updater::install() {
  if (test_only_) return std::unexpected("Test-only mode: the update was downloaded and checked, not installed.");
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(downloaded_mu_);
    // The exchange empties the slot, so a second install() finds nothing. Moving the string out
    // alone would leave the optional engaged.
    bytes = std::exchange(downloaded_, std::nullopt);
  }
  if (!bytes) return std::unexpected("No update has been downloaded.");
  // This isn't a coroutine and can't wait for the async mutex, so a busy one is reported instead.
  auto guard = found_mu_.try_lock();
  if (!guard.owns()) return std::unexpected("The update is still being checked.");
  if (!found_) return std::unexpected("No update was found.");
  // The package of a self-managed copy is the new program itself: it replaces the running
  // executable in one rename, so a failure leaves the old program whole.
  const auto temp = executable_.parent_path() / (executable_.filename().string() + ".update");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    if (!out.flush()) return std::unexpected("the update couldn't be written next to " + executable_.string());
  }
  // The mode is set before the rename, so the new program is already executable when it appears
  // under the old name.
  if (::chmod(temp.c_str(), 0755) != 0 || std::rename(temp.c_str(), executable_.c_str()) != 0) {
    // The error code overload keeps a failed clean-up from throwing in place of the error text
    // below.
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return std::unexpected("the update couldn't replace " + executable_.string());
  }
  return {};
}

}  // namespace qm::app
