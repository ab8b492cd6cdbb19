#pragma once
// The sending side of a live session and its recognition of segments. Everything here runs on
// one executor (the session's socket's), so nothing takes a lock; only the recognitions run on
// the blocking pool.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ruvo_vedez_ov/transcribe.hpp"
#include "ruvo_vedez_ov/ws_messages.hpp"
#include "ruvo_vedez_ov/ws_speech.hpp"
#include "vavodez_evur/log.hpp"
#include "vavodez_evur/runtime.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/audio.hpp"

namespace ruvo_vedez_ov::ws {

namespace asio = boost::asio;
namespace rt = vavodez_evur::rt;
namespace log = vavodez_evur::log;
using vodi_zozed::audio::WavBytes;
inline constexpr std::string_view kTarget = "ruvo_vedez_ov::ws";

inline constexpr std::size_t kQueueCapacity = 32;
// Recognitions of one session running at once; later segments wait their turn.
inline constexpr std::size_t kMaxRecognitions = 2;
// Segments of one session waiting for recognition or delivery before the session stops reading
// the socket: a client that does not read is held back by the socket, not buffered for.
inline constexpr std::size_t kMaxWaitingSegments = 8;

using TranscribeResult = vavodez_evur::Expected<std::string, std::string>;

// A wake-up for coroutines of one executor; waiters re-check their condition after waking.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(std::move(ex)) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() { timer_.cancel(); }
  rt::Task<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

 private:
  asio::steady_timer timer_;
};

// The bounded queue of server messages: many senders, one receiver (the writer). It closes
// for the receiver when the last sender is gone, and for the senders when the receiver is.
class MessageQueue {
 public:
  explicit MessageQueue(asio::any_io_executor ex) : changed_(std::move(ex)) {}

  // Waits while the queue is full; false (the message dropped) once the writer has ended.
  rt::Task<bool> push(ServerMessage m) {
    while (receiver_open_ && items_.size() >= kQueueCapacity) co_await changed_.wait();
    if (!receiver_open_) co_return false;
    items_.push_back(std::move(m));
    changed_.notify();
    co_return true;
  }
  // The next message, or nullopt once the queue is empty and every sender is gone.
  rt::Task<std::optional<ServerMessage>> pop() {
    while (items_.empty() && senders_ > 0) co_await changed_.wait();
    if (items_.empty()) co_return std::nullopt;
    ServerMessage m = std::move(items_.front());
    items_.pop_front();
    changed_.notify();
    co_return m;
  }
  void close_receiver() {
    receiver_open_ = false;
    items_.clear();
    changed_.notify();
  }
  void add_sender() { ++senders_; }
  void remove_sender() {
    if (--senders_ == 0) changed_.notify();
  }

 private:
  std::deque<ServerMessage> items_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  Event changed_;
};

// A sending end of the queue; the queue learns when it is released.
class Sender {
 public:
  explicit Sender(std::shared_ptr<MessageQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  Sender(const Sender& o) : Sender(o.q_) {}
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }
  void release() {
    if (q_) std::exchange(q_, nullptr)->remove_sender();
  }
  rt::Task<bool> send(ServerMessage m) {
    if (!q_) co_return false;
    co_return co_await q_->push(std::move(m));
  }

 private:
  std::shared_ptr<MessageQueue> q_;
};

// Recognises the session's segments on the blocking pool, at most kMaxRecognitions at once,
// and queues what each yields in the order the segments were cut.
class Recognizer : public std::enable_shared_from_this<Recognizer> {
 public:
  enum class Kind {
    segment,  // cut while recording
    wake,     // cut while listening
    tail,     // the rest of a recording, flushed at stop
  };

  // Called on the blocking pool, from several threads at once.
  using Transcribe = std::function<TranscribeResult(std::span<const std::uint8_t>)>;

  Recognizer(asio::any_io_executor ex, Transcribe transcribe, Sender sender)
      : ex_(ex), transcribe_(std::move(transcribe)), sender_(std::move(sender)), changed_(ex) {}

