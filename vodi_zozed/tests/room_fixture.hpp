#pragma once
// Test and benchmark fixture: four espeak-ng phrases in a reverberant hall (sox's reverb), at a
// chosen level, with noise that may start mid-stream; the dry phrases' spans are the truth.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "speech_fixture.hpp"
#include "vodi_zozed/audio.hpp"
#include "zuvo_test/temp_dir.hpp"

namespace vodi_zozed::testing {

struct RoomScene {
  std::vector<std::int16_t> samples;
  std::vector<std::pair<std::size_t, std::size_t>> phrases;  // dry speech spans, in samples
  std::vector<bool> speech;                                  // per frame, as in Scene
};

struct RoomOptions {
  Noise noise = Noise::none;
  float snr_db = 10.0f;        // reverberant speech power inside the phrases over noise power
  float speech_dbfs = -20.0f;  // reverberant speech RMS inside the phrases
  std::uint32_t seed = 1;
  double noise_from_s = 0.0;  // the noise starts here
};

namespace detail {

// The dry phrases, then the same through a hall reverb: {dry, wet}, both floats.
struct RoomTake {
  std::vector<float> wet;
  std::vector<std::pair<std::size_t, std::size_t>> phrases;
};

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline RoomTake record_room() {
  struct Phrase {
    double pause_before_s;
    const char* text;
    const char* voice;
  };
  // Pauses of 0.5 to 1.2 s, as between the phrases of a talk; 1.5 s of silence after.
  static const Phrase phrases[] = {
      {1.0, "Please remind me to call the garage tomorrow morning", "en-us"},
      {0.5, "Seven hundred and forty two", "en+f3"},
      {0.8, "She sells sea shells by the sea shore", "en-us+m3"},
      {1.2, "Add milk bread and coffee to the shopping list", "en-us+f2"},
  };
  RoomTake take;
  std::vector<float> dry;
  for (const auto& p : phrases) {
    dry.resize(dry.size() + static_cast<std::size_t>(p.pause_before_s * kRate), 0.0f);
    const auto s = speak(p.text, p.voice);
    take.phrases.emplace_back(dry.size(), dry.size() + s.size());
    dry.insert(dry.end(), s.begin(), s.end());
  }
  dry.resize(dry.size() + 3 * kRate / 2, 0.0f);

  std::vector<std::int16_t> pcm(dry.size());
  for (std::size_t i = 0; i < dry.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(dry[i] * 16384.0), -32768L, 32767L));
  const zuvo_test::TempDir scratch;
  const std::filesystem::path dir = scratch.path;
  {
    const auto wav = audio::segment_to_wav_16k(pcm);
    std::ofstream(dir / "dry.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  // A hall: reverberance 50 % in a large room (a reverberation time of about 1.8 s), damping
  // 50 %, 20 ms pre-delay, dry and wet mixed. Repeatable (-R): sox seeds its dither afresh on
  // every run otherwise, and the scenes would differ from run to run.
  const std::string cmd = "sox -q -R '" + (dir / "dry.wav").string() + "' -b 16 '" +
                          (dir / "wet.wav").string() + "' gain -6 reverb 50 50 100 100 20";
  const int rc = std::system(cmd.c_str());
  const auto bytes = read_file(dir / "wet.wav");
  if (rc != 0) throw std::runtime_error("sox failed: " + cmd);
  const auto wav = audio::read_wav(bytes);
  if (!wav || wav->channels != 1 || wav->samples.size() < dry.size())
    throw std::runtime_error("sox wrote no usable reverberant take");
  take.wet.resize(dry.size());
  for (std::size_t i = 0; i < dry.size(); ++i) take.wet[i] = wav->samples[i] / 32768.0f;
  return take;
}

}  // namespace detail

inline RoomScene make_room_scene(const RoomOptions& opt) {
  static const detail::RoomTake take = detail::record_room();
  double power = 0;
  std::size_t count = 0;
  for (auto [a, b] : take.phrases) {
    for (std::size_t i = a; i < b; ++i) power += take.wet[i] * take.wet[i];
    count += b - a;
  }
  power /= static_cast<double>(count);
  const double gain = std::pow(10.0, opt.speech_dbfs / 20.0) / std::sqrt(power);
  const double noise_rms = std::pow(10.0, (opt.speech_dbfs - opt.snr_db) / 20.0);
  const std::vector<float> noise = make_noise(opt.noise, take.wet.size(), opt.seed);
  const auto noise_from = static_cast<std::size_t>(opt.noise_from_s * kRate);

  RoomScene scene;
  scene.phrases = take.phrases;
  scene.samples.resize(take.wet.size());
  for (std::size_t i = 0; i < take.wet.size(); ++i) {
    const double n = i >= noise_from ? noise[i] * noise_rms : 0.0;
    scene.samples[i] = static_cast<std::int16_t>(
        std::clamp(std::lround((take.wet[i] * gain + n) * 32768.0), -32768L, 32767L));
  }
  const std::size_t frames = scene.samples.size() / vad::kFrameSamples;
  scene.speech.assign(frames, false);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t mid = f * vad::kFrameSamples + vad::kFrameSamples / 2;
    for (auto [a, b] : scene.phrases)
      if (mid >= a && mid < b) scene.speech[f] = true;
  }
  return scene;
}

// The stream in chunks of `chunk` samples through the segmenter, then flushed; the end of every
// segment in the stream. A chunk longer than the live session's is drained with empty calls.
inline std::vector<std::size_t> segment_ends(audio::SpeechSegmenter& segmenter,
                                             const std::vector<std::int16_t>& samples,
                                             std::size_t chunk) {
  const bool drain = chunk > 4096;
  std::vector<std::size_t> ends;
  std::size_t total = 0;
  auto take = [&](std::optional<audio::WavBytes> seg) {
    if (!seg) return false;
    total += (seg->size() - 44) / 2;
    ends.push_back(total);
    return true;
  };
  const std::span<const std::int16_t> all(samples);
  for (std::size_t at = 0; at < all.size(); at += chunk) {
    take(segmenter.process(all.subspan(at, std::min(chunk, all.size() - at))));
    while (drain && take(segmenter.process({}))) {
    }
  }
  take(segmenter.flush());
  return ends;
}

}  // namespace vodi_zozed::testing
