#include "store/insights/phishing.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "store/records/message.hpp"
#include "store/records/own_addresses.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::fail;

// The domains last read, with the store (its address and file) and the sent-mail change count
// they were read at: a detection pass asks for them once per batch of 50 messages, a check of
// a conversation once per conversation, and they change only when the user's sent mail or own
// addresses do. The count starts at a random number in each database, so a store opened later
// at the same address on other data doesn't meet this entry.
struct WrittenToCache {
  const Store* store = nullptr;
  std::optional<std::filesystem::path> file;
  std::int64_t count = 0;
  std::set<std::string> domains;

  bool matches(const Store& s, std::int64_t c) const { return store == &s && file == s.path() && count == c; }
};
std::mutex written_to_cache_mutex;
std::optional<WrittenToCache> written_to_cache;

// The change count of the sent mail (sentMailChange, kept by triggers); none when the row is
// missing, and then nothing is cached.
StoreResult<std::optional<std::int64_t>> sent_mail_change_count(Connection& c) {
  auto st = steps::cached(c, "SELECT counter FROM sentMailChange");
  if (!st) return std::unexpected(std::move(st.error()));
  return first_row(*st, [](const Statement& row) { return read_int64(row, 0); });
}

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
  return store.read([&](Connection& c) -> StoreResult<std::set<std::string>> {
    auto counted = sent_mail_change_count(c);
    if (!counted) return std::unexpected(std::move(counted.error()));
    const std::optional<std::int64_t> count = *counted;
    if (count) {
      std::lock_guard lock(written_to_cache_mutex);
      if (written_to_cache && written_to_cache->matches(store, *count)) return written_to_cache->domains;
    }
    auto domains = read_written_to_domains(c);
    if (!domains) return domains;
    if (count) {
      std::lock_guard lock(written_to_cache_mutex);
      written_to_cache = WrittenToCache{&store, store.path(), *count, *domains};
    }
    return domains;
  });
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
