/*
 * Tests the MCP dispatcher against a fake voice service. Each test sends a JSON-RPC body through
 * mcp_dispatch on the fixture's runtime and compares the exact reply text, or the reply parsed as
 * JSON. McpTest builds tools/call requests with id 3, and text_result builds the matching expected
 * reply, so whole outcomes can be compared at once. The McpTools tests call the method-to-tool
 * mapping and the name lowering directly, with no service involved. The fake records calls and
 * connections, and the tests clear and count them to see how many forwards a request made.
 */
#include "ruvo_vedez_ov/mcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "fake_voice_service/fake_voice_service.hpp"
#include "fake_voice_service/voice_service_fixture.hpp"
#include "vavodez_evur/log_capture.hpp"

namespace rt = vavodez_evur::rt;
using fake_voice_service::Behaviour;
using nlohmann::json;
using testing::StartsWith;

namespace {

// Fixture whose helpers turn a request into the dispatcher's reply; socket_, runtime_ and fake_
// are inherited from VoiceServiceTest.
class McpTest : public VoiceServiceTest {
 protected:
  // Runs one request to completion on the fixture's runtime and returns the raw reply, so key
  // order and spacing are compared byte for byte.
  std::string dispatch(std::string body) {
    return runtime_.block_on(ruvo_vedez_ov::mcp_dispatch(socket_, std::move(body)));
  }
  // Wraps name and arguments in a tools/call request with the fixed id 3 that text_result expects.
  // The arguments default to an empty object, but any JSON value is passed on; one test uses this
  // to send an array.
  json call_tool(const std::string& name, json arguments = json::object()) {
    json request = {{"jsonrpc", "2.0"},
                    {"id", 3},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}};
    return json::parse(dispatch(request.dump()));
  }
  // Expected reply for a tool call: one text content item, with isError present only when is_error
  // is true, and absent rather than false otherwise.
  static json text_result(const std::string& text, bool is_error = false) {
    json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
    if (is_error) result["isError"] = true;
    return {{"id", 3}, {"jsonrpc", "2.0"}, {"result", result}};
  }
};

}  // namespace

// Follows a whole session: initialize and the initialized notification are answered locally,
// tools/list discovers tools through the service, and a tool call forwards to it.
TEST_F(McpTest, AClientSessionFromInitializeToAToolCall) {
  fake_.add_topic("Groceries");
  // The reply carries the server's own protocolVersion, not the one the client asked for.
  EXPECT_EQ(
      dispatch(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vodi_zozed","version":"0.5.0"}}})");
  // A notification is answered with the literal text {} rather than a JSON-RPC envelope.
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "{}");
  EXPECT_TRUE(fake_.connections().empty());  // neither touches the voice service

  json list = json::parse(dispatch(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(list["result"]["tools"].is_array()) << list;
  std::vector<std::string> names;
  for (auto& tool : list["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_THAT(names, testing::Contains("voiceservice_list_all_topics"));
  EXPECT_THAT(names, testing::Contains("voiceservice_get_audio_path"));
  EXPECT_THAT(names, testing::Not(testing::Contains("rpc_health")));
  // Exactly one method of the fake's default discovery list is missing from the tools.
  EXPECT_EQ(names.size(),
            fake_voice_service::FakeVoiceService::default_discover_methods().size() - 1);
  EXPECT_EQ(list["id"], 2);

  // Clearing the fake's records drops the tools/list traffic, so the counts below cover only the
  // tool call.
  fake_.clear_log();
  json called = call_tool("voiceservice_list_all_topics");
  // A result that is not a string is shown as JSON indented by two spaces.
  EXPECT_EQ(called, text_result(fake_.topics().dump(2)));
  // Discovery, then the call: two forwards, each with its probe.
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "rpc.discover");
  EXPECT_EQ(calls[1]["method"], "voiceservice.list_all_topics");
  // Four connections: each of the two forwards opens one for an empty probe and one for its call.
  EXPECT_EQ(fake_.connections().size(), 4u);
}

// Any method other than initialize, notifications/initialized, tools/list and tools/call gets
// -32601 with the request's id, or null when it has none. Unparsable text gets -32700. A batch
// array is not read at all, so its method is ''. The method name is case-sensitive, and a
// notifications/initialized that has an id still gets {}.
TEST_F(McpTest, RequestsOutsideTheFourMethods) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{}",
       R"({"error":{"code":-32601,"message":"Unknown method: ''"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
       R"({"error":{"code":-32601,"message":"Unknown method: ''"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"error":{"code":-32601,"message":"Unknown method: 'ping'"},"id":"p","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       R"({"error":{"code":-32601,"message":"Unknown method: 'notifications/cancelled'"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})",
       R"({"error":{"code":-32601,"message":"Unknown method: 'Initialize'"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})", "{}"},
  };
  for (const auto& [body, answer] : cases) EXPECT_EQ(dispatch(body), answer) << body;
}

