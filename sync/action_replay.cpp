// The replay of queued moves, deletions and restores on the server.
//
// Due actions are gathered into groups (same current folder, same action) and each group is
// carried out by the routine of its kind: removal (purge, or trash inside a drafts folder),
// restore (a move back after an undo), or move (archive, trash, inbox, junk, a chosen folder).
// A group the server refuses is taken back locally with a notice; any other failure ends the run
// and leaves this and the later groups pending for the next pass.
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
// The name asked for when the account has no folder of the role; the server may place it
// under its personal namespace.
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

// The server's answer to a group's work: done (empty), or the error that stopped it, which
// the run then judges (a refusal is undone with a notice, anything else ends the run). A store
// failure is the outer error: it always ends the run.
using ServerOutcome = std::optional<imap::ImapError>;
using Step = SyncResult<ServerOutcome>;

// One run's state shared by the groups: the folders as they stand (a folder made for a move
// joins them), the folders that received messages, and whether a new pass is wanted.
struct Replay {
  SyncWorker& worker;
  imap::ImapProvider& provider;
  std::vector<store::Folder> working;
  std::set<std::string> touched;
  bool changed = false;
};

// A message on its way, by the UID it has where it leaves from.
struct Leaving {
  std::string id;
  std::optional<std::string> message_id;
  std::uint32_t uid = 0;
};

