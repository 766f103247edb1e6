#include "store/insights/phishing.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "store/records/message.hpp"
#include "store/records/own_addresses.hpp"
#include "store/records/sent_mail_memo.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::fail;

// The domains last read: a detection pass asks for them once per batch of 50 messages, a check
// of a conversation once per conversation, and they change only when the user's sent mail or
// own addresses do.
SentMailMemo<std::set<std::string>> written_to_memo;

StoreResult<std::set<std::string>> read_written_to_domains(Connection& c) {
  std::set<std::string> domains;
  // Only mail in sent folders: a received message's From line is the sender's to choose,
  // so it must not make its recipients' domains look familiar. The newest sent messages are
  // picked on the (folderID, date) index alone, a window at a time, and only the rows picked
  // are read; a window's rows not sent from an own address are passed over and the next
  // window makes up for them, so the rows kept are the newest from an own address, as many as
  // written_to_domains_window. (Sorting every sent row read each whole row.)
  static const std::string sql =
      "SELECT message.\"to\", message.cc, unicode_lower(message.fromAddress) IN " + own_address_set_sql() +
      " FROM message WHERE message.seq IN (SELECT message.seq FROM message JOIN folder ON folder.id = "
      "message.folderID WHERE folder.role = 'sent' ORDER BY message.date DESC, message.seq DESC LIMIT ? OFFSET ?)";
  std::int64_t kept = 0;
  std::int64_t offset = 0;
  while (kept < written_to_domains_window) {
    const std::int64_t wanted = written_to_domains_window - kept;
    auto st = steps::cached(c, sql, wanted, offset);
    if (!st) return std::unexpected(std::move(st.error()));
    std::int64_t rows = 0;
    for (;;) {
      auto row = steps::step(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      ++rows;
      auto own = read_optional_int64(*st, 2);
      if (!own) return std::unexpected(std::move(own.error()));
      if (!*own || **own == 0) continue;
      ++kept;
      for (int column : {0, 1})
        for (const auto& person : read_contact_list(*st, column))
          if (auto domain = address_domain(person.address); domain && !domain->empty())
            domains.insert(std::move(*domain));
    }
    if (rows < wanted) break;
    offset += rows;
  }
  return domains;
}

}  // namespace

std::optional<std::string> address_domain(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return core::to_lower(address.substr(at + 1));
}

std::optional<core::AuthenticationResult> keep_if_checked_by(std::optional<core::AuthenticationResult> result,
                                                             const std::optional<std::string>& checked_by,
                                                             const std::optional<std::string>& trusted) {
  if (!checked_by) return result;
  if (*checked_by == "-") return std::nullopt;
  if (trusted && *trusted == *checked_by) return result;
  return std::nullopt;
}

StoreResult<void> set_phishing_verdict(Store& store, std::span<const std::pair<std::string, PhishingVerdict>> verdicts) {
  if (verdicts.empty()) return {};
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& [id, verdict] : verdicts) {
      const std::optional<std::string> impersonating =
          verdict.isPhishing ? verdict.impersonating : std::optional<std::string>();
      auto updated = steps::run(steps::cached(
          c,
          "UPDATE message SET isPhishing = ?, phishingReasons = ?, phishingImpersonating = ? WHERE id = ? AND "
          "(coalesce(decisionSource, '') <> 'correction' OR phishingReasons IS NULL)",
          verdict.isPhishing ? 1 : 0, core::json::write_json(verdict.reasons), impersonating, id));
      if (!updated) return updated;
    }
    return {};
  });
}

StoreResult<std::set<std::string>> written_to_domains(Store& store) {
  auto kept = written_to_memo.get(store, [](Connection& c) { return read_written_to_domains(c); });
  if (!kept) return std::unexpected(std::move(kept.error()));
  return **kept;
}

StoreResult<std::optional<std::string>> trusted_checked_by(Store& store, std::string_view account_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    auto account = steps::cached(c, "SELECT address FROM account WHERE id = ?", account_id);
    if (!account) return std::unexpected(std::move(account.error()));
    auto found = steps::step(*account);
    if (!found) return std::unexpected(std::move(found.error()));
    std::string own;
    if (*found) {
      auto address = read_text(*account, 0);
      if (!address) return std::unexpected(std::move(address.error()));
      own = core::to_lower(*address);
    }
    account->reset();

    // On message_checked only the mail that names a checker is walked, newest first, equal dates
    // in row order as on the account's date index; with little such mail the walk used to read
    // every message of the account to its end.
    auto st = steps::cached(c,
                            "SELECT message.checkedBy, message.fromAddress FROM message INDEXED BY message_checked "
                            "JOIN folder ON folder.id = message.folderID WHERE message.accountID = ? AND "
                            "message.checkedBy IS NOT NULL AND unicode_lower(message.fromAddress) <> ? AND "
                            "folder.role NOT IN ('sent', 'drafts') ORDER BY message.date DESC LIMIT ?",
                            account_id, own, trusted_checker_window);
    if (!st) return std::unexpected(std::move(st.error()));
    std::size_t total = 0;
    std::map<std::string, std::pair<std::size_t, std::set<std::string>>> groups;
    for (;;) {
      auto row = steps::step(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto checker = read_text(*st, 0);
      if (!checker) return std::unexpected(std::move(checker.error()));
      auto from = read_text(*st, 1);
      if (!from) return std::unexpected(std::move(from.error()));
      ++total;
      if (*checker == "-") continue;
      auto& group = groups[std::move(*checker)];
      ++group.first;
      group.second.insert(address_domain(*from).value_or(""));
    }
    if (total < trusted_checker_min_rows) return std::nullopt;
    const std::pair<const std::string, std::pair<std::size_t, std::set<std::string>>>* best = nullptr;
    for (const auto& entry : groups)
      if (!best || entry.second.first > best->second.first) best = &entry;
    if (!best) return std::nullopt;
    const auto& [count, senders] = best->second;
    if (count * 5 < total * 4 || senders.size() < 3) return std::nullopt;
    return best->first;
  });
}

StoreResult<std::optional<core::AuthenticationResult>> trusted_authentication(Store& store, const Message& message) {
  if (!message.checkedBy) return message.authentication;
  auto trusted = trusted_checked_by(store, message.accountID);
  if (!trusted) return std::unexpected(std::move(trusted.error()));
  return keep_if_checked_by(message.authentication, message.checkedBy, *trusted);
}

}  // namespace qm::store
