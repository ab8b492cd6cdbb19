#include "vodi_zozed/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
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

// Rewrites the header's two size fields (RIFF and data) for `data_bytes` of samples.
bool write_size_fields(int fd, std::uint64_t data_bytes, int& err) {
  const auto h = header(static_cast<std::uint32_t>(data_bytes));
  std::size_t written = 0;
  return pwrite_all(fd, &h[4], 4, 4, written, err) && pwrite_all(fd, &h[40], 4, 40, written, err);
}

// The components of `p` without empty ones and ".", the root directory ("/") first.
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c.string());
  return out;
}

// The components of `p` below one of `roots`; nullopt when it lies below none of them.
std::optional<std::deque<std::string>> below_any(const fs::path& p,
                                                 const std::vector<fs::path>& roots) {
  const auto inner = parts(p);
  for (const auto& root : roots) {
    const auto outer = parts(root);
    if (outer.empty()) continue;  // "" holds nothing, not everything
    if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
      continue;
    return std::deque<std::string>(inner.begin() + static_cast<long>(outer.size()), inner.end());
  }
  return std::nullopt;
}

// Longest walk: components plus link targets spliced in, and links followed.
constexpr int kMaxWalkSteps = 4096;
constexpr int kMaxLinks = 40;

struct WalkEnd {
  std::vector<std::string> names;  // where the walk ended, below the root
  UniqueFd fd;                     // that directory; empty when it does not exist (yet)
};
struct WalkError {
  bool outside = false;  // a ".." or a link led out of the root
  int err = 0;           // otherwise the system's error
};

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Walks down from the root's handle, opening every component relative to the one above it with
// O_NOFOLLOW, so the kernel never follows a link. Links are resolved here instead, against the
// names walked so far (`roots`: the root's own paths, for absolute targets); one that leads out
// of the root ends the walk. Whatever is swapped meanwhile, only directories reached from the
// root's handle are ever used. `create`: missing directories are made (0777 before the umask);
// otherwise the walk goes on by name past the first missing one.
vavodez_evur::Expected<WalkEnd, WalkError> walk_below(UniqueFd root,
                                                      const std::vector<fs::path>& roots,
                                                      std::deque<std::string> todo, bool create) {
  std::vector<std::string> names;
  std::vector<UniqueFd> fds;  // the root's and each existing component's, while they exist
  if (root) fds.push_back(std::move(root));
  auto exists = [&] { return fds.size() == names.size() + 1; };
  auto fail = [](int err) { return unexpected(WalkError{false, err}); };
  int links = 0;
  for (int steps = 0; !todo.empty(); ++steps) {
    if (steps > kMaxWalkSteps) return fail(ELOOP);
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (names.empty()) return unexpected(WalkError{true, 0});
      names.pop_back();
      if (fds.size() > names.size() + 1) fds.pop_back();
      continue;
    }
    if (!exists()) {
      names.push_back(std::move(c));
      continue;
    }
    const int at = fds.back().get();
    UniqueFd next(::openat(at, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      names.push_back(std::move(c));
      fds.push_back(std::move(next));
      continue;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (!create) {
        names.push_back(std::move(c));
        continue;
      }
      if (::mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
      todo.push_front(std::move(c));  // opened like any other: it may be a link by now
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) return fail(err);
    auto target = read_link_at(at, c);
    if (!target) {
      if (errno == EINVAL && err == ENOTDIR) return fail(ENOTDIR);  // a file, not a link
      todo.push_front(std::move(c));  // replaced meanwhile: look again
      continue;
    }
    if (++links > kMaxLinks) return fail(ELOOP);
    const fs::path t(*target);
    std::deque<std::string> spliced;
    if (t.is_absolute()) {
      auto inside = below_any(t, roots);
      if (!inside) return unexpected(WalkError{true, 0});
      spliced = std::move(*inside);
      names.clear();
      fds.resize(1);
    } else {
      for (auto& p : parts(t)) spliced.push_back(std::move(p));
    }
    todo.insert(todo.begin(), std::make_move_iterator(spliced.begin()),
                std::make_move_iterator(spliced.end()));
  }
  WalkEnd end;
  if (exists()) end.fd = std::move(fds.back());
  end.names = std::move(names);
  return end;
}

fs::path joined(fs::path base, const std::vector<std::string>& names) {
  for (const auto& n : names) base /= n;
  return base;
}

}  // namespace

RecordingDir::RecordingDir(fs::path dir) : root_(dir), shown_root_(std::move(dir)) {}

RecordingDir::RecordingDir(fs::path root, fs::path shown_root, std::vector<std::string> below)
    : root_(std::move(root)), shown_root_(std::move(shown_root)), below_(std::move(below)) {}

fs::path RecordingDir::path() const { return joined(shown_root_, below_); }

Expected<RecordingDir::Opened, std::string> RecordingDir::open() const {
  std::error_code ec;
  if (!root_.empty()) fs::create_directories(root_, ec);
  if (ec) return unexpected(os_error_text(ec.value()));
  UniqueFd root(::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unexpected(os_error_text(errno));
  std::vector<fs::path> roots{fs::weakly_canonical(root_.empty() ? "." : root_, ec),
                              root_.lexically_normal()};
  if (ec) roots.erase(roots.begin());
  auto end = walk_below(std::move(root), roots, {below_.begin(), below_.end()}, true);
  if (!end) {
    if (end.error().outside)
      return unexpected("a symbolic link leads out of " + vavodez_evur::utf8_lossy(root_.native()));
    return unexpected(os_error_text(end.error().err));
  }
  return Opened{std::move(end->fd), joined(shown_root_, end->names)};
}

Expected<RecordingDir, std::string> recording_dir(const fs::path& data_dir,
                                                  const std::optional<std::string>& audio_dir) {
  if (!audio_dir) return RecordingDir(data_dir, data_dir, {"audio"});
  const std::string shown = vavodez_evur::debug_quote(*audio_dir);
  if (audio_dir->empty() || audio_dir->front() != '/')
    return unexpected("audio_dir " + shown + " is not an absolute path");
  std::error_code ec;
  fs::path root = fs::weakly_canonical(data_dir, ec);
  if (ec) return unexpected("the data directory cannot be resolved: " + os_error_text(ec.value()));
  const std::vector<fs::path> roots{root, data_dir.lexically_normal()};
  auto below = below_any(fs::path(*audio_dir), roots);
  const std::string outside = "audio_dir " + shown + " lies outside the data directory";
  if (!below) return unexpected(outside);
  UniqueFd root_fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd && errno != ENOENT)
    return unexpected("the data directory cannot be resolved: " + os_error_text(errno));
  auto end = walk_below(std::move(root_fd), roots, std::move(*below), false);
  if (!end) {
    if (end.error().outside) return unexpected(outside);
    return unexpected("audio_dir " + shown +
                      " cannot be resolved: " + os_error_text(end.error().err));
  }
  return RecordingDir(data_dir, std::move(root), std::move(end->names));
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

Expected<AudioRecorder, std::string> AudioRecorder::create(const RecordingDir& dir,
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

  const auto h = header(0);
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
