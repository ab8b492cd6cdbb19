#include "vodi_zozed/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vavodez_evur/wav.hpp"

namespace vodi_zozed::recorder {

namespace fs = std::filesystem;
namespace log = vavodez_evur::log;
namespace wav = vavodez_evur::wav;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

// The recorder's lines belong to the live session that drives it.
constexpr std::string_view kTarget = "ruvo_vedez_ov::ws";
// Fresh names tried when the chosen one exists already.
constexpr int kNameAttempts = 100;

// Writes all bytes at `offset`; the count written before a failure goes to `written`.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
                std::size_t& written, int& err) {
  written = 0;
  while (written < size) {
    ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Rewrites the header's two size fields (RIFF and data) for `data_bytes` of samples.
bool write_size_fields(int fd, std::uint64_t data_bytes, int& err) {
  const auto h = wav::pcm16_mono_header(kSampleRate, data_bytes);
  std::size_t written = 0;
  return pwrite_all(fd, &h[wav::kRiffSizeAt], 4, wav::kRiffSizeAt, written, err) &&
         pwrite_all(fd, &h[wav::kDataSizeAt], 4, wav::kDataSizeAt, written, err);
}

}  // namespace

Expected<ConfinedDir, std::string> recording_dir(const fs::path& data_dir,
                                                 const std::optional<std::string>& audio_dir) {
  if (!audio_dir) return ConfinedDir(data_dir, data_dir, {"audio"});
  const std::string shown = "audio_dir " + vavodez_evur::debug_quote(*audio_dir);
  // Before anything reads it: every system call would stop at the NUL.
  if (audio_dir->find('\0') != std::string::npos)
    return unexpected(shown + " holds a NUL character");
  if (audio_dir->empty() || audio_dir->front() != '/')
    return unexpected(shown + " is not an absolute path");
  auto dir = confine_below(data_dir, *audio_dir);
  if (dir) return std::move(*dir);
  switch (dir.error().kind) {
    case ConfineError::Kind::nul:
      return unexpected(shown + " holds a NUL character");
    case ConfineError::Kind::outside:
      return unexpected(shown + " lies outside the data directory");
    case ConfineError::Kind::root:
      return unexpected("the data directory cannot be resolved: " + os_error_text(dir.error().err));
    case ConfineError::Kind::system:
      break;
  }
  return unexpected(shown + " cannot be resolved: " + os_error_text(dir.error().err));
}

std::string recording_file_name(const std::timespec& wall_clock) {
  std::tm local{};
  ::tzset();
  ::localtime_r(&wall_clock.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  char name[64];
  std::snprintf(name, sizeof name, "%s_%09ld.wav", stamp, static_cast<long>(wall_clock.tv_nsec));
  return name;
}

Expected<AudioRecorder, std::string> AudioRecorder::create(const ConfinedDir& dir,
                                                           std::uint64_t max_data_bytes) {
  auto opened = dir.open();
  if (!opened) return unexpected("Failed to create audio dir: " + opened.error());
  auto dir_fd = std::make_shared<const UniqueFd>(std::move(opened->fd));

  // A name that exists (a clash, or something planted there) is never opened: the clock is
  // read again for a new one.
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    name = recording_file_name(now);
    fd = ::openat(dir_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return unexpected("Failed to create file: " + os_error_text(errno));

  const auto h = wav::pcm16_mono_header(kSampleRate, 0);
  std::size_t written = 0;
  int err = 0;
  if (!pwrite_all(fd, h.data(), h.size(), 0, written, err)) {
    ::close(fd);
    ::unlinkat(dir_fd->get(), name.c_str(), 0);
    return unexpected("Failed to create file: " + os_error_text(err));
  }
  fs::path path = opened->path / name;
  log::info(kTarget, "Started recording to: ", vavodez_evur::utf8_lossy(path.native()));
  return AudioRecorder(std::move(dir_fd), std::move(name), std::move(path), fd, max_data_bytes);
}

AudioRecorder::AudioRecorder(std::shared_ptr<const UniqueFd> dir, std::string name, fs::path path,
                             int fd, std::uint64_t max_data_bytes)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(std::move(path)),
      fd_(fd),
      max_data_bytes_(max_data_bytes & ~std::uint64_t{1}) {
  buffer_.reserve(kBufferBytes);
}

AudioRecorder::AudioRecorder(AudioRecorder&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      file_data_bytes_(o.file_data_bytes_),
      max_data_bytes_(o.max_data_bytes_),
      samples_written_(o.samples_written_),
      limit_reached_(o.limit_reached_),
      write_error_(std::move(o.write_error_)),
      write_error_taken_(o.write_error_taken_) {}

AudioRecorder& AudioRecorder::operator=(AudioRecorder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)flush_buffer();
      (void)complete();
    }
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    file_data_bytes_ = o.file_data_bytes_;
    max_data_bytes_ = o.max_data_bytes_;
    samples_written_ = o.samples_written_;
    limit_reached_ = o.limit_reached_;
    write_error_ = std::move(o.write_error_);
    write_error_taken_ = o.write_error_taken_;
  }
  return *this;
}

AudioRecorder::~AudioRecorder() {
  if (fd_ >= 0) {
    (void)flush_buffer();
    (void)complete();
  }
}

void AudioRecorder::note_write_error(int err) {
  if (!write_error_) write_error_ = os_error_text(err);
}

std::optional<std::string> AudioRecorder::take_write_error() {
  if (!write_error_ || write_error_taken_) return std::nullopt;
  write_error_taken_ = true;
  return write_error_;
}

// Writes the buffer behind what is on disk, then the header's size fields for what is on disk
// now: a killed process or a full disk leaves a WAV that plays every sample that reached the
// disk. After a failure only whole samples count as written and a stray odd byte is cut off.
// The size fields lie in the first block of the file, so rewriting them needs no new space.
bool AudioRecorder::flush_buffer() {
  if (buffer_.empty()) return true;
  std::size_t written = 0;
  int err = 0;
  bool ok = pwrite_all(fd_, buffer_.data(), buffer_.size(), kHeaderBytes + file_data_bytes_,
                       written, err);
  const std::size_t whole = written & ~std::size_t{1};
  file_data_bytes_ += whole;
  buffer_.clear();
  if (written != whole) (void)::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + file_data_bytes_));
  if (whole > 0) {
    int header_err = 0;
    if (!write_size_fields(fd_, file_data_bytes_, header_err)) {
      if (ok) err = header_err;
      ok = false;
    }
  }
  if (!ok) note_write_error(err);
  return ok;
}

