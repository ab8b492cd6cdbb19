// Local speech recognition costs. The detectors (spectral and Silero VAD, side by side) and the
// segmenter run on about 13 s of espeak-ng speech with noise at 10 dB SNR and on four phrases in
// a reverberant hall; the whisper runs use the tiny "word" test model on 3 s of that
// speech, so they measure the library's fixed costs per call (spectrogram, state, threads)
// rather than a real model's: directly, through LocalTranscriber, and through the service's
// POST /api/transcribe. "faults" is the minor page faults per call, of this process or, for the
// endpoint, of the service. BM_CloudRetriesWithoutAKey times the cloud transcriber's retry
// waits. Compare the whisper runs interleaved:
//   vodi_zozed_bench --benchmark_filter='Whisper|Transcri' --benchmark_repetitions=6
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// BM_RecognitionsAtOnce starts 1, 2 or 4 recognitions together, through LocalTranscriber and
// through a capped reference, and prints their medians side by side at the end; run it on two
// CPUs and on all:
//   taskset -c 0,1 vodi_zozed_bench --benchmark_filter=AtOnce
//   vodi_zozed_bench --benchmark_filter=AtOnce
#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "room_fixture.hpp"
#include "speech_fixture.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/local_transcriber.hpp"
#include "vodi_zozed/transcriber.hpp"
#include "vodi_zozed/vad.hpp"
#include "vodi_zozed/vad_silero.hpp"
#include "whisper_params.hpp"
#include "zuvo_test/env.hpp"
#include "zuvo_test/service_process.hpp"
#include "zuvo_test/threads.hpp"

