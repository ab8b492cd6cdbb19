#pragma once
// A live recording written straight to a 16 kHz mono 16-bit WAV file.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/wav.hpp"
#include "vodi_zozed/confined_dir.hpp"
#include "vodi_zozed/file_at.hpp"

namespace vodi_zozed::recorder {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kHeaderBytes = vavodez_evur::wav::kHeaderBytes;
inline constexpr std::size_t kBufferBytes = 8192;
// The RIFF size field holds 36 + data bytes in 32 bits; whole samples only.
inline constexpr std::uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~std::uint64_t{1};

// The directory a session records into: `<data_dir>/audio` without `audio_dir`; otherwise
// `audio_dir`, accepted only when it holds no NUL (checked first: every system call would stop
// there), is absolute and lies inside the data directory (the data directory itself included)
// with the links below the data directory resolved, since the client chooses it. Creates
// nothing.
vavodez_evur::Expected<ConfinedDir, std::string> recording_dir(
    const std::filesystem::path& data_dir, const std::optional<std::string>& audio_dir);

// "YYYYmmdd_HHMMSS_nnnnnnnnn.wav" from a wall-clock reading in local time (TZ).
std::string recording_file_name(const std::timespec& wall_clock);

// One recording. The file is created exclusively (never through a symbolic link, never over an
// existing file) with a complete header, and its size fields follow every write that reaches
// the disk, so the file on disk is a valid WAV at every moment, even when the process is killed
// or the disk fills up; dropping an open recorder finalises it silently.
//
// Not thread-safe: one owner at a time. File writes are plain blocking writes of at most
// kBufferBytes, each followed by two 4-byte writes into the header.
class AudioRecorder {
 public:
  // Opens the directory (creating what is missing) and creates the file in it. Errors:
  // "Failed to create audio dir: ..." or "Failed to create file: ...". Logs INFO "Started
  // recording to: {path}". `max_data_bytes` is lowered by tests only.
  static vavodez_evur::Expected<AudioRecorder, std::string> create(
      const ConfinedDir& dir, std::uint64_t max_data_bytes = kMaxDataBytes);
  // In a directory that no client chose.
  static vavodez_evur::Expected<AudioRecorder, std::string> create(
      const std::filesystem::path& dir, std::uint64_t max_data_bytes = kMaxDataBytes) {
    return create(ConfinedDir(dir), max_data_bytes);
  }

  AudioRecorder(AudioRecorder&& other) noexcept;
  AudioRecorder& operator=(AudioRecorder&& other) noexcept;
  ~AudioRecorder();

  // Appends the samples. A failed write logs ERROR "Failed to write sample to recording" and
  // drops the rest of the frame, which is then not counted; the header then describes the whole
  // samples on disk. At the size limit the samples that fit are kept and the rest of the
  // recording is dropped with one ERROR line.
  void write_samples(std::span<const std::int16_t> samples);
  // True when this call completed the file (logging INFO "Recording saved: ..."), also when the
  // last buffered samples could not be written (the file then ends with what is on disk);
  // false when it was finalised before or the header could not be completed (ERROR "Failed to
  // finalize recording: ...").
  bool finalize();

  // The system's text of the first failed write of this recording, once: later calls return
  // nothing, so the owner reports it once.
  std::optional<std::string> take_write_error();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The file by its directory's handle, for what is done with it after finalising.
  FileAt file() const { return FileAt{dir_, name_, path_}; }
  std::uint64_t samples_written() const noexcept { return samples_written_; }
  bool is_open() const noexcept { return fd_ >= 0; }

 private:
  AudioRecorder(std::shared_ptr<const UniqueFd> dir, std::string name, std::filesystem::path path,
                int fd, std::uint64_t max_data_bytes);
  bool flush_buffer();
  void note_write_error(int err);
  vavodez_evur::Expected<void, std::string> complete();  // flush, patch sizes, close

  std::shared_ptr<const UniqueFd> dir_;
  std::string name_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t file_data_bytes_ = 0;  // sample bytes on disk behind the header
  std::uint64_t max_data_bytes_ = kMaxDataBytes;
  std::uint64_t samples_written_ = 0;
  bool limit_reached_ = false;
  std::optional<std::string> write_error_;
  bool write_error_taken_ = false;
};

}  // namespace vodi_zozed::recorder
