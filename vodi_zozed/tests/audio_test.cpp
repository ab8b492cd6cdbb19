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

// The 22nd non-speech frame after speech ends the utterance and cuts it at once; the segment
// leaves the newest 96 ms (6 frames) in the buffer. 21 frames do not end it.
TEST(SpeechSegmenter, TwentyTwoSilentFramesEndTheUtterance) {
  constexpr std::size_t kSegment = 23 * 256 - 6 * 256;
  {
    Scripted s;
    auto seg = s.segmenter->process(concat({frames_of(kSpeech, 1), frames_of(kQuiet, 22)}));
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(samples_in(*seg), kSegment);
    EXPECT_EQ(s.segmenter->buffered_samples(), 6u * 256u);
    EXPECT_FALSE(s.segmenter->in_speech());
  }
  {
    Scripted s;
    EXPECT_FALSE(s.segmenter->process(concat({frames_of(kSpeech, 1), frames_of(kQuiet, 21)})));
    EXPECT_EQ(s.segmenter->buffered_samples(), 22u * 256u);
    EXPECT_TRUE(s.segmenter->in_speech());
    // The 22nd silent frame, in a call of its own, ends the utterance.
    auto seg = s.segmenter->process(frames_of(kQuiet, 1));
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(samples_in(*seg), kSegment);
  }
  {
    // The call stops at the cut; the next one scores the speech that follows.
    Scripted s;
    auto seg = s.segmenter->process(
        concat({frames_of(kSpeech, 1), frames_of(kQuiet, 22), frames_of(kSpeech, 1)}));
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(samples_in(*seg), kSegment);
    EXPECT_FALSE(s.segmenter->in_speech());
    EXPECT_FALSE(s.segmenter->process({}));
    EXPECT_TRUE(s.segmenter->in_speech());
  }
  {
    Scripted s;
    EXPECT_FALSE(s.segmenter->process(concat({frames_of(kSpeech, 1), frames_of(kQuiet, 21),
                                              frames_of(kSpeech, 1), frames_of(kQuiet, 21)})));
    EXPECT_EQ(s.segmenter->buffered_samples(), 44u * 256u);
    EXPECT_TRUE(s.segmenter->in_speech());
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

TEST(SpeechSegmenter, SegmentEndsBeforeTheFrameThatEndedItAndTheRestStays) {
  Scripted s;
  CaptureLog log;
  EXPECT_FALSE(s.segmenter->process(frames_of(kSpeech, 63)));  // speech ends at 16,128
  std::vector<std::int16_t> rest(40000 - 16128, kQuiet);
  rest.back() = 7;  // marks the end of the kept samples
  auto seg = s.segmenter->process(rest);
  ASSERT_TRUE(seg.has_value());
  // Cut at the 22nd silent frame, which ends at 21,760; the newest 96 ms stay.
  EXPECT_EQ(samples_in(*seg), 20224u);
  EXPECT_EQ(s.segmenter->buffered_samples(), 19776u);
  EXPECT_TRUE(log.contains("Extracted segment: 20224 samples (1.26s), buffer had 40000 samples"));

  // The kept samples go on being scored where the stream's frames left off, none twice.
  EXPECT_EQ(s.detector->frames.size(), 85u);
  EXPECT_FALSE(s.segmenter->process(frames_of(kSpeech, 2)));
  ASSERT_EQ(s.detector->frames.size(), (40000u + 512u) / 256u);
  std::vector<std::int16_t> seen;
  for (const auto& f : s.detector->frames) seen.insert(seen.end(), f.begin(), f.end());
  auto stream = concat({frames_of(kSpeech, 63), rest, frames_of(kSpeech, 2)});
  stream.resize(seen.size());
  EXPECT_EQ(seen, stream);
  auto flushed = s.segmenter->flush();
  ASSERT_TRUE(flushed.has_value());
  ASSERT_EQ(samples_in(*flushed), 19776u + 512u);
  EXPECT_EQ((*flushed)[44 + 2 * 19775], 7);  // the marked sample kept its place
}

TEST(SpeechSegmenter, SegmentStartsAtTheBufferStart) {
  Scripted s;
  const auto audio = concat({frames_of(3, 10), frames_of(kSpeech, 5), frames_of(kQuiet, 40)});
  auto seg = s.segmenter->process(audio);
  ASSERT_TRUE(seg.has_value());
  // Speech ends at 15 frames, the segment 16 frames later.
  EXPECT_EQ(*seg, segment_to_wav_16k(std::span(audio).first(31 * 256)));
}

TEST(SpeechSegmenter, LogsSpeechStartAndCut) {
  Scripted s;
  CaptureLog log;
  (void)s.segmenter->process(concat(
      {frames_of(kQuiet, 2), frames_of(456, 1), frames_of(kSpeech, 1), frames_of(kQuiet, 40)}));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].target, "vodi_zozed::audio");
  EXPECT_EQ(events[0].message, "Speech started at pos 512 (prob=0.46)");
  EXPECT_EQ(events[1].level, Level::info);
  EXPECT_EQ(events[1].message, "Extracted segment: 5120 samples (0.32s), buffer had 11264 samples");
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
    (void)s.segmenter->process(frames_of(kSpeech, 20));
    ASSERT_TRUE(s.segmenter->flush().has_value());
    EXPECT_TRUE(log.contains("Flushing: buffer=5120 samples, has_speech=true"));
    EXPECT_TRUE(log.contains("Flush: returning 5120 samples (0.32s)"));
    EXPECT_FALSE(s.segmenter->in_speech());
    EXPECT_FALSE(s.segmenter->flush());  // already drained
  }
}

