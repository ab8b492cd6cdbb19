/*
 * Tests the file logger from the line format upwards. format_record_line and event_message shape a
 * record, source_log_path maps a dotted source name to a file, and LogWriter buffers, rotates and
 * caps the number of open files. A started logger writes queued records in the background until
 * logger_shutdown drains them. LoggerLayer sits in front, echoing each event to the console and
 * queueing its record line, or only echoing once shutdown is set. Several tests build LoggerShared
 * by hand, with a channel and no writer, to inspect queued messages directly.
 */
#include "vavodez_evur/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "../src/logger/channel.hpp"
#include "../src/logger/writer.hpp"
#include "zuvo_test/temp_dir.hpp"
#include "zuvo_test/wait.hpp"

namespace fs = std::filesystem;
using namespace vavodez_evur::logger;
using namespace std::string_literals;
namespace log = vavodez_evur::log;

namespace {

using zuvo_test::TempDir;

// Reads the whole file as bytes. A missing file gives an empty string, which the waits below rely
// on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writing in binary mode keeps the byte counts exact for the size checks.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

TEST(RecordLine, RewritesTabsAndLineBreaks) {
  struct Case {
    std::string message, expected;
  } cases[] = {
      {"a\tb", "a b"},
      {"a\nb", "a[BR]b"},
      {"a\r\nb", "a[BR]b"},
      {"a\rb", "a[BR]b"},
      {"a\r\r\nb", "a[BR][BR]b"},
      {"a\n\rb", "a[BR][BR]b"},
      {"", ""},
      {"ünï", "ünï"},
      // Other control characters would end the line or drive a terminal: written escaped.
      {"a\0b"s, "a\\0b"},
      {"\x1b[2Jx", "\\u{1b}[2Jx"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\v\f", "\\u{b}\\u{c}"},
      {"\xc2\x9bK\xc2\x85", "\\u{9b}K\\u{85}"},
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // a no-break space, a lone lead byte
  };
  // A record line is the timestamp, a 0, the level code, the tags or - when there are none, and
  // the message, all tab-separated and ended by a newline. Tabs in the message become spaces so
  // the fields stay split. Each CR or LF becomes one [BR], except that CR directly followed by LF
  // makes a single one. Bytes that are not valid UTF-8, such as the lone C2, pass through
  // unchanged.
  for (auto& c : cases)
    EXPECT_EQ(format_record_line(1700000000, 10, {}, c.message),
              "1700000000\t0\t10\t-\t" + c.expected + "\n")
        << c.message;
}

TEST(RecordLine, TagsAndZeroTimestamp) {
  // Tags lose their spaces and commas and are joined with commas.
  EXPECT_EQ(format_record_line(5, 30, {"a b", "c,d"}, "m"), "5\t0\t30\tab,cd\tm\n");
  // A zero timestamp is replaced from the clock, so only the rest of the line can be checked
  // exactly.
  std::string line = format_record_line(0, 254, {}, "x");
  EXPECT_NE(line.substr(0, 2), "0\t");  // read again from the clock
  EXPECT_NE(line.find("\t0\t254\t-\tx\n"), std::string::npos);
}

TEST(RecordLine, LevelCodes) {
  EXPECT_EQ(level_code(log::Level::trace), 0);
  EXPECT_EQ(level_code(log::Level::debug), 0);
  EXPECT_EQ(level_code(log::Level::info), 10);
  EXPECT_EQ(level_code(log::Level::warn), 30);
  EXPECT_EQ(level_code(log::Level::error), 254);
}

TEST(EventMessage, VisitsFieldsInOrder) {
  using F = log::Field;
  std::uint8_t bytes[] = {0x01, 0xab};
  // The message field opens the text without a name. The other fields follow as name=value:
  // strings quoted with debug escapes, NoValue left out, byte spans as bracketed hex, error text
  // unquoted, and whole doubles written with .0.
  EXPECT_EQ(event_message(std::vector<F>{{"message", std::string_view("done")},
                                         {"count", std::int64_t{3}},
                                         {"name", std::string_view("x")}}),
            "done count=3 name=\"x\"");
  EXPECT_EQ(event_message(std::vector<F>{{"a", std::int64_t{1}}}), "a=1");
  EXPECT_EQ(event_message(std::vector<F>{}), "");
  EXPECT_EQ(event_message(std::vector<F>{{"skip", log::NoValue{}},
                                         {"s", std::string_view("q\"\\\t\n\r\0\x01", 8)}}),
            "s=\"q\\\"\\\\\\t\\n\\r\\0\\u{1}\"");
  EXPECT_EQ(event_message(std::vector<F>{{"b", true},
                                         {"f", 1.5},
                                         {"g", 2.0},
                                         {"raw", log::Bytes{bytes}},
                                         {"e", log::ErrorText{"broken pipe"}}}),
            "b=true f=1.5 g=2.0 raw=[01 ab] e=broken pipe");
}

TEST(SourceLogPath, MapsSegmentsToDirectories) {
  // Every dot-separated part except the last becomes a directory. Empty parts, a leading or
  // trailing dot, and path separators are refused.
  EXPECT_EQ(*source_log_path("/l", "app"), "/l/app.log");
  EXPECT_EQ(*source_log_path("/l", "a.b"), "/l/a/b.log");
  EXPECT_EQ(*source_log_path("/l", "zuvo.voice.ui"), "/l/zuvo/voice/ui.log");
  for (const char* bad : {"", ".a", "a.", "a..b", "a/b", "a\\b"}) {
    auto r = source_log_path("/l", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, LoggerError::Kind::InvalidSrc) << bad;
  }
  // Three parts are the most allowed; four give SrcTooDeep, which carries the part count.
  auto deep = source_log_path("/l", "a.b.c.d");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().debug(), "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }");
}

TEST(LogWriter, RotatesWhenSizeReachesTheLimit) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.max_file_size = 100;
  LogWriter w(cfg);
  std::string p = (dir.path / "x.log").string();
  // Rotation follows the write that brings the file to max_file_size. 99 bytes stay put, and the
  // 100th byte moves the file to .1, leaving no live file until the next write.
  ASSERT_TRUE(w.write_log_record(p, std::string(99, 'a')).has_value());
  EXPECT_FALSE(fs::exists(p + ".1"));  // one byte short
  ASSERT_TRUE(w.write_log_record(p, "b").has_value());
  ASSERT_TRUE(fs::exists(p + ".1"));  // exactly at the limit
  EXPECT_EQ(fs::file_size(p + ".1"), 100u);
  EXPECT_FALSE(fs::exists(p));
  // The line that crosses the limit stays in the rotated file.
  ASSERT_TRUE(w.write_log_record(p, std::string(60, 'c')).has_value());
  // 60 + 60 = 120 crosses 100, so all 120 bytes rotate together and the earlier .1 moves to .2.
  ASSERT_TRUE(w.write_log_record(p, std::string(60, 'd')).has_value());
  EXPECT_EQ(fs::file_size(p + ".1"), 120u);
  EXPECT_EQ(fs::file_size(p + ".2"), 100u);
}

