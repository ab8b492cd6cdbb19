/*
 * Tests the recorder's file naming, its resolution of an audio directory against a data directory,
 * and the WAV files AudioRecorder writes. Helpers read a file back, decode little-endian header
 * fields and check a complete 44-byte header followed by the expected samples, while FileSizeLimit
 * lowers RLIMIT_FSIZE so that disk writes fail part way. The recorder tests follow create, then
 * write_samples, then finalize, and read the file between calls to see when buffered samples reach
 * the disk and how the size fields follow them. Process-wide state (TZ, the file size limit) is
 * restored before each test ends.
 */
#include "vodi_zozed/recorder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vavodez_evur/log_capture.hpp"
#include "zuvo_test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using vodi_zozed::recorder::AudioRecorder;
using vodi_zozed::recorder::recording_dir;
using vodi_zozed::recorder::recording_file_name;

namespace {

using zuvo_test::TempDir;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes a little-endian 32-bit field at offset `at`, so at + 3 must lie inside `b`. The top byte
// is cast to uint32 first because a byte of 128 or more shifted left by 24 as an int would
// overflow.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The process's file size limit lowered for a scope, standing in for a full disk: writes past it
// fail with EFBIG (SIGXFSZ ignored), while rewrites inside the file still succeed.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so that crossing the limit makes the write
  // fail instead of ending the test process. Only the soft limit changes; if setrlimit refuses it,
  // set_ stays false and the tests that check set() stop there.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    // The old limit is put back only if lowering succeeded, so a failed constructor never
    // overwrites the process's limit.
    if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
  }
  // Copies are deleted so that exactly one object restores the saved limit.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

// Sample i is (start + i*37) mod 65536, shifted down by 32768, so ramp(3) is -32768, -32731,
// -32694. The sum is computed unsigned and may wrap, but the cast keeps the right 16-bit value. A
// different start makes later frames differ from earlier ones.
std::vector<std::int16_t> ramp(std::size_t n, int start = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::int16_t>((start + i * 37) % 65536 - 32768);
  return v;
}

// The file is a complete 16 kHz mono 16-bit WAV holding exactly `samples`.
void expect_wav_holds(const fs::path& p, const std::vector<std::int16_t>& samples) {
  auto b = read_bytes(p);
  // Only 44 header bytes plus 2 per sample are allowed, so trailing or missing bytes fail before
  // any field is read.
  ASSERT_EQ(b.size(), 44 + 2 * samples.size());
  const std::uint8_t fmt[] = {'R', 'I', 'F', 'F'};
  EXPECT_EQ(std::memcmp(b.data(), fmt, 4), 0);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data.
  EXPECT_EQ(le32(b, 4), 36 + 2 * samples.size());
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(b[20] | (b[21] << 8), 1);  // PCM
  EXPECT_EQ(b[22] | (b[23] << 8), 1);  // mono
  EXPECT_EQ(le32(b, 24), 16000u);
  // Byte rate = 16000 Hz × 1 channel × 2 bytes = 32000, and block align is 2.
  EXPECT_EQ(le32(b, 28), 32000u);
  EXPECT_EQ(b[32] | (b[33] << 8), 2);
  EXPECT_EQ(b[34] | (b[35] << 8), 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::int16_t>(b[44 + 2 * i] | (b[45 + 2 * i] << 8));
    // Stops at the first mismatch so that a shifted stream reports one failure instead of
    // thousands.
    if (v != samples[i]) {
      ADD_FAILURE() << "sample " << i << " is " << v << ", expected " << samples[i];
      return;
    }
  }
}

}  // namespace

