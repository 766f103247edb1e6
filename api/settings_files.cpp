/*
 * Turns the JSON text of settings files into records and writes the privacy tally back as JSON.
 * load_settings_file reads the bytes, read_settings_text has the JSON reader build the record and
 * then puts its sets in order, and a failure on the way ends in a default record. The Codec
 * functions further down convert the values that need their own rules. Two policies meet in them:
 * the send-check lists turn a value of the wrong shape into an empty result, while dates, the
 * reply-all limit and the privacy tally return an error, which costs the whole record.
 */
#include "api/settings_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/json_writer.hpp"

namespace qm::api {

// Zero padding matters because parse takes exactly ten characters: year 2024, month 3, day 7 gives
// "2024-03-07". That and the terminator fit the buffer.
std::string CalendarDate::text() const {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", year, month, day);
  return buffer;
}

std::optional<CalendarDate> CalendarDate::parse(std::string_view text) {
  // The length is tested first, so the fixed indexes here and in `number` stay in range.
  // "2024-3-07" has nine characters and is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Digits only, so a sign or a space fails. At most four digits are read, so `n` can't overflow:
  // "2024" goes 2, 20, 202, 2024.
  auto number = [&](std::size_t from, std::size_t count) -> std::optional<unsigned> {
    unsigned n = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return n;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // Well-formed digits are not enough: core::is_valid_date must also accept the three numbers
  // together.
  if (!y || !m || !d || !core::is_valid_date(static_cast<int>(*y), *m, *d)) return std::nullopt;
  return CalendarDate{static_cast<int>(*y), *m, *d};
}

namespace {

using core::json::Kind;
using core::json::Value;

// Each string of `v` that names a check, as a set in the checks' own order; nothing when `v`
// is not an array of strings.
std::optional<std::vector<SendCheckKind>> lenient_kinds(const Value& v) {
  if (v.kind != Kind::array) return std::nullopt;
  constexpr auto& names = core::json::Enum<SendCheckKind>::names;
  // One flag per known name. Setting a flag twice changes nothing, and walking the flags by index
  // later gives the order, so no sort is needed.
  std::array<bool, names.size()> present{};
  for (const Value& item : v.items) {
    if (item.kind != Kind::string) return std::nullopt;
    // An unknown name is skipped, but an item that is not a string fails the whole list.
    const auto at = std::find(names.begin(), names.end(), item.string);
    if (at != names.end()) present[static_cast<std::size_t>(at - names.begin())] = true;
  }
  std::vector<SendCheckKind> kinds;
  // The index in `names` is cast straight to the enum, and write_kinds casts back, so the
  // enumerators must count up from 0 in the order of `names`.
  for (std::size_t i = 0; i < present.size(); ++i)
    if (present[i]) kinds.push_back(static_cast<SendCheckKind>(i));
  // A list of unknown names only gives an empty vector, not nullopt. LenientQuiet's reader depends
  // on that difference.
  return kinds;
}

void write_kinds(core::json::Writer& w, const std::vector<SendCheckKind>& kinds) {
  w.begin_array();
  for (auto k : kinds) w.string(core::json::Enum<SendCheckKind>::names[static_cast<std::size_t>(k)]);
  w.end_array();
}

void sort_set(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// Sets are kept sorted without repeats whatever order the file gave.
template <class R>
void normalise(R&) {}
// Only the excluded accounts are a set here; the draft marks' neverWrittenTo lists keep the file's
// order.
template <>
void normalise(AssistantsKept& kept) {
  sort_set(kept.settings.excludedAccounts);
}
// remoteContentMessages is left as the file gave it, with its order and repeats.
template <>
void normalise(RemoteImagesPrefs& prefs) {
  sort_set(prefs.remoteContentSenders.items);
}

// Binary mode hands the bytes on unchanged. An empty file that opens gives an empty string, not
// nullopt, and so goes on to the JSON reader.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

template <class R>
std::optional<R> read_settings_text(std::string_view text) {
  // The strict reader refuses text that is not UTF-8, a byte-order mark, trailing values and
  // nesting of 128 levels.
  auto record = core::json::read_json<R>(text);
  if (!record) return std::nullopt;
  normalise(*record);
  return std::move(*record);
}

// The two cases of no path and no readable file give the same R{} as text that fails to parse, so
// a caller can't tell them apart from the result.
template <class R>
R load_settings_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return R{};
  const auto text = read_whole_file(*path);
  if (!text) return R{};
  auto record = read_settings_text<R>(*text);
  return record ? std::move(*record) : R{};
}

// The template bodies are visible only in this source file, so each record type used elsewhere
// must be instantiated here. A new settings record without its line fails at link time.
#define QM_SETTINGS_FILE(R)                                   \
  template std::optional<R> read_settings_text<R>(std::string_view); \
  template R load_settings_file<R>(const std::optional<std::filesystem::path>&);
QM_SETTINGS_FILE(ComposePrefs)
QM_SETTINGS_FILE(DesktopKept)
QM_SETTINGS_FILE(AssistantsKept)
QM_SETTINGS_FILE(RemoteImagesPrefs)
QM_SETTINGS_FILE(PrivacyTally)
#undef QM_SETTINGS_FILE

std::string write_privacy_tally(const PrivacyTally& tally) {
  core::json::Writer w;
  core::json::write_value(w, tally);
  return w.take();
}

}  // namespace qm::api

namespace qm::core::json {

// `out` is assigned only after the parse succeeds, so a failed read leaves it unchanged.
Status Codec<api::CalendarDate>::read(api::CalendarDate& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, "a date (YYYY-MM-DD)"));
  const auto date = api::CalendarDate::parse(v.string);
  if (!date) return std::unexpected(ctx.invalid_value(v, "a date (YYYY-MM-DD)"));
  out = *date;
  return {};
}

void Codec<api::CalendarDate>::write(Writer& w, const api::CalendarDate& date) { w.string(date.text()); }

Status Codec<api::LenientChecks>::read(api::LenientChecks& out, const Value& v, const ReadContext&) {
  // Failure becomes an empty list and the read still succeeds, so a bad value here can't cost the
  // rest of the record.
  out.kinds = api::lenient_kinds(v).value_or(std::vector<api::SendCheckKind>{});
  return {};
}

void Codec<api::LenientChecks>::write(Writer& w, const api::LenientChecks& checks) {
  api::write_kinds(w, checks.kinds);
}

Status Codec<api::LenientQuiet>::read(api::LenientQuiet& out, const Value& v, const ReadContext&) {
  // Cleared before any check, so both early returns below leave an empty map and report success.
  out.entries.clear();
  if (v.kind != Kind::object) return {};
  // Filled apart from `out`, so that a bad value late in the object also discards the good entries
  // before it.
  std::map<std::string, std::vector<api::SendCheckKind>> entries;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto kinds = api::lenient_kinds(v.items[i]);
    if (!kinds) return {};  // one value of the wrong shape: nothing is quieted
    entries.insert_or_assign(v.keys[i], std::move(*kinds));
  }
  // Done after the loop because a repeated key keeps its last value: a key given first with a
  // known check and then with [] must end up absent. Skipping empty lists inside the loop would
  // keep the first value.
  std::erase_if(entries, [](const auto& entry) { return entry.second.empty(); });
  out.entries = std::move(entries);
  return {};
}

