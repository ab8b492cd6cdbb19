#pragma once
// POST /api/transcribe without its HTTP framing: a decoded provider name and the WAV body in,
// a status and a JSON body out.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vavodez_evur/runtime.hpp"

namespace vodi_zozed::transcriber {
class AiTranscriber;
}
namespace vodi_zozed::local_transcriber {
class LocalTranscriber;
}

namespace ruvo_vedez_ov::transcribe {

// The provider name that asks for the cloud transcriber; any other goes to the local one.
inline constexpr std::string_view kCloudProvider = "groq_whisper";

struct TranscribeOutcome {
  unsigned status = 200;
  std::string body;  // compact JSON, keys in byte order
};

// 200 {"duration_ms","provider","text"}, 400 for an empty body, 500 for a failed
// transcription ("Transcription failed: ...") or a failed blocking task ("Task error: ...").
// The transcription runs on the blocking pool, and so does building the local transcriber on
// its first use (it loads the whisper model); the cloud one is built on the calling worker.
vavodez_evur::rt::Task<TranscribeOutcome> transcribe_audio(std::string provider,
                                                           std::string wav_body);

// The two process-wide transcribers, each built once, on its first use; callers arriving
// during the build wait for it without blocking their worker. Never destroyed.
vavodez_evur::rt::Task<const vodi_zozed::transcriber::AiTranscriber*> cloud_transcriber();
vavodez_evur::rt::Task<const vodi_zozed::local_transcriber::LocalTranscriber*> local_transcriber();

}  // namespace ruvo_vedez_ov::transcribe
