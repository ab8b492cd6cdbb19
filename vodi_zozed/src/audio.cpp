#include "vodi_zozed/audio.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "vavodez_evur/log.hpp"

namespace vodi_zozed::audio {
namespace {

namespace log = vavodez_evur::log;
constexpr std::string_view kTarget = "vodi_zozed::audio";
constexpr float kSampleRate = 16000.0f;
// Left out of a segment that ends an utterance, to begin the next one: the model detector
// confirms an onset up to about 80 ms late, so the newest frames may hold the next utterance's
// first syllable.
constexpr std::size_t kOnsetGuard = 6 * kFrameSamples;

std::string two_decimals(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

float seconds(std::size_t samples) { return static_cast<float>(samples) / kSampleRate; }

void put_u16(WavBytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(WavBytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// Sizes beyond 4 GiB cannot be written; a saturated size reads as "unknown" to streaming readers.
std::uint32_t size_field(std::uint64_t v) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SpeechSegmenter::SpeechSegmenter() : SpeechSegmenter(nullptr) {}

SpeechSegmenter::SpeechSegmenter(std::unique_ptr<vad::VoiceDetector> detector)
    : detector_(detector ? std::move(detector) : vad::make_default_detector()) {
  buffer_.reserve(kBufferLimitSamples);
}

std::optional<WavBytes> SpeechSegmenter::process(std::span<const std::int16_t> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());

  while (scored_ + kFrameSamples <= buffer_.size()) {
    score_next_frame();
    // Cut at the frame that ends the utterance, so the cuts depend on the audio alone, not on
    // how it was chunked. The 22 silent frames lie well past the guard, so the segment keeps
    // 256 ms of the pause after its last speech.
    if (utterance_ended()) {
      const std::size_t end = std::min<std::size_t>(scored_, last_speech_end_ + kTrailingSamples);
      return cut(end - kOnsetGuard);
    }
    if (scored_ >= kBufferLimitSamples) return cut_full_buffer();
  }
  if (buffer_.size() >= kBufferLimitSamples) return cut_full_buffer();
  return std::nullopt;
}

bool SpeechSegmenter::utterance_ended() const noexcept {
  return in_speech_ && silence_frames_ * kFrameSamples >= kEndOfUtteranceSamples;
}

float SpeechSegmenter::score_frame(std::size_t at) {
  return detector_->speech_probability(vad::Frame(buffer_.data() + at, kFrameSamples));
}

void SpeechSegmenter::score_next_frame() {
  const std::size_t frame = scored_;
  const float score = score_frame(frame);
  scored_ += kFrameSamples;
  if (score > kSpeechThreshold) {  // false for NaN
    note_speech(frame, score);
  } else if (in_speech_) {
    ++silence_frames_;
  }
}

void SpeechSegmenter::note_speech(std::size_t frame, float score) {
  if (!in_speech_)
    log::debug(kTarget, "Speech started at pos ", frame, " (prob=", two_decimals(score), ")");
  in_speech_ = true;
  last_speech_end_ = frame + kFrameSamples;
  silence_frames_ = 0;
}

std::optional<WavBytes> SpeechSegmenter::cut_full_buffer() {
  log::info(kTarget, "Buffer full, forcing extraction");
  if (in_speech_) return cut(std::min<std::size_t>(scored_, last_speech_end_ + kTrailingSamples));
  // Dropped without a segment; samples not yet scored stay for the next call.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(scored_));
  scored_ = 0;
  clear_counters();
  return std::nullopt;
}

// `end` never passes `scored_`: what leaves with the segment has been scored.
std::optional<WavBytes> SpeechSegmenter::cut(std::size_t end) {
  const std::size_t length = buffer_.size();
  WavBytes wav = segment_to_wav_16k(std::span(buffer_.data(), end));
  log::info(kTarget, "Extracted segment: ", end, " samples (", two_decimals(seconds(end)),
            "s), buffer had ", length, " samples");
  // The rest begins the next utterance; moved to the front so the reserved room stays.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
  scored_ -= end;
  clear_counters();
  return wav;
}

std::optional<WavBytes> SpeechSegmenter::flush() {
  // Frames the last call left unscored may hold speech.
  while (scored_ + kFrameSamples <= buffer_.size()) score_next_frame();
  const std::size_t length = buffer_.size();
  log::info(kTarget, "Flushing: buffer=", length, " samples, has_speech=", in_speech_);
  if (length < kShortestFlushSamples) {
    log::debug(kTarget, "Flush: buffer too short (", length, " samples), discarding");
    reset();
    return std::nullopt;
  }
  if (!in_speech_) {
    log::debug(kTarget, "Flush: no speech since the last cut, discarding ", length, " samples");
    reset();
    return std::nullopt;
  }
  WavBytes wav = segment_to_wav_16k(buffer_);
  log::info(kTarget, "Flush: returning ", length, " samples (", two_decimals(seconds(length)),
            "s)");
  reset();
  return wav;
}

void SpeechSegmenter::reset() {
  buffer_.clear();
  scored_ = 0;
  clear_counters();
}

void SpeechSegmenter::clear_counters() noexcept {
  in_speech_ = false;
  silence_frames_ = 0;
  last_speech_end_ = 0;
}

WavBytes segment_to_wav_16k(std::span<const std::int16_t> samples) {
  WavBytes out;
  out.reserve(44 + 2 * samples.size());
  out.resize(44, 0);
  std::memcpy(out.data(), "RIFF", 4);
  std::memcpy(out.data() + 8, "WAVE", 4);
  std::memcpy(out.data() + 12, "fmt ", 4);
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);      // integer PCM
  put_u16(out, 22, 1);      // mono
  put_u32(out, 24, 16000);  // sample rate
  put_u32(out, 28, 32000);  // bytes per second
  put_u16(out, 32, 2);      // bytes per sample frame
  put_u16(out, 34, 16);     // bits per sample
  std::memcpy(out.data() + 36, "data", 4);
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  const std::uint64_t data_bytes = out.size() - 44;
  put_u32(out, 4, size_field(36 + data_bytes));
  put_u32(out, 40, size_field(data_bytes));
  return out;
}

vavodez_evur::Expected<WavFile, std::string> read_wav(std::span<const std::uint8_t> bytes) {
  using vavodez_evur::unexpected;
  if (bytes.size() < 4 || !tag_is(bytes.data(), "RIFF"))
    return unexpected(std::string("no RIFF tag found"));
  if (bytes.size() < 12 || !tag_is(bytes.data() + 8, "WAVE"))
    return unexpected(std::string("no WAVE tag found"));

  WavFile wav;
  std::uint16_t format = 0;
  std::uint16_t block_align = 0;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (true) {
    if (bytes.size() - pos < 8) {
      return unexpected(std::string(have_fmt ? "no data chunk found" : "no fmt chunk found"));
    }
    const std::uint8_t* header = bytes.data() + pos;
    const std::uint64_t chunk_size = get_u32(header + 4);
    pos += 8;
    const std::size_t available = bytes.size() - pos;

    if (tag_is(header, "fmt ")) {
      if (chunk_size < 16 || chunk_size > available)
        return unexpected(std::string("invalid fmt chunk size"));
      const std::uint8_t* f = bytes.data() + pos;
      format = get_u16(f);
      wav.channels = get_u16(f + 2);
      wav.sample_rate = get_u32(f + 4);
      block_align = get_u16(f + 12);
      wav.bits_per_sample = get_u16(f + 14);
      if (format == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the tag
        if (chunk_size < 40) return unexpected(std::string("invalid extensible fmt chunk"));
        format = get_u16(f + 24);
      }
      if (format != 1 && format != 3) return unexpected(std::string("unsupported format tag"));
      if (wav.channels == 0) return unexpected(std::string("invalid number of channels"));
      wav.is_float = format == 3;
      const bool bits_ok = wav.is_float ? wav.bits_per_sample == 32 || wav.bits_per_sample == 64
                                        : wav.bits_per_sample >= 1 && wav.bits_per_sample <= 32;
      if (!bits_ok) return unexpected(std::string("unsupported bits per sample"));
      const std::uint32_t container = (wav.bits_per_sample + 7u) / 8u;
      if (block_align != container * wav.channels)
        return unexpected(std::string("invalid block align"));
      have_fmt = true;
    } else if (tag_is(header, "data")) {
      if (!have_fmt) return unexpected(std::string("no fmt chunk found"));
      const std::size_t data_bytes =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, available));
      if (wav.is_float) return wav;
      const std::size_t width = block_align / wav.channels;
      const std::size_t count = data_bytes / block_align * wav.channels;
      wav.samples.resize(count);
      const std::uint8_t* d = bytes.data() + pos;
      for (std::size_t i = 0; i < count; ++i, d += width) {
        std::uint32_t u = 0;
        for (std::size_t b = 0; b < width; ++b) u |= static_cast<std::uint32_t>(d[b]) << (8 * b);
        std::int32_t v;
        if (width == 1) {
          v = static_cast<std::int32_t>(u) - 128;
        } else {
          // Sign-extend from the container width.
          const unsigned shift = static_cast<unsigned>(32 - 8 * width);
          v = static_cast<std::int32_t>(u << shift) >> shift;
        }
        wav.samples[i] = v;
      }
      return wav;
    }
    // Chunks are padded to an even size.
    const std::uint64_t skip = chunk_size + (chunk_size & 1);
    if (skip > available) {
      return unexpected(std::string(have_fmt ? "no data chunk found" : "no fmt chunk found"));
    }
    pos += static_cast<std::size_t>(skip);
  }
}

}  // namespace vodi_zozed::audio
