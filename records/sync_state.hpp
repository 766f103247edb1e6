#pragma once
// An account's sync state as the interface sees it, with its JSON form. The engine keeps its
// own table of states; it becomes this form in one place (api/sync_port), and this one form
// is what the "accounts" event and the account views carry.
//
// JSON form: an object tagged by "kind": {"kind":"idle"}, {"kind":"syncing","step":...},
// {"kind":"failed","message":...}, {"kind":"needsSignIn","message":...}; read also from an
// array holding the kind and then the text, like every tagged enumeration of the records.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json_record.hpp"

namespace qm::api {

struct SyncState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Syncing {
    std::string step;
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct NeedsSignIn {
    std::string message;
    friend bool operator==(const NeedsSignIn&, const NeedsSignIn&) = default;
  };
  std::variant<Idle, Syncing, Failed, NeedsSignIn> value;

  static SyncState idle() { return {Idle{}}; }
  static SyncState syncing(std::string step) { return {Syncing{std::move(step)}}; }
  static SyncState failed(std::string message) { return {Failed{std::move(message)}}; }
  static SyncState needs_sign_in(std::string message) { return {NeedsSignIn{std::move(message)}}; }
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

}  // namespace qm::api

namespace qm::core::json {

template <>
struct Codec<api::SyncState> {
  static constexpr std::string_view name = "SyncState";
  static Status read(api::SyncState& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::SyncState& state);
};

}  // namespace qm::core::json
