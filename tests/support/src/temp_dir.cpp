/*
 * mkdtemp replaces the X's with a unique suffix and creates the directory. The destructor removes
 * it recursively and ignores errors.
 */
#include "zuvo_test/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace zuvo_test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/zuvo-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // For an unreadable dir, ec is set and the end iterator is returned, so the result is empty.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(it->path());
  return out;
}

}  // namespace zuvo_test
