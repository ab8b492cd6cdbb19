#include "vodi_zozed/local_transcriber.hpp"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <soxr.h>
#include <sys/stat.h>
#include <whisper.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/transcriber.hpp"
#include "whisper_params.hpp"

namespace vodi_zozed::local_transcriber {
namespace {

namespace log = vavodez_evur::log;
using vavodez_evur::unexpected;
constexpr std::string_view kTarget = "vodi_zozed::local_transcriber";
constexpr const char* kContextError = "Failed to create a new whisper context.";

struct WhisperStateFree {
  void operator()(whisper_state* state) const noexcept { whisper_free_state(state); }
};
using WhisperStatePtr = std::unique_ptr<whisper_state, WhisperStateFree>;

bool local_switched_on() {
  const char* v = std::getenv("VODI_ZOZED_STT_LOCAL");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "true" || s == "1";
}

// The CPU backends are plugins next to libwhisper.so; without loading them whisper.cpp finds
// no device. Their directory is wherever the dynamic loader found whisper, so this works from
// any build tree or installation.
// whisper.cpp and ggml write their own progress to standard error; route it into the log
// facility instead, under targets that the default filter leaves out.
void route_library_log(ggml_log_level level, const char* text, void* user_data) {
  std::string_view line(text != nullptr ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  const char* target = static_cast<const char*>(user_data);
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      log::error(target, line);
      break;
    case GGML_LOG_LEVEL_WARN:
      log::warn(target, line);
      break;
    case GGML_LOG_LEVEL_INFO:
      log::info(target, line);
      break;
    default:
      log::debug(target, line);
      break;
  }
}

void load_backends_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const char kWhisperTarget[] = "whisper_cpp";
    static const char kGgmlTarget[] = "ggml";
    whisper_log_set(&route_library_log, const_cast<char*>(kWhisperTarget));
    ggml_log_set(&route_library_log, const_cast<char*>(kGgmlTarget));
    Dl_info info{};
    std::string dir;
    if (dladdr(reinterpret_cast<void*>(&whisper_init_from_file_with_params_no_state), &info) != 0 &&
        info.dli_fname != nullptr) {
      dir = std::filesystem::path(info.dli_fname).parent_path().string();
    }
    if (dir.empty())
      ggml_backend_load_all();
    else
      ggml_backend_load_all_from_path(dir.c_str());
  });
}

std::string full_run_error(int result) {
  switch (result) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " +
             std::to_string(result);
  }
}

std::size_t threads_for(std::size_t cpus) { return std::min<std::size_t>(kMaxThreads, cpus); }

// Every recognition of the process passes here before it takes a decoding state. Whisper's
// threads spin while they wait for each other, so threads beyond the CPUs only slow every run
// down: a run asks for min(4, the CPUs the process may use) threads, and runs start, in their
// order of arrival, only while the threads of those already running leave room for them. The
// CPUs are counted again for each run admitted, so a changed affinity or quota is followed.
class ThreadGate {
 public:
  // Releases its threads when it goes, on every path out of a recognition.
  class Pass {
   public:
    Pass(ThreadGate& gate, std::size_t threads) : gate_(&gate), threads_(threads) {}
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), threads_(o.threads_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave(threads_);
    }
    int threads() const { return static_cast<int>(threads_); }

   private:
    ThreadGate* gate_;
    std::size_t threads_;
  };

  // Blocks until this call's turn has come and its threads fit.
  Pass enter() {
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = next_ticket_++;
    std::size_t cpus = 0, threads = 0;
    cv_.wait(lk, [&] {
      if (ticket != admitted_) return false;
      cpus = vavodez_evur::rt::available_cpus();
      threads = threads_for(cpus);
      return in_use_ == 0 || in_use_ + threads <= cpus;
    });
    ++admitted_;
    in_use_ += threads;
    cv_.notify_all();  // the next ticket may fit beside this one
    return Pass(*this, threads);
  }

  static ThreadGate& global() {
    static auto* gate = new ThreadGate();  // leaked: recognitions may outlive static destructors
    return *gate;
  }

 private:
  void leave(std::size_t threads) {
    {
      std::lock_guard lk(mu_);
      in_use_ -= threads;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t admitted_ = 0;
  std::size_t in_use_ = 0;
};

}  // namespace

std::size_t recognition_threads() { return threads_for(vavodez_evur::rt::available_cpus()); }

std::size_t recognitions_at_once() {
  const std::size_t cpus = vavodez_evur::rt::available_cpus();
  return std::max<std::size_t>(1, cpus / threads_for(cpus));
}