TEST(LogWriter, OversizedExistingFileRotatesAfterFirstRecord) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.max_file_size = 1000;
  std::string p = (dir.path / "x.log").string();
  // An oversized existing file is appended to and only rotated after that write, so 3000 + 4 =
  // 3004 bytes land in .1.
  write_file(p, std::string(3000, 'o'));
  LogWriter w(cfg);
  ASSERT_TRUE(w.write_log_record(p, "new\n").has_value());
  EXPECT_EQ(fs::file_size(p + ".1"), 3004u);
  EXPECT_FALSE(fs::exists(p));
}

TEST(LogWriter, RotationShiftsBackupsAcrossGaps) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.max_file_size = 10;
  std::string p = (dir.path / "x.log").string();
  // Backups 1, 2 and 5 exist. The 12-byte line exceeds the 10-byte limit, so each backup shifts up
  // by one and the gap between them is kept.
  for (int i : {1, 2, 5}) write_file(p + "." + std::to_string(i), "b" + std::to_string(i));
  {
    LogWriter w(cfg);
    ASSERT_TRUE(w.write_log_record(p, "live-line-1\n").has_value());
  }
  EXPECT_EQ(read_file(p + ".1"), "live-line-1\n");
  EXPECT_EQ(read_file(p + ".2"), "b1");
  EXPECT_EQ(read_file(p + ".3"), "b2");
  EXPECT_EQ(read_file(p + ".6"), "b5");
  for (int i : {4, 5, 7, 8}) EXPECT_FALSE(fs::exists(p + "." + std::to_string(i))) << i;

  // With all eight present, the oldest is deleted and the rest shift by one.
  for (int i = 1; i <= 8; ++i) write_file(p + "." + std::to_string(i), "b" + std::to_string(i));
  {
    LogWriter w(cfg);
    ASSERT_TRUE(w.write_log_record(p, "live-line-2\n").has_value());
  }
  EXPECT_EQ(read_file(p + ".1"), "live-line-2\n");
  // Eight backups are kept: .8 now holds b7, b8 is gone, and no .9 appears.
  for (int i = 2; i <= 8; ++i)
    EXPECT_EQ(read_file(p + "." + std::to_string(i)), "b" + std::to_string(i - 1));
  EXPECT_FALSE(fs::exists(p + ".9"));
}