// Without speech since the last cut a flush returns nothing: a recogniser handed silence invents
// text ("Thank you.") that would end up in the note.
TEST(SpeechSegmenter, FlushWithoutSpeechReturnsNothing) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> audio;
    std::size_t buffered;  // before the flush
  } cases[] = {
      {"0.3 s of silence", std::vector<std::int16_t>(4800, kQuiet), 4800},
      {"29 s of silence", frames_of(kQuiet, 29 * 16000 / 256), 29 * 16000 / 256 * 256},
      // A cut leaves only the pause after the speech behind.
      {"the pause after a cut", concat({frames_of(kSpeech, 5), frames_of(kQuiet, 80)}),
       85 * 256 - (5 + 16) * 256},
  };
  for (const auto& c : cases) {
    Scripted s;
    CaptureLog log;
    (void)s.segmenter->process(c.audio);
    ASSERT_EQ(s.segmenter->buffered_samples(), c.buffered) << c.name;
    ASSERT_FALSE(s.segmenter->in_speech()) << c.name;
    EXPECT_FALSE(s.segmenter->flush()) << c.name;
    EXPECT_EQ(s.segmenter->buffered_samples(), 0u) << c.name;
    EXPECT_TRUE(log.contains("Flushing: buffer=" + std::to_string(c.buffered) +
                             " samples, has_speech=false"))
        << c.name;
    EXPECT_FALSE(log.contains("Flush: returning")) << c.name;
  }
}

