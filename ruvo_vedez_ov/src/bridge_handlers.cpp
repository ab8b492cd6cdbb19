#include "ruvo_vedez_ov/bridge_handlers.hpp"

#include "ruvo_vedez_ov/mcp.hpp"
#include "ruvo_vedez_ov/rpc_proxy.hpp"

namespace ruvo_vedez_ov {

// Both read the raw body and parse it themselves: no content-type or JSON refusal applies.
vavodez_evur::rt::Task<http::Response> rpc_proxy_handler(const AppState& state,
                                                         http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  co_return http::json_response(200,
                                co_await rpc_proxy_reply(state.rpc_socket_path, std::move(*body)));
}

vavodez_evur::rt::Task<http::Response> mcp_handler(const AppState& state, http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  co_return http::json_response(200,
                                co_await mcp_dispatch(state.rpc_socket_path, std::move(*body)));
}

}  // namespace ruvo_vedez_ov
