#pragma once
// The records of the five settings files ApiCore::open reads, and their readers.
//
// STAND-IN until api/records carries the settings-file records: declared here with the least
// ApiCore needs (reading at start, the privacy tally's writer). The commands that change
// these records, and their writers, come with the records themselves.
//
// Reading a file is all or nothing: a missing, unreadable or malformed file gives the whole
// record's defaults, silently (load_settings_file).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/records/account_args.hpp"
#include "api/records/compose_args.hpp"
#include "api/records/enums.hpp"
#include "core/json_record.hpp"
#include "core/time.hpp"

namespace qm::api {

using records::DesktopSettings;
using records::RemoteImagesMode;
using records::SendCheckKind;

// A calendar date, read and written as "YYYY-MM-DD"; an impossible date fails the read.
struct CalendarDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  std::string text() const;
  static std::optional<CalendarDate> parse(std::string_view text);
  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// A JSON object of text keys; a repeated key keeps its last value. Written in key order.
template <class V>
struct TextMap {
  std::map<std::string, V, std::less<>> entries;
  friend bool operator==(const TextMap&, const TextMap&) = default;
};

// "compose.json". `off` and `quiet` are read leniently: a value of the wrong shape leaves
// them empty without failing the file.
struct LenientChecks {
  std::vector<SendCheckKind> kinds;  // sorted, no repeats
  friend bool operator==(const LenientChecks&, const LenientChecks&) = default;
};
struct LenientQuiet {
  std::map<std::string, std::vector<SendCheckKind>> entries;  // no empty sets
  friend bool operator==(const LenientQuiet&, const LenientQuiet&) = default;
};
// A signed 64-bit count whose null reads as 10.
struct ReplyAllLimit {
  std::int64_t value = 10;
  friend bool operator==(const ReplyAllLimit&, const ReplyAllLimit&) = default;
};
struct SendChecksSaved {
  LenientChecks off;
  ReplyAllLimit replyAllLimit;
  LenientQuiet quiet;
  friend bool operator==(const SendChecksSaved&, const SendChecksSaved&) = default;
};
struct ComposePrefs {
  std::uint32_t undoSendSeconds = 10;
  SendChecksSaved sendChecks;
  friend bool operator==(const ComposePrefs&, const ComposePrefs&) = default;
};

// "desktop.json".
struct DesktopKept {
  DesktopSettings settings;
  std::optional<std::int64_t> lastUpdateCheckMs;
  bool toldStillRunning = false;
  friend bool operator==(const DesktopKept&, const DesktopKept&) = default;
};

// "assistants.json".
struct AssistantSettings {
  bool isOn = false;
  std::vector<std::string> excludedAccounts;  // a set: sorted, no repeats
  friend bool operator==(const AssistantSettings&, const AssistantSettings&) = default;
};
struct AssistantCounts {
  std::uint32_t conversations = 0;
  std::uint32_t lookups = 0;
  std::uint32_t drafts = 0;
  friend bool operator==(const AssistantCounts&, const AssistantCounts&) = default;
};
struct AssistantTally {
  TextMap<TextMap<AssistantCounts>> days;
  std::optional<core::Instant> lastConnected;
  friend bool operator==(const AssistantTally&, const AssistantTally&) = default;
};
struct DraftMark {
  std::string client;
  std::vector<std::string> neverWrittenTo;
  core::Instant savedAt;
  friend bool operator==(const DraftMark&, const DraftMark&) = default;
};
struct DraftMarks {
  TextMap<DraftMark> marks;
  friend bool operator==(const DraftMarks&, const DraftMarks&) = default;
};
struct AssistantsKept {
  AssistantSettings settings;
  AssistantTally tally;
  DraftMarks marks;
  friend bool operator==(const AssistantsKept&, const AssistantsKept&) = default;
};

// A list of texts whose null reads as the empty list.
struct TextList {
  std::vector<std::string> items;
  friend bool operator==(const TextList&, const TextList&) = default;
};

// "reader.json": the remote-picture preferences.
struct RemoteImagesPrefs {
  RemoteImagesMode remoteImages = RemoteImagesMode::trusted;
  TextList remoteContentMessages;
  TextList remoteContentSenders;  // a set: sorted, no repeats
  friend bool operator==(const RemoteImagesPrefs&, const RemoteImagesPrefs&) = default;
};

// "privacy.json": the privacy week tally.
struct TallyCounts {
  std::uint32_t trackers = 0;
  std::uint32_t links = 0;
  std::uint32_t imageMessages = 0;
  std::uint32_t failedSenders = 0;
  friend bool operator==(const TallyCounts&, const TallyCounts&) = default;
};
struct PrivacyTally {
  std::map<CalendarDate, TallyCounts> days;
  std::map<std::string, CalendarDate, std::less<>> seen;
  friend bool operator==(const PrivacyTally&, const PrivacyTally&) = default;
};

// Reads one settings file's text as R; nothing when it fails in any way.
template <class R>
std::optional<R> read_settings_text(std::string_view text);

// The record of the file at `path`: its defaults when there is no path, the file can't be
// read as UTF-8 text or does not read as R. Never writes or reports anything.
template <class R>
R load_settings_file(const std::optional<std::filesystem::path>& path);

// The privacy tally as "privacy.json" holds it: compact, both maps in key order.
std::string write_privacy_tally(const PrivacyTally& tally);

}  // namespace qm::api