// Moves the messages from `from` to `to`, so that an attempt cut short earlier doesn't leave a
// second copy. Each move is noted in the store before its first command goes out. A noted move
// to the same place may have made its copy already (a server without MOVE copies, flags
// \Deleted and expunges in three commands, and a drop or a kill after the copy loses the
// rest). The copy's UID, which such a server gives with the copy, is noted before the
// original is touched: the copy is looked for under it while the target keeps the same
// UIDVALIDITY. Where none was noted (the copy's answer was lost too), the copy is looked for by
// the message's Message-ID. Where a copy is found, only the original (if still there) is
// removed. Answers the UID each message has in the target, where known.
asio::awaitable<SyncResult<std::expected<std::map<std::string, std::uint32_t>, imap::ImapError>>> move_once(
    Replay& r, const std::vector<Leaving>& leaving, const std::string& from, const store::Folder& to) {
  using Out = std::expected<std::map<std::string, std::uint32_t>, imap::ImapError>;
  auto& st = r.worker.store();
  std::vector<std::string> ids;
  for (const auto& m : leaving) ids.push_back(m.id);
  auto noted = co_await r.worker.in_store([&] { return st.moves_handed_over(ids); });
  if (!noted) co_return std::unexpected(std::move(noted.error()));

  std::map<std::string, std::uint32_t> arrived;
  std::vector<std::uint32_t> copied;  // their copy is in the target already
  std::vector<const Leaving*> to_move;
  std::vector<const Leaving*> by_message_id;
  struct Noted {
    const Leaving* message;
    std::uint32_t copy_uid;
    std::uint32_t uid_validity;
  };
  std::vector<Noted> by_copy_uid;
  for (const auto& m : leaving) {
    const auto note = noted->find(m.id);
    if (note == noted->end() || note->second.target_folder_id != to.id)
      to_move.push_back(&m);
    else if (note->second.copy_uid)
      by_copy_uid.push_back({&m, *note->second.copy_uid, note->second.copy_uid_validity});
    else
      by_message_id.push_back(&m);
  }

  if (!by_copy_uid.empty()) {
    auto opened = co_await r.provider.select_folder(to.name);
    if (!opened) co_return Out(std::unexpect, std::move(opened.error()));
    std::vector<std::uint32_t> wanted;
    for (const auto& n : by_copy_uid)
      if (n.uid_validity == opened->uid_validity) wanted.push_back(n.copy_uid);
    imap::FlagMap there;
    if (!wanted.empty()) {
      auto present = co_await r.provider.fetch_flags_for_uids(wanted);
      if (!present) co_return Out(std::unexpect, std::move(present.error()));
      there = std::move(*present);
    }
    for (const auto& n : by_copy_uid) {
      if (n.uid_validity == opened->uid_validity && there.contains(n.copy_uid)) {
        arrived[n.message->id] = n.copy_uid;
        copied.push_back(n.message->uid);
      } else {
        // Gone from where it was put, or the target was renumbered since.
        by_message_id.push_back(n.message);
      }
    }
  }
  for (const auto* m : by_message_id) {
    if (m->message_id && !m->message_id->empty()) {
      std::vector<std::string> wanted{*m->message_id};
      auto found = co_await r.provider.find_uid_by_message_id(std::move(wanted), to.name);
      if (!found) co_return Out(std::unexpect, std::move(found.error()));
      if (!found->empty()) {
        arrived[m->id] = found->back();  // the newest copy: the one the cut-short move made
        copied.push_back(m->uid);
        continue;
      }
    }
    to_move.push_back(m);
  }

  if (!copied.empty()) {
    // Only originals still there are removed: after a whole MOVE whose answer was lost there is
    // none, and a server without UIDPLUS couldn't remove exactly these.
    auto opened = co_await r.provider.select_folder(from);
    if (!opened) co_return Out(std::unexpect, std::move(opened.error()));
    auto still = co_await r.provider.fetch_flags_for_uids(copied);
    if (!still) co_return Out(std::unexpect, std::move(still.error()));
    std::vector<std::uint32_t> originals;
    for (auto uid : copied)
      if (still->contains(uid)) originals.push_back(uid);
    if (!originals.empty()) {
      auto removed = co_await r.provider.delete_messages(originals, from);
      if (!removed) co_return Out(std::unexpect, std::move(removed.error()));
    }
  }
  if (!to_move.empty()) {
    std::vector<std::string> moving_ids;
    std::vector<std::uint32_t> uids;
    std::map<std::uint32_t, std::string> id_of_uid;
    for (const auto* m : to_move) {
      moving_ids.push_back(m->id);
      uids.push_back(m->uid);
      id_of_uid[m->uid] = m->id;
    }
    auto note = co_await r.worker.in_store([&] { return st.note_moves_handed_over(moving_ids, to.id); });
    if (!note) co_return std::unexpected(std::move(note.error()));
    // A copy noted here is found again by a later attempt if this one is cut short. A note
    // that fails to be written only leaves that attempt the Message-ID to go by.
    imap::OnCopied note_copies = [&](imap::MoveCopies made) -> asio::awaitable<void> {
      std::map<std::string, std::uint32_t> copies;
      for (const auto& [uid, copy] : made.uids)
        if (auto it = id_of_uid.find(uid); it != id_of_uid.end()) copies[it->second] = copy;
      (void)co_await r.worker.in_store([&] { return st.note_move_copies(copies, made.uid_validity); });
    };
    auto moved = co_await r.provider.move_messages(uids, from, to.name, std::move(note_copies));
    if (!moved) co_return Out(std::unexpect, std::move(moved.error()));
    for (const auto& uids_pair : *moved)
      if (auto it = id_of_uid.find(uids_pair.first); it != id_of_uid.end()) arrived[it->second] = uids_pair.second;
  }
  co_return Out(std::move(arrived));
}

// The messages of a removal or move group with the UID each has where the server holds it now.
// A message moved on earlier without a reported UID is looked up by its Message-ID; those found
// nowhere can't be acted on: their action is taken back, and the next sync of their folder
// settles them.
struct Members {
  std::vector<store::SyncMessage> messages;
  std::vector<Leaving> leaving;  // one per distinct UID
};
asio::awaitable<SyncResult<std::expected<Members, imap::ImapError>>> resolve_members(Replay& r, const Group& group,
                                                                                    const store::Folder& source) {
  using Out = std::expected<Members, imap::ImapError>;
  Members out;
  std::set<std::uint32_t> seen;
  std::vector<std::string> lost;
  for (const auto& m : group.messages) {
    std::optional<std::uint32_t> uid;
    if (held_elsewhere(m, group.action)) {
      uid = m.movedToUID;
      if (!uid && m.messageID && !m.messageID->empty()) {
        std::vector<std::string> wanted{*m.messageID};
        auto found = co_await r.provider.find_uid_by_message_id(std::move(wanted), source.name);
        if (!found) co_return Out(std::unexpect, std::move(found.error()));
        if (!found->empty()) uid = found->front();
      }
    } else if (m.uid > 0 && m.uid <= max_uid) {
      uid = static_cast<std::uint32_t>(m.uid);
    }
    if (!uid || *uid == 0) {
      lost.push_back(m.id);
      continue;
    }
    if (seen.insert(*uid).second) out.leaving.push_back({m.id, m.messageID, *uid});
    out.messages.push_back(m);
  }
  if (!lost.empty()) {
    auto& st = r.worker.store();
    auto taken_back = co_await r.worker.in_store([&] { return st.revert_pending_actions(lost); });
    if (!taken_back) co_return std::unexpected(std::move(taken_back.error()));
  }
  co_return Out(std::move(out));
}

