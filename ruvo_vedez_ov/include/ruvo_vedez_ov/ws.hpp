#pragma once
// GET /ws: the live voice session's WebSocket endpoint.
#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

// Checks the handshake (405 for HEAD, 400 for a missing or wrong Connection, Upgrade,
// Sec-WebSocket-Version or Sec-WebSocket-Key, 426 for an HTTP/1.0 request or a connection that
// cannot hand its socket over) and answers 101; the session then runs on the handed-over
// socket as a task of its own, holding copies of the voice service's socket path and the data
// directory.
vavodez_evur::rt::Task<http::Response> ws_upgrade_handler(const AppState& state,
                                                          http::Request& req);

// The Sec-WebSocket-Accept value for a client's key (RFC 6455 section 4.2.2).
std::string websocket_accept(std::string_view key);

}  // namespace ruvo_vedez_ov
