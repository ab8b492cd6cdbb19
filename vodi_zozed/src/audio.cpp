#include "vodi_zozed/audio.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/wav.hpp"

namespace vodi_zozed::audio {
namespace {

namespace log = vavodez_evur::log;
namespace wav = vavodez_evur::wav;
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
  const auto header = wav::pcm16_mono_header(16000, std::uint64_t{2} * samples.size());
  WavBytes out;
  out.reserve(header.size() + 2 * samples.size());
  out.assign(header.begin(), header.end());
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

vavodez_evur::Expected<WavFile, std::string> read_wav(std::span<const std::uint8_t> bytes) {
  using vavodez_evur::unexpected;
  auto chunk = wav::find_data(bytes);
  if (!chunk) return unexpected(std::move(chunk.error()));
  const wav::Format& f = chunk->format;
  if (f.tag != 1 && f.tag != 3) return unexpected(std::string("unsupported format tag"));
  WavFile out;
  out.channels = f.channels;
  out.sample_rate = f.sample_rate;
  out.bits_per_sample = f.bits_per_sample;
  out.is_float = f.tag == 3;
  const bool bits_ok = out.is_float ? f.bits_per_sample == 32 || f.bits_per_sample == 64
                                    : f.bits_per_sample >= 1 && f.bits_per_sample <= 32;
  if (!bits_ok) return unexpected(std::string("unsupported bits per sample"));
  const std::uint32_t container = (f.bits_per_sample + 7u) / 8u;
  if (f.block_align != container * f.channels)
    return unexpected(std::string("invalid block align"));
  if (out.is_float) return out;

  const std::size_t available = bytes.size() - static_cast<std::size_t>(chunk->offset);
  const std::size_t data_bytes = std::min<std::size_t>(chunk->size, available);
  const std::size_t width = f.block_align / f.channels;
  const std::size_t count = data_bytes / f.block_align * f.channels;
  out.samples.resize(count);
  const std::uint8_t* d = bytes.data() + chunk->offset;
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
    out.samples[i] = v;
  }
  return out;
}

}  // namespace vodi_zozed::audio
