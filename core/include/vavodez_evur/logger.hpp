#pragma once
// The file logger: emitters format record lines and queue them on a bounded channel; one
// writer thread ("zuvo-logger") appends them to per-source files with size rotation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/log.hpp"

namespace vavodez_evur::logger {

struct LoggerConfig {
  std::string log_dir;
  // The setting that chose log_dir ("HOME"), named in the writer's error lines when not empty.
  std::string log_dir_origin;
  std::uint64_t channel_capacity = 100000;
  std::uint64_t flush_interval_ms = 100;  // 0 counts as 1
  std::uint64_t buffer_size = 262144;
  std::uint64_t max_open_files = 128;
  std::uint64_t max_file_size = 268435456;
  std::uint64_t max_backups = 8;
  bool fsync_on_shutdown = false;
};

struct LoggerError {
  enum class Kind { InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown };
  Kind kind;
  std::string src;          // InvalidSrc, SrcTooDeep
  std::uint64_t parts = 0;  // SrcTooDeep
  std::string io;           // Io: the I/O error's display text

  std::string debug() const;  // e.g. Io(...), SrcTooDeep { src: "a.b.c.d", parts: 4 }
};

class RecordChannel;  // bounded MPSC channel of writer messages (private)

struct LoggerShared {
  LoggerConfig config;
  std::mutex sender_mu;
  std::shared_ptr<RecordChannel> sender;  // present until shutdown takes it
  std::mutex writer_mu;
  std::optional<std::thread> writer;
  std::atomic<bool> shutdown{false};

  ~LoggerShared();  // shuts the logger down, then detaches what is left
};

using Logger = std::shared_ptr<LoggerShared>;

// Starts the writer thread "zuvo-logger".
Expected<Logger, LoggerError> start_logger(const LoggerConfig& config);

// Drains every record queued so far, flushes, and joins the writer. Only the first call works.
Expected<void, LoggerError> logger_shutdown(LoggerShared& shared);

// Outcome of offering one record to the writer.
enum class QueueResult { Queued, Dropped };

// The log file path for a source name ("a", "a.b", "a.b.c" -> a.log, a/b.log, a/b/c.log).
Expected<std::string, LoggerError> source_log_path(const std::string& log_dir,
                                                   std::string_view src);

// The record line of one event: seconds, "0", level code, tags, message; tab-separated.
std::string format_record_line(std::uint32_t timestamp, std::uint8_t level_code,
                               const std::vector<std::string>& tags, std::string_view message);
std::uint8_t level_code(log::Level level) noexcept;
// Builds the message text of an event from its fields.
std::string event_message(std::span<const log::Field> fields);

// The logging layer: echo to the console, then queue the record line for the writer.
class LoggerLayer {
 public:
  LoggerLayer(const Logger& logger, std::string src) : src_(std::move(src)), shared_(logger) {}
  void on_event(const log::Event& event) noexcept;
  // Queues one finished line; exposed for tests and benchmarks.
  QueueResult queue_line(const std::string& path, std::string line,
                         std::uint8_t level_code) noexcept;

 private:
  std::string src_;
  std::shared_ptr<LoggerShared> shared_;
};

// The process-wide subscriber: the directive filter, then the layer.
class FilteredSubscriber final : public log::Subscriber {
 public:
  FilteredSubscriber(log::Filter filter, LoggerLayer layer)
      : filter_(std::move(filter)), layer_(std::move(layer)) {}
  bool enabled(log::Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }
  void on_event(const log::Event& event) noexcept override { layer_.on_event(event); }

 private:
  log::Filter filter_;
  LoggerLayer layer_;
};

// Display text of an operating-system error: "<description> (os error N)".
std::string os_error_text(int err);

// Writes all of `text` to `fd` in as few writes as it takes (one, for a console line, so lines of
// different threads never interleave), repeating interrupted writes. A closed or broken stream
// counts as written: there is nowhere left to report it.
void write_whole(int fd, std::string_view text);

}  // namespace vavodez_evur::logger
