/*
 * Tests LocalTranscriber, which recognises WAV bytes with a whisper.cpp model found under a models
 * directory when VODI_ZOZED_STT_LOCAL enables it, and hands the same bytes to a cloud callback
 * when local recognition is off, the model cannot be loaded, the audio cannot be converted,
 * recognition fails or it yields no usable text. Fixture models under VODI_ZOZED_WHISPER_FIXTURES
 * answer in fixed ways, and FakeCloud records each cloud call. Other tests cover
 * recognition_samples, which turns decoded WAV samples into 16 kHz mono floats, loading each model
 * path once for all transcribers, concurrent use, reuse of decoding states, and refusal of model
 * files cut short.
 */
#include "vodi_zozed/local_transcriber.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "speech_fixture.hpp"
#include "vavodez_evur/log_capture.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/models.hpp"
#include "wav_builder.hpp"
#include "zuvo_test/env.hpp"
#include "zuvo_test/temp_dir.hpp"
#include "zuvo_test/wait.hpp"

namespace vodi_zozed::local_transcriber {
namespace {

namespace fs = std::filesystem;
using vavodez_evur::log::CaptureLog;
using vavodez_evur::log::Level;

// Directory set at build time; each subdirectory holds a model file whose behaviour the comments
// on the constants give.
const fs::path kFixtures = VODI_ZOZED_WHISPER_FIXTURES;
const fs::path kNoiseModel = kFixtures / "noise";      // random weights: some text
const fs::path kSilentModel = kFixtures / "silent";    // always no text
const fs::path kWordModel = kFixtures / "word";        // always "mmb" between Unicode spaces
const fs::path kGarbledModel = kFixtures / "garbled";  // that word as invalid UTF-8

// Spaces on both ends show that cloud text is passed on untrimmed, unlike local text.
constexpr const char* kCloudText = " cloud text ";
constexpr const char* kFallbackWarning = "Local transcription failed, falling back to cloud: ";

using zuvo_test::ScopedEnv;

// Records every cloud call and answers with a fixed result.
struct FakeCloud {
  // Guards received, since transcribers may call the cloud from several threads at once.
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> received;
  // What every call returns; a test may set an error instead.
  TranscribeResult answer = std::string(kCloudText);

  // The callback captures this, so the FakeCloud must outlive every transcriber holding it.
  CloudTranscribe fn() {
    return [this](std::span<const std::uint8_t> wav) {
      std::lock_guard lk(mu);
      received.emplace_back(wav.begin(), wav.end());
      return answer;
    };
  }
  std::size_t calls() {
    std::lock_guard lk(mu);
    return received.size();
  }
};

using zuvo_test::TempDir;

// A 440 Hz sine of amplitude 8000 as 16-bit mono; rate * seconds is truncated, so tone_wav(16000,
// 0.5) holds 8000 samples and tone_wav(44100) holds 44100.
std::vector<std::uint8_t> tone_wav(std::uint32_t rate = 16000, double seconds = 1.0) {
  std::vector<std::uint8_t> data;
  const auto n = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = 8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate);
    testing::put_le(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
  }
  return testing::make_wav({1, 1, rate, 16}, data);
}

// Only warn-level events of the transcriber's own target count, not library or info lines.
std::vector<std::string> warnings(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (e.level == Level::warn && e.target == "vodi_zozed::local_transcriber")
      out.push_back(e.message);
  return out;
}

// Unset values and values that are not valid UTF-8 (byte 0xFF never occurs in UTF-8) fall back to
// the default directory, while an empty value is kept as an empty path.
TEST(ModelsDir, EnvironmentOrDefault) {
  {
    ScopedEnv env("VODI_ZOZED_MODELS_DIR", std::nullopt);
    EXPECT_EQ(models_dir(), fs::path("/data/models/whisper"));
  }
  {
    ScopedEnv env("VODI_ZOZED_MODELS_DIR", "/srv/whisper");
    EXPECT_EQ(models_dir(), fs::path("/srv/whisper"));
  }
  {
    ScopedEnv env("VODI_ZOZED_MODELS_DIR", "");
    EXPECT_EQ(models_dir(), fs::path(""));
  }
  {
    ScopedEnv env("VODI_ZOZED_MODELS_DIR", std::string("/srv/\xff"));
    EXPECT_EQ(models_dir(), fs::path("/data/models/whisper"));
  }
}

// An empty directory leaves the bare file name; a trailing slash is not doubled.
TEST(ModelPath, JoinsTheFileName) {
  EXPECT_EQ(model_path(""), fs::path("ggml-tiny.en.bin"));
  EXPECT_EQ(model_path("/data/models/whisper"), fs::path("/data/models/whisper/ggml-tiny.en.bin"));
  EXPECT_EQ(model_path("/data/models/whisper/"), fs::path("/data/models/whisper/ggml-tiny.en.bin"));
  EXPECT_EQ(model_path("models"), fs::path("models/ggml-tiny.en.bin"));
}

// Only the exact strings true and 1 enable local recognition; construction logs one line either
// way, and the cloud is called only when local recognition is off.
TEST(LocalTranscriber, SwitchIsExactlyTrueOrOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},     {"0", false},   {"yes", false},
               {"TRUE", false},       {"True", false}, {"true", true}, {"1", true}};
  for (const auto& c : cases) {
    ScopedEnv env("VODI_ZOZED_STT_LOCAL", c.value);
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t(kWordModel, cloud.fn());
    const auto messages = log.messages("vodi_zozed::local_transcriber");
    ASSERT_EQ(messages.size(), 1u) << c.value.value_or("<unset>");
    if (c.on) {
      EXPECT_EQ(messages[0],
                "Local Whisper STT initialized from " + (kWordModel / "ggml-tiny.en.bin").string());
    } else {
      EXPECT_EQ(messages[0], "Local STT disabled (set VODI_ZOZED_STT_LOCAL=true to enable)");
    }
    // The word model always answers, so the cloud count shows which path ran.
    const auto text = t.transcribe(tone_wav());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(cloud.calls(), c.on ? 0u : 1u) << c.value.value_or("<unset>");
  }
}

