/*
 * Creates drafts, turns them into JSON and back, and derives values from them: the state's name,
 * the HTML, the server copy's location and the Message-ID prefix.
 */
#include "core/draft.hpp"

#include "core/ids.hpp"
#include "core/unicode.hpp"

namespace qm::core {

Draft Draft::make(std::string_view account_id) {
  Draft draft;
  draft.id = new_uuid_string();
  draft.accountId = account_id;
  draft.updatedAt = now();
  return draft;
}

std::string Draft::serialize() const { return json::write_json(*this); }

json::Result<Draft> Draft::deserialize(std::string_view text) { return json::read_json<Draft>(text); }

std::string_view draft_state_name(DraftState state) {
  // The enumerator's value is the index, so names must list the states in the order the enum
  // declares them.
  return json::Enum<DraftState>::names[static_cast<std::size_t>(state)];
}

std::string draft_html(const Draft& draft) { return draft.body + draft.quotedHtml.value_or(""); }

std::optional<std::pair<std::string, std::int64_t>> server_draft_location(const Draft& draft) {
  if (!draft.serverDraftUid) return std::nullopt;
  // A UID recorded without an account counts for the draft's own: UID 12 in a draft of A1 gives A1
  // and 12.
  return std::pair{draft.serverDraftAccountId.value_or(draft.accountId), *draft.serverDraftUid};
}

std::string draft_message_id_prefix(std::string_view draft_id) { return "<" + to_lower(draft_id) + "."; }

}  // namespace qm::core

// The one compiled copy of the reading and writing of the records declared in draft.hpp.
namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::core::DraftAttachment);
QM_JSON_INSTANTIATE(qm::core::Draft);
}  // namespace qm::core::json
