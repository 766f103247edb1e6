#pragma once
// The moves whose undo tokens this back end answered, each kept until its undo is used or a
// newer move takes one of its messages: a token undoes its own move once, and a token no move
// answered (made up, or from before the back end started) undoes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/changes/pending_actions.hpp"

namespace qm::api {

class ApiCore;

// One move as its token names it: its messages in the token's order, the kind of move the token
// names ("archive", "trash", "folder", ...), and what it queued on them.
struct MoveRecord {
  std::vector<std::string> row_ids;
  std::string kind;
  store::QueuedMove queued;
};

// At most this many moves are kept for each back end; the oldest go first (the window offers only
// the newest undo, and a scheduled send's archiving is among the few kept longer).
inline constexpr std::size_t kept_move_records = 1000;

// Keeps `record` for `core`, in place of every older record that names one of its messages.
void remember_move(const std::shared_ptr<ApiCore>& core, MoveRecord record);
// The record of the move whose token lists exactly `row_ids`, in that order, and names a move of
// `kind`: a token of an older move of the same messages (archived, then moved to Trash) names
// another kind than the newer record and undoes nothing. A token that leaves its kind out (it may)
// is taken by its messages alone.
std::optional<MoveRecord> recorded_move(const std::shared_ptr<ApiCore>& core, std::span<const std::string> row_ids,
                                        std::string_view kind);
// Forgets that move's record (its undo was used, or can no longer be).
void forget_move(const std::shared_ptr<ApiCore>& core, std::span<const std::string> row_ids);

}  // namespace qm::api
