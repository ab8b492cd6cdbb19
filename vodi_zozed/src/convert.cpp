/*
 * Converts a WAV file, named by a handle on its directory plus its name, into an Ogg Vorbis file
 * beside it. read_header leaves the descriptor at the sample data, SampleReader turns 8- or 16-bit
 * integer PCM into blocks of interleaved 16-bit samples, VorbisEncoder appends Ogg pages to a
 * string, and TempFile writes that string to a hidden file that commit renames onto the target.
 * Every temporary file is listed in the process-wide PendingFiles, so stop_conversions can unlink
 * it; after that, a conversion that reaches a create, write or commit parks its thread for good.
 * convert_in_background runs one conversion on a blocking thread, waits up to a limit, and deletes
 * the WAV only once a non-empty OGG exists.
 */
#include "vodi_zozed/convert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisenc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/temp_file.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vavodez_evur/wav.hpp"

namespace vodi_zozed::convert {

namespace fs = std::filesystem;
namespace log = vavodez_evur::log;
namespace rt = vavodez_evur::rt;
namespace asio = boost::asio;
namespace wav = vavodez_evur::wav;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

constexpr std::string_view kTarget = "vodi_zozed::convert";
// encode rounds this down to whole frames: with 2 channels it passes 4096 values (2048 frames) per
// call, and with 3 channels 4095 values (1365 frames).
constexpr std::size_t kEncodeBlock = 4096;   // values handed to libvorbis at a time
// SampleReader asks for whole frames within this: 16-bit stereo (4-byte frames) reads 65536 bytes,
// while 16-bit with 3 channels (6-byte frames) reads 65532.
constexpr std::size_t kReadBlock = 1 << 16;  // bytes read from the WAV at a time

std::string shown(const fs::path& p) { return vavodez_evur::utf8_lossy(p.native()); }

// Reads exactly `size` bytes unless the file ends first; the count read, or -1 with errno.
long read_full(int fd, std::uint8_t* out, std::size_t size) {
  // read() may return fewer bytes than asked, so the loop goes on until `size` is reached, the
  // file ends (0), or an error other than EINTR occurs.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

struct WavHeader {
  std::uint16_t format = 0;  // 1 integer PCM, 3 float (the sub-format for WAVE_FORMAT_EXTENSIBLE)
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t data_bytes = 0;  // as announced; the file may hold fewer
};

// Adapts the raw descriptor, which it does not own, to wav::Source so that wav::find_data can walk
// the chunks; skip moves relative to the current offset.
class FdSource final : public wav::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const long n = read_full(fd_, out.data(), out.size());
    if (n < 0) return unexpected(os_error_text(errno));
    return static_cast<std::size_t>(n);
  }
  Expected<void, std::string> skip(std::uint64_t n) override {
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return unexpected(os_error_text(errno));
    return {};
  }

 private:
  int fd_;
};

// Walks the chunks up to the start of the sample data, leaving the file positioned there.
Expected<WavHeader, std::string> read_header(int fd) {
  // FdSource reads through the descriptor's own offset, so once find_data returns, that offset
  // sits at the data chunk where SampleReader carries on.
  FdSource source(fd);
  auto data = wav::find_data(source);
  if (!data) return unexpected(std::move(data.error()));
  const wav::Format& f = data->format;
  return WavHeader{f.tag, f.channels, f.sample_rate, f.bits_per_sample, data->size};
}

// The next block of interleaved 16-bit samples from the data chunk (whole sample frames only);
// empty at its end or at the end of the file. Read errors end the data, as a cut-short file does.
class SampleReader {
 public:
  // next divides by frame_bytes_, so it needs a non-zero sample width and channel count;
  // convert_wav_to_ogg calls it only for 8- or 16-bit PCM.
  SampleReader(int fd, const WavHeader& h)
      : fd_(fd),
        width_(h.bits / 8),
        frame_bytes_(static_cast<std::size_t>(h.bits / 8) * h.channels),
        remaining_(h.data_bytes) {}

