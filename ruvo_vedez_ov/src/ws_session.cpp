#include "ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <span>
#include <vector>

#include "ruvo_vedez_ov/transcribe.hpp"
#include "ruvo_vedez_ov/ws_messages.hpp"
#include "ruvo_vedez_ov/ws_speech.hpp"
#include "vavodez_evur/log.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/audio.hpp"
#include "vodi_zozed/local_transcriber.hpp"
#include "vodi_zozed/models.hpp"

namespace ruvo_vedez_ov::ws {

namespace fs = std::filesystem;
namespace log = vavodez_evur::log;
namespace rt = vavodez_evur::rt;
namespace beast = boost::beast;
using vodi_zozed::audio::SpeechSegmenter;
using vodi_zozed::audio::WavBytes;
using vodi_zozed::local_transcriber::LocalTranscriber;
using vodi_zozed::recorder::AudioRecorder;

namespace {

constexpr std::string_view kTarget = "ruvo_vedez_ov::ws";
constexpr std::size_t kQueueCapacity = 32;
// Recognitions of one session running at once; later segments wait their turn.
constexpr std::size_t kMaxRecognitions = 2;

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

// The only writer of the socket: one text frame per message, each written out at once.
rt::Task<void> ws_send_task(std::shared_ptr<WebSocket> socket, std::shared_ptr<MessageQueue> q,
                            std::shared_ptr<Event> done, std::shared_ptr<bool> ended) {
  for (;;) {
    auto next = co_await q->pop();
    if (!next) break;
    const std::string text = serialize(*next);
    boost::system::error_code ec;
    co_await socket->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  q->close_receiver();
  *ended = true;
  done->notify();
}

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> id{0};
  return ++id;
}

// Recognises the session's segments on the blocking pool, at most kMaxRecognitions at once,
// and queues what each yields in the order the segments were cut.
class Recognizer : public std::enable_shared_from_this<Recognizer> {
 public:
  enum class Kind {
    segment,  // cut while recording
    wake,     // cut while listening
    tail,     // the rest of a recording, flushed at stop
  };

  Recognizer(asio::any_io_executor ex, std::shared_ptr<const LocalTranscriber> transcriber,
             Sender sender)
      : ex_(ex), transcriber_(std::move(transcriber)), sender_(std::move(sender)), changed_(ex) {}