namespace {

using namespace vodi_zozed;

const testing::Scene& scene(testing::Noise noise) {
  static const testing::Scene white =
      testing::make_scene({testing::Noise::white, 10.0f, -20.0f, 11});
  static const testing::Scene pink = testing::make_scene({testing::Noise::pink, 10.0f, -20.0f, 12});
  static const testing::Scene hum = testing::make_scene({testing::Noise::hum, 10.0f, -20.0f, 13});
  return noise == testing::Noise::white ? white : noise == testing::Noise::pink ? pink : hum;
}

// Detectors by argument: 0 the spectral detector, 1 Silero VAD on the shared ONNX session.
std::unique_ptr<vad::VoiceDetector> detector(std::int64_t which) {
  if (which == 0) return std::make_unique<vad::SpectralVad>();
  auto d = vad::SileroVad::create();
  if (!d) return nullptr;
  return std::move(*d);
}

const char* detector_name(std::int64_t which) { return which == 0 ? "spectral" : "silero"; }

// Cost of one 256-sample frame on the calling thread; "x_realtime" is audio seconds scored per
// second of CPU time on that one thread.
void BM_VadFrame(benchmark::State& state) {
  const auto& s = scene(testing::Noise::white);
  const std::size_t frames = s.samples.size() / vad::kFrameSamples;
  auto d = detector(state.range(0));
  if (!d) {
    state.SkipWithError("Silero VAD did not load");
    return;
  }
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d->speech_probability(
        vad::Frame(s.samples.data() + f * vad::kFrameSamples, vad::kFrameSamples)));
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // One frame is 16 ms of audio.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.016,
                                                    benchmark::Counter::kIsRate);
  state.SetLabel(detector_name(state.range(0)));
}
BENCHMARK(BM_VadFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void report_accuracy(benchmark::State& state, const testing::Accuracy& plain,
                     const testing::Accuracy& collared) {
  state.counters["accuracy"] = plain.overall;
  state.counters["accuracy_collar"] = collared.overall;
  state.counters["speech_hit"] = collared.speech_hit;
  state.counters["silence_hit"] = collared.silence_hit;
}

// Frame accuracy against the scene's ground truth; "collar" leaves out the 10 frames after each
// utterance, where a hangover holds on by design. Arguments: detector, noise.
void BM_VadAccuracy(benchmark::State& state) {
  const auto noise = static_cast<testing::Noise>(state.range(1));
  const auto& s = scene(noise);
  testing::Accuracy plain, collared;
  for (auto _ : state) {
    auto a = detector(state.range(0));
    auto b = detector(state.range(0));
    if (!a || !b) {
      state.SkipWithError("Silero VAD did not load");
      return;
    }
    plain = testing::frame_accuracy(*a, s);
    collared = testing::frame_accuracy(*b, s, 10);
  }
  report_accuracy(state, plain, collared);
  state.SetLabel(std::string(detector_name(state.range(0))) + ", " +
                 (noise == testing::Noise::white  ? "white 10 dB"
                  : noise == testing::Noise::pink ? "pink 10 dB"
                                                  : "hum 10 dB"));
}
BENCHMARK(BM_VadAccuracy)
    ->ArgsProduct({{0, 1},
                   {static_cast<int>(testing::Noise::white), static_cast<int>(testing::Noise::pink),
                    static_cast<int>(testing::Noise::hum)}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same on four phrases in a hall (reverberation time about 1.8 s; the truth is the dry
// speech, so reverberation counts as non-speech), and the segments cut in the browser's chunks
// ("segments" should be 4). Arguments: detector, noise, SNR in dB.
void BM_VadRoomAccuracy(benchmark::State& state) {
  const auto noise = static_cast<testing::Noise>(state.range(1));
  const auto snr = static_cast<float>(state.range(2));
  const testing::RoomScene room = testing::make_room_scene({noise, snr, -20.0f, 7});
  const testing::Scene s{room.samples, room.speech, room.phrases.size()};
  testing::Accuracy plain, collared;
  std::size_t segments = 0;
  for (auto _ : state) {
    auto a = detector(state.range(0));
    auto b = detector(state.range(0));
    auto c = detector(state.range(0));
    if (!a || !b || !c) {
      state.SkipWithError("Silero VAD did not load");
      return;
    }
    plain = testing::frame_accuracy(*a, s);
    collared = testing::frame_accuracy(*b, s, 10);
    audio::SpeechSegmenter segmenter(std::move(c));
    segments = testing::segment_ends(segmenter, room.samples, 1365).size();
  }
  report_accuracy(state, plain, collared);
  state.counters["segments"] = static_cast<double>(segments);
  const char* names[] = {"quiet", "white", "pink", "hum", "brown", "50 Hz hum"};
  state.SetLabel(
      std::string(detector_name(state.range(0))) + ", hall, " + names[state.range(1)] +
      (noise == testing::Noise::none ? "" : " " + std::to_string(state.range(2)) + " dB"));
}
BENCHMARK(BM_VadRoomAccuracy)
    ->ArgsProduct({{0, 1}, {static_cast<int>(testing::Noise::none)}, {10}})
    ->ArgsProduct({{0, 1},
                   {static_cast<int>(testing::Noise::white), static_cast<int>(testing::Noise::pink),
                    static_cast<int>(testing::Noise::brown),
                    static_cast<int>(testing::Noise::mains)},
                   {10, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The whole stream in the browser's 100 ms chunks, cutting the five utterances. Argument:
// detector.
void BM_SegmenterThroughput(benchmark::State& state) {
  const auto& s = scene(testing::Noise::white);
  const std::span<const std::int16_t> all(s.samples);
  std::size_t segments = 0;
  for (auto _ : state) {
    auto d = detector(state.range(0));
    if (!d) {
      state.SkipWithError("Silero VAD did not load");
      return;
    }
    audio::SpeechSegmenter segmenter(std::move(d));
    segments = 0;
    for (std::size_t at = 0; at < all.size(); at += 1600)
      segments += segmenter.process(all.subspan(at, std::min<std::size_t>(1600, all.size() - at)))
                      .has_value();
  }
  const double seconds = static_cast<double>(all.size()) / testing::kRate;
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate);
  state.counters["segments"] = static_cast<double>(segments);
  state.SetLabel(detector_name(state.range(0)));
}
BENCHMARK(BM_SegmenterThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Minor page faults of this process so far, every thread included.
double own_faults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt);
}

// Minor page faults of another process so far (the tenth field of its stat line).
double process_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10; ++i) rest >> field;
  return std::stod(field);
}

void report_faults(benchmark::State& state, double faults) {
  state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}

const std::string& model_dir() {
  static const std::string dir = std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/word";
  return dir;
}

audio::WavBytes speech_wav() {
  const auto& s = scene(testing::Noise::white);
  return audio::segment_to_wav_16k(std::span(s.samples).subspan(16000, 3 * 16000));
}

// One local transcriber on the test model for every benchmark; its cloud answers a fixed text.
const local_transcriber::LocalTranscriber& local_with_stub_cloud() {
  static const auto* t = [] {
    ::setenv("VODI_ZOZED_STT_LOCAL", "1", 1);
    return new local_transcriber::LocalTranscriber(
        model_dir(), [](std::span<const std::uint8_t>) -> local_transcriber::TranscribeResult {
          return std::string("cloud");
        });
  }();
  return *t;
}

// whisper_full_with_state straight on the library, with the transcriber's parameters.
void BM_WhisperFullDirect(benchmark::State& state) {
  ggml_backend_load_all_from_path(ZUVO_WHISPER_LIB_DIR);
  const whisper_context_params cp = local_transcriber::context_params();
  whisper_context* ctx =
      whisper_init_from_file_with_params_no_state((model_dir() + "/ggml-tiny.en.bin").c_str(), cp);
  if (ctx == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const auto wav = audio::read_wav(speech_wav());
  std::vector<float> pcm;
  for (std::int32_t v : wav->samples) pcm.push_back(static_cast<float>(v) / 32768.0f);
  whisper_full_params p = local_transcriber::decoding_params();
  const double faults = own_faults();
  for (auto _ : state) {
    whisper_state* st = whisper_init_state(ctx);
    const int r = whisper_full_with_state(ctx, st, p, pcm.data(), static_cast<int>(pcm.size()));
    benchmark::DoNotOptimize(r);
    whisper_free_state(st);
  }
  report_faults(state, own_faults() - faults);
  whisper_free(ctx);
  state.counters["audio_s"] = static_cast<double>(pcm.size()) / 16000.0;
}
BENCHMARK(BM_WhisperFullDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same audio through LocalTranscriber::transcribe (WAV decode, lock, state, run, texts).
void BM_LocalTranscriber(benchmark::State& state) {
  auto& t = local_with_stub_cloud();
  const auto wav = speech_wav();
  const double faults = own_faults();
  for (auto _ : state) benchmark::DoNotOptimize(t.transcribe(wav));
  report_faults(state, own_faults() - faults);
}
BENCHMARK(BM_LocalTranscriber)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same audio as a request to the real service with local recognition on, keep-alive.
void BM_TranscribeEndpointLocal(benchmark::State& state) {
  zuvo_test::ServiceProcess svc({.env = {{"VODI_ZOZED_STT_LOCAL", "1"},
                                         {"VODI_ZOZED_MODELS_DIR", model_dir()},
                                         {"GROQ_API_KEY", std::nullopt}}});
  const auto wav = speech_wav();
  const std::string request =
      "POST /api/transcribe HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(wav.size()) +
      "\r\n\r\n" + std::string(reinterpret_cast<const char*>(wav.data()), wav.size());
  zuvo_test::RawClient client(svc.socket());
  client.send(request);  // the first request builds the transcriber and loads the model
  client.read_response();
  const double faults = process_faults(svc.pid());
  for (auto _ : state) {
    client.send(request);
    auto r = client.read_response();
    if (!r || r->status != 200) {
      state.SkipWithError("transcription request failed");
      break;
    }
  }
  report_faults(state, process_faults(svc.pid()) - faults);
}
BENCHMARK(BM_TranscribeEndpointLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transcriber called from a thread of the blocking pool, as the endpoint does.
void BM_LocalTranscriberOnBlockingPool(benchmark::State& state) {
  auto& t = local_with_stub_cloud();
  const auto wav = speech_wav();
  auto& pool = vavodez_evur::rt::BlockingPool::global();
  const double faults = own_faults();
  for (auto _ : state) {
    std::promise<void> done;
    pool.submit([&] {
      benchmark::DoNotOptimize(t.transcribe(wav));
      done.set_value();
    });
    done.get_future().wait();
  }
  report_faults(state, own_faults() - faults);
}
BENCHMARK(BM_LocalTranscriberOnBlockingPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on a plain second thread, to tell the pool's cost from running off the main thread.
void BM_LocalTranscriberOnThread(benchmark::State& state) {
  auto& t = local_with_stub_cloud();
  const auto wav = speech_wav();
  const double faults = own_faults();
  std::thread th([&] {
    for (auto _ : state) benchmark::DoNotOptimize(t.transcribe(wav));
  });
  th.join();
  report_faults(state, own_faults() - faults);
}
BENCHMARK(BM_LocalTranscriberOnThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cloud transcriber without any provider key: three failed attempts with the real waits
// between them (500 ms, then 1 s), the time a client waits for its answer of 500.
void BM_CloudRetriesWithoutAKey(benchmark::State& state) {
  zuvo_test::ScopedEnv env;
  for (auto p : zazizuz_od::kAllProviders)
    env.set(std::string(zazizuz_od::key_variable(p)), std::nullopt);
  const transcriber::AiTranscriber t;
  const std::uint8_t wav[] = {'R', 'I', 'F', 'F'};
  for (auto _ : state) benchmark::DoNotOptimize(t.transcribe(wav));
}
BENCHMARK(BM_CloudRetriesWithoutAKey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Concurrent recognitions of the same 3 s of speech, each started on a thread of its own; an
// iteration lasts until the last one ends. Arguments: the model (0 the word test model, 1 a
// random model of ggml-tiny.en.bin's layout that answers the same word), how many run at
// once, and the path: 0 LocalTranscriber as the service runs it, 1 the capped reference, the
// library called directly with min(4, the CPUs the process may use) threads per run, a state
// of its own per run and nothing else limiting them. "runnable" is the most threads of this
// process seen running or waiting for a CPU at once, sampled every millisecond.
const std::string& at_once_model_dir(std::int64_t model) {
  static const std::string word = model_dir();
  static const std::string tiny = std::string(VODI_ZOZED_WHISPER_FIXTURES) + "/tiny-word";
  return model == 0 ? word : tiny;
}

const local_transcriber::LocalTranscriber& at_once_transcriber(std::int64_t model) {
  static std::map<std::int64_t, const local_transcriber::LocalTranscriber*> built;
  static std::mutex mu;
  std::lock_guard lk(mu);
  auto& t = built[model];
  if (t == nullptr) {
    ::setenv("VODI_ZOZED_STT_LOCAL", "1", 1);
    t = new local_transcriber::LocalTranscriber(
        at_once_model_dir(model),
        [](std::span<const std::uint8_t>) -> local_transcriber::TranscribeResult {
          return std::string("cloud");
        });
  }
  return *t;
}

whisper_context* at_once_context(std::int64_t model) {
  static std::map<std::int64_t, whisper_context*> loaded;
  auto& ctx = loaded[model];
  if (ctx == nullptr) {
    ggml_backend_load_all_from_path(ZUVO_WHISPER_LIB_DIR);
    const whisper_context_params cp = local_transcriber::context_params();
    ctx = whisper_init_from_file_with_params_no_state(
        (at_once_model_dir(model) + "/ggml-tiny.en.bin").c_str(), cp);
  }
  return ctx;
}

struct AtOnceFigures {
  std::vector<double> ms;
  int runnable = 0;
};
std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, AtOnceFigures>& at_once_figures() {
  static std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, AtOnceFigures> figures;
  return figures;
}

void BM_RecognitionsAtOnce(benchmark::State& state) {
  const std::int64_t model = state.range(0), at_once = state.range(1), path = state.range(2);
  const auto wav = speech_wav();
  const auto file = audio::read_wav(wav);
  std::vector<float> pcm;
  for (std::int32_t v : file->samples) pcm.push_back(static_cast<float>(v) / 32768.0f);
  whisper_full_params p = local_transcriber::decoding_params();
  p.n_threads = static_cast<int>(local_transcriber::recognition_threads());
  std::vector<whisper_state*> states;
  if (path == 0) {
    (void)at_once_transcriber(model);  // loaded before the clock starts
  } else {
    whisper_context* ctx = at_once_context(model);
    if (ctx == nullptr) {
      state.SkipWithError("model did not load");
      return;
    }
    for (std::int64_t i = 0; i < at_once; ++i) states.push_back(whisper_init_state(ctx));
  }
  auto recognise = [&](std::int64_t i) {
    if (path == 0) {
      benchmark::DoNotOptimize(at_once_transcriber(model).transcribe(wav));
    } else {
      const int r = whisper_full_with_state(at_once_context(model), states[i], p, pcm.data(),
                                            static_cast<int>(pcm.size()));
      benchmark::DoNotOptimize(r);
    }
  };
  recognise(0);  // warm: the first run of a state is slower

  std::atomic<bool> sampling{true};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (sampling.load()) {
      most = std::max(most.load(), zuvo_test::runnable_threads(::getpid(), {}, self));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto& figures = at_once_figures()[{model, at_once, path}];
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    for (std::int64_t i = 0; i < at_once; ++i) runs.emplace_back(recognise, i);
    for (auto& r : runs) r.join();
    figures.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  sampling = false;
  sampler.join();
  figures.runnable = std::max(figures.runnable, most.load());
  for (whisper_state* s : states) whisper_free_state(s);
  state.counters["runnable"] = most.load();
  state.counters["cpus"] = static_cast<double>(vavodez_evur::rt::available_cpus());
}
BENCHMARK(BM_RecognitionsAtOnce)
    ->ArgsProduct({{0, 1}, {1, 2, 4}, {0, 1}})
    ->ArgNames({"model", "at_once", "path"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void print_at_once_figures() {
  auto& figures = at_once_figures();
  if (figures.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf(
      "\nRecognitions at once on %zu CPUs: median wall time, transcriber / capped reference\n",
      vavodez_evur::rt::available_cpus());
  std::printf("%-10s %8s %14s %14s %7s %18s\n", "model", "at once", "transcriber ms", "capped ms",
              "ratio", "runnable (t / c)");
  for (std::int64_t model : {0, 1})
    for (std::int64_t n : {1, 2, 4}) {
      auto t = figures.find({model, n, 0}), c = figures.find({model, n, 1});
      if (t == figures.end() || c == figures.end()) continue;
      const double tm = median(t->second.ms), cm = median(c->second.ms);
      std::printf("%-10s %8lld %14.1f %14.1f %7.2f %11d / %d\n", model == 0 ? "word" : "tiny.en",
                  static_cast<long long>(n), tm, cm, cm > 0 ? tm / cm : 0.0, t->second.runnable,
                  c->second.runnable);
    }
}
}  // namespace

int main(int argc, char** argv) {
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_at_once_figures();
  benchmark::Shutdown();
  return 0;
}
