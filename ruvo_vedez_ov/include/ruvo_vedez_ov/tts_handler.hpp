#pragma once
#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

// POST /tts {"text", "voice", "speed"}: the synthesised speech as audio/wav.
vavodez_evur::rt::Task<http::Response> tts_synthesize_handler(const AppState& state,
                                                              http::Request& req);
// GET /tts/voices: {"provider": "kokoro", "voices": [...]}.
vavodez_evur::rt::Task<http::Response> tts_voices_handler(const AppState& state,
                                                          http::Request& req);

namespace tts {
// A float in its shortest decimal form that reads back the same, without exponent (1 for 1.0).
std::string format_speed(float speed);
}  // namespace tts

}  // namespace ruvo_vedez_ov
