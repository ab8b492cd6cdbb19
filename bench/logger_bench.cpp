// Events per second through the filter, the logging layer and the record queue, with the writer
// thread appending to a real file. The console echo goes to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "vavodez_evur/log.hpp"
#include "vavodez_evur/logger.hpp"
#include "zuvo_test/temp_dir.hpp"

namespace lg = vavodez_evur::logger;
namespace log = vavodez_evur::log;

namespace {

struct Fixture {
  zuvo_test::TempDir dir;
  lg::Logger logger;
  int saved_out = -1;
  Fixture() {
    lg::LoggerConfig cfg;
    cfg.log_dir = dir.path.string();
    logger = *lg::start_logger(cfg);
    log::Filter f;
    f.add({"ruvo_vedez_ov", 2});
    log::replace_global_for_testing(
        std::make_shared<lg::FilteredSubscriber>(f, lg::LoggerLayer(logger, "zuvo.voice.ui")));
    saved_out = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Fixture() {
    (void)lg::logger_shutdown(*logger);
    log::replace_global_for_testing(nullptr);
    ::dup2(saved_out, 1);
  }
};

void BM_InfoEvent(benchmark::State& state) {
  static Fixture fx;
  std::int64_t i = 0;
  for (auto _ : state) log::info("ruvo_vedez_ov::bench", "request served in ", ++i, " us");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoEvent)->Threads(1)->Threads(4)->UseRealTime();

void BM_FilteredOutEvent(benchmark::State& state) {
  static Fixture fx;
  for (auto _ : state) log::debug("ruvo_vedez_ov::bench", "never formatted ", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOutEvent);

void BM_RecordLine(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        lg::format_record_line(1700000000, 10, {}, "ruvo_vedez_ov listening on /tmp/x\tand\nmore"));
}
BENCHMARK(BM_RecordLine);

}  // namespace

// Results go to standard error: standard output is where the echo lines are discarded.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