void AudioRecorder::write_samples(std::span<const std::int16_t> samples) {
  if (fd_ < 0 || limit_reached_) return;
  std::size_t take = samples.size();
  const std::uint64_t held = file_data_bytes_ + buffer_.size();
  if (held + 2 * static_cast<std::uint64_t>(take) > max_data_bytes_) {
    take = static_cast<std::size_t>((max_data_bytes_ - held) / 2);
    limit_reached_ = true;
  }
  for (std::size_t i = 0; i < take; ++i) {
    if (buffer_.size() + 2 > kBufferBytes && !flush_buffer()) {
      log::error(kTarget, "Failed to write sample to recording");
      return;
    }
    const auto v = static_cast<std::uint16_t>(samples[i]);
    buffer_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    buffer_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  samples_written_ += take;
  if (limit_reached_)
    log::error(
        kTarget, "Recording reached the WAV size limit of ", max_data_bytes_,
        " data bytes; further samples are dropped: ", vavodez_evur::utf8_lossy(path_.native()));
}

// Sets the size fields for the data on disk and closes the file; the buffer is written out
// before, by the caller.
Expected<void, std::string> AudioRecorder::complete() {
  const int fd = std::exchange(fd_, -1);
  auto fail = [fd](int err) -> Expected<void, std::string> {
    ::close(fd);
    return unexpected(os_error_text(err));
  };
  if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + file_data_bytes_)) != 0) return fail(errno);
  int err = 0;
  if (!write_size_fields(fd, file_data_bytes_, err)) return fail(err);
  if (::close(fd) != 0 && errno != EINTR) return unexpected(os_error_text(errno));
  return {};
}

bool AudioRecorder::finalize() {
  if (fd_ < 0) return false;
  // Samples that cannot be written out now are lost, but the file holds what reached the disk
  // and is kept and handed on like any other.
  if (!flush_buffer()) log::error(kTarget, "Failed to write sample to recording");
  auto done = complete();
  if (!done) {
    log::error(kTarget, "Failed to finalize recording: ", done.error());
    return false;
  }
  // What the file holds, which after a failed write is less than what was taken.
  const std::uint64_t on_disk = file_data_bytes_ / 2;
  const float secs = static_cast<float>(on_disk) / static_cast<float>(kSampleRate);
  char shown[48];
  std::snprintf(shown, sizeof shown, "%.1f", static_cast<double>(secs));
  log::info(kTarget, "Recording saved: ", vavodez_evur::utf8_lossy(path_.native()), " (", shown,
            "s, ", on_disk, " samples)");
  return true;
}

}  // namespace vodi_zozed::recorder
