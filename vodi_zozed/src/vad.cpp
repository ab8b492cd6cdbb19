#include "vodi_zozed/vad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string_view>

#include "vavodez_evur/log.hpp"
#include "vodi_zozed/vad_silero.hpp"

namespace vodi_zozed::vad {
namespace {

using Complex = std::complex<float>;
constexpr std::size_t kN = SpectralVad::kWindow;
constexpr std::size_t kBins = SpectralVad::kBins;
constexpr std::size_t kBands = SpectralVad::kBands;

// Band edges in FFT bins of 31.25 Hz, roughly critical bands from 94 Hz to 7.75 kHz.
constexpr std::array<std::size_t, kBands + 1> kBandEdges = {
    3, 6, 9, 13, 17, 22, 27, 33, 40, 48, 57, 67, 79, 93, 109, 128, 150, 176, 208, 248};
constexpr std::size_t kTopBands = 5;
constexpr float kMaxBandSnrDb = 30.0f;
constexpr std::size_t kFlatLo = 3;  // whitened-spectrum range, bins (94 Hz .. 4 kHz)
constexpr std::size_t kFlatHi = 128;
constexpr std::size_t kQuefrencyLo = 32;   // pitch 500 Hz
constexpr std::size_t kQuefrencyHi = 200;  // pitch 80 Hz
constexpr float kWhiteFlatness = 0.56f;    // e^-Euler: flatness of a white periodogram

// Power of one periodogram bin for white noise of about -84 dBFS: the floor below which
// nothing counts, so digital silence does not make every later sound look loud.
constexpr float kBinFloor = 7e-7f;

constexpr std::uint64_t kInitFrames = 10;  // first 160 ms: the floor is the plain average
constexpr float kSmoothing = 0.8f;         // power smoothing for the minimum tracker
constexpr float kPresenceRatio = 5.0f;     // over the minimum or the floor: speech in bin
constexpr float kFloorAveraging = 0.95f;   // per frame, while the bin holds no speech
// The floor never sits this far above the recent minimum: speech at the very start, which
// the first average took for noise, is let go of within the minimum's window.
constexpr float kMinimumCeiling = 5.0f;

constexpr float kTrend = 0.7f;  // feature smoothing, ~50 ms
constexpr float kOnsetScore = 0.5f;
constexpr int kOnsetFrames = 3;           // 48 ms of speech-like frames before reporting
constexpr float kUnconfirmedCap = 0.15f;  // below the segmenter's threshold
constexpr float kActive = 0.2f;
constexpr float kHangoverDecay = 0.86f;  // ~11 frames (176 ms) from full score to 0.2

// Logistic weights, hand-tuned on synthetic speech in white, pink and tonal noise and on
// noise with clicks. Pure noise scores about -4 here, speech above +2.
constexpr float kBias = -6.5f;
constexpr float kWeightSnr = 1.8f;
constexpr float kWeightFlatness = 4.0f;
constexpr float kWeightCepstrum = 10.0f;
constexpr float kQuietLevelDb = -58.0f;  // soft gate below this level
constexpr float kWeightQuiet = 0.6f;

struct FftTables {
  std::array<std::size_t, kN> bit_reverse{};
  std::array<Complex, kN / 2> twiddle{};
  std::array<float, kN> hann{};

  FftTables() {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < kN) ++bits;
    for (std::size_t i = 0; i < kN; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < bits; ++b)
        if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
      bit_reverse[i] = r;
    }
    for (std::size_t i = 0; i < kN / 2; ++i) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(i) / kN;
      twiddle[i] = Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
    }
    for (std::size_t i = 0; i < kN; ++i)
      hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / kN));
  }
};

const FftTables& tables() {
  static const FftTables t;
  return t;
}

// In-place forward radix-2 FFT of kN points.
void fft(std::array<Complex, kN>& a) {
  const auto& t = tables();
  for (std::size_t i = 0; i < kN; ++i)
    if (i < t.bit_reverse[i]) std::swap(a[i], a[t.bit_reverse[i]]);
  for (std::size_t len = 2; len <= kN; len <<= 1) {
    const std::size_t half = len / 2;
    const std::size_t step = kN / len;
    for (std::size_t i = 0; i < kN; i += len) {
      for (std::size_t j = 0; j < half; ++j) {
        const Complex w = t.twiddle[j * step] * a[i + j + half];
        a[i + j + half] = a[i + j] - w;
        a[i + j] += w;
      }
    }
  }
}

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

}  // namespace

