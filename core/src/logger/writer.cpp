/*
 * Runs a logging thread that takes records from a channel and appends each line to the file named
 * by its path. `LogWriter` keeps one buffer per open file and keeps the number of open files
 * within a limit by closing the least recently used one. It writes a buffer out when it would
 * overflow, when the flush interval passes while lines wait, and at shutdown. When a file reaches
 * its size limit it is moved to numbered backups, and a file moved or deleted from outside is
 * reopened at its path. `start_logger` starts the thread, and `logger_shutdown` sends one
 * acknowledged shutdown message before it joins the thread.
 */
#include "writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "channel.hpp"

namespace vavodez_evur::logger {

namespace {

// Writes out all of `data`; on failure `data` keeps what was not written.
Expected<void, std::string> write_out(int fd, std::vector<char>& data) {
  // `done` counts the bytes written so far across partial writes, and EINTR is retried. Only that
  // prefix is erased at the end, so after a failure the buffer holds just the rest. For example,
  // with 100 bytes, a write of 60 followed by an error leaves 40 bytes for the next call.
  std::size_t done = 0;
  Expected<void, std::string> result;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = unexpected(os_error_text(errno));
      break;
    }
    // A write of 0 bytes for a non-empty range is treated as a failure so the loop cannot spin
    // forever.
    if (n == 0) {
      result = unexpected(std::string("failed to write the buffered data"));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done));
  return result;
}

// Same loop as `write_out`, but over a view that is not kept, so a failure loses the unwritten
// part; it is used for lines too large for the buffer.
Expected<void, std::string> write_direct(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error_text(errno));
    }
    if (n == 0) return unexpected(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Any successful stat counts, whether the path is a file or a directory.
bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Directories that already exist are not an error.
Expected<void, std::string> create_dirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(os_error_text(ec.value()) + ": cannot create the directory " + dir);
  return {};
}

// The writer's error lines: a failure is said once, then again only when it changes (another
// error or path, or the same one after a write that worked), so that a log directory that
// cannot be written does not double every line on the console.
class FailureReport {
 public:
  // The note naming where the log directory came from is added to error lines only when that
  // origin is known.
  explicit FailureReport(const LoggerConfig& config) {
    if (!config.log_dir_origin.empty())
      note_ =
          " (the log directory " + config.log_dir + " comes from " + config.log_dir_origin + ")";
  }
  // A success clears `last_`, so the same error is printed again after a write that worked. For
  // example, A, A gives one line, but A, ok, A gives two.
  void outcome(const Expected<void, std::string>& w, std::string_view prefix) {
    if (w) {
      last_.clear();
      return;
    }
    if (w.error() == last_) return;
    last_ = w.error();
    write_whole(2, std::string(prefix) + w.error() + note_ + "\n");
  }

 private:
  std::string note_;
  std::string last_;
};

// An interval of 0 becomes 1 ms, so `recv_until` always gets a deadline in the future.
void log_writer_loop(std::shared_ptr<RecordChannel> rx, LoggerConfig config) {
  const auto interval =
      std::chrono::milliseconds(config.flush_interval_ms == 0 ? 1 : config.flush_interval_ms);
  const bool fsync = config.fsync_on_shutdown;
  FailureReport report(config);
  // The writer is held in an optional so it can be destroyed, writing out and closing every file,
  // before the shutdown is acknowledged.
  std::optional<LogWriter> writer_slot;
  LogWriter& writer = writer_slot.emplace(std::move(config));
  std::shared_ptr<AckChannel> ack;
  {
    LogMsg msg;
    for (;;) {
      // A timed flush is only due while lines wait in a buffer; otherwise sleep until a message.
      auto r = writer.has_buffered()
                   ? rx->recv_until(std::chrono::steady_clock::now() + interval, msg)
                   : rx->recv(msg);
      if (r == RecordChannel::Recv::Timeout) {
        writer.flush_all_log_files();
        continue;
      }
      // Every sender has gone without a shutdown message, so whatever is buffered is written out
      // before the loop ends.
      if (r == RecordChannel::Recv::Disconnected) {
        writer.flush_all_log_files();
        if (fsync) writer.sync_all_log_files();
        break;
      }
      if (auto* rec = std::get_if<RecordMsg>(&msg)) {
        report.outcome(writer.write_log_record(rec->path, rec->line),
                       "zuvo-logger: write failed: ");
        continue;
      }
      // The first shutdown's ack is kept and what is already queued is drained without blocking;
      // any further shutdown message is acknowledged at once.
      ack = std::get<ShutdownMsg>(msg).ack;
      while (rx->try_recv(msg)) {
        if (auto* rec = std::get_if<RecordMsg>(&msg)) {
          report.outcome(writer.write_log_record(rec->path, rec->line),
                         "zuvo-logger: write failed during drain: ");
        } else {
          std::get<ShutdownMsg>(msg).ack->ack();
        }
      }
      writer.flush_all_log_files();
      if (fsync) writer.sync_all_log_files();
      break;
    }
  }
  // Files are closed before the first shutdown is acknowledged, so everything queued before it
  // is in the files when logger_shutdown returns.
  writer_slot.reset();
  rx->close_receiver();
  if (ack) ack->ack();
}

}  // namespace