std::vector<std::uint32_t> uids_of(const std::vector<Leaving>& leaving) {
  std::vector<std::uint32_t> out;
  for (const auto& m : leaving) out.push_back(m.uid);
  return out;
}

// Purge, and trash inside a drafts folder: deleted for good on the server, then locally.
asio::awaitable<Step> replay_removal(Replay& r, const Group& group, const store::Folder& source) {
  auto members = co_await resolve_members(r, group, source);
  if (!members) co_return std::unexpected(std::move(members.error()));
  if (!*members) co_return Step(std::move(members->error()));
  if (!(*members)->leaving.empty()) {
    auto deleted = co_await r.provider.delete_messages(uids_of((*members)->leaving), source.name);
    if (!deleted) co_return Step(std::move(deleted.error()));
  }
  const auto ids = ids_of((*members)->messages);
  auto& st = r.worker.store();
  auto gone = co_await r.worker.in_store([&] { return st.delete_messages_by_id(ids); });
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  co_return Step(ServerOutcome{});
}

// An undo after the move: each message goes back from where the move put it to `source` (the
// group's folder, the one it left). The server gives the returned messages new UIDs there, so
// their rows and the rows of the moved copies go, and the sync of the folder right after the
// replay stores them afresh. A message not found where it was moved to becomes a trace of the move, deleted later.
asio::awaitable<Step> replay_restore(Replay& r, const Group& group, const store::Folder& source) {
  auto& st = r.worker.store();
  const std::string& account = r.worker.account_id();
  std::map<std::string, std::vector<store::SyncMessage>> by_place;
  for (const auto& m : group.messages)
    if (m.movedToFolder && !m.movedToFolder->empty()) by_place[*m.movedToFolder].push_back(m);

  for (auto& [place_id, messages] : by_place) {
    const store::Folder* place = by_id(r.working, place_id);
    const std::string prefix = account + "/";
    const std::string place_name = place                          ? place->name
                                   : place_id.starts_with(prefix) ? place_id.substr(prefix.size())
                                                                  : place_id;
    std::vector<Leaving> leaving;
    std::vector<store::SyncMessage> found, not_found;
    for (auto& m : messages) {
      std::optional<std::uint32_t> uid = m.movedToUID;
      if (!uid && m.messageID && !m.messageID->empty()) {
        std::vector<std::string> wanted{*m.messageID};
        auto hits = co_await r.provider.find_uid_by_message_id(std::move(wanted), place_name);
        if (!hits) co_return Step(std::move(hits.error()));
        if (!hits->empty()) uid = hits->front();
      }
      if (uid && *uid != 0) {
        leaving.push_back({m.id, m.messageID, *uid});
        found.push_back(m);
      } else {
        not_found.push_back(m);
      }
    }
    if (!leaving.empty()) {
      auto moved = co_await move_once(r, leaving, place_name, source);
      if (!moved) co_return std::unexpected(std::move(moved.error()));
      if (!*moved) co_return Step(std::move(moved->error()));
      std::vector<std::string> copies;
      if (place)
        for (const auto& m : leaving) copies.push_back(place->id + "#" + std::to_string(m.uid));
      auto copies_gone = co_await r.worker.in_store([&] { return st.delete_messages_by_id(copies); });
      if (!copies_gone) co_return std::unexpected(std::move(copies_gone.error()));
      const auto ids = ids_of(found);
      auto rows_gone = co_await r.worker.in_store([&] { return st.delete_messages_by_id(ids); });
      if (!rows_gone) co_return std::unexpected(std::move(rows_gone.error()));
      // The folder they went back to is synced at once, so they show again there without
      // waiting for its turn (minutes for a folder other than the inbox).
      r.touched.insert(source.name);
      r.changed = true;
    }
    if (!not_found.empty()) {
      auto recorded = co_await r.worker.in_store([&] { return st.record_moves(not_found, place_id, {}); });
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    }
  }
  co_return Step(ServerOutcome{});
}

