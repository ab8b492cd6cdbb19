#include "vavodez_evur/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::rt {

namespace {

// ceil(quota / period) from a cgroup v2 cpu.max ("max 100000" or "200000 100000").
std::optional<std::size_t> cgroup_v2_limit() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    double q = std::stod(quota), p = std::stod(period);
    if (q <= 0 || p <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::ceil(q / p));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::size_t> cgroup_v1_limit() {
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long quota = -1, period = 0;
  if (!(q >> quota) || !(p >> period) || quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

}  // namespace

std::size_t available_cpus() noexcept {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  auto quota = cgroup_v2_limit();
  if (!quota) quota = cgroup_v1_limit();
  if (quota && *quota > 0 && *quota < n) n = *quota;
  return n == 0 ? 1 : n;
}

Expected<std::optional<std::size_t>, std::string> parse_worker_count(const char* value) {
  if (value == nullptr) return std::optional<std::size_t>{};
  std::string_view s(value);
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return unexpected(std::string("must be a whole number above 0, got \"") + value + "\"");
  if (n == 0) return unexpected(std::string("must be a whole number above 0, got \"0\""));
  return std::optional<std::size_t>(n);
}

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<Context>(1));
    // Build the reactor (epoll, eventfd, timerfd) now: created lazily, it could fail later for
    // lack of descriptors inside a completion, where nothing can report it.
    asio::steady_timer warm_up(*contexts_.back());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  threads_.reserve(workers);
  try {
    start_threads(workers);
  } catch (...) {
    // Threads already started must be joined before the members go.
    guards_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

void Runtime::start_threads(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get(), i] {
      std::string name = "zuvo-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // A handler that throws must not take the worker, and every task on it, down.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          std::string line = std::string("zuvo-worker: task failed: ") + e.what() + "\n";
          (void)!::write(2, line.data(), line.size());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  // Open tasks are destroyed with their contexts; a task may hold objects of another context,
  // so every context is shut down before any is freed.
  for (auto& c : contexts_) c->drop_tasks();
  contexts_.clear();
}

asio::any_io_executor Runtime::next_executor() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStarter start_thread)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      start_thread_(std::move(start_thread)) {
  if (!start_thread_)
    start_thread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lk, [this] { return live_ == 0; });
}

void detail::park_forever(std::shared_ptr<void> remains) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::shared_ptr<void>>;  // never freed, on purpose
  std::lock_guard lk(mu);
  parked->push_back(std::move(remains));
}

BlockingPool& BlockingPool::global() {
  // Leaked on purpose: blocking jobs may still run while static destructors do.
  static BlockingPool* pool = new BlockingPool(512, std::chrono::seconds(10));
  return *pool;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lk(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || live_ >= max_threads_) {
    lk.unlock();
    cv_.notify_one();
    return;
  }
  // The lock stays held, so the job is still the last one queued if the start fails; the new
  // thread waits for the lock before it looks at the queue.
  try {
    start_thread_([this] { worker_loop(); });
  } catch (...) {
    // Not kept: its remains (the caller's completion handler among them) go outside the lock.
    std::function<void()> refused = std::move(jobs_.back());
    jobs_.pop_back();
    lk.unlock();
    refused = nullptr;
    throw;
  }
  ++live_;
}

void BlockingPool::worker_loop() {
  pthread_setname_np(pthread_self(), "zuvo-blocking");
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, keep_alive_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
  --live_;
  exited_.notify_all();  // under the lock: the destructor may free us once it sees live_ == 0
}

void TrimWhenHalved::opened(std::size_t weight) noexcept {
  const std::size_t now = open_.fetch_add(weight, std::memory_order_relaxed) + weight;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void TrimWhenHalved::closed(std::size_t weight) noexcept {
  const std::size_t now = open_.fetch_sub(weight, std::memory_order_relaxed) - weight;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < min_peak_ || now > peak / 2) return;
  // One trim per halving: the peak starts again from what is left.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
  trim_();
}

void fix_heap_thresholds() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void trim_heap_soon() noexcept {
  try {
    BlockingPool::global().submit([] { ::malloc_trim(0); });
  } catch (...) {
    // The memory stays until the next trim.
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto init = [this](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h, ex] { asio::post(ex, [h] { (*h)(); }); };
    std::unique_lock lk(mu_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      resume();
    } else {
      waiters_.emplace_back(std::move(resume));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // ownership passes straight to the next waiter
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> id{0};
  return ++id;
}

std::string task_failure_text(std::uint64_t task_id, std::exception_ptr failure) {
  const std::string prefix = "task " + std::to_string(task_id) + " panicked";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return prefix + " with message " + debug_quote(e.what());
  } catch (...) {
    return prefix;
  }
}

}  // namespace vavodez_evur::rt
