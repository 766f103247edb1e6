#pragma once
// The command entry: the catalogue of the interface's dotted commands and the dispatcher.
//
// Every call goes through dispatch_command: the name is matched exactly against the
// catalogue, the argument value is read into the command's record (a command without
// arguments takes only null), the handler runs with the shared ApiCore, and its result is
// written as compact JSON (object keys in ascending byte order). The dispatcher adds nothing
// of its own: no readiness test, no lock, no logging; its own errors carry no help.
//
// Every command of the catalogue is registered from the start. A command whose handler is
// not part of this build still reads its argument value (so argument errors answer as they
// will) and then answers the one fixed not-built error; each command area fills its rows in
// commands_table.cpp as it is built.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/api_core.hpp"
#include "api/api_error.hpp"
#include "records/convert.hpp"
#include "runtime/asio.hpp"

namespace qm::api {

// The answer of one call: compact JSON text, or the error.
using CommandAnswer = std::expected<std::string, ApiError>;

// The form of a successful answer.
enum class ResultForm : std::uint8_t {
  null,            // JSON null
  number,          // a non-negative whole number
  number_or_null,  // a whole number, or null
  text,            // a JSON string
  text_or_null,
  text_list,       // an array of strings
  record,          // the named record as an object
  record_or_null,
  record_list,     // an array of the named record
};

struct ResultSpec {
  ResultForm form = ResultForm::null;
  std::string_view record;  // the record's name for the three record forms; empty otherwise
};

struct CommandEntry;
using CommandRunner = asio::awaitable<CommandAnswer> (*)(std::shared_ptr<ApiCore> core, const CommandEntry& entry,
                                                          core::json::Value args);

struct CommandEntry {
  std::string_view name;       // "messages.setSeen"
  std::string_view arguments;  // the argument record's name, or "none"
  ResultSpec result;
  std::uint8_t subsystem = 8;  // the subsystem that owns the handler
  bool built = false;          // the handler is part of this build
  CommandRunner run = nullptr;
  bool refuses_repeated_keys = false;  // the argument record refuses a key given twice
};

// The 131 commands in the catalogue's fixed order.
std::span<const CommandEntry> command_catalogue();
// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

// The answer of a command whose handler is not part of this build.
inline constexpr std::string_view not_built_text = "This part of Quillmarch isn't built yet.";

// "No such command: " + the name as sent.
ApiError no_such_command(std::string_view name);
// The command's name, ": " and the reader's text; no help.
ApiError command_args_error(std::string_view name, const core::json::JsonError& error);

// Runs one command. `name` must stay valid until the call completes; `args` is the argument
// value in the form records::parse_argument gives. Suspends only while the handler does.
asio::awaitable<CommandAnswer> dispatch_command(std::shared_ptr<ApiCore> core, std::string_view name,
                                                core::json::Value args);

// As dispatch_command, from the argument's JSON text (the developer tool's and the bridge's
// form). An unknown name answers "No such command: " before the text is looked at; a text that
// is not JSON (or over the argument limits) answers as an argument error of the command.
asio::awaitable<CommandAnswer> dispatch_command_text(std::shared_ptr<ApiCore> core, std::string_view name,
                                                     std::string_view args_text);

// ---- Registering handlers (used by commands_table.cpp) ----

// The argument type of a command that takes none.
struct NoArgs {};

template <class R>
using HandlerResult = asio::awaitable<std::expected<R, ApiError>>;

// A handler's answer already written as its text, by the writer of the record its catalogue row
// names (keys in ascending byte order). A handler whose answer is large writes it on the thread
// that read the store, straight after the read; the dispatcher passes the text on unchanged.
struct WrittenAnswer {
  std::string text;
};

namespace detail {

// Large strings of `value` are moved into the arguments: the value is dropped after the read.
template <class Args>
std::expected<Args, ApiError> read_command_args(const CommandEntry& entry, core::json::Value& value) {
  if constexpr (std::is_same_v<Args, NoArgs>) {
    if (auto ok = records::read_no_argument(value); !ok) return std::unexpected(command_args_error(entry.name, ok.error()));
    return NoArgs{};
  } else {
    auto read = records::take_argument<Args>(value);
    if (!read) return std::unexpected(command_args_error(entry.name, read.error()));
    return std::move(*read);
  }
}

// The handler's result written as its answer (to_command_result): nothing gives null; counts,
// texts, records, lists and optional values by their writers with sorted keys; a written
// answer as it stands.
template <class R>
CommandAnswer to_command_result(std::expected<R, ApiError>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<R>)
    return std::string("null");
  else if constexpr (std::is_same_v<R, WrittenAnswer>)
    return std::move(result->text);
  else
    return records::write_result(*result);
}

template <class Args, auto Handler>
asio::awaitable<CommandAnswer> run_handler(std::shared_ptr<ApiCore> core, const CommandEntry& entry,
                                           core::json::Value value) {
  auto args = read_command_args<Args>(entry, value);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // The arguments are read: the value (a file's text, for one) is not held while the handler runs.
  value = core::json::Value{};
  if constexpr (std::is_same_v<Args, NoArgs>)
    co_return to_command_result(co_await Handler(std::move(core)));
  else
    co_return to_command_result(co_await Handler(std::move(core), std::move(*args)));
}

template <class Args>
asio::awaitable<CommandAnswer> run_not_built(std::shared_ptr<ApiCore>, const CommandEntry& entry,
                                             core::json::Value value) {
  auto args = read_command_args<Args>(entry, value);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return std::unexpected(ApiError::plain(std::string(not_built_text)));
}

template <class Args>
constexpr bool argument_refuses_repeated_keys() {
  if constexpr (std::is_same_v<Args, NoArgs>)
    return false;
  else
    return records::refuses_repeated_keys<Args>;
}

template <class Args>
constexpr std::string_view argument_name() {
  if constexpr (std::is_same_v<Args, NoArgs>)
    return "none";
  else
    return core::json::Record<Args>::name;
}

}  // namespace detail

// A row whose handler is built.
template <class Args, auto Handler>
constexpr CommandEntry command(std::string_view name, ResultSpec result, std::uint8_t subsystem) {
  return {name,      detail::argument_name<Args>(), result, subsystem, true, &detail::run_handler<Args, Handler>,
          detail::argument_refuses_repeated_keys<Args>()};
}
// A row whose handler comes with its command area.
template <class Args>
constexpr CommandEntry command(std::string_view name, ResultSpec result, std::uint8_t subsystem) {
  return {name,      detail::argument_name<Args>(), result, subsystem, false, &detail::run_not_built<Args>,
          detail::argument_refuses_repeated_keys<Args>()};
}

}  // namespace qm::api
