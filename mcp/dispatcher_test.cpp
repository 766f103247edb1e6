/*
 * Checks the assistant bridge from outside by comparing its answers with exact JSON text, so a
 * changed key, sentence or error code shows as a failed line. Ordinary lines go through
 * handle_request_line together with an initialized state that one line may set and later ones
 * depend on, so the order of cases within a test matters. Lines beyond the length limit go through
 * an EnvelopeScanner instead, fed in pieces and asked for its refusal at the end. The remaining
 * tests pin the tool catalogue, the detection of coding agents, and how test copies of the app are
 * named on the command line and found by their socket files.
 */
#include "mcp/dispatcher.hpp"

#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "mcp/shim.hpp"
#include "store/db/test_support.hpp"

namespace qm::mcp {
namespace {

// The answer lines of one input line, as text; "relay <tool> <args> <id> <client> <mode>",
// "cancel <id>" or "nothing" for the other outcomes.
std::string outcome(std::string_view line, InitializedState& state) {
  // Built once and shared by the calls. The "9.9" comes back as the serverInfo version in the
  // expected answers.
  static const BridgeContext context = make_bridge_context("9.9");
  // The state goes in by reference: an initialize line changes it for the caller's next line.
  const DispatchOutcome out = handle_request_line(line, context, state);
  if (const auto* answers = std::get_if<Answers>(&out)) {
    std::string text;
    // Answers are joined by a newline with none at the end, so a single answer compares as bare
    // JSON and the two answers to subscriptions/listen as two lines.
    for (const auto& a : answers->lines) text += (text.empty() ? "" : "\n") + json_to_string(a);
    return text;
  }
  // An empty client name leaves two blanks in a row, as in "relay get_today {} 3  stateless"; the
  // expected texts depend on that.
  if (const auto* relay = std::get_if<Relay>(&out))
    return "relay " + relay->tool + " " + json_to_string(relay->arguments) + " " + json_to_string(relay->id) + " " +
           relay->client + " " + (relay->initialized ? "initialized" : "stateless");
  if (const auto* cancel = std::get_if<Cancel>(&out)) return "cancel " + json_to_string(cancel->id);
  return "nothing";
}

// A bare member without braces around it, to be spliced into a params object. It names no
// clientInfo, so calls that carry it are relayed with an empty client name.
const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// One conversation, played from top to bottom against a single state. Moving a case across one of
// the two initialize lines changes what is expected of it.
TEST(Dispatcher, LinesAndTheirAnswers) {
  struct Case {
    std::string line;
    std::string answer;
  };
  // Has no "id" member at all, since the id that came can't be echoed. The form matters more than
  // the value: 1.0 and 1e3 are whole numbers, yet are refused because they aren't written as
  // integers. The largest id taken is 18446744073709551615, the top of an unsigned 64-bit integer;
  // one more is refused.
  const std::string id_error = R"({"error":{"code":-32600,"message":"A request's id must be a string or an integer."},"jsonrpc":"2.0"})";
  // Until the initialize with id 5, a request has to bring its own _meta: the bare tools/list with
  // id 2 is refused, while ping is answered without it. After id 5 a bare tools/call is relayed as
  // "Claude initialized". The second initialize, id 9, gives no clientInfo and so clears the name,
  // which is why id 10 is relayed with an empty client. It gives no protocolVersion either and is
  // offered 2025-11-25, whereas id 5 gets back the version it asked for.
  const std::vector<Case> before{
      {"nope", R"({"error":{"code":-32700,"message":"That isn't JSON."},"jsonrpc":"2.0"})"},
      {"[]", R"({"error":{"code":-32600,"message":"Send one JSON-RPC object per line."},"jsonrpc":"2.0"})"},
      {"{}", R"({"error":{"code":-32600,"message":"A request needs a method."},"jsonrpc":"2.0"})"},
      {R"({"id":7})", R"({"error":{"code":-32600,"message":"A request needs a method."},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":7.5})", R"({"error":{"code":-32600,"message":"A request needs a method."},"jsonrpc":"2.0"})"},
      {R"({"id":1,"result":{}})", "nothing"},
      {R"({"id":1.0,"method":"ping"})", id_error},
      {R"({"id":1e3,"method":"ping"})", id_error},
      {R"({"id":null,"method":"ping"})", id_error},
      {R"({"id":18446744073709551616,"method":"ping"})", id_error},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x","method":"ping","params":{"_meta":{}}})",
       R"({"id":"x","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Quillmarch","version":"9.9"}},"resultType":"complete"}})"},
      {R"({"id":2,"method":"tools/list"})",
       R"({"error":{"code":-32602,"message":"_meta needs io.modelcontextprotocol/protocolVersion, or send initialize first."},"id":2,"jsonrpc":"2.0"})"},
      {R"({"method":"notifications/cancelled","params":{"requestId":[1]}})", "cancel [1]"},
      {R"({"method":"notifications/cancelled","params":{}})", "nothing"},
      {R"({"id":3,"method":"tools/call","params":{"name":"get_today",)" + meta + "}}",
       R"(relay get_today {} 3  stateless)"},
      {R"({"id":4,"method":"tools/call","params":{"name":"get_today","arguments":{"a":1},"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"Zed"}}}})",
       R"(relay get_today {"a":1} 4 Zed stateless)"},
      {R"({"id":5,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{"name":"Claude"}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" + instructions_text() +
           R"(","protocolVersion":"2025-03-26","serverInfo":{"name":"Quillmarch","version":"9.9"}}})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"save_draft"}})", R"(relay save_draft {} 6 Claude initialized)"},
      {R"({"id":6,"method":"tools/call","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":7}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a name."},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"get_today","arguments":"x"}})",
       R"({"error":{"code":-32602,"message":"arguments must be an object."},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":"subscriptions/listen"})",
       R"({"error":{"code":-32601,"message":"Method not found: subscriptions/listen"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"initialize"})",
       R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")" + instructions_text() +
           R"(","protocolVersion":"2025-11-25","serverInfo":{"name":"Quillmarch","version":"9.9"}}})"},
      {R"({"id":10,"method":"tools/call","params":{"name":"get_today"}})", R"(relay get_today {} 10  initialized)"},
  };
  // Declared outside the loop on purpose: a fresh state for each case would lose what the
  // initialize lines set.
  InitializedState state;
  for (const auto& c : before) EXPECT_EQ(outcome(c.line, state), c.answer) << c.line;
}

