/*
 * Sends WAV bytes to an AI client for transcription and tries up to three times. The default
 * constructor logs before it builds the client from the environment. The other constructor takes a
 * client and retry waits, and logs after. transcribe sleeps the configured wait before the second
 * and third attempts, logs each failure, and returns the first success or else the last error.
 */
#include "vodi_zozed/transcriber.hpp"

#include <thread>

#include "vavodez_evur/log.hpp"

namespace vodi_zozed::transcriber {
namespace {

constexpr std::string_view kTarget = "vodi_zozed::transcriber";

// "500ms", "1s": whole seconds are written in seconds.
std::string wait_text(std::chrono::milliseconds w) {
  auto ms = w.count();
  // Zero prints as "0ms", not "0s"; 1500 gives "1500ms" and 2000 gives "2s".
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// The log line comes before the environment is read.
zazizuz_od::AiClient announced(zazizuz_od::AiClient (*make)()) {
  vavodez_evur::log::info(kTarget, "Initializing AI transcriber...");
  return make();
}

}  // namespace

AiTranscriber::AiTranscriber() : client_(announced(&zazizuz_od::AiClient::from_env)) {}

AiTranscriber::AiTranscriber(zazizuz_od::AiClient client, RetryWaits waits)
    : client_(std::move(client)), waits_(waits) {
  vavodez_evur::log::info(kTarget, "Initializing AI transcriber...");
}

vavodez_evur::Expected<std::string, std::string> AiTranscriber::transcribe(
    std::span<const std::uint8_t> wav) const {
  vavodez_evur::log::debug(kTarget, "Transcribing ", wav.size(), " bytes of audio");
  zazizuz_od::TranscriptionOptions options;
  options.response_format = zazizuz_od::ResponseFormat::Json;
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      // Attempt 2 waits before_second and attempt 3 waits before_third; attempt 1 runs at once.
      auto wait = attempt == 2 ? waits_.before_second : waits_.before_third;
      vavodez_evur::log::warn(kTarget, "Transcription retry ", attempt, "/3 after ",
                              wait_text(wait));
      std::this_thread::sleep_for(wait);
    }
    auto result = client_.transcribe(wav, options);
    if (result) return std::move(result).value();
    // Only the last failure's text is returned; earlier failures appear only in the warn log.
    last_error = "Transcription failed: " + result.error().to_string();
    vavodez_evur::log::warn(kTarget, last_error);
  }
  return vavodez_evur::unexpected(std::move(last_error));
}

}  // namespace vodi_zozed::transcriber
