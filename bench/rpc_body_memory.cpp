// What large JSON bodies cost the real service: `rpc_body_memory [requests] [rpc|mcp]` sends that
// many bodies of 690,000 `{}` in params (just under the 2 MiB limit) at once to POST /rpc (or as a
// tool call's arguments to POST /mcp), then reports the service's peak RSS above its idle RSS per
// request, as a multiple of the body's size, and its RSS once the answers are in; it fails when
// a body costs over ten times its size or the memory is not given back.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_voice_service/fake_voice_service.hpp"
#include "zuvo_test/proc_stats.hpp"
#include "zuvo_test/service_process.hpp"

namespace {

using zuvo_test::status_kib;

std::string empty_objects(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",{}" : "{}";
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 32;
  const bool mcp = argc > 2 && std::string(argv[2]) == "mcp";
  zuvo_test::TempDir sockets;
  fake_voice_service::FakeVoiceService fake;
  fake.start(sockets.path / "vodi_zozed" / "rpc.sock");
  zuvo_test::ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});

  const std::string params = empty_objects(690'000);
  const std::string body =
      mcp ? R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rpc_health","arguments":)" +
                params + "}}"
          : R"({"jsonrpc":"2.0","id":1,"method":"rpc.health","params":)" + params + "}";
  const std::string request =
      "POST " + std::string(mcp ? "/mcp" : "/rpc") +
      " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  // One small call first, so that what the first call sets up is counted as idle.
  {
    zuvo_test::RawClient c(svc.socket());
    c.send("POST /rpc HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}");
    c.read_response();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = status_kib(svc.pid(), "VmRSS");

  std::vector<std::thread> clients;
  std::vector<int> ok(static_cast<std::size_t>(requests), 0);
  for (int i = 0; i < requests; ++i)
    clients.emplace_back([&, i] {
      zuvo_test::RawClient c(svc.socket());
      c.send(request);
      auto r = c.read_response();
      ok[static_cast<std::size_t>(i)] =
          r && r->status == 200 && r->body.find("\"result\"") != std::string::npos;
    });
  for (auto& t : clients) t.join();
  const long peak = status_kib(svc.pid(), "VmHWM");
  // Memory handed back to the system on the blocking pool: give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = status_kib(svc.pid(), "VmRSS");

  int answered = 0;
  for (int v : ok) answered += v;
  const double per_request_kib = static_cast<double>(peak - idle) / requests;
  std::printf("POST %s, %d bodies of %zu bytes at once: %d answered with a result\n",
              mcp ? "/mcp" : "/rpc", requests, body.size(), answered);
  std::printf("RSS idle %.1f MiB, peak %.1f MiB, after %.1f MiB\n", idle / 1024.0, peak / 1024.0,
              after / 1024.0);
  std::printf("peak above idle per request: %.1f MiB = %.1fx the body\n", per_request_kib / 1024.0,
              per_request_kib * 1024.0 / static_cast<double>(body.size()));
  // Goals: one body costs at most ten times its size, and afterwards the service holds no more
  // than one such request's worth above idle.
  const bool bounded = per_request_kib * 1024.0 <= 10.0 * static_cast<double>(body.size());
  const bool returned = static_cast<double>(after - idle) * 1024.0 <= 10.0 * (2 << 20);
  std::printf("goals: at most 10x the body %s; memory returned afterwards %s\n",
              bounded ? "met" : "MISSED", returned ? "met" : "MISSED");
  return answered == requests && bounded && returned ? 0 : 1;
}
