/*
 * Implements the WebSocket endpoint: ws_upgrade_handler checks the upgrade headers, answers 101
 * with the accept hash, and spawns run_session on the upgraded socket's executor. run_session
 * replays a fixed handshake into Beast's stream so it reaches its open state, its own answer
 * swallowed while discard_writes is set, then hands the socket to handle_socket. FrameScanner
 * reads frame headers from raw bytes to reject any frame over a size limit, and frame_category
 * names that failure as an error code.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "ruvo_vedez_ov/ws.hpp"
#include "vavodez_evur/ascii.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vavodez_evur/utf8.hpp"
#include "ws_session.hpp"

namespace ruvo_vedez_ov {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using vavodez_evur::rt::Task;

namespace ws {

namespace {

class FrameCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ruvo_vedez_ov.websocket"; }
  // The code is ignored: the category has a single message, naming kMaxFrameBytes.
  std::string message(int) const override {
    return "The WebSocket frame exceeded the limit of " + std::to_string(kMaxFrameBytes) + " bytes";
  }
};

}  // namespace

const boost::system::error_category& frame_category() {
  static const FrameCategory category;
  return category;
}

// Chunks may split anywhere: partial header bytes wait in header_, and payload_left_ counts
// payload bytes still to skip unread. Returns false as soon as a header declares a payload above
// limit.
bool FrameScanner::feed(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
  while (size > 0) {
    if (payload_left_ > 0) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      payload_left_ -= skip;
      data += skip;
      size -= skip;
      continue;
    }
    header_[have_++] = *data++;
    --size;
    if (have_ < 2) continue;
    // Example: a second byte of 0xFE has the mask bit set and 7-bit length 126, so two length
    // bytes and a four-byte mask follow: need is 2+2+4=8.
    const std::uint8_t len7 = header_[1] & 0x7F;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t need = 2 + ext + ((header_[1] & 0x80) ? 4 : 0);
    if (have_ < need) continue;
    std::uint64_t len = len7;
    if (ext > 0) {
      len = 0;
      // Extended lengths are big-endian; eight bytes fill all 64 bits.
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | header_[2 + i];
    }
    if (len > limit) return false;
    payload_left_ = len;
    // The byte after the payload starts the next header.
    have_ = 0;
  }
  return true;
}

// Closing the WebSocket over HandoffStream tears down its underlying socket; Beast finds this
// overload by argument-dependent lookup.
void teardown(beast::role_type role, HandoffStream& stream, boost::system::error_code& ec) {
  beast::websocket::teardown(role, stream.socket(), ec);
}

namespace {

// Brings Beast's server stream into its open state after our own 101 answer: its accept
// operation sees a canonical request and its answer is swallowed.
// A session's memory (its transcriber, recorder, conversion, the threads that served it) is
// handed back to the system once the open sessions fall to half of their peak.
vavodez_evur::rt::TrimWhenHalved& sessions() {
  // Allocated once and never freed, so any session can still reach it when it ends.
  static auto* counter = new vavodez_evur::rt::TrimWhenHalved(1);
  return *counter;
}

Task<void> run_session(http::Upgraded upgraded, std::filesystem::path rpc_socket_path,
                       std::filesystem::path data_dir) {
  // Held for the whole coroutine, so the count drops only when the session ends, however it ends.
  const vavodez_evur::rt::TrimWhenHalved::Held counted(sessions());
  auto socket =
      std::make_shared<WebSocket>(std::move(upgraded.socket), std::move(upgraded.leftover));
  socket->read_message_max(kMaxMessageBytes);
  socket->write_buffer_bytes(kWriteBufferBytes);
  socket->auto_fragment(false);  // one message, one frame
  // The key is a constant: Beast computes an answer for it that is never sent, while the client
  // already got websocket_accept of its real key.
  bhttp::request<bhttp::empty_body> canonical(bhttp::verb::get, "/ws", 11);
  canonical.set(bhttp::field::host, "localhost");
  canonical.set(bhttp::field::connection, "upgrade");
  canonical.set(bhttp::field::upgrade, "websocket");
  canonical.set(bhttp::field::sec_websocket_version, "13");
  canonical.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  boost::system::error_code ec;
  co_await socket->async_accept(canonical, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // From here on, writes reach the client.
  socket->next_layer().discard_writes = false;
  co_await handle_socket(std::move(socket), std::move(rpc_socket_path), std::move(data_dir));
}

}  // namespace

}  // namespace ws

// The client's key plus the fixed GUID, hashed with SHA-1 and base64-encoded; 20 digest bytes give
// 4*((20+2)/3)=28 characters, and the buffer has one more for the NUL EVP_EncodeBlock writes.
std::string websocket_accept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

Task<http::Response> ws_upgrade_handler(const AppState& state, http::Request& req) {
  // The route is GET, which the Router also matches for HEAD, so HEAD is refused here.
  if (req.method == bhttp::verb::head)
    co_return http::text_response(405, "Request method must be `GET`");
  // Only the first field of a name is looked at.
  auto first = [&req](std::string_view name) -> std::optional<std::string_view> {
    auto it = req.headers.find(name);
    if (it == req.headers.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  auto connection = first("connection");
  // Lowered so the search ignores case: "keep-alive, Upgrade" passes.
  std::string lowered(connection.value_or(""));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!connection || !vavodez_evur::is_valid_utf8(*connection) ||
      lowered.find("upgrade") == std::string::npos)
    co_return http::text_response(400, "Connection header did not include 'upgrade'");
  auto upgrade = first("upgrade");
  // Upgrade must equal "websocket" ignoring case, not merely contain it.
  if (!upgrade || !vavodez_evur::iequals(*upgrade, "websocket"))
    co_return http::text_response(400, "`Upgrade` header did not include 'websocket'");
  auto version = first("sec-websocket-version");
  if (!version || *version != "13")
    co_return http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  auto key = first("sec-websocket-key");
  if (!key) co_return http::text_response(400, "`Sec-WebSocket-Key` header missing");
  // WebSocket needs HTTP/1.1 (RFC 6455 section 4.1); an HTTP/1.0 connection cannot switch.
  if (!req.upgrade_possible || req.version != 11)
    co_return http::text_response(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");

  http::Response res(101);
  res.add("connection", "upgrade");
  res.add("upgrade", "websocket");
  res.add("sec-websocket-accept", websocket_accept(*key));
  // The paths are captured by copy because the detached session outlives this request and its
  // state reference.
  res.on_upgrade = [rpc = state.rpc_socket_path, data = state.data_dir](http::Upgraded up) {
    auto ex = up.socket.get_executor();
    asio::co_spawn(ex, ws::run_session(std::move(up), rpc, data), asio::detached);
  };
  co_return res;
}

}  // namespace ruvo_vedez_ov
