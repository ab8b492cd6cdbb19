#include "vodi_zozed/vad_silero.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "kokoro/ort.hpp"
#include "vavodez_evur/log.hpp"
#include "vavodez_evur/runtime.hpp"

extern const unsigned char vodi_zozed_silero_vad[];
extern const std::size_t vodi_zozed_silero_vad_size;

namespace vodi_zozed::vad {
namespace {

namespace ort = kokoro::ort;
using vavodez_evur::unexpected;

struct Model {
  const OrtApi* api = nullptr;
  ort::Ptr<OrtSession> session;
  ort::Ptr<OrtMemoryInfo> memory;
};

vavodez_evur::Expected<Model, std::string> load_model() {
  auto rt = ort::runtime();
  if (!rt) return unexpected(rt.error().message);
  const OrtApi& api = *(*rt)->api;
  auto fail = [&](const char* what, OrtStatus* st) {
    return unexpected(std::string(what) + ": " + ort::take_error(api, st));
  };

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* st = api.CreateSessionOptions(&raw_options))
    return fail("Failed to create session options", st);
  auto options = ort::own(api, raw_options);
  // One thread per call, on the caller's: detectors of many live sessions must not each bring
  // a pool, and a frame's work is far too small to split.
  if (OrtStatus* st = api.SetIntraOpNumThreads(options.get(), 1))
    return fail("Failed to set the intra-op threads", st);
  if (OrtStatus* st = api.SetInterOpNumThreads(options.get(), 1))
    return fail("Failed to set the inter-op threads", st);
  if (OrtStatus* st = api.SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL))
    return fail("Failed to set the execution mode", st);
  if (OrtStatus* st = api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL))
    return fail("Failed to set the optimisation level", st);
  // A frame's tensors are a few kilobytes: an arena would keep a megabyte chunk for them for
  // good.
  if (OrtStatus* st = api.DisableCpuMemArena(options.get()))
    return fail("Failed to turn off the memory arena", st);

  Model m;
  m.api = &api;
  OrtSession* session = nullptr;
  if (OrtStatus* st = api.CreateSessionFromArray(
          (*rt)->env, vodi_zozed_silero_vad, vodi_zozed_silero_vad_size, options.get(), &session))
    return fail("Failed to load the Silero VAD model", st);
  m.session = ort::own(api, session);
  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* st = api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory))
    return fail("Failed to describe CPU memory", st);
  m.memory = ort::own(api, memory);
  return m;
}

// Never freed: sessions of the blocking pool's threads may still run while the process exits.
const vavodez_evur::Expected<Model, std::string>& shared_model() {
  static const auto* model = [] {
    auto* m = new vavodez_evur::Expected<Model, std::string>(load_model());
    // Loading and optimising the graph leaves megabytes of freed heap behind.
    vavodez_evur::rt::trim_heap_soon();
    return m;
  }();
  return *model;
}

// p^k with 0.5^k = 0.2: the model's own decision point lands on the segmenter's threshold.
// At a raw 0.2 the model holds speech some 300 ms into a hall's reverberation, long enough to
// fill a 0.5 s pause.
constexpr float kCalibration = 2.3219281f;  // ln 0.2 / ln 0.5
constexpr float kHeard = 0.2f;              // the model's own decision point, calibrated

constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr const char* kOutputNames[] = {"output", "stateN"};

}  // namespace

// Tensors over the detector's own arrays, made once: a frame allocates nothing.
struct SileroVad::Values {
  ort::Ptr<OrtValue> input;
  std::array<ort::Ptr<OrtValue>, 2> state;
  ort::Ptr<OrtValue> rate;
  ort::Ptr<OrtValue> output;
  ort::Ptr<OrtValue> state_out;
};

SileroVad::SileroVad() = default;
SileroVad::~SileroVad() = default;

vavodez_evur::Expected<std::unique_ptr<SileroVad>, std::string> SileroVad::create() {
  const auto& model = shared_model();
  if (!model) return unexpected(model.error());
  const OrtApi& api = *model->api;
  std::unique_ptr<SileroVad> d(new SileroVad());
  auto values = std::make_unique<Values>();
  auto tensor = [&](ort::Ptr<OrtValue>& out, void* data, std::size_t bytes, const int64_t* shape,
                    std::size_t dims, ONNXTensorElementDataType type) -> std::string {
    OrtValue* v = nullptr;
    if (OrtStatus* st = api.CreateTensorWithDataAsOrtValue(model->memory.get(), data, bytes, shape,
                                                           dims, type, &v))
      return "Failed to create a tensor: " + ort::take_error(api, st);
    out = ort::own(api, v);
    return {};
  };
  constexpr ONNXTensorElementDataType f32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  const int64_t input_shape[] = {1, static_cast<int64_t>(kInput)};
  const int64_t state_shape[] = {2, 1, 128};
  const int64_t output_shape[] = {1, 1};
  std::string error =
      tensor(values->input, d->input_.data(), sizeof d->input_, input_shape, 2, f32);
  for (std::size_t i = 0; i < 2 && error.empty(); ++i)
    error = tensor(values->state[i], d->state_[i].data(), sizeof d->state_[i], state_shape, 3, f32);
  if (error.empty())
    error = tensor(values->rate, &d->rate_, sizeof d->rate_, nullptr, 0,
                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (error.empty())
    error = tensor(values->output, &d->output_, sizeof d->output_, output_shape, 2, f32);
  if (error.empty())
    error =
        tensor(values->state_out, d->state_out_.data(), sizeof d->state_out_, state_shape, 3, f32);
  if (!error.empty()) return unexpected(std::move(error));
  d->values_ = std::move(values);
  return d;
}

float SileroVad::speech_probability(Frame frame) {
  std::copy(input_.begin() + kFrameSamples, input_.end(), input_.begin());
  float* fresh = input_.data() + kInput - kFrameSamples;
  for (std::size_t i = 0; i < kFrameSamples; ++i) fresh[i] = frame[i] * (1.0f / 32768.0f);

  const Model& model = *shared_model();
  const std::size_t stream = frames_++ & 1;
  const OrtValue* inputs[] = {values_->input.get(), values_->state[stream].get(),
                              values_->rate.get()};
  OrtValue* outputs[] = {values_->output.get(), values_->state_out.get()};
  if (OrtStatus* st = model.api->Run(model.session.get(), nullptr, kInputNames, inputs, 3,
                                     kOutputNames, 2, outputs)) {
    const std::string error = ort::take_error(*model.api, st);
    static std::once_flag reported;
    std::call_once(reported, [&] {
      vavodez_evur::log::warn("vodi_zozed::vad", "Silero VAD run failed (", error,
                              "); such frames score as silence");
    });
    return 0.0f;  // the state stays as it was
  }
  state_[stream] = state_out_;
  const float p = std::pow(std::clamp(output_, 0.0f, 1.0f), kCalibration);
  // A stream's recurrent state lags the sound: after an utterance's end, the stream that last
  // heard speech may read its next, silent window as speech once more, while the other stream
  // already hears none. Trusted, that lag would hold the utterance open by up to two frames.
  const float other = last_[stream ^ 1];  // the window that ended one frame ago
  const float own = last_[stream];        // this stream's window before, two frames ago
  last_[stream] = p;
  if (other <= kHeard && own > kHeard) return std::min(p, other);
  return p;
}

}  // namespace vodi_zozed::vad