void Codec<api::LenientQuiet>::write(Writer& w, const api::LenientQuiet& quiet) {
  w.begin_object();
  for (const auto& [address, kinds] : quiet.entries) {
    w.key(address);
    api::write_kinds(w, kinds);
  }
  w.end_object();
}

Status Codec<api::ReplyAllLimit>::read(api::ReplyAllLimit& out, const Value& v, const ReadContext& ctx) {
  // Null is set to 10 explicitly, since `out` need not hold its default. Other numbers pass as
  // they are, including 0 and negatives.
  if (v.kind == Kind::null) {
    out.value = 10;
    return {};
  }
  std::int64_t n = 0;
  if (auto s = read_signed(n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                           "i64", v, ctx);
      !s)
    return s;
  out.value = n;
  return {};
}

namespace {

// Fills `out` as it goes, so a failure can leave it half filled; the caller passes a local tally
// for that reason. One bad date key fails the whole map, and a repeated date keeps its last
// counts.
Status read_days(std::map<api::CalendarDate, api::TallyCounts>& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "a map"));
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const auto date = api::CalendarDate::parse(v.keys[i]);
    if (!date) return std::unexpected(ctx.error(ErrorKind::invalid_value, "invalid date `" + v.keys[i] + "`", v.start));
    api::TallyCounts counts;
    if (auto s = read_value(counts, v.items[i], ctx); !s) return s;
    out.insert_or_assign(*date, counts);
  }
  return {};
}

// Keys are taken as plain text and only the values must be dates. Like read_days, it may leave
// `out` partly filled on failure.
Status read_seen(std::map<std::string, api::CalendarDate, std::less<>>& out, const Value& v,
                 const ReadContext& ctx) {
  if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "a map"));
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    api::CalendarDate date;
    if (auto s = read_value(date, v.items[i], ctx); !s) return s;
    out.insert_or_assign(v.keys[i], date);
  }
  return {};
}

}  // namespace

Status Codec<api::PrivacyTally>::read(api::PrivacyTally& out, const Value& v, const ReadContext& ctx) {
  api::PrivacyTally tally;
  // The tally may also come as an array of exactly two elements, told apart by position: days
  // first, then seen.
  if (v.kind == Kind::array) {
    if (v.items.size() != 2) return std::unexpected(ctx.invalid_length(v.items.size(), "struct PrivacyTally with 2 elements", v));
    if (auto s = read_days(tally.days, v.items[0], ctx); !s) return s;
    if (auto s = read_seen(tally.seen, v.items[1], ctx); !s) return s;
    out = std::move(tally);
    return {};
  }
  if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "struct PrivacyTally"));
  // These flags tell an absent field from an empty one: {"days":{}} fails for want of "seen",
  // while {"days":{},"seen":{}} reads as an empty tally. They also catch a field given twice.
  // Other keys are ignored.
  bool days = false, seen = false;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (v.keys[i] == "days") {
      if (days) return std::unexpected(ctx.duplicate_field("days", v.key_ends[i]));
      days = true;
      if (auto s = read_days(tally.days, v.items[i], ctx); !s) return s;
    } else if (v.keys[i] == "seen") {
      if (seen) return std::unexpected(ctx.duplicate_field("seen", v.key_ends[i]));
      seen = true;
      if (auto s = read_seen(tally.seen, v.items[i], ctx); !s) return s;
    }
  }
  if (!days) return std::unexpected(ctx.missing_field("days", v));
  if (!seen) return std::unexpected(ctx.missing_field("seen", v));
  out = std::move(tally);
  return {};
}

// Writes the object form, with both fields present even when empty, as the reader requires. Dates
// compare by year, month and day, so the map yields the days oldest first.
void Codec<api::PrivacyTally>::write(Writer& w, const api::PrivacyTally& tally) {
  w.begin_object();
  w.key("days");
  w.begin_object();
  for (const auto& [date, counts] : tally.days) {
    w.key(date.text());
    write_value(w, counts);
  }
  w.end_object();
  w.key("seen");
  w.begin_object();
  for (const auto& [key, date] : tally.seen) {
    w.key(key);
    w.string(date.text());
  }
  w.end_object();
  w.end_object();
}

}  // namespace qm::core::json