// Builds the error text, for example "<strerror text> (os error 2)" for errno 2.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string LoggerError::debug() const {
  switch (kind) {
    case Kind::InvalidSrc:
      return "InvalidSrc(\"" + src + "\")";
    case Kind::SrcTooDeep:
      return "SrcTooDeep { src: \"" + src + "\", parts: " + std::to_string(parts) + " }";
    case Kind::Io:
      return "Io(" + io + ")";
    case Kind::ChannelClosed:
      return "ChannelClosed";
    case Kind::AlreadyShutdown:
      return "AlreadyShutdown";
  }
  // Reached only for a `kind` value outside the listed cases.
  return "Io";
}

// A moved-from file has fd -1 and is skipped; otherwise the buffer gets one last write-out whose
// error is ignored.
OpenLogFile::~OpenLogFile() {
  if (fd < 0) return;
  (void)write_out(fd, buf);
  ::close(fd);
}

// Each `OpenLogFile` destructor writes out its own buffer and closes its descriptor.
LogWriter::~LogWriter() { files_.clear(); }

// For example, "app.log" and 2 give "app.log.2".
std::string LogWriter::rotated_path(const std::string& path, std::uint64_t i) {
  return path + "." + std::to_string(i);
}

// `lru_` holds each open path once, most recent at the front; this is a linear scan, then a move
// to the front.
void LogWriter::touch_log_lru(const std::string& path) {
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (*it == path) {
      lru_.erase(it);
      break;
    }
  lru_.push_front(path);
}

// The write-out goes through `write_out_at` so that `follow_path` can first switch to the file now
// at `path`; the destructor then writes out only what remains.
void LogWriter::close_file(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  (void)write_out_at(path, it->second);
  files_.erase(it);  // the destructor writes out what is left and closes
}

bool LogWriter::has_buffered() const {
  for (const auto& [_, f] : files_)
    if (!f.buf.empty()) return true;
  return false;
}

// Returns early while the path still names the same device and inode. If the directory, open or
// fstat fails, the old descriptor is kept. Buffered bytes will go to the new file, so they are
// added to its size: a new empty file with 300 buffered bytes gets size 300.
void LogWriter::follow_path(const std::string& path, OpenLogFile& f) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !create_dirs(parent.string())) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // the old file keeps the lines rather than losing them
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  ::close(f.fd);
  f.fd = fd;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = static_cast<std::uint64_t>(st.st_size) + f.buf.size();
}

// An empty buffer needs neither the path check nor a write.
Expected<void, std::string> LogWriter::write_out_at(const std::string& path, OpenLogFile& f) {
  if (f.buf.empty()) return {};
  follow_path(path, f);
  return write_out(f.fd, f.buf);
}

// A new path gets its parent directories created and is opened in append mode. Its current size
// and identity come from fstat, and it becomes the most recently used entry before the limit on
// open files is enforced.
Expected<void, std::string> LogWriter::write_log_record(const std::string& path,
                                                        std::string_view line) {
  auto it = files_.find(path);
  if (it != files_.end()) {
    touch_log_lru(path);
  } else {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
      if (auto d = create_dirs(parent.string()); !d) return d;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(os_error_text(errno) + ": cannot open " + path);
    OpenLogFile f;
    f.fd = fd;
    f.buf.reserve(config_.buffer_size);
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
    it = files_.emplace(path, std::move(f)).first;
    touch_log_lru(path);
    // Victims come from the least recently used end; each `close_file` erases one entry, and the
    // new path itself is skipped. For example, with a limit of 2 and files a and b open, opening c
    // closes whichever of a and b was used longer ago.
    while (files_.size() > config_.max_open_files && !lru_.empty()) {
      std::string victim = lru_.back();
      lru_.pop_back();
      if (victim == path) continue;
      close_file(victim);
    }
    it = files_.find(path);
  }

  OpenLogFile& f = it->second;
  const std::size_t cap = config_.buffer_size;
  // The buffer is written out before a line that would overflow it. For example, with a cap of
  // 8192, a buffer of 8000 and a line of 300, the 8000 bytes go first.
  if (f.buf.size() + line.size() > cap) {
    if (auto w = write_out_at(path, f); !w) return unexpected(w.error() + ": cannot write " + path);
  }
  // Lines at least as long as the cap bypass the buffer; the buffer has already been emptied above
  // whenever it held anything, so the order of lines is kept.
  if (line.size() < cap) {
    f.buf.insert(f.buf.end(), line.begin(), line.end());
  } else {
    follow_path(path, f);
    if (auto w = write_direct(f.fd, line); !w)
      return unexpected(w.error() + ": cannot write " + path);
  }
  // `size` counts lines as soon as they are accepted, buffered or not, so rotation happens once
  // the limit is reached even before a write-out.
  f.size += line.size();
  if (f.size >= config_.max_file_size) return rotate(path);
  return {};
}

