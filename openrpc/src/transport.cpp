#include "openrpc/transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "vavodez_evur/http_status.hpp"
#include "vavodez_evur/utf8.hpp"

namespace openrpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = vavodez_evur::rt;
namespace json = vavodez_evur::json;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using UnixSocket = asio::local::stream_protocol::socket;

namespace {

// The operating system's description with its error number, as a system error is shown.
std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

// A Unix-socket connect whose listen backlog is full fails with EAGAIN: nothing was sent and no
// connection is in progress (Asio would wait on it as if one were). The connect is tried again
// after a short, growing pause until kConnectPatience has passed.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kFirstConnectPause = std::chrono::milliseconds(1);
constexpr auto kLongestConnectPause = std::chrono::milliseconds(100);

// A descriptor of ours, closed unless released.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Expected<asio::local::stream_protocol::endpoint, std::string> endpoint_of(const std::string& path) {
  try {
    return asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {  // path too long for a socket address
    return unexpected(os_error_text(e.code()));
  }
}

// One attempt to connect the non-blocking socket `fd`: its outcome, or nullopt when it has to
// be waited for (a full backlog, or a connect in progress), with the reason left in `err`. A
// connect nearly always finishes at once: only the wait is a coroutine, with its timer.
std::optional<Expected<void, std::string>> connect_now(
    int fd, const asio::local::stream_protocol::endpoint& endpoint, int& err) {
  for (;;) {
    if (::connect(fd, endpoint.data(), endpoint.size()) == 0) return Expected<void, std::string>{};
    err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EINPROGRESS) return std::nullopt;
    return unexpected(
        os_error_text(boost::system::error_code(err, boost::system::system_category())));
  }
}

// Finishes a connect that connect_now could not: waits for one in progress, or tries again
// after a short, growing pause while the backlog stays full.
rt::Task<Expected<void, std::string>> connect_later(
    int fd, const asio::local::stream_protocol::endpoint& endpoint, int err) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstConnectPause);
  asio::steady_timer timer(ex);
  for (;;) {
    if (err == EINPROGRESS) {  // not seen on Unix sockets, but legal: wait for the outcome
      UnixSocket waiting(ex);
      waiting.assign(endpoint.protocol(), ::dup(fd), ec);
      if (ec) co_return unexpected(os_error_text(ec));
      auto [wec] =
          co_await waiting.async_wait(UnixSocket::wait_write, asio::as_tuple(asio::use_awaitable));
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (wec)
        ec = wec;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        ec.assign(errno, boost::system::system_category());
      else if (so_error != 0)
        ec.assign(so_error, boost::system::system_category());
      if (ec) co_return unexpected(os_error_text(ec));
      co_return Expected<void, std::string>{};
    }
    if (std::chrono::steady_clock::now() >= give_up)
      co_return unexpected(
          os_error_text(boost::system::error_code(err, boost::system::system_category())));
    timer.expires_after(pause);
    auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (tec) co_return unexpected(os_error_text(tec));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestConnectPause);
    if (auto done = connect_now(fd, endpoint, err)) co_return std::move(*done);
  }
}

// The probe stays out of the runtime's poller: it only connects and closes.
rt::Task<Expected<void, std::string>> probe_connect(const std::string& path) {
  auto endpoint = endpoint_of(path);
  if (!endpoint) co_return unexpected(std::move(endpoint.error()));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    co_return unexpected(
        os_error_text(boost::system::error_code(errno, boost::system::system_category())));
  int err = 0;
  if (auto done = connect_now(fd.get(), *endpoint, err)) co_return std::move(*done);
  auto waited = connect_later(fd.get(), *endpoint, err);
  co_return co_await std::move(waited);
}

rt::Task<Expected<UnixSocket, std::string>> connect_unix(const std::string& path) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = endpoint_of(path);
  if (!endpoint) co_return unexpected(std::move(endpoint.error()));
  UnixSocket socket(ex);
  boost::system::error_code ec;
  // Opened by Asio, so that closing it needs no removal from the poller of its own (one it was
  // handed might be shared); non-blocking as the caller's choice, so that a write that cannot
  // finish returns instead of waiting.
  socket.open(endpoint->protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return unexpected(os_error_text(ec));
  int err = 0;
  auto connected = connect_now(socket.native_handle(), *endpoint, err);
  if (!connected) {
    auto waited = connect_later(socket.native_handle(), *endpoint, err);
    connected = co_await std::move(waited);
  }
  if (!*connected) co_return unexpected(std::move(connected->error()));
  co_return std::move(socket);
}

// What the connection's driver reports to its call.
struct Exchange {
  enum class Failure { none, request, body, abandoned };
  Failure failure = Failure::none;
  std::string error;
  unsigned status = 0;
  std::string body;
};

