/*
 * Tests convert_wav_to_ogg, which encodes a WAV file into an OGG/Vorbis file beside it, and
 * convert_in_background, which runs a converter under a time limit and deletes the WAV after a
 * good, non-empty result. Inputs are built with make_wav from a synthetic tone, written to a
 * temporary directory, converted and decoded back with libvorbisfile to compare rate, channels,
 * frames and peak. Log lines under the vodi_zozed::convert target are matched exactly or by
 * prefix, and failures must leave no output file behind.
 */
#include "vodi_zozed/convert.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>

#include "vavodez_evur/log_capture.hpp"
#include "wav_builder.hpp"
#include "zuvo_test/temp_dir.hpp"

namespace fs = std::filesystem;
namespace convert = vodi_zozed::convert;
using vodi_zozed::testing::make_wav;
using vodi_zozed::testing::WavFormat;

namespace {

using zuvo_test::TempDir;

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A tone of `frames` sample frames, `channels` interleaved, as 16-bit or 8-bit data bytes.
std::vector<std::uint8_t> tone(std::size_t frames, int channels, std::uint32_t rate, int bits,
                               double amplitude = 0.5) {
  // Channel c sounds at 440 + 110c Hz so channels differ; 8-bit samples are unsigned around 128,
  // 16-bit ones two's complement written low byte first. For v = 0.5 that gives 128 + lround(63.5)
  // = 192, or lround(16383.5) = 16384.
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const double v = amplitude * std::sin(2 * std::numbers::pi * (440.0 + 110 * c) * i / rate);
      if (bits == 8) {
        out.push_back(static_cast<std::uint8_t>(128 + std::lround(v * 127)));
      } else {
        // Going through int16_t keeps the bit pattern of negative samples: -1 becomes 0xFFFF.
        const auto s =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
        out.push_back(static_cast<std::uint8_t>(s & 0xFF));
        out.push_back(static_cast<std::uint8_t>(s >> 8));
      }
    }
  return out;
}

struct Decoded {
  long rate = 0;
  int channels = 0;
  std::int64_t frames = 0;
  double peak = 0;
};

// Reads the info for the current stream and the whole file's frame total, then float blocks of up
// to 4096 frames per channel until ov_read_float returns 0 at the end or a negative error, keeping
// the largest absolute sample.
Decoded decode(const fs::path& p) {
  OggVorbis_File vf;
  if (ov_fopen(p.c_str(), &vf) != 0)
    throw std::runtime_error("not an OGG/Vorbis file: " + p.string());
  Decoded d;
  vorbis_info* info = ov_info(&vf, -1);
  d.rate = info->rate;
  d.channels = info->channels;
  d.frames = ov_pcm_total(&vf, -1);
  float** pcm;
  int section;
  long n;
  while ((n = ov_read_float(&vf, &pcm, 4096, &section)) > 0)
    for (int c = 0; c < d.channels; ++c)
      for (long i = 0; i < n; ++i) d.peak = std::max(d.peak, std::abs(double(pcm[c][i])));
  ov_clear(&vf);
  return d;
}

// Sorted file names, so comparisons do not depend on directory order.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ConvertWavToOgg, KeepsRateChannelsAndEverySampleFrame) {
  struct Case {
    WavFormat format;
    std::size_t frames;
    double min_peak;  // 8-bit input is scaled up, not left near silence
  } cases[] = {
      {{1, 1, 16000, 16}, 16000 * 3 + 123, 0.4},
      {{1, 2, 48000, 16}, 48000, 0.4},
      {{1, 1, 16000, 8}, 8000, 0.4},
      {{1, 1, 16000, 16}, 1, 0.0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path wav = tmp.path / "rec.wav";
    write_file(wav,
               make_wav(c.format, tone(c.frames, c.format.channels, c.format.rate, c.format.bits)));
    vavodez_evur::log::CaptureLog log;
    auto ogg = convert::convert_wav_to_ogg(wav);
    ASSERT_TRUE(ogg) << ogg.error();
    EXPECT_EQ(*ogg, tmp.path / "rec.ogg");
    auto d = decode(*ogg);
    EXPECT_EQ(d.rate, static_cast<long>(c.format.rate));
    EXPECT_EQ(d.channels, c.format.channels);
    // Frames must match exactly, so the encoder neither pads nor drops: 48123 frames come back as
    // 48123, one frame as one. That single sample is sin(0) = 0, hence its minimum peak of 0.
    EXPECT_EQ(d.frames, static_cast<std::int64_t>(c.frames));
    EXPECT_GE(d.peak, c.min_peak);
    EXPECT_TRUE(fs::exists(wav));  // deleting is the caller's decision
    // Only the input and its .ogg remain; no temporary file is left beside them.
    EXPECT_EQ(listing(tmp.path), (std::vector<fs::path>{"rec.ogg", "rec.wav"}));

    const auto wav_size = fs::file_size(wav), ogg_size = fs::file_size(*ogg);
    auto lines = log.messages("vodi_zozed::convert");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Converting WAV to OGG: " + wav.string() + " (" +
                            std::to_string(c.format.rate) + "Hz, " +
                            std::to_string(c.format.channels) + " ch)");
    // Sizes are whole KB by integer division and the ratio is truncated: 96000 and 20000 bytes
    // would read 93KB -> 19KB, 20%.
    EXPECT_EQ(lines[1], "Converted to OGG: " + ogg->string() + " (" +
                            std::to_string(wav_size / 1024) + "KB -> " +
                            std::to_string(ogg_size / 1024) + "KB, " +
                            std::to_string(ogg_size * 100 / wav_size) + "%)");
  }
}

