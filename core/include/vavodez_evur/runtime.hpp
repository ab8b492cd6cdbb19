#pragma once
// The process's async runtime and its shared building blocks:
//  - Runtime: one io_context driven by N worker threads (C++20 coroutines on top);
//  - spawn_blocking: runs blocking or CPU-heavy work on a bounded, elastic thread pool and
//    resumes the awaiting coroutine on its own executor;
//  - AsyncMutex: a FIFO mutex for coroutines (one holder, waiters served in arrival order).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vavodez_evur/expected.hpp"

namespace vavodez_evur::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

// CPUs this process may use: the affinity mask, capped by a cgroup CPU quota (v2 or v1).
std::size_t available_cpus() noexcept;

// Reads a worker-count setting: unset -> nullopt; a whole number above 0 -> it; anything
// else -> the error text.
Expected<std::optional<std::size_t>, std::string> parse_worker_count(const char* value);

// N worker threads, each running an io_context of its own: work placed on one context stays on
// its thread, so a connection needs no strand and workers do not contend for one scheduler.
// Completions from other threads (the blocking pool, other contexts) are posted to the
// context that waits for them.
class Runtime {
 public:
  explicit Runtime(std::size_t workers);
  ~Runtime();  // stops the workers; tasks still open are destroyed, not awaited
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's context: the main task, the listener and signals run there.
  asio::io_context& io() noexcept { return *contexts_.front(); }
  asio::any_io_executor executor() { return io().get_executor(); }
  // The workers' contexts in turn, for spreading connections.
  asio::any_io_executor next_executor();
  std::size_t workers() const noexcept { return threads_.size(); }

  // Drives `main` to completion from the calling thread (its body runs on the first worker)
  // and returns its value, or rethrows what escaped it.
  template <class T>
  T block_on(Task<T> main) {
    auto fut = asio::co_spawn(io(), std::move(main), asio::use_future);
    return fut.get();
  }

 private:
  void start_threads(std::size_t workers);

  // Exposes shutdown(), so that every context drops its tasks before any context is freed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void drop_tasks() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// A thread pool for blocking work: threads are started on demand up to `max_threads` and end
// after `keep_alive` without work. Jobs beyond the limit wait in FIFO order.
class BlockingPool {
 public:
  // Starts a detached thread running the body; may throw (std::thread's std::system_error).
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // An empty `start_thread` uses std::thread; tests pass one that fails.
  explicit BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                        ThreadStarter start_thread = {});
  ~BlockingPool();  // runs what is queued, then joins
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The process-wide pool (at most 512 threads).
  static BlockingPool& global();

  // Queues the job. When it needs a new thread and none can be started, the job is not kept
  // and the starter's exception propagates; the pool is as before.
  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  void worker_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::chrono::milliseconds keep_alive_;
  ThreadStarter start_thread_;
  bool stopping_ = false;
};

namespace detail {
template <class R>
struct BlockingOutcome {
  using type = std::optional<R>;
};
template <>
struct BlockingOutcome<void> {
  using type = bool;
};

// Tells a blocking job whether the context it completes on is still there: once the context is
// shut down (the runtime going away), a job that ends later must not post into it.
class CompletionGate : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mu;
    bool open = true;
  };
  static inline asio::execution_context::id id;
  explicit CompletionGate(asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lk(state_->mu);
    state_->open = false;
  }
  std::shared_ptr<State> state_;
};

// Keeps what a completion that came too late still owns (the awaiting coroutine's frames, which
// belong to a context that is gone) reachable until the process ends: destroying it would touch
// that context.
void park_forever(std::shared_ptr<void> remains);
}  // namespace detail

