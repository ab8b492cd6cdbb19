#pragma once
// A blocking raw-bytes client over a Unix socket, and the HTTP responses it reads.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvo_test/wait.hpp"

namespace zuvo_test {

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (auto& [k, v] : headers) n += k == name;
    return n;
  }
};

// A blocking client over a Unix socket that speaks raw bytes; a read that waits past the hang
// ceiling fails.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd_);  // the destructor does not run for a constructor that throws
      throw std::runtime_error("connect failed: " + std::string(std::strerror(e)));
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads more bytes; false at end of stream. Throws on time-out, which only a hang should reach.
  bool fill(int timeout_ms = kHangCeilingMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("read timed out");
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One response (content-length framing); nullopt when the connection ended first.
  std::optional<HttpResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    HttpResponse r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    r.status = std::stoi(r.status_line.substr(9, 3));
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
    if (auto cl = r.header("content-length"); cl && !head_request) len = std::stoul(*cl);
    if (r.status == 101 || r.status == 100) len = 0;
    while (buf_.size() < len)
      if (!fill()) throw std::runtime_error("body ended early");
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // Everything until the peer closes.
  std::string read_to_end(int timeout_ms = kHangCeilingMs) {
    while (fill(timeout_ms)) {
    }
    return std::exchange(buf_, {});
  }
  // True when the peer has closed (nothing more arrives) within the time.
  bool closed_within(int timeout_ms = kHangCeilingMs) {
    try {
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

inline std::optional<HttpResponse> request(const std::string& socket, const std::string& raw) {
  RawClient c(socket);
  c.send(raw);
  return c.read_response(raw.rfind("HEAD ", 0) == 0);
}

}  // namespace zuvo_test