TEST(Dispatcher, NestingLimitAndStatelessVersions) {
  InitializedState state;
  // 129 levels are one too many. The refusal carries "id":null, while the other errors without a
  // usable id in these tests of short lines leave the member out.
  EXPECT_EQ(outcome(std::string(129, '[') + std::string(129, ']'), state),
            R"({"error":{"code":-32600,"message":")" + std::string(request_too_large_text) + R"("},"id":null,"jsonrpc":"2.0"})");
  // 128 levels still pass the nesting check, so this line gets as far as being refused for its
  // type, an array instead of an object.
  EXPECT_EQ(outcome(std::string(128, '[') + std::string(128, ']'), state),
            R"({"error":{"code":-32600,"message":"Send one JSON-RPC object per line."},"jsonrpc":"2.0"})");
  // The version is checked before the method: "x" is no known method, yet the answer is about the
  // version. The requested value is echoed as it came, here the number 5 and not a text.
  EXPECT_EQ(outcome(R"({"id":1,"method":"x","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})", state),
            R"({"error":{"code":-32022,"data":{"requested":5,"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})");
  // Parsed and checked by member, because the whole answer would repeat the catalogue that has its
  // own test.
  const std::string listed = outcome(R"({"id":1,"method":"tools/list","params":{)" + meta + "}}", state);
  const auto answer = json::parse(listed);
  EXPECT_EQ(answer["result"]["ttlMs"], 3600000);
  EXPECT_EQ(answer["result"]["cacheScope"], "public");
  EXPECT_EQ(answer["result"]["resultType"], "complete");
  EXPECT_EQ(answer["result"]["tools"].size(), 7u);
  EXPECT_FALSE(answer["result"].contains("nextCursor"));
  EXPECT_FALSE(state);  // stateless requests leave the initialized state alone
  // Answered with two lines, whose order counts: first the acknowledgement, then at once the
  // completed result. Both carry the request's id "s" as the subscription id.
  const auto listen = outcome(R"({"id":"s","method":"subscriptions/listen","params":{)" + meta + "}}", state);
  EXPECT_EQ(listen,
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s"},"notifications":{}}})"
            "\n"
            R"({"id":"s","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Quillmarch","version":"9.9"},"io.modelcontextprotocol/subscriptionId":"s"},"resultType":"complete"}})");
}

