#include "ruvo_vedez_ov/http_session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>

#include "drained_read.hpp"
#include "read_buffers.hpp"
#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/http_status.hpp"

namespace ruvo_vedez_ov {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using vavodez_evur::Expected;
using vavodez_evur::iequals;
using vavodez_evur::unexpected;
using vavodez_evur::rt::Task;

namespace {

constexpr std::size_t kMaxHead = vavodez_evur::max_http_head;  // 417,792
constexpr std::size_t kMaxFields = 100;
constexpr std::size_t kMaxTarget = 65534;
constexpr std::size_t kMaxFieldName = 65535;
// Beast's field storage keeps name and value lengths (plus two bytes) in 16 bits: longer ones
// cannot be kept and are refused with 431 rather than dropped.
constexpr std::size_t kMaxStoredField = 65533;
constexpr std::size_t kReadChunk = 65536;
// What an idle connection reads into when the client speaks again: the whole of a small
// request, else its first bytes, then the rest into a read buffer. Each idle connection holds
// this much, so it is kept small; a longer request costs one more read, which finds its bytes.
constexpr std::size_t kFirstBytes = 256;
constexpr std::size_t kDrainLimit =
    64 * 1024;  // unread bodies up to this size are skipped, larger ones close
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An absolute-form target ("http://host/path?q") is routed by its path and query.
std::string origin_form(std::string_view t) {
  if (t.empty() || t.front() == '/' || t == "*") return std::string(t);
  auto sep = t.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(t.front())))
    return std::string(t);
  for (char c : t.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::string(t);
  std::string_view rest = t.substr(sep + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  std::string out;
  if (rest[path] == '?') out.push_back('/');
  out.append(rest.substr(path));
  return out;
}

// Request heads go into Beast's parser; we keep the fields and enforce our own limits.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  bhttp::verb method = bhttp::verb::unknown;
  std::string method_text, target;
  unsigned version = 11;
  bhttp::fields fields;
  std::size_t field_count = 0;
  unsigned refusal = 0;         // status of an automatic answer, set with an error
  std::string* sink = nullptr;  // body bytes go here; null: discarded
  std::string last_coding;      // the final transfer coding seen so far
  bool has_coding = false;
  std::size_t chunked_codings = 0;

 private:
  void on_request_impl(bhttp::verb m, beast::string_view method_str, beast::string_view t, int v,
                       beast::error_code& ec) override {
    if (t.size() > kMaxTarget) return refuse(414, ec);
    if (v != 10 && v != 11) return refuse(400, ec);
    method = m;
    method_text.assign(method_str.data(), method_str.size());
    target = origin_form(std::string_view(t.data(), t.size()));
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    refuse(400, ec);
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++field_count > kMaxFields || name.size() > kMaxFieldName) return refuse(431, ec);
    if (name.size() > kMaxStoredField || value.size() > kMaxStoredField) return refuse(431, ec);
    if (f == bhttp::field::transfer_encoding)
      note_codings(std::string_view(value.data(), value.size()));
    try {
      fields.insert(name, value);
    } catch (const std::length_error&) {
      refuse(431, ec);
    }
  }
  // A body framed by anything but one "chunked" coding, the last, has no length we could trust:
  // taking it as empty would serve its bytes as the next request.
  void on_header_impl(beast::error_code& ec) override {
    if (has_coding && (!iequals(last_coding, "chunked") || chunked_codings != 1)) refuse(400, ec);
  }
  void note_codings(std::string_view list) {
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t comma = std::min(list.find(',', start), list.size());
      std::string_view item = trim_ows(list.substr(start, comma - start));
      start = comma + 1;
      if (item.empty()) continue;
      has_coding = true;
      last_coding.assign(item.substr(0, item.find(';')));
      while (!last_coding.empty() && (last_coding.back() == ' ' || last_coding.back() == '\t'))
        last_coding.pop_back();
      if (iequals(last_coding, "chunked")) ++chunked_codings;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    if (sink) sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void refuse(unsigned status, beast::error_code& ec) {
    refusal = status;
    ec = bhttp::error::bad_value;
  }
};

// RFC 9110 date, formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf);
    cached_at = now;
  }
  return cached;
}

