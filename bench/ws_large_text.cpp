// What large WebSocket texts that are no message cost the real service:
//   ws_large_text [clients] [MiB]
// Each of `clients` sessions (8) sends one JSON string of `MiB` (60) MiB at once, then a
// `listen` message. Meanwhile /health is asked every 10 ms on a connection of its own. Reports
// the median and slowest /health answer and how many took over 100 ms, how much the log
// (ui.log and the console) grew, the RSS at idle, at its peak and once every session has
// answered its `listen`, and, in a second round, how long SIGTERM takes to end the process
// while the texts are in.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.hpp"
#include "zuvo_test/proc_stats.hpp"
#include "zuvo_test/service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zuvo_test;
namespace fs = std::filesystem;

const std::string kListening = R"({"type":"status","message":"Listening for wake word..."})";

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::uintmax_t log_bytes(const zuvo_test::ServiceProcess& svc) {
  const fs::path home(svc.home());
  return size_of(svc.log_file()) + size_of(home / "stdout.txt") + size_of(home / "stderr.txt");
}

// /health every 10 ms on a fresh connection until stopped: a worker held up for tens of
// milliseconds is seen.
struct HealthPoller {
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  std::thread thread;
  explicit HealthPoller(const std::string& socket) {
    thread = std::thread([this, socket] {
      while (!stop) {
        const auto t0 = Clock::now();
        auto r = zuvo_test::request(socket, "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ms.push_back(r && r->status == 200 ? took : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

// Opens the sessions, each sends its text and a `listen`; returns the clients once all sent.
std::vector<std::unique_ptr<WsClient>> send_all(const std::string& socket, int clients,
                                                const std::string& frame) {
  std::vector<std::unique_ptr<WsClient>> ws;
  for (int i = 0; i < clients; ++i) {
    ws.push_back(std::make_unique<WsClient>(socket));
    ws.back()->next_text();  // "Connected."
  }
  std::vector<std::thread> senders;
  for (auto& c : ws)
    senders.emplace_back([&c, &frame] {
      c->send_raw(frame);
      c->send_text(R"({"type":"listen"})");
    });
  for (auto& t : senders) t.join();
  return ws;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 60;
  const std::string text = '"' + std::string(mib << 20, 'a') + '"';
  // In fragments under the 16 MiB frame limit; the message limit is 64 MiB.
  std::string frame;
  constexpr std::size_t kPiece = 15u << 20;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = std::string_view(text).substr(at, kPiece);
    frame += zuvo_test::encode_frame(at == 0 ? zuvo_test::kText : 0, piece, true, std::nullopt,
                                     at + kPiece >= text.size());
  }

  bool answered = true;
  {
    zuvo_test::ServiceProcess svc;
    zuvo_test::request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
    {
      zuvo_test::WsClient warm(svc.socket());  // a session's own set-up counts as idle
      warm.next_text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = status_kib(svc.pid(), "VmRSS");
    const std::uintmax_t log_before = log_bytes(svc);
    const double cpu_before = cpu_seconds({svc.pid()});

    std::atomic<bool> sampling{true};
    long peak = idle;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, status_kib(svc.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    HealthPoller health(svc.socket());
    const auto t0 = Clock::now();
    auto ws = send_all(svc.socket(), clients, frame);
    for (auto& c : ws) answered = answered && c->next_text() == kListening;
    const double handled_s = std::chrono::duration<double>(Clock::now() - t0).count();
    health.finish();
    sampling = false;
    sampler.join();
    const long settled = status_kib(svc.pid(), "VmRSS");
    const std::uintmax_t log_after = log_bytes(svc);
    const double cpu = cpu_seconds({svc.pid()}) - cpu_before;

    std::sort(health.ms.begin(), health.ms.end());
    const double slowest = health.ms.empty() ? 0 : health.ms.back();
    const double median = health.ms.empty() ? 0 : health.ms[health.ms.size() / 2];
    const auto over =
        std::count_if(health.ms.begin(), health.ms.end(), [](double v) { return v > 100; });
    std::printf("%d sessions x %zu MiB string: all answered their listen: %s, in %.2f s\n", clients,
                mib, answered ? "yes" : "NO", handled_s);
    std::printf("/health: %zu polls, median %.1f ms, slowest %.1f ms, %ld over 100 ms\n",
                health.ms.size(), median, slowest, static_cast<long>(over));
    std::printf("service CPU: %.2f s, %.3f s per text\n", cpu, cpu / clients);
    std::printf("log growth: %ju bytes\n", log_after - log_before);
    std::printf("RSS idle %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n", idle / 1024.0,
                peak / 1024.0, (peak - idle) / 1024.0, settled / 1024.0, (settled - idle) / 1024.0);
  }

  // Second round: SIGTERM as soon as the texts are in.
  zuvo_test::ServiceProcess svc;
  auto ws = send_all(svc.socket(), clients, frame);
  const auto t0 = Clock::now();
  svc.stop(SIGTERM);
  const double term_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("SIGTERM with %d texts in: exited after %.2f s\n", clients, term_s);
  return answered ? 0 : 1;
}
