#pragma once
// The cloud transcriber: WAV bytes to text through the AI provider client, with retries.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "vavodez_evur/expected.hpp"
#include "zazizuz_od/client.hpp"

namespace vodi_zozed::transcriber {

// Waits before the second and the third attempt.
struct RetryWaits {
  std::chrono::milliseconds before_second{500};
  std::chrono::milliseconds before_third{1000};
};

// Safe to call from several threads at once; each call blocks its thread.
class AiTranscriber {
 public:
  // Logs INFO "Initializing AI transcriber..." and takes the keys from the environment (read
  // only here). Never fails: without keys every call fails.
  AiTranscriber();
  // For tests: a given client and waits.
  AiTranscriber(zazizuz_od::AiClient client, RetryWaits waits);

  // Up to three attempts; the error is the last attempt's, beginning "Transcription failed: ".
  vavodez_evur::Expected<std::string, std::string> transcribe(
      std::span<const std::uint8_t> wav) const;

 private:
  zazizuz_od::AiClient client_;
  RetryWaits waits_;
};

}  // namespace vodi_zozed::transcriber
