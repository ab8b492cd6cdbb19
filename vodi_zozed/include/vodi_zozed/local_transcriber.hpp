#pragma once
// English speech-to-text on the CPU with whisper.cpp, falling back to the cloud transcriber.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vavodez_evur/expected.hpp"

struct whisper_context;
struct whisper_state;

namespace vodi_zozed::audio {
struct WavFile;
}

namespace vodi_zozed::local_transcriber {

struct Model;

// The model file looked for in the models directory.
inline constexpr const char* kModelFileName = "ggml-tiny.en.bin";

using TranscribeResult = vavodez_evur::Expected<std::string, std::string>;
// The cloud call: WAV bytes in, text or an error text ("Transcription failed: ...") out.
// Called from several threads at once.
using CloudTranscribe = std::function<TranscribeResult(std::span<const std::uint8_t>)>;

// `models_dir` joined with kModelFileName; an empty directory gives the bare file name.
std::filesystem::path model_path(const std::filesystem::path& models_dir);

// Threads of one whisper.cpp run: min(kMaxThreads, the CPUs the process may use, from its
// affinity mask and CPU quota). Recognitions of the whole process run at once only while their
// threads together fit in those CPUs (at least one runs); the others wait, served in their
// order of arrival.
inline constexpr std::size_t kMaxThreads = 4;
std::size_t recognition_threads();
std::size_t recognitions_at_once();

// Sample rates that are converted; outside them a file is not recognised locally.
inline constexpr std::uint32_t kLowestSampleRate = 8000;
inline constexpr std::uint32_t kHighestSampleRate = 384000;

// What whisper.cpp is given: 16 kHz mono floats. 16-bit samples are scaled by 2^-15, 32-bit
// ones by 2^-31; the channels of a frame are averaged; another rate is resampled to 16 kHz
// with libsoxr (high quality). Errors: "Unsupported bits_per_sample: {bits}",
// "Unsupported sample_rate: {rate}", "Resampling error: {reason}". A file of floating-point
// samples yields no samples (the reader delivers none).
vavodez_evur::Expected<std::vector<float>, std::string> recognition_samples(
    const audio::WavFile& file);

// Local recognition runs when VODI_ZOZED_STT_LOCAL is exactly "true" or "1" and the model
// loaded; otherwise, when it fails, or when it hears nothing, the same bytes go to the cloud.
// Every error text therefore comes from the cloud call.
//
// Any failure of the local attempt, an exception thrown through whisper.cpp included, is
// logged and answered by the cloud.
//
// The model of one path is loaded once per process and shared by every transcriber built for
// it (and kept until the process ends), so only the first construction pays for the load;
// constructions that meet a load in progress wait for it. A regular file is first checked to
// hold every part its own header and records declare (the library would take a file cut short
// as a model). Each recognition decodes with a whisper.cpp state of its own, taken from the
// model's few kept states (or made when none is free) and kept again afterwards, so
// transcribe() runs concurrently, on one instance or many, within the thread limit above.
class LocalTranscriber {
 public:
  // Never fails: every problem ends in cloud-only operation and a log line. A model not yet
  // loaded is loaded on the calling thread (seconds for a large one: call it where blocking is
  // allowed). A failed load is tried again by the next construction. An empty `cloud` builds
  // the real cloud transcriber (AiTranscriber), after the model; tests pass their own.
  explicit LocalTranscriber(const std::filesystem::path& models_dir, CloudTranscribe cloud = {});
  ~LocalTranscriber();
  LocalTranscriber(const LocalTranscriber&) = delete;
  LocalTranscriber& operator=(const LocalTranscriber&) = delete;

  // Blocking; may take seconds.
  TranscribeResult transcribe(std::span<const std::uint8_t> wav) const;

 private:
  TranscribeResult transcribe_locally(std::span<const std::uint8_t> wav) const;

  CloudTranscribe cloud_;
  // The model of this path, shared by every transcriber built for it; set during construction
  // only.
  std::shared_ptr<Model> model_;
  bool use_local_ = false;
};

}  // namespace vodi_zozed::local_transcriber
