// Keep-alive load over the service's Unix socket: N connections, each sending one request after
// another for a fixed time; prints requests per second.
//   http_load [connections] [seconds] [target] [socket]
#include <atomic>
#include <cstdio>
#include <thread>

#include "service_process.hpp"

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::atoi(argv[1]) : 1;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::string target = argc > 3 ? argv[3] : "/health";
  std::unique_ptr<zuvo_test::ServiceProcess> own;
  std::string socket;
  if (argc > 4) {
    socket = argv[4];
  } else {
    own = std::make_unique<zuvo_test::ServiceProcess>();
    socket = own->socket();
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&] {
      try {
        zuvo_test::RawClient c(socket);
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          c.send(req);
          auto r = c.read_response();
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
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("GET %s: %d connection(s), %ld requests in %.2f s: %.0f req/s (%ld failed)\n", target.c_str(), conns,
              done.load(), elapsed, done.load() / elapsed, failed.load());
  return failed.load() == 0 ? 0 : 1;
}
