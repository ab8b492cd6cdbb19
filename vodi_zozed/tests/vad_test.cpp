/*
 * Checks SpectralVad against synthetic audio from the speech fixture. Noisy speech must be
 * labelled frame by frame with high accuracy, while noise alone, short clicks, silence, a constant
 * offset and noise that steps louder must stay under the speech threshold. Each test feeds whole
 * frames of kFrameSamples, in order, to one detector, so state carries from frame to frame. The
 * last two tests run the default detector inside audio::SpeechSegmenter, feeding chunks and
 * counting the segments it emits.
 */
#include "vodi_zozed/vad.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech_fixture.hpp"
#include "vodi_zozed/audio.hpp"

namespace vodi_zozed::vad {
namespace {

using testing::Noise;

// Every whole frame goes through the detector from frame 0 so it can adapt, but only frames at or
// after from_frame with a probability above 0.2 are counted; a trailing partial frame is never
// fed.
std::size_t speech_frames(VoiceDetector& d, const std::vector<std::int16_t>& audio,
                          std::size_t from_frame = 0) {
  std::size_t n = 0;
  // f + 1 <= count is the same as f < count, where count is the number of whole frames.
  for (std::size_t f = 0; f + 1 <= audio.size() / kFrameSamples; ++f) {
    const bool speech =
        d.speech_probability(Frame(audio.data() + f * kFrameSamples, kFrameSamples)) > 0.2f;
    if (f >= from_frame) n += speech;
  }
  return n;
}

TEST(SpectralVad, FrameAccuracyOnNoisySpeech) {
  // The case names give the noise kind and the dB figure; the quiet-speaker case lowers the third
  // field from -20 to -40 and keeps the rest as in the white 10 dB case.
  struct Case {
    const char* name;
    testing::SceneOptions options;
  } cases[] = {
      {"white 10 dB", {Noise::white, 10.0f, -20.0f, 11}},
      {"pink 10 dB", {Noise::pink, 10.0f, -20.0f, 12}},
      {"hum 10 dB", {Noise::hum, 10.0f, -20.0f, 13}},
      {"white 10 dB, quiet speaker", {Noise::white, 10.0f, -40.0f, 14}},
      {"pink 5 dB", {Noise::pink, 5.0f, -20.0f, 15}},
      {"white 30 dB", {Noise::white, 30.0f, -20.0f, 16}},
  };
  for (const auto& c : cases) {
    const testing::Scene scene = testing::make_scene(c.options);
    // Two fresh detectors, so state adapted during the raw pass cannot help the collared pass.
    SpectralVad plain;
    const testing::Accuracy raw = testing::frame_accuracy(plain, scene);
    // Hangover frames right after speech are left out here: holding on there is intended.
    SpectralVad collared;
    const testing::Accuracy acc = testing::frame_accuracy(collared, scene, 10);
    // The raw pass counts every frame, so its bar is lower than the bar for the collared pass.
    EXPECT_GE(raw.overall, 0.90) << c.name;
    EXPECT_GE(acc.overall, 0.95) << c.name;
    EXPECT_GE(acc.speech_hit, 0.93) << c.name;
    EXPECT_GE(acc.silence_hit, 0.95) << c.name;
  }
}

TEST(SpectralVad, NoiseAloneIsRejected) {
  for (Noise kind : {Noise::white, Noise::pink, Noise::hum}) {
    for (float dbfs : {-25.0f, -45.0f}) {
      // Ten seconds of each noise kind at a loud and a quiet level, each with seed 21.
      const auto noise = testing::make_noise_only(kind, dbfs, 10 * testing::kRate, 21);
      SpectralVad d;
      const std::size_t frames = noise.size() / kFrameSamples;
      // Allows at most one frame in fifty, rounded down, to be called speech.
      EXPECT_LE(speech_frames(d, noise), frames / 50)
          << "noise " << static_cast<int>(kind) << " at " << dbfs << " dBFS";
    }
  }
}

// Clicks of up to 10 ms (keys, taps) fill at most three overlapping windows: not speech.
TEST(SpectralVad, ClicksAreNotSpeech) {
  // Click lengths of 1, 40 and 160 samples.
  for (std::size_t click : {1u, 40u, 160u}) {
    auto audio = testing::make_noise_only(Noise::pink, -45.0f, 10 * testing::kRate, 61);
    std::mt19937 gen(62);
    // The first click starts between sample 8000 and 10999, and each later one 5000 to 10999
    // samples on; the loop stops before a click would pass the end.
    for (std::size_t at = 8000 + gen() % 3000; at + click < audio.size();
         at += 5000 + gen() % 6000) {
      for (std::size_t i = 0; i < click; ++i) {
        // Adds a random offset in [-10000, 9999] and clamps the sum to the int16 range.
        const int v = audio[at + i] + static_cast<int>(gen() % 20000) - 10000;
        audio[at + i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
      }
    }
    SpectralVad d;
    EXPECT_LE(speech_frames(d, audio), audio.size() / kFrameSamples / 50) << click << " samples";
  }
}

TEST(SpectralVad, SilenceAndOffsetAreNotSpeech) {
  SpectralVad d;
  // One detector across all three inputs, so the zero, offset and full-scale negative runs see
  // each other's state.
  EXPECT_EQ(speech_frames(d, std::vector<std::int16_t>(16000, 0)), 0u);
  EXPECT_EQ(speech_frames(d, std::vector<std::int16_t>(16000, 1200)), 0u);
  EXPECT_EQ(speech_frames(d, std::vector<std::int16_t>(16000, -32768)), 0u);
}

TEST(SpectralVad, ScoresAreProbabilities) {
  const testing::Scene scene = testing::make_scene({Noise::white, 10.0f, -6.0f, 3});
  std::vector<std::int16_t> clipped = scene.samples;
  // Multiplying by 8 drives many samples into the clamp at the int16 limits, testing that even
  // clipped input scores within [0, 1].
  for (auto& s : clipped) s = static_cast<std::int16_t>(std::clamp(s * 8, -32768, 32767));
  SpectralVad d;
  for (std::size_t f = 0; f < clipped.size() / kFrameSamples; ++f) {
    const float p = d.speech_probability(Frame(clipped.data() + f * kFrameSamples, kFrameSamples));
    // ASSERT stops at the first frame whose score is out of range.
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, 1.0f);
  }
}

TEST(SpectralVad, FollowsANoiseThatGetsLouder) {
  auto audio = testing::make_noise_only(Noise::white, -55.0f, 4 * testing::kRate, 31);
  const auto loud = testing::make_noise_only(Noise::pink, -30.0f, 6 * testing::kRate, 32);
  audio.insert(audio.end(), loud.begin(), loud.end());
  SpectralVad d;
  // 2.5 s after the step the louder noise is floor again.
  const std::size_t settled = (4 * testing::kRate + 40000) / kFrameSamples;
  EXPECT_EQ(speech_frames(d, audio, settled), 0u);
}

// The whole road: the default detector inside the segmenter cuts each utterance once, during
// the pause after it (the scene ends with a second of noise).
TEST(SpectralVad, SegmenterCutsOneSegmentPerUtterance) {
  for (Noise kind : {Noise::white, Noise::pink}) {
    const testing::Scene scene = testing::make_scene({kind, 10.0f, -20.0f, 41});
    audio::SpeechSegmenter segmenter;
    std::vector<std::size_t> lengths;
    const std::span<const std::int16_t> all(scene.samples);
    // 1600-sample chunks; the last chunk holds whatever is left.
    for (std::size_t at = 0; at < all.size(); at += 1600) {
      if (auto seg =
              segmenter.process(all.subspan(at, std::min<std::size_t>(1600, all.size() - at))))
        lengths.push_back((seg->size() - 44) / 2);
    }
    // ASSERT stops here so the length checks only run on the expected number of segments.
    ASSERT_EQ(lengths.size(), scene.utterances) << static_cast<int>(kind);
    for (std::size_t len : lengths) EXPECT_GT(len, 16000u);  // every utterance is over a second
  }
}

TEST(SpectralVad, SegmenterIgnoresNoise) {
  const auto noise = testing::make_noise_only(Noise::pink, -30.0f, 20 * testing::kRate, 51);
  audio::SpeechSegmenter segmenter;
  const std::span<const std::int16_t> all(noise);
  int segments = 0;
  for (std::size_t at = 0; at < all.size(); at += 2048)
    segments += segmenter.process(all.subspan(at, std::min<std::size_t>(2048, all.size() - at)))
                    .has_value();
  EXPECT_EQ(segments, 0);
  // After 20 s of noise the segmenter must also not be left inside an utterance.
  EXPECT_FALSE(segmenter.in_speech());
}

}  // namespace
}  // namespace vodi_zozed::vad
