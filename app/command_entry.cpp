/*
 * Turns one script message from the page into a command and its outcome into reply text. A payload
 * is parsed by read_call_request, run by answer_call and worded by reply_text; a failed read gives
 * plain text, which fits a shell_error answer. The token is only carried along by these steps, so
 * the caller compares it through bridge_token_matches before running the call. No state is shared
 * between calls: each coroutine owns its request and holds the back end through a shared_ptr.
 */
#include "app/command_entry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <boost/system/system_error.hpp>

#include "core/json_writer.hpp"

namespace qm::app {

// Works on the raw text in one pass without recursion, so it can run before the parser. Brackets
// inside strings don't count: {"a":["[["]} gives 2. A closing bracket with nothing open is
// ignored, as depth is unsigned and would wrap.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

std::expected<CallRequest, std::string> read_call_request(std::string_view payload_json) {
  // nlohmann frees nested values recursively: a deep enough payload would overflow the stack.
  if (json_depth(payload_json) > 256)
    return std::unexpected(std::string("qm_call: the arguments are nested more than 256 levels deep"));
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check refuses together with non-objects.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object())
    return std::unexpected(std::string("qm_call: the request is not an object with a name and arguments"));
  const auto name = payload.find("name");
  if (name == payload.end() || !name->is_string())
    return std::unexpected(std::string("qm_call: invalid args `name` for command `qm_call`: a text is needed"));
  const auto args = payload.find("args");
  if (args == payload.end())
    return std::unexpected(std::string("qm_call: command qm_call missing required key args"));
  std::string token;
  if (const auto t = payload.find("token"); t != payload.end() && t->is_string()) token = t->get<std::string>();
  // The replace handler keeps dump from throwing on text that isn't valid UTF-8.
  return CallRequest{name->get<std::string>(), args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     std::move(token)};
}

std::string new_bridge_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: no bridge a frame could guess
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af", and 16 bytes give 32 digits.
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0xF]);
  }
  return token;
}

bool bridge_token_matches(std::string_view presented, std::string_view token) {
  // Without the empty check, two empty texts would match, since the loop below would find no
  // difference.
  if (token.empty() || presented.size() != token.size()) return false;
  unsigned char difference = 0;
  // Differences are gathered with OR and judged only after the last character, so the loop has no
  // early exit.
  for (std::size_t i = 0; i < token.size(); ++i) difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
  return difference == 0;
}

std::string bridge_token_script(std::string_view token) {
  // The token is our own hexadecimal text; nothing from outside is spliced in.
  return "Object.defineProperty(window, '__quillmarch_bridge', {value: Object.freeze({token: '" + std::string(token) +
         "'}), writable: false, configurable: false, enumerable: false});";
}

asio::awaitable<CallAnswer> answer_call(std::shared_ptr<ShellBackend> backend, asio::any_io_executor ex,
                                        CallRequest request) {
  CommandOutcome outcome;
  try {
    // The dispatcher runs in a task of its own; this one only waits for it, so a command that
    // throws ends its own task and becomes an answer here.
    outcome = co_await asio::co_spawn(
        ex,
        [](std::shared_ptr<ShellBackend> b, CallRequest r) -> asio::awaitable<CommandOutcome> {
          // The back end and request are parameters, not captures, so they live in this
          // coroutine's own frame while the command runs.
          co_return co_await b->dispatch_command(std::move(r.name), std::move(r.args_json));
        }(backend, std::move(request)),
        asio::use_awaitable);
  } catch (const std::exception& failure) {
    outcome = std::unexpected(ApiError{std::string("The command stopped: ") + failure.what(), std::nullopt});
  } catch (...) {
    outcome = std::unexpected(ApiError{"The command stopped: an unknown failure", std::nullopt});
  }
  if (outcome) co_return CallAnswer{CallAnswer::Kind::result, std::move(*outcome)};
  co_return CallAnswer{CallAnswer::Kind::api_error, api::to_json(outcome.error())};
}

std::string reply_text(const CallAnswer& answer) {
  // The first two kinds already hold JSON and are inserted as they stand; only the shell's plain
  // text has to be written as a JSON string.
  switch (answer.kind) {
    case CallAnswer::Kind::result: return "{\"result\":" + answer.text + "}";
    case CallAnswer::Kind::api_error: return "{\"error\":" + answer.text + "}";
    case CallAnswer::Kind::shell_error: {
      std::string out = "{\"error\":";
      core::json::append_string(out, answer.text);
      return out + "}";
    }
  }
  return "{}";
}

// Goes straight to the dispatcher, with no payload or token to read. Exceptions end here, so the
// caller sees a normal finish either way.
asio::awaitable<void> refresh_from_tray(std::shared_ptr<ShellBackend> backend) {
  try {
    (void)co_await backend->dispatch_command("sync.refresh", "{\"accountId\":null}");
  } catch (...) {
    // the interface learns of a refresh only through the sync's events
  }
}

}  // namespace qm::app
