/*
 * Turns rows of `account` into Account values, and the server settings to and from the JSON kept
 * in one of its columns. Both queries prepare a cached statement, step it and hand the current row
 * to read_account_row, which finds its columns by name and parses the configuration and the date
 * on the way. The first error is passed straight up, so a caller never gets a partly filled
 * account.
 */
#include "store/records/account.hpp"

namespace qm::store {

namespace {

// Compares names exactly, case included, and returns the zero-based index of the first match. An
// absent name becomes a SQLITE_RANGE error that carries the name.
SqlResult<int> find_column(const Statement& row, std::string_view name) {
  for (int i = 0; i < row.column_count(); ++i)
    if (row.column_name(i) == name) return i;
  return std::unexpected(SqliteError{SQLITE_RANGE, SQLITE_RANGE, "Invalid column name: " + std::string(name)});
}

// The column called `name`, read with `read` (a Statement member).
template <class T>
StoreResult<T> column(const Statement& row, std::string_view name, SqlResult<T> (Statement::*read)(int) const) {
  auto index = find_column(row, name);
  if (!index) return std::unexpected(StoreError(index.error()));
  auto value = (row.*read)(*index);
  if (!value) return std::unexpected(StoreError(value.error()));
  return std::move(*value);
}

}  // namespace

std::string AccountConfiguration::serialize() const { return core::json::write_json(*this); }

StoreResult<AccountConfiguration> AccountConfiguration::deserialize(std::string_view text) {
  auto configuration = core::json::read_json<AccountConfiguration>(text);
  if (!configuration) return std::unexpected(StoreError(std::move(configuration.error())));
  return std::move(*configuration);
}

StoreResult<Account> read_account_row(const Statement& row) {
  Account account;
  using TextMember = std::string Account::*;
  static constexpr std::pair<std::string_view, TextMember> texts[] = {
      {"id", &Account::id}, {"name", &Account::name}, {"address", &Account::address}};
  // The three required texts share one error path. They are read first, so a row that is bad in
  // several places reports these before its colour, configuration or date.
  for (const auto& [name, member] : texts) {
    auto text = column(row, name, &Statement::column_text);
    if (!text) return std::unexpected(std::move(text.error()));
    account.*member = std::move(*text);
  }
  auto color_index = column(row, "colorIndex", &Statement::column_int64);
  if (!color_index) return std::unexpected(std::move(color_index.error()));
  account.colorIndex = *color_index;

  auto color = column(row, "color", &Statement::column_optional_text);
  if (!color) return std::unexpected(std::move(color.error()));
  account.color = std::move(*color);

  auto configuration_text = column(row, "configuration", &Statement::column_text);
  if (!configuration_text) return std::unexpected(std::move(configuration_text.error()));
  auto configuration = AccountConfiguration::deserialize(*configuration_text);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  account.configuration = std::move(*configuration);

  auto created_ms = column(row, "createdAt", &Statement::column_int64);
  if (!created_ms) return std::unexpected(std::move(created_ms.error()));
  // The column can hold any 64-bit integer but an instant has a smaller range, so the conversion
  // can fail; the message repeats the milliseconds to identify the bad value.
  auto created = core::instant_from_ms(*created_ms);
  if (!created)
    return std::unexpected(StoreError::invalid("date " + std::to_string(*created_ms) + ": " + created.error()));
  account.createdAt = *created;
  return account;
}

StoreResult<std::vector<Account>> read_accounts(Connection& connection) {
  // The id breaks ties between accounts created in the same millisecond, which keeps the order the
  // same from call to call.
  auto statement = connection.prepare_cached("SELECT * FROM account ORDER BY createdAt, id");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  std::vector<Account> accounts;
  // rows_next_account: one row at a time; the first failure ends the listing with nothing.
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(StoreError(has_row.error()));
    // Stepping past the last row is the normal way out; an empty table gives an empty list, not an
    // error.
    if (!*has_row) return accounts;
    auto account = read_account_row(*statement);
    if (!account) return std::unexpected(std::move(account.error()));
    accounts.push_back(std::move(*account));
  }
}

StoreResult<std::optional<Account>> account_by_id(Connection& connection, std::string_view id) {
  auto statement = connection.prepare_cached("SELECT * FROM account WHERE id = ?");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind(1, id); !bound) return std::unexpected(StoreError(bound.error()));
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(StoreError(has_row.error()));
  // No match is a success holding an empty optional, so a caller tests the result first and then
  // the optional inside it.
  if (!*has_row) return std::nullopt;
  auto account = read_account_row(*statement);
  if (!account) return std::unexpected(std::move(account.error()));
  return std::move(*account);
}

}  // namespace qm::store

// The one compiled copy of the reading and writing of the records declared in account.hpp.
namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::store::AccountConfiguration);
}  // namespace qm::core::json
