#include "vodi_zozed/vad_silero.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "room_fixture.hpp"
#include "vavodez_evur/log_capture.hpp"
#include "vodi_zozed/audio.hpp"

// ONNX Runtime keeps a few small allocations of its own threads and one-time set-up until exit,
// reported as leaks by LeakSanitizer though no code of ours owns them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace vodi_zozed::vad {
namespace {

using testing::Noise;
using testing::RoomScene;

std::unique_ptr<VoiceDetector> silero() {
  // Named by path: under AddressSanitizer dlopen searches the sanitizer runtime's paths, not the
  // test binary's, so the bare library name is not found there.
  static const bool named = ::setenv("ORT_DYLIB_PATH", ZUVO_ORT_LIBRARY, 0) == 0;
  (void)named;
  auto d = SileroVad::create();
  if (!d) throw std::runtime_error("Silero VAD did not load: " + d.error());
  return std::move(*d);
}

const char* noise_name(Noise n) {
  switch (n) {
    case Noise::none:
      return "quiet";
    case Noise::white:
      return "white";
    case Noise::pink:
      return "pink";
    case Noise::hum:
      return "hum";
    case Noise::brown:
      return "brown";
    case Noise::mains:
      return "50 Hz hum";
  }
  return "?";
}

std::string describe(const testing::RoomOptions& o) {
  return std::string(noise_name(o.noise)) + " at " + std::to_string(o.snr_db) + " dB SNR, speech " +
         std::to_string(o.speech_dbfs) + " dBFS, noise from " + std::to_string(o.noise_from_s) +
         " s";
}

// Where the cuts fell against the phrases. A cut inside a phrase clips it (a word leaves with
// the wrong segment); a segment that ends no phrase holds none (noise or reverberation only); a
// segment that ends more than one merged a pause.
struct CutCheck {
  std::size_t clipped = 0;
  std::size_t empty = 0;
  std::size_t merged = 0;
  std::size_t unfinished = 0;  // phrases after the last cut
  std::string why;
  bool all_inside() const { return clipped + empty + merged + unfinished == 0; }
};

CutCheck check_cuts(const RoomScene& scene, const std::vector<std::size_t>& ends) {
  CutCheck c;
  std::size_t phrase = 0;
  for (std::size_t end : ends) {
    std::size_t p = phrase;
    while (p < scene.phrases.size() && scene.phrases[p].second <= end) ++p;
    // Phrases [phrase, p) ended before this cut.
    if (p < scene.phrases.size() && end > scene.phrases[p].first) {
      ++c.clipped;
      c.why += " cut at " + std::to_string(end) + " inside phrase " + std::to_string(p) + ";";
    } else if (p == phrase) {
      ++c.empty;
      c.why += " segment ending at " + std::to_string(end) + " holds no phrase;";
    } else if (p > phrase + 1) {
      c.merged += p - phrase - 1;
      c.why += " segment ending at " + std::to_string(end) + " holds phrases " +
               std::to_string(phrase) + " to " + std::to_string(p - 1) + ";";
    }
    phrase = p;
  }
  c.unfinished = scene.phrases.size() - phrase;
  if (c.unfinished > 0) c.why += " phrases after the last cut;";
  return c;
}

std::vector<std::size_t> segment(const RoomScene& scene, std::size_t chunk) {
  audio::SpeechSegmenter segmenter(silero());
  return testing::segment_ends(segmenter, scene.samples, chunk);
}

// Four phrases in a hall with pauses of 0.5 to 1.2 s: four segments, each cut in the pause after
// its phrase, across noises at 10 dB SNR and levels of -10, 0 and +2 dB about -20 dBFS, and +10 dB
// in quiet. Fed as the browser does, in 1365-sample chunks.
TEST(SileroVad, RoomSpeechIsCutInEveryPause) {
  std::vector<testing::RoomOptions> cases;
  for (Noise n : {Noise::none, Noise::white, Noise::pink, Noise::brown, Noise::mains})
    for (float level : {-30.0f, -20.0f, -18.0f}) cases.push_back({n, 10.0f, level, 7});
  cases.push_back({Noise::none, 10.0f, -10.0f, 7});
  for (const auto& o : cases) {
    const RoomScene scene = testing::make_room_scene(o);
    const auto ends = segment(scene, 1365);
    const CutCheck c = check_cuts(scene, ends);
    EXPECT_EQ(ends.size(), 4u) << describe(o);
    EXPECT_TRUE(c.all_inside()) << describe(o) << ":" << c.why;
  }
}

// At 0 dB SNR a pause may be missed, or the noise after the last phrase make a segment, but no
// cut falls inside a phrase.
TEST(SileroVad, LoudNoiseMayMergeButNeverClips) {
  for (Noise n : {Noise::white, Noise::pink, Noise::brown, Noise::mains}) {
    const testing::RoomOptions o{n, 0.0f, -20.0f, 9};
    const RoomScene scene = testing::make_room_scene(o);
    const auto ends = segment(scene, 1365);
    const CutCheck c = check_cuts(scene, ends);
    EXPECT_EQ(c.clipped + c.unfinished, 0u) << describe(o) << ":" << c.why;
    EXPECT_LE(c.merged, 1u) << describe(o) << ":" << c.why;
    EXPECT_LE(c.empty, 1u) << describe(o) << ":" << c.why;
  }
}

// Noise switched on mid-stream, in the pause between the second and third phrase or during the
// first phrase, makes no segment of its own and clips nothing. (With the hum coming on during
// the first phrase, the following 0.5 s pause keeps 21 frames clear of the hall's reverberation,
// one short of ending the utterance: a merge is allowed.)
TEST(SileroVad, NoiseStartingMidStreamMakesNoSegment) {
  for (Noise n : {Noise::white, Noise::pink, Noise::brown, Noise::mains}) {
    for (double from : {6.2, 2.0}) {
      const testing::RoomOptions o{n, 10.0f, -20.0f, 13, from};
      const RoomScene scene = testing::make_room_scene(o);
      const CutCheck c = check_cuts(scene, segment(scene, 1486));
      EXPECT_EQ(c.clipped + c.empty + c.unfinished, 0u) << describe(o) << ":" << c.why;
      EXPECT_LE(c.merged, 1u) << describe(o) << ":" << c.why;
    }
  }
}

// 30 s of noise alone, or of silence, or silence that turns into noise: no segment at all, not
// even from the flush at the end.
TEST(SileroVad, NoiseAloneMakesNoSegment) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
  };
  std::vector<Case> cases;
  constexpr std::size_t kLength = 30 * testing::kRate;
  for (Noise n : {Noise::white, Noise::pink, Noise::brown, Noise::mains})
    cases.push_back({noise_name(n), testing::make_noise_only(n, -25.0f, kLength, 17)});
  cases.push_back({"loud pink", testing::make_noise_only(Noise::pink, -15.0f, kLength, 17)});
  cases.push_back({"digital silence", std::vector<std::int16_t>(kLength, 0)});
  cases.push_back({"faint white", testing::make_noise_only(Noise::white, -70.0f, kLength, 18)});
  {
    auto audio = std::vector<std::int16_t>(10 * testing::kRate, 0);
    const auto noise = testing::make_noise_only(Noise::pink, -25.0f, 20 * testing::kRate, 19);
    audio.insert(audio.end(), noise.begin(), noise.end());
    cases.push_back({"silence, then pink", std::move(audio)});
  }
  for (const auto& c : cases) {
    audio::SpeechSegmenter segmenter(silero());
    const auto ends = testing::segment_ends(segmenter, c.audio, 4096);
    EXPECT_TRUE(ends.empty()) << c.name << ": " << ends.size() << " segments";
  }
}