// A line of more values than a call may carry is answered before its values are built, with the
// server's sentence, and to the request it came as: a tool call gets it as the tool's result.
TEST(Dispatcher, LinesOfTooManyValuesAreRefusedWithTheLimitsSentence) {
  // A JSON array of n zeros: values(3) gives "[0,0,0]". The first element takes no comma before
  // it.
  const auto values = [](std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += i ? ",0" : "0";
    return list + "]";
  };
  // Far above the limit on values, as 9,000 further down is below it; the test doesn't pin the
  // exact limit.
  const std::string too_many = values(20'000);
  const std::string refusal(request_too_large_text);
  // "starts" is a prefix because a tool result goes on after "_meta"; for the error cases it is
  // the whole answer. The tools/list case has neither _meta nor an initialize before it and is
  // still refused for its size, so that check comes first. An id that is an object can't be echoed
  // and becomes null.
  struct Case {
    std::string name, line, starts;
  } cases[] = {
      {"a tool call", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"search_mail","arguments":{"q":)" + too_many + "}," + meta + "}}",
       R"({"id":7,"jsonrpc":"2.0","result":{"_meta":)"},
      {"the id after the arguments", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"search_mail","arguments":{"q":)" + too_many + "}," + meta + R"(},"id":"late"})",
       R"({"id":"late","jsonrpc":"2.0","result":{"_meta":)"},
      {"nested deeper than a call may be", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_mail","arguments":{"q":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}," + meta + "}}",
       R"({"id":5,"jsonrpc":"2.0","result":{"_meta":)"},
      {"another method", R"({"jsonrpc":"2.0","id":"b","method":"tools/list","params":{"x":)" + too_many + "}}",
       R"({"error":{"code":-32600,"message":")" + refusal + R"("},"id":"b","jsonrpc":"2.0"})"},
      {"no usable id", R"({"jsonrpc":"2.0","id":{"x":1},"method":"tools/call","params":{"x":)" + too_many + "}}",
       R"({"error":{"code":-32600,"message":")" + refusal + R"("},"id":null,"jsonrpc":"2.0"})"},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"x":)" + too_many + "}}",
       "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so the tool calls count as stateless and their results carry "_meta".
    InitializedState state;
    const std::string answer = outcome(c.line, state);
    EXPECT_TRUE(answer.starts_with(c.starts)) << answer.substr(0, 300);
    // Picks out the tool calls by their expected prefix. They must report the refusal inside a
    // result with isError set, where the error cases have it as a JSON-RPC error message.
    if (c.starts.ends_with(R"("_meta":)")) {
      const auto parsed = json::parse(answer);
      EXPECT_EQ(parsed["result"]["isError"], true);
      EXPECT_EQ(parsed["result"]["content"][0]["text"], refusal);
    }
  }
  // A call within the limit is still relayed to the server.
  InitializedState state;
  // The same call with 9,000 values in place of 20,000 has to get through, which shows that the
  // count is what was refused above.
  const std::string within = R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"search_mail","arguments":{"q":)" +
                             values(9'000) + "}," + meta + "}}";
  EXPECT_TRUE(outcome(within, state).starts_with("relay search_mail ")) << outcome(within, state).substr(0, 100);
}

