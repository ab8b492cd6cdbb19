#pragma once
// One speech-to-text request against one OpenAI-compatible provider.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"
#include "zazizuz_od/types.hpp"

namespace zazizuz_od {

// POSTs the audio as multipart/form-data to <base>/audio/transcriptions with a Bearer key and
// returns the answer body of a status below 400 as text, unparsed. Blocking; shares nothing
// with other calls, so any number may run at once.
vavodez_evur::Expected<std::string, AiError> transcribe_with_provider(
    const ProviderConfig& config, std::string_view model, std::span<const std::uint8_t> audio,
    const TranscriptionOptions& options);

namespace detail {
// Size limit of an answer body as received (before decompression); reaching it fails.
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
// Largest answer head accepted.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// base_url without trailing "/", or the provider's default, then "/audio/transcriptions".
std::string transcription_url(const ProviderConfig& config);
// "----WebKitFormBoundary" + hex(nanoseconds since the epoch XOR 0x5555555555555555).
std::string make_boundary(std::chrono::system_clock::time_point now);
std::string build_multipart_body(std::string_view boundary, std::string_view model,
                                 std::span<const std::uint8_t> audio,
                                 const TranscriptionOptions& options);
// Shortest text that reads back as the same float, never with an exponent.
std::string format_temperature(float value);
// Each byte that does not start a valid UTF-8 sequence becomes "?".
std::string replace_invalid_utf8(std::string_view bytes);
}  // namespace detail

}  // namespace zazizuz_od
