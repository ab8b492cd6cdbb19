#include "vodi_zozed/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vavodez_evur/log_capture.hpp"
#include "wav_builder.hpp"

namespace vodi_zozed::audio {
namespace {

using vavodez_evur::log::CaptureLog;
using vavodez_evur::log::Level;

// Scores a frame by its first sample: value / 1000, so a test writes the score it wants into
// the audio itself; NaN for the marker value -1. Records what it was shown.
class ScriptedDetector : public vad::VoiceDetector {
 public:
  float speech_probability(vad::Frame frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    if (frame[0] == -1) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(frame[0]) / 1000.0f;
  }
  std::vector<std::vector<std::int16_t>> frames;
};

struct Scripted {
  Scripted() {
    auto d = std::make_unique<ScriptedDetector>();
    detector = d.get();
    segmenter = std::make_unique<SpeechSegmenter>(std::move(d));
  }
  ScriptedDetector* detector;
  std::unique_ptr<SpeechSegmenter> segmenter;
};

constexpr std::int16_t kSpeech = 500;  // scores 0.5
constexpr std::int16_t kQuiet = 0;     // scores 0.0

std::vector<std::int16_t> frames_of(std::int16_t value, std::size_t frames) {
  return std::vector<std::int16_t>(frames * kFrameSamples, value);
}

std::vector<std::int16_t> concat(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::uint32_t u32_at(const WavBytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::size_t samples_in(const WavBytes& wav) { return (wav.size() - 44) / 2; }

TEST(SegmentWav, EmptyIsBareHeader) {
  const WavBytes wav = segment_to_wav_16k({});
  const std::uint8_t expected[44] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                     'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                     1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,   2,
                                     0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(std::memcmp(wav.data(), expected, 44), 0);
}

TEST(SegmentWav, SamplesAreLittleEndianAndSizesFilledIn) {
  const std::int16_t samples[] = {-1, 0, 32767, -32768, 0x1234};
  const WavBytes wav = segment_to_wav_16k(samples);
  ASSERT_EQ(wav.size(), 54u);
  EXPECT_EQ(u32_at(wav, 4), 46u);
  EXPECT_EQ(u32_at(wav, 40), 10u);
  const std::uint8_t data[] = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12};
  EXPECT_EQ(std::memcmp(wav.data() + 44, data, sizeof data), 0);
}

TEST(SpeechSegmenter, TwentyTwoSilentFramesEndTheUtterance) {
  {
    Scripted s;
    auto seg = s.segmenter->process(concat({frames_of(kSpeech, 1), frames_of(kQuiet, 22)}));
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(samples_in(*seg), 5888u);
    EXPECT_EQ(s.segmenter->buffered_samples(), 0u);
    EXPECT_FALSE(s.segmenter->in_speech());
  }
  {
    Scripted s;
    EXPECT_FALSE(s.segmenter->process(concat({frames_of(kSpeech, 1), frames_of(kQuiet, 21)})));
    EXPECT_EQ(s.segmenter->buffered_samples(), 5632u);
    EXPECT_TRUE(s.segmenter->in_speech());
    // The 22nd silent frame, in a call of its own, completes the pause.
    auto seg = s.segmenter->process(frames_of(kQuiet, 1));
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(samples_in(*seg), 5888u);
  }
}

TEST(SpeechSegmenter, ThresholdIsStrictlyGreaterAndNanIsSilence) {
  struct Case {
    std::int16_t value;
    bool speech;
  } cases[] = {{200, false}, {201, true}, {-1, false}, {0, false}, {1000, true}};
  for (const auto& c : cases) {
    Scripted s;
    (void)s.segmenter->process(frames_of(c.value, 1));
    EXPECT_EQ(s.segmenter->in_speech(), c.speech) << "value " << c.value;
  }
}

TEST(SpeechSegmenter, PartialFramesWaitForTheirRest) {
  Scripted s;
  std::vector<std::int16_t> ramp(256);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i + 1);
  EXPECT_FALSE(s.segmenter->process(std::span(ramp).first(100)));
  EXPECT_TRUE(s.detector->frames.empty());
  EXPECT_FALSE(s.segmenter->process(std::span(ramp).subspan(100)));
  ASSERT_EQ(s.detector->frames.size(), 1u);
  EXPECT_EQ(s.detector->frames[0], ramp);
}

TEST(SpeechSegmenter, SegmentKeepsHalfASecondAfterSpeechAndTheRestStays) {
  Scripted s;
  CaptureLog log;
  EXPECT_FALSE(s.segmenter->process(frames_of(kSpeech, 63)));  // speech ends at 16,128
  std::vector<std::int16_t> rest(40000 - 16128, kQuiet);
  rest.back() = 7;  // marks the end of the kept samples
  auto seg = s.segmenter->process(rest);
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(samples_in(*seg), 24128u);
  EXPECT_EQ(s.segmenter->buffered_samples(), 15872u);
  EXPECT_TRUE(log.contains("Extracted segment: 24128 samples (1.51s), buffer had 40000 samples"));

  // The kept samples are whole frames already scored: the next call scores only new frames,
  // aligned to the start of the new buffer.
  const std::size_t scored = s.detector->frames.size();
  EXPECT_FALSE(s.segmenter->process(frames_of(kQuiet, 1)));
  ASSERT_EQ(s.detector->frames.size(), scored + 1);
  EXPECT_EQ(s.detector->frames.back(), frames_of(kQuiet, 1));
  auto flushed = s.segmenter->flush();
  ASSERT_TRUE(flushed.has_value());
  ASSERT_EQ(samples_in(*flushed), 15872u + 256u);
  EXPECT_EQ((*flushed)[44 + 2 * 15871], 7);  // the marked sample kept its place
}

TEST(SpeechSegmenter, SegmentStartsAtTheBufferStart) {
  Scripted s;
  const auto audio = concat({frames_of(3, 10), frames_of(kSpeech, 5), frames_of(kQuiet, 22)});
  auto seg = s.segmenter->process(audio);
  ASSERT_TRUE(seg.has_value());
  // Speech ends at 15 frames; 8,000 samples more would pass the buffer's end.
  EXPECT_EQ(*seg, segment_to_wav_16k(audio));
}

TEST(SpeechSegmenter, LogsSpeechStartAndCut) {
  Scripted s;
  CaptureLog log;
  (void)s.segmenter->process(concat(
      {frames_of(kQuiet, 2), frames_of(456, 1), frames_of(kSpeech, 1), frames_of(kQuiet, 22)}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "vodi_zozed::audio");
  EXPECT_EQ(events[0].message, "Speech started at pos 512 (prob=0.46)");
  EXPECT_EQ(events[1].level, Level::info);
  EXPECT_EQ(events[1].message, "Extracted segment: 6656 samples (0.42s), buffer had 6656 samples");
}

TEST(SpeechSegmenter, FullBufferWithoutSpeechIsDropped) {
  Scripted s;
  CaptureLog log;
  const auto chunk = std::vector<std::int16_t>(16000, kQuiet);
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(s.segmenter->process(chunk));
  EXPECT_EQ(s.segmenter->buffered_samples(), 464000u);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_FALSE(s.segmenter->process(chunk));
  EXPECT_EQ(s.segmenter->buffered_samples(), 0u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Buffer full, forcing extraction"});
}

TEST(SpeechSegmenter, UninterruptedSpeechIsCutAtThirtySeconds) {
  Scripted s;
  CaptureLog log;
  const auto chunk = std::vector<std::int16_t>(1000, kSpeech);
  for (int i = 0; i < 479; ++i) ASSERT_FALSE(s.segmenter->process(chunk)) << i;
  auto seg = s.segmenter->process(chunk);
  ASSERT_TRUE(seg.has_value());
  // The last complete frame ends at 479,744; the allowance reaches past the buffer's end.
  EXPECT_EQ(samples_in(*seg), 480000u);
  EXPECT_EQ(s.segmenter->buffered_samples(), 0u);
  EXPECT_TRUE(log.contains("Buffer full, forcing extraction"));
  EXPECT_TRUE(
      log.contains("Extracted segment: 480000 samples (30.00s), buffer had 480000 samples"));
}

TEST(SpeechSegmenter, EmptyCallChangesNothing) {
  Scripted s;
  (void)s.segmenter->process(frames_of(kSpeech, 1));
  const std::size_t scored = s.detector->frames.size();
  EXPECT_FALSE(s.segmenter->process({}));
  EXPECT_EQ(s.detector->frames.size(), scored);
  EXPECT_EQ(s.segmenter->buffered_samples(), 256u);
  EXPECT_TRUE(s.segmenter->in_speech());
}

TEST(SpeechSegmenter, FlushDrainsAtLeastPointThreeSeconds) {
  {
    Scripted s;
    CaptureLog log;
    (void)s.segmenter->process(std::vector<std::int16_t>(4799, kQuiet));
    EXPECT_FALSE(s.segmenter->flush());
    EXPECT_EQ(s.segmenter->buffered_samples(), 0u);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Flushing: buffer=4799 samples, has_speech=false");
    EXPECT_EQ(events[1].level, Level::debug);
    EXPECT_EQ(events[1].message, "Flush: buffer too short (4799 samples), discarding");
  }
  {
    Scripted s;
    CaptureLog log;
    const std::vector<std::int16_t> silence(4800, kQuiet);
    (void)s.segmenter->process(silence);
    auto seg = s.segmenter->flush();
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(*seg, segment_to_wav_16k(silence));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Flushing: buffer=4800 samples, has_speech=false",
                                        "Flush: returning 4800 samples (0.30s)"}));
  }
  {
    Scripted s;
    CaptureLog log;
    (void)s.segmenter->process(frames_of(kSpeech, 20));
    ASSERT_TRUE(s.segmenter->flush().has_value());
    EXPECT_TRUE(log.contains("Flushing: buffer=5120 samples, has_speech=true"));
    EXPECT_FALSE(s.segmenter->in_speech());
    EXPECT_FALSE(s.segmenter->flush());  // already drained
  }
}

TEST(SpeechSegmenter, ResetClearsStateButKeepsTheDetector) {
  Scripted s;
  (void)s.segmenter->process(frames_of(kSpeech, 3));
  s.segmenter->reset();
  EXPECT_EQ(s.segmenter->buffered_samples(), 0u);
  EXPECT_FALSE(s.segmenter->in_speech());
  // The same detector goes on scoring, from the start of the emptied buffer.
  (void)s.segmenter->process(frames_of(kQuiet, 22));
  EXPECT_EQ(s.detector->frames.size(), 25u);
  EXPECT_FALSE(s.segmenter->in_speech());
}

// --- WAV reader -------------------------------------------------------------------------

using testing::make_wav;
using testing::put_le;
using testing::put_tag;
using testing::WavFormat;

TEST(ReadWav, ReadsWhatTheSegmenterWrites) {
  const std::int16_t samples[] = {1, -2, 32767, -32768};
  auto wav = read_wav(segment_to_wav_16k(samples));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->sample_rate, 16000u);
  EXPECT_EQ(wav->bits_per_sample, 16);
  EXPECT_FALSE(wav->is_float);
  EXPECT_EQ(wav->samples, (std::vector<std::int32_t>{1, -2, 32767, -32768}));
}

