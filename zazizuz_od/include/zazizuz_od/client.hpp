#pragma once
// The AI provider client: one configuration per provider that has a key, and one-attempt
// transcription through the providers that serve the transcription model.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"
#include "zazizuz_od/types.hpp"

namespace zazizuz_od {

class UsageStore;

// The one transcription model.
inline constexpr std::string_view kTranscriptionModelId = "whisper-large-v3-turbo";
inline constexpr std::string_view kTranscriptionModelName = "Whisper Large V3 Turbo";

// Provider text echoed into an error text (an unreadable answer body, an error object's
// message) is cut to this many bytes, followed by " [... N more bytes left out]": an answer may
// decode to many MiB, and its echo is logged on every attempt and sent back to the caller.
inline constexpr std::size_t kEchoedBodyBytes = 4096;
std::string echo_provider_text(std::string_view text);

// Read-only after construction; safe to use from several threads at once.
class AiClient {
 public:
  using ProviderMap = std::map<Provider, ProviderConfig>;

  // Keys from DEEPINFRA_API_KEY, GROQ_API_KEY, OPENROUTER_API_KEY and SAMBANOVA_API_KEY; a
  // variable that is unset, empty or not UTF-8 is skipped. Never fails.
  static AiClient from_env();

  explicit AiClient(ProviderMap providers, std::optional<std::string> context_name = {},
                    std::optional<std::string> context_path = {},
                    std::shared_ptr<UsageStore> usage_store = {});

  // One attempt: each provider of the model that has a key, in order, until one answers.
  // Blocks the calling thread for the requests.
  vavodez_evur::Expected<std::string, AiError> transcribe(
      std::span<const std::uint8_t> audio, const TranscriptionOptions& options) const;

  const ProviderMap& providers() const noexcept { return providers_; }

 private:
  ProviderMap providers_;
  std::optional<std::string> context_name_;
  std::optional<std::string> context_path_;
  std::shared_ptr<UsageStore> usage_store_;
};

}  // namespace zazizuz_od
