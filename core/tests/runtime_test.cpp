#include "vavodez_evur/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <set>
#include <system_error>

namespace rt = vavodez_evur::rt;
namespace asio = boost::asio;

TEST(WorkerCount, ParsesOnlyWholeNumbersAboveZero) {
  EXPECT_FALSE(rt::parse_worker_count(nullptr)->has_value());
  EXPECT_EQ(**rt::parse_worker_count("4"), 4u);
  for (const char* bad : {"0", "", "-1", "4x", " 4", "abc", "1.5"})
    EXPECT_FALSE(rt::parse_worker_count(bad).has_value()) << bad;
}

TEST(AvailableCpus, IsAtLeastOne) { EXPECT_GE(rt::available_cpus(), 1u); }

TEST(SpawnBlocking, ReturnsValueAndRethrows) {
  rt::Runtime runtime(2);
  int v = runtime.block_on([]() -> rt::Task<int> {
    int a = co_await rt::spawn_blocking([] { return 20; });
    co_await rt::spawn_blocking([] {});
    try {
      co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      a += std::string(e.what()) == "boom" ? 1 : 100;
    }
    co_return a;
  }());
  EXPECT_EQ(v, 21);
}

TEST(BlockingPool, GrowsUpToItsLimitAndQueuesTheRest) {
  rt::BlockingPool pool(3, std::chrono::milliseconds(50));
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  for (int i = 0; i < 8; ++i)
    pool.submit([&] {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 3; });
    EXPECT_EQ(pool.threads(), 3u);
    release = true;
    cv.notify_all();
    cv.wait(lk, [&] { return done == 8; });
  }
  EXPECT_EQ(peak, 3);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  rt::Runtime runtime(4);
  rt::AsyncMutex mutex;
  std::vector<int> order;
  runtime.block_on([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await mutex.lock();
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> rt::Task<void> {
            auto g = co_await mutex.lock();
            order.push_back(i);  // guarded by the mutex
            ++finished;
          },
          asio::detached);
      // Let each waiter queue before the next starts.
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.release();
    while (finished < 5) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Runtime, SpreadsWorkOverWorkersAndSurvivesAThrowingHandler) {
  rt::Runtime runtime(3);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    asio::post(runtime.next_executor(), [&] {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
      ++done;
    });
  asio::post(runtime.io(), [] { throw std::runtime_error("stray"); });
  int v =
      runtime.block_on([]() -> rt::Task<int> { co_return 7; }());  // the first worker still runs
  EXPECT_EQ(v, 7);
  while (done < 6) std::this_thread::yield();
  EXPECT_EQ(seen.size(), 3u);
}

// A thread starter that fails while `fail` is set, as std::thread does when the system is out
// of threads.
struct FlakyStarter {
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(true);
  rt::BlockingPool::ThreadStarter fn() const {
    return [fail = fail](std::function<void()> body) {
      if (*fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(body)).detach();
    };
  }
};

TEST(BlockingPool, AThreadThatCannotStartIsNotCountedAndItsJobIsDropped) {
  FlakyStarter starter;
  std::atomic<int> refused_runs{0};
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  {
    rt::BlockingPool pool(2, std::chrono::milliseconds(50), starter.fn());
    EXPECT_THROW(pool.submit([&] { ++refused_runs; }), std::system_error);
    EXPECT_EQ(pool.threads(), 0u);

    // Once threads start again, the pool still grows to its limit, and the refused job never
    // runs.
    *starter.fail = false;
    for (int i = 0; i < 2; ++i)
      pool.submit([&] {
        std::unique_lock lk(mu);
        ++running;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running == 2; });
      EXPECT_EQ(pool.threads(), 2u);
      release = true;
      cv.notify_all();
    }
  }  // the pool runs what it holds queued before it goes
  EXPECT_EQ(refused_runs.load(), 0);
}

