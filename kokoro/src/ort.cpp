#include "kokoro/ort.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace kokoro::ort {
namespace {

constexpr const char* kTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

std::mutex load_mutex;
Runtime* loaded = nullptr;  // set once, under load_mutex; never freed

std::string dl_error() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

// dlopen searches the run path of the object that calls it. When a sanitizer runtime intercepts
// dlopen, that object is the runtime, not this program, so a bare name is looked up again in the
// main program's own search path.
void* open_in_program_path(const std::string& name) {
  void* self = dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return nullptr;
  Dl_serinfo probe;
  void* lib = nullptr;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &probe) == 0 && probe.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> storage(probe.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    info->dls_size = probe.dls_size;
    info->dls_cnt = probe.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && lib == nullptr; ++i) {
        std::string dir = info->dls_serpath[i].dls_name;
        if (dir.empty()) continue;
        lib = dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
      }
    }
  }
  dlclose(self);
  return lib;
}

}  // namespace

OrtLoggingLevel logging_level_from_env() {
  const char* v = std::getenv("ORT_LOG");
  std::string_view s = v != nullptr ? v : "";
  if (s == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (s == "info") return ORT_LOGGING_LEVEL_INFO;
  if (s == "warning") return ORT_LOGGING_LEVEL_WARNING;
  if (s == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_ERROR;
}

std::string take_error(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return {};
  const char* m = api.GetErrorMessage(status);
  std::string text = m != nullptr ? m : "";
  api.ReleaseStatus(status);
  return text;
}

void keep_telemetry_off() noexcept {
  if (const char* off = std::getenv(kTelemetrySwitch);
      off == nullptr || std::string_view(off) != "1")
    ::setenv(kTelemetrySwitch, "1", 1);
}

vavodez_evur::Expected<const Runtime*, LoadError> runtime() {
  std::lock_guard lock(load_mutex);
  if (loaded != nullptr) return static_cast<const Runtime*>(loaded);

  const char* env_path = std::getenv("ORT_DYLIB_PATH");
  std::string path = env_path != nullptr && *env_path != '\0' ? env_path : "libonnxruntime.so";
  using Kind = LoadError::Kind;

  // The runtime builds we install carry a telemetry client that DisableTelemetryEvents alone
  // does not stop: it writes mat-debug-<pid>.log to the temporary directory and a device id and
  // an event queue (for upload to the vendor) under ~/.cache/Microsoft. The runtime's own switch
  // keeps the client from starting; it is read from the environment, so it is set before the
  // library is opened.
  keep_telemetry_off();

  // Kept open for the life of the process: sessions and the environment point into it.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::string first_error = dl_error();
    if (path.find('/') == std::string::npos) lib = open_in_program_path(path);
    if (lib == nullptr) {
      return vavodez_evur::unexpected(LoadError{
          Kind::library, "Failed to load ONNX Runtime from " + path + ": " + first_error});
    }
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
  if (get_base == nullptr) {
    dlclose(lib);
    return vavodez_evur::unexpected(
        LoadError{Kind::library, "ONNX Runtime library " + path + " has no OrtGetApiBase"});
  }
  const OrtApiBase* base = get_base();
  std::string version =
      base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : "unknown";
  const OrtApi* api = base != nullptr ? base->GetApi(api_version) : nullptr;
  if (api == nullptr) {
    dlclose(lib);
    return vavodez_evur::unexpected(
        LoadError{Kind::library, "ONNX Runtime " + version + " at " + path +
                                     " does not offer API version " + std::to_string(api_version)});
  }

  OrtEnv* env = nullptr;
  if (OrtStatus* st = api->CreateEnv(logging_level_from_env(), "default", &env)) {
    // The library stays open: a later attempt may succeed, and its code may still be referenced.
    return vavodez_evur::unexpected(LoadError{Kind::environment, take_error(*api, st)});
  }
  // No events about the host or its use for the vendor.
  if (OrtStatus* st = api->DisableTelemetryEvents(env)) {
    take_error(*api, st);
  }
  loaded = new Runtime{api, env, std::move(version), std::move(path)};
  return static_cast<const Runtime*>(loaded);
}

}  // namespace kokoro::ort
