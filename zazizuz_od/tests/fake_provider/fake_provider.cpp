#include "fake_provider.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/http_status.hpp"

namespace zazizuz_od::testing {
namespace {

// Any status a test scripts gets a reason phrase, known or not.
std::string reason(unsigned status) {
  // http_reason_phrase gives null for a status it does not know; "Status" keeps the status line
  // well formed for any scripted number.
  const char* known = vavodez_evur::http_reason_phrase(status);
  return known != nullptr ? known : "Status";
}

using vavodez_evur::iequals;

// Only spaces and tabs are stripped, the whitespace allowed around header names and values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at each CRLF; a last line without CRLF is still read, lines with no colon are skipped,
// and repeated names are kept in order. The split is at the first colon, so a value may itself
// contain colons.
Headers parse_header_lines(std::string_view block) {
  Headers out;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    auto line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(trim(line.substr(0, colon))),
                     std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace

// The first matching name wins, and an absent header and an empty value both give "".
std::string header_value(const Headers& headers, std::string_view name) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

Reply Reply::json(std::string body, unsigned status) {
  return text("application/json", std::move(body), status);
}

// Only Content-Type goes into the list here; Content-Length is added when the reply is written,
// from the body as sent.
Reply Reply::text(std::string content_type, std::string body, unsigned status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// A redirect has an empty body, so the written Content-Length is 0.
Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Adding 16 to MAX_WBITS selects the gzip wrapper. deflateBound is the worst-case output size for
// this input, so one deflate call with Z_FINISH has room for everything, after which the string is
// cut to total_out.
std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Expects "--B\r\n", then per part its header lines, a blank line and the value, with "\r\n--B"
// between parts and "--\r\n" after the last; e.g. with boundary B, "--B\r\nH:
// v\r\n\r\nxyz\r\n--B--\r\n" yields one part "xyz" and *ok true. On any mismatch the parts read so
// far are returned with *ok false.
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary, bool* ok) {
  std::vector<FormPart> parts;
  *ok = false;
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string sep = "\r\n--" + std::string(boundary);
  if (body.substr(0, first.size()) != first) return parts;
  std::size_t pos = first.size();
  while (true) {
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return parts;
    FormPart part;
    // head_end + 2 keeps the last header line's CRLF, so every line handed to parse_header_lines
    // is terminated.
    part.headers = parse_header_lines(body.substr(pos, head_end + 2 - pos));
    auto value_start = head_end + 4;
    auto value_end = body.find(sep, value_start);
    if (value_end == std::string_view::npos) return parts;
    part.value = std::string(body.substr(value_start, value_end - value_start));
    const std::string disposition = header_value(part.headers, "Content-Disposition");
    // Takes a quoted attribute from Content-Disposition up to the next double quote.
    auto attr = [&](std::string_view key) -> std::optional<std::string> {
      const std::string needle = std::string(key) + "=\"";
      auto at = disposition.find(needle);
      if (at == std::string::npos) return std::nullopt;
      at += needle.size();
      return disposition.substr(at, disposition.find('"', at) - at);
    };
    part.name = attr("name").value_or("");
    part.filename = attr("filename");
    parts.push_back(std::move(part));
    pos = value_end + sep.size();
    // The closing "--" must be followed by exactly one CRLF and nothing else for the body to count
    // as complete.
    if (body.substr(pos) == "--\r\n") {
      *ok = true;
      return parts;
    }
    if (body.substr(pos, 2) != "\r\n") return parts;
    pos += 2;
  }
}

struct FakeProvider::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request arrivals and stop
  std::deque<Reply> script;
  Reply fallback = Reply::json(R"({"text":"ok"})");
  std::vector<RecordedRequest> requests;
  // Raised after write_reply returns, success or not, so it lags request_count while a reply is
  // still being written.
  std::size_t answered = 0;  // requests whose reply has been sent, or failed
  std::vector<std::thread> connections;
  // Sockets not yet closed: the destructor shuts these down, and serve closes only an fd it can
  // still erase, so each is closed once.
  std::set<int> open_fds;

  // Sleeps unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // With a predicate, wait_for returns true once stopping is set, so this is true only after the
    // full delay; wake-ups from request arrivals re-check the predicate and keep waiting.
    return !cv.wait_for(lk, d, [&] { return stopping.load(); });
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of SIGPIPE.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // The 50 ms timeout bounds how long the loop takes to notice stopping, since a bare accept
      // would block.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Registering the socket and its thread under mu means the destructor, which swaps the
      // threads out under the same lock, sees each one.
      std::lock_guard lk(mu);
      open_fds.insert(fd);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request; false at end of stream or on a malformed request.
  bool read_request(int fd, std::string& buffer, RecordedRequest& req) {
    std::size_t head_end;
    char chunk[65536];
    // buffer lives for the whole connection, so bytes already received past one request stay for
    // the next call.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string_view head(buffer.data(), head_end + 2);
    auto line_end = head.find("\r\n");
    auto request_line = head.substr(0, line_end);
    // The method ends at the first space and the target at the last, so the target is what lies
    // between; a line with one space gives sp1 == sp2 and is rejected.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return false;
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.headers = parse_header_lines(head.substr(line_end + 2));
    std::size_t length = 0;
    const std::string cl = header_value(req.headers, "Content-Length");
    // A missing or non-numeric Content-Length leaves length at 0, so the body is taken as empty.
    std::from_chars(cl.data(), cl.data() + cl.size(), length);
    const std::size_t total = head_end + 4 + length;
    while (buffer.size() < total) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buffer.substr(head_end + 4, length);
    // total covers the head, the four bytes of the blank line and the body; erasing it leaves only
    // the next request's bytes.
    buffer.erase(0, total);
    const std::string type = header_value(req.headers, "Content-Type");
    const std::string marker = "multipart/form-data; boundary=";
    // rfind at position 0 is a starts-with test; everything after the marker becomes the boundary.
    if (type.rfind(marker, 0) == 0) {
      req.boundary = type.substr(marker.size());
      req.parts = parse_multipart(req.body, req.boundary, &req.multipart_ok);
    }
    return true;
  }

  // Writes one reply; false when the connection is to be closed.
  bool write_reply(int fd, const Reply& reply) {
    // A stop during the pause closes the connection without sending anything.
    if (reply.delay_head.count() > 0 && !pause(reply.delay_head)) return false;
    if (reply.raw) {
      send_all(fd, *reply.raw);
      // Raw bytes carry no length this code knows, so the connection is always closed after them.
      return false;
    }
    // Compressing first makes the automatic Content-Length count the bytes actually sent.
    std::string body = reply.gzip ? gzip_compress(reply.body) : reply.body;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool has_length = false;
    for (auto& [k, v] : reply.headers) {
      head += k + ": " + v + "\r\n";
      has_length = has_length || iequals(k, "Content-Length");
    }
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    if (!send_all(fd, head)) return false;
    if (reply.delay_body.count() > 0 && !pause(reply.delay_body)) return false;
    if (reply.drop_mid_body) {
      // Half the body, then close, so the client sees the stream end mid-body.
      send_all(fd, std::string_view(body).substr(0, body.size() / 2));
      return false;
    }
    return send_all(fd, body);
  }

  void serve(int fd) {
    std::string buffer;
    while (!stopping) {
      RecordedRequest req;
      if (!read_request(fd, buffer, req)) break;
      Reply reply;
      {
        std::lock_guard lk(mu);
        // The request is recorded and cv notified before the reply is written, so
        // wait_for_requests returns even while a reply is delayed.
        requests.push_back(req);
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        } else {
          reply = fallback;
        }
      }
      cv.notify_all();
      // A false result ends the loop and closes the connection; true keeps it open for another
      // request.
      const bool keep_open = write_reply(fd, reply);
      {
        std::lock_guard lk(mu);
        ++answered;
      }
      if (!keep_open) break;
    }
    std::lock_guard lk(mu);
    // erase returns 1 only while the fd is still listed, so it is closed once.
    if (open_fds.erase(fd) != 0) ::close(fd);
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, read back by getsockname and stored before the
  // acceptor starts.
  addr.sin_port = 0;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeProvider::~FakeProvider() {
  // Order matters: set stopping and wake any pause, join the acceptor so no connection is added,
  // shut down open sockets to end blocked recv calls, then join the threads outside the lock so
  // each serve can take mu to close its socket.
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
}

std::uint16_t FakeProvider::port() const noexcept { return impl_->port; }

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeProvider::push(Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeProvider::set_default(Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lk(impl_->mu);
  // A copy taken under the lock, unaffected by requests recorded later.
  return impl_->requests;
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

std::size_t FakeProvider::answered_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->answered;
}

bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // False if the timeout passes with fewer than n requests; each recorded request notifies cv,
  // which re-checks the count.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace zazizuz_od::testing
