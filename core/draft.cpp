#include "core/draft.hpp"

#include "core/ids.hpp"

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
  return json::Enum<DraftState>::names[static_cast<std::size_t>(state)];
}

}  // namespace qm::core
