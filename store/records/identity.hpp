#pragma once
// A sending identity of an account, kept whole as JSON in `identity`.`payload`.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "core/server_endpoint.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

struct Identity {
  std::string id;
  std::string accountId;  // also in `identity`.`accountID`
  std::string name;        // the sender name
  std::string address;     // the sender address
  std::optional<std::string> replyTo;
  std::string signatureHtml;                         // HTML; empty when none
  std::optional<core::ServerEndpoint> smtpOverride;  // an outgoing server of its own
  std::optional<std::string> smtpUsername;           // the user name for that server
  bool isDefault = false;

  // A new default identity of an account: a fresh id, no Reply-To, no signature, the
  // account's own outgoing server.
  static Identity make(std::string_view account_id, std::string_view name, std::string_view address);

  // Compact JSON, every key written (absent values as null).
  std::string serialize() const;
  // The whole text must be one Identity object; a failure is StoreError::Json.
  static std::expected<Identity, StoreError> deserialize(std::string_view text);

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace qm::store

template <>
struct qm::core::json::Record<qm::store::Identity> {
  using R = qm::store::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("accountId", &R::accountId),
                                            field("name", &R::name),
                                            field("address", &R::address),
                                            field("replyTo", &R::replyTo),
                                            defaulted("signatureHtml", &R::signatureHtml),
                                            field("smtpOverride", &R::smtpOverride),
                                            field("smtpUsername", &R::smtpUsername),
                                            defaulted("isDefault", &R::isDefault)};
};

// Read and written by one compiled copy, in store/records/identity.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::store::Identity);
}  // namespace qm::core::json
