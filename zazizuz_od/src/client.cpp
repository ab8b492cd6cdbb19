/*
 * Implements the provider client: cutting echoed provider text, reading keys from the environment,
 * and transcription. Transcription tries each listed provider that has a key, in order, through
 * transcribe_with_provider. It reads the body as a transcription first; on success it logs a usage
 * row if a store is attached and returns the text. Otherwise the body is read as an API error or
 * reported as unreadable, and the next provider is tried. Collected failures become
 * AllProvidersFailed, and with no usable provider the result is ModelNotAvailable.
 */
#include "zazizuz_od/client.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "vavodez_evur/utf8.hpp"
#include "zazizuz_od/pricing.hpp"
#include "zazizuz_od/provider.hpp"

namespace zazizuz_od {
namespace {

// The providers that serve the transcription model, each with its own id for it, in the
// order they are tried.
constexpr std::pair<Provider, std::string_view> kTranscriptionProviders[] = {
    {Provider::Groq, "whisper-large-v3-turbo"},
};

}  // namespace

std::string echo_provider_text(std::string_view text) {
  // Example: 5000 ASCII bytes keep the first 4096 and the note says 904 more. If a two-byte
  // character spans bytes 4095–4096, text[4096] is a continuation byte, so the cut moves back to
  // 4095 and the note says 905.
  if (text.size() <= kEchoedBodyBytes) return std::string(text);
  // Cut before a continuation byte's sequence so the echo stays valid UTF-8.
  std::size_t cut = kEchoedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " [... " + std::to_string(text.size() - cut) +
         " more bytes left out]";
}

AiClient::AiClient(ProviderMap providers, std::optional<std::string> context_name,
                   std::optional<std::string> context_path, std::shared_ptr<UsageStore> usage_store)
    : providers_(std::move(providers)),
      context_name_(std::move(context_name)),
      context_path_(std::move(context_path)),
      usage_store_(std::move(usage_store)) {}

AiClient AiClient::from_env() {
  ProviderMap providers;
  // The map is ordered by its Provider key, so the order of these reads has no effect.
  for (Provider p :
       {Provider::DeepInfra, Provider::Groq, Provider::OpenRouter, Provider::SambaNova}) {
    const char* v = std::getenv(std::string(key_variable(p)).c_str());
    if (v == nullptr || *v == '\0' || !vavodez_evur::is_valid_utf8(v)) continue;
    // No base_url, so the default is used, with the 120-second limit per request.
    providers[p] = ProviderConfig{p, v, std::nullopt, 120};
  }
  return AiClient(std::move(providers));
}

vavodez_evur::Expected<std::string, AiError> AiClient::transcribe(
    std::span<const std::uint8_t> audio, const TranscriptionOptions& options) const {
  std::vector<std::pair<Provider, std::string>> failures;
  // The list holds one entry, so only a Groq key is ever used here.
  for (const auto& [provider, model_id] : kTranscriptionProviders) {
    auto entry = providers_.find(provider);
    if (entry == providers_.end()) continue;
    // The clock starts before the request, so the logged duration includes network time.
    const auto started = std::chrono::steady_clock::now();
    auto body = transcribe_with_provider(entry->second, model_id, audio, options);
    if (!body) {
      failures.emplace_back(provider, body.error().to_string());
      continue;
    }
    // A body from a successful status may still be an error object, so it is read as a
    // transcription first.
    if (auto answer = TranscriptionResponse::parse(*body)) {
      if (usage_store_) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        AiCallRecord record;
        // Clamped at zero so the logged duration is never negative.
        record.duration_ms = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        record.model = kTranscriptionModelName;
        record.provider = display_name(provider);
        record.operation = "transcribe";
        record.context_name = context_name_;
        record.context_path = context_path_;
        // Token counts are zero, so a reply without a duration gives a table cost for zero tokens.
        record.cost_usd = cost_usd(answer->duration, record.model, 0, 0);
        record.timestamp_ms = epoch_millis(std::chrono::system_clock::now());
        record_ai_call(*usage_store_, record);
      }
      // The first success returns at once, and later providers are not tried.
      return std::move(answer->text);
    }
    if (auto error = ApiErrorResponse::parse(*body)) {
      failures.emplace_back(
          provider,
          AiError(AiError::Api{provider, std::nullopt, echo_provider_text(error->error.message)})
              .to_string());
    } else {
      failures.emplace_back(
          provider, AiError(AiError::ParseResponse{"Failed to parse transcription response: " +
                                                   echo_provider_text(*body)})
                        .to_string());
    }
  }
  // Failures mean at least one keyed provider was tried; none means no listed provider had a key.
  if (!failures.empty())
    return vavodez_evur::unexpected(AiError(AiError::AllProvidersFailed{std::move(failures)}));
  return vavodez_evur::unexpected(
      AiError(AiError::ModelNotAvailable{std::string(kTranscriptionModelName)}));
}

}  // namespace zazizuz_od