std::string automatic_answer(unsigned status) {
  std::string out;
  http::append_status_line(out, status);
  out.append("content-length: 0\r\nconnection: close\r\ndate: ")
      .append(http_date())
      .append("\r\n\r\n");
  return out;
}

// Freed memory of many closed connections goes back to the system once the open ones fall to
// half of their peak (of at least 64): a thousand idle connections that close leave little behind.
vavodez_evur::rt::TrimWhenHalved& connections() {
  static auto* counter = new vavodez_evur::rt::TrimWhenHalved(64);
  return *counter;
}

// co_spawn ends a coroutine that never waited with a post, so that its completion handler does
// not run inside co_spawn itself. The completions here may run there, and the post would cost the
// thread's next turn a poll of the reactor: a system call for every request answered at once.
// Marking the coroutine as having waited skips the post.
Task<void> skip_final_post() {
#if BOOST_VERSION / 100 == 1081
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
#endif
  co_return;
}

// What a gather write of a head and its body left, once the socket took `n` bytes: the rest of
// the head, copied (the head is built in the thread's scratch buffer, which other connections of
// this thread reuse meanwhile), and how much of the body went.
struct Unsent {
  std::string head_rest;
  std::size_t body_sent = 0;
};
Unsent unsent(const std::string& head, std::size_t n) {
  if (n < head.size()) return {head.substr(n), 0};
  return {std::string(), n - head.size()};
}

struct Connection;
struct Carry;

// Wakes a connection's loop without a system call, which a timer would make.
using Wake = asio::experimental::channel<void(beast::error_code)>;