  std::span<const std::int16_t> next() {
    samples_.clear();
    if (remaining_ == 0) return {};
    // Never more than the data chunk has left: with 10 bytes remaining in 16-bit stereo, want is
    // min(10, 65536) = 10.
    const std::size_t want =
        std::min<std::size_t>(remaining_, kReadBlock / frame_bytes_ * frame_bytes_);
    bytes_.resize(carry_.size() + want);
    // carry_ holds the bytes of a partial frame left over from the last read, so they go first and
    // frames stay aligned.
    std::copy(carry_.begin(), carry_.end(), bytes_.begin());
    long n = read_full(fd_, bytes_.data() + carry_.size(), want);
    if (n <= 0) {
      remaining_ = 0;
      return {};
    }
    remaining_ -= static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) remaining_ = 0;  // the file ended early
    const std::size_t have = carry_.size() + static_cast<std::size_t>(n);
    // With no carry, 10 bytes read and 4-byte frames, whole is 8 and 2 bytes are carried; if
    // nothing remains, the next call returns empty and those 2 bytes are dropped.
    const std::size_t whole = have / frame_bytes_ * frame_bytes_;
    carry_.assign(bytes_.begin() + static_cast<long>(whole),
                  bytes_.begin() + static_cast<long>(have));
    samples_.reserve(whole / width_);
    // 16-bit data is little-endian and signed. 8-bit data is unsigned around 128 and is scaled to
    // 16 bits: byte 0 gives -32768, 128 gives 0 and 255 gives 32512.
    if (width_ == 2) {
      for (std::size_t i = 0; i < whole; i += 2)
        samples_.push_back(static_cast<std::int16_t>(wav::le16(&bytes_[i])));
    } else {
      for (std::size_t i = 0; i < whole; ++i)
        samples_.push_back(static_cast<std::int16_t>((static_cast<int>(bytes_[i]) - 128) * 256));
    }
    // A read that gave less than one frame while data remains is followed by another, so an empty
    // span only ever means the end.
    if (samples_.empty() && remaining_ > 0) return next();
    return samples_;
  }

 private:
  int fd_;
  std::size_t width_;
  std::size_t frame_bytes_;
  std::uint64_t remaining_;
  // All three buffers are reused between calls. The span that next returns points into samples_
  // and is valid only until the next call.
  std::vector<std::uint8_t> bytes_, carry_;
  std::vector<std::int16_t> samples_;
};

// The temporary files of running conversions, so that shutdown can remove them: the blocking
// threads that write them are not waited for, and end with the process. Leaked on purpose, as
// those threads may still use it while static destructors run.
struct PendingFiles {
  struct Entry {
    int dir;  // the owning TempFile keeps this directory open while its entry exists
    std::string name;
    bool removed = false;
  };
  std::mutex mu;
  std::list<Entry> entries;
  // Atomic so that TempFile::write can check it without taking the mutex.
  std::atomic<bool> stopping{false};

  static PendingFiles& get() {
    static auto* files = new PendingFiles;
    return *files;
  }
};

