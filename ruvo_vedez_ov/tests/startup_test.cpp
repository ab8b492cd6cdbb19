// Start-up, paths, exit statuses and shutdown of the real binary.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include "ruvo_vedez_ov/config.hpp"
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

TEST(Startup, ListensLogsAndStopsOnSigterm) {
  ServiceProcess svc;
  struct stat st;
  ASSERT_EQ(::stat(svc.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  std::string listening =
      "ruvo_vedez_ov listening on " + svc.home() + "/zuvo/var/sockets/vodi_zozed/ui.sock";
  EXPECT_EQ(svc.stdout_text(), "[INFO] " + listening + "\n");
  EXPECT_EQ(svc.stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(svc.socket()));
  EXPECT_EQ(
      svc.stdout_text(),
      "[INFO] " + listening +
          "\n[INFO] Received SIGTERM, shutting down gracefully...\n[INFO] ruvo_vedez_ov stopped\n");
  // Every line queued before the exit is in the file, in the record format.
  std::string log = read_text(svc.log_file());
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(log.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), 3u) << log;
  std::vector<std::string> messages = {listening, "Received SIGTERM, shutting down gracefully...",
                                       "ruvo_vedez_ov stopped"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto tab = lines[i].find('\t');
    EXPECT_GT(std::stoll(lines[i].substr(0, tab)), 1700000000);
    EXPECT_EQ(lines[i].substr(tab), "\t0\t10\t-\t" + messages[i]);
  }
}

TEST(Startup, SigintStopsAndStaleSocketIsReplaced) {
  TempDir sockets;
  fs::create_directories(sockets.path / "vodi_zozed");
  std::ofstream(sockets.path / "vodi_zozed/ui.sock") << "stale";
  ServiceProcess svc({.env = {{"ZUVO_SOCKET_DIR", sockets.path.string()}}});
  auto r = request(svc.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(svc.stop(SIGINT), 0);
  EXPECT_NE(svc.stdout_text().find("[INFO] Received SIGINT, shutting down gracefully...\n"),
            std::string::npos);
  EXPECT_EQ(svc.stdout_text().find("SIGTERM"), std::string::npos);
}

TEST(Startup, ExitStatuses) {
  TempDir tmp;
  fs::create_directories(tmp.path / "ro");
  std::ofstream(tmp.path / "file") << "";
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string stderr_has;
  };
  std::vector<Case> cases = {
      {"long path",
       {{"ZUVO_SOCKET_DIR", (tmp.path / std::string(100, 'd')).string()}},
       1,
       "Error: path must be shorter than SUN_LEN\n"},
      {"directory impossible",
       {{"ZUVO_SOCKET_DIR", (tmp.path / "file" / "sub").string()}},
       1,
       "Error: Not a directory (os error 20)\n"},
      {"zero workers", {{"ZUVO_WORKERS", "0"}}, 101, "ZUVO_WORKERS"},
      {"workers not a number", {{"ZUVO_WORKERS", "many"}}, 101, "ZUVO_WORKERS"},
  };
  for (auto& c : cases) {
    ServiceProcess svc({.env = c.env, .wait_for_socket = false});
    EXPECT_EQ(svc.wait_exit(), c.status) << c.name;
    EXPECT_NE(svc.stderr_text().find(c.stderr_has), std::string::npos)
        << c.name << ": " << svc.stderr_text();
  }
  // The directory of a too-long path is created before binding fails.
  EXPECT_TRUE(fs::is_directory(tmp.path / std::string(100, 'd') / "vodi_zozed"));
}

TEST(Startup, BadFilterPiecesWarnAndWorkersSetting) {
  ServiceProcess svc(
      {.env = {{"ZUVO_LOG", "ruvo_vedez_ov=loud,ruvo_vedez_ov=debug"}, {"ZUVO_WORKERS", "2"}}});
  EXPECT_NE(svc.stderr_text().find("ignoring `ruvo_vedez_ov=loud`: "), std::string::npos)
      << svc.stderr_text();
  EXPECT_EQ(svc.stop(), 0);
}

TEST(Startup, ClosedStdinAndVanishingClients) {
  ServiceProcess svc({.close_stdin = true});
  std::string fd0 = fs::read_symlink("/proc/" + std::to_string(svc.pid()) + "/fd/0").string();
  EXPECT_EQ(fd0, "/dev/null");
  for (int i = 0; i < 20;
       ++i) {  // a client gone before its answer is written must not end the process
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
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(svc.pid()) + "/fd"))
    (void)e, ++open_now;
  rlimit lim{static_cast<rlim_t>(open_now + 3), static_cast<rlim_t>(open_now + 3)};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> hogs;
  for (int i = 0; i < 8; ++i) hogs.push_back(std::make_unique<RawClient>(svc.socket()));
  wait_until(
      [&] { return svc.stderr_text().find("[ERROR] accept failed: ") != std::string::npos; });
  EXPECT_NE(svc.stderr_text().find("[ERROR] accept failed: Too many open files (os error 24)"),
            std::string::npos);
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
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("Error: Address already in use (os error 98)\n"),
            std::string::npos)
      << second.stderr_text();
  auto r = request(first.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A socket left by a killed instance is stale: the next start removes it and serves.
  EXPECT_EQ(first.stop(SIGKILL), -1);
  ASSERT_TRUE(fs::exists(first.socket()));
  ServiceProcess third({.env = env});
  ASSERT_TRUE(request(third.socket(), "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));

  // At exit only its own socket file is removed, not one that has taken the path meanwhile.
  fs::remove(third.socket());
  std::ofstream(third.socket()) << "someone else's";
  EXPECT_EQ(third.stop(), 0);
  EXPECT_EQ(read_text(third.socket()), "someone else's");
}

TEST(Startup, ALogFileRemovedFromOutsideIsOpenedAgain) {
  enum class Outside { DirectoryRemoved, FileMovedAway };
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
    std::string now = read_text(log);
    EXPECT_NE(now.find("ruvo_vedez_ov stopped"), std::string::npos) << static_cast<int>(how);
    EXPECT_EQ(now.find("listening"), std::string::npos) << static_cast<int>(how);
    if (how == Outside::FileMovedAway) {
      EXPECT_EQ(read_text(log.string() + ".old").find("stopped"), std::string::npos);
    }
  }
}
