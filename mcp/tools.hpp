#pragma once
// The tool executor: one outside-assistant tool call inside the running program. It checks that
// assistants may be served, keeps the limit of 120 calls in any 60 seconds for the whole
// program, records the last contact and the daily tally in "assistants.json", reads the tool's
// arguments and calls one operation of the AssistantBackend. It never fails as a call: every
// refusal is an error ToolOutput with one sentence.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "screening/backend.hpp"
#include "mcp/wire.hpp"

namespace qm::mcp {

inline constexpr std::size_t call_limit = 120;
inline constexpr auto call_window = std::chrono::seconds(60);

inline constexpr std::string_view closing_text = "Quillmarch is closing.";
inline constexpr std::string_view switched_off_text =
    "Quillmarch didn't answer. Check that Settings \u203a Intelligence \u203a Outside assistants is on.";
inline constexpr std::string_view no_account_text = "Quillmarch has no mail account to read yet.";
// Where a draft waits when the server couldn't take a copy (the Windows build says "this PC").
inline constexpr std::string_view this_place = "this computer";

// The arguments of one call: the members of the request's "arguments" object by name.
struct ToolArguments {
  std::string tool;
  std::map<std::string, core::json::Value> arguments;
};
ToolArguments tool_arguments(const WireRequest& request);

// The argument readers: the value, or the message that ends the call.
using ArgResult = std::expected<void, std::string>;
ArgResult check_param_names(const ToolArguments& args, const std::vector<std::string_view>& allowed);
std::expected<std::string, std::string> required_text_param(const ToolArguments& args, std::string_view name);
std::expected<std::optional<std::string>, std::string> optional_text_param(const ToolArguments& args,
                                                                           std::string_view name);
std::expected<std::uint64_t, std::string> count_param(const ToolArguments& args, std::string_view name,
                                                      std::uint64_t fallback, std::uint64_t most);
std::expected<std::vector<std::string>, std::string> address_list_param(const ToolArguments& args,
                                                                        std::string_view name);
std::expected<std::vector<std::string>, std::string> cc_param(const ToolArguments& args);

// Whether a search uses the folder operator "in:" (in any case, at the start or after a
// character that is not a letter, digit or underscore, spaces allowed before the colon).
bool has_in_operator(std::string_view text);

// The label a client's name becomes: control and invisible characters removed, trimmed, at most
// 40 characters; "An assistant" when nothing is left.
std::string client_label(std::string_view client);

// None when assistants can be served, else the message for them. Reads the store.
std::optional<std::string> assistant_readiness(api::ApiCore& core);

// Runs one tool with its argument checks on `backend` (steps after the window and the
// connection time); the answer before the readiness check and the tally.
asio::awaitable<ToolOutput> run_tool(AssistantBackend& backend, const WireRequest& request, const std::string& label);

// The window's answer when it already holds `call_limit` calls of the last 60 seconds (none is
// added): the server asks it before it parses a request line.
std::optional<ToolOutput> call_window_refusal(api::ApiCore& core);
std::string too_many_text();

// A day's tally keeps this many client labels; the calls of further clients that day are
// counted under other_assistants_label.
inline constexpr std::size_t max_tally_labels = 10;
inline constexpr std::string_view other_assistants_label = "Other assistants";

// Counts one successful call of `tool` by `label` on the local day of `called` (tools that
// count nothing change nothing), and drops the days before the sixth day back.
void count_in_tally(api::records::Tally& tally, core::Instant called, std::string_view label, std::string_view tool);

// One call, as the pipe server hands it over. `backend` is the back end to use (the ApiCore's
// own when empty: tests give their own).
asio::awaitable<ToolOutput> call_tool(std::weak_ptr<api::ApiCore> core, WireRequest request,
                                      std::shared_ptr<AssistantBackend> backend = nullptr);

}  // namespace qm::mcp
