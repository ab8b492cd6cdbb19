// Start-up, paths, exit statuses and shutdown of the real binary.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>

#include "ruvo_vedez_ov/config.hpp"
#include "ws_client.hpp"
#include "zuvo_test/env.hpp"
#include "zuvo_test/service_process.hpp"

using namespace zuvo_test;
namespace rv = ruvo_vedez_ov;

TEST(Paths, DerivedFromTheEnvironment) {
  struct Case {
    const char* home;
    const char* data;
    const char* sockets;
    std::string log_dir, data_dir, rpc, ui;
  };
  const std::string bad = "/h\xFF";
  std::string pw_logs = rv::join_path(rv::join_path(rv::join_path(
                                                        [] {
                                                          ScopedEnv e{{"HOME", nullptr}};
                                                          return rv::log_home();
                                                        }(),
                                                        "zuvo"),
                                                    "var"),
                                      "logs");
  std::vector<Case> cases = {
      {"/home/u", nullptr, nullptr, "/home/u/zuvo/var/logs", "/home/u/zuvo/var/voice",
       "/home/u/zuvo/var/sockets/vodi_zozed/rpc.sock",
       "/home/u/zuvo/var/sockets/vodi_zozed/ui.sock"},
      {"/home/u/", nullptr, nullptr, "/home/u/zuvo/var/logs", "/home/u/zuvo/var/voice",
       "/home/u//zuvo/var/sockets/vodi_zozed/rpc.sock",
       "/home/u//zuvo/var/sockets/vodi_zozed/ui.sock"},
      {nullptr, nullptr, nullptr, pw_logs, "/root/zuvo/var/voice",
       "/root/zuvo/var/sockets/vodi_zozed/rpc.sock", "/root/zuvo/var/sockets/vodi_zozed/ui.sock"},
      {"", nullptr, nullptr, pw_logs, "zuvo/var/voice", "/zuvo/var/sockets/vodi_zozed/rpc.sock",
       "/zuvo/var/sockets/vodi_zozed/ui.sock"},
      {bad.c_str(), nullptr, nullptr, bad + "/zuvo/var/logs", "/root/zuvo/var/voice",
       "/root/zuvo/var/sockets/vodi_zozed/rpc.sock", "/root/zuvo/var/sockets/vodi_zozed/ui.sock"},
      {"/home/u", "/d", "/run/v", "/home/u/zuvo/var/logs", "/d", "/run/v/vodi_zozed/rpc.sock",
       "/run/v/vodi_zozed/ui.sock"},
      {"/home/u", "", "", "/home/u/zuvo/var/logs", "", "vodi_zozed/rpc.sock", "vodi_zozed/ui.sock"},
      {"/home/u", bad.c_str(), bad.c_str(), "/home/u/zuvo/var/logs", "/home/u/zuvo/var/voice",
       "/home/u/zuvo/var/sockets/vodi_zozed/rpc.sock",
       "/home/u/zuvo/var/sockets/vodi_zozed/ui.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"HOME", c.home}, {"VODI_ZOZED_DATA", c.data}, {"ZUVO_SOCKET_DIR", c.sockets}};
    std::string label = c.home ? c.home : "(unset)";
    EXPECT_EQ(rv::log_dir(), c.log_dir) << label;
    EXPECT_EQ(rv::data_dir(), c.data_dir) << label;
    EXPECT_EQ(rv::rpc_socket_path(), c.rpc) << label;
    EXPECT_EQ(rv::ui_socket_path(), c.ui) << label;
    auto state = rv::build_app_state();
    EXPECT_EQ(state->rpc_socket_path.string(), c.rpc);
    EXPECT_EQ(state->data_dir.string(), c.data_dir);
  }
}

TEST(Paths, JoinRules) {
  EXPECT_EQ(rv::join_path("a", "b"), "a/b");
  EXPECT_EQ(rv::join_path("a/", "b"), "a/b");
  EXPECT_EQ(rv::join_path("", "b"), "b");
  EXPECT_EQ(rv::join_path("a", "/b"), "/b");
}

// The default ServiceProcess is started with its socket already in place, and the socket file must
// carry mode 0770 once it is.
TEST(Startup, ListensLogsAndStopsOnSigterm) {
  ServiceProcess svc;
  struct stat st;
  ASSERT_EQ(::stat(svc.socket().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so the socket file type bits in st_mode do
  // not affect the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  std::string listening =
      "ruvo_vedez_ov listening on " + svc.home() + "/zuvo/var/sockets/vodi_zozed/ui.sock";
  // Before any signal, standard output must hold exactly the one listening line and nothing else.
  EXPECT_EQ(svc.stdout_text(), "[INFO] " + listening + "\n");
  // A SIGTERM must give exit status 0, and the socket file must be gone afterwards.
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(svc.socket()));
  EXPECT_EQ(
      svc.stdout_text(),
      "[INFO] " + listening +
          "\n[INFO] Received SIGTERM, shutting down gracefully...\n[INFO] ruvo_vedez_ov stopped\n");
  // Every line queued before the exit is in the file, in the record format.
  std::string log = read_text(svc.log_file());
  // The log is split at each newline, and a trailing piece with no newline is dropped, so only
  // complete records are counted.
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(log.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 3u) << log;
  std::vector<std::string> messages = {listening, "Received SIGTERM, shutting down gracefully...",
                                       "ruvo_vedez_ov stopped"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Each record is the number before the first tab, then the fixed fields "0", "10" and "-",
    // then the message; the tab itself is kept in the compared suffix.
    auto tab = lines[i].find('\t');
    // The leading field must parse as an integer above the bound; a zero or missing number fails
    // here, or throws from stoll.
    EXPECT_GT(std::stoll(lines[i].substr(0, tab)), 1700000000);
    EXPECT_EQ(lines[i].substr(tab), "\t0\t10\t-\t" + messages[i]);
  }
}

// A socket file as a killed process leaves it: bound, then closed without being removed.
void leave_stale_socket(const fs::path& path) {
  // The zero-initialised address together with strncpy of at most size-1 bytes keeps sun_path
  // terminated by a NUL even for a long path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // bind creates the socket file; closing without unlinking leaves a file at the path with no
  // listener behind it. Because the function returns void, a failed ASSERT here only returns
  // early.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The service must start even with a stale socket file at its ui.sock path, answer /health, and
// name SIGINT rather than SIGTERM on shutdown.
TEST(Startup, SigintStopsAndStaleSocketIsReplaced) {
  TempDir sockets;
  fs::create_directories(sockets.path / "vodi_zozed");
  leave_stale_socket(sockets.path / "vodi_zozed/ui.sock");
  ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});
  auto r = request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(svc.stop(SIGINT), 0);
  EXPECT_NE(svc.stdout_text().find("[INFO] Received SIGINT, shutting down gracefully...\n"),
            std::string::npos);
  EXPECT_EQ(svc.stdout_text().find("SIGTERM"), std::string::npos);
}

// The exit status of a service expected to stop during start-up, or -2 when it serves instead
// (it is then stopped, so that a wrong outcome costs no hang).
int exit_status_or_serving(ServiceProcess& svc) {
  // The process state letter follows the last ')' in /proc/<pid>/stat, because the command name
  // inside the parentheses may contain ')' itself.
  const std::string stat = "/proc/" + std::to_string(svc.pid()) + "/stat";
  wait_until([&] {
    const std::string text = read_text(stat);
    const auto paren = text.rfind(')');
    // A zombie ("Z") has exited but is not yet reaped. Text with no ')' at all, such as an empty
    // read, is also taken as ended.
    const bool ended = paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
    return ended || svc.stdout_text().find(" listening on ") != std::string::npos;
  });
  // The check is repeated after the wait: a service that reached listening is stopped and reported
  // as -2, so a wrong case fails its EXPECT instead of blocking in wait_exit.
  if (svc.stdout_text().find(" listening on ") != std::string::npos) {
    svc.stop();
    return -2;
  }
  // The wait found the process ended, so this reaps it and returns its status.
  return svc.wait_exit();
}

// Lowers the soft open-file limit for the processes started in its scope.
struct ScopedOpenFileLimit {
  // The current limits are saved even when no limit is given, so the destructor's restore is
  // harmless in that case.
  explicit ScopedOpenFileLimit(std::optional<rlim_t> limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (!limit) return;
    // Only the soft limit is lowered and the hard limit stays as it was, which lets the destructor
    // raise the soft limit back.
    rlimit lowered{*limit, saved.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // Limits are inherited by processes started while they are in force, so restoring them here
  // affects only later starts.
  ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(Startup, ErrorsNameThePathTheSettingAndTheLimit) {
  TempDir tmp;
  const fs::path file = tmp.path / "file";
  std::ofstream(file) << "";
  const fs::path notes = tmp.path / "notes.txt";
  std::ofstream(notes) << "my notes";
  // A socket directory whose ui.sock path is exactly `bytes` long.
  auto dir_for = [&](std::size_t bytes) {
    // The fixed part is the temp path, one slash, and the 19 bytes of "/vodi_zozed/ui.sock". For
    // example, a 20-byte temp path with bytes=108 gives fixed=40 and a filler of 68 'd's, for
    // 20+1+68+19=108. bytes must be at least fixed.
    const std::size_t fixed =
        tmp.path.string().size() + 1 + std::string("/vodi_zozed/ui.sock").size();
    return (tmp.path / std::string(bytes - fixed, 'd')).string();
  };
  // 108 bytes must be refused, while dir_for(107) further down must still bind, since sun_path has
  // to keep room for its terminating NUL.
  const std::string long_dir = dir_for(108);
  const std::string in_the_way = (tmp.path / "taken").string();
  const std::string taken = in_the_way + "/vodi_zozed/ui.sock";
  // This suffix ends every error whose socket directory was set by ZUVO_SOCKET_DIR; when HOME
  // supplies the directory, the wording differs, as in the second case.
  const std::string from_env = " (the socket directory comes from ZUVO_SOCKET_DIR)\n";
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::function<void()> place;  // what stands at ui.sock before the start
    // The expected exit status is 1 for the socket and path errors and 101 for the ZUVO_WORKERS
    // errors.
    int status;
    std::vector<std::string> stderr_has;
    // kept checks that whatever place() put at ui.sock is still unchanged after the failed start.
    // It defaults to true for cases that place nothing.
    std::function<bool()> kept = [] { return true; };
    // When set, this is the soft open-file limit in force while the service is spawned.
    std::optional<rlim_t> open_files;
  };
  std::vector<Case> cases = {
      {"socket directory from ZUVO_SOCKET_DIR cannot be made",
       {{"ZUVO_SOCKET_DIR", (file / "sub").string()}},
       {},
       1,
       {"Error: Not a directory (os error 20): cannot create the directory " +
        (file / "sub/vodi_zozed").string() + from_env}},
      {"socket directory from HOME cannot be made",
       {{"HOME", file.string()}},
       {},
       1,
       {"Error: Not a directory (os error 20): cannot create the directory " + file.string() +
        "/zuvo/var/sockets/vodi_zozed (the socket directory comes from HOME, as ZUVO_SOCKET_DIR "
        "is unset)\n"}},
      {"socket path of 108 bytes",
       {{"ZUVO_SOCKET_DIR", long_dir}},
       {},
       1,
       {"Error: path must be shorter than SUN_LEN: " + long_dir +
        "/vodi_zozed/ui.sock is 108 bytes, a socket path holds at most 107" + from_env}},
      {"a directory at ui.sock",
       {{"ZUVO_SOCKET_DIR", in_the_way}},
       [&] { fs::create_directories(taken); },
       1,
       {"Error: Address already in use (os error 98): " + taken +
        " is a directory, not a socket, and is left as it is" + from_env},
       [&] { return fs::is_directory(taken); }},
      {"a regular file at ui.sock",
       {{"ZUVO_SOCKET_DIR", in_the_way}},
       [&] { fs::copy_file(notes, taken); },
       1,
       {"Error: Address already in use (os error 98): " + taken +
        " is a regular file, not a socket, and is left as it is" + from_env},
       [&] { return read_text(taken) == "my notes"; }},
      {"a symbolic link at ui.sock",
       {{"ZUVO_SOCKET_DIR", in_the_way}},
       [&] { fs::create_symlink(notes, taken); },
       1,
       {"Error: Address already in use (os error 98): " + taken +
        " is a symbolic link, not a socket, and is left as it is" + from_env},
       [&] { return fs::is_symlink(taken) && read_text(notes) == "my notes"; }},
      {"zero workers", {{"ZUVO_WORKERS", "0"}}, {}, 101, {"ZUVO_WORKERS"}},
      {"workers not a number", {{"ZUVO_WORKERS", "many"}}, {}, 101, {"ZUVO_WORKERS"}},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need spare descriptors (a pipe per memory probe): with none left
  // they report a fault of their own, so only the normal build runs out of them.
  cases.push_back(
      {"more workers than descriptors",
       {{"ZUVO_WORKERS", "99999"}},
       {},
       101,
       {"Failed building the Runtime: ",
        "ZUVO_WORKERS=99999 asks for 99999 worker threads, each with descriptors of its own, "
        "and the open-file limit (RLIMIT_NOFILE) is 256; without ZUVO_WORKERS the service "
        "starts one per CPU it may use ("},
       [] { return true; },
       256});
#endif
  // in_the_way is cleared before every case, so each place() starts from an empty path and earlier
  // cases leave nothing behind.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in_the_way);
    if (c.place) {
      // The parent of ui.sock has to be recreated after remove_all before place() can put
      // something at ui.sock.
      fs::create_directories(fs::path(taken).parent_path());
      c.place();
    }
    std::optional<ServiceProcess> svc;
    {
      // The lowered limit lasts only for the spawn; the child inherits it, and the test process
      // gets its own limit back at the closing brace.
      ScopedOpenFileLimit limit(c.open_files);
      // Most cases exit before listening, so the spawn must not wait for the socket.
      svc.emplace(ServiceProcess::Options{.env = c.env, .wait_for_socket = false});
    }
    EXPECT_EQ(exit_status_or_serving(*svc), c.status);
    for (const auto& part : c.stderr_has)
      EXPECT_NE(svc->stderr_text().find(part), std::string::npos)
          << "missing: " << part << "\nin: " << svc->stderr_text();
    EXPECT_TRUE(c.kept());
  }
  // The directory of a too-long path is created before binding fails.
  EXPECT_TRUE(fs::is_directory(fs::path(long_dir) / "vodi_zozed"));
  // A path of 107 bytes still fits.
  ServiceProcess fits({.env = {{"ZUVO_SOCKET_DIR", dir_for(107)}}});
  // The 107-byte path is the largest the service must accept.
  EXPECT_EQ(fits.socket().size(), 107u);
  EXPECT_EQ(fits.stop(), 0);
}

// Reads whatever the server sends until it closes the connection.
bool closes(WsClient& ws) {
  try {
    // Frames are read and thrown away until read_frame reports the end; an exception, such as a
    // broken connection, counts as not closing cleanly.
    while (ws.read_frame()) {
    }
    return true;
  } catch (...) {
    return false;
  }
}

TEST(Startup, ALogDirectoryThatFailsIsSaidOnceWithItsPathAndAgainWhenItChanges) {
  TempDir home;
  const fs::path logs = home.path / "zuvo/var/logs";
  fs::create_directories(logs.parent_path());
  // A plain file at the log directory path makes the writer's directory creation fail with "Not a
  // directory".
  std::ofstream(logs) << "";  // a file where the log directory belongs
  ServiceProcess svc({.env = {{"HOME", home.path.string()}}});
  const std::string first =
      "zuvo-logger: write failed: Not a directory (os error 20): "
      "cannot create the directory " +
      logs.string() + "/zuvo/voice (the log directory " + logs.string() + " comes from HOME)\n";
  // This counts every occurrence of a line in everything written to standard error so far.
  auto count = [&](const std::string& line) {
    const std::string err = svc.stderr_text();
    std::size_t n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  // Each WebSocket session logs its connection and its end: records to write at will.
  auto log_some = [&](const std::string& until) {
    // Each session that opens and closes produces records, so the logger is made to try writing
    // again. The function then waits until the expected stderr line appears.
    for (int i = 0; i < 3; ++i) {
      WsClient ws(svc.socket());
      ws.send_close();
      EXPECT_TRUE(closes(ws));
    }
    return wait_until([&] { return count(until) > 0; });
  };
  ASSERT_TRUE(log_some(first)) << svc.stderr_text();

  // Another failure is news; the first one is not said again. The file is replaced in one
  // step, so that the writer never meets a path it could write.
  const fs::path loop = home.path / "zuvo/var/loop";
  // The relative link named "logs" resolves to itself once renamed to logs, so creating a
  // directory under it fails with "Too many levels of symbolic links".
  fs::create_symlink("logs", loop);
  // rename replaces the plain file with the link in one step, so the writer sees either the old
  // file or the loop and never an empty path.
  fs::rename(loop, logs);
  const std::string second =
      "zuvo-logger: write failed: Too many levels of symbolic links (os error 40): cannot create "
      "the directory " +
      logs.string() + "/zuvo/voice (the log directory " + logs.string() + " comes from HOME)\n";
  ASSERT_TRUE(log_some(second)) << svc.stderr_text();
  // Once the directory can be made, the lines go to the file again.
  fs::remove(logs);
  // With the obstacle gone, the final records, including "stopped", must reach ui.log by the time
  // stop returns.
  EXPECT_EQ(svc.stop(), 0);
  // Two logger lines in total means each distinct failure was reported exactly once, even though
  // several writes failed.
  EXPECT_EQ(count("zuvo-logger: "), 2u) << svc.stderr_text();
  EXPECT_EQ(count(first), 1u);
  EXPECT_EQ(count(second), 1u);
  EXPECT_NE(read_text(logs / "zuvo/voice/ui.log").find("ruvo_vedez_ov stopped"), std::string::npos);
}

TEST(Startup, LineBreaksInAnEventCannotForgeAConsoleLine) {
  ServiceProcess svc;
  {
    WsClient ws(svc.socket());
    // The raw strings contain a backslash followed by n or r, which the JSON escape turns into a
    // real line break inside the "type" value.
    for (const char* brk : {"\\n", "\\r\\n", "\\r"})
      ws.send_text(std::string(R"({"type":"bad)") + brk + R"([ERROR] forged line"})");
    ws.send_close();
    EXPECT_TRUE(closes(ws));
  }
  const auto console = [&] { return svc.stdout_text() + svc.stderr_text(); };
  // The test waits until all three forged fragments have reached the console, so their handling is
  // checked, not their absence.
  ASSERT_TRUE(wait_until([&] {
    const std::string text = console();
    std::size_t n = 0;
    for (auto at = text.find("forged line"); at != std::string::npos;
         at = text.find("forged line", at + 1))
      ++n;
    return n >= 3;
  })) << console();
  EXPECT_EQ(svc.stop(), 0);
  // Every console line that begins with a level is an event of its own.
  const std::string text = console();
  for (std::size_t pos = 0; pos < text.size();) {
    // A line ends at whichever of '\n' or '\r' comes first. If neither is found, min yields npos
    // and the rest of the text is taken as the line.
    const std::size_t end = std::min(text.find('\n', pos), text.find('\r', pos));
    const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
    // rfind with position 0 returns 0 only when the line starts with the prefix. No console line
    // may start with "[ERROR] forged".
    EXPECT_NE(line.rfind("[ERROR] forged", 0), 0u) << text;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

TEST(Startup, BadFilterPiecesWarnAndWorkersSetting) {
  ServiceProcess svc(
      {.env = {{"ZUVO_LOG", "ruvo_vedez_ov=loud,ruvo_vedez_ov=debug"}, {"ZUVO_WORKERS", "2"}}});
  // The invalid `loud` piece must be reported as ignored, while the service still starts with the
  // valid piece and two workers.
  EXPECT_NE(svc.stderr_text().find("ignoring `ruvo_vedez_ov=loud`: "), std::string::npos)
      << svc.stderr_text();
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Startup, ClosedStdinAndVanishingClients) {
  ServiceProcess svc({.close_stdin = true});
  // With stdin closed, descriptor 0 of the service must point to /dev/null.
  std::string fd0 = fs::read_symlink("/proc/" + std::to_string(svc.pid()) + "/fd/0").string();
  EXPECT_EQ(fd0, "/dev/null");
  for (int i = 0; i < 20;
       ++i) {  // a client gone before its answer is written must not end the process
    // Each client sends its request and closes as it goes out of scope, before the answer arrives.
    // This repeats twenty times, and the service must survive all of them.
    RawClient c(svc.socket());
    c.send("GET /app.js HTTP/1.1\r\nhost: x\r\n\r\n");
  }
  auto r = request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Startup, AcceptKeepsGoingWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need spare descriptors (a pipe per memory probe).
  GTEST_SKIP() << "descriptor exhaustion and sanitizer runtimes do not mix";
#endif
  ServiceProcess svc;
  // Leave the service only a few spare descriptors, then use them up.
  int open_now = 0;
  // Counting entries in /proc/<pid>/fd gives the descriptors the service holds now.
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(svc.pid()) + "/fd"))
    (void)e, ++open_now;
  // Soft and hard limits are both set to three above that count, so eight connecting clients
  // exhaust them and accept fails with "Too many open files".
  rlimit lim{static_cast<rlim_t>(open_now + 3), static_cast<rlim_t>(open_now + 3)};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 8; ++i) hogs.push_back(std::make_unique<RawClient>(svc.socket()));
  wait_until(
      [&] { return svc.stderr_text().find("[ERROR] accept failed: ") != std::string::npos; });
  EXPECT_NE(svc.stderr_text().find("[ERROR] accept failed: Too many open files (os error 24)"),
            std::string::npos);
  // Closing the hogs and widening the limit must let accept recover; the /health answer shows the
  // accept loop kept running.
  hogs.clear();
  rlimit wide{4096, 4096};
  ::prlimit(svc.pid(), RLIMIT_NOFILE, &wide, nullptr);
  auto r = request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Startup, ASecondInstanceLeavesTheLiveSocketAlone) {
  TempDir sockets;
  const std::map<std::string, std::optional<std::string>> env = {
      {"ZUVO_SOCKET_DIR", sockets.path.string()}};
  ServiceProcess first({.env = env});
  ServiceProcess second({.env = env, .wait_for_socket = false});
  // A second start on a socket that a live instance serves must exit with status 1, and the first
  // instance must keep answering.
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("Error: Address already in use (os error 98): another "
                                      "instance serves on " +
                                      first.socket() + "\n"),
            std::string::npos)
      << second.stderr_text();
  auto r = request(first.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A socket left by a killed instance is stale: the next start removes it and serves.
  EXPECT_EQ(first.stop(SIGKILL), -1);
  ASSERT_TRUE(fs::exists(first.socket()));
  // The next start treats the leftover file as stale, replaces it, and serves.
  ServiceProcess third({.env = env});
  ASSERT_TRUE(request(third.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));

  // At exit only its own socket file is removed, not one that has taken the path meanwhile.
  fs::remove(third.socket());
  // The file now at the path is not the one the service created, so at exit the service must leave
  // it and its contents in place.
  std::ofstream(third.socket()) << "someone else's";
  EXPECT_EQ(third.stop(), 0);
  EXPECT_EQ(read_text(third.socket()), "someone else's");
}

TEST(Startup, ALogFileRemovedFromOutsideIsOpenedAgain) {
  enum class Outside { DirectoryRemoved, FileMovedAway };
  // Each way of removing the log is tried on a fresh service.
  for (auto how : {Outside::DirectoryRemoved, Outside::FileMovedAway}) {
    ServiceProcess svc;
    const fs::path log = svc.log_file();
    // The first line reaches the file after the writer's flush interval.
    wait_until([&] { return read_text(log).find("listening") != std::string::npos; });
    ASSERT_NE(read_text(log).find("listening"), std::string::npos);
    if (how == Outside::DirectoryRemoved)
      fs::remove_all(log.parent_path());
    else
      fs::rename(log, log.string() + ".old");
    EXPECT_EQ(svc.stop(), 0);
    // After removal the service opens a new file at the same path. That file holds "stopped" but
    // not the earlier "listening" line.
    std::string now = read_text(log);
    EXPECT_NE(now.find("ruvo_vedez_ov stopped"), std::string::npos) << static_cast<int>(how);
    EXPECT_EQ(now.find("listening"), std::string::npos) << static_cast<int>(how);
    if (how == Outside::FileMovedAway) {
      // Nothing written after the move may reach the renamed file.
      EXPECT_EQ(read_text(log.string() + ".old").find("stopped"), std::string::npos);
    }
  }
}