// The live chunk sizes cut exactly where the whole recording fed at once does.
TEST(SileroVad, LiveChunksCutAsTheWholeFile) {
  for (Noise n : {Noise::none, Noise::pink}) {
    const RoomScene scene = testing::make_room_scene({n, 10.0f, -20.0f, 21});
    const auto whole = segment(scene, scene.samples.size());
    ASSERT_EQ(whole.size(), 4u) << noise_name(n);
    for (std::size_t chunk : {1365u, 1486u, 4096u})
      EXPECT_EQ(segment(scene, chunk), whole) << noise_name(n) << ", chunks of " << chunk;
  }
}

TEST(SileroVad, FrameAccuracyOnRoomSpeech) {
  struct Case {
    Noise noise;
    double least;
  } cases[] = {{Noise::none, 0.95},
               {Noise::white, 0.9},
               {Noise::pink, 0.9},
               {Noise::brown, 0.9},
               {Noise::mains, 0.9}};
  for (const auto& c : cases) {
    const RoomScene scene = testing::make_room_scene({c.noise, 10.0f, -20.0f, 23});
    const testing::Scene frames{scene.samples, scene.speech, scene.phrases.size()};
    auto d = silero();
    EXPECT_GE(testing::frame_accuracy(*d, frames).overall, c.least) << noise_name(c.noise);
  }
}

