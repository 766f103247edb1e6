#pragma once
// The waiting-on setting and list, blocking and muting with their undo.
//
// The day count lives in the store handle (1 to 14); "settings.setHygiene" puts it in force at
// once and then writes "hygiene.json" beside the database (replaced whole through a temporary
// file). Muting archives conversations and blocking sends them to Trash through the triage
// move; the marks act on later mail as sync files it. When the move fails, the marks this
// command made are taken back before its error is answered, so nothing is left that no token
// can undo.

#include <memory>

#include "api/commands.hpp"
#include "records/hygiene_args.hpp"

namespace qm::api {

HandlerResult<records::HygieneSettings> handle_settings_hygiene(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_settings_set_hygiene(std::shared_ptr<ApiCore> core, records::HygieneSettings args);
// Takes the conversations' waiting sent messages off the list; the token names them.
HandlerResult<records::WaitingToken> handle_waiting_stop(std::shared_ptr<ApiCore> core, records::ThreadsArgs args);
HandlerResult<void> handle_waiting_restore(std::shared_ptr<ApiCore> core, records::WaitingToken token);

HandlerResult<records::SilenceToken> handle_triage_mute(std::shared_ptr<ApiCore> core, records::SilenceArgs args);
// Blocks each conversation's correspondent (never one of the user's own addresses); the
// token lists only the addresses this call newly blocked.
HandlerResult<records::SilenceToken> handle_triage_block(std::shared_ptr<ApiCore> core, records::SilenceArgs args);
// Undoes the move first; only when that worked, unblocks or unmutes.
HandlerResult<void> handle_triage_undo_silence(std::shared_ptr<ApiCore> core, records::SilenceToken token);
HandlerResult<void> handle_senders_set_blocked(std::shared_ptr<ApiCore> core, records::BlockArgs args);

}  // namespace qm::api
