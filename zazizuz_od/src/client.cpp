#include "zazizuz_od/client.hpp"

#include "zazizuz_od/pricing.hpp"

namespace zazizuz_od {

AiClient::AiClient(ProviderMap providers, std::optional<std::string> context_name,
                   std::optional<std::string> context_path, std::shared_ptr<UsageStore> usage_store)
    : providers_(std::move(providers)),
      context_name_(std::move(context_name)),
      context_path_(std::move(context_path)),
      usage_store_(std::move(usage_store)) {}

AiClient AiClient::from_env() { return AiClient({}); }

vavodez_evur::Expected<std::string, AiError> AiClient::transcribe(
    std::span<const std::uint8_t>, const TranscriptionOptions&) const {
  return vavodez_evur::unexpected(
      AiError(AiError::ModelNotAvailable{std::string(kTranscriptionModelName)}));
}

std::string AiError::to_string() const {
  return "Model Whisper Large V3 Turbo not available on any configured provider";
}

}  // namespace zazizuz_od