TEST(SpawnBlocking, FailsTheAwaiterOnceWhenNoThreadStarts) {
  FlakyStarter starter;
  rt::BlockingPool pool(4, std::chrono::milliseconds(50), starter.fn());
  rt::Runtime runtime(1);
  std::atomic<int> runs{0};
  auto outcome = runtime.block_on([&]() -> rt::Task<std::string> {
    std::string seen;
    try {
      co_await rt::spawn_blocking([&] { return ++runs; }, pool);
      seen = "value";
    } catch (const std::system_error& e) {
      seen = e.code() == std::errc::resource_unavailable_try_again ? "refused" : e.what();
    }
    // The pool serves the next job normally.
    *starter.fail = false;
    int next = co_await rt::spawn_blocking([&] { return ++runs; }, pool);
    co_return seen + " then " + std::to_string(next);
  }());
  EXPECT_EQ(outcome, "refused then 1");
  EXPECT_EQ(runs.load(), 1);
}

TEST(TaskFailure, TextsAndProcessWideNumbers) {
  EXPECT_EQ(rt::task_failure_text(7, std::make_exception_ptr(std::runtime_error("bad \"wav\""))),
            R"(task 7 panicked with message "bad \"wav\"")");
  EXPECT_EQ(rt::task_failure_text(8, std::make_exception_ptr(42)), "task 8 panicked");
  const auto first = rt::next_task_id();
  EXPECT_EQ(rt::next_task_id(), first + 1);
}

namespace {
std::atomic<int> g_trims{0};
void count_trim() noexcept { ++g_trims; }
}  // namespace

// The heap is trimmed once each time the live count halves from its peak, and never for peaks
// below the minimum.
TEST(TrimWhenHalved, OncePerHalvingFromAPeakLargeEnough) {
  using Held = rt::TrimWhenHalved::Held;
  g_trims = 0;
  rt::TrimWhenHalved small(4, &count_trim);
  {
    std::vector<std::unique_ptr<Held>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Held>(small));
  }
  EXPECT_EQ(g_trims, 0);  // a peak of 3, below 4

  rt::TrimWhenHalved counter(4, &count_trim);
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Held>(counter));
  held.resize(5);
  EXPECT_EQ(g_trims, 0);
  held.resize(4);  // half of 8
  EXPECT_EQ(g_trims, 1);
  held.resize(3);
  EXPECT_EQ(g_trims, 1);  // the peak is 4 now
  held.resize(2);
  EXPECT_EQ(g_trims, 2);
  held.clear();  // from a peak of 2, below the minimum
  EXPECT_EQ(g_trims, 2);
  EXPECT_EQ(counter.open(), 0u);

  rt::TrimWhenHalved every(1, &count_trim);
  { Held one(every); }
  EXPECT_EQ(g_trims, 3);

  // Weighted: bytes held rather than objects.
  rt::TrimWhenHalved bytes(100, &count_trim);
  {
    Held a(bytes, 60);
    { Held b(bytes, 60); }  // 120 down to 60: half
    EXPECT_EQ(g_trims, 4);
    EXPECT_EQ(bytes.open(), 60u);
  }
  EXPECT_EQ(g_trims, 4);  // from a peak of 60, below the minimum
}

// A blocking job that ends after its runtime is gone completes nowhere: the runtime's contexts
// are freed, and posting into one would write freed memory (AddressSanitizer shows it).
TEST(SpawnBlocking, AJobEndingAfterItsRuntimeIsGoneTouchesNothingOfIt) {
  auto pool = std::make_unique<rt::BlockingPool>(2, std::chrono::milliseconds(50));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::atomic<bool> resumed{false};
  {
    rt::Runtime runtime(1);
    asio::co_spawn(
        runtime.io(),
        [&, released]() -> rt::Task<void> {
          auto job = [&, released] {
            started.set_value();
            released.wait();
            return 7;
          };
          (void)co_await rt::spawn_blocking(std::move(job), *pool);
          resumed = true;
        },
        asio::detached);
    started.get_future().wait();
  }
  release.set_value();
  pool.reset();  // runs the job to its end and joins
  EXPECT_FALSE(resumed);
}
