/*
 * Turns a request into audio. It plays an embedded fallback clip while the engine is in fallback
 * mode, takes the long-form path for long text, and otherwise synthesizes one chunk. It then packs
 * the float samples as 16-bit mono PCM WAV. synthesize_wav and voice_names are coroutines that
 * wait for init_tts_engine and then take the slot lock before using the engine. read_wav_pcm16
 * turns the fallback clip back into float samples in the same Audio form as synthesized speech.
 */
#include <algorithm>
#include <cmath>

#include "kokoro/synth.hpp"
#include "vavodez_evur/wav.hpp"

// Raw WAV bytes and their length, declared at global scope and wrapped in a span by fallback_clip.
extern const unsigned char kokoro_fallback_clip[];
extern const std::size_t kokoro_fallback_clip_size;

namespace kokoro {

using vavodez_evur::Expected;
using vavodez_evur::unexpected;

namespace {

constexpr std::string_view kDefaultVoice = "af_sky";

// Little-endian: 0x1234 is written as 0x34, then 0x12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Characters of valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A final '\n' does not open an extra line: "a\nb" gives 2, "a\n" gives 1 and "" gives 0.
std::size_t line_count(std::string_view s) {
  std::size_t lines = 0, start = 0;
  while (start < s.size()) {
    ++lines;
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

float model_speed(float request_speed) {
  // The request speed is scaled and clamped to [0.35, 2.2]. For example, 1.0 becomes 0.65, 0.4
  // becomes 0.26 and is raised to 0.35, and 4.0 becomes 2.6 and is cut to 2.2.
  float s = request_speed * 0.65f;
  if (s < 0.35f) s = 0.35f;
  if (s > 2.2f) s = 2.2f;
  return s;
}

bool is_long_form(std::string_view text) {
  return char_count(text) > kLongFormChars || line_count(text) > kLongFormLines;
}

std::span<const unsigned char> fallback_clip() noexcept {
  return {kokoro_fallback_clip, kokoro_fallback_clip_size};
}

Expected<Audio, std::string> read_wav_pcm16(std::span<const unsigned char> wav) {
  auto bad = [](const std::string& why) { return unexpected("Failed to read WAV: " + why); };
  auto data = vavodez_evur::wav::find_data(wav);
  if (!data) return bad(data.error());
  const auto& f = data->format;
  // Tag 1 is integer PCM. Anything else, including stereo or 8-bit data, is refused.
  if (f.tag != 1 || f.channels != 1 || f.bits_per_sample != 16)
    return bad("not 16-bit mono integer PCM");
  const std::uint32_t len = data->size;
  // An odd byte count would leave half a sample, and data past the end of the buffer cannot be
  // read.
  if (len % 2 != 0 || data->offset + len > wav.size())
    return unexpected(std::string("Failed to read samples: the data chunk is cut short"));
  Audio audio;
  audio.sample_rate = f.sample_rate;
  audio.samples.reserve(len / 2);
  const unsigned char* body = wav.data() + data->offset;
  for (std::size_t i = 0; i < len; i += 2) {
    const auto v = static_cast<std::int16_t>(vavodez_evur::wav::le16(body + i));
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    audio.samples.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  }
  return audio;
}

Expected<std::string, std::string> samples_to_wav(std::span<const float> samples,
                                                  std::uint32_t sample_rate) {
  const std::uint64_t data_bytes = std::uint64_t{2} * samples.size();
  // The RIFF size field of the 44-byte canonical header holds 36 plus the data size, so both must
  // fit in 32 bits.
  if (36 + data_bytes > UINT32_MAX)
    return unexpected("Audio too long for a WAV file: " + std::to_string(samples.size()) +
                      " samples");
  const auto header = vavodez_evur::wav::pcm16_mono_header(sample_rate, data_bytes);
  std::string out;
  out.reserve(header.size() + data_bytes);
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  for (float s : samples) {
    // NaN becomes silence. The clamp then truncates toward zero, so 1.0 becomes 32767, -1.0
    // becomes -32767 and 0.5 becomes 16383.
    float v = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0f)));
  }
  return out;
}

Expected<std::string, std::string> samples_to_wav_24k(std::span<const float> samples) {
  return samples_to_wav(samples, kSampleRate);
}

Expected<Audio, std::string> synthesize(const KokoroEngine& engine, std::string_view text,
                                        const std::optional<std::string>& voice,
                                        float request_speed) {
  // In fallback mode the text, voice and speed are ignored.
  if (engine.fallback) {
    notify("🎤 Playing fallback message while downloading voice model...");
    return read_wav_pcm16(fallback_clip());
  }
  if (!engine.session) return unexpected(std::string("TTS engine not initialized"));
  const float speed = model_speed(request_speed);
  const std::string_view v = voice ? std::string_view(*voice) : kDefaultVoice;
  // The long-form path cuts the text into chunks and crossfades their audio; the other path sends
  // the whole text to the model at once.
  auto samples = is_long_form(text) ? synthesize_long_form(engine, v, text, speed)
                                    : synthesize_chunk(engine, v, text, speed);
  if (!samples) return unexpected(std::move(samples.error()));
  return Audio{std::move(*samples), kSampleRate};
}

vavodez_evur::rt::Task<Expected<std::string, std::string>> synthesize_wav(
    EngineSlot& slot, std::string text, std::optional<std::string> voice, float request_speed) {
  auto ready = co_await init_tts_engine(slot);
  if (!ready) co_return unexpected(std::move(ready.error()));
  auto access = co_await slot.lock();
  if (!*access) co_return unexpected(std::string("TTS engine not initialized"));
  // The job gets its own shared reference, so the engine stays alive for as long as the job runs.
  std::shared_ptr<const KokoroEngine> engine = *access;
  // The lock stays held while the blocking pool phonemizes, runs the model and writes the WAV.
  // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto job = [engine, text = std::move(text), voice = std::move(voice),
              request_speed]() -> Expected<std::string, std::string> {
    // Exceptions become error values here rather than escaping from the blocking pool into the
    // awaiting coroutine.
    try {
      auto audio = synthesize(*engine, text, voice, request_speed);
      if (!audio) return unexpected(std::move(audio.error()));
      return samples_to_wav(audio->samples, audio->sample_rate);
    } catch (const std::exception& e) {
      // The session's lock was released on the way out; the engine stays usable.
      return unexpected(std::string(e.what()));
    }
  };
  auto wav = co_await vavodez_evur::rt::spawn_blocking(std::move(job));
  co_return wav;
}

vavodez_evur::rt::Task<std::vector<std::string>> voice_names(EngineSlot& slot) {
  auto ready = co_await init_tts_engine(slot);
  // Any failure to initialise or a missing engine yields an empty list, not an error.
  if (!ready) co_return std::vector<std::string>{};
  auto access = co_await slot.lock();
  if (!*access) co_return std::vector<std::string>{};
  co_return list_voices(**access);
}

}  // namespace kokoro
