#pragma once
// Test support: a scriptable HTTP/1.1 server on 127.0.0.1 that counts its requests, over
// plain TCP or, given a TLS context, over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zuvo_test/wait.hpp"

namespace kokoro_test {

struct Reply {
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
  bool stall = false;    // sends the head and a few bytes, then nothing until the server stops
};

class LoopbackHttp {
 public:
  explicit LoopbackHttp(SSL_CTX* tls = nullptr) : tls_(tls) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that hung up must not end
    // the test.
    if (tls_ != nullptr) ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("loopback server: bind failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttp() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;

  void route(const std::string& path, Reply r) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(r);
  }
  std::string url(const std::string& path) const {
    return (tls_ != nullptr ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(port_) + path;
  }
  int requests() const { return total_.load(); }
  int requests(const std::string& path) const {
    std::lock_guard l(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::vector<std::string> heads() const {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) < 0 || stopping_) return;
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // One accepted connection, plain or TLS.
  struct Conn {
    int fd;
    const std::atomic<bool>& stopping;
    SSL* ssl = nullptr;
    ~Conn() {
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
    long recv(char* buf, int n) {
      if (ssl != nullptr) return SSL_read(ssl, buf, n);
      // A client that never sends holds the worker only until the server stops.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready > 0) break;
        if ((ready < 0 && errno != EINTR) || stopping) return -1;
      }
      return ::recv(fd, buf, static_cast<std::size_t>(n), 0);
    }
    long send(const char* data, std::size_t n) {
      if (ssl != nullptr) return SSL_write(ssl, data, static_cast<int>(n));
      return ::send(fd, data, n, MSG_NOSIGNAL);
    }
  };

  void serve(int c) {
    Conn conn{c, stopping_};
    if (tls_ != nullptr) {
      // A client that never speaks TLS holds the worker only until a hang would be seen.
      timeval tv{zuvo_test::kHangCeiling.count() / 1000, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      conn.ssl = SSL_new(tls_);
      SSL_set_fd(conn.ssl, c);
      if (SSL_accept(conn.ssl) != 1) return;
    }
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      long n = conn.recv(buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // No request line starts so (a TLS handshake, say): closed, as an HTTP server would.
      if (in[0] < 'A' || in[0] > 'Z') return;
    }
    const std::string head = in.substr(0, in.find("\r\n\r\n"));
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r;
    bool known;
    {
      std::lock_guard l(mu_);
      ++total_;
      ++hits_[path];
      heads_.push_back(head);
      auto it = routes_.find(path);
      known = it != routes_.end();
      if (known) r = it->second;
    }
    if (!known) r = Reply{404, "not found", "", false};
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
    if (!r.location.empty()) out += "Location: " + r.location + "\r\n";
    if (r.stall) {
      out += "Content-Length: 1000000\r\n\r\nabc";
      send_all(conn, out);
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      send_all(conn, out);
    }
  }
  static void send_all(Conn& c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      long n = c.send(s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  SSL_CTX* tls_ = nullptr;  // not owned
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> total_{0};
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::string> heads_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace kokoro_test