// A conversion that meets the shutdown goes no further and never reports back: the runtime it
// would report to is being torn down, and the process ends without waiting for it.
[[noreturn]] void hold_until_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A temporary file beside the target in the same directory, created exclusively; removed
// unless committed, and by stop_conversions.
class TempFile {
 public:
  // The name is "." + target + ".xxxxxxxx.part" with 32 random bits in hex, so "a.ogg" becomes a
  // hidden ".a.ogg.<hex>.part" in the same directory.
  static Expected<TempFile, std::string> create(std::shared_ptr<const vodi_zozed::UniqueFd> dir,
                                                const std::string& target) {
    auto& pending = PendingFiles::get();
    std::random_device rd;
    // Created and listed under the lock: shutdown either sees the file or refuses it.
    std::unique_lock lk(pending.mu);
    // stop_conversions sets the flag under this same lock, so a file is either created and listed
    // before it runs, and then unlinked by it, or never created.
    if (pending.stopping) {
      lk.unlock();
      hold_until_exit();
    }
    vavodez_evur::TempFile file;
    auto made = file.create(dir->get(), [&] {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".%08x.part", rd());
      return "." + target + suffix;
    });
    if (!made) return unexpected(std::move(made.error()));
    // The entry keeps only the raw descriptor; the shared_ptr moved into the TempFile keeps that
    // descriptor open for as long as the entry is listed.
    pending.entries.push_back({dir->get(), file.name()});
    return TempFile(std::move(dir), std::prev(pending.entries.end()), std::move(file));
  }
  // listed_ moves over and is cleared in the source, so only the new object removes the file; the
  // list iterator stays valid because std::list never moves its nodes.
  TempFile(TempFile&& o) noexcept
      : dir_(std::move(o.dir_)),
        entry_(o.entry_),
        file_(std::move(o.file_)),
        listed_(std::exchange(o.listed_, false)),
        written_(o.written_) {}
  TempFile(const TempFile&) = delete;
  // Any return before commit, such as a failed encode or write, removes the temporary file here.
  ~TempFile() {
    if (listed_) remove();
  }
  // Clears the caller's buffer after a successful write, so convert_wav_to_ogg can go on appending
  // pages to the same string.
  Expected<void, std::string> write(std::string& bytes) {
    if (PendingFiles::get().stopping) hold_until_exit();
    if (auto w = file_.write(bytes); !w) return w;
    written_ += bytes.size();
    bytes.clear();
    return {};
  }
  // If stop_conversions has already unlinked the file, it is forgotten rather than renamed, and
  // the thread parks. Otherwise the rename runs under the lock, so shutdown cannot unlink the name
  // in between.
  Expected<void, std::string> commit(const std::string& target) {
    if (auto c = file_.close(false); !c) {
      remove();
      return c;
    }
    auto& pending = PendingFiles::get();
    std::unique_lock lk(pending.mu);
    if (entry_->removed) {
      file_.forget();
      pending.entries.erase(entry_);
      listed_ = false;
      lk.unlock();
      hold_until_exit();
    }
    auto renamed = file_.rename_to(target);
    pending.entries.erase(entry_);
    listed_ = false;
    return renamed;
  }
  // Bytes handed to write so far, which is the size of the OGG once committed.
  std::uint64_t written() const noexcept { return written_; }

 private:
  TempFile(std::shared_ptr<const vodi_zozed::UniqueFd> dir,
           std::list<PendingFiles::Entry>::iterator entry, vavodez_evur::TempFile file)
      : dir_(std::move(dir)), entry_(entry), file_(std::move(file)) {}
  // Under the lock: a file that stop_conversions already unlinked is only forgotten, not unlinked
  // a second time.
  void remove() {
    auto& pending = PendingFiles::get();
    std::lock_guard lk(pending.mu);
    if (entry_->removed)
      file_.forget();
    else
      file_.remove();
    pending.entries.erase(entry_);
    listed_ = false;
  }

  // Kept open while the entry lists the file by this directory's handle.
  std::shared_ptr<const vodi_zozed::UniqueFd> dir_;
  // Points into PendingFiles::entries and is used only while listed_ is true.
  std::list<PendingFiles::Entry>::iterator entry_;
  vavodez_evur::TempFile file_;
  bool listed_ = true;
  std::uint64_t written_ = 0;
};

}  // namespace

// Each flag records that one libvorbis or libogg structure was initialised, so a create that fails
// midway clears only those, in reverse order of setup.
struct VorbisEncoder::State {
  vorbis_info info{};
  vorbis_comment comment{};
  vorbis_dsp_state dsp{};
  vorbis_block block{};
  ogg_stream_state stream{};
  bool info_ready = false, comment_ready = false, dsp_ready = false, block_ready = false,
       stream_ready = false;

  ~State() {
    if (stream_ready) ogg_stream_clear(&stream);
    if (block_ready) vorbis_block_clear(&block);
    if (dsp_ready) vorbis_dsp_clear(&dsp);
    if (comment_ready) vorbis_comment_clear(&comment);
    if (info_ready) vorbis_info_clear(&info);
  }
};

// These are defined here, where State is a complete type, as the deleter of unique_ptr<State>
// needs.
VorbisEncoder::VorbisEncoder(std::unique_ptr<State> s) : state_(std::move(s)) {}
VorbisEncoder::VorbisEncoder(VorbisEncoder&&) noexcept = default;
VorbisEncoder& VorbisEncoder::operator=(VorbisEncoder&&) noexcept = default;
VorbisEncoder::~VorbisEncoder() = default;

