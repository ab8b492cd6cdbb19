#pragma once
// The process's ONNX Runtime, shared by every model the service runs (speech synthesis and voice
// detection). The library is opened at run time, never linked: its symbols are versioned, and a
// binding to one build would refuse another.
#include <onnxruntime_c_api.h>

#include <memory>
#include <string>

#include "vavodez_evur/expected.hpp"

namespace kokoro::ort {

// The API version the service is written against; later runtimes still offer it.
inline constexpr uint32_t api_version = 23;

struct Runtime {
  const OrtApi* api = nullptr;
  // One environment for the process, created with the ORT_LOG level; lives until exit.
  OrtEnv* env = nullptr;
  std::string version;  // the library's own version string, e.g. "1.29.0"
  std::string path;     // what was handed to dlopen
};

struct LoadError {
  enum class Kind {
    library,      // the library could not be opened or offers no API of our version
    environment,  // the library loaded but refused to create an environment
  };
  Kind kind;
  std::string message;
};

// Sets the runtime's own telemetry switch in the environment (the library reads it when it is
// opened). `runtime()` does so itself; a program calls it first while it has one thread, since
// changing the environment beside threads that read it is a race.
void keep_telemetry_off() noexcept;

// Opens the library on first use: the path in ORT_DYLIB_PATH, else "libonnxruntime.so" found
// through the executable's run path. A failure is not cached: the next call tries again, so a
// runtime put in place later is picked up. Thread-safe; the result stays valid until exit.
vavodez_evur::Expected<const Runtime*, LoadError> runtime();

// ORT_LOG's value as an ONNX Runtime logging level: "verbose" 0, "info" 1, "warning" 2, "fatal" 4,
// errors (3) for anything else or when unset.
OrtLoggingLevel logging_level_from_env();

// The status's message; releases the status. A null status (success) gives an empty text.
std::string take_error(const OrtApi& api, OrtStatus* status);

// Owning handles for ONNX Runtime objects, released through the runtime that made them.
template <class T>
struct Releaser;
#define KOKORO_ORT_RELEASER(Type)                                \
  template <>                                                    \
  struct Releaser<Ort##Type> {                                   \
    const OrtApi* api = nullptr;                                 \
    void operator()(Ort##Type* p) const noexcept {               \
      if (p != nullptr && api != nullptr) api->Release##Type(p); \
    }                                                            \
  };
KOKORO_ORT_RELEASER(Session)
KOKORO_ORT_RELEASER(SessionOptions)
KOKORO_ORT_RELEASER(Value)
KOKORO_ORT_RELEASER(MemoryInfo)
KOKORO_ORT_RELEASER(TypeInfo)
KOKORO_ORT_RELEASER(RunOptions)
#undef KOKORO_ORT_RELEASER

template <class T>
using Ptr = std::unique_ptr<T, Releaser<T>>;

template <class T>
Ptr<T> own(const OrtApi& api, T* p) {
  return Ptr<T>(p, Releaser<T>{&api});
}

}  // namespace kokoro::ort
