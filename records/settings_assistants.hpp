#pragma once
// "assistants.json": whether outside assistants may connect and which accounts they never
// see, what they did (a per-day tally and the last contact), and the marks of the drafts
// they wrote. Written pretty-printed in field order, maps by key, sets in byte order.
//
// Read all or nothing: a fault anywhere (a damaged mark or tally entry included) gives the
// defaults of the whole file, so assistants are off until the user switches them on again.
// Start-up only reads it: a damaged file stays as it is until the first write, which keeps it
// beside as "assistants.json.bad-N" before replacing it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/settings_io.hpp"
#include "records/settings_types.hpp"
#include "core/time.hpp"

namespace qm::api::records {

struct AssistantSettings {
  bool isOn = false;
  TextSet excludedAccounts;
  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
};

// What one assistant client did on one day.
struct AssistantCounts {
  std::uint32_t conversations = 0;
  std::uint32_t lookups = 0;
  std::uint32_t drafts = 0;
  friend bool operator==(const AssistantCounts&, const AssistantCounts&) = default;
};

struct Tally {
  // day key (YYYY-MM-DD, not checked here) -> client label -> counts
  std::map<std::string, std::map<std::string, AssistantCounts>> days;
  std::optional<core::Instant> lastConnected;
  friend bool operator==(const Tally&, const Tally&) = default;
};

struct DraftMark {
  std::string client;
  std::vector<std::string> neverWrittenTo;
  core::Instant savedAt;
  friend bool operator==(const DraftMark&, const DraftMark&) = default;
};

struct DraftMarks {
  std::map<std::string, DraftMark> marks;  // draft id -> mark, in byte order of the ids
  friend bool operator==(const DraftMarks&, const DraftMarks&) = default;
};

namespace assistants {

// The content of "assistants.json".
struct Saved {
  AssistantSettings settings;
  Tally tally;
  DraftMarks marks;
  friend bool operator==(const Saved&, const Saved&) = default;
};

}  // namespace assistants

using AssistantsFile = assistants::Saved;

Parsed<AssistantsFile> read_assistants_file(std::string_view text);
std::string write_assistants_file(const AssistantsFile& file);

// The assistants state as the back end holds it: the record behind one lock and the path of
// "assistants.json" (none without a data folder: then nothing is written).
struct AssistantsState : SettingsSlot<AssistantsFile> {
  // The file could not be read whole when it was loaded: the first write keeps it beside.
  bool keep_before_write = false;
  // How many times the file was written since the state was made (for tests and benchmarks).
  std::size_t writes = 0;
};

// Loads "assistants.json" from `folder` into `state` (its path, its record): the whole record,
// or the defaults when the file is missing, can't be opened or is damaged anywhere. Writes and
// moves nothing.
void load_assistants_file(AssistantsState& state, const std::optional<std::filesystem::path>& folder);

// Writes the whole record to the state's file, the caller holding `state.mu`: first keeps a
// damaged file found at load beside ("assistants.json.bad-N"), then replaces the file
// atomically. A failure is ignored (memory keeps the values); nothing happens without a path.
void save_assistants_locked(AssistantsState& state);

// Gives a draft the mark of the assistant-written draft its source message came from: under
// the state's lock, the first mark in draft-id order whose "<" + id lower-cased + "." begins
// the lower-cased Message-ID is copied under `draft_id` (replacing a mark there); then, mark
// or not, the whole state is written to its file (a failed write is ignored; memory keeps the
// copy). Returns whether a mark was copied.
bool inherit_draft_mark(AssistantsState& state, std::string_view message_id, const std::string& draft_id);

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::AssistantSettings> {
  using R = api::records::AssistantSettings;
  static constexpr std::string_view name = "AssistantSettings";
  static constexpr auto fields =
      std::tuple{defaulted("isOn", &R::isOn), defaulted("excludedAccounts", &R::excludedAccounts)};
};

template <>
struct Record<api::records::AssistantCounts> {
  using R = api::records::AssistantCounts;
  static constexpr std::string_view name = "Counts";
  static constexpr auto fields = std::tuple{defaulted("conversations", &R::conversations),
                                            defaulted("lookups", &R::lookups), defaulted("drafts", &R::drafts)};
};

template <>
struct Record<api::records::Tally> {
  using R = api::records::Tally;
  static constexpr std::string_view name = "Tally";
  static constexpr auto fields =
      std::tuple{defaulted("days", &R::days), defaulted("lastConnected", &R::lastConnected)};
};

template <>
struct Record<api::records::DraftMark> {
  using R = api::records::DraftMark;
  static constexpr std::string_view name = "DraftMark";
  static constexpr auto fields = std::tuple{field("client", &R::client), field("neverWrittenTo", &R::neverWrittenTo),
                                            field("savedAt", &R::savedAt)};
};

template <>
struct Record<api::records::DraftMarks> {
  using R = api::records::DraftMarks;
  static constexpr std::string_view name = "DraftMarks";
  static constexpr auto fields = std::tuple{defaulted("marks", &R::marks)};
};

template <>
struct Record<api::records::assistants::Saved> {
  using R = api::records::assistants::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{defaulted("settings", &R::settings), defaulted("tally", &R::tally), defaulted("marks", &R::marks)};
};

}  // namespace qm::core::json