void write_connection_error(const std::string& error) {
  const std::string line = "OpenRPC transport: connection error: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

using json::compact;

std::string body_limit_text() {
  return "the answer is larger than the limit of " + std::to_string(max_response_body) +
         " bytes (64 MiB)";
}

// Interim answers (1xx) precede the final one; 101 ends the exchange, as nothing asked for it.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// One answer: its status and body. The fields are not kept, so that no field of any size can
// fail to fit; the head's size and the body's are bounded.
class ResponseParser final : public http::basic_parser<false> {
 public:
  ResponseParser() {
    header_limit(static_cast<std::uint32_t>(vavodez_evur::max_http_head));
    body_limit(max_response_body);
  }
  unsigned status = 0;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) body.reserve(static_cast<std::size_t>(*length));  // within the body limit
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Drives one call's connection: sends the request, skips interim answers, reads the final answer
// within the limits and closes the connection. It runs inside the call, so a call that is
// cancelled or destroyed takes its connection with it.
rt::Task<Exchange> rpc_connection_driver(UnixSocket socket, std::string head, std::string body) {
  Exchange out;
  beast::error_code ec;
  try {
    beast::flat_buffer buffer;
    // Head and body in one gather write, at once, as a request mostly fits the socket; the wait
    // (and its trip through the runtime) only for what it did not take.
    std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
    const std::size_t sent = socket.write_some(request, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && sent < head.size() + body.size()) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(request);
      rest.consume(sent);
      auto [wec, wn] =
          co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
      ec = wec;
    }
    if (ec) out.failure = Exchange::Failure::request;
    std::string().swap(body);  // a large request is not kept while its answer is read
    std::optional<ResponseParser> parser;
    while (!ec) {
      parser.emplace();
      auto [hec, hn] = co_await http::async_read_header(socket, buffer, *parser,
                                                        asio::as_tuple(asio::use_awaitable));
      ec = hec;
      if (ec)
        out.failure =
            ec == http::error::body_limit ? Exchange::Failure::body : Exchange::Failure::request;
      else if (!is_interim(parser->status))
        break;
    }
    if (!ec) {
      out.status = parser->status;
      const auto length = parser->content_length_remaining();
      if (!parser->is_done() && length && !parser->chunked()) {
        // A body of known length goes from the socket straight into its string (within the
        // limit, checked on the head), not through the read buffer and the parser.
        std::string& body = parser->body;
        body.resize(static_cast<std::size_t>(*length));
        std::size_t have = asio::buffer_copy(asio::buffer(body), buffer.data());
        buffer.consume(have);
        while (have < body.size()) {
          auto [bec, bn] =
              co_await socket.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                              asio::as_tuple(asio::use_awaitable));
          have += bn;
          if (bec) {
            ec = bec == asio::error::eof ? beast::error_code(http::error::partial_message) : bec;
            break;
          }
        }
        if (ec)
          out.failure = Exchange::Failure::body;
        else
          out.body = std::move(body);
      } else {
        auto [bec, bn] =
            co_await http::async_read(socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        ec = bec;
        if (ec)
          out.failure = Exchange::Failure::body;
        else
          out.body = std::move(parser->body);
      }
    }
  } catch (const boost::system::system_error& e) {  // a cancelled call, between two steps
    ec = e.code();
    out.failure = Exchange::Failure::request;
  } catch (const std::exception& e) {
    out.failure = Exchange::Failure::request;
    out.error = e.what();
    write_connection_error(out.error);
    ec = {};
  }
  if (ec == asio::error::operation_aborted) {
    out.failure = Exchange::Failure::abandoned;  // closed by us: no connection error
    out.error = ec.message();
  } else if (ec) {
    out.error = ec == http::error::body_limit ? body_limit_text() : ec.message();
    write_connection_error(ec.message());
  }
  // Closing is all the peer needs to see the end; a shutdown first would wake it twice.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return out;
}

}  // namespace

RpcClientError RpcClientError::rpc_error(std::int64_t code, std::string message,
                                         std::optional<nlohmann::json> data) {
  RpcClientError e(Kind::rpc_error, std::move(message));
  e.code_ = code;
  e.data_ = std::move(data);
  return e;
}

std::string RpcClientError::display() const {
  switch (kind_) {
    case Kind::connection:
      return "Connection error: " + text_;
    case Kind::serialization:
      return "Serialization error: " + text_;
    case Kind::deserialization:
      return "Deserialization error: " + text_;
    case Kind::transport:
      return "Transport error: " + text_;
    case Kind::timeout:
      return "Timeout: " + text_;
    case Kind::invalid_response:
      return "Invalid response: " + text_;
    case Kind::rpc_error: {
      std::string s = "RPC error " + std::to_string(code_) + ": " + text_;
      if (data_) s += " (data: " + compact(*data_) + ")";
      return s;
    }
  }
  return text_;
}

