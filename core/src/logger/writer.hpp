#pragma once
// The writer thread's state; touched only on the writer thread.
#include <sys/types.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "vavodez_evur/expected.hpp"
#include "vavodez_evur/logger.hpp"

namespace vavodez_evur::logger {

struct OpenLogFile {
  int fd = -1;
  std::vector<char> buf;  // reserved to buffer_size
  std::uint64_t size = 0;
  dev_t dev = 0;  // identity of the open file, to notice it being moved or deleted
  ino_t ino = 0;

  OpenLogFile() = default;
  OpenLogFile(OpenLogFile&& o) noexcept
      : fd(std::exchange(o.fd, -1)), buf(std::move(o.buf)), size(o.size), dev(o.dev), ino(o.ino) {}
  OpenLogFile& operator=(OpenLogFile&&) = delete;
  ~OpenLogFile();
};

class LogWriter {
 public:
  explicit LogWriter(LoggerConfig config) : config_(std::move(config)) {}
  ~LogWriter();  // closes every file after a last write-out (errors ignored)

  Expected<void, std::string> write_log_record(const std::string& path, std::string_view line);
  void flush_all_log_files();
  void sync_all_log_files();
  void touch_log_lru(const std::string& path);
  static std::string rotated_path(const std::string& path, std::uint64_t i);

  std::size_t open_files() const { return files_.size(); }
  // Some file holds lines not yet written out.
  bool has_buffered() const;

 private:
  Expected<void, std::string> rotate(const std::string& path);
  void close_file(const std::string& path);
  // Reopens `path` when the open file is no longer the one at that path (moved or deleted from
  // outside), so that later lines do not vanish into an unreachable file.
  void follow_path(const std::string& path, OpenLogFile& f);
  Expected<void, std::string> write_out_at(const std::string& path, OpenLogFile& f);

  LoggerConfig config_;
  std::deque<std::string> lru_;
  std::unordered_map<std::string, OpenLogFile> files_;
};

}  // namespace vavodez_evur::logger
