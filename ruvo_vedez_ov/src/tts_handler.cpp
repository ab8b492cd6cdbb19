/*
 * Serves text-to-speech: one handler reads text, voice and speed from a JSON body and returns a
 * WAV file synthesized by the kokoro engine held in the app state's engine slot, the other lists
 * that engine's voice names as JSON.
 */
#include "ruvo_vedez_ov/tts_handler.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "kokoro/synth.hpp"
#include "vavodez_evur/json.hpp"
#include "vavodez_evur/log.hpp"

namespace ruvo_vedez_ov {

namespace log = vavodez_evur::log;

namespace {

constexpr std::string_view kTarget = "ruvo_vedez_ov::tts_handler";

}  // namespace

namespace tts {

std::string format_speed(float speed) {
  char buf[64];
  // Fixed notation gives the shortest digits that read back as the same float, with no exponent,
  // so 1.5f is written "1.5"; 64 bytes hold the largest float's 39 integer digits and a sign.
  auto r = std::to_chars(buf, buf + sizeof buf, speed, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace tts

vavodez_evur::rt::Task<http::Response> tts_synthesize_handler(const AppState& state,
                                                              http::Request& req) {
  auto body = co_await http::parse_json_body(req);
  if (!body) co_return std::move(body.error());
  const nlohmann::json& j = *body;
  std::string text;
  std::optional<std::string> voice;
  float speed = 1.0f;
  // A body that is not an object, or a field of the wrong type, leaves the defaults: no text, the
  // default voice, speed 1.0; the missing text then gives 400.
  if (j.is_object()) {
    if (auto it = j.find("text"); it != j.end() && it->is_string()) text = it->get<std::string>();
    if (auto it = j.find("voice"); it != j.end() && it->is_string()) voice = it->get<std::string>();
    if (auto it = j.find("speed"); it != j.end() && it->is_number())
      speed = static_cast<float>(it->get<double>());
  }
  if (text.empty()) co_return http::json_error(400, "No text provided");

  log::info(kTarget, "TTS request: ", text.size(), " chars, voice=", voice ? *voice : "default",
            ", speed=", tts::format_speed(speed));
  // The log above must come first: text is moved into the synthesis call here.
  auto wav = co_await kokoro::synthesize_wav(state.tts->engine_slot, std::move(text),
                                             std::move(voice), speed);
  if (!wav) {
    log::warn(kTarget, "TTS synthesis failed: ", wav.error());
    co_return http::json_error(500, "TTS failed: " + wav.error());
  }
  log::info(kTarget, "TTS generated ", wav->size(), " bytes of audio");
  co_return http::Response(200, "audio/wav", std::move(*wav));
}

vavodez_evur::rt::Task<http::Response> tts_voices_handler(const AppState& state, http::Request&) {
  const auto names = co_await kokoro::voice_names(state.tts->engine_slot);
  nlohmann::json j = {{"provider", "kokoro"}, {"voices", names}};
  co_return http::json_response(200, vavodez_evur::json::compact(j));
}

}  // namespace ruvo_vedez_ov