// Without a cloud callback the transcriber makes its own after announcing the model, so that
// announcement comes first and the cloud transcriber's line last.
TEST(LocalTranscriber, BuildsTheCloudTranscriberAfterItsOwnLines) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  CaptureLog log;
  LocalTranscriber t(kNoiseModel);
  const auto messages = log.messages("vodi_zozed");
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(),
            "Local Whisper STT initialized from " + (kNoiseModel / "ggml-tiny.en.bin").string());
  EXPECT_EQ(messages.back(), "Initializing AI transcriber...");
}

// A missing file, a dangling link and a file that is no model each log one line at construction; a
// link to a real model is followed and loads.
TEST(LocalTranscriber, ModelProblemsMeanCloudOnly) {
  TempDir dir;
  const fs::path garbage = dir.path / "garbage";
  fs::create_directories(garbage);
  std::ofstream(garbage / "ggml-tiny.en.bin") << "this is not a whisper model";
  const fs::path dangling = dir.path / "dangling";
  fs::create_directories(dangling);
  fs::create_symlink(dir.path / "nowhere.bin", dangling / "ggml-tiny.en.bin");
  const fs::path linked = dir.path / "linked";
  fs::create_directories(linked);
  fs::create_symlink(kSilentModel / "ggml-tiny.en.bin", linked / "ggml-tiny.en.bin");

  struct Case {
    fs::path dir;
    std::string construction_line;
  } cases[] = {
      {dir.path / "missing", "Whisper model not found at " +
                                 (dir.path / "missing/ggml-tiny.en.bin").string() +
                                 ". Using cloud fallback."},
      {dangling, "Whisper model not found at " + (dangling / "ggml-tiny.en.bin").string() +
                     ". Using cloud fallback."},
      {garbage,
       "Failed to load Whisper model: Failed to create a new whisper context.. Using cloud "
       "fallback."},
      {linked, "Local Whisper STT initialized from " + (linked / "ggml-tiny.en.bin").string()},
  };
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "true");
  for (const auto& c : cases) {
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t(c.dir, cloud.fn());
    // Construction logs exactly this one line under vodi_zozed.
    EXPECT_EQ(log.messages("vodi_zozed"), std::vector<std::string>{c.construction_line});
    log.clear();
    // Without a model every call goes to the cloud, and no fallback warning is logged; the
    // linked silent model hears nothing and asks the cloud too.
    const auto wav = tone_wav();
    const auto text = t.transcribe(wav);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text.value(), kCloudText);
    ASSERT_EQ(cloud.calls(), 1u);
    EXPECT_EQ(cloud.received[0], wav);
    EXPECT_TRUE(warnings(log).empty()) << c.dir;
  }
}

