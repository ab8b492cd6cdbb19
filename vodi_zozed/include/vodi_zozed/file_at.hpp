#pragma once
// Files named by an open directory and a name: once the directory is open, renaming it or
// swapping it for a symbolic link cannot redirect what is read, written or removed there.
#include <filesystem>
#include <memory>
#include <string>

#include "vavodez_evur/expected.hpp"

namespace vodi_zozed {

// Owns one descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept;
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A file in an open directory. `path` names it in log lines and answers only; nothing is opened
// through it.
struct FileAt {
  std::shared_ptr<const UniqueFd> dir;
  std::string name;
  std::filesystem::path path;

  int dir_fd() const noexcept { return dir->get(); }

  // Opens the file's directory by name: for paths that no client chooses. The error is the
  // system's text.
  static vavodez_evur::Expected<FileAt, std::string> of_path(const std::filesystem::path& file);
};

}  // namespace vodi_zozed