// One instant formatted in three zones: Tokyo is 9 hours ahead of UTC and New York 5 hours behind.
// The nanoseconds are zero-padded to nine digits, so 123456 becomes 000123456.
TEST(RecordingFileName, LocalTimeFromTzWithNineDigitNanoseconds) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    long nsec;
    const char* name;
  } cases[] = {
      {"UTC", 123456, "20250303_090507_000123456.wav"},
      {"Asia/Tokyo", 999999999, "20250303_180507_999999999.wav"},
      {"America/New_York", 0, "20250303_040507_000000000.wav"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(recording_file_name({1740992707, c.nsec}), c.name) << c.tz;
  }
  // TZ is restored (or removed) and tzset is called so that later tests see the original zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The links cover absolute and relative targets inside the data directory, a relative target that
// climbs out of it, an absolute target outside it, and a self-loop that cannot be resolved.
TEST(RecordingDir, AcceptsOnlyAbsolutePathsInsideTheDataDirectory) {
  TempDir tmp;
  const fs::path data = tmp.path / "data";
  fs::create_directories(data / "topics");
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_symlink(tmp.path / "elsewhere", data / "out");
  fs::create_symlink(data / "topics", data / "in");
  fs::create_symlink("topics", data / "rel");
  fs::create_symlink("../elsewhere", data / "up");
  fs::create_symlink("loop", data / "loop");
  struct Case {
    std::optional<std::string> audio_dir;
    std::optional<fs::path> dir;  // nullopt: refused with `error`
    std::string error;
  } cases[] = {
      {std::nullopt, data / "audio", ""},
      {(data / "topics/t1").string(), data / "topics/t1", ""},
      {data.string(), data, ""},
      {(data / "in/new").string(), data / "topics/new", ""},
      {(data / "rel/new").string(), data / "topics/new", ""},
      {(data / "topics/../in/x/..").string(), data / "topics", ""},
      {(data / "up").string(), std::nullopt, "lies outside the data directory"},
      {(data / "loop/x").string(), std::nullopt, "cannot be resolved: Too many levels"},
      {"/etc", std::nullopt, "audio_dir \"/etc\" lies outside the data directory"},
      {"../x", std::nullopt, "audio_dir \"../x\" is not an absolute path"},
      {"rec", std::nullopt, "audio_dir \"rec\" is not an absolute path"},
      {"", std::nullopt, "audio_dir \"\" is not an absolute path"},
      {(data / "new/../../elsewhere").string(), std::nullopt, "lies outside the data directory"},
      {(data / "out").string(), std::nullopt, "lies outside the data directory"},
      {(data / "out/deeper").string(), std::nullopt, "lies outside the data directory"},
      {data.string() + "x", std::nullopt, "lies outside the data directory"},
      // The NUL comes first: openat() would read "..\0x" as "..".
      {data.string() + "/..\0x/x"s, std::nullopt, R"(/..\0x/x" holds a NUL character)"},
      {"rel\0"s, std::nullopt, R"(audio_dir "rel\0" holds a NUL character)"},
  };
  for (const auto& c : cases) {
    auto r = recording_dir(data, c.audio_dir);
    const std::string label = c.audio_dir.value_or("(none)");
    if (c.dir) {
      ASSERT_TRUE(r) << label << ": " << r.error();
      // The expectation is canonicalised because the temporary path itself may pass through links.
      EXPECT_EQ(r->path(), fs::weakly_canonical(*c.dir)) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << label << ": " << r.error();
    }
  }
  // Even the default directory is only computed here; creating it is AudioRecorder::create's job.
  EXPECT_FALSE(fs::exists(data / "audio"));  // resolving creates nothing
}

// The check and the opening are two steps: a directory swapped for a link between them is
// walked again from the data directory's handle, and a link out is not followed.
TEST(RecordingDir, ALinkSwappedInAfterTheCheckIsFollowedOnlyInside) {
  struct Case {
    bool link_inside;
    std::string error;  // empty: created, inside
  } cases[] = {
      {false, "Failed to create audio dir: a symbolic link leads out of "},
      {true, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path data = tmp.path / "data";
    fs::create_directories(data / "race" / "sub");
    fs::create_directories(data / "other");
    fs::create_directories(tmp.path / "elsewhere");
    auto dir = recording_dir(data, (data / "race/sub").string());
    ASSERT_TRUE(dir) << dir.error();
    // After recording_dir has checked race/sub, the real directory moves away and a link takes its
    // place before create opens the path.
    fs::rename(data / "race", data / "was-race");
    fs::create_symlink(c.link_inside ? data / "other" : tmp.path / "elsewhere", data / "race");
    auto rec = AudioRecorder::create(*dir);
    if (c.error.empty()) {
      ASSERT_TRUE(rec) << rec.error();
      // With a link that stays inside, sub is created under the link's target, data/other.
      EXPECT_EQ(rec->path().parent_path(), data / "other" / "sub");
      EXPECT_TRUE(rec->finalize());
      EXPECT_EQ(fs::file_size(data / "other" / "sub" / rec->path().filename()), 44u);
    } else {
      ASSERT_FALSE(rec);
      EXPECT_TRUE(rec.error().starts_with(c.error)) << rec.error();
    }
    // In both cases nothing is written outside the data directory or into the renamed original.
    EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
    EXPECT_TRUE(fs::is_empty(data / "was-race" / "sub"));
  }
}

// Lengths are shown with one decimal: 4000/16000 = 0.25 shows as 0.2 and 12000/16000 = 0.75 as
// 0.8. The last case includes an empty frame and sums to 24000 samples, or 1.5s.
TEST(AudioRecorder, WritesAValidWavWithEverySampleAndReportsItsLength) {
  struct Case {
    std::vector<std::size_t> frames;
    std::string saved;  // the tail of the "Recording saved" line
  } cases[] = {
      {{}, "(0.0s, 0 samples)"},
      {{4000}, "(0.2s, 4000 samples)"},
      {{1, 11999}, "(0.8s, 12000 samples)"},
      {{16000}, "(1.0s, 16000 samples)"},
      {{4096, 4096, 5000, 0, 10808}, "(1.5s, 24000 samples)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    vavodez_evur::log::CaptureLog log;
    auto rec = AudioRecorder::create(tmp.path / "a" / "b");
    ASSERT_TRUE(rec) << rec.error();
    std::vector<std::int16_t> all;
    for (std::size_t n : c.frames) {
      auto f = ramp(n, static_cast<int>(all.size()));
      rec->write_samples(f);
      all.insert(all.end(), f.begin(), f.end());
    }
    const fs::path path = rec->path();
    EXPECT_TRUE(rec->finalize());
    // A second finalize returns false and writes no second log line.
    EXPECT_FALSE(rec->finalize());  // a second time does nothing
    expect_wav_holds(path, all);
    // Exactly one start line and one saved line are logged under this target.
    auto lines = log.messages("ruvo_vedez_ov::ws");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Started recording to: " + path.string());
    EXPECT_EQ(lines[1], "Recording saved: " + path.string() + " " + c.saved);
  }
}

TEST(AudioRecorder, DroppingAnOpenRecorderLeavesAValidWavSilently) {
  TempDir tmp;
  vavodez_evur::log::CaptureLog log;
  fs::path path;
  auto samples = ramp(9000);
  {
    auto rec = AudioRecorder::create(tmp.path);
    ASSERT_TRUE(rec);
    path = rec->path();
    rec->write_samples(samples);
    // At the closing brace both objects are destroyed. The one moved into completes the file, and
    // no "Recording saved" line is logged.
    AudioRecorder moved = std::move(*rec);  // the moved-from one owns nothing
  }
  expect_wav_holds(path, samples);
  EXPECT_EQ(log.messages().size(), 1u);  // only "Started recording to"
  // The name has the fixed 29-character shape of recording_file_name's output.
  EXPECT_EQ(fs::path(path).filename().string().size(),
            std::string("20250303_090507_000123456.wav").size());
}

TEST(AudioRecorder, CreationFailuresNameTheirStep) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  // A regular file as a parent makes directory creation fail with ENOTDIR, error 20.
  auto bad_dir = AudioRecorder::create(tmp.path / "file" / "sub");
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error(), "Failed to create audio dir: Not a directory (os error 20)");
  auto no_dir = AudioRecorder::create("/proc/self/no-such-dir-here");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("Failed to create audio dir: ")) << no_dir.error();
}

