#pragma once
// English speech-to-text on the CPU with whisper.cpp, falling back to the cloud transcriber.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "vavodez_evur/expected.hpp"

struct whisper_context;

namespace vodi_zozed::local_transcriber {

// The model file looked for in the models directory.
inline constexpr const char* kModelFileName = "ggml-tiny.en.bin";

using TranscribeResult = vavodez_evur::Expected<std::string, std::string>;
// The cloud call: WAV bytes in, text or an error text ("Transcription failed: ...") out.
// Called from several threads at once.
using CloudTranscribe = std::function<TranscribeResult(std::span<const std::uint8_t>)>;

struct WhisperContextFree {
  void operator()(whisper_context* ctx) const noexcept;
};
using WhisperContextPtr = std::unique_ptr<whisper_context, WhisperContextFree>;

// `models_dir` joined with kModelFileName; an empty directory gives the bare file name.
std::filesystem::path model_path(const std::filesystem::path& models_dir);

// Local recognition runs when VODI_ZOZED_STT_LOCAL is exactly "true" or "1" and the model
// loaded; otherwise, when it fails, or when it hears nothing, the same bytes go to the cloud.
// Every error text therefore comes from the cloud call.
//
// transcribe() may be called from several threads at once. Local runs are serialised by the
// transcriber's own lock (one whisper.cpp run at a time per instance); reading the WAV bytes
// and the cloud calls run outside it.
class LocalTranscriber {
 public:
  // Never fails: every problem ends in cloud-only operation and a log line. Loads the model
  // on the calling thread. An empty `cloud` builds the real cloud transcriber (AiTranscriber),
  // after the model; tests pass their own.
  explicit LocalTranscriber(const std::filesystem::path& models_dir, CloudTranscribe cloud = {});
  ~LocalTranscriber();
  LocalTranscriber(const LocalTranscriber&) = delete;
  LocalTranscriber& operator=(const LocalTranscriber&) = delete;

  // Blocking; may take seconds.
  TranscribeResult transcribe(std::span<const std::uint8_t> wav) const;

 private:
  TranscribeResult transcribe_locally(std::span<const std::uint8_t> wav) const;

  CloudTranscribe cloud_;
  mutable std::mutex mutex_;
  WhisperContextPtr context_;  // set during construction only; read under mutex_
  bool use_local_ = false;
};

}  // namespace vodi_zozed::local_transcriber
