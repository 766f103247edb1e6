// The folder step: one folder of one account brought up to date with its server.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "sync/worker.hpp"

namespace qm::sync {
namespace {

constexpr std::uint32_t max_uid = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t bodies_ahead = 10;

std::uint32_t first_fill_count(const SyncSettings& s, store::FolderRole role) {
  switch (role) {
    case store::FolderRole::inbox: return s.first_fill_inbox;
    case store::FolderRole::sent: return s.first_fill_sent;
    case store::FolderRole::drafts: return s.first_fill_drafts;
    default: return s.first_fill_other;
  }
}

// The store refuses a whole batch that holds a UID of 0 or one UID twice; a server that sends
// such answers must not keep the rest of the folder from being stored, so those entries are
// dropped here (the first of two equal UIDs stays).
void drop_unusable_headers(std::vector<mime::MessageHeader>& headers) {
  std::unordered_set<std::uint32_t> seen;
  std::erase_if(headers, [&](const mime::MessageHeader& h) { return h.uid == 0 || !seen.insert(h.uid).second; });
}

store::ServerFlagMap to_store_flags(const imap::FlagMap& flags) {
  store::ServerFlagMap out;
  for (const auto& [uid, f] : flags)
    if (uid != 0) out.emplace(uid, store::ServerFlags{f.seen, f.flagged, f.answered});
  return out;
}

store::UidSet uids_of(const imap::FlagMap& flags) {
  store::UidSet out;
  for (const auto& entry : flags) out.insert(entry.first);
  return out;
}

}  // namespace

asio::awaitable<SyncResult<void>> SyncWorker::sync_folder(imap::ImapProvider& provider, store::Folder folder) {
  auto& st = *store_;
  // Select the folder on the server.
  auto selected = co_await provider.select_folder(folder.name);
  if (!selected) co_return std::unexpected(SyncError{std::move(selected.error())});
  const imap::FolderStatus status = *selected;

  // A new UIDVALIDITY: the stored UIDs mean nothing any more; fill the folder afresh.
  if (status.uid_validity != folder.uidValidity) {
    auto reset = co_await in_store([&] { return st.reset_folder(folder.id, status.uid_validity); });
    if (!reset) co_return std::unexpected(std::move(reset.error()));
  }

  // Reload; a folder deleted meanwhile ends the step quietly.
  auto reloaded = co_await in_store([&] { return st.folder(folder.id); });
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded) co_return SyncResult<void>{};
  folder = std::move(**reloaded);

  // New headers.
  const bool first_fill = folder.highestUID == 0;
  std::vector<mime::MessageHeader> headers;
  if (first_fill) {
    auto fetched = co_await provider.fetch_newest_headers(first_fill_count(settings_, folder.role), status.exists);
    if (!fetched) co_return std::unexpected(SyncError{std::move(fetched.error())});
    headers = std::move(*fetched);
  } else {
    const std::uint32_t next = folder.highestUID == max_uid ? max_uid : folder.highestUID + 1;
    // A server that reports no UIDNEXT (0) is asked anyway: otherwise its new mail would never
    // arrive. The client keeps only answers at or above `next`.
    if (status.uid_next == 0 || status.uid_next > next) {
      auto fetched = co_await provider.fetch_headers_since(next);
      if (!fetched) co_return std::unexpected(SyncError{std::move(fetched.error())});
      headers = std::move(*fetched);
      std::erase_if(headers, [&](const mime::MessageHeader& h) { return h.uid < next; });
    }
  }
  drop_unusable_headers(headers);

