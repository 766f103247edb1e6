// The replay of queued moves, deletions and restores on the server.
#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <set>

#include "sync/worker.hpp"

namespace qm::sync {
namespace {

using store::PendingAction;
using Kind = PendingAction::Kind;

constexpr std::int64_t max_uid = std::numeric_limits<std::uint32_t>::max();

// Messages that share where the server holds them now and what is to happen to them.
struct Group {
  std::string folder_id;
  PendingAction action;
  std::vector<store::SyncMessage> messages;
};

// Where the server holds the message now. A row whose move was carried out while the user had
// already chosen something newer keeps that newer action together with the place the move
// put it (movedToFolder, movedToUID): the action must start from there. A restore starts from
// the moved-to place by its own rule and is grouped by the folder it goes back to.
bool held_elsewhere(const store::SyncMessage& m, const PendingAction& action) {
  return action.kind != Kind::restore && m.movedToFolder && !m.movedToFolder->empty();
}
const std::string& current_folder(const store::SyncMessage& m, const PendingAction& action) {
  return held_elsewhere(m, action) ? *m.movedToFolder : m.folderID;
}

std::optional<store::FolderRole> target_role(Kind kind) {
  switch (kind) {
    case Kind::archive: return store::FolderRole::archive;
    case Kind::trash: return store::FolderRole::trash;
    case Kind::inbox: return store::FolderRole::inbox;
    case Kind::junk: return store::FolderRole::junk;
    default: return std::nullopt;
  }
}
std::string created_name(Kind kind) {
  switch (kind) {
    case Kind::archive: return "Archive";
    case Kind::trash: return "Trash";
    case Kind::inbox: return "INBOX";
    default: return "Junk";
  }
}

enum class Wording { remove, restore, move };

std::string refusal_sentence(Wording wording, std::size_t n, const std::string& folder) {
  switch (wording) {
    case Wording::remove:
      return n == 1 ? fmt::format("The server wouldn't delete 1 message in {}, so it's still there.", folder)
                    : fmt::format("The server wouldn't delete {} messages in {}, so they're still there.", n, folder);
    case Wording::restore:
      return n == 1 ? fmt::format(
                          "The server wouldn't move 1 message back to {}, so it's still where it was moved to.", folder)
                    : fmt::format("The server wouldn't move {} messages back to {}, so they're still where they were "
                                  "moved to.",
                                  n, folder);
    case Wording::move:
      return n == 1 ? fmt::format("The server wouldn't move 1 message out of {}, so it's back where it was.", folder)
                    : fmt::format("The server wouldn't move {} messages out of {}, so they're back where they were.",
                                  n, folder);
  }
  return {};
}

std::string refusal_notice(const imap::ImapError& e, Wording wording, std::size_t n, const std::string& folder) {
  if (const auto* failed = std::get_if<imap::ImapError::Failed>(&e.value)) return failed->message;
  if (e.is<imap::ImapError::MoveUnsafe>()) return imap::imap_error_display(e);
  return refusal_sentence(wording, n, folder) + " It said: " + refusal_text(e);
}

std::vector<std::string> ids_of(const std::vector<store::SyncMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

const store::Folder* by_id(const std::vector<store::Folder>& folders, const std::string& id) {
  for (const auto& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

}  // namespace

asio::awaitable<SyncResult<std::vector<store::Folder>>> SyncWorker::push_pending_actions(
    imap::ImapProvider& provider) {
  using Out = SyncResult<std::vector<store::Folder>>;
  auto& st = *store_;
  const std::string& account = account_.id;

  // 1. Housekeeping: traces of moves carried out long ago go.
  const auto now = wall_now();
  const auto settled = time_before(now, settings_.moved_retention, Millis{3'600'000});
  auto purged = co_await in_store([&] { return st.purge_settled_actions(account, settled); });
  if (!purged) co_return std::unexpected(std::move(purged.error()));

  // 2. What is due.
  const auto cut_off = time_before(now, settings_.action_grace, Millis{10'000});
  auto due = co_await in_store([&] { return st.due_pending_actions(account, cut_off); });
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (due->empty()) co_return Out{};

  // 3. The account's folders and the groups, in the order of their oldest message.
  auto listed = co_await in_store([&] { return st.folders(account); });
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<store::Folder> working = std::move(*listed);
  std::vector<Group> groups;
  for (auto& m : *due) {
    auto action = m.pendingAction ? PendingAction::parse(*m.pendingAction) : std::nullopt;
    if (!action) continue;
    const std::string& at = current_folder(m, *action);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.folder_id == at && g.action == *action; });
    if (it == groups.end()) {
      groups.push_back({at, *action, {}});
      it = std::prev(groups.end());
    }
    it->messages.push_back(std::move(m));
  }

  std::set<std::string> touched;
  bool changed = false;

  for (auto& group : groups) {
    const store::Folder* source_ptr = by_id(working, group.folder_id);
    if (!source_ptr) continue;  // the folder is gone here: the group waits
    const store::Folder source = *source_ptr;
    const Kind kind = group.action.kind;
    const bool removal = kind == Kind::purge || (kind == Kind::trash && source.role == store::FolderRole::drafts);
    const Wording wording = removal ? Wording::remove : kind == Kind::restore ? Wording::restore : Wording::move;

    // The group's UIDs where the server holds the messages now; messages moved on earlier
    // without a reported UID are looked up by Message-ID. Those not found anywhere cannot be
    // acted on: their action is taken back, and the next sync of their folder settles them.
    std::vector<store::SyncMessage> members;
    std::vector<std::uint32_t> uids;
    std::map<std::uint32_t, std::string> id_of_uid;
    std::vector<std::string> lost;
    std::optional<imap::ImapError> failure;
    if (kind != Kind::restore) {
      for (auto& m : group.messages) {
        std::optional<std::uint32_t> uid;
        if (held_elsewhere(m, group.action)) {
          uid = m.movedToUID;
          if (!uid && m.messageID && !m.messageID->empty()) {
            std::vector<std::string> wanted{*m.messageID};
            auto found = co_await provider.find_uid_by_message_id(std::move(wanted), source.name);
            if (!found) {
              failure = std::move(found.error());
              break;
            }
            if (!found->empty()) uid = found->front();
          }
        } else if (m.uid > 0 && m.uid <= max_uid) {
          uid = static_cast<std::uint32_t>(m.uid);
        }
        if (!uid || *uid == 0) {
          lost.push_back(m.id);
          continue;
        }
        if (id_of_uid.emplace(*uid, m.id).second) uids.push_back(*uid);
        members.push_back(m);
      }
      if (!failure && !lost.empty()) {
        auto taken_back = co_await in_store([&] { return st.revert_pending_actions(lost); });
        if (!taken_back) co_return std::unexpected(std::move(taken_back.error()));
      }
    }

    if (!failure && removal) {
      if (!uids.empty()) {
        auto deleted = co_await provider.delete_messages(uids, source.name);
        if (!deleted) failure = std::move(deleted.error());
      }
      if (!failure) {
        const auto ids = ids_of(members);
        auto gone = co_await in_store([&] { return st.delete_messages_by_id(ids); });
        if (!gone) co_return std::unexpected(std::move(gone.error()));
        continue;
      }
    } else if (!failure && kind == Kind::restore) {
      // Split by the moved-to folder; messages without one are left out.
      std::map<std::string, std::vector<store::SyncMessage>> by_place;
      for (auto& m : group.messages)
        if (m.movedToFolder && !m.movedToFolder->empty()) by_place[*m.movedToFolder].push_back(m);
      for (auto& [place_id, messages] : by_place) {
        const store::Folder* place = by_id(working, place_id);
        const std::string prefix = account + "/";
        const std::string place_name = place ? place->name
                                       : place_id.starts_with(prefix) ? place_id.substr(prefix.size())
                                                                      : place_id;
        std::vector<std::uint32_t> found_uids;
        std::vector<store::SyncMessage> found, not_found;
        for (auto& m : messages) {
          std::optional<std::uint32_t> uid = m.movedToUID;
          if (!uid && m.messageID && !m.messageID->empty()) {
            std::vector<std::string> wanted{*m.messageID};
            auto hits = co_await provider.find_uid_by_message_id(std::move(wanted), place_name);
            if (!hits) {
              failure = std::move(hits.error());
              break;
            }
            if (!hits->empty()) uid = hits->front();
          }
          if (uid && *uid != 0) {
            found_uids.push_back(*uid);
            found.push_back(m);
          } else {
            not_found.push_back(m);
          }
        }
        if (failure) break;
        if (!found_uids.empty()) {
          auto moved = co_await provider.move_messages(found_uids, place_name, source.name);
          if (!moved) {
            failure = std::move(moved.error());
            break;
          }
          std::vector<std::string> copies;
          if (place)
            for (auto uid : found_uids) copies.push_back(place->id + "#" + std::to_string(uid));
          auto copies_gone = co_await in_store([&] { return st.delete_messages_by_id(copies); });
          if (!copies_gone) co_return std::unexpected(std::move(copies_gone.error()));
          const auto ids = ids_of(found);
          auto rows_gone = co_await in_store([&] { return st.delete_messages_by_id(ids); });
          if (!rows_gone) co_return std::unexpected(std::move(rows_gone.error()));
          changed = true;
        }
        if (!not_found.empty()) {
          auto recorded = co_await in_store([&] { return st.record_moves(not_found, place_id, {}); });
          if (!recorded) co_return std::unexpected(std::move(recorded.error()));
        }
      }
      if (!failure) continue;
    } else if (!failure) {
      // A move: find (or make) the target.
      std::optional<store::Folder> target;
      if (kind == Kind::folder) {
        if (const auto* t = by_id(working, group.action.folder_id)) target = *t;
        else
          failure = imap::ImapError{imap::ImapError::Failed{"That folder no longer exists.", std::nullopt}};
      } else {
        const auto role = *target_role(kind);
        for (const auto& f : working)
          if (f.role == role) {
            target = f;
            break;
          }
        if (!target) {
          const std::string name = created_name(kind);
          auto created = co_await provider.create_folder(name);
          if (!created) {
            failure = std::move(created.error());
          } else {
            std::vector<store::ListedFolder> listed_now;
            for (const auto& f : working) listed_now.push_back({f.name, f.role});
            listed_now.push_back({name, role});
            auto upserted = co_await in_store([&] { return st.upsert_folder(account, listed_now); });
            if (!upserted) co_return std::unexpected(std::move(upserted.error()));
            working = std::move(*upserted);
            for (const auto& f : working)
              if (f.name == name) target = f;
            if (!target) co_return std::unexpected(SyncError::store("The folder " + name + " wasn't stored."));
          }
        }
      }
      if (!failure) {
        if (target->name == source.name) {
          // Already where the action would put them. Messages still in their own folder lose
          // the action; ones moved here earlier become traces of the move they have had.
          std::vector<std::string> at_home;
          std::vector<store::SyncMessage> moved_here;
          std::map<std::string, std::uint32_t> here_uids;
          for (const auto& m : members) {
            if (held_elsewhere(m, group.action)) {
              moved_here.push_back(m);
              for (const auto& [uid, id] : id_of_uid)
                if (id == m.id) here_uids[m.id] = uid;
            } else {
              at_home.push_back(m.id);
            }
          }
          auto reverted = co_await in_store([&] { return st.revert_pending_actions(at_home); });
          if (!reverted) co_return std::unexpected(std::move(reverted.error()));
          if (!moved_here.empty()) {
            auto recorded = co_await in_store([&] { return st.record_moves(moved_here, target->id, here_uids); });
            if (!recorded) co_return std::unexpected(std::move(recorded.error()));
          }
          continue;
        }
        if (!uids.empty()) {
          auto moved = co_await provider.move_messages(uids, source.name, target->name);
          if (!moved) {
            failure = std::move(moved.error());
          } else {
            std::map<std::string, std::uint32_t> new_uids;
            for (const auto& [from, to] : *moved)
              if (auto it = id_of_uid.find(from); it != id_of_uid.end()) new_uids[it->second] = to;
            auto restores = co_await in_store([&] { return st.record_moves(members, target->id, new_uids); });
            if (!restores) co_return std::unexpected(std::move(restores.error()));
            if (*restores > 0) changed = true;
            touched.insert(target->name);
            continue;
          }
        } else {
          continue;
        }
      }
    }

    // 5. A failing group: a refusal is undone locally with a notice; anything else ends the run.
    if (!is_refusal(*failure)) co_return std::unexpected(SyncError{std::move(*failure)});
    const std::size_t n = group.messages.size();
    const std::string notice = refusal_notice(*failure, wording, n, source.name);
    const auto ids = ids_of(group.messages);
    SyncResult<void> undone;
    if (kind == Kind::restore)
      undone = co_await in_store([&] { return st.delete_messages_by_id(ids); });
    else
      undone = co_await in_store([&] { return st.revert_pending_actions(ids); });
    if (!undone) co_return std::unexpected(std::move(undone.error()));
    add_notice(notice);
  }

  // 6. End.
  note_server_write();
  if (changed) request_sync(0);
  std::vector<store::Folder> out;
  for (const auto& f : working)
    if (touched.contains(f.name)) out.push_back(f);
  co_return out;
}

}  // namespace qm::sync
