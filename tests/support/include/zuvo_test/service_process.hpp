/*
 * Starts the service binary as a forked child whose HOME is a fresh temporary directory, with
 * stdout and stderr going to files there. The child's environment is the parent's, with HOME
 * replaced, the socket-dir, data and log variables removed, and Options.env applied last. Unless
 * told not to, the constructor then waits until stdout shows " listening on " and a RawClient can
 * connect to the socket path derived from that same environment. exited_or_dead reaps the child
 * without blocking and records its status, which wait_ready, wait_exit and the destructor all
 * depend on.
 */
#pragma once
// The real service binary on a temporary HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zuvo_test/raw_client.hpp"
#include "zuvo_test/temp_dir.hpp"
#include "zuvo_test/wait.hpp"

namespace zuvo_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline fs::path binary_dir() {
  // The ZUVO_BINARY_DIR environment variable, when set, wins over the compile-time macro of the
  // same name.
  const char* d = std::getenv("ZUVO_BINARY_DIR");
  return d ? fs::path(d) : fs::path(ZUVO_BINARY_DIR);
}

// The service binary with HOME set to a fresh temporary directory (plus extra variables).
class ServiceProcess {
 public:
  struct Options {
    // A nullopt entry removes the variable even when the parent has it; other entries add or
    // replace.
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    bool wait_for_socket = true;
    bool close_stdin = false;
    // RLIMIT_FSIZE of the service, with SIGXFSZ ignored: writes past it fail with EFBIG, as
    // they would on a full disk.
    std::optional<rlim_t> file_size_limit;
  };

  ServiceProcess() : ServiceProcess(Options{}) {}
  explicit ServiceProcess(Options opts) {
    home_ = home_dir_.path.string();
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Options.env is applied after these defaults, so a test can set ZUVO_SOCKET_DIR, ZUVO_LOG or
    // HOME again.
    env["HOME"] = home_;
    env.erase("ZUVO_SOCKET_DIR");
    env.erase("VODI_ZOZED_DATA");
    env.erase("ZUVO_LOG");
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> kvs;
    for (auto& [k, v] : env)
      if (v) kvs.push_back(k + "=" + *v);
    // envp points into the strings in kvs, which stay alive through execve because fork gives the
    // child a copy of them.
    std::vector<char*> envp;
    for (auto& s : kvs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string bin = (binary_dir() / "bin" / "ruvo_vedez_ov").string();
    std::string out = (home_dir_.path / "stdout.txt").string(),
                err = (home_dir_.path / "stderr.txt").string();
    pid_ = ::fork();
    // In the child, a failed execve ends it with 127, which wait_exit then reports as the exit
    // status.
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (opts.close_stdin) ::close(0);
      if (opts.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are the same value, so the service cannot raise its own limit.
        rlimit limit{*opts.file_size_limit, *opts.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    // Derived from the merged environment, so an override in Options.env moves the path the tests
    // connect to.
    socket_ = socket_path_for(env);
    // The caller can call wait_ready later itself.
    if (!opts.wait_for_socket) return;
    try {
      wait_ready();
    } catch (...) {
      // A throwing constructor runs no destructor: end the child here, or it outlives the test.
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      throw;
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;

  void wait_ready() {
    const bool ready = wait_until([&] {
      if (exited_or_dead()) throw std::runtime_error("service exited early: " + stderr_text());
      // A connect is tried only once the line is on stdout; a child that has already exited throws
      // at once with its stderr, not after the full ceiling.
      if (stdout_text().find(" listening on ") == std::string::npos) return false;
      try {
        RawClient probe(socket_);
        return true;
      } catch (...) {
        return false;
      }
    });
    if (!ready) throw std::runtime_error("service did not start: " + stderr_text());
  }

  // Sends a signal and waits for the exit status (-1 when killed by a signal).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    // Returns -1 for SIGKILL; whether SIGTERM gives 0 depends on how the service handles it.
    return wait_exit();
  }
  // A sanitizer build's leak check at exit takes seconds when many run at once.
  int wait_exit() {
    if (!wait_until([&] { return exited_or_dead(); }))
      throw std::runtime_error("service did not exit");
    return exit_status_;
  }

  const std::string& socket() const { return socket_; }
  const std::string& home() const { return home_; }
  // Built from the temporary home_, even when Options.env sets a different HOME.
  fs::path log_file() const { return fs::path(home_) / "zuvo/var/logs/zuvo/voice/ui.log"; }
  std::string stdout_text() const { return read_text(home_dir_.path / "stdout.txt"); }
  std::string stderr_text() const { return read_text(home_dir_.path / "stderr.txt"); }
  pid_t pid() const { return pid_; }

 private:
  static std::string socket_path_for(const std::map<std::string, std::optional<std::string>>& env) {
    auto it = env.find("ZUVO_SOCKET_DIR");
    // For example, with HOME=/tmp/zuvo-test-ab12cd and no ZUVO_SOCKET_DIR, the result is
    // /tmp/zuvo-test-ab12cd/zuvo/var/sockets/vodi_zozed/ui.sock.
    std::string dir =
        it != env.end() && it->second ? *it->second : *env.at("HOME") + "/zuvo/var/sockets";
    return dir + "/vodi_zozed/ui.sock";
  }
  bool exited_or_dead() {
    if (exited_) return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs; exited_ then stops any further waitpid on a pid
    // already reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    return false;
  }

  // Declared first, so it exists before the constructor body uses its path and is destroyed only
  // after the destructor body has killed the child.
  TempDir home_dir_;
  std::string home_;
  std::string socket_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
};

}  // namespace zuvo_test