  // Store the new headers.
  auto saved = co_await in_store([&] { return st.save_fetched_headers(folder, headers); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  const std::vector<std::string> new_ids = std::move(*saved);

  // First fill: where older mail will be fetched from later.
  if (first_fill) {
    auto marked = co_await in_store([&] { return st.set_backfill_state(folder.id, headers, status.exists); });
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }

  // Rules on new Inbox mail; their moves and flag changes go to the server at once.
  if (folder.role == store::FolderRole::inbox && !new_ids.empty()) {
    const auto now = wall_now();
    auto changed = co_await in_store([&] { return st.apply_rules_to_new_messages(new_ids, now); });
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (*changed) {
      auto pushed = co_await push_flag_changes(provider);
      if (!pushed) co_return std::unexpected(std::move(pushed.error()));
      auto replayed = co_await push_pending_actions(provider);
      if (!replayed) co_return std::unexpected(std::move(replayed.error()));
      auto again = co_await provider.select_folder(folder.name);
      if (!again) co_return std::unexpected(SyncError{std::move(again.error())});
    }
  }

  // A first fill's inbox is shown as soon as its newest mail is stored and sorted by the
  // rules, not only once the rest of the pass (bodies, older mail) is done.
  if (first_fill && folder.role == store::FolderRole::inbox && !new_ids.empty() && callbacks_.on_mailbox_changed)
    callbacks_.on_mailbox_changed();

  // Full or light flag refresh.
  const auto refresh_start = env_.clock->now();
  std::uint64_t asked_full = 0;
  const bool full = with_status([&](WorkerStatus& s) {
    if (auto asked = s.full_flag_checks.find(folder.id); asked != s.full_flag_checks.end()) {
      asked_full = asked->second;
      return true;
    }
    auto it = s.flag_check_times.find(folder.id);
    if (it == s.flag_check_times.end()) return true;
    // An instant in the future counts as no time passed.
    return refresh_start > it->second && refresh_start - it->second > settings_.flag_refresh_interval;
  });

  // Flags and vanished mail over the range.
  SyncResult<std::optional<store::UidRange>> range;
  if (full)
    range = co_await in_store([&] { return st.flag_refresh_range(folder.id); });
  else
    range = co_await in_store([&] { return st.newest_uid_range(folder.id, settings_.flag_window); });
  if (!range) co_return std::unexpected(std::move(range.error()));
  if (*range) {
    const store::UidRange r = **range;
    auto flags = co_await provider.fetch_flags_in_range(imap::UidRange{r.first, r.last});
    if (!flags) co_return std::unexpected(SyncError{std::move(flags.error())});
    // Answers outside the asked range are not evidence about the range.
    std::erase_if(*flags, [&](const auto& entry) { return entry.first < r.first || entry.first > r.last; });
    const auto server = to_store_flags(*flags);
    auto applied = co_await in_store([&] { return st.apply_server_flags(folder.id, server); });
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    const auto present = uids_of(*flags);
    auto gone = co_await in_store([&] { return st.delete_vanished_in_range(folder.id, present, r); });
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    // Remember when this folder was last compared whole.
    if (full) with_status([&](WorkerStatus& s) { s.flag_check_times[folder.id] = refresh_start; });
  }

  // Full refresh: messages stored below the backfill mark by other means (search hits).
  if (full) {
    auto below = co_await in_store([&] { return st.uids_below_backfill_mark(folder.id); });
    if (!below) co_return std::unexpected(std::move(below.error()));
    if (!below->empty()) {
      auto flags = co_await provider.fetch_flags_for_uids(*below);
      if (!flags) co_return std::unexpected(SyncError{std::move(flags.error())});
      const std::set<std::uint32_t> asked(below->begin(), below->end());
      std::erase_if(*flags, [&](const auto& entry) { return !asked.contains(entry.first); });
      const auto server = to_store_flags(*flags);
      auto applied = co_await in_store([&] { return st.apply_server_flags(folder.id, server); });
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      const auto present = uids_of(*flags);
      auto gone = co_await in_store([&] { return st.delete_vanished_among(folder.id, present, *below); });
      if (!gone) co_return std::unexpected(std::move(gone.error()));
    }
  }

  // The asks this comparison answered; one made meanwhile stays for the next step.
  if (full && asked_full != 0)
    with_status([&](WorkerStatus& s) {
      auto asked = s.full_flag_checks.find(folder.id);
      if (asked != s.full_flag_checks.end() && asked->second == asked_full) s.full_flag_checks.erase(asked);
    });

  // Record when the folder was last synced.
  const auto synced_at = wall_now();
  auto stamped = co_await in_store([&] { return st.set_last_synced(folder.id, synced_at); });
  if (!stamped) co_return std::unexpected(std::move(stamped.error()));

  // New unread Inbox mail: bodies ahead, then the report. A first fill is never reported:
  // neither a folder's very first (no lastSyncedAt yet) nor the refill after a new UIDVALIDITY
  // (which keeps lastSyncedAt but starts again from highestUID 0), whose mail isn't new.
  if (folder.role != store::FolderRole::inbox || !folder.lastSyncedAt || first_fill || new_ids.empty())
    co_return SyncResult<void>{};
  std::unordered_set<std::string> unseen;
  for (const auto& h : headers)
    if (!h.is_seen) unseen.insert(folder.id + "#" + std::to_string(h.uid));
  std::vector<std::string> report;
  for (const auto& id : new_ids)
    if (unseen.contains(id)) report.push_back(id);

  for (std::size_t i = 0; i < report.size() && i < bodies_ahead; ++i) {
    const std::string id = report[i];
    auto message = co_await in_store([&] { return st.message_for_sync(id); });
    if (!message) co_return std::unexpected(std::move(message.error()));
    // A message a rule moved away is reported but not downloaded: it will not be read here.
    if (!*message || (*message)->pendingAction || (*message)->uid <= 0 || (*message)->uid > max_uid) continue;
    auto body = co_await provider.fetch_message(static_cast<std::uint32_t>((*message)->uid), folder.name);
    if (!body) continue;  // left for the pass's body backlog
    auto parsed = mime::to_parsed_body(std::move(*body));
    auto stored = co_await in_store([&] { return st.save_message_body(id, parsed); });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }

  if (!report.empty()) {
    auto again = co_await provider.select_folder(folder.name);
    if (!again) co_return std::unexpected(SyncError{std::move(again.error())});
    if (callbacks_.on_new_mail) callbacks_.on_new_mail(std::move(report));
  }
  co_return SyncResult<void>{};
}

}  // namespace qm::sync
