#pragma once
// How the local transcriber sets whisper.cpp up: a context on the CPU without token timestamps,
// and greedy, English, single-segment, quiet decoding. The benchmark's runs straight on the library
// take these too, so that they measure what the transcriber runs.
#include <whisper.h>

namespace vodi_zozed::local_transcriber {

inline whisper_context_params context_params() {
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

inline whisper_full_params decoding_params() {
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
  return p;
}

}  // namespace vodi_zozed::local_transcriber
