#include "ruvo_vedez_ov/bridge_handlers.hpp"

#include "ruvo_vedez_ov/mcp.hpp"
#include "ruvo_vedez_ov/rpc_proxy.hpp"

namespace ruvo_vedez_ov {

namespace {

// Large bodies handled at once leave their freed memory with the allocator, spread over the
// workers' arenas: once the bytes of the bodies in hand fall to half of a peak of at least
// 8 MiB, that memory is returned to the system.
vavodez_evur::rt::TrimWhenHalved& bodies_in_hand() {
  static auto* counter = new vavodez_evur::rt::TrimWhenHalved(8 * 1024 * 1024);
  return *counter;
}

// A tool's answer is counted apart, until it has been written: one whose answer reaches 4 MiB
// has built a few times that, and the last of many such calls at once must give it back too.
vavodez_evur::rt::TrimWhenHalved& answers_in_hand() {
  static auto* counter = new vavodez_evur::rt::TrimWhenHalved(4 * 1024 * 1024);
  return *counter;
}

}  // namespace

// Both read the raw body and parse it themselves: no content-type or JSON refusal applies.
vavodez_evur::rt::Task<http::Response> rpc_proxy_handler(const AppState& state,
                                                         http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  const vavodez_evur::rt::TrimWhenHalved::Held held(bodies_in_hand(), body->size());
  auto reply = co_await rpc_proxy_reply(state.rpc_socket_path, std::move(*body));
  co_return http::json_response(200, std::move(reply));
}

vavodez_evur::rt::Task<http::Response> mcp_handler(const AppState& state, http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  const vavodez_evur::rt::TrimWhenHalved::Held held(bodies_in_hand(), body->size());
  auto answer = co_await mcp_dispatch(state.rpc_socket_path, std::move(*body));
  // A small request may get a large answer: its bytes count until they have been written, when
  // the memory that built them is free to give back.
  auto res = http::json_response(200, std::move(answer));
  res.hold =
      std::make_shared<vavodez_evur::rt::TrimWhenHalved::Held>(answers_in_hand(), res.body.size());
  co_return res;
}

}  // namespace ruvo_vedez_ov