// Whatever ends the process, the header counts every sample that reached the disk.
TEST(AudioRecorder, TheSizeFieldsFollowEveryWriteToTheDisk) {
  // The recorder buffers 4096 samples (8192 bytes) and flushes only when one more sample arrives.
  // In the last step, 4095 buffered + 5000 = 9095 samples: two full buffers go out (8192 + 16384 =
  // 24576 bytes) and 903 stay held. After every flush both size fields in the header match the
  // disk.
  TempDir tmp;
  auto rec = AudioRecorder::create(tmp.path);
  ASSERT_TRUE(rec);
  struct Step {
    std::size_t samples;  // written now
    std::size_t on_disk;  // sample bytes in the file afterwards
  } steps[] = {
      {4096, 0},      // the buffer is full, nothing written yet
      {1, 8192},      // the full buffer went out
      {4095, 8192},   // buffered again
      {5000, 24576},  // two more buffers went out
  };
  std::size_t sent = 0;
  for (const auto& step : steps) {
    rec->write_samples(ramp(step.samples, static_cast<int>(sent)));
    sent += step.samples;
    auto b = read_bytes(rec->path());
    ASSERT_EQ(b.size(), 44 + step.on_disk) << sent;
    EXPECT_EQ(le32(b, 40), step.on_disk) << sent;
    EXPECT_EQ(le32(b, 4), 36 + step.on_disk) << sent;
  }
}