// Runs `f` on the blocking pool; the awaiting coroutine resumes on its executor with f's
// value, or with f's exception rethrown (also the pool's, when no thread could be started for
// the job: `f` then never runs).
template <class F>
auto spawn_blocking(F f, BlockingPool& pool = BlockingPool::global())
    -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::BlockingOutcome<R>::type;
  auto ex = co_await asio::this_coro::executor;
  auto init = [&pool, ex](auto handler, F fn) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    // No work guard and no tracked executor travel with the job: its remains are destroyed on
    // the pool thread after the completion is posted, when the runtime may already be gone.
    // The runtime's own guards keep its contexts running meanwhile.
    auto target = asio::get_associated_executor(*h, ex);
    auto gate = asio::use_service<detail::CompletionGate>(asio::query(ex, asio::execution::context))
                    .state();
    auto job = [h, fn = std::move(fn), target, gate = std::move(gate)]() mutable {
      std::exception_ptr ep;
      Out out{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out = true;
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      std::unique_lock lk(gate->mu);
      if (!gate->open) {
        lk.unlock();
        detail::park_forever(std::move(h));
        return;
      }
      asio::post(target, [h = std::move(h), ep, out = std::move(out)]() mutable {
        (*h)(ep, std::move(out));
      });
    };
    try {
      pool.submit(std::move(job));
    } catch (...) {
      // The pool kept nothing of the job: complete through the handler, as a job would, so the
      // coroutine resumes exactly once and on its own executor.
      asio::post(target, [h, ep = std::current_exception()]() mutable { (*h)(ep, Out{}); });
    }
  };
  Out out =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Out)>(
          init, asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Trims the heap (malloc_trim) on the blocking pool; nothing happens when no thread can be
// started for it.
void trim_heap_soon() noexcept;

// Fixes the allocator's thresholds; called once at start-up, before any thread starts. Blocks of
// 1 MiB and more get mappings of their own, unmapped when freed, and a heap gives back what is
// free above its last block beyond 128 KiB. glibc would otherwise raise both after each large
// block is freed, and what a burst of large texts then leaves at the top of each worker's heap
// stays resident, out of malloc_trim's reach.
void fix_heap_thresholds() noexcept;

// Freed heap memory stays with the process unless handed back. This counts the live objects of
// one kind (connections, sessions), or their bytes, and once the count falls to half its peak (a
// peak of at least `min_peak`), trims the heap on the blocking pool. Thread-safe.
class TrimWhenHalved {
 public:
  // `trim` is what runs at each halving; tests pass their own.
  explicit TrimWhenHalved(std::size_t min_peak, void (*trim)() noexcept = &trim_heap_soon)
      : min_peak_(min_peak == 0 ? 1 : min_peak), trim_(trim) {}
  TrimWhenHalved(const TrimWhenHalved&) = delete;
  TrimWhenHalved& operator=(const TrimWhenHalved&) = delete;

  // Counts one object, or `weight` bytes of it, for as long as it lives.
  class Held {
   public:
    explicit Held(TrimWhenHalved& t, std::size_t weight = 1) : t_(&t), weight_(weight) {
      t_->opened(weight_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { t_->closed(weight_); }

   private:
    TrimWhenHalved* t_;
    std::size_t weight_;
  };

  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }

 private:
  void opened(std::size_t weight) noexcept;
  void closed(std::size_t weight) noexcept;

  std::atomic<std::size_t> open_{0}, peak_{0};
  const std::size_t min_peak_;
  void (*trim_)() noexcept;
};

// FIFO mutex for coroutines. Not cancellable while waiting.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Blocking jobs whose failure is reported are numbered across the process, so a failure's text
// names one job.
std::uint64_t next_task_id();
// "task {id} panicked with message \"...\"", or without a message for a non-standard exception.
std::string task_failure_text(std::uint64_t task_id, std::exception_ptr failure);

}  // namespace vavodez_evur::rt

namespace vavodez_evur::rt {

// A value that coroutines reach only while holding its FIFO mutex.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(AsyncMutex::Guard g, T& v) : guard_(std::move(g)), value_(&v) {}
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  Task<Access> lock() {
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace vavodez_evur::rt