// An empty models directory makes the model path the bare file name, looked up in the working
// directory at construction.
TEST(LocalTranscriber, EmptyModelsDirMeansTheWorkingDirectory) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  TempDir dir;
  const fs::path before = fs::current_path();
  // Changes the process's working directory; it is set back at the end.
  fs::current_path(dir.path);
  {
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t("", cloud.fn());
    EXPECT_EQ(log.messages("vodi_zozed"),
              std::vector<std::string>{
                  "Whisper model not found at ggml-tiny.en.bin. Using cloud fallback."});
  }
  fs::copy_file(kWordModel / "ggml-tiny.en.bin", dir.path / "ggml-tiny.en.bin");
  {
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t("", cloud.fn());
    EXPECT_EQ(log.messages("vodi_zozed"),
              std::vector<std::string>{"Local Whisper STT initialized from ggml-tiny.en.bin"});
    EXPECT_TRUE(t.transcribe(tone_wav()).has_value());
    EXPECT_EQ(cloud.calls(), 0u);
  }
  fs::current_path(before);
}

TEST(LocalTranscriber, LocalTextIsTrimmedAndAnswersAlone) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kWordModel, cloud.fn());
  CaptureLog log;
  const auto text = t.transcribe(tone_wav());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), "mmb");  // "\u2003mmb\u3000" from whisper.cpp, trimmed
  EXPECT_EQ(cloud.calls(), 0u);
  EXPECT_TRUE(warnings(log).empty());
}

// Whatever the noise model says, the run is not a failure; the cloud is called exactly when the
// returned text is the cloud's.
TEST(LocalTranscriber, RandomModelRunsOnSpeech) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kNoiseModel, cloud.fn());
  const auto scene = testing::make_scene({testing::Noise::white, 20.0f, -20.0f, 9});
  CaptureLog log;
  // The first three seconds of the scene's 16 kHz samples, wrapped as a WAV.
  const auto wav = audio::segment_to_wav_16k(std::span(scene.samples).first(3 * 16000));
  const auto text = t.transcribe(wav);
  ASSERT_TRUE(text.has_value());
  // Whatever the noise model hears: the run itself succeeded.
  EXPECT_TRUE(warnings(log).empty());
  EXPECT_EQ(cloud.calls(), text.value() == kCloudText ? 1u : 0u);
}

// Hearing nothing is not a failure: the same bytes go to the cloud and nothing is logged under the
// transcriber's target.
TEST(LocalTranscriber, SilenceAsksTheCloudWithoutWarning) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kSilentModel, cloud.fn());
  CaptureLog log;
  const auto wav = audio::segment_to_wav_16k(std::vector<std::int16_t>(16000, 0));
  const auto text = t.transcribe(wav);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), kCloudText);  // passed on untrimmed
  ASSERT_EQ(cloud.calls(), 1u);
  EXPECT_EQ(cloud.received[0], wav);
  EXPECT_TRUE(log.messages("vodi_zozed::local_transcriber").empty());
}

// Local text that is not valid UTF-8 is treated like no text, quietly.
TEST(LocalTranscriber, TextThatIsNotUtf8IsSkipped) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kGarbledModel, cloud.fn());
  CaptureLog log;
  const auto text = t.transcribe(tone_wav());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), kCloudText);
  EXPECT_EQ(cloud.calls(), 1u);
  EXPECT_TRUE(warnings(log).empty());
}

// Decoding, conversion and inference failures each log one warning naming the local error, send
// the exact input bytes to the cloud, and return its result unchanged; here the cloud fails too,
// so its error must pass through.
TEST(LocalTranscriber, LocalFailuresFallBackWithTheSameBytes) {
  std::vector<std::uint8_t> floats;
  for (int i = 0; i < 1600; ++i) testing::put_le(floats, 0x3E800000u, 4);  // 0.25f
  std::vector<std::uint8_t> three_bytes(3 * 1600, 0x10);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"not a WAV file", {'h', 'e', 'l', 'l', 'o'}, "WAV decode error: no RIFF tag found"},
      {"no WAVE tag",
       {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '},
       "WAV decode error: no WAVE tag found"},
      {"float samples", testing::make_wav({3, 1, 16000, 32}, floats),
       "Whisper inference error: Input sample buffer was empty."},
      {"8-bit", testing::make_wav({1, 1, 16000, 8}, std::vector<std::uint8_t>(1600, 0x80)),
       "Unsupported bits_per_sample: 8"},
      {"24-bit", testing::make_wav({1, 1, 16000, 24}, three_bytes),
       "Unsupported bits_per_sample: 24"},
      {"no samples", audio::segment_to_wav_16k({}),
       "Whisper inference error: Input sample buffer was empty."},
  };
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  cloud.answer = vavodez_evur::unexpected(std::string("Transcription failed: no key"));
  LocalTranscriber t(kWordModel, cloud.fn());
  for (const auto& c : cases) {
    CaptureLog log;
    // The same cloud serves all cases, so counts are compared by difference.
    const std::size_t before = cloud.calls();
    const auto text = t.transcribe(c.bytes);
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_EQ(text.error(), "Transcription failed: no key") << c.name;  // the cloud's, unchanged
    ASSERT_EQ(cloud.calls(), before + 1) << c.name;
    EXPECT_EQ(cloud.received.back(), c.bytes) << c.name;
    EXPECT_EQ(warnings(log), std::vector<std::string>{kFallbackWarning + c.error}) << c.name;
  }
}

