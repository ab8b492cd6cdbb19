#include "ruvo_vedez_ov/transcribe.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "vavodez_evur/json.hpp"
#include "vavodez_evur/utf8.hpp"
#include "vodi_zozed/local_transcriber.hpp"
#include "vodi_zozed/models.hpp"
#include "vodi_zozed/transcriber.hpp"
#include "zazizuz_od/types.hpp"

namespace ruvo_vedez_ov::transcribe {
namespace {

namespace rt = vavodez_evur::rt;
using vodi_zozed::local_transcriber::LocalTranscriber;
using vodi_zozed::transcriber::AiTranscriber;
using TranscribeResult = vavodez_evur::Expected<std::string, std::string>;

// A value built on first use under an async mutex, then read without a lock. Callers that
// arrive during the build wait on the mutex without holding up their worker.
template <class T>
class LazySlot {
 public:
  // Builds on the calling worker: for values that are cheap to make.
  template <class Make>
  rt::Task<const T*> get(Make make) {
    if (const T* ready = value_.load(std::memory_order_acquire)) co_return ready;
    auto guard = co_await mutex_.lock();
    if (value_.load(std::memory_order_acquire) == nullptr)
      value_.store(make().release(), std::memory_order_release);
    co_return value_.load(std::memory_order_acquire);
  }
  // Builds on the blocking pool. A failed build (no thread for it) leaves the slot empty and
  // reaches the caller as the exception.
  template <class Make>
  rt::Task<const T*> get_blocking(Make make) {
    if (const T* ready = value_.load(std::memory_order_acquire)) co_return ready;
    auto guard = co_await mutex_.lock();
    if (value_.load(std::memory_order_acquire) == nullptr) {
      std::unique_ptr<const T> built = co_await rt::spawn_blocking(std::move(make));
      value_.store(built.release(), std::memory_order_release);
    }
    co_return value_.load(std::memory_order_acquire);
  }

 private:
  rt::AsyncMutex mutex_;
  std::atomic<const T*> value_{nullptr};  // owned, never freed: blocking tasks may outlive main
};

// Leaked on purpose, like the values they hold.
LazySlot<AiTranscriber>& cloud_slot() {
  static auto* slot = new LazySlot<AiTranscriber>();
  return *slot;
}
LazySlot<LocalTranscriber>& local_slot() {
  static auto* slot = new LazySlot<LocalTranscriber>();
  return *slot;
}

// Local recognition can cut a multi-byte character; such bytes become U+FFFD.
std::string dump(const nlohmann::json& j) { return vavodez_evur::json::compact(j); }

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TranscribeOutcome error_answer(unsigned status, std::string message) {
  return {status, dump(nlohmann::json{{"error", std::move(message)}})};
}

}  // namespace

rt::Task<const AiTranscriber*> cloud_transcriber() {
  return cloud_slot().get([] { return std::make_unique<const AiTranscriber>(); });
}

// Loading the whisper model takes seconds: never on an async worker.
rt::Task<const LocalTranscriber*> local_transcriber() {
  return local_slot().get_blocking(
      [] { return std::make_unique<const LocalTranscriber>(vodi_zozed::models_dir()); });
}

rt::Task<TranscribeOutcome> transcribe_audio(std::string provider, std::string wav_body) {
  if (wav_body.empty()) co_return error_answer(400, "Empty audio body");

  const auto started = std::chrono::steady_clock::now();
  // The blocking task owns the audio: it runs to its end even when this request is dropped.
  auto audio = std::make_shared<const std::string>(std::move(wav_body));
  const std::uint64_t task_id = rt::next_task_id();

  // The jobs are named values: g++ 12 destroys a lambda temporary inside a co_await
  // expression twice.
  std::optional<TranscribeResult> result;
  std::exception_ptr task_failure;
  if (provider == kCloudProvider) {
    const AiTranscriber* t = co_await cloud_transcriber();
    auto job = [t, audio] { return t->transcribe(as_bytes(*audio)); };
    try {
      result = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
      task_failure = std::current_exception();
    }
  } else {
    // The model loads on the blocking pool too; a failure there is a failed task as well.
    try {
      const LocalTranscriber* t = co_await local_transcriber();
      auto job = [t, audio] { return t->transcribe(as_bytes(*audio)); };
      result = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
      task_failure = std::current_exception();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

  if (task_failure)
    co_return error_answer(500, "Task error: " + rt::task_failure_text(task_id, task_failure));
  if (!*result) co_return error_answer(500, "Transcription failed: " + result->error());
  nlohmann::json answer = {{"duration_ms", duration_ms},
                           {"provider", std::move(provider)},
                           {"text", vavodez_evur::trim_white_space(result->value())}};
  co_return TranscribeOutcome{200, dump(answer)};
}

}  // namespace ruvo_vedez_ov::transcribe
