#pragma once
// The bridge's JSON-RPC 2.0 dispatcher: one input line becomes what the bridge does next
// (answers to write, a tool call to relay, a cancellation, or nothing). It answers the Model
// Context Protocol's own methods itself, for a client that sends "initialize" first and for a
// stateless one that names its protocol version in every request's "_meta".

#include <cstdint>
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

// Reads a request line too large to be taken, piece by piece, for what its refusal needs: the
// top-level "id" and "method". Only those two values are kept, and only while they are short
// (an id or method longer than `max_kept` bytes as sent can't be told); the line itself is not,
// so a line of any length, or one that never ends, costs the same small memory. Nesting is
// counted, and checked bracket by bracket to `checked_depth` levels.
class EnvelopeScanner {
 public:
  static constexpr std::size_t max_kept = 256;
  static constexpr std::size_t checked_depth = 1024;

  void feed(std::string_view bytes);
  // Once the whole line is fed: the refusal with `sentence`, to the request's id
  // ("id" null when there is none or it can't be told); a tool call gets it as the tool's
  // result; a notification (a JSON object with a text "method" and no "id") gets nothing.
  DispatchOutcome refusal(const BridgeContext& context, const InitializedState& state, std::string_view sentence);

 private:
  enum class State : std::uint8_t {
    value, value_or_close, key, key_or_close, colon, after_value, string, escape, unicode, number, literal, deep,
    deep_string, deep_escape, failed
  };
  enum class Member : std::uint8_t { none, id, method };
  enum class Number : std::uint8_t { minus, zero, whole, dot, fraction, exponent_mark, exponent_sign, exponent };

  bool step(unsigned char c);  // true when `c` is to be read again in the new state
  void begin_value();
  void end_value();
  void open(bool object);
  void close(unsigned char c);
  void keep(unsigned char c);
  void fail() { state_ = State::failed; }
  bool number_complete() const;

  State state_ = State::value;
  std::size_t depth_ = 0;
  std::vector<bool> objects_;  // whether each checked level is an object
  bool finished_ = false;      // the top-level value is complete
  // The string being read.
  bool in_key_ = false;
  std::uint8_t utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80, utf8_high_ = 0xBF;
  std::uint8_t hex_left_ = 0;
  std::uint32_t code_ = 0;
  bool low_surrogate_due_ = false;
  Number number_ = Number::minus;
  std::string_view literal_;
  std::size_t literal_at_ = 0;
  // A top-level key as sent, kept while short.
  std::string key_;
  Member pending_ = Member::none;
  // The value of a top-level "id" or "method" as sent, while it is being read.
  Member capturing_ = Member::none;
  std::string captured_;
  bool captured_whole_ = true;
  bool seen_id_ = false, seen_method_ = false;
  std::optional<std::string> id_, method_;  // as sent; none when longer than max_kept
  bool method_text_ = false;
};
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
