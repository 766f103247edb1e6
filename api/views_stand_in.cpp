/*
 * Converts a sync state to and from a JSON object whose "kind" selects the alternative, with the
 * step or message text beside it.
 */
#include "api/views_stand_in.hpp"

namespace qm::core::json {

Status Codec<api::SyncState>::read(api::SyncState& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "struct SyncState"));
  // The positions are the case numbers of the switch below, so both must change together.
  static constexpr std::array<std::string_view, 4> kinds{"idle", "syncing", "failed", "needsSignIn"};
  std::size_t index = 0;
  std::string text;
  bool tagged = false;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (v.keys[i] == "kind") {
      if (auto s = read_enum_index(index, kinds, v.items[i], ctx); !s) return s;
      tagged = true;
    } else if (v.keys[i] == "step" || v.keys[i] == "message") {
      // Either key fills the same text whatever the kind, because "kind" may come after it. Other
      // keys are ignored. Without a text, {"kind":"syncing"} gives a syncing state with an empty
      // step.
      if (auto s = read_string(text, v.items[i], ctx); !s) return s;
    }
  }
  if (!tagged) return std::unexpected(ctx.missing_field("kind", v));
  switch (index) {
    case 0: out = api::SyncState::idle(); break;
    case 1: out = api::SyncState::syncing(std::move(text)); break;
    case 2: out = api::SyncState::failed(std::move(text)); break;
    default: out = api::SyncState::needs_sign_in(std::move(text)); break;
  }
  return {};
}

void Codec<api::SyncState>::write(Writer& w, const api::SyncState& state) {
  w.begin_object();
  w.key("kind");
  // Idle writes "kind" alone; syncing names its text "step", and the other two name it "message".
  if (std::holds_alternative<api::SyncState::Idle>(state.value)) {
    w.string("idle");
  } else if (const auto* s = std::get_if<api::SyncState::Syncing>(&state.value)) {
    w.string("syncing");
    w.key("step");
    w.string(s->step);
  } else if (const auto* f = std::get_if<api::SyncState::Failed>(&state.value)) {
    w.string("failed");
    w.key("message");
    w.string(f->message);
  } else if (const auto* n = std::get_if<api::SyncState::NeedsSignIn>(&state.value)) {
    w.string("needsSignIn");
    w.key("message");
    w.string(n->message);
  }
  w.end_object();
}

}  // namespace qm::core::json