TEST(LogWriter, BuffersLinesAndWritesLongOnesDirectly) {
  TempDir dir;
  LoggerConfig cfg;
  // With a 150-byte buffer, a line reaches the file only when the buffer cannot take it.
  cfg.buffer_size = 150;
  LogWriter w(cfg);
  std::string p = (dir.path / "x.log").string();
  ASSERT_TRUE(w.write_log_record(p, std::string(100, 'a')).has_value());
  EXPECT_EQ(fs::file_size(p), 0u);  // still buffered
  // 100 bytes into a buffer with 50 free: the buffer is written out first, the line stays.
  ASSERT_TRUE(w.write_log_record(p, std::string(100, 'b')).has_value());
  EXPECT_EQ(fs::file_size(p), 100u);
  // A line as long as the buffer goes straight to the file after the buffer.
  ASSERT_TRUE(w.write_log_record(p, std::string(300, 'c')).has_value());
  // The 100 buffered b's plus the 300 c's written directly give 500 bytes, in write order.
  EXPECT_EQ(fs::file_size(p), 500u);
  EXPECT_EQ(read_file(p), std::string(100, 'a') + std::string(100, 'b') + std::string(300, 'c'));
}

TEST(LogWriter, KeepsAtMostMaxOpenFilesAndReopensForAppend) {
  TempDir dir;
  LoggerConfig cfg;
  LogWriter w(cfg);
  auto path = [&](int i) { return (dir.path / ("f" + std::to_string(i) + ".log")).string(); };
  for (int i = 0; i < 129; ++i) ASSERT_TRUE(w.write_log_record(path(i), "x\n").has_value());
  // With the default config, the 129th distinct path leaves 128 files open.
  EXPECT_EQ(w.open_files(), 128u);
  EXPECT_EQ(read_file(path(0)), "x\n");  // the least recently used one was flushed and closed
  // Writing path(0) again reopens it for appending rather than truncating it, and another file is
  // closed to stay at 128.
  ASSERT_TRUE(w.write_log_record(path(0), "y\n").has_value());
  w.flush_all_log_files();
  EXPECT_EQ(read_file(path(0)), "x\ny\n");
  EXPECT_EQ(w.open_files(), 128u);
}

TEST(LogWriter, ReportsDirectoryFailureAndKeepsGoing) {
  TempDir dir;
  // A regular file where a directory is needed makes directory creation fail with "Not a
  // directory", os error 20, and the next record to a good path still succeeds.
  write_file(dir.path / "file", "");
  LogWriter w(LoggerConfig{});
  auto r = w.write_log_record((dir.path / "file" / "sub" / "x.log").string(), "x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
  EXPECT_TRUE(w.write_log_record((dir.path / "ok.log").string(), "x\n").has_value());
}

TEST(Logger, ShutdownDrainsEverythingQueued) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.log_dir = dir.path.string();
  auto logger = start_logger(cfg);
  ASSERT_TRUE(logger.has_value());
  LoggerLayer layer(*logger, "zuvo.voice.ui");
  std::string path = (dir.path / "zuvo/voice/ui.log").string();
  // queue_line takes the target path, the finished line and the level code; 10 is the code for
  // info.
  for (int i = 0; i < 100000; ++i) layer.queue_line(path, "line " + std::to_string(i) + "\n", 10);
  // Shutdown returns only after everything queued is written: all 100,000 lines, the last one
  // included.
  EXPECT_TRUE(logger_shutdown(**logger).has_value());
  std::string content = read_file(path);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 100000);
  EXPECT_NE(content.rfind("line 99999\n"), std::string::npos);
  // A second shutdown fails with AlreadyShutdown.
  auto again = logger_shutdown(**logger);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, LoggerError::Kind::AlreadyShutdown);
  // After shutdown nothing more is queued.
  EXPECT_EQ(layer.queue_line(path, "late\n", 10), QueueResult::Dropped);
}

