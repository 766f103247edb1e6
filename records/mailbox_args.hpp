#pragma once
// Argument records of the mailbox and triage commands: one thing by its id, conversation
// lists, seen, flagged and pinned marks, moves and their undo token, snoozing, muting and
// blocking, search, refresh, older mail and links.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/enums.hpp"

namespace qm::api::records {

// The one thing a command acts on; which kind of thing depends on the command. Any text,
// the empty one included.
struct IdArgs {
  std::string id;
  friend bool operator==(const IdArgs&, const IdArgs&) = default;
};

struct ListArgs {
  Mailbox mailbox;
  std::optional<std::uint32_t> limit;  // none: the handler's default
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

struct SeenArgs {
  std::vector<std::string> threadIds;
  bool seen = false;
  friend bool operator==(const SeenArgs&, const SeenArgs&) = default;
};

struct FlagArgs {
  std::vector<std::string> threadIds;
  bool flagged = false;
  friend bool operator==(const FlagArgs&, const FlagArgs&) = default;
};

struct PinArgs {
  std::vector<std::string> threadIds;
  bool pinned = false;
  friend bool operator==(const PinArgs&, const PinArgs&) = default;
};

struct SnoozeArgs {
  std::vector<std::string> threadIds;
  std::optional<std::int64_t> untilMs;  // none ends the snooze
  friend bool operator==(const SnoozeArgs&, const SnoozeArgs&) = default;
};

struct ThreadsArgs {
  std::vector<std::string> threadIds;
  friend bool operator==(const ThreadsArgs&, const ThreadsArgs&) = default;
};

struct FoldersArgs {
  std::vector<std::string> folderIds;
  friend bool operator==(const FoldersArgs&, const FoldersArgs&) = default;
};

struct BodyArgs {
  std::string id;
  bool loadImages = false;
  bool dark = false;
  std::optional<std::string> themeCss;  // may be left out
  friend bool operator==(const BodyArgs&, const BodyArgs&) = default;
};

struct MoveArgs {
  std::vector<std::string> threadIds;
  std::optional<Mailbox> from;  // may be left out: none when the conversations come from search
  Destination to;
  friend bool operator==(const MoveArgs&, const MoveArgs&) = default;
};

// The token a move or a delete answers and "triage.undo" reads back. Only rowIds is acted
// on; the rest travels so the interface can show the token and send it back whole.
struct UndoToken {
  std::vector<std::string> rowIds;
  std::string description;
  std::string kind;                      // may be left out: empty
  std::uint32_t count = 0;               // may be left out: 0
  std::optional<std::string> folderName;  // may be left out
  friend bool operator==(const UndoToken&, const UndoToken&) = default;
};

struct SilenceArgs {
  std::vector<std::string> threadIds;
  std::optional<Mailbox> from;  // may be left out
  friend bool operator==(const SilenceArgs&, const SilenceArgs&) = default;
};

struct SearchArgs {
  std::string query;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

// none refreshes every account.
struct AccountArgs {
  std::optional<std::string> accountId;
  friend bool operator==(const AccountArgs&, const AccountArgs&) = default;
};

struct LinkArgs {
  std::string url;
  friend bool operator==(const LinkArgs&, const LinkArgs&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::IdArgs> {
  using R = api::records::IdArgs;
  static constexpr std::string_view name = "IdArgs";
  static constexpr auto fields = std::tuple{field("id", &R::id)};
};

template <>
struct Record<api::records::ListArgs> {
  using R = api::records::ListArgs;
  static constexpr std::string_view name = "ListArgs";
  static constexpr auto fields = std::tuple{field("mailbox", &R::mailbox), field("limit", &R::limit)};
};

template <>
struct Record<api::records::SeenArgs> {
  using R = api::records::SeenArgs;
  static constexpr std::string_view name = "SeenArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), field("seen", &R::seen)};
};

template <>
struct Record<api::records::FlagArgs> {
  using R = api::records::FlagArgs;
  static constexpr std::string_view name = "FlagArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), field("flagged", &R::flagged)};
};

template <>
struct Record<api::records::PinArgs> {
  using R = api::records::PinArgs;
  static constexpr std::string_view name = "PinArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), field("pinned", &R::pinned)};
};

template <>
struct Record<api::records::SnoozeArgs> {
  using R = api::records::SnoozeArgs;
  static constexpr std::string_view name = "SnoozeArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), field("untilMs", &R::untilMs)};
};

template <>
struct Record<api::records::ThreadsArgs> {
  using R = api::records::ThreadsArgs;
  static constexpr std::string_view name = "ThreadsArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds)};
};

template <>
struct Record<api::records::FoldersArgs> {
  using R = api::records::FoldersArgs;
  static constexpr std::string_view name = "FoldersArgs";
  static constexpr auto fields = std::tuple{field("folderIds", &R::folderIds)};
};

template <>
struct Record<api::records::BodyArgs> {
  using R = api::records::BodyArgs;
  static constexpr std::string_view name = "BodyArgs";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("loadImages", &R::loadImages),
                                            field("dark", &R::dark), defaulted("themeCss", &R::themeCss)};
};

template <>
struct Record<api::records::MoveArgs> {
  using R = api::records::MoveArgs;
  static constexpr std::string_view name = "MoveArgs";
  static constexpr auto fields =
      std::tuple{field("threadIds", &R::threadIds), defaulted("from", &R::from), field("to", &R::to)};
};

template <>
struct Record<api::records::UndoToken> {
  using R = api::records::UndoToken;
  static constexpr std::string_view name = "UndoToken";
  static constexpr auto fields =
      std::tuple{field("rowIds", &R::rowIds), field("description", &R::description), defaulted("kind", &R::kind),
                 defaulted("count", &R::count), defaulted("folderName", &R::folderName)};
};

template <>
struct Record<api::records::SilenceArgs> {
  using R = api::records::SilenceArgs;
  static constexpr std::string_view name = "SilenceArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), defaulted("from", &R::from)};
};

template <>
struct Record<api::records::SearchArgs> {
  using R = api::records::SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields = std::tuple{field("query", &R::query), field("limit", &R::limit)};
};

template <>
struct Record<api::records::AccountArgs> {
  using R = api::records::AccountArgs;
  static constexpr std::string_view name = "AccountArgs";
  static constexpr auto fields = std::tuple{field("accountId", &R::accountId)};
};

template <>
struct Record<api::records::LinkArgs> {
  using R = api::records::LinkArgs;
  static constexpr std::string_view name = "LinkArgs";
  static constexpr auto fields = std::tuple{field("url", &R::url)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/mailbox_args.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::IdArgs);
QM_JSON_EXTERN(api::records::ListArgs);
QM_JSON_EXTERN(api::records::SeenArgs);
QM_JSON_EXTERN(api::records::FlagArgs);
QM_JSON_EXTERN(api::records::PinArgs);
QM_JSON_EXTERN(api::records::SnoozeArgs);
QM_JSON_EXTERN(api::records::ThreadsArgs);
QM_JSON_EXTERN(api::records::FoldersArgs);
QM_JSON_EXTERN(api::records::BodyArgs);
QM_JSON_EXTERN(api::records::MoveArgs);
QM_JSON_EXTERN(api::records::UndoToken);
QM_JSON_EXTERN(api::records::SilenceArgs);
QM_JSON_EXTERN(api::records::SearchArgs);
QM_JSON_EXTERN(api::records::AccountArgs);
QM_JSON_EXTERN(api::records::LinkArgs);
}  // namespace qm::core::json
