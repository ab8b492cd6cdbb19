#include "vodi_zozed/local_transcriber.hpp"

#include <dlfcn.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/transcriber.hpp"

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

whisper_context_params context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = false;
  p.gpu_device = 0;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_aheads = whisper_aheads{0, nullptr};
  p.dtw_mem_size = 128u * 1024u * 1024u;
  return p;
}

whisper_full_params decoding_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.language = "en";
  p.detect_language = false;
  p.single_segment = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  return p;  // n_threads stays the library's min(4, hardware threads)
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

// Length of the Unicode White_Space character that `s` begins (or, with `from_end`, ends)
// with; 0 if there is none. `s` is valid UTF-8.
std::size_t white_space_at(std::string_view s, bool from_end) {
  if (s.empty()) return 0;
  std::size_t len = 1;
  if (from_end) {
    while (len < s.size() && len < 4 &&
           (static_cast<unsigned char>(s[s.size() - len]) & 0xC0) == 0x80)
      ++len;
  } else {
    const auto lead = static_cast<unsigned char>(s[0]);
    len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (len > s.size()) return 0;
  }
  const std::string_view c = from_end ? s.substr(s.size() - len) : s.substr(0, len);
  char32_t cp = 0;
  const auto lead = static_cast<unsigned char>(c[0]);
  if (len == 1)
    cp = lead;
  else if (len == 2)
    cp = lead & 0x1F;
  else if (len == 3)
    cp = lead & 0x0F;
  else
    cp = lead & 0x07;
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(c[i]) & 0x3F);
  const bool white = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
                     cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return white ? len : 0;
}

std::string trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

void WhisperContextFree::operator()(whisper_context* ctx) const noexcept { whisper_free(ctx); }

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
      load_backends_once();
      context_.reset(whisper_init_from_file_with_params_no_state(path.c_str(), context_params()));
      if (!context_) {
        log::warn(kTarget, "Failed to load Whisper model: ", kContextError,
                  ". Using cloud fallback.");
      } else {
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
  if (!use_local_) return cloud_(wav);
  bool has_model = false;
  try {
    std::lock_guard lock(mutex_);
    has_model = context_ != nullptr;
  } catch (const std::system_error&) {
    has_model = false;
  }
  if (!has_model) return cloud_(wav);

  TranscribeResult local = transcribe_locally(wav);
  if (local) {
    if (!local.value().empty()) return local;
    return cloud_(wav);
  }
  log::warn(kTarget, "Local transcription failed, falling back to cloud: ", local.error());
  return cloud_(wav);
}

TranscribeResult LocalTranscriber::transcribe_locally(std::span<const std::uint8_t> wav) const {
  auto file = audio::read_wav(wav);
  if (!file) return unexpected("WAV decode error: " + file.error());

  std::vector<float> samples;
  const std::uint16_t bits = file->bits_per_sample;
  if (bits == 16) {
    samples.reserve(file->samples.size());
    for (std::int32_t s : file->samples)
      samples.push_back(static_cast<float>(s) * (1.0f / 32768.0f));
  } else if (bits == 32) {
    samples.reserve(file->samples.size());
    for (std::int32_t s : file->samples) samples.push_back(static_cast<float>(s) * 0x1p-31f);
  } else {
    return unexpected("Unsupported bits_per_sample: " + std::to_string(bits));
  }
  // The channel count is not consulted: interleaved channels are recognised as one.
  if (file->sample_rate != 16000) {
    log::warn(kTarget, "Audio sample rate is ", file->sample_rate, "Hz, Whisper expects 16kHz");
  }

  std::unique_lock<std::mutex> lock;
  try {
    lock = std::unique_lock(mutex_);
  } catch (const std::system_error& e) {
    return unexpected(std::string("Lock error: ") + e.what());
  }
  const whisper_full_params params = decoding_params();
  WhisperStatePtr state(whisper_init_state(context_.get()));
  if (!state) return unexpected(std::string("State error: ") + kContextError);
  if (samples.empty()) {
    return unexpected(std::string("Whisper inference error: Input sample buffer was empty."));
  }
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) {
    return unexpected(std::string("Whisper inference error: Input sample buffer is too long."));
  }
  const int result = whisper_full_with_state(context_.get(), state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
  if (result != 0) return unexpected("Whisper inference error: " + full_run_error(result));

  std::string text;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
    if (segment == nullptr || !vavodez_evur::is_valid_utf8(segment)) continue;
    text += segment;
  }
  return trim_white_space(text);
}

}  // namespace vodi_zozed::local_transcriber
