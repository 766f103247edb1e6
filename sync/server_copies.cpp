#include "sync/server_copies.hpp"

#include <algorithm>
#include <map>

#include "core/draft.hpp"
#include "imap/folder_name.hpp"
#include "sync/worker.hpp"

namespace qm::sync {
namespace {

template <class T>
std::expected<T, std::string> imap_result(std::expected<T, imap::ImapError> r) {
  if (!r) return std::unexpected(imap::imap_error_display(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The account's folders as stored; listed on the server and stored first when none are
// stored, or when `refresh` asks for it.
asio::awaitable<std::expected<std::vector<store::Folder>, std::string>> stored_folders(
    imap::ImapProvider& provider, store::FolderSyncStore& folders, runtime::BlockingPool& pool,
    const std::string& account_id, bool refresh) {
  auto stored = co_await runtime::run_blocking(pool, [&] { return folders.folders(account_id); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!stored->empty() && !refresh) co_return std::move(*stored);
  auto listed = imap_result(co_await provider.list_folders());
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<store::ListedFolder> rows;
  rows.reserve(listed->size());
  for (const auto& f : *listed) rows.push_back({f.name, store_role(f.role), f.display_name});
  co_return co_await runtime::run_blocking(pool, [&] { return folders.upsert_folder(account_id, rows); });
}

}  // namespace

asio::awaitable<std::expected<AppendedCopy, std::string>> append_to_special_folder(
    imap::ImapProvider& provider, store::FolderSyncStore& folders, runtime::BlockingPool& pool,
    const std::string& account_id, std::string message, store::FolderRole role, bool seen, bool draft,
    std::optional<std::string> message_id) {
  auto list = co_await stored_folders(provider, folders, pool, account_id, false);
  if (!list) co_return std::unexpected(list.error());
  auto found = std::find_if(list->begin(), list->end(), [&](const store::Folder& f) { return f.role == role; });
  AppendedCopy out;
  // Creates `name` (as the user would type it) and answers the stored record of the new folder.
  auto create = [&](std::string name) -> asio::awaitable<std::expected<store::Folder, std::string>> {
    auto made = imap_result(co_await provider.create_folder(std::move(name)));
    if (!made) co_return std::unexpected(made.error());
    const std::string server_name = std::move(*made);  // as the server names it (under its namespace)
    auto again = co_await stored_folders(provider, folders, pool, account_id, true);
    if (!again) co_return std::unexpected(again.error());
    auto named = std::find_if(again->begin(), again->end(), [&](const store::Folder& f) { return f.name == server_name; });
    if (named == again->end()) co_return std::unexpected("The folder " + server_name + " couldn't be created.");
    co_return *named;
  };
  if (found != list->end()) {
    out.folder = *found;
  } else {
    auto made = co_await create(role == store::FolderRole::drafts ? "Drafts" : "Sent");
    if (!made) co_return std::unexpected(made.error());
    out.folder = std::move(*made);
  }
  // The message is kept for a second append when the folder has to be made again first.
  auto appended = co_await provider.append_message(out.folder.name, message, seen, draft);
  // The folder is made again only once a LIST shows it is really gone: some servers answer an
  // APPEND to a folder another client deleted without TRYCREATE (Dovecot with Maildir:
  // [SERVERBUG]), and a TRYCREATE for a folder that is still there would only earn CREATE's
  // refusal in place of the APPEND's own reason. Without a LIST, TRYCREATE is taken at its word.
  bool missing = false;
  if (!appended && appended.error().is<imap::ImapError::Refused>()) {
    const bool try_create = imap::refused_with_code(appended.error(), "TRYCREATE");
    if (auto listed = co_await provider.list_folders())
      missing = std::none_of(listed->begin(), listed->end(),
                             [&](const imap::RemoteFolder& f) { return f.name == out.folder.name; });
    else
      missing = try_create;
  }
  if (missing) {
    auto made = co_await create(imap::folder_display_name(out.folder.name, false));
    if (!made) co_return std::unexpected(made.error());
    out.folder = std::move(*made);
    appended = co_await provider.append_message(out.folder.name, std::move(message), seen, draft);
  }
  if (!appended) co_return std::unexpected(imap::imap_error_display(appended.error()));
  out.uid = *appended;
  bool selected_since = false;
  if (!out.uid && message_id) {
    // Without UIDPLUS the server doesn't say where the message went; its Message-ID (new with
    // every message written) finds it. A session that has the folder selected may see the new
    // message only once it looks at the folder again (Courier): a miss selects it anew and
    // searches once more.
    auto find = [&]() -> asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> {
      std::vector<std::string> wanted{*message_id};
      co_return imap_result(co_await provider.find_uid_by_message_id(std::move(wanted), out.folder.name));
    };
    auto uids = co_await find();
    if (!uids) co_return std::unexpected(uids.error());
    if (uids->empty()) {
      auto status = imap_result(co_await provider.select_folder(out.folder.name));
      if (!status) co_return std::unexpected(status.error());
      out.uid_validity = status->uid_validity;
      selected_since = true;
      uids = co_await find();
      if (!uids) co_return std::unexpected(uids.error());
    }
    if (!uids->empty()) out.uid = *std::max_element(uids->begin(), uids->end());
  }
  if (out.uid && !selected_since) {
    // The UID means this message only under the folder's current UIDVALIDITY; a copy is
    // recorded with both so that removing it later can't hit a renumbered folder's message.
    auto status = imap_result(co_await provider.select_folder(out.folder.name));
    if (!status) co_return std::unexpected(status.error());
    out.uid_validity = status->uid_validity;
  }
  co_return out;
}

asio::awaitable<std::expected<bool, std::string>> special_folder_holds(imap::ImapProvider& provider,
                                                                      store::FolderSyncStore& folders,
                                                                      runtime::BlockingPool& pool,
                                                                      const std::string& account_id,
                                                                      store::FolderRole role,
                                                                      const std::string& message_id) {
  auto stored = co_await runtime::run_blocking(pool, [&] { return folders.folders(account_id); });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto found = std::find_if(stored->begin(), stored->end(), [&](const store::Folder& f) { return f.role == role; });
  if (found == stored->end()) co_return false;
  std::vector<std::string> wanted{message_id};
  auto hits = imap_result(co_await provider.find_uid_by_message_id(std::move(wanted), found->name));
  if (!hits) co_return std::unexpected(std::move(hits.error()));
  co_return !hits->empty();
}

asio::awaitable<std::expected<std::size_t, SyncError>> remove_draft_copies(imap::ImapProvider& provider,
                                                                     store::FolderSyncStore& folders,
                                                                     runtime::BlockingPool& pool,
                                                                     const std::string& account_id,
                                                                     const std::string& draft_id,
                                                                     const std::vector<store::ServerDraftCopy>& copies,
                                                                     const std::vector<DraftCopy>& waiting) {
  std::vector<DraftCopy> all;
  for (const auto& copy : copies) all.push_back({draft_id, copy});
  for (const auto& w : waiting)
    if (std::find(all.begin(), all.end(), w) == all.end()) all.push_back(w);
  // By folder: the UIDs that are still copies of their drafts there.
  std::map<std::string, std::vector<std::uint32_t>> doomed;
  std::map<std::string, std::string> names;
  for (const auto& entry : all) {
    const store::ServerDraftCopy& copy = entry.second;
    const std::string prefix = core::draft_message_id_prefix(entry.first);
    // A copy recorded without its place can't be told from another message by its UID.
    if (!copy.identified() || copy.uid > 0xFFFFFFFF) continue;
    auto folder = co_await runtime::run_blocking(pool, [&] { return folders.folder(copy.folderID); });
    if (!folder) co_return std::unexpected(SyncError::store(std::move(folder.error())));
    if (!*folder || (*folder)->accountID != account_id) continue;
    auto status = co_await provider.select_folder((*folder)->name);
    if (!status) co_return std::unexpected(SyncError{std::move(status.error())});
    if (status->uid_validity != copy.uidValidity) continue;  // renumbered: the UID means another message now
    const auto uid = static_cast<std::uint32_t>(copy.uid);
    std::vector<std::uint32_t> one(1, uid);  // (a braced list in a co_await breaks g++ 12)
    auto headers = co_await provider.fetch_headers_for_uids(std::move(one));
    if (!headers) co_return std::unexpected(SyncError{std::move(headers.error())});
    const bool ours = std::any_of(headers->begin(), headers->end(), [&](const mime::MessageHeader& h) {
      return h.uid == uid && h.message_id && h.message_id->starts_with(prefix);
    });
    if (!ours) continue;
    doomed[(*folder)->id].push_back(uid);
    names[(*folder)->id] = (*folder)->name;
  }
  // A folder where they can't go alone (another message there is marked for deletion) keeps
  // its copies; those in the other folders still go. That folder's answer comes last.
  std::optional<imap::ImapError> unsafe;
  std::size_t removed = 0;
  // (No structured bindings here: g++ 12 miscompiles them inside coroutines.)
  for (auto& entry : doomed) {
    const std::string& folder_id = entry.first;
    auto& uids = entry.second;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (auto gone = co_await provider.delete_messages_alone(uids, names[folder_id]); !gone) {
      if (!gone.error().is<imap::ImapError::MoveUnsafe>()) co_return std::unexpected(SyncError{std::move(gone.error())});
      unsafe = std::move(gone.error());
      continue;
    }
    std::vector<std::string> ids;
    for (auto uid : uids) ids.push_back(folder_id + "#" + std::to_string(uid));
    auto dropped = co_await runtime::run_blocking(pool, [&] { return folders.delete_messages_by_id(ids); });
    if (!dropped) co_return std::unexpected(SyncError::store(std::move(dropped.error())));
    removed += uids.size();
  }
  if (unsafe) co_return std::unexpected(SyncError{std::move(*unsafe)});
  co_return removed;
}

std::vector<std::pair<std::string, std::vector<store::ServerDraftCopy>>> copies_by_account(
    std::vector<store::ServerDraftCopy> copies) {
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return std::tie(a.accountID, a.uid, a.folderID, a.uidValidity) <
           std::tie(b.accountID, b.uid, b.folderID, b.uidValidity);
  });
  copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
  std::vector<std::pair<std::string, std::vector<store::ServerDraftCopy>>> out;
  for (auto& c : copies) {
    if (out.empty() || out.back().first != c.accountID) out.emplace_back(c.accountID, std::vector<store::ServerDraftCopy>{});
    out.back().second.push_back(std::move(c));
  }
  return out;
}

}  // namespace qm::sync
