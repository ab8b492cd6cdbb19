/*
 * Bridges MCP requests to a JSON-RPC service reached through a socket path, answering each with
 * the compact text of a JSON-RPC reply. mcp_dispatch reads the request into the compact texts of
 * its members and answers initialize and notifications/initialized by itself. For tools/list and
 * tools/call it first asks the service for its OpenRPC method list with rpc.discover, on every
 * request, with nothing cached. tools/list turns that list into tool descriptions whose names are
 * lowercased, with dots made underscores. tools/call finds the method whose converted name
 * matches, forwards the arguments as that method's params, and returns the result as text.
 */
#include "ruvo_vedez_ov/mcp.hpp"

#include <unicode/ucasemap.h>

#include <memory>
#include <optional>
#include <string_view>

#include "ruvo_vedez_ov/rpc_proxy.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/log.hpp"

namespace ruvo_vedez_ov {

namespace rt = vavodez_evur::rt;
namespace log = vavodez_evur::log;
using nlohmann::json;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

constexpr std::string_view kTarget = "ruvo_vedez_ov::mcp";

using vavodez_evur::json::compact;

// Answers carry the request's id as the compact text it arrived as.
std::string result_answer(std::string_view id, const json& result) {
  return rpc_result_reply(id, compact(result));
}

std::string error_answer(std::int64_t code, std::string message, std::string_view id) {
  return rpc_error_reply(compact(json{{"code", code}, {"message", std::move(message)}}), id);
}

struct CaseMapClose {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// Root-locale case mapping; read-only after creation, so shared by every thread.
const UCaseMap* root_case_map() {
  // A function-local static is initialised once even when threads race, so the map is built once.
  // If opening fails the pointer stays null, and unicode_lower then returns its input unchanged.
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}

std::string unicode_lower(std::string_view text) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.empty()) return std::string(text);
  // Lowercasing can change the byte length, for example "İ" (two bytes) becomes "i̇" (three), so
  // the first guess has 16 bytes of slack. On overflow ICU reports the length it needs, and the
  // buffer is resized to exactly that for a second try.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached only if both attempts overflow; the text is then kept as it came.
  return std::string(text);
}

// A call with the id 1 and `params` as compact text, keys in byte order.
RpcCall call_of(std::string method, std::string params) {
  // The forwarded call always uses id "1". The MCP request's own id appears only in the answer
  // built around the reply.
  return RpcCall{std::move(method), std::move(params), "1"};
}

// The answer to a tools/call, written around the tool's text so that a large text is copied
// once, into a string of the answer's size: {"id","jsonrpc","result":{"content","isError"?}}.
std::string tool_answer(std::string_view id, std::string_view text, bool is_error) {
  const std::string_view before = ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  const std::string_view after =
      is_error ? ",\"type\":\"text\"}],\"isError\":true}}" : ",\"type\":\"text\"}]}}";
  std::string answer = "{\"id\":";
  answer += id;
  answer += before;
  // The tool's text is escaped into a JSON string inside the answer, between the content array's
  // opening and its "type" member, so keys stay in byte order.
  vavodez_evur::json::append_string(answer, text, after.size());
  answer += after;
  return answer;
}

}  // namespace