// Power of `freq` in the samples (Goertzel), per sample.
double power_at(const std::vector<float>& x, double freq, double rate) {
  const double w = 2.0 * std::numbers::pi * freq / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    // Goertzel recurrence s0 = x + 2cos(w)·s1 − s2; after the last sample the expression below is
    // the squared magnitude at freq, divided by N² so inputs of any length compare.
    const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / (x.size() * x.size());
}

// A sine of amplitude A has rms A/√2, which the expected values below use.
double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / x.size());
}

// Interleaved 16-bit frames: channel c of frame i is f(c, t) at t = i / rate.
audio::WavFile pcm16(std::uint32_t rate, std::uint16_t channels, double seconds,
                     double (*f)(int channel, double t)) {
  audio::WavFile w;
  w.channels = channels;
  w.sample_rate = rate;
  w.bits_per_sample = 16;
  const auto frames = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      w.samples.push_back(static_cast<std::int32_t>(std::lround(f(c, double(i) / rate))));
  return w;
}

double tone_440(int, double t) { return 8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t); }
double tone_left(int c, double t) { return c == 0 ? tone_440(c, t) : 0.0; }
// tone_opposed puts the negated tone on every channel after the first, so a two-channel average
// cancels.
double tone_opposed(int c, double t) { return c == 0 ? tone_440(c, t) : -tone_440(c, t); }

// Whatever the file's rate and channels, whisper.cpp gets one second of 16 kHz mono holding
// the same 440 Hz tone: not the samples as they are (which at 16 kHz would sound at
// 440 * rate / 16000 Hz), and with the channels averaged.
TEST(RecognitionSamples, ConvertsToSixteenKilohertzMono) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double (*signal)(int, double);
    double rms;  // of the result
  } cases[] = {
      {16000, 1, tone_440, 8000 / 32768.0 / std::sqrt(2.0)},
      {44100, 1, tone_440, 8000 / 32768.0 / std::sqrt(2.0)},
      {8000, 1, tone_440, 8000 / 32768.0 / std::sqrt(2.0)},
      {48000, 2, tone_left, 4000 / 32768.0 / std::sqrt(2.0)},
      {22050, 2, tone_opposed, 0.0},
      {16000, 6, tone_left, 8000 / 6.0 / 32768.0 / std::sqrt(2.0)},
  };
  // Expected rms is amplitude / 32768 / √2: mono keeps 8000; stereo with one silent channel
  // averages to 4000; six channels with one active give 8000/6; opposed channels give 0.
  for (const auto& c : cases) {
    const auto file = pcm16(c.rate, c.channels, 1.0, c.signal);
    auto out = recognition_samples(file);
    ASSERT_TRUE(out) << c.rate << " Hz: " << out.error();
    // One second at any rate becomes about 16000 samples; ±2 allows for the resampler's ends.
    EXPECT_NEAR(static_cast<double>(out->size()), 16000.0, 2.0) << c.rate << " Hz";
    // The middle of the result, away from the resampler's edges.
    const std::vector<float> mid(out->begin() + 1000, out->end() - 1000);
    // Tolerance is 1% of the tone's amplitude in full-scale units.
    EXPECT_NEAR(rms(mid), c.rms, 0.01 * 8000 / 32768.0) << c.rate << " Hz, " << c.channels;
    if (c.rms > 0 && c.rate != 16000) {
      // Unconverted samples would put the tone at 440·rate/16000 Hz, such as 1212.75 Hz for 44100
      // or 220 Hz for 8000; requiring 1000 times more power at 440 Hz rules that out. Silence and
      // 16 kHz, where both frequencies coincide, are skipped.
      const double unconverted = 440.0 * c.rate / 16000.0;
      EXPECT_GT(power_at(mid, 440.0, 16000), 1000 * power_at(mid, unconverted, 16000)) << c.rate;
    }
  }
  // At 16 kHz mono the samples are only scaled.
  audio::WavFile exact;
  exact.channels = 1;
  exact.sample_rate = 16000;
  exact.bits_per_sample = 16;
  exact.samples = {-32768, -1, 0, 1, 16384, 32767};
  // 16-bit values are divided by 32768: -32768 maps to exactly -1 and 32767 to just below 1.
  EXPECT_EQ(*recognition_samples(exact),
            (std::vector<float>{-1.0f, -1 / 32768.0f, 0.0f, 1 / 32768.0f, 0.5f, 32767 / 32768.0f}));
  // 32-bit values are divided by 2^31: INT32_MIN gives -1 and 1<<30 gives 0.5.
  exact.bits_per_sample = 32;
  exact.samples = {INT32_MIN, 1 << 30};
  EXPECT_EQ(*recognition_samples(exact), (std::vector<float>{-1.0f, 0.5f}));
}