class ConnectionBody final : public http::BodySource {
 public:
  explicit ConnectionBody(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<Expected<std::string, std::string>> read_all(std::size_t limit) override;

 private:
  std::shared_ptr<Connection> conn_;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(http::UnixSocket s, std::shared_ptr<const Router> r)
      : socket(std::move(s)), router(std::move(r)) {}

  vavodez_evur::rt::TrimWhenHalved::Held counted{connections()};
  http::UnixSocket socket;
  std::shared_ptr<const Router> router;
  // Taken when bytes are ready and small; grown only for large heads or bodies. Given back
  // whenever it runs empty between requests: an idle connection holds none.
  ReadBuffer buffer{kMaxHead + kReadChunk};
  std::unique_ptr<RequestParser> parser;  // the current request's, gone between requests
  // Made only for a handler that does not finish at once; a value sent wakes the loop.
  std::unique_ptr<Wake> wake;
  // Stops a dropped request's handler; a member because the handler may outlive the loop. One
  // per request, also held by its handler: a finished handler's coroutine still refers to its
  // signal's slot while it winds down, after the next request's handler has started.
  std::shared_ptr<asio::cancellation_signal> cancel;
  std::array<char, kFirstBytes> first_bytes;
  char watch_byte = 0;  // the watch's peek, apart from the reads' bytes
  bool watch_armed = false;
  std::uint64_t watch_turn = 0;  // a watch of an earlier turn finds it changed and does nothing
  asio::cancellation_signal watch_cancel;
  bool peer_gone = false;  // the watch saw the end of input or an error

  bool expect_continue = false;
  bool continue_sent = false;
  bool body_failed = false;  // the body could not be read to its end: the connection is unusable
  bool dropped = false;      // the client went away while its request was handled
  bool handler_done = false;
  std::exception_ptr handler_fault;
  std::unique_ptr<http::Response> response;  // the handler's, until it is written

  void wake_loop() {
    if (wake) wake->try_send(beast::error_code{});
  }

  enum class Ready { bytes, empty, ended };
  // One read without waiting, into the buffer.
  Ready read_now() {
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), first_bytes.data(), first_bytes.size(), 0);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        auto room = buffer.prepare(kSmallRead);
        std::memcpy(room.data(), first_bytes.data(), got);
        buffer.commit(got);
        return Ready::bytes;
      }
      if (n == 0) return Ready::ended;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Ready::empty;
      return Ready::ended;
    }
  }

  // Watches the socket while a handler waits, so that a client that goes away drops its request;
  // bytes that arrive meanwhile wait in the buffer. A peek at one byte where reads tell the
  // reactor that they emptied the socket: then arming it costs no system call (a wait costs one),
  // and since it takes nothing, a peek that lands after its turn loses no bytes; its buffer keeps
  // an end of input it finds from marking the socket drained, or the next read would wait for an
  // edge that has passed. Elsewhere a wait for readiness.
  void watch() {
    if (watch_armed || !parser->is_done() || buffer.size() > 0) return;
    watch_armed = true;
    auto seen = [self = shared_from_this(), turn = watch_turn](const beast::error_code& ec,
                                                               std::size_t = 0) {
      if (turn != self->watch_turn) return;
      self->watch_armed = false;
      // The end of input, or a broken socket, fails the peek (and the wait).
      const Ready r = ec ? Ready::ended : self->read_now();
      if (r == Ready::empty) return self->watch();
      if (r == Ready::ended) self->peer_gone = true;
      self->wake_loop();
    };
#ifdef RUVO_DRAINED_READ
    socket.async_receive(DrainedRead(asio::buffer(&watch_byte, 1)), asio::socket_base::message_peek,
                         asio::bind_cancellation_slot(watch_cancel.slot(), std::move(seen)));
#else
    socket.async_wait(asio::socket_base::wait_read,
                      asio::bind_cancellation_slot(watch_cancel.slot(), std::move(seen)));
#endif
  }
  void stop_watch() {
    ++watch_turn;
    if (watch_armed) watch_cancel.emit(asio::cancellation_type::terminal);
    watch_armed = false;
  }

  // Reads more bytes into the buffer; false at end of stream or on error. `chunk` is the size
  // of a first read; reads grow with what is already buffered, so a large head needs few reads.
  Task<bool> read_more(std::size_t chunk = kSmallRead) {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return false;
    beast::error_code ec;
    const std::size_t want = std::min({room, std::max(chunk, buffer.size()), kReadChunk});
    std::size_t n = co_await socket.async_read_some(DrainedRead(buffer.prepare(want)),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    co_return !ec && n > 0;
  }

  // One gather write without waiting: the bytes the socket took, 0 when it is full.
  template <class Buffers>
  std::size_t write_now(const Buffers& bufs) {
    beast::error_code ec;
    const std::size_t n = socket.write_some(bufs, ec);
    if (!ec) return n;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    throw boost::system::system_error(ec);
  }

  // Writes every byte: one gather write when the socket takes it all, else waits for room.
  template <class Buffers>
  Task<void> write_buffers(const Buffers& bufs) {
    const std::size_t n = write_now(bufs);
    if (n == asio::buffer_size(bufs)) co_return;
    beast::buffers_suffix<Buffers> rest(bufs);
    rest.consume(n);
    co_await asio::async_write(socket, rest, asio::use_awaitable);
  }
  Task<void> write_all(std::string_view data) {
    co_await write_buffers(asio::const_buffer(data.data(), data.size()));
  }

  // Feeds buffered bytes to the parser until it is done; errors are body_limit or a broken stream.
  Task<Expected<void, std::string>> pump_body(std::string* sink, std::optional<std::size_t> limit) {
    // Beast checks a declared length only when the head completes, so that check is ours.
    if (limit) {
      auto declared = parser->content_length();
      if (declared && *declared > *limit) {
        body_failed = true;
        co_return unexpected(std::string("length limit exceeded"));
      }
      parser->body_limit(*limit);
    } else {
      parser->body_limit(boost::none);
    }
    parser->eager(true);
    parser->sink = sink;
    for (;;) {
      if (parser->is_done()) break;
      beast::error_code ec;
      if (buffer.size() > 0) {
        std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::body_limit) {
          body_failed = true;
          co_return unexpected(std::string("length limit exceeded"));
        }
        if (ec && ec != bhttp::error::need_more) {
          body_failed = true;
          co_return unexpected(ec.message());
        }
        if (parser->is_done()) break;
        if (!ec && used > 0) continue;
      }
      const bool more = co_await read_more(kReadChunk);
      if (!more) {
        beast::error_code eof_ec;
        parser->put_eof(eof_ec);
        if (parser->is_done() && !eof_ec) break;
        body_failed = true;
        co_return unexpected(std::string("error reading a body from connection"));
      }
    }
    parser->sink = nullptr;
    wake_loop();  // the loop may now watch the socket for a half-close
    co_return Expected<void, std::string>{};
  }

  // Writes the head, built in the thread's scratch buffer, then `a` and `b`; only what a full
  // socket did not take waits for room.
  Task<void> write_head_and(const std::string& head, asio::const_buffer a, asio::const_buffer b) {
    std::array<asio::const_buffer, 3> parts{asio::buffer(head), a, b};
    const std::size_t n = write_now(parts);
    if (n == asio::buffer_size(parts)) co_return;
    const Unsent rest = unsent(head, n);
    co_await write_rest(rest.head_rest, a, b, rest.body_sent);
  }
  // The rest of a head and its body, once the socket took `sent` bytes of the body.
  Task<void> write_rest(const std::string& head_rest, asio::const_buffer a, asio::const_buffer b,
                        std::size_t sent) {
    std::array<asio::const_buffer, 3> rest_parts{asio::buffer(head_rest), a, b};
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(rest_parts);
    rest.consume(sent);
    co_await asio::async_write(socket, rest, asio::use_awaitable);
  }

  // What a request held is let go before the connection waits for the next one. A buffer grown
  // for a large head or body is not kept once it is empty; one with pipelined bytes stays.
  void end_request() {
    parser.reset();
    wake.reset();
    cancel.reset();
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }

  // After an answer: false, with the connection closed, when it is not kept alive.
  bool keep_or_close(bool keep_alive) {
    if (keep_alive) return true;
    beast::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
    return false;
  }

  void start_parser() {
    parser = std::make_unique<RequestParser>();
    // The head limit is counted by the reading over every byte of the head; Beast's own count
    // leaves out the request line.
    parser->header_limit(std::numeric_limits<std::uint32_t>::max());
    parser->body_limit(boost::none);
    parser->eager(false);  // stop after the head: the body is the handler's to read
  }

  // A whole head from the buffer alone: true once the parser holds it and its bytes are consumed.
  // Anything less (a part, leading empty lines, a fault) leaves the buffer as it was and no
  // parser, and the reading path takes the head up afresh.
  bool head_at_once() {
    const std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (have.empty() || have.size() >= kMaxHead || have.front() == '\r' || have.front() == '\n')
      return false;
    start_parser();
    beast::error_code ec;
    const std::size_t used = parser->put(buffer.data(), ec);
    if (ec || !parser->is_header_done()) {
      parser.reset();
      return false;
    }
    buffer.consume(used);
    return true;
  }

  Task<bool> read_head();
  bool may_be_h2() const;
  Task<bool> check_h2_preface();
  enum class AtOnce { served, task, ended };
  AtOnce serve_at_once(bool& first, Carry& carry);
  Task<bool> serve_next(bool first);
  Task<bool> handle(http::Request req, const Route& route);
  http::Request take_request();
  // `routed` is the caller's, which awaits the answer.
  Task<bool> serve_request(http::Request req, Router::Routed& routed);
  Task<void> write_response(http::Response& res, bool head, bool keep_alive, unsigned version);
};

