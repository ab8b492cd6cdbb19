#include "ruvo_vedez_ov/bridge_handlers.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>

#include "ruvo_vedez_ov/mcp.hpp"
#include "ruvo_vedez_ov/rpc_proxy.hpp"

namespace ruvo_vedez_ov {

namespace {

// Large bodies handled at once leave their freed memory with the allocator, spread over the
// workers' arenas: once the bytes of the bodies in hand fall to half of a peak of at least
// kTrimPeak, that memory is returned to the system, on the blocking pool.
class BodyInHand {
 public:
  explicit BodyInHand(std::size_t bytes) : bytes_(bytes) {
    std::size_t now = held_.fetch_add(bytes_, std::memory_order_relaxed) + bytes_;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  ~BodyInHand() {
    std::size_t now = held_.fetch_sub(bytes_, std::memory_order_relaxed) - bytes_;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < kTrimPeak || now > peak / 2) return;
    if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
    vavodez_evur::rt::BlockingPool::global().submit([] { ::malloc_trim(0); });
  }
  BodyInHand(const BodyInHand&) = delete;
  BodyInHand& operator=(const BodyInHand&) = delete;

 private:
  static constexpr std::size_t kTrimPeak = 8 * 1024 * 1024;
  static inline std::atomic<std::size_t> held_{0}, peak_{0};
  std::size_t bytes_;
};

}  // namespace

// Both read the raw body and parse it themselves: no content-type or JSON refusal applies.
vavodez_evur::rt::Task<http::Response> rpc_proxy_handler(const AppState& state,
                                                         http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  BodyInHand held(body->size());
  auto reply = co_await rpc_proxy_reply(state.rpc_socket_path, std::move(*body));
  co_return http::json_response(200, std::move(reply));
}

vavodez_evur::rt::Task<http::Response> mcp_handler(const AppState& state, http::Request& req) {
  auto body = co_await http::read_body(req);
  if (!body) co_return std::move(body.error());
  BodyInHand held(body->size());
  auto answer = co_await mcp_dispatch(state.rpc_socket_path, std::move(*body));
  co_return http::json_response(200, std::move(answer));
}

}  // namespace ruvo_vedez_ov