// 8- and 24-bit samples and rates outside the supported range are refused with a message naming
// the value.
TEST(RecognitionSamples, RefusesWhatItCannotConvert) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t bits;
    std::string error;
  } cases[] = {
      {16000, 8, "Unsupported bits_per_sample: 8"},
      {16000, 24, "Unsupported bits_per_sample: 24"},
      {7999, 16, "Unsupported sample_rate: 7999"},
      {0, 16, "Unsupported sample_rate: 0"},
      {384001, 16, "Unsupported sample_rate: 384001"},
  };
  for (const auto& c : cases) {
    audio::WavFile w;
    w.channels = 1;
    w.sample_rate = c.rate;
    w.bits_per_sample = c.bits;
    w.samples.assign(1600, 100);
    auto out = recognition_samples(w);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
  audio::WavFile edge;
  edge.channels = 1;
  edge.bits_per_sample = 16;
  edge.samples.assign(8000, 100);
  // Both bounds themselves are accepted, so the range includes them.
  for (std::uint32_t rate : {kLowestSampleRate, kHighestSampleRate}) {
    edge.sample_rate = rate;
    EXPECT_TRUE(recognition_samples(edge)) << rate;
  }
}

TEST(LocalTranscriber, OtherRatesAndChannelsAreConvertedAndRecognised) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kWordModel, cloud.fn());
  std::vector<std::uint8_t> stereo;
  // Each 32-bit value i*7 written low byte first is one stereo frame: its low 16 bits the left
  // sample, its high 16 bits the right.
  for (int i = 0; i < 16000; ++i) testing::put_le(stereo, static_cast<std::uint32_t>(i * 7), 4);
  std::vector<std::uint8_t> wide;
  // i sits in the top 16 bits of each 32-bit mono sample.
  for (int i = 0; i < 16000; ++i) testing::put_le(wide, static_cast<std::uint32_t>(i) << 16, 4);
  const std::vector<std::uint8_t> files[] = {tone_wav(44100), tone_wav(8000),
                                             testing::make_wav({1, 2, 48000, 16}, stereo),
                                             testing::make_wav({1, 1, 16000, 32}, wide)};
  for (const auto& wav : files) {
    CaptureLog log;
    const auto text = t.transcribe(wav);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text.value(), "mmb");
    // front() is evaluated only on failure, when there is a warning to show.
    EXPECT_TRUE(warnings(log).empty()) << warnings(log).front();
  }
  EXPECT_EQ(cloud.calls(), 0u);

  // A rate it does not convert goes to the cloud with the same bytes.
  CaptureLog log;
  // 4000 Hz lies below the accepted range, since 7999 is refused above.
  const auto slow = tone_wav(4000);
  EXPECT_EQ(t.transcribe(slow).value(), kCloudText);
  ASSERT_EQ(cloud.calls(), 1u);
  EXPECT_EQ(cloud.received[0], slow);
  EXPECT_EQ(warnings(log), std::vector<std::string>{kFallbackWarning +
                                                    std::string("Unsupported sample_rate: 4000")});
}

// A copy of the word model under a path no other test uses, so its first load is this test's.
fs::path fresh_model_dir(const TempDir& dir, const std::string& name) {
  const fs::path d = dir.path / name;
  fs::create_directories(d);
  fs::copy_file(kWordModel / kModelFileName, d / kModelFileName);
  return d;
}