// A line longer than the bridge keeps is read piece by piece for its top-level "id" and
// "method" alone: the refusal goes to the request it answers, to "id" null when that can't be
// told, and a notification gets none.
TEST(Dispatcher, OverlongLinesAreRefusedToTheirTopLevelId) {
  static const BridgeContext context = make_bridge_context("9.9");
  const std::string refusal(request_too_long_text);
  // Past the longest line the bridge keeps.
  const std::string pad = R"({"query":"zebra","pad":")" + std::string(max_input_line, 'y') + R"("})";
  // Members without the outer braces, so that a case can put the id before or after them. The
  // padding sits inside the arguments, between the method and whatever follows.
  const std::string call = R"("method":"tools/call","params":{"name":"search_mail","arguments":)" + pad + "}";
  const std::string error_to = R"({"error":{"code":-32600,"message":")" + refusal + R"("},"id":)";
  const std::string result_to = R"({"id":)";
  // The result of a tool call for an initialized client, without the "_meta" and "resultType" of
  // stateless answers.
  const std::string tool_result = R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + refusal +
                                  R"(","type":"text"}],"isError":true}})";
  const std::string null_id = error_to + R"(null,"jsonrpc":"2.0"})";
  // As many digits as the scanner keeps. In quotes it is two bytes longer and the id is given up;
  // its first 19 digits, unquoted, still fit a signed 64-bit integer and are echoed.
  const std::string long_id(EnvelopeScanner::max_kept, '7');
  const std::string deep = std::string(5'000, '[') + std::string(5'000, ']');
  // An id that was read counts only once the whole line has proved to be valid JSON: the cases cut
  // short, crossed or followed by an "x" begin with a good id 7 and still get null. For a
  // notification the presence of a method is enough, even one too long to keep. With neither id
  // nor method the line is answered, to null.
  struct Case {
    std::string name, line, answer;
  } cases[] = {
      {"id first", R"({"jsonrpc":"2.0","id":7,)" + call + "}", result_to + "7" + tool_result},
      {"id last, as the SDK writes it", "{" + call + R"(,"jsonrpc":"2.0","id":8})", result_to + "8" + tool_result},
      {"a text id, another method", R"({"id":"a-1","method":"tools/list","params":)" + pad + "}",
       error_to + R"("a-1","jsonrpc":"2.0"})"},
      {"blanks around", " \t{ \"id\" : -3 , " + call + " }\r ", result_to + "-3" + tool_result},
      {"the id's key escaped", R"({"\u0069d":9,)" + call + "}", result_to + "9" + tool_result},
      {"a repeated id: the first counts", R"({"id":1,)" + call + R"(,"id":2})", result_to + "1" + tool_result},
      {"a nested id is not the request's", R"({"params":{"id":5,"arguments":)" + pad + R"(},"id":6,"method":"tools/call"})",
       result_to + "6" + tool_result},
      {"an id after nesting deeper than is checked", R"({"params":{"x":)" + deep + "," + R"("p":)" + pad +
           R"(},"id":4,"method":"tools/call"})",
       result_to + "4" + tool_result},
      {"a long integer id", R"({"id":)" + long_id.substr(0, 19) + "," + call + "}", result_to + long_id.substr(0, 19) + tool_result},
      {"an id too long to keep", R"({"id":")" + long_id + R"(",)" + call + "}", null_id},
      {"an id that is no request id", R"({"id":1.5,)" + call + "}", null_id},
      {"an id of null", R"({"id":null,)" + call + "}", null_id},
      {"an id that is an object", R"({"id":{"n":1},)" + call + "}", null_id},
      {"only a nested id", R"({"params":{"id":5,"x":)" + pad + "}}", null_id},
      {"no id and no method", R"({"x":)" + pad + "}", null_id},
      {"a notification", R"({"jsonrpc":"2.0",)" + call + "}", "nothing"},
      {"a notification whose method is too long to keep",
       R"({"method":")" + std::string(300, 'm') + R"(","params":)" + pad + "}", "nothing"},
      {"not JSON: cut short", R"({"id":7,)" + call, null_id},
      {"not JSON: no comma", R"({"id":7 )" + call + "}", null_id},
      {"not JSON: something after", R"({"id":7,)" + call + "}x", null_id},
      {"not JSON: not UTF-8", R"({"id":7,"x":"\xff",)" + call + "}", null_id},
      {"not JSON: a lone surrogate", R"({"id":7,"x":"\ud800",)" + call + "}", null_id},
      {"not JSON: a bad number", R"({"id":7,"x":01,)" + call + "}", null_id},
      {"not JSON: brackets crossed", R"({"id":7,"x":[},)" + call + "}", null_id},
      {"not an object", "[" + pad + R"(,{"id":7}])", null_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the cases themselves: a line that fits the limit wouldn't need the scanner, and its
    // case would prove nothing about overlong input.
    ASSERT_GT(c.line.size(), max_input_line);
    // Whole, and in pieces that split every token somewhere.
    for (const std::size_t size : {c.line.size(), std::size_t{3}}) {
      InitializedState state = std::string("Claude");  // an initialized client: tool results are bare
      EnvelopeScanner scanner;
      // The pieces go in by order and without gaps, since the scanner carries its position from
      // one to the next. substr shortens the last piece where the length is no multiple of 3.
      for (std::size_t at = 0; at < c.line.size(); at += size) scanner.feed(std::string_view(c.line).substr(at, size));
      // Asked only after the last piece, because an id or a syntax error may stand at the very end
      // of the line.
      const DispatchOutcome out = scanner.refusal(context, state, refusal);
      std::string text = "nothing";
      if (const auto* answers = std::get_if<Answers>(&out)) {
        ASSERT_EQ(answers->lines.size(), 1u);
        text = json_to_string(answers->lines[0]);
      }
      // The size printed on failure tells whether the whole line or the 3-byte pieces went wrong;
      // the latter alone points to a token split between two calls of feed.
      EXPECT_EQ(text, c.answer) << size;
    }
  }
}

// The order is part of what is checked, and the indices below rely on it: 0 is list_accounts, 1
// search_mail, 3 get_today, 4 list_waiting_on and 6 save_draft.
TEST(Catalogue, SevenToolsInOrderWithTheirSchemas) {
  const auto tools = tool_catalogue();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_accounts", "search_mail", "read_conversation", "get_today",
                                             "list_waiting_on", "list_deadlines", "save_draft"}));
  // These two tools take no arguments, and additionalProperties being false makes the schema say
  // so.
  EXPECT_EQ(json_to_string(tools[0]["inputSchema"]), R"({"additionalProperties":false,"type":"object"})");
  EXPECT_EQ(json_to_string(tools[3]["inputSchema"]), R"({"additionalProperties":false,"type":"object"})");
  for (const auto& t : tools) {
    // save_draft is the one tool that changes something, so it alone is neither read-only nor
    // idempotent. It still isn't marked destructive.
    const bool writes = t["name"] == "save_draft";
    EXPECT_EQ(t["annotations"]["readOnlyHint"], !writes);
    EXPECT_EQ(t["annotations"]["idempotentHint"], !writes);
    EXPECT_EQ(t["annotations"]["destructiveHint"], false);
  }
  EXPECT_EQ(json_to_string(tools[6]["inputSchema"]["required"]), R"(["to","subject","body"])");
  EXPECT_EQ(json_to_string(tools[1]["inputSchema"]["properties"]["limit"]),
            R"({"description":"How many conversations. 20 unless asked, 50 at most.","maximum":50,"minimum":1,"type":"integer"})");
  // The descriptions promise only what the tools return.
  EXPECT_EQ(tools[4]["description"].get<std::string>().find("longest wait"), std::string::npos);
  // today_json writes "trips" as an empty array, so a description that spoke of travel would
  // promise what never comes.
  EXPECT_EQ(tools[3]["description"].get<std::string>().find("travel"), std::string::npos);
}