TEST(ReadWav, SampleWidths) {
  struct Case {
    WavFormat format;
    std::vector<std::uint8_t> data;
    std::vector<std::int32_t> samples;
    bool extensible = false;
  } cases[] = {
      {{1, 1, 8000, 8}, {0x00, 0x80, 0xFF}, {-128, 0, 127}},
      {{1, 1, 16000, 24}, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80}, {-1, -8388608}},
      {{1, 1, 16000, 32}, {0x00, 0x00, 0x00, 0x80, 0x01, 0, 0, 0}, {INT32_MIN, 1}},
      {{1, 2, 16000, 16}, {0x01, 0x00, 0xFE, 0xFF}, {1, -2}},
      {{1, 1, 16000, 16}, {0x05, 0x00}, {5}, true},
      {{3, 1, 16000, 32}, {0, 0, 0x80, 0x3F}, {}},  // floats: no integer samples
  };
  for (const auto& c : cases) {
    auto wav = read_wav(make_wav(c.format, c.data, {}, c.extensible));
    ASSERT_TRUE(wav.has_value()) << c.format.bits << ": " << wav.error();
    EXPECT_EQ(wav->samples, c.samples) << c.format.bits;
    EXPECT_EQ(wav->is_float, c.format.format == 3);
    EXPECT_EQ(wav->channels, c.format.channels);
  }
}