// Speech in frames a cut left unscored is found by the flush, which then drains it.
TEST(SpeechSegmenter, FlushScoresWhatTheLastCallLeft) {
  Scripted s;
  const auto audio = concat(
      {frames_of(kSpeech, 4), frames_of(kQuiet, 60), frames_of(kSpeech, 4), frames_of(kQuiet, 10)});
  auto first = s.segmenter->process(audio);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(s.segmenter->in_speech());  // the second utterance is not scored yet
  auto rest = s.segmenter->flush();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(samples_in(*first) + samples_in(*rest), audio.size());
  EXPECT_EQ(s.detector->frames.size(), audio.size() / kFrameSamples);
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

// A stream of frames whose scores are written into their first samples, the other samples
// numbered so that a frame shown out of place or twice does not match.
std::vector<std::int16_t> scripted_stream(
    std::initializer_list<std::pair<std::int16_t, int>> runs) {
  std::vector<std::int16_t> out;
  for (auto [value, frames] : runs) {
    for (int f = 0; f < frames; ++f) {
      out.push_back(value);
      for (std::size_t i = 1; i < kFrameSamples; ++i)
        out.push_back(static_cast<std::int16_t>(-2 - static_cast<int>(out.size() % 30000)));
    }
  }
  return out;
}

// Every sample reaches the detector once and in stream order, whatever the chunks; the cuts are
// the same, each inside its pause, and the segments with the dropped pause at the end make up
// the stream.
TEST(SpeechSegmenter, ChunkSizesDoNotChangeTheCuts) {
  // Pauses of 0.32 s (too short to end an utterance), 0.6 s, 0.45 s and 2 s.
  const auto stream = scripted_stream({{kQuiet, 30},
                                       {kSpeech, 40},
                                       {kQuiet, 20},
                                       {kSpeech, 30},
                                       {kQuiet, 38},
                                       {kSpeech, 50},
                                       {kQuiet, 28},
                                       {kSpeech, 20},
                                       {kQuiet, 125}});
  // Speech ends and the next onsets, in samples.
  const std::pair<std::size_t, std::size_t> pauses[] = {
      {(30 + 40 + 20 + 30) * 256, (30 + 40 + 20 + 30 + 38) * 256},
      {(30 + 40 + 20 + 30 + 38 + 50) * 256, (30 + 40 + 20 + 30 + 38 + 50 + 28) * 256},
      {(30 + 40 + 20 + 30 + 38 + 50 + 28 + 20) * 256, stream.size()},
  };
  std::vector<std::size_t> reference;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{256}, std::size_t{1365},
                            std::size_t{1486}, std::size_t{4096}, stream.size()}) {
    Scripted s;
    std::vector<std::size_t> cuts;
    std::vector<std::int16_t> segmented;
    auto take = [&](std::optional<WavBytes> seg) {
      if (!seg) return false;
      for (std::size_t i = 44; i + 1 < seg->size(); i += 2)
        segmented.push_back(static_cast<std::int16_t>((*seg)[i] | ((*seg)[i + 1] << 8)));
      cuts.push_back(segmented.size());
      return true;
    };
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      take(
          s.segmenter->process(std::span(stream).subspan(at, std::min(chunk, stream.size() - at))));
    while (take(s.segmenter->process({}))) {
    }
    EXPECT_FALSE(s.segmenter->flush()) << chunk;

    ASSERT_EQ(cuts.size(), std::size(pauses)) << chunk;
    if (reference.empty()) reference = cuts;
    EXPECT_EQ(cuts, reference) << chunk;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_GE(cuts[i], pauses[i].first + 2816) << chunk << " cut " << i;
      EXPECT_LE(cuts[i], std::min(pauses[i].second, pauses[i].first + 8000))
          << chunk << " cut " << i;
    }
    EXPECT_TRUE(std::equal(segmented.begin(), segmented.end(), stream.begin())) << chunk;
    std::vector<std::int16_t> seen;
    for (const auto& f : s.detector->frames) seen.insert(seen.end(), f.begin(), f.end());
    EXPECT_TRUE(seen == stream) << chunk << ": " << seen.size() << " samples scored";
  }
}

// The frames left out of a segment begin the next one: the detector confirms an onset late, so
// they may hold its first syllable. Every frame is scored once.
TEST(SpeechSegmenter, TheNewestFramesBeginTheNextSegment) {
  Scripted s;
  const auto audio = concat({frames_of(kSpeech, 10), frames_of(kQuiet, 22), frames_of(kSpeech, 10),
                             frames_of(kQuiet, 22)});
  auto first = s.segmenter->process(audio);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, segment_to_wav_16k(std::span(audio).first(26 * 256)));
  auto second = s.segmenter->process({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, segment_to_wav_16k(std::span(audio).subspan(26 * 256, 32 * 256)));
  EXPECT_EQ(s.segmenter->buffered_samples(), 6u * 256u);
  EXPECT_EQ(s.detector->frames.size(), audio.size() / kFrameSamples);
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