// Counts whisper.cpp's own lines announcing a load of this exact model file, so each counted line
// is one real load.
std::size_t loads_of(const CaptureLog& log, const fs::path& models) {
  std::size_t n = 0;
  const std::string path = (models / kModelFileName).string();
  for (const auto& e : log.events())
    if (e.target == "whisper_cpp" &&
        e.message.find("loading model from '" + path + "'") != std::string::npos)
      ++n;
  return n;
}

// Transcribers built for one model at the same time share one load; later ones load nothing,
// and each still announces its model and recognises on its own.
TEST(LocalTranscriber, OneModelPathLoadsOncePerProcess) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  TempDir dir;
  const fs::path models = fresh_model_dir(dir, "shared");
  CaptureLog log;
  FakeCloud cloud;
  // Four transcribers for the same path, built from four threads at once.
  std::vector<std::unique_ptr<LocalTranscriber>> built(4);
  {
    std::vector<std::thread> threads;
    for (auto& slot : built)
      threads.emplace_back([&] { slot = std::make_unique<LocalTranscriber>(models, cloud.fn()); });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(loads_of(log, models), 1u);
  built.clear();  // the model stays loaded without any transcriber
  LocalTranscriber later(models, cloud.fn());
  EXPECT_EQ(loads_of(log, models), 1u);
  std::size_t announced = 0;
  for (const auto& m : log.messages("vodi_zozed::local_transcriber"))
    if (m == "Local Whisper STT initialized from " + (models / kModelFileName).string())
      ++announced;
  // Four concurrent transcribers plus later make five announcements for one load.
  EXPECT_EQ(announced, 5u);
  EXPECT_EQ(later.transcribe(tone_wav()).value(), "mmb");
  EXPECT_EQ(cloud.calls(), 0u);

  // Another path is another model.
  const fs::path other = fresh_model_dir(dir, "other");
  LocalTranscriber second(other, cloud.fn());
  // A different path loads again even with identical contents.
  EXPECT_EQ(loads_of(log, other), 1u);
}

// The cloud path takes no lock of the transcriber's: four calls meet inside the cloud at
// once, both with local recognition off and after a local failure.
TEST(LocalTranscriber, CloudCallsRunSideBySide) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int met = 0;
    // Each call enters, wakes the others and waits up to kHangCeiling for expected calls to be
    // inside together; met counts the calls that saw them all. Calls run one at a time would each
    // time out alone, leaving met below 4.
    CloudTranscribe fn(int expected) {
      return [this, expected](std::span<const std::uint8_t>) -> TranscribeResult {
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        if (cv.wait_for(lk, zuvo_test::kHangCeiling, [&] { return inside >= expected; })) ++met;
        return std::string("ok");
      };
    }
  };
  // With 0 the bytes go straight to the cloud; with 1 the single byte x is no WAV, so local
  // decoding fails first.
  for (const char* local : {"0", "1"}) {
    ScopedEnv env("VODI_ZOZED_STT_LOCAL", local);
    Meeting meeting;
    LocalTranscriber t(kWordModel, meeting.fn(4));
    const std::vector<std::uint8_t> not_wav = {'x'};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)t.transcribe(not_wav); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(meeting.met, 4) << "VODI_ZOZED_STT_LOCAL=" << local;
  }
}

// Four threads with two half-second recognitions each: all eight give the word model's text and
// none reach the cloud.
TEST(LocalTranscriber, ConcurrentLocalRunsAllSucceed) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  FakeCloud cloud;
  LocalTranscriber t(kWordModel, cloud.fn());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        const auto text = t.transcribe(tone_wav(16000, 0.5));
        if (text && text.value() == "mmb") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(cloud.calls(), 0u);
}

// Inputs on which the noise model answers differently, some after decoding fallbacks.
std::vector<std::vector<std::uint8_t>> noise_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  // Seeds 21 to 26 give six inputs of two seconds each.
  for (std::uint32_t seed = 21; seed < 27; ++seed) {
    const auto scene = testing::make_scene({testing::Noise::white, 10.0f, -20.0f, seed});
    out.push_back(audio::segment_to_wav_16k(std::span(scene.samples).first(2 * 16000)));
  }
  return out;
}

// The prefixes keep an error from ever comparing equal to some text.
std::string shown(const TranscribeResult& r) { return r ? "text " + *r : "error " + r.error(); }

