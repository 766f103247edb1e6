#pragma once
// Argument records of the account and desktop commands: adding an account that signs in
// with a password or with Microsoft, editing one, signing one in again, an identity's relay
// password and the four desktop switches (also the settings member of the desktop view).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/convert.hpp"
#include "records/shared.hpp"
#include "core/presets.hpp"

namespace qm::api::records {

using core::ProviderKind;  // "gmail", "icloud", ..., "custom"

struct NewAccount {
  std::string name;
  std::string address;
  ProviderKind provider = ProviderKind::custom;
  std::optional<std::string> username;  // none signs in with the address
  std::string password;
  Endpoint imap;
  Endpoint smtp;
  friend bool operator==(const NewAccount&, const NewAccount&) = default;
};

struct AccountUpdate {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  std::optional<AccountServers> servers;  // may be left out: the servers stay as they are
  friend bool operator==(const AccountUpdate&, const AccountUpdate&) = default;
};

struct MicrosoftSignInArgs {
  std::string name;
  std::optional<std::string> address;  // may be left out
  friend bool operator==(const MicrosoftSignInArgs&, const MicrosoftSignInArgs&) = default;
};

struct SignInArgs {
  std::string id;
  std::string password;
  friend bool operator==(const SignInArgs&, const SignInArgs&) = default;
};

struct RelayPasswordArgs {
  std::string identityId;
  std::string password;
  friend bool operator==(const RelayPasswordArgs&, const RelayPasswordArgs&) = default;
};

// Every switch may be left out and then takes its default, not its previous value.
struct DesktopSettings {
  bool keepRunning = true;
  bool openAtSignIn = false;
  bool notifyNewMail = true;
  bool checkForUpdates = true;
  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

// A switch given twice makes the argument unreadable, as it does in "desktop.json".
template <>
inline constexpr bool refuses_repeated_keys<DesktopSettings> = true;

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::NewAccount> {
  using R = api::records::NewAccount;
  static constexpr std::string_view name = "NewAccount";
  static constexpr auto fields =
      std::tuple{field("name", &R::name),         field("address", &R::address), field("provider", &R::provider),
                 field("username", &R::username), field("password", &R::password), field("imap", &R::imap),
                 field("smtp", &R::smtp)};
};

template <>
struct Record<api::records::AccountUpdate> {
  using R = api::records::AccountUpdate;
  static constexpr std::string_view name = "AccountUpdate";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name), field("color", &R::color),
                                            defaulted("servers", &R::servers)};
};

template <>
struct Record<api::records::MicrosoftSignInArgs> {
  using R = api::records::MicrosoftSignInArgs;
  static constexpr std::string_view name = "MicrosoftSignInArgs";
  static constexpr auto fields = std::tuple{field("name", &R::name), defaulted("address", &R::address)};
};

template <>
struct Record<api::records::SignInArgs> {
  using R = api::records::SignInArgs;
  static constexpr std::string_view name = "SignInArgs";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("password", &R::password)};
};

template <>
struct Record<api::records::RelayPasswordArgs> {
  using R = api::records::RelayPasswordArgs;
  static constexpr std::string_view name = "RelayPasswordArgs";
  static constexpr auto fields = std::tuple{field("identityId", &R::identityId), field("password", &R::password)};
};

template <>
struct Record<api::records::DesktopSettings> {
  using R = api::records::DesktopSettings;
  static constexpr std::string_view name = "DesktopSettings";
  static constexpr auto fields =
      std::tuple{defaulted("keepRunning", &R::keepRunning), defaulted("openAtSignIn", &R::openAtSignIn),
                 defaulted("notifyNewMail", &R::notifyNewMail), defaulted("checkForUpdates", &R::checkForUpdates)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/account_args.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::NewAccount);
QM_JSON_EXTERN(api::records::AccountUpdate);
QM_JSON_EXTERN(api::records::MicrosoftSignInArgs);
QM_JSON_EXTERN(api::records::SignInArgs);
QM_JSON_EXTERN(api::records::RelayPasswordArgs);
QM_JSON_EXTERN(api::records::DesktopSettings);
}  // namespace qm::core::json
