#pragma once
// The bridge's JSON-RPC 2.0 dispatcher: one input line becomes what the bridge does next
// (answers to write, a tool call to relay, a cancellation, or nothing). It answers the Model
// Context Protocol's own methods itself, for a client that sends "initialize" first and for a
// stateless one that names its protocol version in every request's "_meta".

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::mcp {

using json = nlohmann::json;

inline constexpr std::size_t max_json_depth = 128;

struct BridgeContext {
  std::string version;
  std::string instructions;
  std::vector<json> tools;  // the catalogue, in order
};

// "this computer" in the place where the Windows build names the PC.
std::string instructions_text();
BridgeContext make_bridge_context(std::string version);

// The seven tool descriptors, in catalogue order.
std::vector<json> tool_catalogue();
json tool_schema(std::string_view name, std::string_view title, std::string_view description, bool read_only,
                 const json& properties, const std::vector<std::string>& required);
json integer_property(std::string_view description, std::uint64_t maximum);

struct Answers {
  std::vector<json> lines;
};
struct Relay {
  std::string tool;
  json arguments;  // an object
  json id;
  std::string client;
  bool initialized = false;
};
struct Cancel {
  json id;
};
struct Nothing {};
using DispatchOutcome = std::variant<Answers, Relay, Cancel, Nothing>;

// The initialized client's name: none before the first "initialize".
using InitializedState = std::optional<std::string>;

DispatchOutcome handle_request_line(std::string_view line, const BridgeContext& context, InitializedState& state);
DispatchOutcome dispatch_request(const BridgeContext& context, std::string_view method, const json& id,
                                 const json& params, bool initialized, const std::optional<std::string>& client);

json server_info(std::string_view version);
json result_meta(std::string_view version, const json& result, bool cacheable);
json result_response(const json& id, json result);
json error_response(const std::optional<json>& id, int code, std::string_view message,
                    const std::optional<json>& data = std::nullopt);
// Compact text; "null" when it can't be written.
std::string json_to_string(const json& value);

// The protocol versions a stateless request may name, newest first.
const std::vector<std::string>& supported_versions();

}  // namespace qm::mcp
