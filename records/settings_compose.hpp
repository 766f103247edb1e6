#pragma once
// "compose.json" (the undo-send delay and the checks made before sending) and "reader.json"
// (when remote pictures load by themselves): their records, readers and writers.
//
// Both files are written pretty-printed in the records' field order (two blanks per level,
// LF, "[]" and "{}" for empty ones, no line break at the end) and read with the settings-file
// rules.
//
// compose.json is read all or nothing, as its record has no part whose loss loosens a
// choice: one fault gives every default. reader.json is read one key at a time: a list
// that can't be read is empty while the other keys are kept, and a picture mode that can't
// be read (or a file that is no JSON at all) gives "ask", never the looser "trusted" that a
// missing file gives; see read_remote_images_prefs.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/compose_args.hpp"
#include "records/enums.hpp"
#include "records/settings_io.hpp"
#include "records/settings_types.hpp"

namespace qm::api::records {

// A set of pre-send checks, held in the checks' declaration order. Read leniently: anything
// but an array of strings is no check at all, and a string that names no check is skipped.
struct CheckSet {
  std::set<SendCheckKind> kinds;
  friend bool operator==(const CheckSet&, const CheckSet&) = default;
};

// The checks quieted per recipient address (lower case), in byte order of the addresses.
// Read leniently: anything but an object whose every value is an array of strings quiets
// nothing; an address whose list names no check is dropped.
struct QuietMap {
  std::map<std::string, CheckSet> entries;
  friend bool operator==(const QuietMap&, const QuietMap&) = default;
};

// The reply-all limit: a signed 64-bit integer; null reads as 10.
struct ReplyAllLimit {
  std::int64_t value = 10;
  friend bool operator==(const ReplyAllLimit&, const ReplyAllLimit&) = default;
};

namespace compose {

// The pre-send check section of "compose.json".
struct Saved {
  CheckSet off;
  ReplyAllLimit replyAllLimit;
  QuietMap quiet;
  friend bool operator==(const Saved&, const Saved&) = default;
};

}  // namespace compose

// The content of "compose.json".
struct ComposePrefs {
  std::uint32_t undoSendSeconds = 10;
  compose::Saved sendChecks;
  friend bool operator==(const ComposePrefs&, const ComposePrefs&) = default;
};

// The content of "reader.json".
struct RemoteImagesPrefs {
  RemoteImagesMode remoteImages = RemoteImagesMode::trusted;
  // Messages whose pictures the user loaded, oldest first, each once, at most 2,000.
  std::vector<std::string> remoteContentMessages;
  // Senders whose pictures always load: trimmed, lower-case addresses.
  TextSet remoteContentSenders;
  friend bool operator==(const RemoteImagesPrefs&, const RemoteImagesPrefs&) = default;
};

inline constexpr std::size_t max_remote_content_messages = 2000;

// Adds a message's key to the allowed messages (once; a key already there keeps its place)
// and drops the oldest beyond 2,000.
void allow_message_pictures(RemoteImagesPrefs& prefs, std::string_view key);

// Readers of the file texts. A fault gives the fall-back named above.
Parsed<ComposePrefs> read_compose_prefs(std::string_view text);
Parsed<RemoteImagesPrefs> read_remote_images_prefs(std::string_view text);

// The complete file texts.
std::string write_compose_prefs(const ComposePrefs& prefs);
std::string write_remote_images_prefs(const RemoteImagesPrefs& prefs);

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Codec<api::records::CheckSet> {
  static Status read(api::records::CheckSet& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::records::CheckSet& set);
};

template <>
struct Codec<api::records::QuietMap> {
  static Status read(api::records::QuietMap& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::records::QuietMap& map);
};

template <>
struct Codec<api::records::ReplyAllLimit> {
  static Status read(api::records::ReplyAllLimit& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::records::ReplyAllLimit& limit) { w.signed_integer(limit.value); }
};

template <>
struct Record<api::records::compose::Saved> {
  using R = api::records::compose::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{defaulted("off", &R::off), defaulted("replyAllLimit", &R::replyAllLimit),
                                            defaulted("quiet", &R::quiet)};
};

template <>
struct Record<api::records::ComposePrefs> {
  using R = api::records::ComposePrefs;
  static constexpr std::string_view name = "ComposePrefs";
  static constexpr auto fields =
      std::tuple{defaulted("undoSendSeconds", &R::undoSendSeconds), defaulted("sendChecks", &R::sendChecks)};
};

template <>
struct Record<api::records::RemoteImagesPrefs> {
  using R = api::records::RemoteImagesPrefs;
  static constexpr std::string_view name = "RemoteImagesPrefs";
  static constexpr auto fields = std::tuple{defaulted("remoteImages", &R::remoteImages),
                                            defaulted("reader.remoteContentMessages", &R::remoteContentMessages),
                                            defaulted("reader.remoteContentSenders", &R::remoteContentSenders)};
};

}  // namespace qm::core::json
