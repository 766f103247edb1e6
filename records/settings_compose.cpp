#include "records/settings_compose.hpp"

#include <algorithm>
#include <limits>

namespace qm::api::records {

namespace {

namespace json = core::json;

// The check names of an array of strings, in order; none when the value is anything else.
std::optional<CheckSet> checks_of(const Value& v) {
  if (v.kind != json::Kind::array) return std::nullopt;
  CheckSet out;
  const auto& names = json::Enum<SendCheckKind>::names;
  for (const Value& item : v.items) {
    if (item.kind != json::Kind::string) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == item.string) out.kinds.insert(static_cast<SendCheckKind>(i));
  }
  return out;
}

// The two lists of "reader.json" read null as the empty list (as a missing key), so a file
// that says null is read whole.
void null_lists_as_empty(Value& tree) {
  auto empty_if_null = [](Value& v) {
    if (v.kind == json::Kind::null) v.kind = json::Kind::array;  // a null has no items
  };
  if (tree.kind == json::Kind::object) {
    for (std::size_t m = 0; m < tree.items.size(); ++m)
      if (tree.keys[m] == "reader.remoteContentMessages" || tree.keys[m] == "reader.remoteContentSenders")
        empty_if_null(tree.items[m]);
  } else if (tree.kind == json::Kind::array) {
    for (std::size_t i = 1; i < tree.items.size() && i < 3; ++i) empty_if_null(tree.items[i]);
  }
}

}  // namespace

void allow_message_pictures(RemoteImagesPrefs& prefs, std::string_view key) {
  auto& list = prefs.remoteContentMessages;
  if (std::find(list.begin(), list.end(), key) == list.end()) list.emplace_back(key);
  if (list.size() > max_remote_content_messages)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - max_remote_content_messages));
}

Parsed<ComposePrefs> read_compose_prefs(std::string_view text) { return parse_all_or_nothing(text, ComposePrefs{}); }

Parsed<RemoteImagesPrefs> read_remote_images_prefs(std::string_view text) {
  // A file that exists but can't be read must not turn "ask" into "trusted": unknown
  // choices fall back to the stricter mode. Each key is read on its own, so a damaged list
  // loses only itself.
  RemoteImagesPrefs out;
  auto tree = json::parse(text, settings_parse_limits);
  if (!tree) {
    out.remoteImages = RemoteImagesMode::ask;
    return {out, Completeness::none};
  }
  null_lists_as_empty(*tree);
  bool failed[3] = {};
  const bool whole = read_fields_separately(out, *tree, json::ReadContext(text), failed);
  if (failed[0]) out.remoteImages = RemoteImagesMode::ask;
  if (whole) return {out, Completeness::whole};
  return {out, failed[0] && failed[1] && failed[2] ? Completeness::none : Completeness::part};
}

std::string write_compose_prefs(const ComposePrefs& prefs) { return write_settings_text(prefs); }

std::string write_remote_images_prefs(const RemoteImagesPrefs& prefs) { return write_settings_text(prefs); }

}  // namespace qm::api::records

namespace qm::core::json {

Status Codec<api::records::CheckSet>::read(api::records::CheckSet& out, const Value& v, const ReadContext&) {
  out = api::records::checks_of(v).value_or(api::records::CheckSet{});
  return {};
}

void Codec<api::records::CheckSet>::write(Writer& w, const api::records::CheckSet& set) {
  w.begin_array();
  for (auto kind : set.kinds) w.string(Enum<api::records::SendCheckKind>::names[static_cast<std::size_t>(kind)]);
  w.end_array();
}

Status Codec<api::records::QuietMap>::read(api::records::QuietMap& out, const Value& v, const ReadContext&) {
  out.entries.clear();
  if (v.kind != Kind::object) return {};
  std::map<std::string, api::records::CheckSet> entries;
  for (std::size_t m = 0; m < v.items.size(); ++m) {
    auto checks = api::records::checks_of(v.items[m]);
    if (!checks) return {};  // one value of the wrong shape: nothing is quieted
    entries.insert_or_assign(v.keys[m], std::move(*checks));
  }
  std::erase_if(entries, [](const auto& entry) { return entry.second.kinds.empty(); });
  out.entries = std::move(entries);
  return {};
}

void Codec<api::records::QuietMap>::write(Writer& w, const api::records::QuietMap& map) {
  w.begin_object();
  for (const auto& [address, checks] : map.entries) {
    w.key(address);
    write_value(w, checks);
  }
  w.end_object();
}

Status Codec<api::records::ReplyAllLimit>::read(api::records::ReplyAllLimit& out, const Value& v,
                                                const ReadContext& ctx) {
  if (v.kind == Kind::null) {
    out.value = 10;
    return {};
  }
  std::int64_t n = 0;
  auto s = read_signed(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64",
                       v, ctx);
  if (!s) return s;
  out.value = n;
  return {};
}

}  // namespace qm::core::json
