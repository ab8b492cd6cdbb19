#pragma once
// Voice-activity detection on 16 kHz mono audio, one 256-sample frame at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vodi_zozed::vad {

inline constexpr std::size_t kFrameSamples = 256;
inline constexpr int kSampleRate = 16000;

using Frame = std::span<const std::int16_t, kFrameSamples>;

// Scores frames as speech probability. An instance keeps history from frame to frame, so it
// must see the frames of one stream in order, each once. Not thread-safe.
class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // Unscaled signed 16-bit samples in; a probability in [0, 1] out.
  virtual float speech_probability(Frame frame) = 0;
};

// Our own detector: spectral features of a 32 ms window (the frame and the one before it)
// measured against an adaptive noise floor, combined by a small logistic score and smoothed
// with onset confirmation and a decaying hangover. When the noise gets louder the floor
// catches up within about 2 s; until then the louder noise may pass for speech.
class SpectralVad final : public VoiceDetector {
 public:
  static constexpr std::size_t kWindow = 2 * kFrameSamples;
  static constexpr std::size_t kBins = kWindow / 2 + 1;
  static constexpr std::size_t kBands = 19;

  // What one frame measured; exposed for tuning and benchmarks.
  struct Features {
    float level_db = 0;       // frame power, dB re full scale
    float band_snr_db = 0;    // mean of the five best band SNRs (clipped to 0..30 dB)
    float flatness = 0;       // flatness of the noise-whitened spectrum (noise: ~0.56)
    float cepstral_peak = 0;  // whitened cepstrum's peak prominence in the pitch range
    float raw = 0;            // logistic score before smoothing
  };

  SpectralVad();
  float speech_probability(Frame frame) override;
  const Features& last_features() const noexcept { return features_; }

 private:
  // Minima-controlled recursive averaging, per FFT bin: the smallest smoothed power of the
  // last kSubWindows * kSubWindowFrames frames (one minimum kept per sub-window) tells whether
  // a bin holds speech; the floor averages the bin's power while it does not. Per bin rather
  // than per band so that steady tones (hum, fans) become part of the floor.
  static constexpr std::size_t kSubWindows = 8;
  static constexpr std::size_t kSubWindowFrames = 10;
  void update_noise_floor(const std::array<float, kBins>& power);

  std::array<float, kFrameSamples> previous_{};
  std::array<float, kBins> noise_{};
  std::array<float, kBins> smoothed_{};
  std::array<float, kBins> running_min_{};
  std::array<std::array<float, kBins>, kSubWindows> window_min_{};
  std::size_t sub_frames_ = 0;
  std::size_t filled_windows_ = 0;
  std::size_t next_window_ = 0;
  std::uint64_t frames_ = 0;
  std::array<float, 2> recent_snr_{};  // band SNRs of the two frames before this one
  float snr_trend_ = 0;
  float flatness_trend_ = 0;
  int onset_run_ = 0;
  float output_ = 0;
  Features features_;
};

// The process's detector for a new stream: Silero VAD, or the spectral detector when
// VODI_ZOZED_VAD is "spectral" or when ONNX Runtime or the model cannot be loaded (one WARN line
// for the process says why).
std::unique_ptr<VoiceDetector> make_default_detector();

}  // namespace vodi_zozed::vad
