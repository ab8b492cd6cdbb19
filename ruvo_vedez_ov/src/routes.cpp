/*
 * Lists the service's exact-path routes and wraps them in a shared, immutable Router; paths not
 * listed here fall through to the audio and transforms file trees or to the static assets.
 */
#include "ruvo_vedez_ov/assets.hpp"
#include "ruvo_vedez_ov/bridge_handlers.hpp"
#include "ruvo_vedez_ov/router.hpp"
#include "ruvo_vedez_ov/transcribe_handler.hpp"
#include "ruvo_vedez_ov/tts_handler.hpp"
#include "ruvo_vedez_ov/ws.hpp"

namespace ruvo_vedez_ov {

std::shared_ptr<const Router> build_router(std::shared_ptr<const AppState> state) {
  // Each path appears once, so the Router's first-match scan sees one method per path: a GET route
  // also answers HEAD, and any other method but OPTIONS gets 405 with that route's allow list.
  std::vector<Route> routes = {
      {"/health", RouteMethod::Get, &health_answer},
      {"/.well-known/vizizeroruz.json", RouteMethod::Get, &service_record_answer},
      {"/mcp", RouteMethod::Post, &mcp_handler},
      {"/api/transcribe", RouteMethod::Post, &transcribe_audio_handler},
      {"/rpc", RouteMethod::Post, &rpc_proxy_handler},
      {"/ws", RouteMethod::Get, &ws_upgrade_handler},
      {"/tts", RouteMethod::Post, &tts_synthesize_handler},
      {"/tts/voices", RouteMethod::Get, &tts_voices_handler},
  };
  return std::make_shared<const Router>(std::move(state), std::move(routes));
}

}  // namespace ruvo_vedez_ov