SpectralVad::SpectralVad() { tables(); }

float SpectralVad::speech_probability(Frame frame) {
  const auto& t = tables();
  std::array<float, kFrameSamples> current;
  for (std::size_t i = 0; i < kFrameSamples; ++i) current[i] = frame[i] * (1.0f / 32768.0f);

  // Window over the previous and the current frame, with the window's mean removed so a DC
  // offset of the microphone does not fill the lowest band.
  float mean = 0;
  for (float v : previous_) mean += v;
  for (float v : current) mean += v;
  mean /= static_cast<float>(kN);
  std::array<Complex, kN> buf;
  float frame_power = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    buf[i] = Complex((previous_[i] - mean) * t.hann[i], 0.0f);
    const float c = current[i] - mean;
    buf[kFrameSamples + i] = Complex(c * t.hann[kFrameSamples + i], 0.0f);
    frame_power += c * c;
  }
  previous_ = current;
  frame_power /= static_cast<float>(kFrameSamples);
  fft(buf);

  std::array<float, kBins> power;
  std::array<float, kBins> log_power;
  for (std::size_t k = 0; k < kBins; ++k) {
    power[k] = std::norm(buf[k]) + kBinFloor;
    log_power[k] = std::log(power[k]);
  }

  if (frames_ == 0) noise_ = power;

  Features f;
  f.level_db = 10.0f * std::log10(frame_power + 1e-12f);

  // Band SNRs against the floor; speech lifts a few bands well above it (formants,
  // fricatives), so the mean of the five best is the measure.
  {
    std::array<float, kBands> snr;
    for (std::size_t b = 0; b < kBands; ++b) {
      float e = 0, n = 0;
      for (std::size_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) {
        e += power[k];
        n += noise_[k];
      }
      snr[b] = std::clamp(10.0f * std::log10(e / n), 0.0f, kMaxBandSnrDb);
    }
    std::partial_sort(snr.begin(), snr.begin() + kTopBands, snr.end(), std::greater<>());
    float top = 0;
    for (std::size_t i = 0; i < kTopBands; ++i) top += snr[i];
    f.band_snr_db = top / static_cast<float>(kTopBands);
  }

  // The spectrum divided by the floor: for stationary noise of any colour its bins scatter
  // like white noise's (flatness ~0.56, flat log spectrum); harmonics and formants standing
  // out of the floor lower the flatness and put a pitch peak into its cepstrum.
  std::array<float, kBins> whitened_log{};
  {
    double log_sum = 0, sum = 0;
    for (std::size_t k = kFlatLo; k < kFlatHi; ++k) {
      const float l = log_power[k] - std::log(noise_[k]);
      sum += std::exp(l);
      log_sum += l;
      whitened_log[k] = std::max(0.0f, l);
    }
    const double n = static_cast<double>(kFlatHi - kFlatLo);
    f.flatness = static_cast<float>(std::exp(log_sum / n) / (sum / n));
  }
  {
    float mean_log = 0;
    for (std::size_t k = kFlatLo; k < kFlatHi; ++k) mean_log += whitened_log[k];
    mean_log /= static_cast<float>(kFlatHi - kFlatLo);
    std::array<Complex, kN> cep;
    cep.fill(Complex(0.0f, 0.0f));
    for (std::size_t k = kFlatLo; k < kFlatHi; ++k) {
      cep[k] = Complex(whitened_log[k] - mean_log, 0.0f);
      cep[kN - k] = cep[k];  // even, so the transform is the real cepstrum
    }
    fft(cep);
    float peak = -1e30f, sum = 0;
    for (std::size_t q = kQuefrencyLo; q <= kQuefrencyHi; ++q) {
      const float c = cep[q].real() / static_cast<float>(kN);
      peak = std::max(peak, c);
      sum += c;
    }
    f.cepstral_peak = peak - sum / static_cast<float>(kQuefrencyHi - kQuefrencyLo + 1);
  }

  // A click or knock fills at most two overlapping windows; speech holds for longer. The
  // trend follows the smallest SNR of the last three windows, so it passes over transients.
  const float sustained_snr = std::min({f.band_snr_db, recent_snr_[0], recent_snr_[1]});
  recent_snr_[1] = recent_snr_[0];
  recent_snr_[0] = f.band_snr_db;
  snr_trend_ = kTrend * snr_trend_ + (1.0f - kTrend) * sustained_snr;
  flatness_trend_ = kTrend * flatness_trend_ + (1.0f - kTrend) * (kWhiteFlatness - f.flatness);

  float z = kBias + kWeightSnr * snr_trend_ + kWeightFlatness * flatness_trend_ +
            kWeightCepstrum * f.cepstral_peak;
  if (f.level_db < kQuietLevelDb) z -= kWeightQuiet * (kQuietLevelDb - f.level_db);
  f.raw = sigmoid(z);
  if (!(f.raw >= 0.0f)) f.raw = 0.0f;  // NaN from a pathological input scores as silence

  update_noise_floor(power);
  ++frames_;

  // Nothing is reported before the floor has its first estimate.
  onset_run_ = f.raw > kOnsetScore && frames_ > kInitFrames ? onset_run_ + 1 : 0;
  const bool confirmed = onset_run_ >= kOnsetFrames || output_ > kActive;
  const float score = confirmed ? f.raw : std::min(f.raw, kUnconfirmedCap);
  output_ = std::max(score, output_ * kHangoverDecay);
  features_ = f;
  return output_;
}