// Once a phrase's sound has ended and a frame has scored silence, speech does not come back in
// the 22 frames that decide the utterance's end: each comeback restarts that count, so the
// transcript comes later by as much. The two window streams' states lag the sound by different
// amounts, and the lagging one would read its next silent window as speech once more. Dry and
// hall phrases in five noises, 90 phrase ends.
TEST(SileroVad, SpeechDoesNotComeBackOnceTheSoundHasEnded) {
  std::size_t ends_seen = 0, comebacks = 0;
  std::string where;
  auto check = [&](const std::vector<std::int16_t>& samples, const std::vector<std::size_t>& ends,
                   const std::string& name) {
    auto d = silero();
    std::vector<bool> speech;
    for (std::size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples)
      speech.push_back(d->speech_probability(Frame(samples.data() + at, kFrameSamples)) >
                       audio::kSpeechThreshold);
    for (std::size_t end : ends) {
      ++ends_seen;
      const std::size_t last = end / kFrameSamples;  // the frame with the last sound
      for (std::size_t f = last + 2; f < std::min(speech.size(), last + 22); ++f) {
        if (speech[f] && !speech[f - 1]) {
          ++comebacks;
          where += " " + name + " after sample " + std::to_string(end) + ";";
          break;
        }
      }
    }
  };
  for (Noise n : {Noise::none, Noise::white, Noise::pink, Noise::brown, Noise::mains}) {
    for (float snr : {20.0f, 10.0f}) {
      const std::string name = std::string(noise_name(n)) + " at " + std::to_string(static_cast<int>(snr)) + " dB";
      const testing::Scene dry = testing::make_scene({n, snr, -20.0f, 27});
      std::vector<std::size_t> ends;
      for (std::size_t f = 1; f < dry.speech.size(); ++f)
        if (dry.speech[f - 1] && !dry.speech[f]) ends.push_back(f * kFrameSamples);
      check(dry.samples, ends, "dry, " + name);
      const RoomScene hall = testing::make_room_scene({n, snr, -20.0f, 7});
      ends.clear();
      for (auto [from, to] : hall.phrases) ends.push_back(to);
      check(hall.samples, ends, "hall, " + name);
    }
  }
  EXPECT_EQ(ends_seen, 90u);
  EXPECT_LE(comebacks, 2u) << where;
}

