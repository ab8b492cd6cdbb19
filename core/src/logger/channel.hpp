/*
 * Carries log messages from emitting threads to one writer thread through a mutex-guarded deque
 * bounded by capacity. Senders either fail fast on a full queue or block on not_full_; the
 * receiver blocks on not_empty_, with or without a deadline. A ShutdownMsg carries an AckChannel
 * its sender can wait on. The writer acks it, and close_receiver drops any still queued, so a
 * waiter whose message is never read is still released.
 */
#pragma once
// Bounded FIFO channel between the emitters and the writer thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vavodez_evur::logger {

struct AckChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool acked = false;
  bool dropped = false;  // the writer released it without acknowledging
  void ack() {
    std::lock_guard lk(mu);
    acked = true;
    cv.notify_all();
  }
  void drop() {
    std::lock_guard lk(mu);
    dropped = true;
    cv.notify_all();
  }
  // Returns on either flag, so a dropped message releases its waiter just as an acknowledged one
  // does.
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return acked || dropped; });
  }
};

struct RecordMsg {
  std::string path;
  std::string line;
};
struct ShutdownMsg {
  std::shared_ptr<AckChannel> ack;
};
using LogMsg = std::variant<RecordMsg, ShutdownMsg>;

class RecordChannel {
 public:
  // A capacity of zero is raised to one, so a send can succeed while the receiver lives.
  explicit RecordChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class Send { Ok, Full, Disconnected };
  enum class Recv { Msg, Timeout, Disconnected };

  // msg is moved from only on Ok, so on Full the caller still holds it and can pass it to send.
  Send try_send(LogMsg& msg) {
    std::lock_guard lk(mu_);
    if (!receiver_alive_) return Send::Disconnected;
    if (queue_.size() >= capacity_) return Send::Full;
    queue_.push_back(std::move(msg));
    not_empty_.notify_one();
    return Send::Ok;
  }
  Send send(LogMsg& msg) {
    std::unique_lock lk(mu_);
    // Wakes when a slot frees or the receiver closes; close_receiver notifies all, so every
    // blocked sender returns Disconnected.
    not_full_.wait(lk, [&] { return !receiver_alive_ || queue_.size() < capacity_; });
    if (!receiver_alive_) return Send::Disconnected;
    queue_.push_back(std::move(msg));
    not_empty_.notify_one();
    return Send::Ok;
  }
  // The one sending end is gone: the receiver sees a disconnect once the queue is empty.
  void close_sender() {
    std::lock_guard lk(mu_);
    sender_alive_ = false;
    not_empty_.notify_all();
  }
  void close_receiver() {
    std::deque<LogMsg> rest;
    {
      std::lock_guard lk(mu_);
      receiver_alive_ = false;
      rest.swap(queue_);
      not_full_.notify_all();
    }
    for (auto& m : rest)
      if (auto* s = std::get_if<ShutdownMsg>(&m)) s->ack->drop();
  }
  Recv recv_until(std::chrono::steady_clock::time_point deadline, LogMsg& out) {
    std::unique_lock lk(mu_);
    // wait_until returns false only if the predicate is still false at the deadline, so a message
    // that arrives just in time is still delivered.
    if (!not_empty_.wait_until(lk, deadline, [&] { return !queue_.empty() || !sender_alive_; }))
      return Recv::Timeout;
    return pop(out) ? Recv::Msg : Recv::Disconnected;
  }
  // Waits without a time limit: an idle writer sleeps until a message or the disconnect.
  Recv recv(LogMsg& out) {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !queue_.empty() || !sender_alive_; });
    return pop(out) ? Recv::Msg : Recv::Disconnected;
  }
  bool try_recv(LogMsg& out) {
    std::lock_guard lk(mu_);
    return pop(out);
  }

 private:
  bool pop(LogMsg& out) {
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    // Each pop frees one slot, so one blocked sender is woken.
    not_full_.notify_one();
    return true;
  }

  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<LogMsg> queue_;
  std::size_t capacity_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
};

}  // namespace vavodez_evur::logger