  void start() {
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }
  // Dropped at once when the client is gone.
  void submit(Kind kind, WavBytes wav) {
    if (abandoned_) return;
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->wav = std::move(wav);
    job->id = vavodez_evur::rt::next_task_id();
    jobs_.push_back(std::move(job));
    changed_.notify();
  }
  // Returns once everything submitted so far has been queued for the client.
  rt::Task<void> drain() {
    while (!jobs_.empty()) co_await changed_.wait();
  }
  // Returns once fewer than kMaxWaitingSegments segments wait (or the client is gone).
  rt::Task<void> wait_for_room() {
    while (jobs_.size() >= kMaxWaitingSegments) co_await changed_.wait();
  }
  // The client is gone: segments not yet under recognition are dropped, and so is every later
  // one; recognitions under way run to their end, their results refused at the queue.
  void abandon() {
    abandoned_ = true;
    std::erase_if(jobs_, [](const std::shared_ptr<Job>& job) { return !job->started; });
    changed_.notify();
  }
  // No more submissions: the loop ends after the last job, releasing its sender.
  void close() {
    closed_ = true;
    changed_.notify();
  }

 private:
  struct Job {
    Kind kind = Kind::segment;
    WavBytes wav;
    std::uint64_t id = 0;
    bool started = false, done = false;
    std::optional<TranscribeResult> result;
    std::exception_ptr failure;
  };

  rt::Task<void> run() {
    for (;;) {
      for (auto& job : jobs_) {
        if (running_ >= kMaxRecognitions) break;
        if (!job->started) launch(job);
      }
      if (!jobs_.empty() && jobs_.front()->done) {
        co_await deliver(*jobs_.front());
        jobs_.pop_front();
        changed_.notify();
        continue;
      }
      if (jobs_.empty() && closed_) break;
      co_await changed_.wait();
    }
    sender_.release();
  }

  void launch(const std::shared_ptr<Job>& job) {
    job->started = true;
    ++running_;
    auto recognise = [self = shared_from_this(), job]() -> rt::Task<void> {
      auto work = [t = self->transcribe_, job] { return t(job->wav); };
      try {
        job->result.emplace(co_await rt::spawn_blocking(std::move(work)));
      } catch (...) {
        job->failure = std::current_exception();
      }
      job->wav = {};
      job->done = true;
      --self->running_;
      self->changed_.notify();
    };
    asio::co_spawn(ex_, std::move(recognise), asio::detached);
  }

  rt::Task<void> deliver(Job& job) {
    using vavodez_evur::trim_white_space;
    const bool listening = job.kind == Kind::wake;
    if (job.failure) {
      const std::string d = rt::task_failure_text(job.id, job.failure);
      if (listening)
        log::warn(kTarget, "Wake listen task error: ", d);
      else
        log::error(kTarget, "Transcription task error: ", d);
      co_return;
    }
    const TranscribeResult& r = *job.result;
    if (!r) {
      if (listening) {
        log::warn(kTarget, "Wake listen transcription error: ", r.error());
      } else {
        log::error(kTarget, "Transcription error: ", r.error());
        if (job.kind == Kind::segment) {
          ServerMessage m = Error{"Transcription failed: " + vavodez_evur::utf8_lossy(r.error())};
          co_await sender_.send(std::move(m));
        }
      }
      co_return;
    }
    // Repaired here, so that writing the message can never fail.
    const std::string text = vavodez_evur::utf8_lossy(*r);
    if (listening) {
      auto heard = wake_command(text);
      if (!heard) co_return;
      log::info(kTarget, "Wake word detected! command: ", describe_command(*heard));
      ServerMessage m = WakeWord{std::string(kWakePhrase), std::move(*heard)};
      co_await sender_.send(std::move(m));
      co_return;
    }
    std::string trimmed = trim_white_space(text);
    if (trimmed.empty()) co_return;
    ServerMessage m = Transcription{trimmed, true};
    co_await sender_.send(std::move(m));
    if (job.kind == Kind::segment) log::info(kTarget, "Transcribed: ", trimmed);
  }

  asio::any_io_executor ex_;
  Transcribe transcribe_;
  Sender sender_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t running_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  Event changed_;
};

}  // namespace ruvo_vedez_ov::ws
