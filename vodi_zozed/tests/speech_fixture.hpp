#pragma once
// Test and benchmark fixture: espeak-ng speech at 16 kHz placed between pauses at known
// positions and mixed with seeded noise, with per-frame ground truth.
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vodi_zozed/vad.hpp"

namespace vodi_zozed::testing {

inline constexpr int kRate = 16000;

namespace detail {

inline std::vector<short>& synth_sink() {
  static std::vector<short> sink;
  return sink;
}

inline int on_synth(short* wav, int n, espeak_EVENT*) {
  if (wav != nullptr && n > 0) synth_sink().insert(synth_sink().end(), wav, wav + n);
  return 0;
}

// Windowed-sinc resampling with the cut-off below both Nyquist frequencies.
inline std::vector<float> resample(const std::vector<short>& in, int from, int to) {
  const double ratio = static_cast<double>(from) / to;
  const double cutoff = 0.92 * std::min(1.0, static_cast<double>(to) / from);
  constexpr int kHalf = 24;
  const std::size_t n_out = static_cast<std::size_t>(in.size() / ratio);
  std::vector<float> out(n_out);
  for (std::size_t n = 0; n < n_out; ++n) {
    const double t = n * ratio;
    const long centre = static_cast<long>(std::floor(t));
    double acc = 0;
    for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
      if (k < 0 || k >= static_cast<long>(in.size())) continue;
      const double x = t - static_cast<double>(k);
      const double s =
          x == 0 ? 1.0 : std::sin(std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
      const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalf);
      acc += in[static_cast<std::size_t>(k)] * s * w;
    }
    out[n] = static_cast<float>(acc / 32768.0);
  }
  return out;
}

}  // namespace detail

// One utterance spoken by espeak-ng, at 16 kHz, with its leading and trailing silence cut.
// Samples are floats in [-1, 1].
inline std::vector<float> speak(const std::string& text, const std::string& voice) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  static const int rate = [] {
    const int r =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (r <= 0) throw std::runtime_error("espeak-ng initialisation failed");
    espeak_SetSynthCallback(detail::on_synth);
    return r;
  }();
  if (espeak_SetVoiceByName(voice.c_str()) != EE_OK)
    throw std::runtime_error("espeak-ng has no voice " + voice);
  detail::synth_sink().clear();
  if (espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                   nullptr) != EE_OK)
    throw std::runtime_error("espeak-ng synthesis failed");
  std::vector<float> s = detail::resample(detail::synth_sink(), rate, kRate);

  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  const float gate = peak * 0.01f;  // -40 dB re peak
  std::size_t first = 0, last = s.size();
  while (first < s.size() && std::abs(s[first]) < gate) ++first;
  while (last > first && std::abs(s[last - 1]) < gate) --last;
  return {s.begin() + static_cast<long>(first), s.begin() + static_cast<long>(last)};
}

enum class Noise { none, white, pink, hum, brown, mains };

// Deterministic unit-variance noise: Gaussian white or pink (1/f, from a bank of one-pole
// filters an octave apart, normalised over the generated block), hum: steady tones (mains
// harmonics and a 1 kHz whine) carrying three quarters of the power over white noise, brown
// (1/f^2: leaky integrated white), or mains: 50 Hz hum with its odd harmonics over faint white
// noise.
inline std::vector<float> make_noise(Noise kind, std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n, 0.0f);
  if (kind == Noise::none) return out;
  std::mt19937 gen(seed);
  auto uniform = [&] { return (static_cast<double>(gen()) + 0.5) / 4294967296.0; };
  auto gauss = [&] {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform());
  };
  if (kind == Noise::white) {
    for (auto& v : out) v = static_cast<float>(gauss());
    return out;
  }
  if (kind == Noise::brown || kind == Noise::mains) {
    double acc = 0, sum_sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double v;
      if (kind == Noise::brown) {
        acc = 0.998 * acc + 0.05 * gauss();
        v = acc;
      } else {
        v = 0.05 * gauss();
        for (int h : {1, 3, 5, 7}) v += std::sin(2.0 * std::numbers::pi * 50.0 * h * i / kRate) / h;
      }
      out[i] = static_cast<float>(v);
      sum_sq += v * v;
    }
    const float scale = static_cast<float>(1.0 / std::sqrt(sum_sq / static_cast<double>(n)));
    for (auto& v : out) v *= scale;
    return out;
  }
  if (kind == Noise::hum) {
    // Tone amplitudes a with sum(a^2 / 2) = 0.75.
    const std::pair<double, double> tones[] = {{100, 0.9}, {200, 0.5}, {300, 0.4}, {1000, 0.52}};
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.5 * gauss();
      for (auto [hz, a] : tones) v += a * std::sin(2.0 * std::numbers::pi * hz * i / kRate);
      out[i] = static_cast<float>(v);
    }
    return out;
  }
  // Pink: sum of first-order low-passes with corners at 16 kHz / 2^k, each weighted so that
  // the sum falls at 3 dB per octave.
  constexpr int kPoles = 10;
  double state[kPoles] = {};
  double sum_sq = 0;
  for (auto& v : out) {
    const double w = gauss();
    double acc = 0;
    for (int k = 0; k < kPoles; ++k) {
      const double fc = 8000.0 / std::pow(2.0, k);
      const double a = std::exp(-2.0 * std::numbers::pi * fc / kRate);
      state[k] = a * state[k] + (1 - a) * w;
      acc += state[k] * std::pow(2.0, k * 0.5);
    }
    v = static_cast<float>(acc);
    sum_sq += acc * acc;
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(sum_sq / static_cast<double>(n)));
  for (auto& v : out) v *= scale;
  return out;
}

