/*
 * Handles the transcription POST: takes an optional provider from the query string, reads the
 * request body, and passes both to transcribe_audio, whose status and JSON body become the HTTP
 * answer.
 */
#include "ruvo_vedez_ov/transcribe_handler.hpp"

#include "ruvo_vedez_ov/transcribe.hpp"

namespace ruvo_vedez_ov {

vavodez_evur::rt::Task<http::Response> transcribe_audio_handler(const AppState&,
                                                                http::Request& req) {
  std::optional<std::string> provider;
  for (auto& [name, value] : http::parse_form(req.query())) {
    if (name != "provider") continue;
    if (provider) co_return http::query_refusal("duplicate field `provider`");
    provider = std::move(value);
  }
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  // With no provider field the local engine is used; transcribe_audio treats any name other than
  // its cloud provider as local.
  auto outcome =
      co_await transcribe::transcribe_audio(provider.value_or("whisper_local"), std::move(*body));
  co_return http::json_response(outcome.status, std::move(outcome.body));
}

}  // namespace ruvo_vedez_ov
