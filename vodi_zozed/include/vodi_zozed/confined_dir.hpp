#pragma once
// Directories below a trusted root, reached only by walking down from the root's handle: no
// "..", no symbolic link and no directory renamed or swapped meanwhile leads out of the root.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vavodez_evur/expected.hpp"
#include "vodi_zozed/file_at.hpp"

namespace vodi_zozed {

// Why a path was not taken as a directory below the root.
struct ConfineError {
  enum class Kind {
    nul,      // the text holds a NUL, which every system call reads as its end
    outside,  // a ".." or a symbolic link leads out of the root
    root,     // the root itself cannot be resolved (err)
    system,   // a component below the root cannot be resolved (err)
  };
  Kind kind;
  int err = 0;  // the system's error number, for `root` and `system`
};

// A directory below a root, named by the components below it. Symbolic links below the root
// are followed only while they lead to a place inside it, when the path is resolved and again
// when the directory is opened.
class ConfinedDir {
 public:
  // `dir` itself, with its parents, as the trusted root (a path no client chose).
  explicit ConfinedDir(std::filesystem::path dir);
  ConfinedDir(std::filesystem::path root, std::filesystem::path shown_root,
              std::vector<std::string> below);

  // The directory as text for log lines: the root as shown, then the components below it.
  std::filesystem::path path() const;

  struct Opened {
    UniqueFd fd;
    std::filesystem::path path;  // as path() gives it, with links met on the way resolved
  };
  // Creates the root with its parents by name, then walks down from the root's handle,
  // creating what is missing, without following any link out of the root. Errors are the
  // system's text, or a text saying that a link leads out or that a name holds a NUL.
  vavodez_evur::Expected<Opened, std::string> open() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path shown_root_;
  std::vector<std::string> below_;
};

// The absolute `path` as a directory below `root` (the root itself included), with the links
// below the root resolved against what is on disk now; what does not exist yet is taken by
// name. A NUL anywhere in `path` is refused before any component is compared. Creates nothing.
vavodez_evur::Expected<ConfinedDir, ConfineError> confine_below(const std::filesystem::path& root,
                                                                std::string_view path);

}  // namespace vodi_zozed