void SpectralVad::update_noise_floor(const std::array<float, kBins>& power) {
  if (frames_ < kInitFrames) {
    // Until the minima have something to go on, the floor is the plain average and the
    // minimum tracker starts from it.
    for (std::size_t k = 0; k < kBins; ++k) {
      noise_[k] =
          std::max(noise_[k] + (power[k] - noise_[k]) / static_cast<float>(frames_ + 1), kBinFloor);
      smoothed_[k] = noise_[k];
      running_min_[k] = noise_[k];
    }
    return;
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    smoothed_[k] = kSmoothing * smoothed_[k] + (1.0f - kSmoothing) * power[k];
    running_min_[k] = std::min(running_min_[k], smoothed_[k]);
  }
  const bool window_done = ++sub_frames_ == kSubWindowFrames;
  if (window_done) {
    window_min_[next_window_] = running_min_;
    next_window_ = (next_window_ + 1) % kSubWindows;
    filled_windows_ = std::min(filled_windows_ + 1, kSubWindows);
    sub_frames_ = 0;
  }
  for (std::size_t k = 0; k < kBins; ++k) {
    float minimum = running_min_[k];
    for (std::size_t w = 0; w < filled_windows_; ++w)
      minimum = std::min(minimum, window_min_[w][k]);
    if (window_done) running_min_[k] = smoothed_[k];
    float& n = noise_[k];
    const bool present = smoothed_[k] > kPresenceRatio * minimum || power[k] > kPresenceRatio * n;
    if (!present) n = kFloorAveraging * n + (1.0f - kFloorAveraging) * power[k];
    // Noise that got louder lifts the minimum above the floor: follow it.
    n = std::clamp(n, minimum, kMinimumCeiling * minimum);
    n = std::max(n, kBinFloor);
  }
}

std::unique_ptr<VoiceDetector> make_default_detector() {
  const char* choice = std::getenv("VODI_ZOZED_VAD");
  if (choice != nullptr && std::string_view(choice) == "spectral")
    return std::make_unique<SpectralVad>();
  auto silero = SileroVad::create();
  if (silero) return std::move(*silero);
  // The outcome is the same for every later detector: said once.
  static std::once_flag warned;
  std::call_once(warned, [&] {
    vavodez_evur::log::warn("vodi_zozed::vad", "Silero VAD unavailable (", silero.error(),
                            "); using the spectral voice detector");
  });
  return std::make_unique<SpectralVad>();
}

}  // namespace vodi_zozed::vad
