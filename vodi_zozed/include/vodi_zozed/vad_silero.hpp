#pragma once
// Voice-activity detection with the Silero VAD network (compiled into the program) on the
// process's ONNX Runtime.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vavodez_evur/expected.hpp"
#include "vodi_zozed/vad.hpp"

namespace vodi_zozed::vad {

// The network reads windows of 512 new samples after 64 samples of context and carries a
// recurrent state from window to window. Frames are half a window, so two interleaved window
// streams run side by side, each with its own state: one ends its windows on even frames, the
// other on odd ones. A frame's score is the probability of the window that ends with it (the
// frame and the one before, after 64 samples of context), known as soon as the frame arrives.
// The score is that probability calibrated so that the model's decision point, 0.5, falls on the
// segmenter's threshold of 0.2 (p^2.32); the order of scores is the model's. One exception: a
// stream that heard speech in its previous window but reads speech again just after the other
// stream heard none is taken for the state's lag, and the frame scores as the other stream's
// window did.
//
// All detectors of the process share one session (one intra-op thread, sequential execution,
// created on first use); each keeps its own states and context. Not thread-safe itself.
class SileroVad final : public VoiceDetector {
 public:
  static constexpr std::size_t kContext = 64;
  static constexpr std::size_t kWindow = 2 * kFrameSamples;
  static constexpr std::size_t kInput = kContext + kWindow;
  static constexpr std::size_t kStateSize = 2 * 128;

  // A detector on the shared session; the error says why ONNX Runtime or the model could not be
  // loaded. The session's outcome is settled once per process, failure included.
  static vavodez_evur::Expected<std::unique_ptr<SileroVad>, std::string> create();

  ~SileroVad() override;
  float speech_probability(Frame frame) override;

 private:
  struct Values;
  SileroVad();

  std::array<float, kInput> input_{};  // context, then the window; newest samples last
  std::array<std::array<float, kStateSize>, 2> state_{};
  std::array<float, kStateSize> state_out_{};
  float output_ = 0;
  std::array<float, 2> last_{};  // each stream's latest score
  std::int64_t rate_ = kSampleRate;
  std::uint64_t frames_ = 0;
  std::unique_ptr<Values> values_;
};

}  // namespace vodi_zozed::vad