Task<Expected<std::string, std::string>> ConnectionBody::read_all(std::size_t limit) {
  auto& c = *conn_;
  std::string out;
  if (c.dropped) co_return unexpected(std::string("connection closed"));
  if (!c.parser->is_done() && c.expect_continue && !c.continue_sent) {
    c.continue_sent = true;
    co_await c.write_all("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // A body of declared length is copied once, into a string of its size, not grown into one.
  if (auto declared = c.parser->content_length(); declared && *declared <= limit)
    out.reserve(static_cast<std::size_t>(*declared));
  auto r = co_await c.pump_body(&out, limit);
  if (!r) co_return unexpected(r.error());
  co_return out;
}

// True when a request head is ready in `parser`; false when the connection should just end.
// An automatic answer is written here.
Task<bool> Connection::read_head() {
  if (parser && parser->is_header_done()) co_return true;  // parsed at once
  start_parser();
  std::size_t head_bytes = 0;
  auto answer = [&](unsigned status) -> Task<bool> {
    try {
      co_await write_all(automatic_answer(status));
    } catch (const boost::system::system_error&) {
    }
    co_return false;
  };
  for (;;) {
    if (buffer.size() > 0 && !parser->got_some()) {
      // Empty lines before a request line are ignored (RFC 9112, section 2.2); they count
      // towards the head's limit.
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      std::size_t skip = 0;
      while (skip < have.size()) {
        if (have[skip] == '\n')
          skip += 1;
        else if (have.substr(skip, 2) == "\r\n")
          skip += 2;
        else
          break;
      }
      buffer.consume(skip);
      head_bytes += skip;
      if (head_bytes >= kMaxHead) co_return co_await answer(400);
      if (skip == have.size() || have.substr(skip) == "\r") {  // a CR waits for its LF
        const bool more = co_await read_more();
        if (!more) co_return false;
        continue;
      }
    }
    if (buffer.size() > 0) {
      const std::size_t offered = std::min(buffer.size(), kMaxHead - head_bytes);
      beast::error_code ec;
      std::size_t used = parser->put(asio::buffer(buffer.data().data(), offered), ec);
      if (!ec || ec == bhttp::error::need_more) {
        buffer.consume(used);
        head_bytes += used;
        if (parser->is_header_done()) co_return true;
        if (head_bytes + offered - used >= kMaxHead) co_return co_await answer(431);
      } else {
        co_return co_await answer(parser->refusal != 0               ? parser->refusal
                                  : ec == bhttp::error::header_limit ? 431
                                                                     : 400);
      }
    }
    const bool more = co_await read_more();
    if (!more) co_return false;
  }
}

// Whether the buffered bytes begin the HTTP/2 preface (or are all of it).
bool Connection::may_be_h2() const {
  std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t n = std::min(have.size(), kH2Preface.size());
  return have.substr(0, n) == kH2Preface.substr(0, n);
}

// A connection opened with the HTTP/2 preface is closed without a byte written.
Task<bool> Connection::check_h2_preface() {
  for (;;) {
    if (!may_be_h2()) co_return true;
    if (buffer.size() >= kH2Preface.size()) co_return false;
    const bool more = co_await read_more();
    if (!more) co_return false;
  }
}

// What a head gets from the request it answers, after the fields; true when the body goes out.
bool finish_head(std::string& out, unsigned status, bool has_date, bool head, bool keep_alive,
                 unsigned version) {
  using namespace std::string_view_literals;
  if (status != 101) {  // an upgrade's connection header is its own
    if (!keep_alive && version == 11) out.append("connection: close\r\n"sv);
    if (keep_alive && version == 10) out.append("connection: keep-alive\r\n"sv);
  }
  if (!has_date) out.append("date: "sv).append(http_date()).append("\r\n"sv);
  out.append("\r\n"sv);
  return !head && http::status_has_body(status);
}

// The head of `res`, in the thread's scratch buffer; true when its body goes out.
bool build_head(std::string& out, const http::Response& res, bool head, bool keep_alive,
                unsigned version) {
  out.clear();
  if (out.capacity() > 16384) out.shrink_to_fit();  // a large head does not stay with the thread
  const bool has_date = http::append_head_fields(out, res);
  return finish_head(out, res.status, has_date, head, keep_alive, version);
}
// The same for a route's fixed answer, whose fields were written once.
bool build_head(std::string& out, const Router::Fixed& fixed, bool head, bool keep_alive,
                unsigned version) {
  out.assign(fixed.head);
  return finish_head(out, fixed.answer.status, fixed.has_date, head, keep_alive, version);
}

// A head and the body it announces, for one gather write: neither the body nor a compiled-in
// asset is copied. A file body is not among them.
std::array<asio::const_buffer, 3> answer_parts(const std::string& head, const http::Response& res,
                                               bool send_body) {
  if (!send_body || res.file) return {asio::buffer(head), {}, {}};
  return {asio::buffer(head), asio::buffer(res.body),
          asio::buffer(res.static_body.data(), res.static_body.size())};
}

Task<void> Connection::write_response(http::Response& res, bool head, bool keep_alive,
                                      unsigned version) {
  std::string& out = head_scratch();
  const bool send_body = build_head(out, res, head, keep_alive, version);
  const auto parts = answer_parts(out, res, send_body);
  co_await write_head_and(out, parts[1], parts[2]);
  if (send_body && res.file) {
    std::vector<char> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, res.file->size)));
    std::uint64_t offset = 0;
    while (offset < res.file->size) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), res.file->size - offset));
      ssize_t n =
          ::pread(res.file->fd, chunk.data(), want, static_cast<off_t>(res.file->offset + offset));
      if (n <= 0) throw std::runtime_error("file body ended early");
      co_await write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
  }
}