// What a fresh decoding state makes of each input: a model of its own per input, so that no
// state has decoded anything before.
std::vector<std::string> fresh_results(const std::vector<std::vector<std::uint8_t>>& inputs,
                                       const TempDir& dir, FakeCloud& cloud) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Each input gets its own path and so its own model load, whose decoding states are new.
    const fs::path d = dir.path / ("fresh" + std::to_string(i));
    fs::create_directories(d);
    fs::copy_file(kNoiseModel / kModelFileName, d / kModelFileName);
    LocalTranscriber t(d, cloud.fn());
    out.push_back(shown(t.transcribe(inputs[i])));
  }
  return out;
}

// Recognitions reuse the model's decoding states: one that decoded other audio before gives
// the same text as a fresh one, in turn and from several threads at once (a state is never in
// two recognitions at a time).
TEST(LocalTranscriber, KeptStatesDecodeLikeFreshOnes) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  TempDir dir;
  FakeCloud cloud;
  const auto inputs = noise_inputs();
  const auto fresh = fresh_results(inputs, dir, cloud);
  const fs::path shared = dir.path / "shared";
  fs::create_directories(shared);
  fs::copy_file(kNoiseModel / kModelFileName, shared / kModelFileName);
  LocalTranscriber t(shared, cloud.fn());
  // In the second round every kept state has decoded earlier inputs.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < inputs.size(); ++i)
      EXPECT_EQ(shown(t.transcribe(inputs[i])), fresh[i]) << "input " << i << ", round " << round;

  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (std::size_t k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (std::size_t n = 0; n < inputs.size(); ++n) {
        // Thread k starts at input k and wraps round, so threads work on different inputs at once;
        // 4 threads times 6 inputs give the 24 expected matches.
        const std::size_t i = (k + n) % inputs.size();
        if (shown(t.transcribe(inputs[i])) == fresh[i]) ++same;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(same.load(), static_cast<int>(4 * inputs.size()));
}

}  // namespace
}  // namespace vodi_zozed::local_transcriber

namespace vodi_zozed::local_transcriber {

TEST(LocalTranscriberLogging, LibraryLinesGoToTheirOwnTargets) {
  ScopedEnv on("VODI_ZOZED_STT_LOCAL", "1");
  TempDir dir;  // a model of its own: one loaded earlier in the process is not loaded again
  vavodez_evur::log::CaptureLog log;
  FakeCloud cloud;
  LocalTranscriber t(fresh_model_dir(dir, "logging"), cloud.fn());
  // whisper.cpp's own lines reach the log facility, not standard error, under a target that the
  // service's default filter leaves out.
  bool saw_library_line = false;
  for (const auto& e : log.events())
    if (e.target == "whisper_cpp" && e.message.find("loading model") != std::string::npos)
      saw_library_line = true;
  EXPECT_TRUE(saw_library_line);
}

}  // namespace vodi_zozed::local_transcriber

