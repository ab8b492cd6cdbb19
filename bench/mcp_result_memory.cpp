// What a large tool result costs the real service: `mcp_result_memory [calls] [objects]` has the
// voice service answer a method with an array of that many small objects (default 250,000, about
// 2 MB of compact JSON), makes that many POST /mcp tools/call of it at once, and reports the
// service's peak RSS above its idle RSS per call, as a multiple of one answer's size, and its RSS
// two seconds after the answers are in. It fails when a call costs over three times its answer or
// the service keeps more than 10 MiB above idle.
#include <fcntl.h>
#include <unistd.h>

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

using fake_voice_service::Behaviour;

// Starts VmHWM again from the current RSS, so that start-up does not count as the peak.
bool reset_peak(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

std::string reply_of(std::size_t objects) {
  std::string out = R"({"jsonrpc":"2.0","id":1,"result":[)";
  for (std::size_t i = 0; i < objects; ++i) out += i ? R"(,{"a":1})" : R"({"a":1})";
  return out + "]}";
}

std::string tools_call(const std::string& tool) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                           tool + R"(","arguments":{}}})";
  return "POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::size_t objects = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 250'000;
  zuvo_test::TempDir sockets;
  fake_voice_service::FakeVoiceService fake;
  fake.set_discover_methods(
      nlohmann::json::array({{{"name", "bench.items"}}, {{"name", "bench.small"}}}));
  const std::string reply = reply_of(objects);
  fake.set_behaviour("bench.items", Behaviour::http(200, reply));
  fake.set_behaviour("bench.small", Behaviour::http(200, reply_of(10)));
  fake.start(sockets.path / "vodi_zozed" / "rpc.sock");
  zuvo_test::ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});

  // One small call first, so that what the first call sets up is counted as idle.
  {
    zuvo_test::RawClient c(svc.socket());
    c.send(tools_call("bench_small"));
    c.read_response();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = status_kib(svc.pid(), "VmRSS");
  if (!reset_peak(svc.pid())) std::printf("(VmHWM could not be reset: it includes start-up)\n");

  const std::string request = tools_call("bench_items");
  std::vector<std::thread> clients;
  std::vector<std::size_t> sizes(static_cast<std::size_t>(calls), 0);
  for (int i = 0; i < calls; ++i)
    clients.emplace_back([&, i] {
      zuvo_test::RawClient c(svc.socket());
      c.send(request);
      auto r = c.read_response();
      if (r && r->status == 200 && r->body.find("\"isError\"") == std::string::npos)
        sizes[static_cast<std::size_t>(i)] = r->body.size();
    });
  for (auto& t : clients) t.join();
  const long peak = status_kib(svc.pid(), "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = status_kib(svc.pid(), "VmRSS");

  int answered = 0;
  std::size_t answer = 0;
  for (std::size_t s : sizes)
    if (s != 0) {
      ++answered;
      answer = s;
    }
  const double per_call = static_cast<double>(peak - idle) * 1024.0 / calls;
  std::printf(
      "POST /mcp tools/call, %d at once, a result of %zu objects (%zu bytes of reply): %d "
      "answered with %zu bytes each\n",
      calls, objects, reply.size(), answered, answer);
  std::printf("RSS idle %.1f MiB, peak %.1f MiB, 2 s after %.1f MiB\n", idle / 1024.0,
              peak / 1024.0, after / 1024.0);
  std::printf("peak above idle per call: %.1f MiB = %.2fx the answer\n", per_call / (1 << 20),
              answer != 0 ? per_call / static_cast<double>(answer) : 0.0);
  const bool bounded = answer != 0 && per_call <= 3.0 * static_cast<double>(answer);
  const bool returned = static_cast<double>(after - idle) * 1024.0 <= 10.0 * (1 << 20);
  std::printf("goals: at most 3x the answer %s; within 10 MiB of idle 2 s after %s\n",
              bounded ? "met" : "MISSED", returned ? "met" : "MISSED");
  return answered == calls && bounded && returned ? 0 : 1;
}
