/*
 * Turns a log event into two lines: a console echo with a bracketed level, written straight to
 * stdout or stderr, and a tab-separated record. The record is queued over a RecordChannel to a
 * writer together with a file path derived from the layer's dotted source name. Message text is
 * cleaned differently for the two outputs so that neither line can be broken by the control bytes
 * it carries. Queueing blocks on a full channel, except for records whose level code is 0, which
 * are dropped instead.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "channel.hpp"
#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"

namespace vavodez_evur::logger {

namespace {

template <class T>
void append_num(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  if (v != v) {
    out.append("NaN");
    return;
  }
  if (v == std::numeric_limits<double>::infinity()) {
    out.append("inf");
    return;
  }
  if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-inf");
    return;
  }
  std::size_t start = out.size();
  append_num(out, v);
  // Searches only from start, so earlier dots in out are ignored. 3 becomes 3.0, while 0.5 and
  // 1e+300 stay as written.
  if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
}

void append_value(std::string& out, const log::Value& value, bool is_message) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Only the field named message is written raw; other string fields go through debug_quote.
        if constexpr (std::is_same_v<V, std::string_view>) {
          if (is_message)
            out.append(v);
          else
            out.append(vavodez_evur::debug_quote(v));
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          append_num(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          append_double(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, log::Bytes>) {
          // Bytes print as space-separated lowercase hex pairs; for example, 0x0a and 0xff give
          // [0a ff].
          static constexpr char hex[] = "0123456789abcdef";
          out.push_back('[');
          for (std::size_t i = 0; i < v.data.size(); ++i) {
            if (i) out.push_back(' ');
            out.push_back(hex[v.data[i] >> 4]);
            out.push_back(hex[v.data[i] & 15]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<V, log::ErrorText> ||
                             std::is_same_v<V, log::DebugText>) {
          out.append(v.text);
        }
      },
      value);
}

// Appends `message` as a log line carries it: in a record (`record`) a tab becomes a blank and
// a line break (CR, LF or CR LF) "[BR]"; the console keeps both, but indents what follows a
// break, so that no console line but an event's own begins with a level. Every other control
// character (C0, DEL, C1 in UTF-8) would end the line or drive a terminal: it goes out as the debug
// form writes it, "\0", "\u{1b}", "\u{9b}". Runs of other bytes are copied whole.
constexpr std::string_view kEchoIndent = "    ";

void append_message(std::string& out, std::string_view message, bool record) {
  static constexpr char hex[] = "0123456789abcdef";
  // 0xc2 is the lead byte of U+0080 to U+00BF. Only when the next byte is 0x80 to 0x9f is the pair
  // a C1 control, whose code point equals that second byte.
  auto special = [](unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xc2; };
  const std::size_t n = message.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && !special(static_cast<unsigned char>(message[run]))) ++run;
    out.append(message.data() + i, run - i);
    if (run == n) return;
    i = run;
    const auto c = static_cast<unsigned char>(message[i++]);
    unsigned code = c;
    if (c == 0xc2) {
      const auto next = i < n ? static_cast<unsigned char>(message[i]) : 0;
      if (next < 0x80 || next > 0x9f) {
        out.push_back(static_cast<char>(c));  // a lead byte of some other character
        continue;
      }
      code = next;
      ++i;
    } else if (c == '\t') {
      out.push_back(record ? ' ' : '\t');
      continue;
    } else if (c == '\n' || c == '\r') {
      // CR LF counts as one break, so a record gets a single [BR].
      const bool crlf = c == '\r' && i < n && message[i] == '\n';
      if (crlf) ++i;
      if (record) {
        out.append("[BR]");
      } else {
        out.append(crlf ? "\r\n" : c == '\n' ? "\n" : "\r");
        // No indent follows a break at the very end, so the echo line ends without trailing
        // blanks.
        if (i < n) out.append(kEchoIndent);
      }
      continue;
    }
    if (code == 0) {
      out.append("\\0");
      continue;
    }
    out.append("\\u{");
    if (code >= 16) out.push_back(hex[code >> 4]);
    out.push_back(hex[code & 15]);
    out.push_back('}');
  }
}

std::uint32_t unix_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock reading before the epoch gives 0; counts beyond 32 bits are truncated by the cast.
  return secs <= 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs));
}

}  // namespace

void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // Retries an interrupted write and loops over partial writes. Any other error, or a write of
    // zero bytes, ends the loop silently and loses the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint8_t level_code(log::Level level) noexcept {
  switch (level) {
    case log::Level::trace:
    case log::Level::debug:
      return 0;
    case log::Level::info:
      return 10;
    case log::Level::warn:
      return 30;
    case log::Level::error:
      // trace and debug share code 0, which queue_line also uses to choose dropping over blocking.
      return 254;
  }
  return 10;
}

std::string event_message(std::span<const log::Field> fields) {
  std::string text;
  for (const auto& f : fields) {
    // Fields without a value are skipped entirely; for example, message hi and n 3 give hi n=3.
    if (std::holds_alternative<log::NoValue>(f.value)) continue;
    if (!text.empty()) text.push_back(' ');
    bool is_message = f.name == "message";
    if (!is_message) text.append(f.name).push_back('=');
    append_value(text, f.value, is_message);
  }
  return text;
}

Expected<std::string, LoggerError> source_log_path(const std::string& log_dir,
                                                   std::string_view src) {
  auto invalid = [&] {
    return unexpected(LoggerError{LoggerError::Kind::InvalidSrc, std::string(src)});
  };
  // For example, a.b.c maps to log_dir/a/b/c.log. An empty segment, as in a..b or after a trailing
  // dot, or a slash or backslash, is invalid. More than three segments is SrcTooDeep, reported
  // with the count.
  if (src.empty()) return invalid();
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = src.find('.', start);
    auto seg =
        src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || seg.find_first_of("/\\") != std::string_view::npos) return invalid();
    parts.push_back(seg);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3)
    return unexpected(LoggerError{LoggerError::Kind::SrcTooDeep, std::string(src), parts.size()});
  std::filesystem::path p(log_dir);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) p /= std::string(parts[i]);
  p /= std::string(parts.back()) + ".log";
  return p.string();
}

std::string format_record_line(std::uint32_t timestamp, std::uint8_t code,
                               const std::vector<std::string>& tags, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  // A timestamp of 0 is replaced by the current time. Timestamp 5, code 30, no tags and message
  // disk low give 5, 0, 30, - and disk low joined by tabs, followed by a line feed.
  append_num(line, timestamp == 0 ? unix_seconds() : timestamp);
  line.append("\t0\t");
  append_num(line, static_cast<unsigned>(code));
  line.push_back('\t');
  // A dash stands in for an empty tag list, so the field is never empty.
  if (tags.empty()) {
    line.push_back('-');
  } else {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) line.push_back(',');
      // Tags lose ASCII white space and commas; they are ours and never carry other blanks.
      for (char c : tags[i])
        if (c != ',' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
          line.push_back(c);
    }
  }
  line.push_back('\t');
  // The record form of append_message leaves no tab or line break in the message. The only tabs
  // are therefore the field separators, and the final line feed ends the record.
  append_message(line, message, true);
  line.push_back('\n');
  return line;
}

void LoggerLayer::on_event(const log::Event& event) noexcept {
  try {
    std::string message = event_message(event.fields);
    std::uint8_t code = level_code(event.level);

    std::string echo_line;
    echo_line.reserve(message.size() + 10);
    echo_line.append("[").append(log::level_name(event.level)).append("] ");
    append_message(echo_line, message, false);
    echo_line.push_back('\n');
    // warn and above go to file descriptor 2, the rest to 1. The echo comes before the shutdown
    // check, so the console still shows events after shutdown.
    write_whole(event.level >= log::Level::warn ? 2 : 1, echo_line);

    std::uint32_t ts = unix_seconds();
    // After shutdown, no record is queued.
    if (shared_->shutdown.load(std::memory_order_acquire)) return;
    auto path = source_log_path(shared_->config.log_dir, src_);
    // A source name that cannot map to a path loses the record without any report.
    if (!path) return;
    queue_line(*path, format_record_line(ts, code, {}, message), code);
  } catch (...) {
    // Nothing reaches the emitter: an allocation failure only loses this record.
  }
}

QueueResult LoggerLayer::queue_line(const std::string& path, std::string line,
                                    std::uint8_t code) noexcept {
  // sender_mu is held through a blocking send, so other emitters wait on it until a slot frees.
  std::lock_guard lk(shared_->sender_mu);
  if (!shared_->sender) return QueueResult::Dropped;
  LogMsg msg = RecordMsg{path, std::move(line)};
  switch (shared_->sender->try_send(msg)) {
    case RecordChannel::Send::Ok:
      return QueueResult::Queued;
    case RecordChannel::Send::Disconnected:
      return QueueResult::Dropped;
    case RecordChannel::Send::Full:
      // A full channel drops code 0 records (trace and debug) rather than stalling the emitter.
      // Higher levels block in send, with msg still intact after try_send.
      if (code == 0) return QueueResult::Dropped;
      return shared_->sender->send(msg) == RecordChannel::Send::Ok ? QueueResult::Queued
                                                                   : QueueResult::Dropped;
  }
  return QueueResult::Dropped;
}

}  // namespace vavodez_evur::logger
