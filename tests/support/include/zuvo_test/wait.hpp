#pragma once
// Waiting in a test for the event it checks. The one ceiling is there for a hang: sanitizer
// builds on a crowded two-core machine are slow, so no wait may stand for a guess of speed.
#include <chrono>
#include <functional>
#include <thread>

namespace zuvo_test {

inline constexpr std::chrono::milliseconds kHangCeiling{60000};
inline constexpr int kHangCeilingMs = static_cast<int>(kHangCeiling.count());

// Polls `done` until it holds or the ceiling has passed; returns whether it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds ceiling = kHangCeiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zuvo_test