  void start() {
    asio::co_spawn(
        ex_, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }
  void submit(Kind kind, WavBytes wav) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->wav = std::move(wav);
    job->id = next_task_id();
    jobs_.push_back(std::move(job));
    changed_.notify();
  }
  // Returns once everything submitted so far has been queued for the client.
  rt::Task<void> drain() {
    while (!jobs_.empty()) co_await changed_.wait();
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
      auto work = [t = self->transcriber_, job] { return t->transcribe(job->wav); };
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
    using transcribe::detail::task_error_text;
    using transcribe::detail::trim_white_space;
    const bool listening = job.kind == Kind::wake;
    if (job.failure) {
      const std::string d = task_error_text(job.id, job.failure);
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
  std::shared_ptr<const LocalTranscriber> transcriber_;
  Sender sender_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t running_ = 0;
  bool closed_ = false;
  Event changed_;
};

struct Recording {
  AudioRecorder recorder;
  std::optional<std::string> topic;  // fixed when the recording is created
};

// Messages are named values before a co_await: g++ 12 destroys temporaries of a co_await
// expression that feed a coroutine's parameters twice.
rt::Task<void> send_status(Sender& sender, const char* text) {
  ServerMessage m = Status{text};
  co_await sender.send(std::move(m));
}

std::vector<std::int16_t> to_samples(const beast::flat_buffer& frame) {
  const auto* bytes = static_cast<const std::uint8_t*>(frame.data().data());
  std::vector<std::int16_t> samples(frame.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return samples;
}

}  // namespace

rt::Task<void> handle_socket(std::shared_ptr<WebSocket> socket, fs::path rpc_socket_path,
                             fs::path data_dir) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<MessageQueue>(ex);
  Sender sender(queue);

  // The model (when local recognition is on) is loaded off the async workers.
  auto build = [] { return std::make_shared<const LocalTranscriber>(vodi_zozed::models_dir()); };
  std::shared_ptr<const LocalTranscriber> transcriber =
      co_await rt::spawn_blocking(std::move(build));
  SpeechSegmenter record_segmenter;
  SpeechSegmenter listen_segmenter;
  bool is_listening = false;
  std::optional<Recording> recording;  // present exactly while recording

  auto writer_done = std::make_shared<Event>(ex);
  auto writer_ended = std::make_shared<bool>(false);
  asio::co_spawn(ex, ws_send_task(socket, queue, writer_done, writer_ended), asio::detached);
  auto recognizer = std::make_shared<Recognizer>(ex, transcriber, Sender(queue));
  recognizer->start();

  co_await send_status(sender, "Connected. Click Record to start.");

  auto finish_open_recording = [&]() -> rt::Task<void> {
    if (!recording) co_return;
    Recording done = std::move(*recording);
    recording.reset();
    co_await finish_recording(rpc_socket_path, std::move(done.recorder), std::move(done.topic));
  };

  beast::flat_buffer frame;
  for (;;) {
    frame.clear();
    boost::system::error_code ec;
    co_await socket->async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::websocket::error::closed) {
      log::info(kTarget, "Client disconnected");
      break;
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      log::error(kTarget, "WebSocket error: ", ec.message());
      break;
    }

    if (socket->got_binary()) {
      if (!recording && !is_listening) continue;
      const auto samples = to_samples(frame);
      if (recording) {
        recording->recorder.write_samples(samples);
        if (auto seg = record_segmenter.process(samples))
          recognizer->submit(Recognizer::Kind::segment, std::move(*seg));
      } else if (auto seg = listen_segmenter.process(samples)) {
        recognizer->submit(Recognizer::Kind::wake, std::move(*seg));
      }
      continue;
    }

    const std::string_view text(static_cast<const char*>(frame.data().data()), frame.size());
    auto message = deserialize_client_message(text);
    if (!message) {
      log::warn(kTarget, "Invalid message: ", message.error());
      continue;
    }
    if (auto* start = std::get_if<Start>(&*message)) {
      is_listening = false;
      listen_segmenter.reset();
      record_segmenter.reset();
      if (recording) {
        // The open recording's transcripts come first, then it is handed off whole.
        co_await recognizer->drain();
        co_await finish_open_recording();
      }
      auto dir = vodi_zozed::recorder::recording_dir(data_dir, start->audio_dir);
      auto created = dir ? AudioRecorder::create(*dir)
                         : vavodez_evur::Expected<AudioRecorder, std::string>(
                               vavodez_evur::unexpected(dir.error()));
      if (!created) {
        const std::string e = "Failed to start audio recorder: " + created.error();
        log::error(kTarget, e);
        ServerMessage m = Error{vavodez_evur::utf8_lossy(e)};
        co_await sender.send(std::move(m));
        continue;
      }
      recording.emplace(Recording{std::move(*created), std::move(start->topic)});
      co_await send_status(sender, "Recording started...");
      log::info(kTarget, "Recording started");
    } else if (std::holds_alternative<Stop>(*message)) {
      is_listening = false;
      co_await finish_open_recording();
      if (auto tail = record_segmenter.flush())
        recognizer->submit(Recognizer::Kind::tail, std::move(*tail));
      co_await recognizer->drain();
      co_await send_status(sender, "Recording stopped.");
      log::info(kTarget, "Recording stopped");
    } else if (std::holds_alternative<Listen>(*message)) {
      is_listening = true;
      listen_segmenter.reset();
      co_await send_status(sender, "Listening for wake word...");
      log::info(kTarget, "Wake word passive listening started");
    }
  }

  co_await finish_open_recording();
  recognizer->close();
  sender.release();
  while (!*writer_ended) co_await writer_done->wait();
}

}  // namespace ruvo_vedez_ov::ws
