#include "api/hygiene/hygiene_handlers.hpp"

#include <set>

#include "api/hygiene/hygiene_common.hpp"
#include "api/mailbox/triage_handlers.hpp"
#include "api/view_helpers.hpp"
#include "records/settings_desktop.hpp"
#include "records/settings_io.hpp"
#include "core/unicode.hpp"
#include "store/changes/silencing.hpp"
#include "store/changes/waiting_marks.hpp"
#include "store/mail/thread_lookups.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace {

using store::Connection;
using store::StoreResult;

// The lower-cased correspondent of each conversation that exists, in one read transaction;
// the user's own addresses are left out.
StoreResult<std::set<std::string>> correspondents(store::Store& db, std::span<const std::string> thread_ids) {
  const auto days = db.waiting_on_days();
  const auto now = db.wall_now();
  return db.read([&](Connection& c) -> StoreResult<std::set<std::string>> {
    auto own = store::own_addresses(c);
    if (!own) return std::unexpected(std::move(own.error()));
    std::set<std::string> addresses;
    for (std::size_t at = 0; at < thread_ids.size(); at += store::thread_loader_batch) {
      const auto run = thread_ids.subspan(at, std::min(store::thread_loader_batch, thread_ids.size() - at));
      auto threads = store::build_thread_messages(c, run, false, days, now);
      if (!threads) return std::unexpected(std::move(threads.error()));
      for (const auto& thread : *threads) {
        std::string address = core::to_lower(thread.correspondent.address);
        if (!address.empty() && !own->contains(address)) addresses.insert(std::move(address));
      }
    }
    return addresses;
  });
}

records::MoveArgs move_of(const std::vector<std::string>& thread_ids, records::Destination::Kind to) {
  records::MoveArgs move;
  move.threadIds = thread_ids;
  move.to.kind = to;
  return move;
}

}  // namespace

HandlerResult<records::HygieneSettings> handle_settings_hygiene(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return records::HygieneSettings{(*opened)->store->waiting_on_days()};
}

HandlerResult<void> handle_settings_set_hygiene(std::shared_ptr<ApiCore> core, records::HygieneSettings args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  db.set_waiting_on_days(static_cast<unsigned>(records::clamp_waiting_on_days(args.waitingOnDays)));
  if (const auto path = core->hygiene_file_path()) {
    // Two saves at once each write the value in force when they write, never half a file.
    auto written = co_await in_store([&] {
      return records::replace_file(*path, records::write_hygiene_prefs(db.waiting_on_days()));
    });
    if (!written) co_return std::unexpected(ApiError::plain("Settings couldn't be saved: " + written.error()));
  }
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::WaitingToken> handle_waiting_stop(std::shared_ptr<ApiCore> core, records::ThreadsArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  records::WaitingToken token;
  if (!args.threadIds.empty()) {
    auto stopped = co_await in_store([&] { return from_store(store::stop_waiting(*(*opened)->store, args.threadIds)); });
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    token.rowIds = std::move(*stopped);
  }
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return token;
}

HandlerResult<void> handle_waiting_restore(std::shared_ptr<ApiCore> core, records::WaitingToken token) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto restored = co_await in_store([&] { return from_store(store::restore_waiting(*(*opened)->store, token.rowIds)); });
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::SilenceToken> handle_triage_mute(std::shared_ptr<ApiCore> core, records::SilenceArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto muted = co_await in_store([&] { return from_store(store::mute_threads(db, args.threadIds)); });
  if (!muted) co_return std::unexpected(std::move(muted.error()));
  // The call is made outside the co_await: g++ 12 destroys an argument temporary inside one twice.
  auto move = handle_triage_move(core, move_of(args.threadIds, records::Destination::Kind::archive));
  auto moved = co_await std::move(move);
  if (!moved) {
    // Without a token nothing could unmute them: take back what this call muted.
    (void)co_await in_store([&] { return store::set_thread_muted(db, false, *muted); });
    co_return std::unexpected(std::move(moved.error()));
  }
  co_return records::SilenceToken{"mute", std::move(args.threadIds), {}, std::move(*moved)};
}

HandlerResult<records::SilenceToken> handle_triage_block(std::shared_ptr<ApiCore> core, records::SilenceArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto senders = co_await in_store([&] { return from_store(correspondents(db, args.threadIds)); });
  if (!senders) co_return std::unexpected(std::move(senders.error()));
  const std::vector<std::string> addresses(senders->begin(), senders->end());
  const core::Instant now = db.wall_now();
  auto blocked = co_await in_store([&] { return from_store(store::block_senders(db, addresses, now)); });
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  auto move = handle_triage_move(core, move_of(args.threadIds, records::Destination::Kind::trash));
  auto moved = co_await std::move(move);
  if (!moved) {
    (void)co_await in_store([&] { return store::set_sender_blocked(db, false, *blocked, now); });
    co_return std::unexpected(std::move(moved.error()));
  }
  // The token tells how many conversations went to the Trash: ids of conversations that
  // don't exist, or whose mail was there already, moved nothing. Should that read fail, the
  // move's own count stands: the token must still reach the interface, it is the only undo.
  auto moved_threads = co_await in_store([&] { return store::message_thread_ids(db, moved->rowIds); });
  if (moved_threads) {
    moved->count = count_to_u32(moved_threads->size());
    moved->description = undo_description(moved->kind, moved->count);
  }
  // Senders blocked before stay blocked after an undo: the token names only this call's.
  co_return records::SilenceToken{"block", std::move(args.threadIds), std::move(*blocked), std::move(*moved)};
}

HandlerResult<void> handle_triage_undo_silence(std::shared_ptr<ApiCore> core, records::SilenceToken token) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // The mark goes before the move is taken back: a message brought back to the Inbox arrives
  // there as new mail, and new mail of a muted conversation or from a blocked sender would be
  // sent away again.
  const core::Instant now = db.wall_now();
  const bool block = token.kind == "block", mute = token.kind == "mute";
  if (block) {
    auto r = co_await in_store([&] { return from_store(store::set_sender_blocked(db, false, token.addresses, now)); });
    if (!r) co_return std::unexpected(std::move(r.error()));
  } else if (mute) {
    auto r = co_await in_store([&] { return from_store(store::set_thread_muted(db, false, token.threadIds)); });
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  auto undo = handle_triage_undo(core, token.moved);
  auto undone = co_await std::move(undo);
  if (!undone) {
    // The move stands, so the mark does too.
    if (block) (void)co_await in_store([&] { return store::set_sender_blocked(db, true, token.addresses, now); });
    if (mute) (void)co_await in_store([&] { return store::set_thread_muted(db, true, token.threadIds); });
    co_return std::unexpected(std::move(undone.error()));
  }
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_senders_set_blocked(std::shared_ptr<ApiCore> core, records::BlockArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  const core::Instant now = db.wall_now();
  co_return co_await in_store(
      [&] { return from_store(store::set_sender_blocked(db, args.blocked, args.addresses, now)); });
}

}  // namespace qm::api
