/*
 * Creates a file under a fresh name in a directory given by descriptor, writes to it, closes it,
 * and then renames it onto a target in the same directory. Until the rename succeeds, the
 * destructor deletes the file, so an unfinished file does not stay under its temporary name.
 */
#include "vavodez_evur/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "vavodez_evur/logger.hpp"

namespace vavodez_evur {

using logger::os_error_text;

TempFile::TempFile(TempFile&& o) noexcept
    : dir_(o.dir_), fd_(std::exchange(o.fd_, -1)), name_(std::exchange(o.name_, {})) {}

TempFile::~TempFile() { remove(); }

Expected<void, std::string> TempFile::create(int dir,
                                             const std::function<std::string()>& next_name) {
  // `O_EXCL` makes a taken name fail with EEXIST, which moves on to the next name; any other error
  // ends the search, and 100 taken names report EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_name();
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      dir_ = dir;
      fd_ = fd;
      name_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) return unexpected(os_error_text(errno));
  }
  return unexpected(os_error_text(EEXIST));
}

Expected<void, std::string> TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(os_error_text(errno));
    if (n == 0) return unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void, std::string> TempFile::close(bool sync) {
  // `fd_` is cleared first, so a later `forget` will not close the descriptor a second time.
  const int fd = std::exchange(fd_, -1);
  if (sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(os_error_text(err));
  }
  // After EINTR the descriptor is closed all the same.
  if (::close(fd) != 0 && errno != EINTR) return unexpected(os_error_text(errno));
  return {};
}

Expected<void, std::string> TempFile::rename_to(const std::string& target) {
  // On failure the temporary file is removed; on success the name is cleared so the destructor
  // leaves the renamed file alone.
  if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) {
    const int err = errno;
    remove();
    return unexpected(os_error_text(err));
  }
  name_.clear();
  return {};
}

void TempFile::remove() noexcept {
  // The name is taken out before `forget`, which would otherwise clear it.
  const std::string name = std::exchange(name_, {});
  forget();
  if (!name.empty()) ::unlinkat(dir_, name.c_str(), 0);
}

void TempFile::forget() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  name_.clear();
}

}  // namespace vavodez_evur
