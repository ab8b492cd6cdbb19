#pragma once
// The MCP endpoint's core (protocol version "2024-11-05"): the voice service's methods, as its
// "rpc.discover" describes them, offered as tools. Nothing is cached: every "tools/list" and
// "tools/call" asks the voice service again, through forward_rpc.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/runtime.hpp"

namespace ruvo_vedez_ov {

struct McpError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

// The body of the 200 answer of POST /mcp for one JSON-RPC request: a result or error answer
// (keys in byte order), or {} for "notifications/initialized".
vavodez_evur::rt::Task<std::string> mcp_dispatch(std::filesystem::path rpc_socket,
                                                 std::string body);

// The `methods` array of the voice service's "rpc.discover" result.
vavodez_evur::rt::Task<vavodez_evur::Expected<nlohmann::json, McpError>> fetch_openrpc_methods(
    std::filesystem::path rpc_socket);

// One tool per usable method, in array order: {"description","inputSchema","name"}.
nlohmann::json openrpc_methods_to_mcp_tools(const nlohmann::json& methods);

// A method name as a tool name: full Unicode lower-casing, then "." to "_".
std::string mcp_tool_name(std::string_view method_name);

// Runs the tool's method with `arguments` (a compact JSON text, as json::compact_text writes it)
// as params: the result as text (a string as itself, anything else as indented JSON), or the
// failure.
vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, McpError>> call_mcp_tool(
    std::filesystem::path rpc_socket, std::string name, std::string arguments);

}  // namespace ruvo_vedez_ov
