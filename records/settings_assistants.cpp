/*
 * Keeps the assistants record in step with assistants.json and copies a draft's mark to another
 * draft id. Loading sets the path, record and keep_before_write that a later save relies on.
 * save_assistants_locked takes no lock itself, so inherit_draft_mark holds the state's mutex
 * across search, copy and save.
 */
#include "records/settings_assistants.hpp"

#include <algorithm>

namespace qm::api::records {

namespace json = core::json;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

Parsed<AssistantsFile> read_assistants_file(std::string_view text) {
  return parse_all_or_nothing(text, AssistantsFile{});
}

void load_assistants_file(AssistantsState& state, const std::optional<std::filesystem::path>& folder) {
  // With no folder the path stays empty, and later saves do nothing.
  state.path.reset();
  state.record = AssistantsFile{};
  state.keep_before_write = false;
  if (!folder) return;
  state.path = *folder / "assistants.json";
  const FileText file = read_file_text(*state.path);
  // Missing, or there but unreadable from the disk: the defaults; the next write replaces it.
  if (file.state == FileState::missing || file.state == FileState::failed) return;
  Parsed<AssistantsFile> parsed = read_assistants_file(file.state == FileState::present ? file.text : "");
  state.record = std::move(parsed.record);
  // A partly read file is passed to keep_bad_file once, before the next save replaces it.
  state.keep_before_write = parsed.completeness != Completeness::whole;
}

void save_assistants_locked(AssistantsState& state) {
  if (!state.path) return;
  if (state.keep_before_write) {
    (void)keep_bad_file(*state.path);
    state.keep_before_write = false;
  }
  ++state.writes;
  (void)replace_file(*state.path, write_assistants_file(state.record));
}

std::string write_assistants_file(const AssistantsFile& file) { return write_settings_text(file); }

bool inherit_draft_mark(AssistantsState& state, std::string_view message_id, const std::string& draft_id) {
  std::lock_guard guard(state.mu);
  const std::string id = ascii_lower(message_id);
  bool copied = false;
  for (const auto& [mark_id, mark] : state.record.marks.marks) {
    // The dot ends the id: mark `D1` gives `<d1.`, which matches `<d1.7@x>` but not `<d12.7@x>`.
    const std::string prefix = "<" + ascii_lower(mark_id) + ".";
    if (id.size() < prefix.size() || id.compare(0, prefix.size(), prefix) != 0) continue;
    // Copy first: the draft's own id may be the mark being read.
    DraftMark copy = mark;
    state.record.marks.marks.insert_or_assign(draft_id, std::move(copy));
    copied = true;
    break;
  }
  save_assistants_locked(state);
  return copied;
}

}  // namespace qm::api::records
