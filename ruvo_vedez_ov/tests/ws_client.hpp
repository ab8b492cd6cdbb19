#pragma once
// Test support: a small blocking WebSocket client (RFC 6455) over the service's Unix socket,
// built on RawClient, that can also send what a well-behaved client never would.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>

#include "zuvo_test/service_process.hpp"

namespace zuvo_test {

inline constexpr int kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

inline std::string upgrade_request(const std::string& extra_headers = "",
                                   const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return "GET /ws HTTP/1.1\r\nhost: x\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
         "sec-websocket-version: 13\r\nsec-websocket-key: " +
         key + "\r\n" + extra_headers + "\r\n";
}

struct WsFrame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

// One client frame: masked unless `masked` is false; `declared` overrides the length field.
inline std::string encode_frame(int opcode, std::string_view payload, bool masked = true,
                                std::optional<std::uint64_t> declared = std::nullopt,
                                bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t len = declared.value_or(payload.size());
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (len < 126) {
    out.push_back(static_cast<char>(mask_bit | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  }
  if (!masked) return out.append(payload);
  static std::mt19937 gen(7);
  // Large payloads get the all-zero key (still a masked frame), which spares the XOR pass.
  const std::uint32_t key = payload.size() > (1u << 20) ? 0 : gen();
  char k[4];
  for (int i = 0; i < 4; ++i) k[i] = static_cast<char>(key >> (8 * i));
  out.append(k, 4);
  const std::size_t start = out.size();
  out.append(payload);
  if (key != 0)
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= k[i % 4];
  return out;
}

class WsClient {
 public:
  // Connects and upgrades; throws unless the answer is 101.
  explicit WsClient(const std::string& socket, const std::string& extra_headers = "",
                    const std::string& after_head = "")
      : raw_(socket) {
    raw_.send(upgrade_request(extra_headers) + after_head);
    auto r = raw_.read_response();
    if (!r || r->status != 101)
      throw std::runtime_error("no 101: " + (r ? r->status_line + "\n" + r->body : "closed"));
    handshake = *r;
  }

  void send_raw(std::string_view bytes) { raw_.send(bytes); }
  void send_text(std::string_view text) { raw_.send(encode_frame(kText, text)); }
  void send_pcm(std::span<const std::int16_t> samples) {
    std::string bytes(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bytes[2 * i] = static_cast<char>(samples[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>((samples[i] >> 8) & 0xFF);
    }
    raw_.send(encode_frame(kBinary, bytes));
  }
  void send_close() { raw_.send(encode_frame(kClose, std::string("\x03\xe8", 2))); }
  // From now on every write of the service fails.
  void shutdown_read() { ::shutdown(raw_.fd(), SHUT_RD); }
  int fd() const { return raw_.fd(); }

  // The next frame from the server; nullopt when the connection ended.
  std::optional<WsFrame> read_frame(int timeout_ms = kHangCeilingMs) {
    auto& buf = raw_.pending();
    for (;;) {
      if (buf.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(buf[1]);
        std::size_t header = 2;
        std::uint64_t len = b1 & 0x7F;
        if (len == 126) header = 4;
        if (len == 127) header = 10;
        if (buf.size() >= header) {
          if (header > 2) {
            len = 0;
            for (std::size_t i = 2; i < header; ++i)
              len = (len << 8) | static_cast<unsigned char>(buf[i]);
          }
          if (b1 & 0x80) throw std::runtime_error("the server masked a frame");
          if (buf.size() >= header + len) {
            WsFrame f;
            f.fin = (buf[0] & 0x80) != 0;
            f.opcode = buf[0] & 0x0F;
            f.payload = buf.substr(header, len);
            buf.erase(0, header + len);
            return f;
          }
        }
      }
      if (!raw_.fill(timeout_ms)) return std::nullopt;
    }
  }
  // The next text frame's payload; throws when the connection ends first.
  std::string next_text(int timeout_ms = kHangCeilingMs) {
    for (;;) {
      auto f = read_frame(timeout_ms);
      if (!f) throw std::runtime_error("the connection ended");
      if (f->opcode == kText) return f->payload;
    }
  }
  // True when nothing but (optionally) a close frame arrives before the server closes.
  bool ends_within(int timeout_ms = kHangCeilingMs) {
    try {
      for (;;) {
        auto f = read_frame(timeout_ms);
        if (!f) return true;
        if (f->opcode != kClose) return false;
      }
    } catch (...) {
      return false;
    }
  }

  HttpResponse handshake;

 private:
  RawClient raw_;
};

}  // namespace zuvo_test
