// The flag push: seen and flagged changes made locally, written to the server.
#include <fmt/format.h>
#include <limits>
#include <map>

#include "sync/worker.hpp"

namespace qm::sync {
namespace {

std::string flag_refusal_notice(std::size_t n, const std::string& folder, const std::string& said) {
  const std::string sentence =
      n == 1 ? fmt::format("The server wouldn't change 1 message in {}, so it shows as the server has it.", folder)
             : fmt::format("The server wouldn't change {} messages in {}, so they show as the server has them.", n,
                           folder);
  return sentence + " It said: " + said;
}

}  // namespace

// Marks are cleared folder by folder, after the server has taken or refused that folder's batches.
// A lost connection therefore leaves the marks of the current and later folders for the next pass,
// while folders already finished stay done.
asio::awaitable<SyncResult<void>> SyncWorker::push_flag_changes(imap::ImapProvider& provider) {
  auto& st = *store_;
  auto pending = co_await in_store([&] { return st.pending_flag_changes(account_.id); });
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // Leaves before note_server_write, so a push with nothing to send doesn't count as a write.
  if (pending->empty()) co_return SyncResult<void>{};

  std::map<std::string, std::vector<store::SyncMessage>> by_folder;
  for (auto& [name, message] : *pending) by_folder[name].push_back(std::move(message));

  for (const auto& [name, messages] : by_folder) {
    std::vector<std::uint32_t> seen, unseen, flagged, unflagged;
    for (const auto& m : messages) {
      // Stored UIDs are wider than the 32 bits set_flags takes, so one outside 1 to 4294967295 is
      // never sent.
      if (m.uid <= 0 || m.uid > std::numeric_limits<std::uint32_t>::max()) continue;
      const auto uid = static_cast<std::uint32_t>(m.uid);
      (m.isSeen ? seen : unseen).push_back(uid);
      (m.isFlagged ? flagged : unflagged).push_back(uid);
    }
    struct Batch {
      std::optional<bool> seen, flagged;
      const std::vector<std::uint32_t>* uids;
    };
    // Both flags of a message are sent, whichever one changed: UID 1, read and not flagged, goes
    // into the first and the last batch. Sending a value the server already has changes nothing.
    const Batch batches[] = {{true, std::nullopt, &seen},
                             {false, std::nullopt, &unseen},
                             {std::nullopt, true, &flagged},
                             {std::nullopt, false, &unflagged}};
    std::optional<imap::ImapError> refused;
    for (const auto& b : batches) {
      if (b.uids->empty()) continue;
      auto set = co_await provider.set_flags(b.seen, b.flagged, *b.uids, name);
      if (set) continue;
      // One folder the server won't change (read-only, or without the rights) must not hold
      // up the account's every pass: the marks go, the server's flags are read back, and the
      // user learns why. Anything else ends the push and leaves the marks for the next pass.
      if (!is_refusal(set.error())) co_return std::unexpected(SyncError{std::move(set.error())});
      // Batches before this one may have gone through, so what the server now holds is known only
      // by asking.
      refused = std::move(set.error());
      break;
    }
    // Takes the messages as they were read before sending; one changed again since then keeps its
    // mark.
    auto cleared = co_await in_store([&] { return st.clear_pending_flags(messages); });
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    if (!refused) continue;

    // Each sendable UID is in either `seen` or `unseen`, so these two cover the whole folder's
    // push.
    std::set<std::uint32_t> uid_set(seen.begin(), seen.end());
    uid_set.insert(unseen.begin(), unseen.end());
    std::vector<std::uint32_t> uids(uid_set.begin(), uid_set.end());
    auto flags = co_await provider.fetch_flags_for_uids(uids);
    if (flags) {
      store::ServerFlagMap server;
      // Answers about UIDs that weren't asked for are dropped.
      for (const auto& [uid, f] : *flags)
        if (uid_set.contains(uid)) server.emplace(uid, store::ServerFlags{f.seen, f.flagged, f.answered});
      const std::string folder_id = account_.id + "/" + name;
      auto applied = co_await in_store([&] { return st.apply_server_flags(folder_id, server); });
      if (!applied) co_return std::unexpected(std::move(applied.error()));
    } else if (!is_refusal(flags.error())) {
      co_return std::unexpected(SyncError{std::move(flags.error())});
    }
    // Counts all messages pushed for the folder, not just the refused batch. It is added even if
    // the read-back was refused too.
    add_notice(flag_refusal_notice(uids.size(), name, refusal_text(*refused)));
  }

  note_server_write();
  co_return SyncResult<void>{};
}

}  // namespace qm::sync
