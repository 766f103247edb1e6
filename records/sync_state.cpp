/*
 * Converts a SyncState to and from its tagged JSON through the shared read_tagged and write_tagged
 * helpers. Both directions use a row's position in one table as the state's number, so the table,
 * the switch in read and the variant's alternatives must keep the same order.
 */
#include "records/sync_state.hpp"

#include "records/convert.hpp"

namespace qm::core::json {

namespace {

// In the order of SyncState's alternatives; the text each carries is its one member.
constexpr std::array<api::records::Variant, 4> sync_state_variants{{{"idle", "Idle", {}},
                                                                    {"syncing", "Syncing", "step"},
                                                                    {"failed", "Failed", "message"},
                                                                    {"needsSignIn", "NeedsSignIn", "message"}}};

}  // namespace

Status Codec<api::SyncState>::read(api::SyncState& out, const Value& v, const ReadContext& ctx) {
  std::size_t kind = 0;
  std::string text;
  // A failure returns before out is assigned, so the caller's state stays as it was.
  if (auto s = api::records::detail::read_tagged(kind, text, v, ctx, name, sync_state_variants); !s) return s;
  switch (kind) {
    case 0: out = api::SyncState::idle(); break;
    case 1: out = api::SyncState::syncing(std::move(text)); break;
    case 2: out = api::SyncState::failed(std::move(text)); break;
    // Stands for row 3, needsSignIn; a row added to the table would also land here until it gets
    // its own case.
    default: out = api::SyncState::needs_sign_in(std::move(text)); break;
  }
  return {};
}

void Codec<api::SyncState>::write(Writer& w, const api::SyncState& state) {
  // The view points into state, which outlives its use below.
  const std::string_view text = std::visit(
      [](const auto& alternative) -> std::string_view {
        using A = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<A, api::SyncState::Idle>)
          return {};
        else if constexpr (std::is_same_v<A, api::SyncState::Syncing>)
          return alternative.step;
        else
          return alternative.message;
      },
      state.value);
  api::records::detail::write_tagged(w, state.value.index(), text, sync_state_variants);
}

}  // namespace qm::core::json