// The folder a move goes to: the chosen one, or the account's first folder of the action's
// role, made on the server (and stored with that role) when the account has none.
asio::awaitable<SyncResult<std::expected<store::Folder, imap::ImapError>>> move_target(Replay& r,
                                                                                       const Group& group) {
  using Out = std::expected<store::Folder, imap::ImapError>;
  if (group.action.kind == Kind::folder) {
    if (const auto* t = by_id(r.working, group.action.folder_id)) co_return Out(*t);
    co_return Out(std::unexpect, imap::ImapError{imap::ImapError::Failed{"That folder no longer exists.", std::nullopt}});
  }
  const auto role = *target_role(group.action.kind);
  for (const auto& f : r.working)
    if (f.role == role) co_return Out(f);
  auto created = co_await r.provider.create_folder(created_name(group.action.kind));
  if (!created) co_return Out(std::unexpect, std::move(created.error()));
  const std::string name = std::move(*created);  // as the server names it
  std::vector<store::ListedFolder> listed_now;
  for (const auto& f : r.working) listed_now.push_back({f.name, f.role, f.displayName.value_or("")});
  listed_now.push_back({name, role});
  auto& st = r.worker.store();
  const std::string account = r.worker.account_id();
  auto upserted = co_await r.worker.in_store([&] { return st.upsert_folder(account, listed_now); });
  if (!upserted) co_return std::unexpected(std::move(upserted.error()));
  r.working = std::move(*upserted);
  for (const auto& f : r.working)
    if (f.name == name) co_return Out(f);
  co_return std::unexpected(SyncError::store("The folder " + name + " wasn't stored."));
}

// Archive, trash, inbox, junk and a chosen folder.
asio::awaitable<Step> replay_move(Replay& r, const Group& group, const store::Folder& source) {
  auto& st = r.worker.store();
  auto members = co_await resolve_members(r, group, source);
  if (!members) co_return std::unexpected(std::move(members.error()));
  if (!*members) co_return Step(std::move(members->error()));
  auto target = co_await move_target(r, group);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!*target) co_return Step(std::move(target->error()));
  const store::Folder& to = **target;
  const auto& messages = (*members)->messages;

  if (to.name == source.name) {
    // Already where the action would put them. Messages still in their own folder lose the
    // action; ones moved here earlier become traces of the move they have had.
    std::vector<std::string> at_home;
    std::vector<store::SyncMessage> moved_here;
    std::map<std::string, std::uint32_t> here_uids;
    for (const auto& m : messages) {
      if (held_elsewhere(m, group.action)) {
        moved_here.push_back(m);
        for (const auto& l : (*members)->leaving)
          if (l.id == m.id) here_uids[m.id] = l.uid;
      } else {
        at_home.push_back(m.id);
      }
    }
    auto reverted = co_await r.worker.in_store([&] { return st.revert_pending_actions(at_home); });
    if (!reverted) co_return std::unexpected(std::move(reverted.error()));
    if (!moved_here.empty()) {
      auto recorded = co_await r.worker.in_store([&] { return st.record_moves(moved_here, to.id, here_uids); });
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    }
    co_return Step(ServerOutcome{});
  }
  if ((*members)->leaving.empty()) co_return Step(ServerOutcome{});

  auto moved = co_await move_once(r, (*members)->leaving, source.name, to);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (!*moved) co_return Step(std::move(moved->error()));
  // Several rows may share one UID (copies found by Message-ID): each gets the UID's new place.
  std::map<std::uint32_t, std::uint32_t> by_old_uid;
  for (const auto& l : (*members)->leaving)
    if (auto it = (*moved)->find(l.id); it != (*moved)->end()) by_old_uid[l.uid] = it->second;
  std::map<std::string, std::uint32_t> new_uids;
  for (const auto& l : (*members)->leaving)
    if (auto it = by_old_uid.find(l.uid); it != by_old_uid.end()) new_uids[l.id] = it->second;
  auto restores = co_await r.worker.in_store([&] { return st.record_moves(messages, to.id, new_uids); });
  if (!restores) co_return std::unexpected(std::move(restores.error()));
  if (*restores > 0) r.changed = true;  // undone while it was being carried out: it goes back
  r.touched.insert(to.name);
  co_return Step(ServerOutcome{});
}