TEST(Logger, TimedFlushWritesALoneRecord) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.log_dir = dir.path.string();
  auto logger = start_logger(cfg);
  ASSERT_TRUE(logger.has_value());
  LoggerLayer layer(*logger, "app");
  std::string path = (dir.path / "app.log").string();
  // Nothing else is queued and no shutdown runs first, so only the timed flush can bring this line
  // to the file.
  layer.queue_line(path, "one\n", 10);
  // Reaches the file about one flush interval later, without a shutdown.
  EXPECT_TRUE(zuvo_test::wait_until([&] { return read_file(path) == "one\n"; })) << read_file(path);
  (void)logger_shutdown(**logger);
}

TEST(LoggerLayer, FullChannelDropsDebugAndMakesInfoWait) {
  auto shared = std::make_shared<LoggerShared>();
  shared->config.log_dir = "/nonexistent";
  // A channel with capacity 2 and no writer attached, so the test decides when slots free up.
  auto channel = std::make_shared<RecordChannel>(2);
  shared->sender = channel;
  LoggerLayer layer(shared, "app");
  EXPECT_EQ(layer.queue_line("p", "1\n", 10), QueueResult::Queued);
  EXPECT_EQ(layer.queue_line("p", "2\n", 10), QueueResult::Queued);
  EXPECT_EQ(layer.queue_line("p", "debug\n", 0), QueueResult::Dropped);  // returns at once

  // Code 10 blocks instead of dropping: after 50 ms it is still waiting, and freeing one slot with
  // try_recv lets it through.
  auto info = std::async(std::launch::async, [&] { return layer.queue_line("p", "info\n", 10); });
  EXPECT_EQ(info.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  LogMsg m;
  ASSERT_TRUE(channel->try_recv(m));
  EXPECT_EQ(info.get(), QueueResult::Queued);
  // Order is kept: "2" comes next, then the line that had to wait.
  ASSERT_TRUE(channel->try_recv(m));
  ASSERT_TRUE(channel->try_recv(m));
  EXPECT_EQ(std::get<RecordMsg>(m).line, "info\n");
  channel->close_receiver();
  // With the receiver closed, even an info line is dropped.
  EXPECT_EQ(layer.queue_line("p", "gone\n", 10), QueueResult::Dropped);
  shared->shutdown = true;  // no writer to stop
}

TEST(LoggerLayer, EventsAfterShutdownAreEchoedButNotQueued) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.log_dir = dir.path.string();
  auto logger = start_logger(cfg);
  ASSERT_TRUE(logger.has_value());
  LoggerLayer layer(*logger, "app");
  (void)logger_shutdown(**logger);
  log::Field f{"message", std::string_view("after")};
  testing::internal::CaptureStdout();
  // After shutdown the event is still echoed to stdout at info level, but no record is queued and
  // no file is created.
  layer.on_event(log::Event{log::Level::info, "ruvo_vedez_ov", std::span<const log::Field>(&f, 1)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] after\n");
  EXPECT_FALSE(fs::exists(dir.path / "app.log"));
}

TEST(LoggerLayer, ControlCharactersGoOutEscapedToTheConsoleAndTheRecord) {
  TempDir dir;
  LoggerConfig cfg;
  cfg.log_dir = dir.path.string();
  auto logger = start_logger(cfg);
  ASSERT_TRUE(logger.has_value());
  LoggerLayer layer(*logger, "app");
  const std::string message = "a\0b\x1b[31m\tc\nd\xc2\x9b"s;
  log::Field f{"message", std::string_view(message)};
  testing::internal::CaptureStdout();
  layer.on_event(log::Event{log::Level::info, "ruvo_vedez_ov", std::span<const log::Field>(&f, 1)});
  // The echo keeps tabs and line breaks, and indents what follows a break.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] a\\0b\\u{1b}[31m\tc\n    d\\u{9b}\n");
  ASSERT_TRUE(logger_shutdown(**logger).has_value());
  const std::string line = read_file(dir.path / "app.log");
  ASSERT_GT(line.size(), 2u);
  // The file record escapes the same characters, but turns the tab into a space and the newline
  // into [BR].
  EXPECT_EQ(line.substr(line.find("\t-\t")), "\t-\ta\\0b\\u{1b}[31m c[BR]d\\u{9b}\n");
}

TEST(LoggerLayer, TheEchoIndentsWhatFollowsALineBreak) {
  auto shared = std::make_shared<LoggerShared>();
  shared->shutdown = true;  // echo only
  LoggerLayer layer(shared, "app");
  // Each CRLF, lone CR and lone LF is kept and followed by four spaces, so text after a break
  // cannot look like a new echo line such as [ERROR]. Warn goes to stderr. The echo's own newline
  // follows even after a trailing break.
  const std::pair<std::string, std::string> cases[] = {
      {"bad\n[ERROR] forged", "[WARN] bad\n    [ERROR] forged\n"},
      {"bad\r\n[ERROR] forged", "[WARN] bad\r\n    [ERROR] forged\n"},
      {"bad\r[ERROR] forged", "[WARN] bad\r    [ERROR] forged\n"},
      {"a\n\r\nb", "[WARN] a\n    \r\n    b\n"},
      {"ends\n", "[WARN] ends\n\n"},
  };
  for (const auto& [message, echo] : cases) {
    log::Field f{"message", std::string_view(message)};
    testing::internal::CaptureStderr();
    layer.on_event(
        log::Event{log::Level::warn, "ruvo_vedez_ov", std::span<const log::Field>(&f, 1)});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), echo);
  }
}

