#include "api/views_stand_in.hpp"

namespace qm::core::json {

Status Codec<api::SyncState>::read(api::SyncState& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "struct SyncState"));
  static constexpr std::array<std::string_view, 4> kinds{"idle", "syncing", "failed", "needsSignIn"};
  api::SyncState state;
  bool tagged = false;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (v.keys[i] == "kind") {
      std::size_t index = 0;
      if (auto s = read_enum_index(index, kinds, v.items[i], ctx); !s) return s;
      state.kind = static_cast<api::SyncState::Kind>(index);
      tagged = true;
    } else if (v.keys[i] == "step" || v.keys[i] == "message") {
      if (auto s = read_string(state.text, v.items[i], ctx); !s) return s;
    }
  }
  if (!tagged) return std::unexpected(ctx.missing_field("kind", v));
  out = std::move(state);
  return {};
}

void Codec<api::SyncState>::write(Writer& w, const api::SyncState& state) {
  w.begin_object();
  w.key("kind");
  switch (state.kind) {
    case api::SyncState::Kind::idle:
      w.string("idle");
      break;
    case api::SyncState::Kind::syncing:
      w.string("syncing");
      w.key("step");
      w.string(state.text);
      break;
    case api::SyncState::Kind::failed:
      w.string("failed");
      w.key("message");
      w.string(state.text);
      break;
    case api::SyncState::Kind::needsSignIn:
      w.string("needsSignIn");
      w.key("message");
      w.string(state.text);
      break;
  }
  w.end_object();
}

}  // namespace qm::core::json
