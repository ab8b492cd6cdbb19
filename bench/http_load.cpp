// Keep-alive load over a Unix socket: N connections, each sending one request after another for a
// fixed time; prints requests per second, latency percentiles and, given the server's process
// ids, its CPU time per request. Works against any HTTP/1.1 server on a Unix socket.
//   http_load [connections] [seconds] [target] [socket] [pid,pid,...]
//       without a socket the service binary is started on a temporary HOME (and measured)
//   http_load --rpc [connections] [seconds] [topics] [rounds]
//       POST /rpc through the service to a fake voice service, then the same calls straight to
//       the fake; with topics, the answer lists that many topics of about 300 bytes each (5000:
//       1.5 MB), and the service's CPU per call and per byte of the answer is shown; last, the
//       direct calls each after a probe connection, the most the relay's required probe leaves;
//       with rounds, the three that many times in turn, and the median ratios
//   http_load --idle [connections] [socket] [pid,pid,...]
//       resident memory of idle kept-alive connections after one GET /health each, and what
//       is left once they have closed, from the start and from a start warmed by 16 connections
//       (the service's workers follow ZUVO_WORKERS)
//   http_load --idle-at-once [connections] [socket] [pid,pid,...]
//       the same with every connection opened first, then every request sent, then every
//       answer read
// Given the server's process ids, the load modes also count its system calls per request where
// the kernel lets a tracepoint be counted (root or a low perf_event_paranoid).
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_voice_service/fake_voice_service.hpp"
#include "zuvo_test/proc_stats.hpp"
#include "zuvo_test/service_process.hpp"

namespace {

using zuvo_test::cpu_seconds;

using Clock = std::chrono::steady_clock;

struct Load {
  std::string socket, request;
  bool fresh_connection = false;  // the voice service takes one call per connection
  bool probe_first = false;       // a connection that closes without data before each call
};

// Connects to `path` and closes at once, as the relay's probe does before each call.
void probe(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("probe connect failed");
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The status of one response, its body skipped; 0 when the connection ended first. Framing by
// content-length, header names in any letter case: any HTTP/1.1 server may be measured.
int read_status(zuvo_test::RawClient& c) {
  std::string& buf = c.pending();
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!c.fill(10000)) return 0;
  std::string_view head(buf.data(), end);
  if (head.size() < 12) throw std::runtime_error("short status line");
  int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-length"))
      continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    length = std::strtoull(std::string(v).c_str(), nullptr, 10);
  }
  const std::size_t total = end + 4 + length;
  while (buf.size() < total)
    if (!c.fill(10000)) throw std::runtime_error("body ended early");
  buf.erase(0, total);
  return status;
}

struct Result {
  long done = 0, failed = 0;
  double seconds = 0, p50_us = 0, p99_us = 0;
};

// System calls entered by every thread of the given processes while it is alive; counts nothing
// where the tracepoint cannot be opened.
class SyscallCount {
 public:
  explicit SyscallCount(const std::vector<pid_t>& pids) {
    std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    std::uint64_t id = 0;
    if (!(id_file >> id)) return;
    for (pid_t pid : pids) {
      std::error_code ec;
      for (const auto& task :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id;
        attr.disabled = 1;
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const long fd = ::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0);
        if (fd < 0) continue;
        fds_.push_back(static_cast<int>(fd));
        ::ioctl(static_cast<int>(fd), PERF_EVENT_IOC_ENABLE, 0);
      }
    }
  }
  SyscallCount(const SyscallCount&) = delete;
  SyscallCount& operator=(const SyscallCount&) = delete;
  ~SyscallCount() {
    for (int fd : fds_) ::close(fd);
  }
  bool counting() const { return !fds_.empty(); }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (int fd : fds_) {
      std::uint64_t n = 0;
      if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) sum += n;
    }
    return sum;
  }

 private:
  std::vector<int> fds_;
};

Result run(const Load& load, int conns, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] {
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(1 << 16);
      try {
        std::unique_ptr<zuvo_test::RawClient> c;
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          if (load.probe_first) probe(load.socket);
          if (!c || load.fresh_connection) c = std::make_unique<zuvo_test::RawClient>(load.socket);
          auto t0 = Clock::now();
          c->send(load.request);
          int status = read_status(*c);
          auto t1 = Clock::now();
          if (status != 200) {
            ++failed;
            break;
          }
          lat.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
          ++n;
        }
        done += n;
      } catch (...) {
        ++failed;
      }
    });
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.done = done;
  r.failed = failed;
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (!all.empty()) {
    auto at = [&](double q) {
      auto k = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return static_cast<double>(all[k]);
    };
    r.p50_us = at(0.50);
    r.p99_us = at(0.99);
  }
  return r;
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Resident set of the given processes, in bytes.
std::size_t rss_bytes(const std::vector<pid_t>& pids) {
  std::size_t total = 0;
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) total += std::stoull(line.substr(6)) * 1024;
  }
  return total;
}