// On any failure it returns the library's code and the partial State cleans itself up. On success,
// `out` holds the three header packets, and channels_ is set for encode.
Expected<VorbisEncoder, int> VorbisEncoder::create(int channels, long rate, float quality,
                                                   std::string& out) {
  auto s = std::make_unique<State>();
  vorbis_info_init(&s->info);
  s->info_ready = true;
  if (int rc = vorbis_encode_init_vbr(&s->info, channels, rate, quality); rc != 0)
    return unexpected(rc);
  vorbis_comment_init(&s->comment);
  s->comment_ready = true;
  if (int rc = vorbis_analysis_init(&s->dsp, &s->info); rc != 0) return unexpected(rc);
  s->dsp_ready = true;
  if (int rc = vorbis_block_init(&s->dsp, &s->block); rc != 0) return unexpected(rc);
  s->block_ready = true;
  std::random_device rd;
  // Masked to 31 bits so the random stream serial stays non-negative once cast to int.
  if (int rc = ogg_stream_init(&s->stream, static_cast<int>(rd() & 0x7FFFFFFF)); rc != 0)
    return unexpected(rc);
  s->stream_ready = true;

  ogg_packet id{}, comments{}, codebooks{};
  if (int rc = vorbis_analysis_headerout(&s->dsp, &s->comment, &id, &comments, &codebooks); rc != 0)
    return unexpected(rc);
  ogg_stream_packetin(&s->stream, &id);
  ogg_stream_packetin(&s->stream, &comments);
  ogg_stream_packetin(&s->stream, &codebooks);
  ogg_page page;
  // Flushing rather than waiting for full pages ends the header pages here, so the audio starts on
  // a page of its own.
  while (ogg_stream_flush(&s->stream, &page) != 0) {
    out.append(reinterpret_cast<const char*>(page.header),
               static_cast<std::size_t>(page.header_len));
    out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
  }
  VorbisEncoder e(std::move(s));
  e.channels_ = channels;
  return e;
}

// Takes each block the analysis has ready, runs it through analysis and bitrate management, and
// appends every full page. The end-of-stream page, which only follows finish, stops it.
Expected<void, int> VorbisEncoder::drain(std::string& out) {
  auto& s = *state_;
  while (vorbis_analysis_blockout(&s.dsp, &s.block) == 1) {
    if (int rc = vorbis_analysis(&s.block, nullptr); rc != 0) return unexpected(rc);
    if (int rc = vorbis_bitrate_addblock(&s.block); rc != 0) return unexpected(rc);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&s.dsp, &packet) == 1) {
      ogg_stream_packetin(&s.stream, &packet);
      ogg_page page;
      while (ogg_stream_pageout(&s.stream, &page) != 0) {
        out.append(reinterpret_cast<const char*>(page.header),
                   static_cast<std::size_t>(page.header_len));
        out.append(reinterpret_cast<const char*>(page.body),
                   static_cast<std::size_t>(page.body_len));
        if (ogg_page_eos(&page)) return {};
      }
    }
  }
  return {};
}

// Splits the input into chunks of whole frames and de-interleaves each into per-channel floats:
// -32768 becomes -1.0 and 32767 about 0.99997. A trailing partial frame is skipped.
Expected<void, int> VorbisEncoder::encode(std::span<const std::int16_t> interleaved,
                                          std::string& out) {
  const auto channels = static_cast<std::size_t>(channels_);
  while (!interleaved.empty()) {
    const std::size_t values = std::min(interleaved.size(), kEncodeBlock / channels * channels);
    const std::size_t frames = values / channels;
    float** buffer = vorbis_analysis_buffer(&state_->dsp, static_cast<int>(frames));
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < channels; ++c)
        buffer[c][f] = static_cast<float>(interleaved[f * channels + c]) / 32768.0f;
    if (int rc = vorbis_analysis_wrote(&state_->dsp, static_cast<int>(frames)); rc != 0)
      return unexpected(rc);
    if (auto r = drain(out); !r) return r;
    interleaved = interleaved.subspan(values);
  }
  return {};
}

