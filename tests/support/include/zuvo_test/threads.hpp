#pragma once
// Threads of a process as the kernel reports them, for tests and benchmarks that check how many
// of them run at once.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zuvo_test {

// Threads of `pid` that are running or waiting for a CPU (state R), but `skip` (a thread id,
// or 0); with a `name`, only the threads so named.
inline int runnable_threads(pid_t pid, std::string_view name = {}, pid_t skip = 0) {
  int n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (skip != 0 && task.path().filename() == std::to_string(skip)) continue;
    // A thread may end between the listing and the read: its file then reads as nothing.
    const int fd = ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    const std::string_view stat(buf, static_cast<std::size_t>(got));
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos ||
        close + 2 >= stat.size())
      continue;
    if (!name.empty() && stat.substr(open + 1, close - open - 1) != name) continue;
    if (stat[close + 2] == 'R') ++n;
  }
  return n;
}

}  // namespace zuvo_test