// Decoding states of one model, kept between recognitions: making one allocates and clears
// its caches and buffers, which costs more than a short recognition. Each state is held by one
// recognition at a time; up to `keep` idle ones are kept, as many as the thread gate lets run
// at once.
class StatePool {
 public:
  explicit StatePool(whisper_context* ctx) : ctx_(ctx), keep_(recognitions_at_once()) {}
  ~StatePool() = default;

  WhisperStatePtr take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        WhisperStatePtr s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return WhisperStatePtr(whisper_init_state(ctx_));
  }
  void give_back(WhisperStatePtr state) {
    std::lock_guard lk(mu_);
    if (idle_.size() < keep_) idle_.push_back(std::move(state));
    // else freed here
  }

 private:
  whisper_context* ctx_;
  std::size_t keep_;
  std::mutex mu_;
  std::vector<WhisperStatePtr> idle_;
};

struct Model {
  std::shared_ptr<whisper_context> context;
  StatePool states;  // freed before the context it refers to
  explicit Model(std::shared_ptr<whisper_context> c)
      : context(std::move(c)), states(context.get()) {}
};

namespace {

// Reads a model file front to back without its payloads, within the file's size.
class LayoutReader {
 public:
  LayoutReader(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t size() const { return size_; }
  bool fits(std::uint64_t n) const { return n <= size_ - pos_; }
  bool read(void* out, std::size_t n) {
    if (!fits(n) || std::fread(out, 1, n, f_) != n) return false;
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (!fits(n) || ::fseeko(f_, static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return false;
    pos_ += n;
    return true;
  }
  bool read_i32(std::int32_t& v) { return read(&v, sizeof v); }

 private:
  std::FILE* f_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

std::string cut_short(const LayoutReader& r, const std::string& part, std::uint64_t needs) {
  return "Model file cut short: it holds " + std::to_string(r.size()) + " bytes, its " + part +
         " needs " + std::to_string(needs);
}

std::string malformed(const LayoutReader& r, const std::string& what) {
  return "Malformed model file: " + what + " at byte " + std::to_string(r.pos());
}

// whisper.cpp's loader reads past the end of a short file without noticing and takes a file
// that ends before its first tensor as an empty model, which then fails (or throws) in every
// recognition; it also trusts the sizes it reads. A regular file in its format must therefore
// hold every part that its header and its records declare, and at least one tensor. Other
// formats and other kinds of file are left to the library. Returns why the file is refused.
std::optional<std::string> check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return path.string() + " is a directory";
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  struct stat st {};
  if (!f || ::fstat(::fileno(f.get()), &st) != 0)
    return "Cannot read " + path.string() + ": " + std::strerror(errno);
  LayoutReader r(f.get(), static_cast<std::uint64_t>(st.st_size));

  constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
  constexpr std::uint64_t kHeaderBytes = 4 + 11 * 4;
  std::uint32_t magic = 0;
  if (!r.read(&magic, sizeof magic)) return cut_short(r, "header", kHeaderBytes);
  if (magic != kGgmlMagic) return std::nullopt;
  if (!r.skip(kHeaderBytes - 4)) return cut_short(r, "header", kHeaderBytes);

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.read_i32(n_mel) || !r.read_i32(n_fft))
    return cut_short(r, "mel filter bank", kHeaderBytes + 8);
  if (n_mel < 0 || n_fft < 0) return malformed(r, "a negative mel filter bank size");
  const std::uint64_t filters = std::uint64_t(n_mel) * std::uint64_t(n_fft) * 4;
  if (!r.skip(filters)) return cut_short(r, "mel filter bank", r.pos() + filters);

  std::int32_t n_vocab = 0;
  if (!r.read_i32(n_vocab)) return cut_short(r, "vocabulary", r.pos() + 4);
  if (n_vocab < 0) return malformed(r, "a negative vocabulary size");
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t len = 0;
    if (!r.read(&len, sizeof len)) return cut_short(r, "vocabulary", r.pos() + sizeof len);
    if (!r.skip(len)) return cut_short(r, "vocabulary", r.pos() + len);
  }

  std::size_t tensors = 0;
  while (r.pos() < r.size()) {
    const std::uint64_t record = r.pos();
    std::int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.read_i32(n_dims) || !r.read_i32(name_len) || !r.read_i32(type))
      return cut_short(r, "tensor record at byte " + std::to_string(record), record + 12);
    if (n_dims < 1 || n_dims > 4)
      return malformed(r, "a tensor of " + std::to_string(n_dims) + " dimensions");
    if (name_len < 1) return malformed(r, "a tensor without a name");
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0 ||
        ggml_type_size(ggml_type(type)) == 0)
      return malformed(r, "a tensor of unknown type " + std::to_string(type));
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!r.read_i32(extent))
        return cut_short(r, "tensor record at byte " + std::to_string(record),
                         r.pos() + 4 * std::uint64_t(n_dims - d));
      if (extent < 1) return malformed(r, "a tensor extent of " + std::to_string(extent));
      if (__builtin_mul_overflow(elements, std::uint64_t(extent), &elements))
        return malformed(r, "a tensor too large to address");
    }
    if (!r.fits(std::uint64_t(name_len)))
      return cut_short(r, "tensor record at byte " + std::to_string(record),
                       r.pos() + std::uint64_t(name_len));
    std::string name(static_cast<std::size_t>(name_len), '\0');
    if (!r.read(name.data(), name.size()))
      return "Cannot read " + path.string() + ": " + std::strerror(errno);
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(ggml_type(type)));
    std::uint64_t bytes = 0;
    if (elements % block != 0 ||
        __builtin_mul_overflow(elements / block, std::uint64_t(ggml_type_size(ggml_type(type))),
                               &bytes))
      return malformed(r, "tensor '" + name + "' of an impossible size");
    if (!r.skip(bytes)) return cut_short(r, "tensor '" + name + "'", r.pos() + bytes);
    ++tensors;
  }
  if (tensors == 0) return cut_short(r, "first tensor", r.size() + 1);
  return std::nullopt;
}