// The resident set once it has stopped falling (memory is handed back in the background).
std::size_t settled_rss(const std::vector<pid_t>& pids) {
  std::size_t last = rss_bytes(pids);
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now = rss_bytes(pids);
    if (now + 64 * 1024 >= last && i >= 4) return now;
    last = now;
  }
  return last;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mb(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Opens `conns` connections with one GET /health each (every connection, then every request,
// then every answer when `at_once`) and returns them open, with the count of failed answers.
std::vector<std::unique_ptr<zuvo_test::RawClient>> open_idle(int conns, const std::string& socket,
                                                             bool at_once, int& failed) {
  const std::string request = "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  std::vector<std::unique_ptr<zuvo_test::RawClient>> open;
  open.reserve(static_cast<std::size_t>(conns));
  if (at_once) {
    // The service has them all in hand together.
    for (int i = 0; i < conns; ++i) open.push_back(std::make_unique<zuvo_test::RawClient>(socket));
    for (auto& c : open) c->send(request);
    for (auto& c : open) failed += read_status(*c) != 200;
  } else {
    for (int i = 0; i < conns; ++i) {
      open.push_back(std::make_unique<zuvo_test::RawClient>(socket));
      open.back()->send(request);
      failed += read_status(*open.back()) != 200;
    }
  }
  return open;
}

int idle_memory(int conns, const std::string& socket, const std::vector<pid_t>& pids,
                bool at_once) {
  int failed = 0;
  open_idle(1, socket, false, failed);
  const std::size_t start = settled_rss(pids);
  // A few connections the same way first: what any traffic makes once (each worker's heap and
  // thread caches, code pages first run) is then counted in the warmed start, not in the figures
  // measured from it.
  open_idle(16, socket, at_once, failed);
  const std::size_t warmed = settled_rss(pids);
  auto open = open_idle(conns, socket, at_once, failed);
  const std::size_t idle = settled_rss(pids);
  open.clear();
  const std::size_t after = settled_rss(pids);
  auto per_conn = [conns, idle](std::size_t from) {
    return (static_cast<double>(idle) - static_cast<double>(from)) / static_cast<double>(conns);
  };
  std::printf(
      "idle: %d kept-alive connection(s) after one GET /health each (%s): RSS %.1f MB -> %.1f MB "
      "(%.0f bytes per connection); after they closed %.1f MB (%+.2f MB over the start)"
      " (%d failed)\n",
      conns, at_once ? "all at once" : "one by one", mb(start), mb(idle), per_conn(start),
      mb(after), mb(after) - mb(start), failed);
  std::printf(
      "idle, from the start warmed by 16 connections (%.1f MB): %.0f bytes per connection; after "
      "they closed %+.2f MB over it\n",
      mb(warmed), per_conn(warmed), mb(after) - mb(warmed));
  return failed == 0 ? 0 : 1;
}

std::vector<pid_t> parse_pids(const std::string& list) {
  std::vector<pid_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(static_cast<pid_t>(std::stol(item)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool rpc = argc > 1 && std::string(argv[1]) == "--rpc";
  const bool at_once = argc > 1 && std::string(argv[1]) == "--idle-at-once";
  bool idle = argc > 1 && (std::string(argv[1]) == "--idle" || at_once);
  int shift = rpc || idle ? 1 : 0;
  // Thousands of connections need as many descriptors here and in the service.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (idle) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (argc > 3)
      return idle_memory(n, argv[3], argc > 4 ? parse_pids(argv[4]) : std::vector<pid_t>{},
                         at_once);
    zuvo_test::ServiceProcess svc;
    return idle_memory(n, svc.socket(), {svc.pid()}, at_once);
  }
  int conns = argc > 1 + shift ? std::atoi(argv[1 + shift]) : 1;
  double seconds = argc > 2 + shift ? std::atof(argv[2 + shift]) : 3.0;

  if (rpc) {
    zuvo_test::TempDir sockets;
    fake_voice_service::FakeVoiceService fake;
    fake.start(sockets.path / "vodi_zozed" / "rpc.sock");
    const int topics = argc > 3 + shift ? std::atoi(argv[3 + shift]) : 0;
    const int rounds = std::max(1, argc > 4 + shift ? std::atoi(argv[4 + shift]) : 1);
    std::size_t answer = 0;
    if (topics > 0) {
      nlohmann::json list = nlohmann::json::array();
      for (int i = 0; i < topics; ++i)
        list.push_back(
            {{"sid", "t" + std::to_string(i)},
             {"name", "Topic " + std::to_string(i)},
             {"path", "/Folder " + std::to_string(i % 50) + "/Topic " + std::to_string(i)},
             {"summary", std::string(200, 'x')},
             {"size", i * 1234},
             {"modified", "2026-01-01T00:00:00Z"}});
      answer = list.dump().size();
      fake.set_behaviour("voiceservice.list_all_topics",
                         fake_voice_service::Behaviour::with_result(std::move(list)));
    }
    zuvo_test::ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});
    const std::string call =
        R"({"jsonrpc":"2.0","id":7,"method":"voiceservice.list_all_topics","params":{}})";
    // One run varies by a tenth or more on a shared machine: rounds take the three in turn.
    std::vector<double> via_ratio, probe_ratio;
    long failed = 0;
    for (int round = 0; round < rounds; ++round) {
      const SyscallCount syscalls({svc.pid()});
      const double cpu_before = cpu_seconds({svc.pid()});
      auto r = run({svc.socket(), post("/rpc", call)}, conns, seconds);
      const double cpu = cpu_seconds({svc.pid()}) - cpu_before;
      const std::uint64_t calls = syscalls.total();
      std::printf("POST /rpc via service: %d client(s): %.0f calls/s, service CPU %.1f us/call",
                  conns, r.done / r.seconds,
                  r.done > 0 ? cpu * 1e6 / static_cast<double>(r.done) : 0);
      if (syscalls.counting() && r.done > 0)
        std::printf(", %.2f system calls/call",
                    static_cast<double>(calls) / static_cast<double>(r.done));
      if (answer > 0 && r.done > 0)
        std::printf(", answer %zu bytes: %.1f ns/byte", answer,
                    cpu * 1e9 / static_cast<double>(r.done) / static_cast<double>(answer));
      std::printf(" (%ld failed)\n", r.failed);
      fake.clear_log();
      auto d = run({(sockets.path / "vodi_zozed/rpc.sock").string(), post("/rpc", call), true},
                   conns, seconds);
      std::printf(
          "POST /rpc direct to the voice service: %d client(s): %.0f calls/s (%ld failed)\n", conns,
          d.done / d.seconds, d.failed);
      fake.clear_log();
      // What the voice service's side of the relay's probe alone leaves of the direct figure.
      auto p =
          run({(sockets.path / "vodi_zozed/rpc.sock").string(), post("/rpc", call), true, true},
              conns, seconds);
      std::printf(
          "POST /rpc direct, each after a probe connection: %d client(s): %.0f calls/s (%ld "
          "failed)\n",
          conns, p.done / p.seconds, p.failed);
      if (d.done > 0 && d.seconds > 0) {
        via_ratio.push_back((r.done / r.seconds) / (d.done / d.seconds));
        probe_ratio.push_back((p.done / p.seconds) / (d.done / d.seconds));
        std::printf("ratio to direct: via service %.2f, probe and direct %.2f\n", via_ratio.back(),
                    probe_ratio.back());
      }
      failed += r.failed + d.failed + p.failed;
    }
    if (rounds > 1 && !via_ratio.empty())
      std::printf("median of %d rounds: via service %.2f (%.2f to %.2f), probe and direct %.2f\n",
                  rounds, median(via_ratio), *std::min_element(via_ratio.begin(), via_ratio.end()),
                  *std::max_element(via_ratio.begin(), via_ratio.end()), median(probe_ratio));
    return failed == 0 ? 0 : 1;
  }

  std::string target = argc > 3 ? argv[3] : "/health";
  std::unique_ptr<zuvo_test::ServiceProcess> own;
  std::string socket;
  std::vector<pid_t> pids;
  if (argc > 4) {
    socket = argv[4];
    if (argc > 5) pids = parse_pids(argv[5]);
  } else {
    own = std::make_unique<zuvo_test::ServiceProcess>();
    socket = own->socket();
    pids = {own->pid()};
  }
  const SyscallCount syscalls(pids);
  const double cpu_before = cpu_seconds(pids);
  auto r = run({socket, "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n"}, conns, seconds);
  const double cpu = cpu_seconds(pids) - cpu_before;
  const std::uint64_t calls = syscalls.total();
  std::printf(
      "GET %s: %d connection(s), %ld requests in %.2f s: %.0f req/s, p50 %.1f us, p99 %.1f us",
      target.c_str(), conns, r.done, r.seconds, r.done / r.seconds, r.p50_us, r.p99_us);
  if (!pids.empty() && r.done > 0)
    std::printf(", server CPU %.2f us/req", cpu * 1e6 / static_cast<double>(r.done));
  if (syscalls.counting() && r.done > 0)
    std::printf(", %.2f system calls/req",
                static_cast<double>(calls) / static_cast<double>(r.done));
  std::printf(" (%ld failed)\n", r.failed);
  return r.failed == 0 ? 0 : 1;
}
