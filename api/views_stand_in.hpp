#pragma once
// Result views the built handlers of this folder answer with.
//
// STAND-IN until api/records carries the result views: each declares exactly the keys its
// command answers; the command areas then use the records' own declarations.

#include <optional>
#include <string>
#include <vector>

#include "api/app_event.hpp"
#include "core/json_record.hpp"
#include "core/presets.hpp"
#include "core/server_endpoint.hpp"

namespace qm::api {

// "app.info".
struct AppInfoView {
  std::string version;
  std::string platform;
  bool testOnly = false;
  std::optional<std::string> launchMailto;
  std::optional<std::string> launchShare;
  std::optional<std::string> launchThread;
};

// One account as the lists show it.
struct AccountView {
  std::string id;
  std::string name;
  std::string address;
  core::ProviderKind provider = core::ProviderKind::custom;
  std::optional<std::string> color;
  SyncState state;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// One provider preset as the add-account form shows it.
struct ProviderPresetView {
  std::string name;
  std::string summary;
  core::ProviderKind provider = core::ProviderKind::custom;
  core::ServerEndpoint imap;
  core::ServerEndpoint smtp;
  std::vector<std::string> domains;
  std::string passwordLabel;
  std::string passwordHelp;
  std::optional<std::string> passwordHelpUrl;
  std::optional<std::string> helpTitle;
  std::vector<std::string> steps;
  bool asksUsername = false;
  friend bool operator==(const ProviderPresetView&, const ProviderPresetView&) = default;
};

}  // namespace qm::api

namespace qm::core::json {

// A sync state is written tagged by "kind"; it is never read from the interface.
template <>
struct Codec<api::SyncState> {
  static Status read(api::SyncState& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::SyncState& state);
};

template <>
struct Record<api::AppInfoView> {
  using R = api::AppInfoView;
  static constexpr std::string_view name = "AppInfoView";
  static constexpr auto fields =
      std::tuple{field("version", &R::version),           field("platform", &R::platform),
                 field("testOnly", &R::testOnly),         field("launchMailto", &R::launchMailto),
                 field("launchShare", &R::launchShare), field("launchThread", &R::launchThread)};
};
template <>
struct Record<api::AccountView> {
  using R = api::AccountView;
  static constexpr std::string_view name = "AccountView";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),       field("name", &R::name),   field("address", &R::address),
                 field("provider", &R::provider), field("color", &R::color), field("state", &R::state)};
};
template <>
struct Record<api::ProviderPresetView> {
  using R = api::ProviderPresetView;
  static constexpr std::string_view name = "ProviderPresetView";
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("summary", &R::summary),
                                            field("provider", &R::provider),
                                            field("imap", &R::imap),
                                            field("smtp", &R::smtp),
                                            field("domains", &R::domains),
                                            field("passwordLabel", &R::passwordLabel),
                                            field("passwordHelp", &R::passwordHelp),
                                            field("passwordHelpUrl", &R::passwordHelpUrl),
                                            field("helpTitle", &R::helpTitle),
                                            field("steps", &R::steps),
                                            field("asksUsername", &R::asksUsername)};
};

}  // namespace qm::core::json
