#pragma once
#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

// POST /rpc: 200 with a JSON-RPC reply for every body that could be read.
vavodez_evur::rt::Task<http::Response> rpc_proxy_handler(const AppState& state, http::Request& req);
// POST /mcp: 200 with the MCP answer for every body that could be read.
vavodez_evur::rt::Task<http::Response> mcp_handler(const AppState& state, http::Request& req);

}  // namespace ruvo_vedez_ov