namespace qm::core::json {

template <>
struct Codec<api::CalendarDate> {
  static Status read(api::CalendarDate& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::CalendarDate& date);
};
template <class V>
struct Codec<api::TextMap<V>> {
  static Status read(api::TextMap<V>& out, const Value& v, const ReadContext& ctx) {
    if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "a map"));
    api::TextMap<V> map;
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      V value{};
      if (auto s = read_value(value, v.items[i], ctx); !s) return s;
      map.entries.insert_or_assign(v.keys[i], std::move(value));
    }
    out = std::move(map);
    return {};
  }
  static void write(Writer& w, const api::TextMap<V>& map) {
    w.begin_object();
    for (const auto& [key, value] : map.entries) {
      w.key(key);
      write_value(w, value);
    }
    w.end_object();
  }
};
template <>
struct Codec<api::LenientChecks> {
  static Status read(api::LenientChecks& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::LenientChecks& checks);
};
template <>
struct Codec<api::LenientQuiet> {
  static Status read(api::LenientQuiet& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::LenientQuiet& quiet);
};
template <>
struct Codec<api::ReplyAllLimit> {
  static Status read(api::ReplyAllLimit& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::ReplyAllLimit& limit) { w.signed_integer(limit.value); }
};
template <>
struct Codec<api::TextList> {
  static Status read(api::TextList& out, const Value& v, const ReadContext& ctx) {
    if (v.kind == Kind::null) {
      out.items.clear();
      return {};
    }
    return read_value(out.items, v, ctx);
  }
  static void write(Writer& w, const api::TextList& list) { write_value(w, list.items); }
};
template <>
struct Codec<api::PrivacyTally> {
  static Status read(api::PrivacyTally& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::PrivacyTally& tally);
};

template <>
struct Record<api::SendChecksSaved> {
  using R = api::SendChecksSaved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{defaulted("off", &R::off), defaulted("replyAllLimit", &R::replyAllLimit),
                                            defaulted("quiet", &R::quiet)};
};
template <>
struct Record<api::ComposePrefs> {
  using R = api::ComposePrefs;
  static constexpr std::string_view name = "ComposePrefs";
  static constexpr auto fields =
      std::tuple{defaulted("undoSendSeconds", &R::undoSendSeconds), defaulted("sendChecks", &R::sendChecks)};
};
template <>
struct Record<api::DesktopKept> {
  using R = api::DesktopKept;
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields = std::tuple{defaulted("settings", &R::settings),
                                            field("lastUpdateCheckMs", &R::lastUpdateCheckMs),
                                            defaulted("toldStillRunning", &R::toldStillRunning)};
};
template <>
struct Record<api::AssistantSettings> {
  using R = api::AssistantSettings;
  static constexpr std::string_view name = "AssistantSettings";
  static constexpr auto fields =
      std::tuple{defaulted("isOn", &R::isOn), defaulted("excludedAccounts", &R::excludedAccounts)};
};
template <>
struct Record<api::AssistantCounts> {
  using R = api::AssistantCounts;
  static constexpr std::string_view name = "Counts";
  static constexpr auto fields = std::tuple{defaulted("conversations", &R::conversations),
                                            defaulted("lookups", &R::lookups), defaulted("drafts", &R::drafts)};
};
template <>
struct Record<api::AssistantTally> {
  using R = api::AssistantTally;
  static constexpr std::string_view name = "Tally";
  static constexpr auto fields = std::tuple{defaulted("days", &R::days), field("lastConnected", &R::lastConnected)};
};
template <>
struct Record<api::DraftMark> {
  using R = api::DraftMark;
  static constexpr std::string_view name = "DraftMark";
  static constexpr auto fields = std::tuple{field("client", &R::client), field("neverWrittenTo", &R::neverWrittenTo),
                                            field("savedAt", &R::savedAt)};
};
template <>
struct Record<api::DraftMarks> {
  using R = api::DraftMarks;
  static constexpr std::string_view name = "DraftMarks";
  static constexpr auto fields = std::tuple{defaulted("marks", &R::marks)};
};
template <>
struct Record<api::AssistantsKept> {
  using R = api::AssistantsKept;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields =
      std::tuple{defaulted("settings", &R::settings), defaulted("tally", &R::tally), defaulted("marks", &R::marks)};
};
template <>
struct Record<api::RemoteImagesPrefs> {
  using R = api::RemoteImagesPrefs;
  static constexpr std::string_view name = "RemoteImagesPrefs";
  static constexpr auto fields = std::tuple{defaulted("remoteImages", &R::remoteImages),
                                            defaulted("reader.remoteContentMessages", &R::remoteContentMessages),
                                            defaulted("reader.remoteContentSenders", &R::remoteContentSenders)};
};
template <>
struct Record<api::TallyCounts> {
  using R = api::TallyCounts;
  static constexpr std::string_view name = "TallyCounts";
  static constexpr auto fields = std::tuple{field("trackers", &R::trackers), field("links", &R::links),
                                            field("imageMessages", &R::imageMessages),
                                            field("failedSenders", &R::failedSenders)};
};

}  // namespace qm::core::json