// Runs a route's handler; returns once it has answered or the connection has to end.
// A handler that finishes without waiting for anything is finished when co_spawn returns (the
// start is dispatched inline), and then nothing is armed to watch for a hang-up.
Task<bool> Connection::handle(http::Request req, const Route& route) {
  handler_done = false;
  handler_fault = nullptr;
  auto self = shared_from_this();
  auto router_handle = router;  // the handling owns a router handle of its own
  cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      socket.get_executor(),
      [self, router_handle, &route, signal = cancel, req = std::move(req)]() mutable -> Task<void> {
        http::Response res = co_await router_handle->run(route, req);
        self->response = std::make_unique<http::Response>(std::move(res));
        self->handler_done = true;
        self->wake_loop();
        co_await skip_final_post();
      },
      asio::bind_cancellation_slot(cancel->slot(), [self](std::exception_ptr ep) {
        if (!ep || self->handler_done) return;
        self->handler_done = true;
        self->handler_fault = ep;
        self->wake_loop();
      }));
  if (handler_done) co_return true;

  // The handler waits for something: watch the socket meanwhile, so that a client that goes
  // away drops its request.
  if (!wake) wake = std::make_unique<Wake>(socket.get_executor(), 1);
  peer_gone = false;
  while (!handler_done) {
    watch();
    if (peer_gone) {
      // Half-close or failure while the request is handled: drop it where it stands.
      stop_watch();
      dropped = true;
      cancel->emit(asio::cancellation_type::terminal);
      beast::error_code ignored;
      socket.close(ignored);
      co_return false;
    }
    beast::error_code ec;
    co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  stop_watch();
  co_return true;
}

