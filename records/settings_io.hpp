#pragma once
// Settings files on disk: reading one whole, replacing one atomically, and keeping a file
// that could not be read beside its place before anything writes a new one.
//
// Every settings file is rewritten whole: the new text goes to a temporary file in the same
// folder, is flushed to the disk, and is renamed over the old name, so a crash leaves either
// the old file or the new one, never half of one. A file whose text could not be read (in
// whole or in part) is renamed to "<name>.bad-N" (N = 1, 2, ...: the first free number; an
// earlier kept file is never replaced) while it is being loaded, so the record's next save
// can't overwrite what the program failed to understand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/convert.hpp"
#include "core/json_record.hpp"

namespace qm::api::records {

// A record read from a settings file, with the file's path (absent without a data folder:
// then the record lives only in memory), behind its own short-held lock. Whoever changes the
// record writes the whole file while holding the lock, so the file always holds one whole
// record and writes never interleave.
template <class R>
struct SettingsSlot {
  std::optional<std::filesystem::path> path;
  mutable std::mutex mu;
  R record;
};

// How a settings file was taken in.
enum class LoadOutcome : std::uint8_t {
  missing,      // no file (or no data folder): the record's defaults
  not_opened,   // the file exists but could not be read from the disk: defaults, file left alone
  read,         // read whole
  partly_read,  // some sections read, the others at their fall-backs; the file kept beside
  unreadable,   // nothing could be used: the fall-backs; the file kept beside
};

// "missing", "not opened", "read", "partly read", "unreadable".
std::string_view outcome_text(LoadOutcome outcome);

template <class R>
struct Loaded {
  R record;
  LoadOutcome outcome = LoadOutcome::missing;
  // Where the unreadable file now lies ("compose.json.bad-1"); none when it was not moved
  // (read whole, missing, or the move itself failed).
  std::optional<std::filesystem::path> kept_as;
};

// How much of a text a file's reader could use.
enum class Completeness : std::uint8_t { whole, part, none };

template <class R>
struct Parsed {
  R record;
  Completeness completeness = Completeness::whole;
};

// Arrays and objects nested 128 levels deep or more fail a settings file.
inline constexpr core::json::ParseLimits settings_parse_limits{127};

// Settings files are small; a larger file is not read (it counts as unreadable).
inline constexpr std::size_t max_settings_bytes = 64 * 1024 * 1024;

enum class FileState : std::uint8_t { present, missing, failed, too_large };

struct FileText {
  FileState state = FileState::missing;
  std::string text;
};

// The whole content of `path`: missing when there is no such file, failed when it can't be
// opened or read, too_large above max_settings_bytes (then `text` is empty).
FileText read_file_text(const std::filesystem::path& path);

// Renames `path` to the first free "<name>.bad-N" beside it, never replacing a file.
// Returns the new path, or the system's error text.
std::expected<std::filesystem::path, std::string> keep_bad_file(const std::filesystem::path& path);

// Called after the temporary file is written and flushed and before it is renamed; tests use
// it to stop the process at that point.
using BeforeRename = std::function<void()>;

// Replaces the content of `path` with `bytes` atomically (see the top of this file). The
// temporary file is "<name>.tmp-XXXXXX" in the same folder, created exclusively with mode
// 0600; it is removed again when a step fails. Returns the system's error text on failure,
// in which case the old file is unchanged.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              const BeforeRename& before_rename = {});

// Loads one settings file with `parse` (text -> Parsed<R>): a missing or unopenable file
// gives `defaults`; a text that was not usable whole is kept beside (keep_bad_file) and
// whatever `parse` made of it is used.
template <class R, class Parse>
Loaded<R> load_settings_file(const std::optional<std::filesystem::path>& path, const R& defaults, Parse&& parse) {
  Loaded<R> out{defaults, LoadOutcome::missing, std::nullopt};
  if (!path) return out;
  FileText file = read_file_text(*path);
  if (file.state == FileState::missing) return out;
  if (file.state == FileState::failed) {
    out.outcome = LoadOutcome::not_opened;
    return out;
  }
  // A file too large to be a settings file is read as an empty text: it fails like any other
  // unreadable text and is kept beside.
  Parsed<R> parsed = parse(std::string_view(file.text));
  out.record = std::move(parsed.record);
  if (parsed.completeness == Completeness::whole) {
    out.outcome = LoadOutcome::read;
    return out;
  }
  out.outcome = parsed.completeness == Completeness::part ? LoadOutcome::partly_read : LoadOutcome::unreadable;
  if (auto kept = keep_bad_file(*path)) out.kept_as = std::move(*kept);
  return out;
}

// As above, and once the damaged file is kept beside, `write` (record -> file text) puts what
// was chosen in its place at once: the next start reads the same (stricter) choice rather than
// finding no file and taking the looser defaults. A failed write leaves the record in memory
// only, as before.
template <class R, class Parse, class Write>
Loaded<R> load_settings_file(const std::optional<std::filesystem::path>& path, const R& defaults, Parse&& parse,
                             Write&& write) {
  Loaded<R> out = load_settings_file(path, defaults, std::forward<Parse>(parse));
  if (out.kept_as) (void)replace_file(*path, write(out.record));
  return out;
}

// Reads a record all or nothing, as the file rules have it: one JSON value (blanks around
// it), nesting below 128 levels, the record's rules for keys; any fault gives `fallback`.
template <class R>
Parsed<R> parse_all_or_nothing(std::string_view text, const R& fallback) {
  auto record = core::json::read_json<R>(text, settings_parse_limits);
  if (!record) return {fallback, Completeness::none};
  return {std::move(*record), Completeness::whole};
}

// Reads the fields of record R one by one from an object (by key) or an array (by position):
// a field that is missing (when required), given twice or fails to read keeps its value in
// `out`, and the others are still read. Returns whether every field was read cleanly.
// `failed`, when given, receives a flag per field in declaration order.
template <class R>
bool read_fields_separately(R& out, const core::json::Value& v, const core::json::ReadContext& ctx,
                            bool* failed = nullptr) {
  namespace json = core::json;
  if (v.kind != json::Kind::object && v.kind != json::Kind::array) {
    if (failed)
      for (std::size_t i = 0; i < json::detail::field_count<R>; ++i) failed[i] = true;
    return false;
  }
  bool all = true;
  json::detail::any_field<R>([&](auto i) {
    const auto& f = std::get<i>(json::Record<R>::fields);
    using M = std::remove_cvref_t<decltype(out.*f.member)>;
    const json::Value* found = nullptr;
    bool bad = false;
    if (v.kind == json::Kind::object) {
      for (std::size_t m = 0; m < v.items.size(); ++m) {
        if (v.keys[m] != f.key) continue;
        if (found) bad = true;  // given twice
        found = &v.items[m];
      }
    } else if (i < v.items.size()) {
      found = &v.items[i];
    }
    if (!found) {
      bad = f.presence == json::Presence::required;
    } else if (!bad) {
      M value{};
      if (json::read_value(value, *found, ctx))
        out.*f.member = std::move(value);
      else
        bad = true;
    }
    if (failed) failed[i] = bad;
    if (bad) all = false;
    return false;
  });
  if (v.kind == json::Kind::array && v.items.size() > json::detail::field_count<R>) all = false;
  return all;
}

// The pretty layout of the indented settings files: `record` in its field order.
template <class R>
std::string write_settings_text(const R& record) {
  return indent(write_ordered(record));
}

}  // namespace qm::api::records