struct Scene {
  std::vector<std::int16_t> samples;
  std::vector<bool> speech;  // per 256-sample frame: more than half of it inside an utterance
  std::size_t utterances = 0;
};

struct SceneOptions {
  Noise noise = Noise::white;
  float snr_db = 10.0f;        // speech power over noise power, speech measured inside utterances
  float speech_dbfs = -20.0f;  // speech RMS inside utterances
  std::uint32_t seed = 1;
  double first_pause_s = 1.0;  // noise before the first utterance
};

// About 13 s: five utterances by different voices with pauses of 0.8 to 1.5 s between them.
inline Scene make_scene(const SceneOptions& opt) {
  struct Part {
    double pause_before_s;
    const char* text;
    const char* voice;
  };
  static const Part parts[] = {
      {1.0, "The quick brown fox jumps over the lazy dog", "en-us"},
      {1.2, "Please remind me to call the garage tomorrow morning", "en-us+f3"},
      {0.8, "Seven hundred and forty two", "en"},
      {1.5, "She sells sea shells by the sea shore", "en-us+f2"},
      {1.0, "Add milk bread and coffee to the shopping list", "en-us+m3"},
  };
  static const std::vector<std::vector<float>> spoken = [] {
    std::vector<std::vector<float>> v;
    for (const auto& p : parts) v.push_back(speak(p.text, p.voice));
    return v;
  }();

  std::vector<float> clean;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    const double pause = i == 0 ? opt.first_pause_s : parts[i].pause_before_s;
    clean.resize(clean.size() + static_cast<std::size_t>(pause * kRate), 0.0f);
    spans.emplace_back(clean.size(), clean.size() + spoken[i].size());
    clean.insert(clean.end(), spoken[i].begin(), spoken[i].end());
  }
  clean.resize(clean.size() + kRate, 0.0f);

  double speech_power = 0;
  std::size_t speech_samples = 0;
  for (auto [a, b] : spans) {
    for (std::size_t i = a; i < b; ++i) speech_power += clean[i] * clean[i];
    speech_samples += b - a;
  }
  speech_power /= static_cast<double>(speech_samples);
  const double gain = std::pow(10.0, opt.speech_dbfs / 20.0) / std::sqrt(speech_power);
  const double noise_rms = std::pow(10.0, (opt.speech_dbfs - opt.snr_db) / 20.0);
  const std::vector<float> noise = make_noise(opt.noise, clean.size(), opt.seed);

  Scene scene;
  scene.utterances = spans.size();
  scene.samples.resize(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const double v = (clean[i] * gain + noise[i] * noise_rms) * 32768.0;
    scene.samples[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  const std::size_t frames = clean.size() / vad::kFrameSamples;
  scene.speech.assign(frames, false);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t mid = f * vad::kFrameSamples + vad::kFrameSamples / 2;
    for (auto [a, b] : spans)
      if (mid >= a && mid < b) scene.speech[f] = true;
  }
  return scene;
}

// Pure noise at the level the scenes use for the same SNR.
inline std::vector<std::int16_t> make_noise_only(Noise kind, float dbfs, std::size_t n,
                                                 std::uint32_t seed) {
  const std::vector<float> noise = make_noise(kind, n, seed);
  const double rms = std::pow(10.0, dbfs / 20.0) * 32768.0;
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(noise[i] * rms), -32768L, 32767L));
  return out;
}

struct Accuracy {
  double overall = 0;      // frames whose decision matches the truth
  double speech_hit = 0;   // speech frames detected
  double silence_hit = 0;  // non-speech frames rejected
};

// Scores every frame with a fresh detector; a frame is speech when its score exceeds 0.2.
// `collar` frames after each end of speech are left out: the detector's hangover holds there
// by design, as the segmenter's own silence count does.
inline Accuracy frame_accuracy(vad::VoiceDetector& detector, const Scene& scene,
                               std::size_t collar = 0) {
  std::size_t ok = 0, total = 0, sp = 0, sp_ok = 0, si = 0, si_ok = 0;
  std::size_t since_speech = collar + 1;
  for (std::size_t f = 0; f < scene.speech.size(); ++f) {
    const vad::Frame frame(scene.samples.data() + f * vad::kFrameSamples, vad::kFrameSamples);
    const bool said = detector.speech_probability(frame) > 0.2f;
    const bool truth = scene.speech[f];
    since_speech = truth ? 0 : since_speech + 1;
    if (!truth && since_speech <= collar) continue;
    ++total;
    ok += said == truth;
    if (truth) {
      ++sp;
      sp_ok += said;
    } else {
      ++si;
      si_ok += !said;
    }
  }
  return {static_cast<double>(ok) / total, sp ? static_cast<double>(sp_ok) / sp : 1.0,
          si ? static_cast<double>(si_ok) / si : 1.0};
}

}  // namespace vodi_zozed::testing
