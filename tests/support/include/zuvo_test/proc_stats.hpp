#pragma once
// What the kernel reports of a process's memory, CPU time and sockets, for tests and benchmarks
// that measure the service they started.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zuvo_test {

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when it is not there.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// CPU time (user + system) of the given processes, in seconds, all their threads included.
inline double cpu_seconds(const std::vector<pid_t>& pids) {
  double total = 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields after the name: state is the 3rd field; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 13; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// The process's open sockets, descriptor number to socket. Sockets rather than every descriptor:
// the service opens its log file with its first line, which on a busy machine comes late.
inline std::map<int, std::string> open_sockets(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string what = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (what.starts_with("socket:")) out[std::stoi(e.path().filename().string())] = std::move(what);
  }
  return out;
}

// The same as text, for a failure message.
inline std::string describe_sockets(pid_t pid) {
  std::string text;
  for (const auto& [fd, what] : open_sockets(pid)) text += " " + std::to_string(fd) + ":" + what;
  return text;
}

}  // namespace zuvo_test
