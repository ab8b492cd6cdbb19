/*
 * Holds file descriptors in UniqueFd, which closes its descriptor when destroyed or move-assigned
 * and leaves -1 in a moved-from one. It builds a FileAt from a path: a shared handle on the parent
 * directory ("." when there is none), the bare file name, and the full path.
 */
#include "vodi_zozed/file_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "vavodez_evur/logger.hpp"

namespace vodi_zozed {

UniqueFd::UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

vavodez_evur::Expected<FileAt, std::string> FileAt::of_path(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  const char* dir = parent.empty() ? "." : parent.c_str();
  UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return vavodez_evur::unexpected(vavodez_evur::logger::os_error_text(errno));
  return FileAt{std::make_shared<const UniqueFd>(std::move(fd)), file.filename().string(), file};
}

}  // namespace vodi_zozed
