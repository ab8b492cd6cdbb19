// Round trips of the voice-service client against the fake voice service, at 1 and 16
// concurrent clients: a fresh transport and one call (what every forward does: probe connection,
// then the call's own connection), and calls on one transport (no probe).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <vector>

#include "fake_voice_service/fake_voice_service.hpp"
#include "openrpc/transport.hpp"
#include "vavodez_evur/json.hpp"
#include "zuvo_test/temp_dir.hpp"

namespace asio = boost::asio;
namespace rt = vavodez_evur::rt;
using nlohmann::json;

namespace {

struct Env {
  Env() {
    socket = dir.path / "vodi_zozed" / "rpc.sock";
    fake.start(socket);
    fake.add_topic("Groceries");
    fake.add_topic("Ideas");
  }
  ~Env() { fake.stop(); }
  zuvo_test::TempDir dir;
  std::filesystem::path socket;
  fake_voice_service::FakeVoiceService fake;
  rt::Runtime runtime{4};
};

// A function-local static, so it is built by the first benchmark that needs it and shared by all
// of them.
Env& env() {
  static Env e;
  return e;
}

// The socket path is taken by value so that the coroutine frame keeps its own copy while it is
// suspended. Failing to open the transport is reported as a failed call.
rt::Task<bool> fresh_transport_call(std::string socket) {
  auto transport = co_await openrpc::RpcTransport::unix(std::move(socket));
  if (!transport) co_return false;
  openrpc::JsonText params{"{}"};
  auto r = co_await openrpc::send_rpc_request_text(*transport, "voiceservice.list_all_topics",
                                                   std::move(params));
  co_return r.has_value();
}

// The transport is taken by reference, so it must outlive the task; the caller waits on every
// future before the transport goes away.
rt::Task<bool> call_on(const openrpc::RpcTransport& transport) {
  openrpc::JsonText params{"{}"};
  auto r = co_await openrpc::send_rpc_request_text(transport, "voiceservice.list_all_topics",
                                                   std::move(params));
  co_return r.has_value();
}

template <class MakeTask>
void run_concurrently(benchmark::State& state, MakeTask make_task) {
  const int clients = static_cast<int>(state.range(0));
  auto& e = env();
  std::vector<std::future<bool>> futures;
  futures.reserve(static_cast<std::size_t>(clients));
  for (auto _ : state) {
    futures.clear();
    // Every client is spawned before any is waited on, so they run together and one iteration
    // lasts as long as its slowest call.
    for (int i = 0; i < clients; ++i)
      futures.push_back(asio::co_spawn(e.runtime.io(), make_task(), asio::use_future));
    for (auto& f : futures)
      if (!f.get()) state.SkipWithError("call failed");
  }
  // Counts calls, not iterations: 16 clients over 1000 iterations give 16000 items.
  state.SetItemsProcessed(state.iterations() * clients);
  e.fake.clear_log();
}

void BM_FreshTransportAndCall(benchmark::State& state) {
  const std::string socket = env().socket.string();
  run_concurrently(state, [&] { return fresh_transport_call(socket); });
}

void BM_CallOnOneTransport(benchmark::State& state) {
  auto& e = env();
  // The transport is opened once, on the runtime, and this thread blocks until it is ready; an
  // open failure is thrown inside the coroutine and rethrown by get().
  auto transport = asio::co_spawn(
                       e.runtime.io(),
                       [&]() -> rt::Task<std::shared_ptr<openrpc::RpcTransport>> {
                         auto t = co_await openrpc::RpcTransport::unix(e.socket.string());
                         if (!t) throw std::runtime_error(t.error().display());
                         co_return std::make_shared<openrpc::RpcTransport>(std::move(*t));
                       },
                       asio::use_future)
                       .get();
  run_concurrently(state, [&] { return call_on(*transport); });
}

// The reader on a body near the 2 MiB request limit: topics with text, numbers and escapes.
void BM_ParseLargeBody(benchmark::State& state) {
  json topics = json::array();
  // The whole array is dumped again at each step, but only during setup, outside the timed loop.
  while (topics.dump().size() < 2'000'000)
    topics.push_back({{"sid", "t" + std::to_string(topics.size())},
                      {"name", "Topic \u00e9 \"quoted\""},
                      {"content", std::string(400, 'x') + "\n\tcaf\u00e9"},
                      {"size", topics.size() * 1234567},
                      {"ratio", 0.125 * static_cast<double>(topics.size())}});
  const std::string text = topics.dump();
  for (auto _ : state) {
    auto v = vavodez_evur::json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Gives throughput in bytes of JSON text parsed per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ParseLargeBody);
// Real time is measured because the calls run on the runtime's threads, not on the benchmark
// thread.
BENCHMARK(BM_FreshTransportAndCall)->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_CallOnOneTransport)->Arg(1)->Arg(16)->UseRealTime();

BENCHMARK_MAIN();
