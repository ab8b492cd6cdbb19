// Keep-alive load over the service's Unix socket: N connections, each sending one request after
// another for a fixed time; prints requests per second.
//   http_load [connections] [seconds] [target] [socket]
//   http_load --rpc [connections] [seconds]   POST /rpc through the service to a fake voice
//                                             service, then the same calls straight to the fake
#include <atomic>
#include <cstdio>
#include <thread>

#include "fake_voice_service/fake_voice_service.hpp"
#include "service_process.hpp"

namespace {

struct Load {
  std::string socket, request;
  bool fresh_connection = false;  // the voice service takes one call per connection
};

double run(const Load& load, int conns, double seconds, long& done_out, long& failed_out) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&] {
      try {
        std::unique_ptr<zuvo_test::RawClient> c;
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (!c || load.fresh_connection) c = std::make_unique<zuvo_test::RawClient>(load.socket);
          c->send(load.request);
          auto r = c->read_response();
          if (!r || r->status != 200) {
            ++failed;
            break;
          }
          ++n;
        }
        done += n;
      } catch (...) {
        ++failed;
      }
    });
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  done_out = done;
  failed_out = failed;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  bool rpc = argc > 1 && std::string(argv[1]) == "--rpc";
  int shift = rpc ? 1 : 0;
  int conns = argc > 1 + shift ? std::atoi(argv[1 + shift]) : 1;
  double seconds = argc > 2 + shift ? std::atof(argv[2 + shift]) : 3.0;
  long done = 0, failed = 0;

  if (rpc) {
    zuvo_test::TempDir sockets;
    fake_voice_service::FakeVoiceService fake;
    fake.start(sockets.path / "vodi_zozed" / "rpc.sock");
    zuvo_test::ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});
    const std::string call =
        R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})";
    double t = run({svc.socket(), post("/rpc", call)}, conns, seconds, done, failed);
    std::printf("POST /rpc via service: %d client(s): %.0f calls/s (%ld failed)\n", conns, done / t,
                failed);
    fake.clear_log();
    t = run({(sockets.path / "vodi_zozed/rpc.sock").string(), post("/rpc", call), true}, conns,
            seconds, done, failed);
    std::printf("POST /rpc direct to the voice service: %d client(s): %.0f calls/s (%ld failed)\n",
                conns, done / t, failed);
    return failed == 0 ? 0 : 1;
  }

  std::string target = argc > 3 ? argv[3] : "/health";
  std::unique_ptr<zuvo_test::ServiceProcess> own;
  std::string socket;
  if (argc > 4) {
    socket = argv[4];
  } else {
    own = std::make_unique<zuvo_test::ServiceProcess>();
    socket = own->socket();
  }
  double t =
      run({socket, "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n"}, conns, seconds, done, failed);
  std::printf("GET %s: %d connection(s), %ld requests in %.2f s: %.0f req/s (%ld failed)\n",
              target.c_str(), conns, done, t, done / t, failed);
  return failed == 0 ? 0 : 1;
}
