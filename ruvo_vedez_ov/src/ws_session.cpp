#include "ws_session.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ruvo_vedez_ov/transcribe.hpp"
#include "ruvo_vedez_ov/ws_messages.hpp"
#include "ruvo_vedez_ov/ws_pipeline.hpp"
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

constexpr std::size_t kInlineParseBytes = 1 << 20;

// The only writer of the socket: one text frame per message, each written out at once. Once a
// write fails the client is gone for the segments still waiting, which are not recognised.
rt::Task<void> ws_send_task(std::shared_ptr<WebSocket> socket, std::shared_ptr<MessageQueue> q,
                            std::weak_ptr<Recognizer> recognizer, std::shared_ptr<Event> done,
                            std::shared_ptr<bool> ended) {
  for (;;) {
    auto next = co_await q->pop();
    if (!next) break;
    const std::string text = serialize(*next);
    boost::system::error_code ec;
    co_await socket->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || socket->next_layer().write_failed()) break;
  }
  q->close_receiver();
  if (auto r = recognizer.lock()) r->abandon();
  *ended = true;
  done->notify();
}

// A read that fails because the peer has gone, after a write found it gone already.
bool peer_gone(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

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

// A message's bytes. Small ones live on the heap; a large one gets an anonymous mapping of its
// own, grown in place by remapping its pages: the bytes read so far are never copied on the
// worker, and no outgrown room is held beside the new one while the message comes in.
class MessageRoom {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  // Past this a room is mapped, and it is not kept once its message is handled.
  static constexpr std::size_t kMappedBytes = 1 << 20;

  MessageRoom() = default;
  MessageRoom(const MessageRoom&) = delete;
  MessageRoom& operator=(const MessageRoom&) = delete;
  ~MessageRoom() { release(begin_, capacity_); }

  std::size_t size() const noexcept { return end_ - start_; }
  std::size_t max_size() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  std::size_t capacity() const noexcept { return capacity_ - start_; }
  const_buffers_type data() const noexcept { return {begin_ + start_, size()}; }

  // A room that cannot be had fails this read only, as a message over the limit would.
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - end_) throw std::length_error("message room");
    if (end_ + n > capacity_) grow(end_ + n);
    prepared_ = n;
    return {begin_ + end_, n};
  }
  void commit(std::size_t n) noexcept {
    end_ += std::min(n, prepared_);
    prepared_ = 0;
  }
  void consume(std::size_t n) noexcept {
    start_ += std::min(n, size());
    if (start_ == end_) start_ = end_ = 0;
  }
  void clear() noexcept { start_ = end_ = prepared_ = 0; }

  // Empties the room; a mapped one is handed to the caller, who unmaps it by calling the result
  // (freeing tens of megabytes of pages is left to a thread that holds up no connection).
  std::function<void()> take_mapping() noexcept {
    clear();
    if (capacity_ < kMappedBytes) return {};
    char* p = std::exchange(begin_, nullptr);
    const std::size_t n = std::exchange(capacity_, 0);
    return [p, n] { ::munmap(p, n); };
  }

 private:
  static void release(char* p, std::size_t capacity) noexcept {
    if (capacity >= kMappedBytes)
      ::munmap(p, capacity);
    else
      delete[] p;
  }

  void grow(std::size_t need) {
    // Doubling stops at the message limit: past it a message is refused anyway.
    const std::size_t doubled = capacity_ < kMaxMessageBytes / 2 ? 2 * capacity_ : kMaxMessageBytes;
    std::size_t want = std::max({need, doubled, std::size_t{4096}});
    const bool mapped = capacity_ >= kMappedBytes;
    char* p = nullptr;
    if (want >= kMappedBytes) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      if (want > max_size() - page) throw std::length_error("message room");
      want = (want + page - 1) / page * page;
      void* m = mapped ? ::mremap(begin_, capacity_, want, MREMAP_MAYMOVE)
                       : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
      if (m == MAP_FAILED) throw std::length_error("message room");
      p = static_cast<char*>(m);
    } else {
      p = new (std::nothrow) char[want];
      if (!p) throw std::length_error("message room");
    }
    if (!mapped) {
      // Only a heap room, under a megabyte, is ever copied.
      if (size() > 0) std::memcpy(p, begin_ + start_, size());
      delete[] begin_;
      end_ -= start_;
      start_ = 0;
    }
    begin_ = p;
    capacity_ = want;
  }

  char* begin_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // what was consumed lies before it
  std::size_t end_ = 0;
  std::size_t prepared_ = 0;
};

