#pragma once
// The byte stream under the session's WebSocket: the socket that the HTTP engine handed over
// after its own 101 answer, with the bytes it had read past the request head.
//
// Beast only starts a server stream through its accept operation, which writes a 101 answer
// of its own: while `discard_writes` is set, writes are swallowed, so that accepting a
// canonical request only brings the stream into its open state. Beast bounds messages, not
// frames: every byte read passes a small frame-header scanner that fails the read once a
// frame announces more than kMaxFrameBytes.
//
// A failed write is not reported upwards: Beast would fail the whole stream, reads included,
// and the audio the client is still sending would be lost. The failure is remembered
// (`write_failed`), later writes are swallowed, and reading goes on to its own end.
//
// Used only from the socket's executor, like the socket itself.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "ruvo_vedez_ov/http.hpp"

namespace ruvo_vedez_ov::ws {

namespace asio = boost::asio;

inline constexpr std::uint64_t kMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;

// The error a read gives for a frame over the limit.
const boost::system::error_category& frame_category();
inline boost::system::error_code frame_too_large() { return {1, frame_category()}; }

// Follows the frame headers of a client's byte stream (RFC 6455 section 5.2).
class FrameScanner {
 public:
  // False once a frame header announced more than `limit` payload bytes.
  bool feed(const std::uint8_t* data, std::size_t size, std::uint64_t limit = kMaxFrameBytes);

 private:
  std::uint8_t header_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t payload_left_ = 0;
};

class HandoffStream {
 public:
  using executor_type = http::UnixSocket::executor_type;

  HandoffStream(http::UnixSocket socket, std::string leftover)
      : socket_(std::move(socket)), leftover_(std::move(leftover)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  http::UnixSocket& socket() noexcept { return socket_; }

  bool discard_writes = true;
  // A write to the socket has failed: the client gets nothing more.
  bool write_failed() const noexcept { return write_failed_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& bufs) {
          if (!leftover_.empty()) {
            std::size_t n = asio::buffer_copy(bufs, asio::buffer(leftover_));
            boost::system::error_code ec;
            if (!scan(bufs, n)) ec = frame_too_large();
            leftover_.erase(0, n);
            auto ex = asio::get_associated_executor(h, get_executor());
            asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
            return;
          }
          socket_.async_read_some(bufs, [this, bufs, h = std::move(h)](boost::system::error_code ec,
                                                                       std::size_t n) mutable {
            if (!ec && !scan(bufs, n)) ec = frame_too_large();
            std::move(h)(ec, n);
          });
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& bufs) {
          if (discard_writes) {
            const std::size_t n = asio::buffer_size(bufs);
            auto ex = asio::get_associated_executor(h, get_executor());
            asio::post(ex, [h = std::move(h), n]() mutable {
              std::move(h)(boost::system::error_code(), n);
            });
            return;
          }
          auto written = [this, n = asio::buffer_size(bufs), h = std::move(h)](
                             boost::system::error_code ec, std::size_t size) mutable {
            if (ec) {
              write_failed_ = true;
              discard_writes = true;
              std::move(h)(boost::system::error_code(), n);
              return;
            }
            std::move(h)(ec, size);
          };
          socket_.async_write_some(bufs, std::move(written));
        },
        handler, buffers);
  }

 private:
  template <class Buffers>
  bool scan(const Buffers& bufs, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(bufs);
         n > 0 && it != asio::buffer_sequence_end(bufs); ++it) {
      asio::const_buffer b = *it;
      const std::size_t take = std::min(n, b.size());
      if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
      n -= take;
    }
    return true;
  }

  http::UnixSocket socket_;
  std::string leftover_;
  FrameScanner scanner_;
  bool write_failed_ = false;
};

// Closing the WebSocket (also on a time-out or a failure) closes the socket underneath.
inline void beast_close_socket(HandoffStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

void teardown(boost::beast::role_type role, HandoffStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, HandoffStream& stream,
                    TeardownHandler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.socket(),
                                          std::forward<TeardownHandler>(handler));
}

}  // namespace ruvo_vedez_ov::ws
