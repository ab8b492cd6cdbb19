#pragma once
// A temporary directory for one test.
#include <filesystem>
#include <vector>

namespace zuvo_test {

namespace fs = std::filesystem;

// A fresh directory /tmp/zuvo-test-XXXXXX, removed with all it holds at the end of its scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path path;
};

// Every file below `dir`, at any depth (none when it cannot be read).
std::vector<fs::path> files_below(const fs::path& dir);

}  // namespace zuvo_test
