#pragma once
// A live recording written straight to a 16 kHz mono 16-bit WAV file.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vavodez_evur/expected.hpp"

namespace vodi_zozed::recorder {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::size_t kBufferBytes = 8192;
// The RIFF size field holds 36 + data bytes in 32 bits; whole samples only.
inline constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~std::uint64_t{1};

// The directory a session records into: `<data_dir>/audio` without `audio_dir`; otherwise
// `audio_dir` with symbolic links resolved, accepted only when it is absolute and lies inside
// the data directory (the data directory itself included), since the client chooses it.
vavodez_evur::Expected<std::filesystem::path, std::string> recording_dir(
    const std::filesystem::path& data_dir, const std::optional<std::string>& audio_dir);

// "YYYYmmdd_HHMMSS_nnnnnnnnn.wav" from a wall-clock reading in local time (TZ).
std::string recording_file_name(const std::timespec& wall_clock);

// One recording. The file is created exclusively (never through a symbolic link, never over an
// existing file) with a complete header; dropping an open recorder finalises it silently, so a
// valid WAV file is left whatever ends the recording.
//
// Not thread-safe: one owner at a time. File writes are plain blocking writes of at most
// kBufferBytes.
class AudioRecorder {
 public:
  // Creates the directory with its parents and the file. Errors: "Failed to create audio dir:
  // ..." or "Failed to create file: ...". Logs INFO "Started recording to: {path}".
  // `max_data_bytes` is lowered by tests only.
  static vavodez_evur::Expected<AudioRecorder, std::string> create(
      const std::filesystem::path& dir, std::uint64_t max_data_bytes = kMaxDataBytes);

  AudioRecorder(AudioRecorder&& other) noexcept;
  AudioRecorder& operator=(AudioRecorder&& other) noexcept;
  ~AudioRecorder();

  // Appends the samples. A failed write logs ERROR "Failed to write sample to recording" and
  // drops the rest of the frame, which is then not counted. At the size limit the samples that
  // fit are kept and the rest of the recording is dropped with one ERROR line.
  void write_samples(std::span<const std::int16_t> samples);
  // True when this call completed the file (logging INFO "Recording saved: ..."); false when
  // it was finalised before or finalising failed (ERROR "Failed to finalize recording: ...").
  bool finalize();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t samples_written() const noexcept { return samples_written_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  AudioRecorder(std::filesystem::path path, int fd, std::uint64_t max_data_bytes);
  bool flush_buffer();
  vavodez_evur::Expected<void, std::string> complete();  // flush, patch sizes, close

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t file_data_bytes_ = 0;  // sample bytes on disk behind the header
  std::uint64_t max_data_bytes_ = kMaxDataBytes;
  std::uint64_t samples_written_ = 0;
  bool limit_reached_ = false;
};

}  // namespace vodi_zozed::recorder
