/*
 * Starts the real service binary in a child process with a copy of the test's environment and a
 * HOME inside a TempDir. It waits until the child prints its listening line and accepts a
 * connection, and kills it when destroyed. RawClient writes raw bytes to the Unix socket and
 * parses HTTP responses framed by content-length, keeping any unread bytes buffered for the next
 * response. Because home_dir_ is declared first, the directory exists before the constructor
 * builds paths from it and is removed only after the child has been killed.
 */
#pragma once
// Test support: the real service binary on a temporary HOME, and a raw-bytes client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zuvo_test {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that does not exist yet reads as an empty string, which
// wait_ready can poll safely.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The environment variable, when set, overrides the directory compiled in as ZUVO_BINARY_DIR.
inline fs::path binary_dir() {
  const char* d = std::getenv("ZUVO_BINARY_DIR");
  return d ? fs::path(d) : fs::path(ZUVO_BINARY_DIR);
}

// mkdtemp rewrites the X's in place, so the template must be a writable array. Removal on
// destruction ignores errors.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zuvo-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // Names are matched exactly as sent, case included, and the first match wins.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  // Counts headers with exactly this name, case included.
  int count(std::string_view name) const {
    int n = 0;
    for (auto& [k, v] : headers) n += k == name;
    return n;
  }
};

