#pragma once
// The desktop as the back end reaches it: one interface of fourteen operations, in a fixed
// order, implemented by the shell (LinuxDesktopHost) and kept in ApiCore::desktop_host.
// Every operation may be called from any task of the runtime and from the main thread.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "api/app_event.hpp"
#include "records/compose_args.hpp"
#include "runtime/asio.hpp"

namespace qm::api {

using UnavailableReason = UpdateState::UnavailableReason;

// Where this copy's updates come from, or why it can't update itself.
struct FeedSettings {
  std::string address;
  std::string public_key;
  friend bool operator==(const FeedSettings&, const FeedSettings&) = default;
};
using UpdateFeed = std::variant<FeedSettings, UnavailableReason>;

struct DefaultMailAppState {
  enum class Kind { isDefault, notDefault, chooseInSystemSettings, blocked };
  Kind kind = Kind::notDefault;
  std::optional<UnavailableReason> reason;  // blocked only
  friend bool operator==(const DefaultMailAppState&, const DefaultMailAppState&) = default;
};

struct SystemAppearance {
  std::optional<std::string> accent;  // "#RRGGBB"
  std::uint32_t text_scale = 100;     // percent, 100..225
  friend bool operator==(const SystemAppearance&, const SystemAppearance&) = default;
};

// What a feed check found.
struct OfferedUpdate {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const OfferedUpdate&, const OfferedUpdate&) = default;
};
// A failed download: its step (download or verify) and the updater's text.
struct DownloadFailure {
  UpdateState::FailedStep step = UpdateState::FailedStep::download;
  std::string text;
  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  // True once the notification-area icon was built.
  virtual bool has_tray() const = 0;
  // Always true.
  virtual bool can_notify() const = 0;
  // Start at sign-in.
  virtual bool can_open_at_sign_in() const = 0;
  virtual bool opens_at_sign_in() const = 0;
  virtual std::expected<void, std::string> set_open_at_sign_in(bool on) = 0;
  // The default mail app.
  virtual DefaultMailAppState default_mail_app_state() const = 0;
  virtual std::expected<DefaultMailAppState, std::string> make_default_mail_app() = 0;
  // New tray and badge texts.
  virtual void apply_labels(const records::ShellLabels& labels) = 0;
  // A copy of the update feed.
  virtual UpdateFeed update_availability() const = 0;
  // The feed's offer (nothing: no update), or an error text.
  virtual asio::awaitable<std::expected<std::optional<OfferedUpdate>, std::string>> check_for_update() = 0;
  // Fetches and verifies the offered package.
  virtual asio::awaitable<std::expected<void, DownloadFailure>> download_update() = 0;
  // Installs the downloaded package and restarts; returns only with an error text.
  virtual std::string install_update() = 0;
  // Ends the program with status 0.
  virtual void quit() = 0;
  // Accent colour and text scale; never fails.
  virtual SystemAppearance system_appearance() const = 0;
};

}  // namespace qm::api