TEST(ConvertWavToOgg, ACutShortDataChunkGivesTheSamplesThatAreThere) {
  TempDir tmp;
  auto bytes = make_wav({1, 1, 16000, 16}, tone(16000, 1, 16000, 16));
  // 16000 mono 16-bit samples take 32000 data bytes; cutting 16001 from the end leaves 15999,
  // which hold 7999 whole samples and a stray byte that is dropped.
  bytes.resize(bytes.size() - 16000 - 1);  // 8000 frames minus half a sample
  const fs::path wav = tmp.path / "cut.wav";
  write_file(wav, bytes);
  auto ogg = convert::convert_wav_to_ogg(wav);
  ASSERT_TRUE(ogg) << ogg.error();
  EXPECT_EQ(decode(*ogg).frames, 7999);
}

// Each error must begin with the expected text; afterwards no .ogg or .part file may remain from
// any case.
TEST(ConvertWavToOgg, FailuresAreReturnedAndLeaveNoFile) {
  TempDir tmp;
  // A fmt chunk that claims nearly 4 GiB: read as far as its fields, never held.
  auto huge_fmt = make_wav({1, 1, 16000, 16}, std::vector<std::uint8_t>(400, 0));
  // Bytes 16 to 19 hold the fmt chunk's size; read little-endian they give 0xFFFFFFF0, so skipping
  // the chunk runs past the file's end.
  huge_fmt[16] = 0xF0;
  huge_fmt[17] = huge_fmt[18] = huge_fmt[19] = 0xFF;
  struct Case {
    std::string name;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: no file
    std::string error;
  } cases[] = {
      {"missing.wav", std::nullopt, "Failed to open WAV: No such file or directory (os error 2)"},
      {"text.wav", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'},
       "Failed to open WAV: no RIFF tag found"},
      {"nofmt.wav", std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "Failed to open WAV: no fmt chunk found"},
      {"float.wav", make_wav({3, 1, 16000, 32}, std::vector<std::uint8_t>(400, 0)),
       "WAV file has no samples"},
      {"24bit.wav", make_wav({1, 1, 16000, 24}, std::vector<std::uint8_t>(300, 1)),
       "WAV file has no samples"},
      {"empty.wav", make_wav({1, 1, 16000, 16}, {}), "WAV file has no samples"},
      {"header_only.wav", make_wav({1, 1, 16000, 16}, {}), "WAV file has no samples"},
      {"rate.wav", make_wav({1, 1, 0, 16}, std::vector<std::uint8_t>(200, 0)),
       "Failed to create encoder: -"},
      {"huge_fmt.wav", huge_fmt, "Failed to open WAV: no data chunk found"},
  };
  for (const auto& c : cases) {
    if (c.bytes) write_file(tmp.path / c.name, *c.bytes);
    auto r = convert::convert_wav_to_ogg(tmp.path / c.name);
    ASSERT_FALSE(r) << c.name;
    // Prefix match, since some messages carry a trailing detail such as the encoder's code.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  for (auto& f : listing(tmp.path)) EXPECT_NE(f.extension(), ".ogg") << f;
  for (auto& f : listing(tmp.path)) EXPECT_NE(f.extension(), ".part") << f;
}

// Something already at the OGG path is replaced rather than written through: a planted link to
// victim gives way to a regular file and victim keeps its text.
TEST(ConvertWavToOgg, ReplacesWhatIsAtTheOggPathWithoutFollowingLinks) {
  TempDir tmp;
  const fs::path victim = tmp.path / "victim.txt";
  std::ofstream(victim) << "keep me";
  struct Case {
    std::string wav, ogg;
    bool plant_link;
  } cases[] = {
      {"wav.name.wav", "wav.name.ogg", false},
      {"noext", "noext.ogg", false},
      {"linked.wav", "linked.ogg", true},
  };
  for (const auto& c : cases) {
    // Only the last extension is replaced, wav.name.wav giving wav.name.ogg, and a name without
    // one gains .ogg.
    write_file(tmp.path / c.wav, make_wav({1, 1, 16000, 16}, tone(1600, 1, 16000, 16)));
    if (c.plant_link)
      fs::create_symlink(victim, tmp.path / c.ogg);
    else
      std::ofstream(tmp.path / c.ogg) << "old";
    auto r = convert::convert_wav_to_ogg(tmp.path / c.wav);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, tmp.path / c.ogg);
    EXPECT_FALSE(fs::is_symlink(*r));
    EXPECT_EQ(decode(*r).frames, 1600);
  }
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
}