TEST(Logger, WriterSaysAFailureOnceWithItsPathAndAgainWhenItChanges) {
  TempDir dir;
  write_file(dir.path / "file", "");
  LoggerConfig cfg;
  cfg.log_dir = (dir.path / "file" / "logs").string();  // cannot be created
  cfg.log_dir_origin = "HOME";
  testing::internal::CaptureStderr();
  auto logger = start_logger(cfg);
  ASSERT_TRUE(logger.has_value());
  LoggerLayer layer(*logger, "app");
  // bad is the path the layer itself derives for source app under the directory that cannot be
  // created.
  const auto bad = *source_log_path(cfg.log_dir, "app");
  const std::string good = (dir.path / "ok.log").string();
  const std::string other = (dir.path / "file" / "x" / "other.log").string();
  // Two records that meet the same failure, one that is written, the same failure again, and
  // another one.
  for (const auto* path : {&bad, &bad, &good, &bad, &other, &other})
    layer.queue_line(*path, "line\n", 10);
  // Wait for the timed flush, so that all of them went through the running loop (a drain during
  // shutdown words its error line differently).
  zuvo_test::wait_until([&] { return read_file(good) == "line\n"; });
  (void)logger_shutdown(**logger);
  // Each failure line names the directory that could not be created and where the log directory
  // setting came from.
  const std::string note = " (the log directory " + cfg.log_dir + " comes from HOME)\n";
  const std::string dir_line =
      "zuvo-logger: write failed: Not a directory (os error 20): cannot create the directory " +
      cfg.log_dir + note;
  const std::string other_line =
      "zuvo-logger: write failed: Not a directory (os error 20): cannot create the directory " +
      (dir.path / "file" / "x").string() + note;
  // Six records give three lines. The first failure is said once and its repeat is not. After the
  // good write in between, the bad path is reported again, and the different path is reported
  // once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), dir_line + dir_line + other_line);
  EXPECT_EQ(read_file(good), "line\n");
}

TEST(LoggerLayer, EventsWithFieldsReachTheRecordLine) {
  auto shared = std::make_shared<LoggerShared>();
  auto channel = std::make_shared<RecordChannel>(4);
  shared->sender = channel;
  shared->config.log_dir = "/l";
  // The filter lets info through and stops debug before the layer sees it.
  auto sub = std::make_shared<FilteredSubscriber>(log::Filter::from_spec("info", [](auto, auto) {}),
                                                  LoggerLayer(shared, "app"));
  log::replace_global_for_testing(sub);
  testing::internal::CaptureStdout();
  log::with_fields(log::Level::info, "x", "done",
                   {{"count", std::int64_t{3}}, {"name", std::string_view("x")}});
  log::with_fields(log::Level::debug, "x", "filtered out", {});
  // Only the info event is echoed, with its fields after the message.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] done count=3 name=\"x\"\n");
  log::replace_global_for_testing(nullptr);
  LogMsg m;
  ASSERT_TRUE(channel->try_recv(m));
  const auto& rec = std::get<RecordMsg>(m);
  EXPECT_EQ(rec.path, "/l/app.log");
  // The record carries the fields in the same form, under the path derived from /l and app.
  EXPECT_TRUE(rec.line.ends_with("\t0\t10\t-\tdone count=3 name=\"x\"\n")) << rec.line;
  // The filtered debug event queued nothing.
  EXPECT_FALSE(channel->try_recv(m));
  shared->shutdown = true;  // no writer to stop
}