// One model per path for the whole process. Leaked on purpose, with the models:
// recognitions on blocking-pool threads may still run while static destructors do.
class ModelCache {
 public:
  // The loaded model, or why it did not load (the next call tries again).
  vavodez_evur::Expected<std::shared_ptr<Model>, std::string> get(
      const std::filesystem::path& path) {
    // A relative path names another file once the working directory changes.
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lk(mu_);
      auto& slot = entries_[key.string()];
      if (!slot) slot = std::make_shared<Entry>();
      entry = slot;
    }
    // Concurrent first users wait here for the one load.
    std::lock_guard load(entry->load_mu);
    if (!entry->model) {
      if (auto refused = check_model_file(path)) return unexpected(std::move(*refused));
      load_backends_once();
      whisper_context* ctx = nullptr;
      try {
        ctx = whisper_init_from_file_with_params_no_state(path.c_str(), context_params());
      } catch (const std::exception& e) {
        return unexpected(std::string(e.what()));
      } catch (...) {
        return unexpected(std::string(kContextError));
      }
      if (ctx == nullptr) return unexpected(std::string(kContextError));
      entry->model = std::make_shared<Model>(
          std::shared_ptr<whisper_context>(ctx, [](whisper_context* c) { whisper_free(c); }));
    }
    return entry->model;
  }

  static ModelCache& global() {
    static auto* cache = new ModelCache();
    return *cache;
  }

 private:
  struct Entry {
    std::mutex load_mu;
    std::shared_ptr<Model> model;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

std::vector<float> mono_floats(const audio::WavFile& file, float scale) {
  const std::size_t channels = file.channels == 0 ? 1 : file.channels;
  std::vector<float> out;
  out.reserve(file.samples.size() / channels);
  const float frame_scale = scale / static_cast<float>(channels);
  for (std::size_t i = 0; i + channels <= file.samples.size(); i += channels) {
    double sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += file.samples[i + c];
    out.push_back(static_cast<float>(sum) * frame_scale);
  }
  return out;
}

}  // namespace

std::filesystem::path model_path(const std::filesystem::path& models_dir) {
  const std::string dir = models_dir.string();
  if (dir.empty()) return kModelFileName;
  if (dir.back() == '/') return dir + kModelFileName;
  return dir + "/" + kModelFileName;
}

LocalTranscriber::LocalTranscriber(const std::filesystem::path& models_dir, CloudTranscribe cloud) {
  if (!local_switched_on()) {
    log::info(kTarget, "Local STT disabled (set VODI_ZOZED_STT_LOCAL=true to enable)");
  } else {
    use_local_ = true;
    const std::filesystem::path path = model_path(models_dir);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);  // follows symbolic links
    if (ec || !std::filesystem::exists(status)) {
      log::warn(kTarget, "Whisper model not found at ", path.string(), ". Using cloud fallback.");
    } else {
      auto loaded = ModelCache::global().get(path);
      if (!loaded) {
        log::warn(kTarget, "Failed to load Whisper model: ", loaded.error(),
                  ". Using cloud fallback.");
      } else {
        model_ = std::move(loaded.value());
        log::info(kTarget, "Local Whisper STT initialized from ", path.string());
      }
    }
  }
  if (cloud) {
    cloud_ = std::move(cloud);
  } else {
    auto ai = std::make_shared<const transcriber::AiTranscriber>();
    cloud_ = [ai](std::span<const std::uint8_t> wav) { return ai->transcribe(wav); };
  }
}

