#include "ruvo_vedez_ov/http_session.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <ctime>

#include "vavodez_evur/http_status.hpp"

namespace ruvo_vedez_ov {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::rt::Task;

namespace {

constexpr std::size_t kMaxHead = vavodez_evur::max_http_head;  // 417,792
constexpr std::size_t kMaxFields = 100;
constexpr std::size_t kMaxTarget = 65534;
constexpr std::size_t kMaxFieldName = 65535;
constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kDrainLimit =
    64 * 1024;  // unread bodies up to this size are skipped, larger ones close
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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

 private:
  void on_request_impl(bhttp::verb m, beast::string_view method_str, beast::string_view t, int v,
                       beast::error_code& ec) override {
    if (t.size() > kMaxTarget) return refuse(414, ec);
    if (v != 10 && v != 11) return refuse(400, ec);
    method = m;
    method_text.assign(method_str.data(), method_str.size());
    target.assign(t.data(), t.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    refuse(400, ec);
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++field_count > kMaxFields || name.size() > kMaxFieldName) return refuse(431, ec);
    fields.insert(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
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

void append_status_line(std::string& out, unsigned status) {
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  out.append(http::reason_phrase(status)).append("\r\n");
}

std::string automatic_answer(unsigned status) {
  std::string out;
  append_status_line(out, status);
  out.append("content-length: 0\r\nconnection: close\r\ndate: ")
      .append(http_date())
      .append("\r\n\r\n");
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Connection;

class ConnectionBody final : public http::BodySource {
 public:
  explicit ConnectionBody(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Task<Expected<std::string, std::string>> read_all(std::size_t limit) override;

 private:
  std::shared_ptr<Connection> conn_;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(http::UnixSocket s, std::shared_ptr<const Router> r)
      : socket(std::move(s)), router(std::move(r)), wake(socket.get_executor()) {
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }

  http::UnixSocket socket;
  std::shared_ptr<const Router> router;
  beast::flat_buffer buffer{kMaxHead + kReadChunk};
  std::unique_ptr<RequestParser> parser;
  asio::steady_timer wake;  // cancelled to wake the connection loop while a handler runs
  // Stops a dropped request's handler; a member because the handler may outlive the loop.
  asio::cancellation_signal cancel;

  bool expect_continue = false;
  bool continue_sent = false;
  bool body_failed = false;  // the body could not be read to its end: the connection is unusable
  bool dropped = false;      // the client went away while its request was handled
  bool handler_done = false;
  std::exception_ptr handler_fault;
  http::Response response;

  // Reads more bytes into the buffer; false at end of stream or on error.
  Task<bool> read_more() {
    std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return false;
    beast::error_code ec;
    std::size_t n = co_await socket.async_read_some(buffer.prepare(std::min(room, kReadChunk)),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    co_return !ec && n > 0;
  }

  Task<void> write_all(std::string_view data) {
    co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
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
      if (!co_await read_more()) {
        beast::error_code eof_ec;
        parser->put_eof(eof_ec);
        if (parser->is_done() && !eof_ec) break;
        body_failed = true;
        co_return unexpected(std::string("error reading a body from connection"));
      }
    }
    parser->sink = nullptr;
    wake.cancel();  // the loop may now watch the socket for a half-close
    co_return Expected<void, std::string>{};
  }

  Task<bool> read_head();
  Task<bool> check_h2_preface();
  Task<void> run();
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
  auto r = co_await c.pump_body(&out, limit);
  if (!r) co_return unexpected(r.error());
  co_return out;
}

// True when a request head is ready in `parser`; false when the connection should just end.
// An automatic answer is written here.
Task<bool> Connection::read_head() {
  parser = std::make_unique<RequestParser>();
  parser->header_limit(static_cast<std::uint32_t>(kMaxHead));
  parser->body_limit(boost::none);
  parser->eager(false);  // stop after the head: the body is the handler's to read
  for (;;) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser->put(buffer.data(), ec);
      if (!ec || ec == bhttp::error::need_more) {
        buffer.consume(used);
        if (parser->is_header_done()) co_return true;
      } else {
        unsigned status = parser->refusal != 0               ? parser->refusal
                          : ec == bhttp::error::header_limit ? 431
                                                             : 400;
        beast::error_code ignored;
        co_await asio::async_write(socket, asio::buffer(automatic_answer(status)),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        co_return false;
      }
      if (buffer.size() >= kMaxHead) {
        beast::error_code ignored;
        co_await asio::async_write(socket, asio::buffer(automatic_answer(431)),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        co_return false;
      }
    }
    if (!co_await read_more()) co_return false;
  }
}

// A connection opened with the HTTP/2 preface is closed without a byte written.
Task<bool> Connection::check_h2_preface() {
  for (;;) {
    std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(have.size(), kH2Preface.size());
    if (have.substr(0, n) != kH2Preface.substr(0, n)) co_return true;
    if (n == kH2Preface.size()) co_return false;
    if (!co_await read_more()) co_return false;
  }
}

Task<void> Connection::write_response(http::Response& res, bool head, bool keep_alive,
                                      unsigned version) {
  std::string out;
  out.reserve(256 + (head || res.file ? 0 : res.body.size()));
  append_status_line(out, res.status);
  bool has_date = false, has_length = false;
  for (const auto& [name, value] : res.headers) {
    if (name == "date") has_date = true;
    if (name == "content-length") has_length = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  const bool upgrade = res.status == 101;
  if (!upgrade && !has_length && res.status != 204 && res.status != 304)
    out.append("content-length: ").append(std::to_string(res.content_length())).append("\r\n");
  if (!upgrade) {
    if (!keep_alive && version == 11) out.append("connection: close\r\n");
    if (keep_alive && version == 10) out.append("connection: keep-alive\r\n");
  }
  if (!has_date) out.append("date: ").append(http_date()).append("\r\n");
  out.append("\r\n");
  const bool send_body = !head && !upgrade && res.status != 204 && res.status != 304;
  if (send_body && !res.file) out.append(res.body);
  co_await write_all(out);
  if (send_body && res.file) {
    std::vector<char> chunk(kReadChunk);
    std::uint64_t offset = 0;
    while (offset < res.file->size) {
      ssize_t n = ::pread(res.file->fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
      if (n <= 0) throw std::runtime_error("file body ended early");
      co_await write_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
  }
}

Task<void> Connection::run() {
  auto self = shared_from_this();
  if (!co_await check_h2_preface()) co_return;
  for (;;) {
    if (!co_await read_head()) co_return;

    http::Request req;
    req.method = parser->method;
    req.method_text = std::move(parser->method_text);
    req.target = std::move(parser->target);
    req.version = parser->version;
    req.headers = std::move(parser->fields);
    req.upgrade_possible = true;
    expect_continue = false;
    continue_sent = false;
    handler_done = false;
    handler_fault = nullptr;
    if (req.version == 11)
      for (auto& f : req.headers)
        if (iequals(f.name_string(), "expect") && iequals(f.value(), "100-continue"))
          expect_continue = true;
    if (!parser->is_done()) req.body = std::make_shared<ConnectionBody>(self);
    const bool head = req.method == bhttp::verb::head;
    const unsigned version = req.version;

    // The handler runs as its own coroutine on this strand so that the loop can notice a client
    // that goes away meanwhile; the router handle is cloned for it.
    auto router_handle = router;
    asio::co_spawn(
        socket.get_executor(),
        [router_handle, req = std::move(req)]() mutable -> Task<http::Response> {
          co_return co_await router_handle->dispatch(req);
        },
        asio::bind_cancellation_slot(cancel.slot(),
                                     [self](std::exception_ptr ep, http::Response res) {
                                       self->handler_done = true;
                                       self->handler_fault = ep;
                                       if (!ep) self->response = std::move(res);
                                       self->wake.cancel();
                                     }));

    bool watching = true;
    while (!handler_done) {
      if (watching && parser->is_done() && buffer.size() == 0) {
        // Both sides report errors as values: `||` would otherwise keep waiting after a failure.
        beast::error_code ec, wake_ec;
        auto r = co_await (wake.async_wait(asio::redirect_error(asio::use_awaitable, wake_ec)) ||
                           socket.async_read_some(buffer.prepare(kReadChunk),
                                                  asio::redirect_error(asio::use_awaitable, ec)));
        if (r.index() == 1) {
          std::size_t n = std::get<1>(r);
          if (ec || n == 0) {
            // Half-close or failure while the request is handled: drop it where it stands.
            dropped = true;
            cancel.emit(asio::cancellation_type::terminal);
            beast::error_code ignored;
            socket.close(ignored);
            co_return;
          }
          buffer.commit(n);
          watching = false;  // pipelined bytes wait in the buffer
        }
      } else {
        beast::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    if (handler_fault) co_return;  // a fault ends only this connection, without a response

    http::Response res = std::move(response);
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
      res.on_upgrade(http::Upgraded{std::move(socket), std::move(leftover)});
      co_return;
    }
    co_await write_response(res, head || res.omit_body, keep_alive, version);
    if (drain && !(co_await pump_body(nullptr, std::nullopt))) keep_alive = false;
    if (!keep_alive) {
      beast::error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

}  // namespace

Task<void> serve_connection_task(http::UnixSocket socket, std::shared_ptr<const Router> router) {
  auto conn = std::make_shared<Connection>(std::move(socket), std::move(router));
  try {
    co_await conn->run();
  } catch (...) {
    // Connection errors are not reported anywhere.
  }
  beast::error_code ignored;
  if (conn->socket.is_open()) conn->socket.close(ignored);
}

}  // namespace ruvo_vedez_ov
