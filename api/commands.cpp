/*
 * Looks up a command's catalogue row by name and hands the call to that row's runner, taking the
 * argument either as a value already read or as JSON text. Both ways find the row first, so an
 * unknown name is answered before its argument matters.
 */
#include "api/commands.hpp"

namespace qm::api {

// A new command whose name falls outside the length bounds can't be found until they are widened.
const CommandEntry* find_command(std::string_view name) {
  // Catalogue names are 6 to 27 bytes; anything else matches nothing without a comparison.
  if (name.size() < 6 || name.size() > 27) return nullptr;
  for (const CommandEntry& entry : command_catalogue())
    if (entry.name == name) return &entry;
  return nullptr;
}

ApiError no_such_command(std::string_view name) {
  return ApiError::plain("No such command: " + std::string(name));
}

ApiError command_args_error(std::string_view name, const core::json::JsonError& error) {
  return ApiError::plain(std::string(name) + ": " + error.message);
}

asio::awaitable<CommandAnswer> dispatch_command(std::shared_ptr<ApiCore> core, std::string_view name,
                                                core::json::Value args) {
  const CommandEntry* entry = find_command(name);
  // An unknown command's argument value is dropped unread.
  if (!entry) co_return std::unexpected(no_such_command(name));
  co_return co_await entry->run(std::move(core), *entry, std::move(args));
}

asio::awaitable<CommandAnswer> dispatch_command_text(std::shared_ptr<ApiCore> core, std::string_view name,
                                                     std::string_view args_text) {
  const CommandEntry* entry = find_command(name);
  if (!entry) co_return std::unexpected(no_such_command(name));
  // The row says whether a repeated key is refused, so it must be known before the text is parsed.
  auto value = records::parse_argument(args_text, {}, entry->refuses_repeated_keys);
  if (!value) co_return std::unexpected(command_args_error(entry->name, value.error()));
  co_return co_await entry->run(std::move(core), *entry, std::move(*value));
}

}  // namespace qm::api