// Detectors share the session but not their state: two of them on different threads score the
// same audio exactly as one alone does, and a detector's history is its own.
TEST(SileroVad, DetectorsKeepTheirOwnState) {
  const RoomScene scene = testing::make_room_scene({Noise::white, 10.0f, -20.0f, 25});
  const std::size_t frames = scene.samples.size() / kFrameSamples;
  auto run = [&](std::vector<float>& out) {
    auto d = silero();
    for (std::size_t f = 0; f < frames; ++f) {
      const float p =
          d->speech_probability(Frame(scene.samples.data() + f * kFrameSamples, kFrameSamples));
      out.push_back(p);
    }
  };
  std::vector<float> alone, a, b;
  run(alone);
  std::thread ta([&] { run(a); });
  std::thread tb([&] { run(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
  for (float p : alone) {
    ASSERT_GE(p, 0.0f);
    ASSERT_LE(p, 1.0f);
  }
  // A detector that heard speech before scores the following frames differently.
  auto fresh = silero();
  auto primed = silero();
  const std::size_t from = scene.phrases[1].first / kFrameSamples;
  for (std::size_t f = 0; f < from; ++f)
    primed->speech_probability(Frame(scene.samples.data() + f * kFrameSamples, kFrameSamples));
  bool differs = false;
  for (std::size_t f = from; f < from + 20; ++f) {
    const Frame frame(scene.samples.data() + f * kFrameSamples, kFrameSamples);
    differs |= fresh->speech_probability(frame) != primed->speech_probability(frame);
  }
  EXPECT_TRUE(differs);
}

struct DefaultCase {
  const char* name;
  const char* ort_path;  // null: unset
  const char* choice;    // VODI_ZOZED_VAD, null: unset
  bool silero;
  int warnings;
};

// Runs in a child process; the exit code says what went wrong.
[[noreturn]] void check_default_detector(const DefaultCase& c) {
  if (c.ort_path)
    ::setenv("ORT_DYLIB_PATH", c.ort_path, 1);
  else
    ::unsetenv("ORT_DYLIB_PATH");
  if (c.choice)
    ::setenv("VODI_ZOZED_VAD", c.choice, 1);
  else
    ::unsetenv("VODI_ZOZED_VAD");
  vavodez_evur::log::CaptureLog log;
  auto count_warnings = [&] {
    int n = 0;
    for (const auto& e : log.events()) {
      if (e.level != vavodez_evur::log::Level::warn) continue;
      ++n;
      if (e.target != "vodi_zozed::vad" ||
          e.message.find("using the spectral voice detector") == std::string::npos)
        std::_Exit(3);
    }
    return n;
  };
  auto first = make_default_detector();
  auto second = make_default_detector();
  const bool is_silero = dynamic_cast<SileroVad*>(first.get()) != nullptr &&
                         dynamic_cast<SileroVad*>(second.get()) != nullptr;
  const bool is_spectral = dynamic_cast<SpectralVad*>(first.get()) != nullptr &&
                           dynamic_cast<SpectralVad*>(second.get()) != nullptr;
  if (c.silero ? !is_silero : !is_spectral) std::_Exit(2);
  if (count_warnings() != c.warnings) std::_Exit(4);
  // Segmenters built the way the live session builds them (two of them) cut the utterances, and
  // say nothing more.
  const testing::Scene scene = testing::make_scene({Noise::white, 20.0f, -20.0f, 27});
  audio::SpeechSegmenter recording;
  audio::SpeechSegmenter listening;
  if (testing::segment_ends(recording, scene.samples, 4096).size() != scene.utterances)
    std::_Exit(5);
  if (testing::segment_ends(listening, scene.samples, 1365).size() != scene.utterances)
    std::_Exit(6);
  std::_Exit(count_warnings() == c.warnings ? 0 : 7);
}

// The default detector is the model's; ONNX Runtime missing falls back to the spectral detector
// with one warning for the process, and segmenters still cut speech; VODI_ZOZED_VAD=spectral
// chooses it without a warning. Each case runs in a child of its own: the session's outcome is
// settled once per process.
TEST(DefaultDetector, ModelOrSpectralFallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DefaultCase cases[] = {
      {"default", ZUVO_ORT_LIBRARY, nullptr, true, 0},
      {"runtime missing", "/nonexistent/libonnxruntime.so", nullptr, false, 1},
      {"not a runtime", "libz.so.1", nullptr, false, 1},
      {"spectral chosen", nullptr, "spectral", false, 0},
      {"spectral chosen, runtime missing", "/nonexistent/libonnxruntime.so", "spectral", false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(check_default_detector(c), ::testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
}  // namespace vodi_zozed::vad