LocalTranscriber::~LocalTranscriber() = default;

TranscribeResult LocalTranscriber::transcribe(std::span<const std::uint8_t> wav) const {
  if (!use_local_ || !model_) return cloud_(wav);

  // whisper.cpp is C++ behind a C interface and throws through it (a missing token gives
  // "map::at"): that is a failed local attempt like any other.
  TranscribeResult local = unexpected(std::string("unknown exception"));
  try {
    local = transcribe_locally(wav);
  } catch (const std::exception& e) {
    local = unexpected(std::string(e.what()));
  } catch (...) {
  }
  if (local) {
    if (!local.value().empty()) return local;
    return cloud_(wav);
  }
  log::warn(kTarget, "Local transcription failed, falling back to cloud: ", local.error());
  return cloud_(wav);
}

vavodez_evur::Expected<std::vector<float>, std::string> recognition_samples(
    const audio::WavFile& file) {
  const std::uint16_t bits = file.bits_per_sample;
  if (bits != 16 && bits != 32)
    return unexpected("Unsupported bits_per_sample: " + std::to_string(bits));
  const std::uint32_t rate = file.sample_rate;
  if (rate < kLowestSampleRate || rate > kHighestSampleRate)
    return unexpected("Unsupported sample_rate: " + std::to_string(rate));
  std::vector<float> mono = mono_floats(file, bits == 16 ? 0x1p-15f : 0x1p-31f);
  if (rate == 16000 || mono.empty()) return mono;

  // One call over the whole file; the output is at most a few samples longer than the exact
  // ratio.
  const double ratio = 16000.0 / rate;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(mono.size() * ratio)) + 16);
  std::size_t produced = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = soxr_oneshot(rate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(),
                                    out.size(), &produced, &io, &quality, nullptr);
  if (error != nullptr) return unexpected(std::string("Resampling error: ") + error);
  out.resize(produced);
  return out;
}

TranscribeResult LocalTranscriber::transcribe_locally(std::span<const std::uint8_t> wav) const {
  auto file = audio::read_wav(wav);
  if (!file) return unexpected("WAV decode error: " + file.error());
  auto samples = recognition_samples(*file);
  if (!samples) return unexpected(std::move(samples.error()));

  // A temperature fallback draws from the state's random generator, which whisper.cpp seeds
  // only when the state is made: a state that fell back would not decode the next audio as a
  // fresh one does, so it is not kept. A fallback shows as a decoding attempt beyond the first
  // of an audio window (the first step of each attempt sees no tokens yet).
  struct RunWatch {
    int windows = 0;
    int attempts = 0;
  } watch;
  whisper_full_params params = decoding_params();
  params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* user) {
    ++static_cast<RunWatch*>(user)->windows;
    return true;
  };
  params.encoder_begin_callback_user_data = &watch;
  params.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*,
                                     int n_tokens, float*, void* user) {
    if (n_tokens == 0) ++static_cast<RunWatch*>(user)->attempts;
  };
  params.logits_filter_callback_user_data = &watch;

  if (samples->empty())
    return unexpected(std::string("Whisper inference error: Input sample buffer was empty."));
  if (samples->size() > static_cast<std::size_t>(INT_MAX))
    return unexpected(std::string("Whisper inference error: Input sample buffer is too long."));
  // Held until the run's state is back in the pool or freed.
  const ThreadGate::Pass pass = ThreadGate::global().enter();
  params.n_threads = pass.threads();
  StatePool& pool = model_->states;
  WhisperStatePtr state = pool.take();
  if (!state) return unexpected(std::string("State error: ") + kContextError);
  const int result = whisper_full_with_state(model_->context.get(), state.get(), params,
                                             samples->data(), static_cast<int>(samples->size()));
  if (result != 0) {
    // The library frees the state itself when it cannot make its cache (-7).
    if (result == -7) (void)state.release();
    return unexpected("Whisper inference error: " + full_run_error(result));
  }

  std::string text;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
    if (segment == nullptr || !vavodez_evur::is_valid_utf8(segment)) continue;
    text += segment;
  }
  if (watch.attempts <= watch.windows) pool.give_back(std::move(state));
  return vavodez_evur::trim_white_space(text);
}

}  // namespace vodi_zozed::local_transcriber
