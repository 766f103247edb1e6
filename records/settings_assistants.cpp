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

// The value of the record's first field: the "settings" member given once, or the first
// element of the array form.
const Value* settings_value(const Value& root) {
  if (root.kind == json::Kind::array) return root.items.empty() ? nullptr : &root.items[0];
  if (root.kind != json::Kind::object) return nullptr;
  const Value* found = nullptr;
  for (std::size_t m = 0; m < root.items.size(); ++m) {
    if (root.keys[m] != "settings") continue;
    if (found) return nullptr;
    found = &root.items[m];
  }
  return found;
}

}  // namespace

Parsed<AssistantsFile> read_assistants_file(std::string_view text) {
  auto tree = json::parse(text, settings_parse_limits);
  if (!tree) return {AssistantsFile{}, Completeness::none};
  const json::ReadContext ctx(text);
  AssistantsFile out;
  bool failed[3] = {};
  if (read_fields_separately(out, *tree, ctx, failed)) return {out, Completeness::whole};
  if (failed[0]) {
    // Keep what can be read of the settings (the excluded accounts above all), but never
    // switch the server on from a damaged section.
    AssistantSettings settings;
    if (const Value* v = settings_value(*tree)) read_fields_separately(settings, *v, ctx);
    settings.isOn = false;
    out.settings = std::move(settings);
  }
  return {out, failed[0] && failed[1] && failed[2] ? Completeness::none : Completeness::part};
}

std::string write_assistants_file(const AssistantsFile& file) { return write_settings_text(file); }

bool inherit_draft_mark(AssistantsState& state, std::string_view message_id, const std::string& draft_id) {
  std::lock_guard guard(state.mu);
  const std::string id = ascii_lower(message_id);
  bool copied = false;
  for (const auto& [mark_id, mark] : state.record.marks.marks) {
    const std::string prefix = "<" + ascii_lower(mark_id) + ".";
    if (id.size() < prefix.size() || id.compare(0, prefix.size(), prefix) != 0) continue;
    // Copy first: the draft's own id may be the mark being read.
    DraftMark copy = mark;
    state.record.marks.marks.insert_or_assign(draft_id, std::move(copy));
    copied = true;
    break;
  }
  if (state.path) (void)replace_file(*state.path, write_assistants_file(state.record));
  return copied;
}

}  // namespace qm::api::records
