#pragma once
// A socket read that tells Asio's reactor when it has emptied the socket.
//
// Asio registers a socket for edge-triggered readiness and, by default, tries every read at once.
// Between requests such a read almost always fails with "try again": the client has not sent its
// next request yet, because it waits for the answer to this one. Asio takes a socket as drained
// only on a read of 0 bytes, so it makes that failed read every time.
//
// A read into a `DrainedRead` buffer asks the socket twice in one system call (recvmmsg): the
// buffer less its last byte, then that byte. When the second part finds nothing, the socket was
// empty, and the reactor queues the next read without trying it; the next edge (new bytes, the
// end of input, an error) performs it. When the second part finds the end of input, the bytes go
// up now and the next read, tried at once, finds the end: an end that came with the same edge as
// the bytes would raise no edge of its own. An error already there fails the whole call; one that
// the second part meets came after the call began, and so raises an edge of its own too.
//
// A buffer of one byte is read as it is, and even the end of input found by it leaves the socket
// undrained, where Asio would take a read of 0 bytes as drained: a peek through it, whose answer
// may come after its turn and be dropped, leaves the next read to be tried at once.
//
// The reactor's operation type is not public: the rule is plugged in by specialising it for this
// buffer type, on the Boost release it was written against (RUVO_DRAINED_READ then says so).
// Elsewhere the buffer reads as a plain one and costs the failed read again, nothing more.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>
#include <cerrno>

namespace ruvo_vedez_ov {

struct DrainedRead : boost::asio::mutable_buffer {
  explicit DrainedRead(boost::asio::mutable_buffer b) noexcept : mutable_buffer(b) {}
  const boost::asio::mutable_buffer* begin() const noexcept { return this; }
  const boost::asio::mutable_buffer* end() const noexcept { return this + 1; }
};

}  // namespace ruvo_vedez_ov

#if BOOST_VERSION / 100 == 1081 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define RUVO_DRAINED_READ 1
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<ruvo_vedez_ov::DrainedRead> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const ruvo_vedez_ov::DrainedRead& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const std::size_t size = o->buffer_.size();
    if ((o->state_ & socket_ops::stream_oriented) == 0 || size < 2) {
      if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), size, o->flags_,
                                          (o->state_ & socket_ops::stream_oriented) != 0, o->ec_,
                                          o->bytes_transferred_))
        return not_done;
      return done;
    }
    char* data = static_cast<char*>(o->buffer_.data());
    iovec parts[2] = {{data, size - 1}, {data + size - 1, 1}};
    mmsghdr msgs[2]{};
    msgs[0].msg_hdr.msg_iov = &parts[0];
    msgs[0].msg_hdr.msg_iovlen = 1;
    msgs[1].msg_hdr.msg_iov = &parts[1];
    msgs[1].msg_hdr.msg_iovlen = 1;
    int got;
    do {
      got = ::recvmmsg(o->socket_, msgs, 2, o->flags_ | MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    o->bytes_transferred_ = 0;
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    const std::size_t first = msgs[0].msg_len;
    if (first == 0) {
      o->ec_ = boost::asio::error::eof;
      return done;
    }
    if (got == 1) {  // the second part found the socket empty (or failed)
      o->bytes_transferred_ = first;
      return done_and_exhausted;
    }
    if (msgs[1].msg_len == 0) {  // the end of input waits behind these bytes
      o->bytes_transferred_ = first;
      return done;
    }
    // One more byte, which came after the first part left room only if it raced in meanwhile.
    if (first < size - 1) data[first] = data[size - 1];
    o->bytes_transferred_ = first + 1;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