std::string mcp_tool_name(std::string_view method_name) {
  // For example "Speech.Convert" becomes "speech_convert". Distinct method names can map to one
  // tool name; call_mcp_tool then uses the first one listed.
  std::string name = unicode_lower(method_name);
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

rt::Task<Expected<json, McpError>> fetch_openrpc_methods(std::filesystem::path rpc_socket) {
  auto call = call_of("rpc.discover", "{}");
  auto reply = co_await forward_call(std::move(rpc_socket), std::move(call));
  if (!reply) co_return unexpected(McpError{reply.error().display()});
  // A reply the service marked as an error counts as having no result.
  if (reply->error) co_return unexpected(McpError{"No result in rpc.discover response"});
  auto result = vavodez_evur::json::parse(reply->result());
  if (!result) co_return unexpected(McpError{result.error().text()});
  // A result that is not an object is treated like an object without "methods".
  auto methods = result->is_object() ? result->find("methods") : result->end();
  if (methods == result->end() || !methods->is_array())
    co_return unexpected(McpError{"No methods array in OpenRPC spec"});
  co_return std::move(*methods);
}

json openrpc_methods_to_mcp_tools(const json& methods) {
  json tools = json::array();
  if (!methods.is_array()) return tools;
  for (const auto& method : methods) {
    if (!method.is_object()) continue;
    auto name_it = method.find("name");
    if (name_it == method.end() || !name_it->is_string()) continue;
    const std::string& name = name_it->get_ref<const std::string&>();
    // Methods named "rpc.…", such as rpc.discover itself, are not offered as tools.
    if (name.rfind("rpc.", 0) == 0) continue;

    std::string description = name;
    // A "description" key wins even when it is not a string. Then "summary" is not read and the
    // name remains the description.
    if (auto d = method.find("description"); d != method.end()) {
      if (d->is_string()) description = d->get<std::string>();
    } else if (auto s = method.find("summary"); s != method.end()) {
      if (s->is_string()) description = s->get<std::string>();
    }

    json properties = json::object();
    json required = json::array();
    bool usable = true;
    // One param without a string name drops the whole method from the list. A param with no schema
    // is typed as a string, and it is listed in "required" only when its "required" is exactly
    // true.
    if (auto params = method.find("params"); params != method.end() && params->is_array()) {
      for (const auto& param : *params) {
        auto pname = param.is_object() ? param.find("name") : param.end();
        if (pname == param.end() || !pname->is_string()) {
          usable = false;
          break;
        }
        auto schema = param.find("schema");
        properties[pname->get<std::string>()] =
            schema != param.end() ? *schema : json{{"type", "string"}};
        if (auto req = param.find("required"); req != param.end() && *req == json(true))
          required.push_back(*pname);
      }
    }
    if (!usable) continue;

    json schema = json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    schema["type"] = "object";
    json tool = json::object();
    tool["description"] = std::move(description);
    tool["inputSchema"] = std::move(schema);
    tool["name"] = mcp_tool_name(name);
    tools.push_back(std::move(tool));
  }
  return tools;
}

rt::Task<Expected<std::string, McpError>> call_mcp_tool(std::filesystem::path rpc_socket,
                                                        std::string name, std::string arguments) {
  auto methods = co_await fetch_openrpc_methods(rpc_socket);
  if (!methods) co_return unexpected(std::move(methods.error()));

  // Every listed method counts here, also those that tools/list leaves out.
  const std::string* found = nullptr;
  for (const auto& method : *methods) {
    if (!method.is_object()) continue;
    auto n = method.find("name");
    if (n == method.end() || !n->is_string()) continue;
    // The first matching method wins, in the order rpc.discover listed them.
    if (mcp_tool_name(n->get_ref<const std::string&>()) == name) {
      found = &n->get_ref<const std::string&>();
      break;
    }
  }
  if (found == nullptr) co_return unexpected(McpError{"Unknown tool: '" + name + "'"});

  // The arguments' text becomes the call's params unchanged; only the service checks it against
  // the method's params.
  auto call = call_of(*found, std::move(arguments));
  auto reply = co_await forward_call(std::move(rpc_socket), std::move(call));
  if (!reply) co_return unexpected(McpError{reply.error().display()});
  if (reply->error) {
    const auto& e = *reply->error;
    co_return unexpected(
        McpError{e.kind() == openrpc::RpcClientError::Kind::rpc_error ? e.message() : e.display()});
  }
  // The result is the compact text forward_rpc wrote, keys in byte order at every depth: it is
  // re-spaced into the indented text, never read into a dynamic value, which would cost tens of
  // times the text for a result of many small members.
  std::optional<std::string> text = vavodez_evur::json::string_value(reply->result());
  // A string result is returned as its plain string value; any other result is returned as
  // indented JSON text.
  if (!text) text = vavodez_evur::json::indented_text(reply->result());
  // Swapping with an empty string releases the reply's buffer now, which clear() would not do, so
  // the text and its copy are not both held.
  std::string().swap(reply->text);
  co_return std::move(*text);
}

rt::Task<std::string> mcp_dispatch(std::filesystem::path rpc_socket, std::string body) {
  // The request is read as the compact texts of its members, never as the dynamic value itself:
  // a tool call's arguments may be a 2 MiB value of many small members.
  auto call = read_rpc_call(body);
  // No id could be read, so the answer carries a null id with the JSON-RPC parse-error code.
  if (!call)
    co_return R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  // The body's memory is released before the awaits below, since the call now holds what it needs.
  std::string().swap(body);
  const std::string& id = call->id;
  const std::string& method = call->method;

  if (method == "initialize") {
    json result = json::object();
    result["capabilities"] = {{"tools", json::object()}};
    result["protocolVersion"] = "2024-11-05";
    result["serverInfo"] = {{"name", "vodi_zozed"}, {"version", "0.5.0"}};
    co_return result_answer(id, std::move(result));
  }
  if (method == "notifications/initialized") co_return "{}";
  if (method == "tools/list") {
    auto methods = co_await fetch_openrpc_methods(std::move(rpc_socket));
    if (!methods) {
      log::error(kTarget, "MCP tools/list failed: ", methods.error().display());
      // -32603 is JSON-RPC's internal-error code, used here when discovery fails.
      co_return error_answer(-32603, "Failed to discover tools: " + methods.error().display(), id);
    }
    json result = json::object();
    result["tools"] = openrpc_methods_to_mcp_tools(*methods);
    co_return result_answer(id, std::move(result));
  }
  if (method == "tools/call") {
    std::string name;
    std::string arguments = "{}";
    auto member = [&](const std::string& key, std::string_view value) {
      if (key == "name") {
        if (auto n = vavodez_evur::json::string_value(value)) name = std::move(*n);
      } else if (key == "arguments") {
        arguments = value;
      }
    };
    // A "name" that is not a string leaves the name empty, which then matches no tool unless some
    // method name converts to the empty string.
    vavodez_evur::json::visit_members(call->params, member);
    std::string().swap(call->params);
    auto text =
        co_await call_mcp_tool(std::move(rpc_socket), std::move(name), std::move(arguments));
    // A failed tool is reported inside a successful result flagged isError, not as a JSON-RPC
    // error.
    if (!text) co_return tool_answer(id, "Error: " + text.error().display(), true);
    co_return tool_answer(id, *text, false);
  }
  // -32601 is JSON-RPC's method-not-found code.
  co_return error_answer(-32601, "Unknown method: '" + method + "'", id);
}

}  // namespace ruvo_vedez_ov