// Rules traced by the cases: the name is lowered and its dots become underscores. A string
// description wins over a string summary, which wins over the name. Entries that are not objects,
// or have no string name, are dropped, and so are rpc.discover and rpc.health, while RPC.x is
// kept. Tools with equal lowered names are all kept.
TEST(McpTools, MethodsBecomeToolsByTheRules) {
  struct Case {
    std::string methods;
    std::string tools;
  };
  // For params: a param without a string name, or one that is not an object, drops the whole
  // method, and params that are not an array are ignored. A later param of the same name replaces
  // an earlier one. A given schema is copied as it is, even 7, and a missing one becomes type
  // string. A param is required only when required is exactly true.
  const Case cases[] = {
      {R"([{"name":"voiceservice.get_audio_path","summary":"Directory for a topic",
            "params":[{"name":"topic_sid","required":true,"schema":{"type":"string"}}]}])",
       R"([{"description":"Directory for a topic","inputSchema":{"additionalProperties":false,
            "properties":{"topic_sid":{"type":"string"}},"required":["topic_sid"],"type":"object"},
            "name":"voiceservice_get_audio_path"}])"},
      {R"([{"name":"a.b"}])",
       R"([{"description":"a.b","inputSchema":{"additionalProperties":false,"properties":{},
            "type":"object"},"name":"a_b"}])"},
      {R"([{"name":"a.b","description":"D","summary":"S","params":[{"name":"x"},
            {"name":"y","required":false,"schema":7},{"name":"z","required":"yes"},
            {"name":"x","required":true,"schema":{"type":"integer"}}]}])",
       R"([{"description":"D","inputSchema":{"additionalProperties":false,"properties":{
            "x":{"type":"integer"},"y":7,"z":{"type":"string"}},"required":["x"],"type":"object"},
            "name":"a_b"}])"},
      // A description that is no string falls back to the name, not to the summary.
      {R"([{"name":"N.x","description":5,"summary":"S"},{"name":"M","summary":[1]}])",
       R"([{"description":"N.x","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"n_x"},
           {"description":"M","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"m"}])"},
      {R"([{"name":"rpc.discover"},{"name":"rpc.health"},{"name":"RPC.x"},7,{"name":3},
           {"name":"bad.param","params":[{"schema":{}}]},{"name":"bad.param2","params":[1]},
           {"name":"Voice.Get_Item","params":{"name":"ignored"}}])",
       R"([{"description":"RPC.x","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"rpc_x"},
           {"description":"Voice.Get_Item","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"voice_get_item"}])"},
      {R"([{"name":"Same"},{"name":"same"}])",
       R"([{"description":"Same","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"same"},
           {"description":"same","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"same"}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ruvo_vedez_ov::openrpc_methods_to_mcp_tools(json::parse(c.methods)),
              json::parse(c.tools))
        << c.methods;
}

// Lowering follows full Unicode rules, not ASCII: ß stays as it is, and İ lowers to more bytes
// than a plain i.
TEST(McpTools, ToolNamesLowerCaseAllOfUnicode) {
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("Voice.Get_Item"), "voice_get_item");
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("ÄÖÜ.Straße"), "äöü_straße");
  // Final sigma by the standard's context rule: "." is case-ignorable, a blank is not.
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("ΟΔΟΣ ΣΑΣ"), "οδος σας");
  // The dot becomes an underscore only after lowering, so the sigma before it is not final and
  // stays σ.
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("ΟΔΟΣ.ΣΑΣ"), "οδοσ_σας");
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("İ"), "i\xCC\x87");
  // Blanks are kept; only dots are replaced.
  EXPECT_EQ(ruvo_vedez_ov::mcp_tool_name("Two Words.X"), "two words_x");
}