// A blocking client over a Unix socket that speaks raw bytes; reads time out after 10 s.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path is cut short, leaving room for the terminating zero.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;

  // Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
  // error instead of a SIGPIPE.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Half-closes the connection, so the peer sees the end of input while replies can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads more bytes; false at end of stream. Throws on time-out, which only a hang should reach:
  // sanitizer builds on a loaded two-core machine are slow.
  bool fill(int timeout_ms = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("read timed out");
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Both an orderly close (zero bytes) and a receive error end the stream.
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One response (content-length framing); nullopt when the connection ended first.
  std::optional<HttpResponse> read_response(bool head_request = false) {
    std::size_t end;
    // Reads until the blank line that ends the head; bytes after it stay in buf_ for the body or
    // the next response.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    HttpResponse r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    // The code is the three characters after the nine-byte "HTTP/1.1 " prefix; for example,
    // "HTTP/1.1 200 OK" gives 200.
    r.status = std::stoi(r.status_line.substr(9, 3));
    // Walks the remaining lines. A line without a colon is skipped, and blanks before a value are
    // dropped.
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line =
          head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next;
    }
    std::size_t len = 0;
    // The lookup is case-sensitive, so only a lower-case content-length sets the length. A HEAD
    // reply is read with no body, whatever it declares.
    if (auto cl = r.header("content-length"); cl && !head_request) len = std::stoul(*cl);
    // Interim 100 and 101 responses are read without a body.
    if (r.status == 101 || r.status == 100) len = 0;
    while (buf_.size() < len)
      if (!fill()) throw std::runtime_error("body ended early");
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Everything until the peer closes.
  std::string read_to_end(int timeout_ms = 30000) {
    while (fill(timeout_ms)) {
    }
    // Returns and clears the buffer, including bytes left over from earlier reads.
    return std::exchange(buf_, {});
  }
  // True when the peer has closed (nothing more arrives) within the time.
  bool closed_within(int timeout_ms) {
    try {
      // Bytes still buffered count as not closed, and a time-out also gives false.
      return !fill(timeout_ms) && buf_.empty();
    } catch (...) {
      return false;
    }
  }
  std::string& pending() { return buf_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request per connection; a request starting with "HEAD " tells the reader to expect no body.
inline std::optional<HttpResponse> request(const std::string& socket, const std::string& raw) {
  RawClient c(socket);
  c.send(raw);
  return c.read_response(raw.rfind("HEAD ", 0) == 0);
}

// The service binary with HOME set to a fresh temporary directory (plus extra variables).
class ServiceProcess {
 public:
  struct Options {
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    bool wait_for_socket = true;
    bool close_stdin = false;
    // RLIMIT_FSIZE of the service, with SIGXFSZ ignored: writes past it fail with EFBIG, as
    // they would on a full disk.
    std::optional<rlim_t> file_size_limit;
  };

  ServiceProcess() : ServiceProcess(Options{}) {}
  // Copies the test's environment, forces HOME, and removes the socket, data and log variables so
  // the test's own settings cannot reach the child. Then opts.env is applied, where nullopt
  // removes a variable.
  explicit ServiceProcess(Options opts) {
    home_ = home_dir_.path.string();
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      // Each entry is split at its first '=', so a value may contain more of them.
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = home_;
    env.erase("ZUVO_SOCKET_DIR");
    env.erase("VODI_ZOZED_DATA");
    env.erase("ZUVO_LOG");
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> kvs;
    for (auto& [k, v] : env)
      if (v) kvs.push_back(k + "=" + *v);
    std::vector<char*> envp;
    // envp points into kvs, so kvs must stay alive until execve.
    for (auto& s : kvs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = (binary_dir() / "bin" / "ruvo_vedez_ov").string();
    std::string out = (home_dir_.path / "stdout.txt").string(),
                err = (home_dir_.path / "stderr.txt").string();
    // All strings and arrays are built before fork, so the child only opens files, redirects
    // output and sets limits before exec.
    pid_ = ::fork();
    if (pid_ == 0) {
      // stdout and stderr go to files in HOME, where wait_ready looks for the listening line and
      // errors are read.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (opts.close_stdin) ::close(0);
      if (opts.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{*opts.file_size_limit, *opts.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      // If execve fails, the child exits with 127 instead of running on as a copy of the test.
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Uses the final environment, so an opts.env override of ZUVO_SOCKET_DIR or HOME moves the
    // expected socket too.
    socket_ = socket_path_for(env);
    if (opts.wait_for_socket) wait_ready();
  }
  // A child that is still running is killed and reaped, so it leaves no zombie.
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;

  // Checks up to 500 times, 10 ms apart, first for the listening line and then for a connect that
  // succeeds. A child that exits early, or never gets ready, throws with its stderr.
  void wait_ready() {
    for (int i = 0; i < 500; ++i) {
      if (exited_or_dead()) throw std::runtime_error("service exited early: " + stderr_text());
      if (stdout_text().find(" listening on ") != std::string::npos) {
        try {
          RawClient probe(socket_);
          return;
        } catch (...) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("service did not start: " + stderr_text());
  }

  // Sends a signal and waits for the exit status (-1 when killed by a signal).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return wait_exit();
  }
  // Polls waitpid every 5 ms. A death by signal gives -1. The status is remembered, so a second
  // call returns it at once.
  int wait_exit(int timeout_ms = 10000) {
    for (int waited = 0; !exited_ && waited < timeout_ms; waited += 5) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited_) throw std::runtime_error("service did not exit");
    return exit_status_;
  }

  const std::string& socket() const { return socket_; }
  const std::string& home() const { return home_; }
  fs::path log_file() const { return fs::path(home_) / "zuvo/var/logs/zuvo/voice/ui.log"; }
  std::string stdout_text() const { return read_text(home_dir_.path / "stdout.txt"); }
  std::string stderr_text() const { return read_text(home_dir_.path / "stderr.txt"); }
  pid_t pid() const { return pid_; }

 private:
  static std::string socket_path_for(const std::map<std::string, std::optional<std::string>>& env) {
    auto it = env.find("ZUVO_SOCKET_DIR");
    std::string dir =
        it != env.end() && it->second ? *it->second : *env.at("HOME") + "/zuvo/var/sockets";
    return dir + "/vodi_zozed/ui.sock";
  }
  // Reaps a child that has exited, so the destructor does not signal it again.
  bool exited_or_dead() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    return false;
  }

  TempDir home_dir_;
  std::string home_;
  std::string socket_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
};

}  // namespace zuvo_test