// Each case runs convert_in_background on its own runtime and checks the result, whether the WAV
// survives, and the lines logged.
TEST(ConvertInBackground, OutcomesAndTheirLogLines) {
  using Result = vavodez_evur::Expected<fs::path, std::string>;
  struct Case {
    std::string label;
    convert::Converter converter;    // empty: the real one
    std::string error;               // empty: success
    std::vector<std::string> lines;  // after "Starting background conversion"
    bool wav_kept;
  } cases[] = {
      {"success", {}, "", {"Conversion complete, deleted original WAV: r.wav"}, false},
      {"error",
       [](const vodi_zozed::FileAt&) -> Result {
         return vavodez_evur::unexpected(std::string("bad"));
       },
       "bad",
       {"WAV to OGG conversion failed for r.wav: bad"},
       true},
      {"throws",
       [](const vodi_zozed::FileAt&) -> Result { throw std::runtime_error("boom"); },
       "conversion task panicked: task ",
       {"Conversion task panicked for r.wav: task "},
       true},
      {"empty ogg",
       [](const vodi_zozed::FileAt& wav) -> Result {
         // A zero-byte OGG reported as success, which the background step refuses while keeping
         // the WAV.
         std::ofstream(convert::ogg_path_for(wav.path)).flush();
         return convert::ogg_path_for(wav.path);
       },
       "OGG file is empty",
       {"OGG file is empty, keeping WAV: r.wav"},
       true},
      {"no ogg",
       [](const vodi_zozed::FileAt& wav) -> Result { return convert::ogg_path_for(wav.path); },
       "OGG metadata read failed: No such file or directory (os error 2)",
       {},
       true},
  };
  for (auto& c : cases) {
    TempDir tmp;
    const fs::path wav = tmp.path / "r.wav";
    write_file(wav, make_wav({1, 1, 16000, 16}, tone(3200, 1, 16000, 16)));
    vavodez_evur::log::CaptureLog log;
    vavodez_evur::rt::Runtime runtime(1);
    auto file = vodi_zozed::FileAt::of_path(wav);
    ASSERT_TRUE(file) << file.error();
    auto r = runtime.block_on(
        convert::convert_in_background(*file, std::chrono::seconds(300), c.converter));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.label << ": " << r.error();
      EXPECT_EQ(r->ogg, tmp.path / "r.ogg");
      // size is the OGG file's size on disk.
      EXPECT_EQ(r->size, fs::file_size(r->ogg));
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.label << ": " << r.error();
    }
    EXPECT_EQ(fs::exists(wav), c.wav_kept) << c.label;
    std::vector<std::string> lines;
    // Drops the real converter's Converting and Converted lines; lines beginning with Conversion
    // differ from "Convert" at the seventh letter and are kept.
    for (auto& m : log.messages("vodi_zozed::convert"))
      if (!m.starts_with("Convert")) lines.push_back(m);  // the converter's own report
    // Plus the starting line every case logs first.
    ASSERT_EQ(lines.size(), c.lines.size() + 1) << c.label;
    EXPECT_EQ(lines[0], "Starting background conversion: r.wav");
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(lines[i + 1].starts_with(c.lines[i])) << c.label << ": " << lines[i + 1];
  }
}

// A converter held on a promise outlasts the 20 ms limit: the wait ends with a timeout error while
// the conversion goes on and later writes the OGG.
TEST(ConvertInBackground, TheTimeLimitEndsTheWaitButNotTheConversion) {
  TempDir tmp;
  const fs::path wav = tmp.path / "slow.wav";
  write_file(wav, make_wav({1, 1, 16000, 16}, tone(3200, 1, 16000, 16)));
  std::promise<void> release;
  std::promise<void> finished;
  auto gate = release.get_future().share();
  // finished is set after the real conversion so the test can wait for it before looking at the
  // files.
  convert::Converter slow = [gate, &finished](const vodi_zozed::FileAt& p) {
    gate.wait();
    auto r = convert::convert_wav_to_ogg(p);
    finished.set_value();
    return r;
  };
  vavodez_evur::log::CaptureLog log;
  // Kept alive to the end of the process: the abandoned conversion reports back to it later.
  static auto* runtime = new vavodez_evur::rt::Runtime(1);
  auto file = vodi_zozed::FileAt::of_path(wav);
  ASSERT_TRUE(file) << file.error();
  auto r =
      runtime->block_on(convert::convert_in_background(*file, std::chrono::milliseconds(20), slow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "conversion timed out after 20ms");
  release.set_value();
  finished.get_future().wait();
  EXPECT_TRUE(log.contains("Conversion timed out for slow.wav after 20ms"));
  EXPECT_TRUE(fs::exists(wav));                    // kept
  EXPECT_TRUE(fs::exists(tmp.path / "slow.ogg"));  // written later all the same
  // The limit is shown with its unit, 300s here just as 20ms above.
  EXPECT_EQ(convert::format_limit(std::chrono::seconds(300)), "300s");
}