// Tool call outcomes: a string result is passed as its text, other results as two-space-indented
// JSON, with null shown as "null". A service error, a transport failure or an unknown name becomes
// isError text starting with "Error: ".
TEST_F(McpTest, ToolCallOutcomes) {
  fake_.set_behaviour("voiceservice.get_audio_path", Behaviour::with_result("/data/audio/t1"));
  EXPECT_EQ(call_tool("voiceservice_get_audio_path", {{"topic_sid", "t1"}}),
            text_result("/data/audio/t1"));
  // The tool's arguments become the forwarded call's params.
  EXPECT_EQ(fake_.calls().back()["params"], json({{"topic_sid", "t1"}}));

  fake_.set_behaviour("voiceservice.create_topic",
                      Behaviour::with_result(json::parse(R"({"b":[1],"a":{}})")));
  // Object keys come out sorted, each level indented by two spaces.
  EXPECT_EQ(call_tool("voiceservice_create_topic"),
            text_result("{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}"));

  fake_.set_behaviour("voiceservice.delete_topic", Behaviour::with_result(nullptr));
  EXPECT_EQ(call_tool("voiceservice_delete_topic"), text_result("null"));

  fake_.set_behaviour("voiceservice.reset_topic", Behaviour::rpc_error(-32001, "Topic is busy"));
  // Only the service error's message is kept; its code does not appear.
  EXPECT_EQ(call_tool("voiceservice_reset_topic"), text_result("Error: Topic is busy", true));

  fake_.set_behaviour("voiceservice.save_content", Behaviour::http(500, "down"));
  EXPECT_EQ(
      call_tool("voiceservice_save_content"),
      text_result("Error: Transport error: HTTP 500 Internal Server Error from /rpc: down", true));

  // Tools are found only by their underscore names; the dotted method name is unknown.
  EXPECT_EQ(call_tool("voiceservice.list_all_topics"),
            text_result("Error: Unknown tool: 'voiceservice.list_all_topics'", true));

  // Names tools/list leaves out are still found.
  fake_.set_discover_methods(
      json::parse(R"([{"name":"rpc.discover"},{"name":"x.y","params":[1]}])"));
  // x.y is callable by name even though its params entry 1 keeps it out of tools/list.
  json discovered = call_tool("rpc_discover");
  ASSERT_TRUE(discovered["result"]["content"][0]["text"].is_string());
  EXPECT_THAT(discovered["result"]["content"][0]["text"].get<std::string>(),
              StartsWith("{\n  \"info\""));
  fake_.set_behaviour("x.y", Behaviour::with_result("done"));
  EXPECT_EQ(call_tool("x_y"), text_result("done"));

  // The arguments go out unchanged, whatever their type; tools/call without params finds no tool.
  call_tool("x_y", json::array({1, 2}));
  EXPECT_EQ(fake_.calls().back()["params"], json::array({1, 2}));
  // The empty name is looked up, and the reply still carries the request's id 3.
  EXPECT_EQ(json::parse(dispatch(R"({"id":3,"method":"tools/call"})")),
            text_result("Error: Unknown tool: ''", true));
}

// A failed discovery turns tools/list into a -32603 error and logs one error line per failure. An
// error reply to rpc.discover counts as a missing result, and methods must be an array inside an
// object result.
TEST_F(McpTest, DiscoveryFailures) {
  vavodez_evur::log::CaptureLog log;
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  auto failed = [](const std::string& e) {
    return R"({"error":{"code":-32603,"message":"Failed to discover tools: )" + e +
           R"("},"id":2,"jsonrpc":"2.0"})";
  };
  fake_.set_behaviour("rpc.discover", Behaviour::rpc_error(-32601, "Method not found"));
  EXPECT_EQ(dispatch(list), failed("No result in rpc.discover response"));
  fake_.set_behaviour("rpc.discover", Behaviour::with_result(json::parse(R"({"methods":{}})")));
  EXPECT_EQ(dispatch(list), failed("No methods array in OpenRPC spec"));
  fake_.set_behaviour("rpc.discover", Behaviour::with_result(json::array()));
  EXPECT_EQ(dispatch(list), failed("No methods array in OpenRPC spec"));
  fake_.set_behaviour("rpc.discover", Behaviour::with_result(json::parse(R"({"methods":[]})")));
  // An empty methods array is not a failure: the tools list is empty and nothing is logged.
  EXPECT_EQ(dispatch(list), R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_EQ(log.messages("ruvo_vedez_ov::mcp"),
            (std::vector<std::string>{"MCP tools/list failed: No result in rpc.discover response",
                                      "MCP tools/list failed: No methods array in OpenRPC spec",
                                      "MCP tools/list failed: No methods array in OpenRPC spec"}));
}

// With the service stopped, tools/list fails with -32603 and logs exactly one error event.
// tools/call reports the same connection message as isError text.
TEST_F(McpTest, WithTheVoiceServiceDown) {
  fake_.stop();
  const std::string down = "Connection error: Failed to connect to " + socket_.string() +
                           ": No such file or directory (os error 2)";
  vavodez_evur::log::CaptureLog log;
  EXPECT_EQ(dispatch(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            R"({"error":{"code":-32603,"message":"Failed to discover tools: )" + down +
                R"("},"id":2,"jsonrpc":"2.0"})");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vavodez_evur::log::Level::error);
  EXPECT_EQ(events[0].target, "ruvo_vedez_ov::mcp");
  EXPECT_EQ(events[0].message, "MCP tools/list failed: " + down);

  log.clear();
  // A tool call's failure goes only into the reply, never into the log.
  EXPECT_EQ(call_tool("voiceservice_list_all_topics"), text_result("Error: " + down, true));
  EXPECT_TRUE(log.events().empty());
}