std::string RpcClientError::debug() const {
  const char* name = "";
  switch (kind_) {
    case Kind::connection:
      name = "Connection";
      break;
    case Kind::serialization:
      name = "Serialization";
      break;
    case Kind::deserialization:
      name = "Deserialization";
      break;
    case Kind::transport:
      name = "Transport";
      break;
    case Kind::timeout:
      name = "Timeout";
      break;
    case Kind::invalid_response:
      name = "InvalidResponse";
      break;
    case Kind::rpc_error:
      return "RpcError { code: " + std::to_string(code_) +
             ", message: " + vavodez_evur::debug_quote(text_) +
             ", data: " + (data_ ? "Some(" + compact(*data_) + ")" : std::string("None")) + " }";
  }
  return std::string(name) + "(" + vavodez_evur::debug_quote(text_) + ")";
}

RpcTransport::RpcTransport(std::string socket_path) : socket_path_(std::move(socket_path)) {}

RpcTransport::RpcTransport(RpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      http_path_(std::move(other.http_path_)),
      next_id_(other.next_id_.load()) {}

rt::Task<Expected<RpcTransport, RpcClientError>> RpcTransport::unix(std::string socket_path) {
  auto probe = co_await probe_connect(socket_path);
  if (!probe)
    co_return unexpected(
        RpcClientError::connection("Failed to connect to " + socket_path + ": " + probe.error()));
  co_return RpcTransport(std::move(socket_path));  // the probe closes here
}

namespace {

// The request with its params already written as compact text.
void serialize_request(const std::string& jsonrpc, const std::string& method,
                       std::string_view params, std::uint64_t id, std::string& out) {
  out.reserve(out.size() + jsonrpc.size() + method.size() + params.size() + 64);
  out += "{\"jsonrpc\":";
  json::append_string(out, jsonrpc);
  out += ",\"method\":";
  json::append_string(out, method);
  out += ",\"params\":";
  out += params;
  out += ",\"id\":";
  out += std::to_string(id);
  out += '}';
}

// The call up to the answer's body, once it is known to be a 2xx body in UTF-8; the params are
// already written.
rt::Task<Expected<std::string, RpcClientError>> exchange_request(const RpcTransport& transport,
                                                                 std::string method,
                                                                 std::string params) {
  const std::uint64_t id = transport.take_id();
  std::string body;
  serialize_request("2.0", method, params, id, body);
  std::string().swap(params);  // a large params text is not kept twice while the call waits

  auto socket = co_await connect_unix(transport.socket_path());
  if (!socket)
    co_return unexpected(RpcClientError::connection(
        "Failed to connect to " + transport.socket_path() + ": " + socket.error()));
  // HTTP/1.1 needs no handshake of its own before the request; "HTTP handshake failed" has no
  // cause here.

  // The head the HTTP client would write: its two headers, then the body's length.
  std::string head = "POST ";
  head += transport.http_path();
  head += " HTTP/1.1\r\nContent-Type: application/json\r\nHost: localhost\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";

  Exchange exchange =
      co_await rpc_connection_driver(std::move(*socket), std::move(head), std::move(body));
  switch (exchange.failure) {
    case Exchange::Failure::request:
    case Exchange::Failure::abandoned:
      co_return unexpected(RpcClientError::transport("Request failed: " + exchange.error));
    case Exchange::Failure::body:
      co_return unexpected(
          RpcClientError::transport("Failed to read response body: " + exchange.error));
    case Exchange::Failure::none:
      break;
  }
  if (exchange.status < 200 || exchange.status > 299) {
    const char* reason = vavodez_evur::http_reason_phrase(exchange.status);
    co_return unexpected(RpcClientError::transport("HTTP " + std::to_string(exchange.status) + " " +
                                                   (reason ? reason : "<unknown status code>") +
                                                   " from " + transport.http_path() + ": " +
                                                   vavodez_evur::utf8_lossy(exchange.body)));
  }
  if (auto bad = vavodez_evur::utf8_error(exchange.body))
    co_return unexpected(
        RpcClientError::deserialization("Response is not valid UTF-8: " + bad->text()));
  co_return std::move(exchange.body);
}

}  // namespace

void serialize_rpc_request(const JsonRpcRequest& request, std::string& out) {
  serialize_request(request.jsonrpc, request.method, compact(request.params), request.id, out);
}

rt::Task<Expected<JsonText, RpcClientError>> send_rpc_request_text(const RpcTransport& transport,
                                                                   std::string method,
                                                                   JsonText params,
                                                                   std::string into) {
  auto body = co_await exchange_request(transport, std::move(method), std::move(params.text));
  if (!body) co_return unexpected(std::move(body.error()));
  co_return parse_rpc_response_text(*body, std::move(into));
}

namespace {

using json::Error;
using json::Reader;
using Status = Reader::Status;

Error duplicate_field(std::string_view name) {
  return Error{"duplicate field `" + std::string(name) + "`"};
}
Error missing_field(std::string_view name) {
  return Error{"missing field `" + std::string(name) + "`"};
}

// A record read from an object: `visit` reads the members; a failure without a position takes
// the one where the reader stands after trying to close the object.
template <class Visit>
Status decode_struct(Reader& r, std::string_view expected, Visit&& visit) {
  auto p = r.peek();
  if (!p) return unexpected(r.peek_error("EOF while parsing a value"));
  if (*p != '{') return unexpected(r.invalid_type(expected));
  if (auto s = r.begin_object(); !s) return s;
  Status members = visit();
  Status end = r.end_object();
  if (!members) return unexpected(r.fix_position(std::move(members.error())));
  return end;
}

Status decode_error_object(Reader& r, JsonRpcError& out) {
  return decode_struct(r, "struct JsonRpcError", [&]() -> Status {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    bool seen_data = false;
    Reader::Cursor cursor;
    for (;;) {
      auto key = r.next_key(cursor);
      if (!key) return unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string& k = **key;
      if ((k == "code" && code) || (k == "message" && message) || (k == "data" && seen_data)) {
        r.peek();
        return unexpected(duplicate_field(k));
      }
      if (auto s = r.colon(); !s) return s;
      if (k == "code") {
        auto v = r.i64_value();
        if (!v) return unexpected(std::move(v.error()));
        code = *v;
      } else if (k == "message") {
        auto v = r.string_value();
        if (!v) return unexpected(std::move(v.error()));
        message = std::move(*v);
      } else if (k == "data") {
        seen_data = true;
        auto null = r.null_value();
        if (!null) return unexpected(std::move(null.error()));
        if (!*null) {
          auto v = r.value();
          if (!v) return unexpected(std::move(v.error()));
          out.data = std::move(*v);
        }
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    if (!code) return unexpected(missing_field("code"));
    if (!message) return unexpected(missing_field("message"));
    out.code = *code;
    out.message = std::move(*message);
    return {};
  });
}

Expected<JsonRpcResponse, json::Error> decode_response(std::string_view text, std::string into) {
  Reader r(text);
  JsonRpcResponse out;
  Status s = decode_struct(r, "struct JsonRpcResponse", [&]() -> Status {
    std::optional<std::string> jsonrpc;
    std::optional<std::uint64_t> id;
    bool seen_error = false;
    Reader::Cursor cursor;
    for (;;) {
      auto key = r.next_key(cursor);
      if (!key) return unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string& k = **key;
      if ((k == "jsonrpc" && jsonrpc) || (k == "result" && out.result) ||
          (k == "error" && seen_error) || (k == "id" && id)) {
        r.peek();
        return unexpected(duplicate_field(k));
      }
      if (auto c = r.colon(); !c) return c;
      if (k == "jsonrpc") {
        auto v = r.string_value();
        if (!v) return unexpected(std::move(v.error()));
        jsonrpc = std::move(*v);
      } else if (k == "result") {
        out.result.emplace(JsonText{std::move(into)});
        if (auto v = r.compact_value(out.result->text); !v) return v;
      } else if (k == "error") {
        seen_error = true;
        auto null = r.null_value();
        if (!null) return unexpected(std::move(null.error()));
        if (!*null) {
          JsonRpcError e;
          if (auto d = decode_error_object(r, e); !d) return d;
          out.error = std::move(e);
        }
      } else if (k == "id") {
        auto v = r.u64_value();
        if (!v) return unexpected(std::move(v.error()));
        id = *v;
      } else if (auto skip = r.skip_value(); !skip) {
        return skip;
      }
    }
    if (!jsonrpc) return unexpected(missing_field("jsonrpc"));
    if (!id) return unexpected(missing_field("id"));
    out.jsonrpc = std::move(*jsonrpc);
    out.id = *id;
    return {};
  });
  if (!s) return unexpected(std::move(s.error()));
  if (auto f = r.finish(); !f) return unexpected(std::move(f.error()));
  return out;
}

}  // namespace

Expected<JsonText, RpcClientError> parse_rpc_response_text(std::string_view text,
                                                           std::string into) {
  auto response = decode_response(text, std::move(into));
  if (!response)
    return unexpected(
        RpcClientError::deserialization("Failed to parse response: " + response.error().text()));
  if (response->error) {
    auto& e = *response->error;
    return unexpected(RpcClientError::rpc_error(e.code, std::move(e.message), std::move(e.data)));
  }
  if (response->result) return std::move(*response->result);
  return unexpected(RpcClientError::invalid_response("Response contains neither result nor error"));
}

}  // namespace openrpc
