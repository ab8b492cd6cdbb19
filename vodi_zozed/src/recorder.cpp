#include "vodi_zozed/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"

namespace vodi_zozed::recorder {

namespace fs = std::filesystem;
namespace log = vavodez_evur::log;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

// The recorder's lines belong to the live session that drives it.
constexpr std::string_view kTarget = "ruvo_vedez_ov::ws";
// Fresh names tried when the chosen one exists already.
constexpr int kNameAttempts = 100;

void put_le(std::uint8_t* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t data_bytes) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  auto tag = [&](std::size_t at, const char* t) { std::copy(t, t + 4, h.begin() + at); };
  tag(0, "RIFF");
  put_le(&h[4], 36 + data_bytes, 4);
  tag(8, "WAVE");
  tag(12, "fmt ");
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);  // integer PCM
  put_le(&h[22], 1, 2);  // mono
  put_le(&h[24], kSampleRate, 4);
  put_le(&h[28], kSampleRate * 2, 4);
  put_le(&h[32], 2, 2);
  put_le(&h[34], 16, 2);
  tag(36, "data");
  put_le(&h[40], data_bytes, 4);
  return h;
}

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

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Expected<fs::path, std::string> recording_dir(const fs::path& data_dir,
                                              const std::optional<std::string>& audio_dir) {
  if (!audio_dir) return data_dir / "audio";
  const std::string shown = vavodez_evur::debug_quote(*audio_dir);
  if (audio_dir->empty() || audio_dir->front() != '/')
    return unexpected("audio_dir " + shown + " is not an absolute path");
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(*audio_dir), ec);
  if (ec)
    return unexpected("audio_dir " + shown + " cannot be resolved: " + os_error_text(ec.value()));
  fs::path root = fs::weakly_canonical(data_dir, ec);
  if (ec) return unexpected("the data directory cannot be resolved: " + os_error_text(ec.value()));
  if (!is_within(resolved, root))
    return unexpected("audio_dir " + shown + " lies outside the data directory");
  return resolved;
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

Expected<AudioRecorder, std::string> AudioRecorder::create(const fs::path& dir,
                                                           std::uint64_t max_data_bytes) {
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return unexpected("Failed to create audio dir: " + os_error_text(ec.value()));

  // A name that exists (a clash, or something planted there) is never opened: the clock is
  // read again for a new one.
  fs::path path;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    path = dir / recording_file_name(now);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return unexpected("Failed to create file: " + os_error_text(errno));

  const auto h = header(0);
  std::size_t written = 0;
  int err = 0;
  if (!pwrite_all(fd, h.data(), h.size(), 0, written, err)) {
    ::close(fd);
    ::unlink(path.c_str());
    return unexpected("Failed to create file: " + os_error_text(err));
  }
  log::info(kTarget, "Started recording to: ", vavodez_evur::utf8_lossy(path.native()));
  return AudioRecorder(std::move(path), fd, max_data_bytes);
}

AudioRecorder::AudioRecorder(fs::path path, int fd, std::uint64_t max_data_bytes)
    : path_(std::move(path)), fd_(fd), max_data_bytes_(max_data_bytes & ~std::uint64_t{1}) {
  buffer_.reserve(kBufferBytes);
}

AudioRecorder::AudioRecorder(AudioRecorder&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      file_data_bytes_(o.file_data_bytes_),
      max_data_bytes_(o.max_data_bytes_),
      samples_written_(o.samples_written_),
      limit_reached_(o.limit_reached_) {}

AudioRecorder& AudioRecorder::operator=(AudioRecorder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) (void)complete();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    file_data_bytes_ = o.file_data_bytes_;
    max_data_bytes_ = o.max_data_bytes_;
    samples_written_ = o.samples_written_;
    limit_reached_ = o.limit_reached_;
  }
  return *this;
}

AudioRecorder::~AudioRecorder() {
  if (fd_ >= 0) (void)complete();
}

// Writes the buffer behind what is on disk. After a failure only whole samples count as
// written, so the data stays sample-aligned and the header can describe it exactly.
bool AudioRecorder::flush_buffer() {
  if (buffer_.empty()) return true;
  std::size_t written = 0;
  int err = 0;
  const bool ok = pwrite_all(fd_, buffer_.data(), buffer_.size(), kHeaderBytes + file_data_bytes_,
                             written, err);
  file_data_bytes_ += written & ~std::size_t{1};
  buffer_.clear();
  if (!ok) errno = err;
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

Expected<void, std::string> AudioRecorder::complete() {
  const bool flushed = flush_buffer();
  const int flush_err = errno;
  const int fd = std::exchange(fd_, -1);
  auto fail = [fd](int err) -> Expected<void, std::string> {
    ::close(fd);
    return unexpected(os_error_text(err));
  };
  if (!flushed) return fail(flush_err);
  // Drops a stray odd byte that a failed write may have left.
  if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + file_data_bytes_)) != 0) return fail(errno);
  const auto h = header(static_cast<std::uint32_t>(file_data_bytes_));
  std::size_t written = 0;
  int err = 0;
  if (!pwrite_all(fd, &h[4], 4, 4, written, err) || !pwrite_all(fd, &h[40], 4, 40, written, err))
    return fail(err);
  if (::close(fd) != 0 && errno != EINTR) return unexpected(os_error_text(errno));
  return {};
}

bool AudioRecorder::finalize() {
  if (fd_ < 0) return false;
  auto done = complete();
  if (!done) {
    log::error(kTarget, "Failed to finalize recording: ", done.error());
    return false;
  }
  const float secs = static_cast<float>(samples_written_) / static_cast<float>(kSampleRate);
  char shown[48];
  std::snprintf(shown, sizeof shown, "%.1f", static_cast<double>(secs));
  log::info(kTarget, "Recording saved: ", vavodez_evur::utf8_lossy(path_.native()), " (", shown,
            "s, ", samples_written_, " samples)");
  return true;
}

}  // namespace vodi_zozed::recorder
