#pragma once
// Speech segmentation of 16 kHz mono 16-bit audio, and the in-memory WAV bytes of a segment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vavodez_evur/expected.hpp"
#include "vodi_zozed/vad.hpp"

namespace vodi_zozed::audio {

inline constexpr std::size_t kFrameSamples = vad::kFrameSamples;  // 16 ms
// A frame is speech when its score is strictly greater.
inline constexpr float kSpeechThreshold = 0.2f;
// An utterance ends once silent frames cover this many samples: 22 frames, 352 ms.
inline constexpr std::size_t kEndOfUtteranceSamples = 5600;
inline constexpr std::size_t kBufferLimitSamples = 480000;  // 30 s
inline constexpr std::size_t kTrailingSamples = 8000;       // 0.5 s kept after the last speech
inline constexpr std::size_t kShortestFlushSamples = 4800;  // 0.3 s

using WavBytes = std::vector<std::uint8_t>;

// Cuts a continuous stream into utterances, each returned as a complete WAV file. A segment
// starts at the beginning of the buffer (the pause before the speech included). The 22nd
// non-speech frame after speech ends an utterance and cuts it at once; the segment ends where
// the scored audio does, less its newest 96 ms: a detector confirms an onset some frames late,
// so those frames may hold the next utterance's first syllable and begin the next segment.
//
// Every sample reaches the detector exactly once and in stream order, whatever the chunk sizes:
// frames are counted from the start of the stream, not of the buffer, and the cut is decided
// frame by frame, so the cuts depend on the audio alone, not on how it was chunked. A call stops
// scoring at a cut and the next call goes on from there: a caller holding a long stretch of
// audio calls `process` again, with no samples, until it returns nothing.
//
// Not thread-safe: the owner serialises all calls on one segmenter.
class SpeechSegmenter {
 public:
  SpeechSegmenter();
  // The detector is this segmenter's own for its whole life (never reset); null means the
  // default detector.
  explicit SpeechSegmenter(std::unique_ptr<vad::VoiceDetector> detector);

  // Appends the samples (any count, none included) and scores the complete frames not yet
  // scored, up to the first cut; returns at most one finished segment.
  std::optional<WavBytes> process(std::span<const std::int16_t> samples);
  // Drains the buffer at the end of a recording: the whole buffer when speech was detected since
  // the last cut and it holds at least 0.3 s, else nothing (a recogniser invents text for
  // silence). Leaves the segmenter reset.
  std::optional<WavBytes> flush();
  // Empties the buffer (keeping its room) and clears the speech state; the detector keeps its
  // history.
  void reset();

  std::size_t buffered_samples() const noexcept { return buffer_.size(); }
  bool in_speech() const noexcept { return in_speech_; }

 private:
  float score_frame(std::size_t at);
  // 22 non-speech frames followed the last speech: the segment only waits for its end.
  bool utterance_ended() const noexcept;
  // Scores the frame at `scored_`, moves past it and updates the speech state.
  void score_next_frame();
  void note_speech(std::size_t frame, float score);
  std::optional<WavBytes> cut(std::size_t end);
  std::optional<WavBytes> cut_full_buffer();
  void clear_counters() noexcept;

  std::vector<std::int16_t> buffer_;
  // Position in `buffer_` up to which samples have been scored; the frame boundary of the stream.
  std::size_t scored_ = 0;
  std::unique_ptr<vad::VoiceDetector> detector_;
  std::uint64_t silence_frames_ = 0;
  std::uint64_t last_speech_end_ = 0;
  bool in_speech_ = false;
};

// A 44-byte RIFF/WAVE header (integer PCM, mono, 16000 Hz, 16 bits) followed by the samples.
WavBytes segment_to_wav_16k(std::span<const std::int16_t> samples);

// What a RIFF/WAVE file holds, as far as recognition needs it.
struct WavFile {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;
  // Interleaved samples as integers; empty for floating-point files, whose samples cannot be
  // delivered as integers. 8-bit samples are re-centred on zero.
  std::vector<std::int32_t> samples;
};

// Reads integer PCM or IEEE-float WAV bytes (WAVE_FORMAT_EXTENSIBLE included). Errors are
// short descriptions such as "no RIFF tag found". A data chunk that runs past the end of the
// bytes yields the whole samples that are there.
vavodez_evur::Expected<WavFile, std::string> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace vodi_zozed::audio