// One request, read from bytes already in the buffer: false when the connection should end.
// Its state lives in this frame and below, so an idle connection keeps none of it.
Task<bool> Connection::serve_next(bool first) {
  // Awaited values are kept in variables throughout this file: GCC 12 miscompiles
  // `if (!co_await f()) co_return;` here (seen: a crash, also at -O0, when a connection closed
  // before its first request).
  if (first) {
    const bool http1 = co_await check_h2_preface();
    if (!http1) co_return false;
  }
  const bool got_head = co_await read_head();
  if (!got_head) co_return false;
  http::Request req = take_request();
  Router::Routed routed = router->route(req);
  const bool more = co_await serve_request(std::move(req), routed);
  if (!more) co_return false;
  end_request();
  co_return true;
}

// The request whose head the parser holds; its body, if any, is read through the connection.
http::Request Connection::take_request() {
  http::Request req;
  req.method = parser->method;
  req.method_text = std::move(parser->method_text);
  req.target = std::move(parser->target);
  req.version = parser->version;
  req.headers = std::move(parser->fields);
  req.upgrade_possible = true;
  expect_continue = false;
  continue_sent = false;
  if (req.version == 11)
    for (auto& f : req.headers)
      if (iequals(f.name_string(), "expect") && iequals(f.value(), "100-continue"))
        expect_continue = true;
  if (!parser->is_done()) req.body = std::make_shared<ConnectionBody>(shared_from_this());
  return req;
}

