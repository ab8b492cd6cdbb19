#pragma once
// A file written under a temporary name and renamed over its target once complete, so that the
// target is never seen half written.
#include <functional>
#include <string>
#include <string_view>

#include "vavodez_evur/expected.hpp"

namespace vavodez_evur {

// Names are relative to the directory handle given to create (AT_FDCWD: names are paths). The
// file is removed on every path but a successful rename_to, also when its owner is dropped.
// Not thread-safe: one owner at a time.
class TempFile {
 public:
  TempFile() = default;  // no file yet
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  // Creates the file (mode 0666 less the umask, exclusively, never through a symbolic link)
  // under the first of at most 100 names from `next_name` that does not exist yet.
  Expected<void, std::string> create(int dir, const std::function<std::string()>& next_name);

  bool is_open() const noexcept { return fd_ >= 0; }
  const std::string& name() const noexcept { return name_; }

  // All of `bytes`, interrupted writes repeated.
  Expected<void, std::string> write(std::string_view bytes);
  // Closes the file, after flushing it to the disk when `sync` is set.
  Expected<void, std::string> close(bool sync);
  // Renames the closed file to `target` in the same directory, replacing whatever is there (a
  // symbolic link itself, not what it points to); removes it when that fails.
  Expected<void, std::string> rename_to(const std::string& target);

  // Closes and removes the file now.
  void remove() noexcept;
  // Closes the file and leaves its name alone from now on: someone else removed it.
  void forget() noexcept;

 private:
  int dir_ = -1;
  int fd_ = -1;
  std::string name_;  // empty once the file is no longer ours to remove
};

}  // namespace vavodez_evur
