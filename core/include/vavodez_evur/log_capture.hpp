/*
 * Collects every event, of any level and target, while a CaptureLog lives: its constructor
 * installs a Sub that accepts everything as the process-wide subscriber, and its destructor clears
 * that subscriber. Sub copies each event's level, target and message text into a vector under its
 * mutex. Readers take a snapshot copy, filter it by target prefix or search it for text, and
 * clear() empties the record.
 */
#pragma once
// Test support: records every event (all levels, all targets) while in scope.
#include <mutex>
#include <string>
#include <vector>

#include "vavodez_evur/log.hpp"

namespace vavodez_evur::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;  // the "message" field's text
};

class CaptureLog {
 public:
  // The install is unconditional, so it replaces any subscriber already set.
  CaptureLog() : sub_(std::make_shared<Sub>()) { replace_global_for_testing(sub_); }
  ~CaptureLog() { replace_global_for_testing(nullptr); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Copies under the lock, so callers iterate while emitting threads keep appending.
  std::vector<CapturedEvent> events() const {
    std::lock_guard lk(sub_->mu);
    return sub_->events;
  }
  std::vector<std::string> messages(std::string_view target_prefix = "") const {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.target.rfind(target_prefix, 0) == 0) out.push_back(e.message);
    return out;
  }
  bool contains(std::string_view text) const {
    for (auto& e : events())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lk(sub_->mu);
    sub_->events.clear();
  }

 private:
  struct Sub : Subscriber {
    bool enabled(Level, std::string_view) const noexcept override { return true; }
    void on_event(const Event& e) noexcept override {
      std::string msg;
      // The last "message" field holding a string_view wins; any other value kind leaves the text
      // empty. The text is built before the lock is taken.
      for (auto& f : e.fields)
        if (f.name == "message")
          if (auto* s = std::get_if<std::string_view>(&f.value)) msg = *s;
      std::lock_guard lk(mu);
      events.push_back({e.level, std::string(e.target), std::move(msg)});
    }
    // Mutable so that the const events() can lock it.
    mutable std::mutex mu;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Sub> sub_;
};

}  // namespace vavodez_evur::log