// A write that fails at finalising loses only the buffered samples; the file is completed and
// reported saved, so it is handed off like any other.
TEST(AudioRecorder, ALastWriteThatFailsStillFinalisesWhatIsOnDisk) {
  TempDir tmp;
  vavodez_evur::log::CaptureLog log;
  auto rec = AudioRecorder::create(tmp.path);
  ASSERT_TRUE(rec);
  const fs::path path = rec->path();
  // 5000 - 4096 = 904 samples stay in the buffer.
  auto samples = ramp(5000);  // one buffer written out, 904 samples held
  rec->write_samples(samples);
  EXPECT_EQ(rec->take_write_error(), std::nullopt);
  bool saved = false;
  {
    // The limit is exactly the header plus one buffer, so the final flush of 904 samples cannot
    // add a byte.
    const FileSizeLimit full(44 + 8192);
    ASSERT_TRUE(full.set());
    saved = rec->finalize();
  }
  // 4096 samples are 0.256s, logged as 0.3s.
  EXPECT_TRUE(saved);
  expect_wav_holds(path, std::vector<std::int16_t>(samples.begin(), samples.begin() + 4096));
  // EFBIG is error 27; take_write_error hands it out once and then clears it.
  EXPECT_EQ(rec->take_write_error(), "File too large (os error 27)");
  EXPECT_EQ(rec->take_write_error(), std::nullopt);  // reported once
  EXPECT_TRUE(log.contains("Failed to write sample to recording"));
  EXPECT_TRUE(log.contains("Recording saved: " + path.string() + " (0.3s, 4096 samples)"));
}

TEST(AudioRecorder, StopsAtTheSizeLimitInsteadOfWrappingTheHeader) {
  TempDir tmp;
  vavodez_evur::log::CaptureLog log;
  // The second argument caps the sample data at 10 bytes. The 4-sample write is cut to 2, the
  // 100-sample write adds nothing, and only one error-level event is logged across both.
  auto rec = AudioRecorder::create(tmp.path, 10);  // room for 5 samples
  ASSERT_TRUE(rec);
  auto a = ramp(3), b = ramp(4, 3);
  rec->write_samples(a);
  rec->write_samples(b);
  rec->write_samples(ramp(100));
  EXPECT_EQ(rec->samples_written(), 5u);
  const fs::path path = rec->path();
  ASSERT_TRUE(rec->finalize());
  expect_wav_holds(path, {a[0], a[1], a[2], b[0], b[1]});
  int errors = 0;
  for (auto& e : log.events()) errors += e.level == vavodez_evur::log::Level::error;
  EXPECT_EQ(errors, 1);
}

TEST(AudioRecorder, AFailingWriteDropsItsFrameAndKeepsTheFileValid) {
  TempDir tmp;
  vavodez_evur::log::CaptureLog log;
  auto rec = AudioRecorder::create(tmp.path);
  ASSERT_TRUE(rec);
  const fs::path path = rec->path();
  auto first = ramp(4096);  // exactly one buffer
  rec->write_samples(first);
  // The file may grow by 44 + 8192 + 1001 bytes: the next flush writes part and fails.
  {
    // The limit leaves room for 1001 bytes after the first buffer, so the second flush writes an
    // odd count and fails with half a sample on disk.
    const FileSizeLimit small(44 + 8192 + 1001);
    ASSERT_TRUE(small.set());
    rec->write_samples(ramp(4096));  // fills the buffer again
    rec->write_samples(ramp(10));    // its flush fails part-way: this frame is not counted
  }
  {
    // Already now the header describes the whole samples on disk.
    auto now = read_bytes(path);
    // The odd byte is dropped and the header already counts 500 whole samples.
    ASSERT_EQ(now.size(), 44u + 8192u + 1000u);
    EXPECT_EQ(le32(now, 40), 8192u + 1000u);
  }
  EXPECT_EQ(rec->take_write_error(), "File too large (os error 27)");
  EXPECT_EQ(rec->take_write_error(), std::nullopt);
  rec->write_samples(ramp(10));  // later frames are taken again
  // 8202 counts both 4096-sample frames and the last 10. The 10-sample frame whose flush failed is
  // not counted.
  EXPECT_EQ(rec->samples_written(), 8192u + 10u);
  ASSERT_TRUE(rec->finalize());
  auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 44u + 8192u + 1000u + 20u);  // whole samples only
  EXPECT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  std::vector<std::int16_t> head(first);
  // Only the first buffer is compared, because the second reached the disk only in part.
  std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + 44 + 8192);
  for (std::size_t i = 0; i < head.size(); ++i)
    ASSERT_EQ(static_cast<std::int16_t>(prefix[44 + 2 * i] | (prefix[45 + 2 * i] << 8)), head[i]);
  int failures = 0;
  // The partial flush logs exactly one write failure.
  for (auto& m : log.messages()) failures += m == "Failed to write sample to recording";
  EXPECT_EQ(failures, 1);
  // The saved line counts the file's samples, not the 8,202 taken.
  EXPECT_TRUE(log.contains("Recording saved: " + path.string() + " (0.3s, 4606 samples)"));
}
