#pragma once
// The Kokoro speech engine: the model's ONNX Runtime session, the voices and the vocabulary,
// the model cache under <home>/.cache/k, and the process's engine slot.
#include <onnxruntime_c_api.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kokoro/ort.hpp"
#include "kokoro/vocab.hpp"
#include "kokoro/voices.hpp"
#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/runtime.hpp"

namespace kokoro {

// One input or output of the model as the session reports it.
struct TensorSlot {
  std::string name;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;  // for tensors
};

// The model's session; one run at a time under `mutex`.
struct ModelSession {
  const OrtApi* api = nullptr;
  ort::Ptr<OrtSession> session;
  std::vector<TensorSlot> inputs;
  std::vector<TensorSlot> outputs;
  std::mutex mutex;
};

class KokoroEngine {
 public:
  VoicesMap voices;                       // empty in the fallback engine
  Vocab vocab;                            // in both kinds of engine
  std::shared_ptr<ModelSession> session;  // absent in the fallback engine
  bool fallback = false;
};

// The service's slot: filled once by init_tts_engine, never emptied.
using EngineSlot = vavodez_evur::rt::Guarded<std::shared_ptr<KokoroEngine>>;

// Writes text and a line feed to standard error when KOKORO_DEBUG is exactly "1" (read anew each
// time).
void notify(std::string_view text);

// The cache directory: <home>/.cache/k, home from HOME, else USERPROFILE, else "." (notified).
std::string cache_dir();

// Blocking: the whole engine build (cache directory, downloads of what is missing, model load,
// voices). A failed download gives the fallback engine; any other failure an error text.
vavodez_evur::Expected<KokoroEngine, std::string> build_engine();

// The build on the blocking pool.
vavodez_evur::rt::Task<vavodez_evur::Expected<KokoroEngine, std::string>> create_kokoro_engine();

// Builds the engine into the slot unless it holds one already. The slot's lock is held across
// the build and released on return.
vavodez_evur::rt::Task<vavodez_evur::Expected<void, std::string>> init_tts_engine(EngineSlot& slot);

// Loads a normal engine from a model file and a voices archive (blocking).
vavodez_evur::Expected<KokoroEngine, std::string> load_engine(const std::string& model_path,
                                                              const std::string& voices_path);

KokoroEngine fallback_engine();

// "fallback" alone for the fallback engine, else the voices' names in map order.
std::vector<std::string> list_voices(const KokoroEngine& engine);

}  // namespace kokoro
