#pragma once
// Small records that travel inside the arguments of several commands and come back inside
// their results: a mail rule as the interface edits it, a pre-send issue, a person on a
// draft, an attachment of a draft, a row of a sender's category decisions, a label in two
// plural forms, one mail server, an account's servers and a hand-made cloud provider.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/enums.hpp"
#include "core/mail_rule.hpp"
#include "core/presets.hpp"
#include "core/server_endpoint.hpp"  // Security's names

namespace qm::api::records {

using core::Security;  // "tls", "startTls", "none"

struct RuleCondition {
  ConditionField field = ConditionField::from;
  ConditionMatch match = ConditionMatch::contains;
  std::string value;
  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

// A mail rule as the interface edits it. The readers check shapes and types only: empty
// texts, rules without conditions or actions and unknown ids are the handlers' to judge.
struct RuleView {
  std::string id;
  std::string name;
  bool isEnabled = false;
  std::optional<std::string> accountId;
  std::vector<RuleCondition> conditions;
  bool matchAll = false;
  std::vector<RuleAction> actions;
  friend bool operator==(const RuleView&, const RuleView&) = default;
};

// The stored rules' form of the same rule, and back ("listId" is the stored "listID").
core::RuleView to_core(const RuleView& rule);
RuleView from_core(const core::RuleView& rule);

struct SendIssueView {
  SendCheckKind check = SendCheckKind::attachment;
  std::string title;
  std::string detail;
  std::vector<std::string> recipients;
  friend bool operator==(const SendIssueView&, const SendIssueView&) = default;
};

struct Person {
  std::string name;
  std::string address;
  friend bool operator==(const Person&, const Person&) = default;
};

struct DraftAttachmentView {
  std::string id;
  std::string filename;
  std::string mimeType;
  std::uint64_t size = 0;
  std::optional<std::string> contentId;
  friend bool operator==(const DraftAttachmentView&, const DraftAttachmentView&) = default;
};

struct SenderCategoryRowView {
  std::string id;
  std::string categoryId;
  std::string userCategoryIds;  // one text, not a list
  std::optional<std::string> decisionSource;
  friend bool operator==(const SenderCategoryRowView&, const SenderCategoryRowView&) = default;
};

// "one" for a count of one, "other" for every other count.
struct PluralLabel {
  std::string one;
  std::string other;
  friend bool operator==(const PluralLabel&, const PluralLabel&) = default;
};

// One mail server, as typed. Written inside results as {"host", "port", "security"}.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::tls;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The servers of an existing account with the name used to sign in to both.
struct AccountServers {
  std::string username;
  Endpoint imap;
  Endpoint smtp;
  std::optional<std::string> password;  // none: no new password given
  friend bool operator==(const AccountServers&, const AccountServers&) = default;
};

// A cloud model provider that the user defines by hand.
struct CustomProviderArgs {
  std::string name;
  std::string address;
  friend bool operator==(const CustomProviderArgs&, const CustomProviderArgs&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::RuleCondition> {
  using R = api::records::RuleCondition;
  static constexpr std::string_view name = "RuleCondition";
  static constexpr auto fields = std::tuple{field("field", &R::field), field("match", &R::match), field("value", &R::value)};
};

template <>
struct Record<api::records::RuleView> {
  using R = api::records::RuleView;
  static constexpr std::string_view name = "RuleView";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),           field("name", &R::name),         field("isEnabled", &R::isEnabled),
                 field("accountId", &R::accountId), field("conditions", &R::conditions), field("matchAll", &R::matchAll),
                 field("actions", &R::actions)};
};

template <>
struct Record<api::records::SendIssueView> {
  using R = api::records::SendIssueView;
  static constexpr std::string_view name = "SendIssueView";
  static constexpr auto fields = std::tuple{field("check", &R::check), field("title", &R::title),
                                            field("detail", &R::detail), field("recipients", &R::recipients)};
};

template <>
struct Record<api::records::Person> {
  using R = api::records::Person;
  static constexpr std::string_view name = "Person";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("address", &R::address)};
};

template <>
struct Record<api::records::DraftAttachmentView> {
  using R = api::records::DraftAttachmentView;
  static constexpr std::string_view name = "DraftAttachmentView";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("filename", &R::filename),
                                            field("mimeType", &R::mimeType), field("size", &R::size),
                                            field("contentId", &R::contentId)};
};

template <>
struct Record<api::records::SenderCategoryRowView> {
  using R = api::records::SenderCategoryRowView;
  static constexpr std::string_view name = "SenderCategoryRowView";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("categoryId", &R::categoryId),
                                            field("userCategoryIds", &R::userCategoryIds),
                                            field("decisionSource", &R::decisionSource)};
};

template <>
struct Record<api::records::PluralLabel> {
  using R = api::records::PluralLabel;
  static constexpr std::string_view name = "PluralLabel";
  static constexpr auto fields = std::tuple{field("one", &R::one), field("other", &R::other)};
};

template <>
struct Record<api::records::Endpoint> {
  using R = api::records::Endpoint;
  static constexpr std::string_view name = "Endpoint";
  static constexpr auto fields =
      std::tuple{field("host", &R::host), field("port", &R::port), field("security", &R::security)};
};

template <>
struct Record<api::records::AccountServers> {
  using R = api::records::AccountServers;
  static constexpr std::string_view name = "AccountServers";
  static constexpr auto fields = std::tuple{field("username", &R::username), field("imap", &R::imap),
                                            field("smtp", &R::smtp), field("password", &R::password)};
};

template <>
struct Record<api::records::CustomProviderArgs> {
  using R = api::records::CustomProviderArgs;
  static constexpr std::string_view name = "CustomProviderArgs";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("address", &R::address)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/shared.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::RuleCondition);
QM_JSON_EXTERN(api::records::RuleView);
QM_JSON_EXTERN(api::records::SendIssueView);
QM_JSON_EXTERN(api::records::Person);
QM_JSON_EXTERN(api::records::DraftAttachmentView);
QM_JSON_EXTERN(api::records::SenderCategoryRowView);
QM_JSON_EXTERN(api::records::PluralLabel);
QM_JSON_EXTERN(api::records::Endpoint);
QM_JSON_EXTERN(api::records::AccountServers);
QM_JSON_EXTERN(api::records::CustomProviderArgs);
}  // namespace qm::core::json
