#pragma once
#include "ruvo_vedez_ov/config.hpp"
#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov {

// POST /api/transcribe?provider=...: the body is a WAV file.
vavodez_evur::rt::Task<http::Response> transcribe_audio_handler(const AppState&,
                                                                http::Request& req);

}  // namespace ruvo_vedez_ov