// Writing zero frames marks the end of input, so drain emits the remaining packets and the
// end-of-stream page.
Expected<void, int> VorbisEncoder::finish(std::string& out) {
  if (int rc = vorbis_analysis_wrote(&state_->dsp, 0); rc != 0) return unexpected(rc);
  return drain(out);
}

// "dir/a.wav" becomes "dir/a.ogg", and a name with no extension, "a", becomes "a.ogg".
fs::path ogg_path_for(const fs::path& wav) {
  fs::path out = wav;
  out.replace_extension("ogg");
  return out;
}

Expected<fs::path, std::string> convert_wav_to_ogg(const FileAt& wav) {
  // O_NOFOLLOW: a symbolic link under the WAV's name is refused rather than followed.
  const vodi_zozed::UniqueFd in(
      ::openat(wav.dir_fd(), wav.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return unexpected("Failed to open WAV: " + os_error_text(errno));
  auto header = read_header(in.get());
  if (!header) return unexpected("Failed to open WAV: " + header.error());
  const WavHeader& h = *header;
  log::info(kTarget, "Converting WAV to OGG: ", shown(wav.path), " (", h.rate, "Hz, ", h.channels,
            " ch)");

  // Anything but 8- or 16-bit integer PCM is reported like an empty data chunk, as having no
  // samples.
  const bool usable = h.format == 1 && (h.bits == 8 || h.bits == 16);
  SampleReader reader(in.get(), h);
  // The first block is read before the encoder and the temporary file are made, so input without
  // samples creates no file.
  std::span<const std::int16_t> block = usable ? reader.next() : std::span<const std::int16_t>();
  if (block.empty()) return unexpected(std::string("WAV file has no samples"));

  const fs::path ogg = ogg_path_for(wav.path);
  // The bare name, used relative to wav.dir both for the temporary name and for the rename target.
  const std::string ogg_name = ogg_path_for(fs::path(wav.name)).string();
  std::string pending;
  // The header pages land in `pending` and are written together with the first block.
  auto encoder = VorbisEncoder::create(h.channels, static_cast<long>(h.rate), kQuality, pending);
  if (!encoder) return unexpected("Failed to create encoder: " + std::to_string(encoder.error()));
  auto temp = TempFile::create(wav.dir, ogg_name);
  if (!temp) return unexpected("Failed to write OGG: " + temp.error());

  for (; !block.empty(); block = reader.next()) {
    if (auto r = encoder->encode(block, pending); !r)
      return unexpected("Encoding failed: " + std::to_string(r.error()));
    if (auto w = temp->write(pending); !w) return unexpected("Failed to write OGG: " + w.error());
  }
  if (auto r = encoder->finish(pending); !r)
    return unexpected("Flush failed: " + std::to_string(r.error()));
  if (auto w = temp->write(pending); !w) return unexpected("Failed to write OGG: " + w.error());
  const std::uint64_t ogg_bytes = temp->written();
  if (auto c = temp->commit(ogg_name); !c) return unexpected("Failed to write OGG: " + c.error());

  // The WAV's size includes its header. A failed fstat gives 0, which leaves percent at 0.
  struct stat st {};
  const std::uint64_t wav_bytes =
      ::fstat(in.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::uint64_t percent = 0;
  // 120000 OGG bytes from 1000000 WAV bytes give 12; the cap keeps the double-to-integer cast in
  // range.
  if (wav_bytes > 0)
    percent = static_cast<std::uint64_t>(std::min(
        4294967295.0, static_cast<double>(ogg_bytes) / static_cast<double>(wav_bytes) * 100.0));
  log::info(kTarget, "Converted to OGG: ", shown(ogg), " (", wav_bytes / 1024, "KB -> ",
            ogg_bytes / 1024, "KB, ", percent, "%)");
  return ogg;
}

Expected<fs::path, std::string> convert_wav_to_ogg(const fs::path& wav) {
  auto file = FileAt::of_path(wav);
  if (!file) return unexpected("Failed to open WAV: " + file.error());
  return convert_wav_to_ogg(*file);
}

void stop_conversions() {
  auto& pending = PendingFiles::get();
  std::lock_guard lk(pending.mu);
  pending.stopping = true;
  for (auto& e : pending.entries) {
    if (!e.removed) ::unlinkat(e.dir, e.name.c_str(), 0);
    e.removed = true;
  }
}

// 30000 ms gives "30s", 1500 ms gives "1500ms", and 0 gives "0s".
std::string format_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

rt::Task<Expected<Converted, std::string>> convert_in_background(FileAt wav,
                                                                 std::chrono::milliseconds limit,
                                                                 Converter converter) {
  const std::string name = vavodez_evur::utf8_lossy(wav.name);
  // An empty converter falls back to convert_wav_to_ogg.
  if (!converter) converter = [](const FileAt& f) { return convert_wav_to_ogg(f); };
  log::info(kTarget, "Starting background conversion: ", name);

  // The conversion runs to its end even when the wait gives up on it; it only reports back.
  struct Outcome {
    explicit Outcome(asio::any_io_executor ex) : done_signal(std::move(ex)) {}
    // The timer is also the completion signal: it expires at the limit, or run cancels it when the
    // job ends. Either way async_wait returns, and `done` tells which.
    asio::steady_timer done_signal;
    std::optional<Expected<fs::path, std::string>> result;
    std::exception_ptr failure;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared, so that run and its blocking job can outlive this coroutine once the wait has given
  // up.
  auto outcome = std::make_shared<Outcome>(ex);
  outcome->done_signal.expires_after(limit);
  const std::uint64_t task_id = vavodez_evur::rt::next_task_id();
  // The job holds its own copy of wav, and with it a reference to the shared directory handle,
  // which stays open until the job ends.
  auto job = [converter = std::move(converter), wav] { return converter(wav); };
  auto run = [outcome, job = std::move(job)]() mutable -> rt::Task<void> {
    try {
      // An exception from the job is stored rather than lost in the detached coroutine, and
      // reported as a panic below.
      outcome->result.emplace(co_await rt::spawn_blocking(std::move(job)));
    } catch (...) {
      outcome->failure = std::current_exception();
    }
    outcome->done = true;
    outcome->done_signal.cancel();
  };
  asio::co_spawn(ex, std::move(run), asio::detached);
  boost::system::error_code ec;
  co_await outcome->done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  // After a timeout the job keeps running and may still write the OGG, but the WAV is not deleted
  // here.
  if (!outcome->done) {
    const std::string shown_limit = format_limit(limit);
    log::warn(kTarget, "Conversion timed out for ", name, " after ", shown_limit);
    co_return unexpected("conversion timed out after " + shown_limit);
  }
  if (outcome->failure) {
    const std::string d = vavodez_evur::rt::task_failure_text(task_id, outcome->failure);
    log::error(kTarget, "Conversion task panicked for ", name, ": ", d);
    co_return unexpected("conversion task panicked: " + d);
  }
  if (!*outcome->result) {
    log::error(kTarget, "WAV to OGG conversion failed for ", name, ": ", outcome->result->error());
    co_return unexpected(outcome->result->error());
  }
  fs::path ogg = std::move(outcome->result->value());
  struct stat st {};
  // The OGG is checked in the WAV's directory by name, without following a link, before the WAV is
  // removed.
  if (::fstatat(wav.dir_fd(), ogg.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    co_return unexpected("OGG metadata read failed: " + os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    log::error(kTarget, "OGG file is empty, keeping WAV: ", name);
    co_return unexpected(std::string("OGG file is empty"));
  }
  // A failed unlink is only logged: the conversion still counts as a success and leaves both
  // files.
  if (::unlinkat(wav.dir_fd(), wav.name.c_str(), 0) != 0)
    log::error(kTarget, "Failed to delete WAV after conversion: ", os_error_text(errno));
  else
    log::info(kTarget, "Conversion complete, deleted original WAV: ", name);
  co_return Converted{std::move(ogg), size};
}

}  // namespace vodi_zozed::convert