namespace vodi_zozed::local_transcriber {
namespace {

// The whole file as a byte string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A model file cut short loads in whisper.cpp (reading past its end unnoticed, or as an empty
// model when it ends before the first tensor) and then fails or throws in every recognition:
// it is refused at construction, saying where it ends, and every call goes to the cloud.
TEST(LocalTranscriber, ModelFilesThatCannotHoldTheirLayoutAreRefused) {
  const std::string whole = file_bytes(kWordModel / kModelFileName);
  // The word model: 48 header bytes, the filter bank's two sizes and 80 x 201 floats, the
  // vocabulary, then the tensors.
  const std::size_t vocabulary_at = 48 + 8 + 80 * 201 * 4;
  // vocabulary_at is 48 + 8 + 64320 = 64376; the vocabulary starts with a 4-byte count, and each
  // entry is a 4-byte length, read in host byte order, followed by that many bytes, so the loop
  // ends at the first tensor.
  std::size_t tensors_at = vocabulary_at + 4;
  for (std::int32_t i = 0; i < 50256; ++i) {
    std::uint32_t len = 0;
    std::memcpy(&len, whole.data() + tensors_at, 4);
    tensors_at += 4 + len;
  }
  const std::size_t n = whole.size();
  // Each cut is reported with the part it falls in and the bytes that part needs: at vocabulary_at
  // + 2 the 4-byte count needs vocabulary_at + 4; at vocabulary_at + 8 the first entry's length is
  // there but its first byte needs one more; at tensors_at + 7 the record header needs 12 bytes.
  struct Case {
    std::size_t keep;
    std::string reason;
  } cases[] = {
      {0, "Model file cut short: it holds 0 bytes, its header needs 48"},
      {20, "Model file cut short: it holds 20 bytes, its header needs 48"},
      {4096, "Model file cut short: it holds 4096 bytes, its mel filter bank needs " +
                 std::to_string(vocabulary_at)},
      {vocabulary_at + 2, "Model file cut short: it holds " + std::to_string(vocabulary_at + 2) +
                              " bytes, its vocabulary needs " + std::to_string(vocabulary_at + 4)},
      {vocabulary_at + 8, "Model file cut short: it holds " + std::to_string(vocabulary_at + 8) +
                              " bytes, its vocabulary needs " + std::to_string(vocabulary_at + 9)},
      {tensors_at, "Model file cut short: it holds " + std::to_string(tensors_at) +
                       " bytes, its first tensor needs " + std::to_string(tensors_at + 1)},
      {tensors_at + 7, "Model file cut short: it holds " + std::to_string(tensors_at + 7) +
                           " bytes, its tensor record at byte " + std::to_string(tensors_at) +
                           " needs " + std::to_string(tensors_at + 12)},
      {n - 100, "Model file cut short: it holds " + std::to_string(n - 100) +
                    " bytes, its tensor 'decoder.blocks.0.mlp.2.bias' needs " + std::to_string(n)},
  };
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  TempDir dir;
  for (const auto& c : cases) {
    // A directory per length, so each construction loads a path of its own.
    const fs::path models = dir.path / std::to_string(c.keep);
    fs::create_directories(models);
    std::ofstream(models / kModelFileName, std::ios::binary)
        .write(whole.data(), static_cast<std::streamsize>(c.keep));
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t(models, cloud.fn());
    // Refused at construction with one warning; later calls go to the cloud with no further
    // warning.
    EXPECT_EQ(warnings(log), std::vector<std::string>{"Failed to load Whisper model: " + c.reason +
                                                      ". Using cloud fallback."});
    log.clear();
    EXPECT_EQ(t.transcribe(tone_wav()).value(), kCloudText);
    EXPECT_EQ(cloud.calls(), 1u);
    EXPECT_TRUE(warnings(log).empty()) << c.keep;
  }

  // A directory in the model's place, and a tensor record the library would read past its
  // own array.
  const fs::path directory = dir.path / "directory";
  fs::create_directories(directory / kModelFileName);
  // The whole model with the first tensor's dimension count overwritten with 7.
  std::string dims = whole;
  const std::int32_t seven = 7;
  std::memcpy(dims.data() + tensors_at, &seven, 4);
  const fs::path malformed = dir.path / "malformed";
  fs::create_directories(malformed);
  std::ofstream(malformed / kModelFileName, std::ios::binary).write(dims.data(), dims.size());
  for (const auto& [models, reason] :
       {std::pair{directory, (directory / kModelFileName).string() + " is a directory"},
        std::pair{malformed, "Malformed model file: a tensor of 7 dimensions at byte " +
                                 std::to_string(tensors_at + 12)}}) {
    CaptureLog log;
    FakeCloud cloud;
    LocalTranscriber t(models, cloud.fn());
    EXPECT_EQ(warnings(log), std::vector<std::string>{"Failed to load Whisper model: " + reason +
                                                      ". Using cloud fallback."});
  }
}

// whisper.cpp throws std::out_of_range out of whisper_full_with_state when the vocabulary has
// no " " token: each call is a failed local attempt answered by the cloud, and it gives back
// what it held, so recognitions on other models still run (more calls than may run at once).
TEST(LocalTranscriber, ExceptionsThroughTheLibraryFallBackToTheCloud) {
  ScopedEnv env("VODI_ZOZED_STT_LOCAL", "1");
  CaptureLog log;
  FakeCloud cloud;
  LocalTranscriber throwing(kFixtures / "spaceless", cloud.fn());
  const auto wav = tone_wav(16000, 0.5);
  // More calls than recognitions_at_once() allows together: if a thrown call kept what it held,
  // later calls would wait instead of falling back.
  const std::size_t calls = 2 * recognitions_at_once() + 1;
  for (std::size_t i = 0; i < calls; ++i) EXPECT_EQ(throwing.transcribe(wav).value(), kCloudText);
  EXPECT_EQ(cloud.calls(), calls);
  EXPECT_EQ(cloud.received[0], wav);
  // Each call logs the same warning, ending in the exception's message.
  EXPECT_EQ(warnings(log),
            std::vector<std::string>(calls, kFallbackWarning + std::string("map::at")));
  LocalTranscriber word(kWordModel, cloud.fn());
  // A fresh model still recognises after all those failed calls.
  EXPECT_EQ(word.transcribe(wav).value(), "mmb");
}

}  // namespace
}  // namespace vodi_zozed::local_transcriber