TEST(Bridge, CodingAgentAndTestCopyId) {
  // Stands in for the process environment, so the outcome doesn't depend on where the tests run.
  // The set is captured by copy because the lookup outlives this call's parameter.
  const auto env_with = [](std::set<std::string> set) {
    return EnvGet([set](const char* name) -> std::optional<std::string> {
      if (set.contains(name)) return std::string();
      return std::nullopt;
    });
  };
  EXPECT_TRUE(in_coding_agent(env_with({"AI_AGENT"}), "org.quillmarch.Quillmarch"));
  EXPECT_TRUE(in_coding_agent(env_with({"CLAUDE_CODE_ENTRYPOINT"}), "org.quillmarch.Quillmarch"));
  EXPECT_FALSE(in_coding_agent(env_with({}), "org.quillmarch.Quillmarch"));
  // The application id is enough by itself: no variable is set here.
  EXPECT_TRUE(in_coding_agent(env_with({}), "org.agent.Quillmarch"));
  // A leading plus sign is accepted in the number.
  EXPECT_EQ(test_app_pid({"q", "--mcp", "--test-app-pid", "+42"}), 42u);
  EXPECT_EQ(test_app_pid({"q", "--mcp", "--test-app-pid"}), std::nullopt);
  // The first occurrence of the option decides: "x" is no number, and the 5 after the second one
  // isn't tried in its place.
  EXPECT_EQ(test_app_pid({"q", "--test-app-pid", "x", "--test-app-pid", "5"}), std::nullopt);
  EXPECT_EQ(several_copies_text({388, 912}),
            "Several test copies of Quillmarch are running (388, 912). Start this command with --test-app-pid and one "
            "of those.");
}

TEST(Bridge, LiveTestCopiesOnlyAscending) {
  store::testing::TempFolder folder;
  // The test's own process is certain to be running, which makes its id a live copy.
  const auto own = static_cast<std::uint32_t>(::getpid());
  // Plain files will do, as the name and the process id in it are what count. The own id is
  // created before 1 but expected after it, so the order comes from sorting. The ".lock" file and
  // the name without an id must be passed over, even though the lock belongs to a running process.
  for (const std::string& name : {test_socket_name(own), test_socket_name(1), test_socket_name(4'194'000),
                                 test_socket_name(own) + ".lock", std::string("Quillmarch-mcp")})
    std::ofstream(folder.path() / name).put('x');
  // Process 4194000 doesn't run: its socket file outlived it.
  EXPECT_EQ(live_test_copies(folder.path()), (std::vector<std::uint32_t>{1, own}));
}

}  // namespace
}  // namespace qm::mcp
