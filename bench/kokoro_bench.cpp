// Speech synthesis with the stand-in model. Each pair runs the same text through POST /tts of
// the real service and through the engine called directly (synthesis plus WAV writing) in this
// process, so the difference is what the endpoint adds. Aim: at most 5%. Long-form splitting
// alone: every shape of text in about the same time per byte.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kokoro/synth.hpp"
#include "kokoro_fixture.hpp"
#include "zuvo_test/service_process.hpp"

namespace {

constexpr const char* kSentence =
    "The quick brown fox jumps over the lazy dog near the river bank. ";

std::string text_of(std::size_t chars) {
  std::string t;
  while (t.size() < chars) t += kSentence;
  t.resize(chars);
  t.back() = '.';
  return t;
}

const std::string kShort = text_of(120);
const std::string kLong = text_of(2000);

zuvo_test::ServiceProcess& service() {
  // A static owner: its destructor stops the service when the benchmark exits.
  static std::unique_ptr<zuvo_test::ServiceProcess> svc = [] {
    zuvo_test::ServiceProcess::Options o;
    o.env = {{"KOKORO_DEBUG", std::nullopt}};
    auto s = std::make_unique<zuvo_test::ServiceProcess>(o);
    const auto cache = std::filesystem::path(s->home()) / ".cache" / "k";
    std::filesystem::create_directories(cache);
    std::filesystem::copy_file(kokoro_test::fixture("models/standin.onnx"), cache / "0.onnx");
    std::filesystem::copy_file(kokoro_test::fixture("voices/good.npz"), cache / "0.bin");
    return s;
  }();
  return *svc;
}

const kokoro::KokoroEngine& engine() {
  static auto* e = [] {
    auto built = kokoro::load_engine(kokoro_test::fixture("models/standin.onnx"),
                                     kokoro_test::fixture("voices/good.npz"));
    if (!built) throw std::runtime_error(built.error());
    return new kokoro::KokoroEngine(std::move(*built));
  }();
  return *e;
}

void post(benchmark::State& state, const std::string& text) {
  const std::string body = nlohmann::json({{"text", text}, {"voice", "af_sky"}}).dump();
  const std::string raw =
      "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto& svc = service();
  auto warm = zuvo_test::request(svc.socket(), raw);  // builds the engine
  if (!warm || warm->status != 200) {
    state.SkipWithError("warm-up request failed");
    return;
  }
  for (auto _ : state) {
    auto r = zuvo_test::request(svc.socket(), raw);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
}

void direct(benchmark::State& state, const std::string& text) {
  const auto& e = engine();
  for (auto _ : state) {
    auto audio = kokoro::synthesize(e, text, std::string("af_sky"), 1.0f);
    auto wav = kokoro::samples_to_wav(audio->samples, audio->sample_rate);
    benchmark::DoNotOptimize(wav->data());
  }
}

void BM_Post120Chars(benchmark::State& s) { post(s, kShort); }
void BM_Direct120Chars(benchmark::State& s) { direct(s, kShort); }
void BM_Post2000Chars(benchmark::State& s) { post(s, kLong); }
void BM_Direct2000Chars(benchmark::State& s) { direct(s, kLong); }

// The HTTP round trip alone: an empty text is refused before the engine is touched.
void BM_PostRefused(benchmark::State& state) {
  const std::string raw =
      "POST /tts HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 11"
      "\r\n\r\n{\"text\":\"\"}";
  auto& svc = service();
  for (auto _ : state) {
    auto r = zuvo_test::request(svc.socket(), raw);
    if (!r || r->status != 400) {
      state.SkipWithError("request failed");
      return;
    }
  }
}

void BM_Phonemize1000Chars(benchmark::State& state) {
  const std::string text = text_of(1000);
  for (auto _ : state) benchmark::DoNotOptimize(kokoro::phoneme_text(text)->data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Long-form splitting alone over texts of one repeated sentence; each sentence's end is looked
// up in the whole text, so the shapes whose end is not '.' were the slow ones.
void BM_SplitLongForm(benchmark::State& state, const std::string& unit) {
  std::string text;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  while (text.size() < bytes) text += unit;
  for (auto _ : state) {
    auto chunks = kokoro::split_long_form_text(text);
    benchmark::DoNotOptimize(chunks->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Post120Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct120Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Post2000Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct2000Chars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostRefused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phonemize1000Chars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitLongForm, prose, std::string(kSentence))
    ->Arg(80 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitLongForm, periods, std::string("Ab. "))
    ->Arg(80 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitLongForm, questions, std::string("Ab? "))
    ->Arg(80 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SplitLongForm, mixed, std::string("Why not? Ab! Go on. Ab? "))
    ->Arg(80 << 10)
    ->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