// A group the server refused shows again where it was (a restore that failed leaves the
// messages where they were moved to, where the sync of that folder stores them), and the user
// is told why through the account's state at the end of the pass.
asio::awaitable<SyncResult<void>> settle_refusal(Replay& r, const Group& group, const store::Folder& source,
                                                 Wording wording, const imap::ImapError& failure) {
  auto& st = r.worker.store();
  const std::string notice = refusal_notice(failure, wording, group.messages.size(), source.name);
  const auto ids = ids_of(group.messages);
  SyncResult<void> undone;
  if (group.action.kind == Kind::restore)
    undone = co_await r.worker.in_store([&] { return st.delete_messages_by_id(ids); });
  else
    undone = co_await r.worker.in_store([&] { return st.revert_pending_actions(ids); });
  if (!undone) co_return std::unexpected(std::move(undone.error()));
  r.worker.add_notice(notice);
  co_return SyncResult<void>{};
}

// The due messages in groups, in the order of each group's oldest message; actions that can't
// be read take no part.
std::vector<Group> group_due(std::vector<store::SyncMessage> due) {
  std::vector<Group> groups;
  for (auto& m : due) {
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
  return groups;
}

}  // namespace

asio::awaitable<SyncResult<std::vector<store::Folder>>> SyncWorker::push_pending_actions(
    imap::ImapProvider& provider) {
  using Out = SyncResult<std::vector<store::Folder>>;
  auto& st = *store_;
  const std::string& account = account_.id;

  // Traces of moves carried out long ago go first.
  const auto now = wall_now();
  const auto settled = time_before(now, settings_.moved_retention, Millis{3'600'000});
  auto purged = co_await in_store([&] { return st.purge_settled_actions(account, settled); });
  if (!purged) co_return std::unexpected(std::move(purged.error()));

  const auto cut_off = time_before(now, settings_.action_grace, Millis{10'000});
  auto due = co_await in_store([&] { return st.due_pending_actions(account, cut_off); });
  if (!due) co_return std::unexpected(std::move(due.error()));
  if (due->empty()) co_return Out{};

  auto listed = co_await in_store([&] { return st.folders(account); });
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  Replay replay{*this, provider, std::move(*listed), {}, false};

  const auto groups = group_due(std::move(*due));
  for (const auto& group : groups) {
    const store::Folder* source_ptr = by_id(replay.working, group.folder_id);
    if (!source_ptr) continue;  // the folder is gone here: the group waits
    const store::Folder source = *source_ptr;
    const Kind kind = group.action.kind;
    const bool removal = kind == Kind::purge || (kind == Kind::trash && source.role == store::FolderRole::drafts);
    const Wording wording = removal ? Wording::remove : kind == Kind::restore ? Wording::restore : Wording::move;

    Step outcome;
    if (removal)
      outcome = co_await replay_removal(replay, group, source);
    else if (kind == Kind::restore)
      outcome = co_await replay_restore(replay, group, source);
    else
      outcome = co_await replay_move(replay, group, source);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    if (!*outcome) continue;
    if (!is_refusal(**outcome)) co_return std::unexpected(SyncError{std::move(**outcome)});
    auto settled_refusal = co_await settle_refusal(replay, group, source, wording, **outcome);
    if (!settled_refusal) co_return std::unexpected(std::move(settled_refusal.error()));
  }

  // The IDLE watcher ignores the echoes of these changes for a while; an undo that came while
  // a move was under way wants the move taken back soon.
  note_server_write();
  if (replay.changed) request_sync(0);
  std::vector<store::Folder> out;
  for (const auto& f : replay.working)
    if (replay.touched.contains(f.name)) out.push_back(f);
  co_return out;
}

std::string delete_refused_notice(const imap::ImapError& error, std::size_t n, const std::string& folder) {
  return refusal_notice(error, Wording::remove, n, folder);
}

}  // namespace qm::sync