// Answers a routed request, running its handler if it waits; false when the connection ends.
Task<bool> Connection::serve_request(http::Request req, Router::Routed& routed) {
  const bool head = req.method == bhttp::verb::head;
  const unsigned version = req.version;

  http::Response res;
  if (routed.fixed) {
    res = routed.fixed->answer;  // only where answering at once could not: rare enough to copy
  } else if (routed.answer) {
    res = std::move(*routed.answer);
  } else {
    const bool answered = co_await handle(std::move(req), *routed.waits);
    if (!answered) co_return false;
    if (handler_fault) co_return false;  // a fault ends only this connection, without a response
    res = std::move(*response);
    response.reset();
  }
  bool keep_alive = parser->keep_alive() && !body_failed;
  bool drain = false;
  if (!parser->is_done() && !body_failed) {
    auto remaining = parser->content_length_remaining();
    if (expect_continue && !continue_sent)
      keep_alive = false;
    else if (remaining && *remaining <= kDrainLimit)
      drain = true;
    else
      keep_alive = false;
  }
  if (res.status == 101 && res.on_upgrade) {
    co_await write_response(res, false, true, version);
    std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
    beast::error_code ignored;
    socket.non_blocking(false, ignored);  // handed over as it was accepted
    res.on_upgrade(http::Upgraded{std::move(socket), std::move(leftover)});
    co_return false;
  }
  co_await write_response(res, head || res.omit_body, keep_alive, version);
  if (drain) {
    auto drained = co_await pump_body(nullptr, std::nullopt);
    if (!drained) keep_alive = false;
  }
  co_return keep_or_close(keep_alive);
}

// What answering at once leaves to the task: a request taken from the parser and routed, not
// yet answered; or, without a request, an answer the socket did not take whole.
struct Carry {
  std::optional<http::Request> request;
  Router::Routed routed;  // the request's route, or the answer begun
  std::string head_rest;  // of the answer begun: what is left of its head
  std::size_t body_sent = 0;
  bool send_body = false;
  bool keep_alive = true;
};

// Answers the request in the buffer without a coroutine when nothing has to be waited for: a
// whole head without a body, answered by the router at once, whose answer the socket takes.
// `task` leaves the rest in `carry` (or, before a head was taken, in the buffer); `first` is
// cleared once the connection is known to speak HTTP/1.
Connection::AtOnce Connection::serve_at_once(bool& first, Carry& carry) {
  if (first && may_be_h2()) return AtOnce::task;
  first = false;  // bytes that do not begin the preface settle it
  if (!head_at_once()) return AtOnce::task;
  if (!parser->is_done()) return AtOnce::task;  // the body is read by the task
  http::Request req = take_request();
  Router::Routed routed = router->route(req);
  const http::Response* ready = routed.ready();
  if (!ready || ready->status == 101 || ready->file) {
    carry.request = std::move(req);
    carry.routed = std::move(routed);
    return AtOnce::task;
  }
  const http::Response& res = *ready;
  const bool keep_alive = parser->keep_alive();
  std::string& out = head_scratch();
  const bool head = req.method == bhttp::verb::head || res.omit_body;
  const bool send_body = routed.fixed
                             ? build_head(out, *routed.fixed, head, keep_alive, req.version)
                             : build_head(out, res, head, keep_alive, req.version);
  const auto parts = answer_parts(out, res, send_body);
  const std::size_t n = write_now(parts);
  if (n < asio::buffer_size(parts)) {
    // The rest goes to the task; the body stays with its answer.
    Unsent rest = unsent(out, n);
    carry.head_rest = std::move(rest.head_rest);
    carry.body_sent = rest.body_sent;
    carry.send_body = send_body;
    carry.keep_alive = keep_alive;
    carry.routed = std::move(routed);
    return AtOnce::task;
  }
  if (!keep_or_close(keep_alive)) return AtOnce::ended;
  end_request();
  return AtOnce::served;
}

