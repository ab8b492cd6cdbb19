// The client's own costs around a provider call: assembling the multipart body (the audio
// is copied once into it), reading answers, and one whole request over loopback.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fake_provider.hpp"
#include "zazizuz_od/client.hpp"
#include "zazizuz_od/pricing.hpp"
#include "zazizuz_od/provider.hpp"

namespace {

using namespace zazizuz_od;

TranscriptionOptions json_options() {
  TranscriptionOptions o;
  o.response_format = ResponseFormat::Json;
  return o;
}

// Audio sizes up to the service's 2 MiB request body limit.
void BM_BuildMultipartBody(benchmark::State& state) {
  const std::vector<std::uint8_t> audio(static_cast<std::size_t>(state.range(0)), 0x5A);
  const auto options = json_options();
  for (auto _ : state) {
    auto body = detail::build_multipart_body("----WebKitFormBoundary42c2c9ab68d09840",
                                             "whisper-large-v3-turbo", audio, options);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildMultipartBody)->Arg(64 << 10)->Arg(2 << 20);

void BM_ReadTranscriptionResponse(benchmark::State& state) {
  const std::string body = R"({"text":")" +
                           std::string(static_cast<std::size_t>(state.range(0)), 'w') +
                           R"(","x_groq":{"id":"req_01"},"duration":12.5})";
  for (auto _ : state) {
    auto r = TranscriptionResponse::parse(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadTranscriptionResponse)->Arg(100)->Arg(64 << 10);

// Hostile answers up to the 10 MiB body limit, full of repeated keys where no record is read:
// shape 0 nests them as deep as the text allows ({"k":0,"k":0,"n":{...}}, refused at the
// reader's nesting limit), shape 1 puts 100 levels under 4 KiB keys and then one object that
// repeats a key to the end. Both should cost time linear in the size and little memory.
std::string hostile_answer(int shape, std::size_t size) {
  const std::string head = R"({"text":"hi","x":)";
  std::string open, close;
  if (shape == 0) {
    const std::string level = R"({"k":0,"k":0,"n":)";
    const std::size_t n = (size - head.size() - 2) / (level.size() + 1);
    for (std::size_t i = 0; i < n; ++i) open += level;
    return head + open + "0" + std::string(n, '}') + "}";
  }
  for (int level = 0; level < 100; ++level) {
    open += "{\"" + std::string(4096, 'a') + std::to_string(level) + "\":";
    close += "}";
  }
  std::string inner = R"({"k":0)";
  while (head.size() + open.size() + inner.size() + close.size() + 8 < size) inner += R"(,"k":0)";
  return head + open + inner + "}" + close + "}";
}

void BM_ReadHostileAnswer(benchmark::State& state) {
  const std::string body =
      hostile_answer(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranscriptionResponse::parse(body));
    benchmark::DoNotOptimize(ApiErrorResponse::parse(body));
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadHostileAnswer)
    ->Args({0, 720 << 10})
    ->Args({0, (10 << 20) - 1})
    ->Args({1, 720 << 10})
    ->Args({1, (10 << 20) - 1})
    ->Unit(benchmark::kMillisecond);

void BM_AllProvidersFailedText(benchmark::State& state) {
  const AiError e = AiError::AllProvidersFailed{
      {{Provider::Groq, "Failed to parse response: Failed to parse transcription response: " +
                            std::string(4096, 'x') + "\"\n"}}};
  for (auto _ : state) benchmark::DoNotOptimize(e.to_string());
}
BENCHMARK(BM_AllProvidersFailedText);

void BM_LoadPricing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_pricing());
}
BENCHMARK(BM_LoadPricing);

// One whole call over loopback: client set-up, request, answer, release.
void BM_LoopbackTranscription(benchmark::State& state) {
  for (const char* v :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    ::unsetenv(v);
  testing::FakeProvider server;
  server.set_default(testing::Reply::json(R"({"text":"benchmark"})"));
  const ProviderConfig config{Provider::Groq, "gsk-bench", server.origin() + "/openai/v1", 120};
  const std::vector<std::uint8_t> audio(static_cast<std::size_t>(state.range(0)), 0x5A);
  const auto options = json_options();
  for (auto _ : state) {
    auto r = transcribe_with_provider(config, "whisper-large-v3-turbo", audio, options);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoopbackTranscription)->Arg(64 << 10)->Arg(2 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