TEST(ReadWav, SkipsOtherChunksWithPadding) {
  std::vector<std::uint8_t> list;
  put_tag(list, "LIST");
  put_le(list, 3, 4);
  list.insert(list.end(), {'a', 'b', 'c', 0});  // odd size, one pad byte
  auto wav = read_wav(make_wav({}, {0x07, 0x00}, list));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->samples, std::vector<std::int32_t>{7});
}

TEST(ReadWav, TruncatedDataYieldsTheWholeSamplesThere) {
  auto bytes = make_wav({}, {1, 0, 2, 0, 3, 0});
  bytes.resize(bytes.size() - 1);
  auto wav = read_wav(bytes);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->samples, (std::vector<std::int32_t>{1, 2}));
}

TEST(ReadWav, MalformedFilesAreDescribed) {
  auto no_data = make_wav({}, {});
  no_data.resize(no_data.size() - 8);  // drop the data chunk header
  auto bad_align = make_wav({}, {0, 0});
  bad_align[32] = 3;
  auto bad_format = make_wav({7, 1, 16000, 8}, {0});
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {{}, "no RIFF tag found"},
      {{'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'}, "no RIFF tag found"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "no WAVE tag found"},
      {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "no fmt chunk found"},
      {no_data, "no data chunk found"},
      {bad_align, "invalid block align"},
      {bad_format, "unsupported format tag"},
  };
  for (const auto& c : cases) {
    auto wav = read_wav(c.bytes);
    ASSERT_FALSE(wav.has_value()) << c.error;
    EXPECT_EQ(wav.error(), c.error);
  }
}

}  // namespace
}  // namespace vodi_zozed::audio
