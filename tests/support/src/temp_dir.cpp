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

}  // namespace zuvo_test
