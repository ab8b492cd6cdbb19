/*
 * Builds the Kokoro engine. It computes the cache directory, clears part files left by exited
 * processes, downloads the model and voices when either is missing, then loads the model into an
 * ONNX Runtime session and reads the voices archive. A failed download gives the fallback engine
 * rather than an error. A failed load gives an error text and removes the file to blame if this
 * build downloaded it. load_files records that file in a Culprit value that build_engine reads,
 * and init_tts_engine runs the build on the blocking pool and stores the result in the slot under
 * its lock.
 */
#include "kokoro/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "kokoro/download.hpp"
#include "vavodez_evur/log.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"

namespace kokoro {

using vavodez_evur::env_text;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

constexpr std::string_view kTarget = "vodi_zozed::tts";

// Adds one slash unless left is empty or already ends in one: join("/home/a", ".cache") gives
// "/home/a/.cache", and join("", "k") gives "k".
std::string join(std::string left, std::string_view right) {
  if (!left.empty() && left.back() != '/') left.push_back('/');
  left.append(right);
  return left;
}

// Any stat success counts, whatever the file's type or size, so even an empty file at the path
// stops its download.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A download address setting; unset or empty means no address, so no request is made.
struct Source {
  const char* setting;
  std::optional<std::string> url;
  std::string shown() const { return url ? *url : std::string(setting) + " is not set"; }
};

// An empty value is dropped, so a setting of "" acts as unset and fetch refuses without sending a
// request.
Source source(const char* setting) {
  auto v = env_text(setting);
  if (v && v->empty()) v.reset();
  return {setting, std::move(v)};
}

// Identity of a file we wrote, so that only that file is ever removed.
struct FileId {
  // Device and inode together tell the written file apart from another put under the same name.
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A cache file this build downloaded.
struct Fetched {
  std::string url;
  // Absent when the file could not be stat'ed right after the download; such a file is never
  // removed.
  std::optional<FileId> id;
};

// The files the download phase wrote; what was there before is not ours to remove.
struct Downloads {
  std::optional<Fetched> model;
  std::optional<Fetched> voices;
};

Expected<void, std::string> fetch(const Source& from, const std::string& path,
                                  std::optional<Fetched>& fetched) {
  if (!from.url) return unexpected(std::string(from.setting) + " is not set");
  auto r = download_model_file(*from.url, path);
  if (r) fetched = Fetched{*from.url, file_id(path)};
  return r;
}

// Said at the default level: without it a failed download shows only as a one-voice engine.
void warn_download_failed(std::string_view what, const Source& from, const std::string& reason) {
  std::string line = "Failed to download the Kokoro " + std::string(what);
  // Errors such as "HTTP status 404 for <url>" already name the address, so it is added only when
  // the reason lacks it.
  if (from.url && reason.find(*from.url) == std::string::npos) line += " from " + *from.url;
  line += ": " + reason + "; speech uses the fallback notice until the service restarts";
  vavodez_evur::log::warn(kTarget, line);
}

// Downloads whatever is missing; false when a download failed.
bool download_phase(const std::string& model_path, const std::string& voices_path,
                    Downloads& downloads) {
  const Source model = source("KOKORO_MODEL_URL");
  const Source voices = source("KOKORO_VOICES_URL");
  notify("🎤 First time setup - downloading voice model...");
  notify("   (This only happens once, files will be cached in ~/.cache/k)");
  bool failed = false;
  // Only a missing file is fetched: an existing model is kept even when the voices must be
  // downloaded.
  if (!present(model_path)) {
    notify("   📥 Downloading model (310MB)...");
    if (auto r = fetch(model, model_path, downloads.model); !r) {
      notify("   ❌ Failed to download model: " + r.error());
      warn_download_failed("model", model, r.error());
      failed = true;
    }
  }
  // The voices are not fetched once the model has failed, since the build falls back either way.
  if (!failed && !present(voices_path)) {
    notify("   📥 Downloading voices (27MB)...");
    if (auto r = fetch(voices, voices_path, downloads.voices); !r) {
      notify("   ❌ Failed to download voices: " + r.error());
      warn_download_failed("voices", voices, r.error());
      failed = true;
    }
  }
  if (!failed) {
    notify("   ✅ Voice model downloaded successfully!");
    return true;
  }
  notify("\n⚠️  Using fallback mode. The model files are not available at:");
  notify("   - " + model.shown());
  notify("   - " + voices.shown());
  notify("\n💡 Please manually download the model files to ~/.cache/k/");
  return false;
}

// fstat only sizes the reservation; the loop reads until end of file in every case, retrying
// interrupted reads.
Expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return unexpected(os_error_text(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Name and type of one model input or output.
Expected<TensorSlot, std::string> describe(const OrtApi& api, OrtSession* s, OrtAllocator* alloc,
                                           std::size_t i, bool input) {
  char* raw = nullptr;
  OrtStatus* st = input ? api.SessionGetInputName(s, i, alloc, &raw)
                        : api.SessionGetOutputName(s, i, alloc, &raw);
  if (st) return unexpected(ort::take_error(api, st));
  TensorSlot slot;
  slot.name = raw != nullptr ? raw : "";
  // The name is already copied, so the runtime's buffer is freed at once; take_error releases any
  // status from the free and drops its text.
  if (raw != nullptr) ort::take_error(api, api.AllocatorFree(alloc, raw));
  OrtTypeInfo* info = nullptr;
  st = input ? api.SessionGetInputTypeInfo(s, i, &info) : api.SessionGetOutputTypeInfo(s, i, &info);
  if (st) return unexpected(ort::take_error(api, st));
  auto owned = ort::own(api, info);
  if ((st = api.GetOnnxTypeFromTypeInfo(info, &slot.kind))) {
    return unexpected(ort::take_error(api, st));
  }
  // Only tensors have an element type; for other kinds element keeps its undefined default.
  if (slot.kind == ONNX_TYPE_TENSOR) {
    const OrtTensorTypeAndShapeInfo* t = nullptr;
    if ((st = api.CastTypeInfoToTensorInfo(info, &t))) return unexpected(ort::take_error(api, st));
    if (t != nullptr && (st = api.GetTensorElementType(t, &slot.element)))
      return unexpected(ort::take_error(api, st));
  }
  return slot;
}

}  // namespace

// The variable is read on every call, so debug output can be switched while the process runs.
void notify(std::string_view text) {
  const char* v = std::getenv("KOKORO_DEBUG");
  if (v == nullptr || std::string_view(v) != "1") return;
  std::string line(text);
  line.push_back('\n');
  vavodez_evur::logger::write_whole(2, line);
}

// HOME=/home/a gives "/home/a/.cache/k"; with neither variable the result is "./.cache/k",
// relative to the working directory.
std::string cache_dir() {
  std::string home;
  if (auto h = env_text("HOME")) {
    home = std::move(*h);
  } else if (auto u = env_text("USERPROFILE")) {
    home = std::move(*u);
  } else {
    notify("⚠️  Could not determine HOME directory, using current directory");
    home = ".";
  }
  return join(join(home, ".cache"), "k");
}

// No voices and no session: callers must test fallback before touching either.
KokoroEngine fallback_engine() {
  KokoroEngine e;
  e.vocab = build_vocab();
  e.fallback = true;
  return e;
}

namespace {

// Which cache file a failed load is the fault of; none when the cause lies elsewhere (the
// runtime, say), so that no good file is thrown away for it.
enum class Culprit { none, model, voices };

// culprit is set before each step that can fail and reset to none after it succeeds, so an error
// return names the file that step used: model for reading and parsing the model, voices for the
// archive, none for runtime and option failures.
Expected<KokoroEngine, std::string> load_files(const std::string& model_path,
                                               const std::string& voices_path, Culprit& culprit) {
  culprit = Culprit::model;
  auto bytes = read_file(model_path);
  if (!bytes) return unexpected("Failed to read model file: " + bytes.error());
  culprit = Culprit::none;

  // A runtime that cannot be loaded blames no file, so no good download is thrown away for it.
  auto rt = ort::runtime();
  if (!rt) {
    if (rt.error().kind == ort::LoadError::Kind::environment)
      return unexpected("Failed to create session builder: " + rt.error().message);
    return unexpected(rt.error().message);
  }
  const OrtApi& api = *(*rt)->api;
  OrtSessionOptions* raw_opts = nullptr;
  if (OrtStatus* st = api.CreateSessionOptions(&raw_opts))
    return unexpected("Failed to create session builder: " + ort::take_error(api, st));
  auto opts = ort::own(api, raw_opts);
  // Level 3 is ORT_ENABLE_LAYOUT in the runtimes we load; the enum of older headers lacks it.
  if (OrtStatus* st =
          api.SetSessionGraphOptimizationLevel(raw_opts, static_cast<GraphOptimizationLevel>(3)))
    return unexpected("Failed to set optimization level: " + ort::take_error(api, st));

  auto model = std::make_shared<ModelSession>();
  model->api = &api;
  auto fail = [&](OrtStatus* st) {
    return unexpected("Failed to load model: " + ort::take_error(api, st));
  };
  OrtSession* raw_session = nullptr;
  culprit = Culprit::model;
  // Parses the bytes read above; a malformed model fails here and is blamed on the model file.
  if (OrtStatus* st = api.CreateSessionFromArray((*rt)->env, bytes->data(), bytes->size(), raw_opts,
                                                 &raw_session))
    return fail(st);
  model->session = ort::own(api, raw_session);
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api.GetAllocatorWithDefaultOptions(&alloc)) return fail(st);
  const OrtMemoryInfo* alloc_info = nullptr;
  if (OrtStatus* st = api.AllocatorGetInfo(alloc, &alloc_info)) return fail(st);
  std::size_t n_in = 0, n_out = 0;
  if (OrtStatus* st = api.SessionGetInputCount(raw_session, &n_in)) return fail(st);
  if (OrtStatus* st = api.SessionGetOutputCount(raw_session, &n_out)) return fail(st);
  // One loop over inputs, then outputs: with n_in = 3, i = 3 describes output 0.
  for (std::size_t i = 0; i < n_in + n_out; ++i) {
    const bool input = i < n_in;
    auto slot = describe(api, raw_session, alloc, input ? i : i - n_in, input);
    if (!slot) return unexpected("Failed to load model: " + slot.error());
    (input ? model->inputs : model->outputs).push_back(std::move(*slot));
  }

  culprit = Culprit::voices;
  auto voices = load_voices(voices_path);
  if (!voices) return unexpected(std::move(voices.error()));
  culprit = Culprit::none;

  KokoroEngine e;
  e.voices = std::move(*voices);
  e.vocab = build_vocab();
  e.session = std::move(model);
  return e;
}

// A file this build downloaded and cannot load is not kept as the model: the next build fetches
// it again. The file is removed only while it is still the one we wrote.
void discard_fetched(const std::string& path, const std::optional<Fetched>& fetched,
                     const std::string& error) {
  if (!fetched) return;
  const auto now = file_id(path);
  // The file is removed only while it is still the one written: a file put at the same path since
  // then has another dev or inode and is kept.
  if (!now || !fetched->id || now->dev != fetched->id->dev || now->ino != fetched->id->ino) return;
  if (::unlink(path.c_str()) != 0) {
    const std::string why = os_error_text(errno);
    vavodez_evur::log::warn(kTarget, "Downloaded file ", path, " (from ", fetched->url,
                            ") cannot be loaded (", error, ") and could not be removed: ", why);
    return;
  }
  vavodez_evur::log::warn(kTarget, "Removed downloaded file ", path, " (from ", fetched->url,
                          "): it cannot be loaded (", error,
                          "); the next request downloads it again");
}

}  // namespace

// Removes nothing: the culprit is ignored, so a bad file given here stays in place.
Expected<KokoroEngine, std::string> load_engine(const std::string& model_path,
                                                const std::string& voices_path) {
  Culprit ignored = Culprit::none;
  return load_files(model_path, voices_path, ignored);
}

Expected<KokoroEngine, std::string> build_engine() {
  const std::string dir = cache_dir();
  const std::string model_path = join(dir, "0.onnx");
  const std::string voices_path = join(dir, "0.bin");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected("Failed to create cache directory: " + os_error_text(ec.value()));
  // Each build first clears part files whose writing process has exited.
  remove_stale_part_files(model_path);
  remove_stale_part_files(voices_path);
  Downloads downloads;
  if (!present(model_path) || !present(voices_path)) {
    // A failed download is not an error: the fallback engine is returned as a success.
    if (!download_phase(model_path, voices_path, downloads)) return fallback_engine();
  }
  Culprit culprit = Culprit::none;
  auto engine = load_files(model_path, voices_path, culprit);
  if (!engine && culprit == Culprit::model)
    discard_fetched(model_path, downloads.model, engine.error());
  if (!engine && culprit == Culprit::voices)
    discard_fetched(voices_path, downloads.voices, engine.error());
  return engine;
}

vavodez_evur::rt::Task<Expected<KokoroEngine, std::string>> create_kokoro_engine() {
  auto job = []() -> Expected<KokoroEngine, std::string> {  // named: see synthesize_wav
    try {
      return build_engine();
    } catch (const std::exception& e) {  // out of memory, say: a failed build like any other
      return unexpected(std::string(e.what()));
    }
  };
  // The build blocks on file and network work, so it runs on the blocking pool while this task
  // waits.
  auto built = co_await vavodez_evur::rt::spawn_blocking(std::move(job));
  co_return built;
}

vavodez_evur::rt::Task<Expected<void, std::string>> init_tts_engine(EngineSlot& slot) {
  // The lock is held across the whole build, so concurrent callers wait and then find the slot
  // filled instead of building again.
  auto access = co_await slot.lock();
  // A stored engine, the fallback engine included, is kept: this function never replaces it.
  if (*access) co_return Expected<void, std::string>{};
  vavodez_evur::log::info(kTarget,
                          "Initializing Kokoro TTS engine (downloading model if needed)...");
  auto built = co_await create_kokoro_engine();
  // On error the slot stays empty, so the next call tries the build again.
  if (!built) co_return unexpected(std::move(built.error()));
  *access = std::make_shared<KokoroEngine>(std::move(*built));
  vavodez_evur::log::info(kTarget, "Kokoro TTS engine ready (", list_voices(**access).size(),
                          " voices)");
  co_return Expected<void, std::string>{};
}

// Names come out in unordered_map iteration order, which is unspecified.
std::vector<std::string> list_voices(const KokoroEngine& engine) {
  if (engine.fallback) return {"fallback"};
  std::vector<std::string> names;
  names.reserve(engine.voices.size());
  for (const auto& [name, table] : engine.voices) names.push_back(name);
  return names;
}

}  // namespace kokoro
