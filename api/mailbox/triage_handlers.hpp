#pragma once
// The triage commands: seen, flagged and pinned marks, snoozing, moves with their undo token,
// deleting from Trash for good, and taking a move back.
//
// None of them talks to a mail server. Each writes the store in one write transaction (a
// failure rolls all of it back: nothing announced, nothing started) and leaves the server side
// to the accounts' sync workers: flag changes wait as `hasPendingFlags` and a flag push starts
// right after the commit; moves and deletions wait as the message's `pendingAction` and a
// queued worker job carries them out once the action grace has passed. Every change is then
// announced as mailboxChanged, one event per account. Lists of conversation ids are asked
// about 500 at a time.

#include <memory>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/mailbox_args.hpp"

namespace qm::api {

// Marks conversations seen (every unseen message), or unseen (the newest message not sent by
// the user, else the newest), then pushes the flags of the accounts concerned.
HandlerResult<void> handle_messages_set_seen(std::shared_ptr<ApiCore> core, records::SeenArgs args);
// Flags the newest message of each conversation, or clears every flagged message of it.
HandlerResult<void> handle_messages_set_flagged(std::shared_ptr<ApiCore> core, records::FlagArgs args);
// Pins the conversations now, or unpins them (a conversation without a state row gets one).
HandlerResult<void> handle_messages_set_pinned(std::shared_ptr<ApiCore> core, records::PinArgs args);
// Hides conversations until "untilMs", or shows them again without it. A time outside the
// date range answers "That isn't a time to snooze until." before anything is written.
HandlerResult<void> handle_triage_snooze(std::shared_ptr<ApiCore> core, records::SnoozeArgs args);
// Queues a move of the conversations' messages that are not already at the destination and
// carry no pending action (Sent and Drafts only when moving from there), starts the queued
// job after the grace and answers the token that takes the move back. Once the move is
// committed the token is always answered: a destination name that can't be read is null.
HandlerResult<records::UndoToken> handle_triage_move(std::shared_ptr<ApiCore> core, records::MoveArgs args);
// Queues the deletion of the conversations' messages in Trash and starts the job at once.
// The token lists no messages: a deletion can't be taken back.
HandlerResult<records::UndoToken> handle_triage_delete_forever(std::shared_ptr<ApiCore> core,
                                                               records::ThreadsArgs args);
// Takes back the token's moves: a move not yet on the server is cleared, one already carried
// out becomes "restore", and the accounts of the listed messages sync at once. Only a token this
// back end answered for a move, and only once; a deletion's token is refused.
HandlerResult<void> handle_triage_undo(std::shared_ptr<ApiCore> core, records::UndoToken token);

// The sentence of a move's or a deletion's token for `count` conversations.
std::string undo_description(std::string_view kind, std::uint32_t count);

}  // namespace qm::api