// Closing first writes out and releases the file; the next record for `path` opens a new one. With
// `max_backups` of 3, ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2" and `path` becomes
// ".1"; only the last rename reports a failure.
Expected<void, std::string> LogWriter::rotate(const std::string& path) {
  close_file(path);
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (*it == path) {
      lru_.erase(it);
      break;
    }
  const std::uint64_t n = config_.max_backups;
  if (n == 0) {
    // No backups kept: the full file is dropped so that it does not grow without bound.
    ::unlink(path.c_str());
    return {};
  }
  std::string oldest = rotated_path(path, n);
  if (path_exists(oldest)) ::unlink(oldest.c_str());
  for (std::uint64_t i = n - 1; i >= 1; --i) {
    std::string from = rotated_path(path, i);
    if (path_exists(from)) ::rename(from.c_str(), rotated_path(path, i + 1).c_str());
  }
  if (path_exists(path)) {
    if (::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0)
      return unexpected(os_error_text(errno) + ": cannot rename " + path);
  }
  return {};
}

// Errors are not reported here; unwritten bytes stay buffered for the next attempt.
void LogWriter::flush_all_log_files() {
  for (auto& [path, f] : files_) (void)write_out_at(path, f);
}

// Each buffer is written out first; fsync is retried only on EINTR, and any other error is
// ignored.
void LogWriter::sync_all_log_files() {
  for (auto& [path, f] : files_) {
    (void)write_out_at(path, f);
    while (::fsync(f.fd) != 0 && errno == EINTR) {
    }
  }
}

// If the logger was already shut down, the shutdown call returns `AlreadyShutdown`, which is
// ignored here.
LoggerShared::~LoggerShared() {
  (void)logger_shutdown(*this);
  if (sender) sender->close_sender();
  if (writer && writer->joinable()) writer->detach();
}

// The thread gets its own copy of the config and a reference to the channel. The sender is stored
// only once the thread exists.
Expected<Logger, LoggerError> start_logger(const LoggerConfig& config) {
  auto channel = std::make_shared<RecordChannel>(static_cast<std::size_t>(config.channel_capacity));
  auto shared = std::make_shared<LoggerShared>();
  shared->config = config;
  try {
    std::thread t([channel, config] {
      pthread_setname_np(pthread_self(), "zuvo-logger");
      log_writer_loop(channel, config);
    });
    shared->writer.emplace(std::move(t));
  } catch (const std::system_error& e) {
    // Marks the logger as shut down, so a later `logger_shutdown`, including the one in the
    // destructor, returns `AlreadyShutdown` without sending anything.
    shared->shutdown = true;  // nothing to shut down
    return unexpected(LoggerError{LoggerError::Kind::Io, {}, 0, os_error_text(e.code().value())});
  }
  shared->sender = std::move(channel);
  return shared;
}

Expected<void, LoggerError> logger_shutdown(LoggerShared& shared) {
  bool expected = false;
  // Only the first caller gets past this exchange.
  if (!shared.shutdown.compare_exchange_strong(expected, true))
    return unexpected(LoggerError{LoggerError::Kind::AlreadyShutdown});
  std::shared_ptr<RecordChannel> tx;
  {
    std::lock_guard lk(shared.sender_mu);
    tx = std::move(shared.sender);
  }
  Expected<void, LoggerError> outcome;
  if (tx) {
    auto ack = std::make_shared<AckChannel>();
    LogMsg msg = ShutdownMsg{ack};
    bool sent = tx->send(msg) == RecordChannel::Send::Ok;
    tx->close_sender();
    tx.reset();
    // The wait happens only when the message was queued; otherwise no receiver will ever
    // acknowledge it.
    if (sent) ack->wait();
  } else {
    outcome = unexpected(LoggerError{LoggerError::Kind::ChannelClosed});
  }
  std::optional<std::thread> t;
  {
    std::lock_guard lk(shared.writer_mu);
    t = std::move(shared.writer);
    shared.writer.reset();
  }
  if (t && t->joinable()) {
    // A join from the writer thread itself would wait for its own end, so the thread is detached
    // instead.
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
  return outcome;
}

}  // namespace vavodez_evur::logger