void close_quietly(Connection& c) {
  beast::error_code ignored;
  if (c.socket.is_open()) c.socket.close(ignored);
}

void serve_when_ready(std::shared_ptr<Connection> conn, bool first);
void serve_buffered(std::shared_ptr<Connection> conn, bool first);

// Serves requests while their bytes are there, one after another, starting with what answering
// at once left; once the client has sent nothing more, this task ends and a read waits in its
// place.
Task<void> serve_requests(std::shared_ptr<Connection> conn, bool first, Carry carry) {
  try {
    bool more;
    if (carry.request) {
      more = co_await conn->serve_request(std::move(*carry.request), carry.routed);
      if (more) conn->end_request();
    } else if (const http::Response* begun = carry.routed.ready()) {
      const auto parts = answer_parts(carry.head_rest, *begun, carry.send_body);
      co_await conn->write_rest(carry.head_rest, parts[1], parts[2], carry.body_sent);
      more = conn->keep_or_close(carry.keep_alive);
      if (more) conn->end_request();
    } else {
      more = co_await conn->serve_next(first);
    }
    while (more) {
      if (conn->buffer.size() == 0) {
        serve_when_ready(std::move(conn), false);
        break;
      }
      more = co_await conn->serve_next(false);
    }
  } catch (...) {
    // Connection errors are not reported anywhere.
  }
  if (conn) close_quietly(*conn);
  co_await skip_final_post();
}

// Answers at once what can be, then hands the connection to a task or back to a read.
void serve_buffered(std::shared_ptr<Connection> conn, bool first) {
  Carry carry;
  try {
    for (;;) {
      const Connection::AtOnce r = conn->serve_at_once(first, carry);
      if (r == Connection::AtOnce::ended) return;
      if (r == Connection::AtOnce::task) break;
      if (conn->buffer.size() == 0) return serve_when_ready(std::move(conn), false);
    }
  } catch (...) {
    return close_quietly(*conn);  // connection errors are not reported anywhere
  }
  auto ex = conn->socket.get_executor();
  asio::co_spawn(ex, serve_requests(std::move(conn), first, std::move(carry)), asio::detached);
}

// Waiting for a request holds neither a read buffer nor a coroutine frame: only the connection
// and the read's own small operation, into the connection's first-bytes array. A read buffer is
// taken once there are bytes. After a short read the next one waits for readiness without a
// system call (a wait of its own would cost one to arm); otherwise it is tried at once.
void serve_when_ready(std::shared_ptr<Connection> conn, bool first) {
  Connection& c = *conn;
  c.socket.async_read_some(
      DrainedRead(asio::buffer(c.first_bytes)),
      asio::bind_allocator(
          ConnectionAllocator<void>(),
          [conn = std::move(conn), first](const beast::error_code& ec, std::size_t n) mutable {
            if (ec) return close_quietly(*conn);  // end of input or an error
            auto room = conn->buffer.prepare(kSmallRead);
            std::memcpy(room.data(), conn->first_bytes.data(), n);
            conn->buffer.commit(n);
            serve_buffered(std::move(conn), first);
          }));
}

}  // namespace

Task<void> serve_connection_task(http::UnixSocket socket, std::shared_ptr<const Router> router) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return;
  // Until its first byte a connection holds only its object and a read.
  auto conn = std::allocate_shared<Connection>(ConnectionAllocator<Connection>(), std::move(socket),
                                               std::move(router));
  serve_when_ready(std::move(conn), true);
  co_return;
}

}  // namespace ruvo_vedez_ov
