#pragma once
// Synthesis: one chunk through espeak-ng and the model, long texts in chunks joined with a
// crossfade, the engine's entry point and the WAV writer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kokoro/engine.hpp"
#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/runtime.hpp"

namespace kokoro {

inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::size_t kStyleWidth = 256;
inline constexpr std::size_t kChunkLimit = 180;     // bytes
inline constexpr std::size_t kCrossfade = 1080;     // samples
inline constexpr std::size_t kLongFormChars = 120;  // more characters go to long-form synthesis
inline constexpr std::size_t kLongFormLines = 3;    // as do more lines

// "$", the IPA phonemes of every line (clauses each followed by "."), joined by " ", "$".
// Blocking; espeak-ng is used by one thread at a time.
vavodez_evur::Expected<std::string, std::string> phoneme_text(std::string_view text);

// One token id per character of the phoneme text; characters without an id become 0.
std::vector<std::int64_t> token_ids(const Vocab& vocab, std::string_view phonemes);

// The style vector of a voice text ("a", "a.5", "a.5+b.5") for a token count.
vavodez_evur::Expected<std::array<float, kStyleWidth>, std::string> blend_style(
    const VoicesMap& voices, std::string_view voice, std::size_t token_count);

// Runs the model once on the tokens, style and speed.
vavodez_evur::Expected<std::vector<float>, std::string> run_model(
    ModelSession& model, const std::vector<std::int64_t>& tokens,
    const std::array<float, kStyleWidth>& style, float speed);

// Phonemes, tokens, style and one model run. Blocking.
vavodez_evur::Expected<std::vector<float>, std::string> synthesize_chunk(const KokoroEngine& engine,
                                                                         std::string_view voice,
                                                                         std::string_view text,
                                                                         float speed);

// Long-form text: sentences packed into chunks of at most 180 bytes.
vavodez_evur::Expected<std::vector<std::string>, std::string> split_long_form_text(
    std::string_view text);
// Words packed into chunks of at most 180 bytes (a longer word stays whole).
std::vector<std::string> chunk_text(std::string_view text);
// Appends a chunk's samples, blending at most 1,080 of them into the output's tail.
void crossfade_append(std::vector<float>& output, std::span<const float> chunk);
vavodez_evur::Expected<std::vector<float>, std::string> synthesize_long_form(
    const KokoroEngine& engine, std::string_view voice, std::string_view text, float speed);

// Request speed to model speed: x 0.65, kept within 0.35 .. 2.2.
float model_speed(float request_speed);
// More than 120 characters or more than 3 lines.
bool is_long_form(std::string_view text);

struct Audio {
  std::vector<float> samples;
  std::uint32_t sample_rate = kSampleRate;
};

// The engine's synthesis: the fallback clip in fallback mode, else one chunk or long form.
vavodez_evur::Expected<Audio, std::string> synthesize(const KokoroEngine& engine,
                                                      std::string_view text,
                                                      const std::optional<std::string>& voice,
                                                      float request_speed);

// The embedded fallback clip (a complete WAV file, 22,050 Hz) and its reading as float samples.
std::span<const unsigned char> fallback_clip() noexcept;
vavodez_evur::Expected<Audio, std::string> read_wav_pcm16(std::span<const unsigned char> wav);

// 16-bit mono PCM WAV with a 44-byte header; fails when the size fields would overflow.
vavodez_evur::Expected<std::string, std::string> samples_to_wav(std::span<const float> samples,
                                                                std::uint32_t sample_rate);
vavodez_evur::Expected<std::string, std::string> samples_to_wav_24k(std::span<const float> samples);

// The service's synthesis: builds the engine if needed, then synthesis and WAV under the slot's
// lock, the blocking part on the blocking pool.
vavodez_evur::rt::Task<vavodez_evur::Expected<std::string, std::string>> synthesize_wav(
    EngineSlot& slot, std::string text, std::optional<std::string> voice, float request_speed);

// The voice names for GET /tts/voices: empty when the engine cannot be built.
vavodez_evur::rt::Task<std::vector<std::string>> voice_names(EngineSlot& slot);

}  // namespace kokoro