std::vector<std::int16_t> to_samples(const MessageRoom& frame) {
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

  auto recognise = [transcriber](std::span<const std::uint8_t> wav) {
    return transcriber->transcribe(wav);
  };
  auto recognizer = std::make_shared<Recognizer>(ex, std::move(recognise), Sender(queue));
  recognizer->start();
  auto writer_done = std::make_shared<Event>(ex);
  auto writer_ended = std::make_shared<bool>(false);
  asio::co_spawn(ex, ws_send_task(socket, queue, recognizer, writer_done, writer_ended),
                 asio::detached);
  // A Close frame followed by a failed teardown (the client closed its socket at once, as a
  // closing tab does) is still the client's normal end.
  auto got_close = std::make_shared<bool>(false);
  socket->control_callback([got_close](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::close) *got_close = true;
  });

  co_await send_status(sender, "Connected. Click Record to start.");

  // A recording cut short by a failed write is kept and handed off; the client is told once.
  auto report_write_error = [&](AudioRecorder& recorder) -> rt::Task<void> {
    auto e = recorder.take_write_error();
    if (!e) co_return;
    ServerMessage m = Error{"Recording error: " + *e};
    co_await sender.send(std::move(m));
  };
  auto finish_open_recording = [&]() -> rt::Task<void> {
    if (!recording) co_return;
    Recording done = std::move(*recording);
    recording.reset();
    co_await finish_recording(rpc_socket_path, done.recorder, std::move(done.topic));
    co_await report_write_error(done.recorder);
  };

  MessageRoom frame;
  for (;;) {
    // A large message's room goes back once it is handled; the usual frames are small.
    if (auto unmap = frame.take_mapping()) co_await rt::spawn_blocking(std::move(unmap));
    boost::system::error_code ec;
    co_await socket->async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::websocket::error::closed || (ec && *got_close)) {
      log::info(kTarget, "Client disconnected");
      break;
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      if (!(socket->next_layer().write_failed() && peer_gone(ec)))
        log::error(kTarget, "WebSocket error: ", ec.message());
      break;
    }

    if (socket->got_binary()) {
      if (!recording && !is_listening) continue;
      const auto samples = to_samples(frame);
      // A frame can end more than one utterance; the segmenter hands them out one per call.
      auto& segmenter = recording ? record_segmenter : listen_segmenter;
      const auto kind = recording ? Recognizer::Kind::segment : Recognizer::Kind::wake;
      if (recording) {
        recording->recorder.write_samples(samples);
        co_await report_write_error(recording->recorder);
      }
      for (auto seg = segmenter.process(samples); seg; seg = segmenter.process({})) {
        // Reading waits here, so what a session holds stays bounded whatever the client does.
        co_await recognizer->wait_for_room();
        recognizer->submit(kind, std::move(*seg));
      }
      continue;
    }

    const std::string_view text(static_cast<const char*>(frame.data().data()), frame.size());
    // Reading a text of megabytes takes long enough to hold up the other connections of this
    // worker: that goes to the blocking pool. The frame stays untouched meanwhile.
    std::optional<vavodez_evur::Expected<ClientMessage, std::string>> parsed;
    if (text.size() > kInlineParseBytes) {
      auto job = [text] { return deserialize_client_message(text); };
      auto result = co_await rt::spawn_blocking(std::move(job));
      parsed.emplace(std::move(result));
    } else {
      parsed.emplace(deserialize_client_message(text));
    }
    auto& message = *parsed;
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

  // A session may end on a large message (one over the limit, or the last one sent).
  if (auto unmap = frame.take_mapping()) co_await rt::spawn_blocking(std::move(unmap));
  // Nothing more reaches the client: segments not yet recognised are dropped. The recording
  // keeps their audio.
  recognizer->abandon();
  co_await finish_open_recording();
  recognizer->close();
  sender.release();
  while (!*writer_ended) co_await writer_done->wait();
}

}  // namespace ruvo_vedez_ov::ws
