#pragma once
// Two facts about a received message, filled by message parsing and kept by the store as
// JSON in the message's `authentication` and `unsubscribe` columns (NULL when the message
// has none; never the text "null").

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"

namespace qm::core {

// What the receiving server's sender authentication said. A check is true only when the
// results report a pass; a failed, neutral or missing result is false.
struct AuthenticationResult {
  bool spf = false;
  bool dkim = false;
  bool dmarc = false;
  std::optional<std::string> mailedBy;  // the envelope sender the results name
  std::optional<std::string> signedBy;  // the signer of a passing DKIM signature

  friend bool operator==(const AuthenticationResult&, const AuthenticationResult&) = default;
};

// How the sender offers to unsubscribe.
struct UnsubscribeInfo {
  std::optional<std::string> https;   // the web address
  std::optional<std::string> mailto;  // the mail address
  bool oneClick = false;             // the web address accepts "List-Unsubscribe=One-Click"

  friend bool operator==(const UnsubscribeInfo&, const UnsubscribeInfo&) = default;
};

}  // namespace qm::core

template <>
struct qm::core::json::Record<qm::core::AuthenticationResult> {
  using R = AuthenticationResult;
  static constexpr std::string_view name = "AuthenticationResult";
  static constexpr auto fields = std::tuple{field("spf", &R::spf), field("dkim", &R::dkim), field("dmarc", &R::dmarc),
                                            field("mailedBy", &R::mailedBy), field("signedBy", &R::signedBy)};
};

template <>
struct qm::core::json::Record<qm::core::UnsubscribeInfo> {
  using R = UnsubscribeInfo;
  static constexpr std::string_view name = "UnsubscribeInfo";
  static constexpr auto fields =
      std::tuple{field("https", &R::https), field("mailto", &R::mailto), field("oneClick", &R::oneClick)};
};

// Read and written by one compiled copy, in core/message_records.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::core::AuthenticationResult);
QM_JSON_EXTERN(qm::core::UnsubscribeInfo);
}  // namespace qm::core::json
