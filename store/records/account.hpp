#pragma once
// A mail account: one row of `account`, its server settings kept as JSON in the
// `configuration` column. No secret is part of it: passwords and tokens live in the password
// store.
//
// Configuration JSON: {"provider","username","imap","smtp","auth"}, each endpoint
// {"host","port","security"}; every key is written and every key is required on reading;
// names of enumerations are compared exactly.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"
#include "core/presets.hpp"
#include "core/server_endpoint.hpp"
#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// How an account signs in to both of its servers.
enum class AuthMethod : std::uint8_t { password, microsoftOAuth };

struct AccountConfiguration {
  core::ProviderKind provider = core::ProviderKind::custom;
  std::string username;  // given to both servers; may differ from the address
  core::ServerEndpoint imap;
  core::ServerEndpoint smtp;
  AuthMethod auth = AuthMethod::password;

  std::string serialize() const;
  // A failure is StoreError::Json with the reader's text.
  static StoreResult<AccountConfiguration> deserialize(std::string_view text);

  friend bool operator==(const AccountConfiguration&, const AccountConfiguration&) = default;
};

struct Account {
  std::string id;
  std::string name;
  std::string address;
  std::int64_t colorIndex = 0;
  std::optional<std::string> color;  // NULL: none picked; an empty text stays present
  AccountConfiguration configuration;
  core::Instant createdAt;

  friend bool operator==(const Account&, const Account&) = default;
};

// Reads the current row of a query that selects every column of `account` (found by name).
// A missing column, a value of the wrong storage class, a NULL where a value is required or
// text that is not UTF-8 fails with StoreError::Sqlite; an unreadable configuration with
// StoreError::Json; a `createdAt` outside the instant's range with StoreError::Invalid
// ("date " + milliseconds + ": " + the reason).
StoreResult<Account> read_account_row(const Statement& row);

// Every account, oldest first and by id among equals ("SELECT * FROM account ORDER BY
// createdAt, id"). The first row that fails to read fails the whole listing. Runs in the
// caller's transaction.
StoreResult<std::vector<Account>> read_accounts(Connection& connection);

// The account with this id, or nothing ("SELECT * FROM account WHERE id = ?"). A row that
// fails to read fails the call. Runs in the caller's transaction.
StoreResult<std::optional<Account>> account_by_id(Connection& connection, std::string_view id);

}  // namespace qm::store

template <>
struct qm::core::json::Enum<qm::store::AuthMethod> {
  static constexpr std::array<std::string_view, 2> names{"password", "microsoftOAuth"};
};

template <>
struct qm::core::json::Record<qm::store::AccountConfiguration> {
  using R = qm::store::AccountConfiguration;
  static constexpr std::string_view name = "AccountConfiguration";
  static constexpr auto fields = std::tuple{field("provider", &R::provider), field("username", &R::username),
                                            field("imap", &R::imap), field("smtp", &R::smtp), field("auth", &R::auth)};
};

// Read and written by one compiled copy, in store/records/account.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::store::AccountConfiguration);
}  // namespace qm::core::json
