#include "vodi_zozed/confined_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <optional>

#include "vavodez_evur/logger.hpp"
#include "vavodez_evur/utf8.hpp"

namespace vodi_zozed {

namespace fs = std::filesystem;
using vavodez_evur::Expected;
using vavodez_evur::unexpected;
using vavodez_evur::logger::os_error_text;

namespace {

// Longest walk: components plus link targets spliced in, and links followed.
constexpr int kMaxWalkSteps = 4096;
constexpr int kMaxLinks = 40;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The components of `p` without empty ones and ".", the root directory ("/") first.
std::vector<std::string> parts(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c.string());
  return out;
}

// The components of `p` below one of `roots`; nullopt when it lies below none of them.
std::optional<std::deque<std::string>> below_any(const fs::path& p,
                                                 const std::vector<fs::path>& roots) {
  const auto inner = parts(p);
  for (const auto& root : roots) {
    const auto outer = parts(root);
    if (outer.empty()) continue;  // "" holds nothing, not everything
    if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
      continue;
    return std::deque<std::string>(inner.begin() + static_cast<long>(outer.size()), inner.end());
  }
  return std::nullopt;
}

struct WalkEnd {
  std::vector<std::string> names;  // where the walk ended, below the root
  UniqueFd fd;                     // that directory; empty when it does not exist (yet)
};

std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Walks down from the root's handle, opening every component relative to the one above it with
// O_NOFOLLOW, so the kernel never follows a link. Links are resolved here instead, against the
// names walked so far (`roots`: the root's own paths, for absolute targets); one that leads out
// of the root ends the walk. Whatever is swapped meanwhile, only directories reached from the
// root's handle are ever used. `create`: missing directories are made (0777 before the umask);
// otherwise the walk goes on by name past the first missing one.
Expected<WalkEnd, ConfineError> walk_below(UniqueFd root, const std::vector<fs::path>& roots,
                                           std::deque<std::string> todo, bool create) {
  std::vector<std::string> names;
  std::vector<UniqueFd> fds;  // the root's and each existing component's, while they exist
  if (root) fds.push_back(std::move(root));
  auto exists = [&] { return fds.size() == names.size() + 1; };
  auto fail = [](int err) { return unexpected(ConfineError{ConfineError::Kind::system, err}); };
  auto outside = [] { return unexpected(ConfineError{ConfineError::Kind::outside}); };
  int links = 0;
  for (int steps = 0; !todo.empty(); ++steps) {
    if (steps > kMaxWalkSteps) return fail(ELOOP);
    std::string c = std::move(todo.front());
    todo.pop_front();
    // openat() reads "..\0x" as "..": the NUL goes before any comparison of names.
    if (holds_nul(c)) return unexpected(ConfineError{ConfineError::Kind::nul});
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (names.empty()) return outside();
      names.pop_back();
      if (fds.size() > names.size() + 1) fds.pop_back();
      continue;
    }
    if (!exists()) {
      names.push_back(std::move(c));
      continue;
    }
    const int at = fds.back().get();
    UniqueFd next(::openat(at, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      names.push_back(std::move(c));
      fds.push_back(std::move(next));
      continue;
    }
    const int err = errno;
    if (err == ENOENT) {
      if (!create) {
        names.push_back(std::move(c));
        continue;
      }
      if (::mkdirat(at, c.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
      todo.push_front(std::move(c));  // opened like any other: it may be a link by now
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) return fail(err);
    auto target = read_link_at(at, c);
    if (!target) {
      if (errno == EINVAL && err == ENOTDIR) return fail(ENOTDIR);  // a file, not a link
      todo.push_front(std::move(c));  // replaced meanwhile: look again
      continue;
    }
    if (++links > kMaxLinks) return fail(ELOOP);
    const fs::path t(*target);
    std::deque<std::string> spliced;
    if (t.is_absolute()) {
      auto inside = below_any(t, roots);
      if (!inside) return outside();
      spliced = std::move(*inside);
      names.clear();
      fds.resize(1);
    } else {
      for (auto& p : parts(t)) spliced.push_back(std::move(p));
    }
    todo.insert(todo.begin(), std::make_move_iterator(spliced.begin()),
                std::make_move_iterator(spliced.end()));
  }
  WalkEnd end;
  if (exists()) end.fd = std::move(fds.back());
  end.names = std::move(names);
  return end;
}

fs::path joined(fs::path base, const std::vector<std::string>& names) {
  for (const auto& n : names) base /= n;
  return base;
}

}  // namespace

ConfinedDir::ConfinedDir(fs::path dir) : root_(dir), shown_root_(std::move(dir)) {}

ConfinedDir::ConfinedDir(fs::path root, fs::path shown_root, std::vector<std::string> below)
    : root_(std::move(root)), shown_root_(std::move(shown_root)), below_(std::move(below)) {}

fs::path ConfinedDir::path() const { return joined(shown_root_, below_); }

Expected<ConfinedDir::Opened, std::string> ConfinedDir::open() const {
  if (holds_nul(root_.native()))
    return unexpected("the name " + vavodez_evur::debug_quote(root_.native()) + " holds a NUL");
  const std::string shown_root = vavodez_evur::utf8_lossy(root_.native());
  std::error_code ec;
  if (!root_.empty()) fs::create_directories(root_, ec);
  if (ec) return unexpected(os_error_text(ec.value()));
  UniqueFd root(::open(root_.empty() ? "." : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unexpected(os_error_text(errno));
  std::vector<fs::path> roots{fs::weakly_canonical(root_.empty() ? "." : root_, ec),
                              root_.lexically_normal()};
  if (ec) roots.erase(roots.begin());
  auto end = walk_below(std::move(root), roots, {below_.begin(), below_.end()}, true);
  if (!end) {
    switch (end.error().kind) {
      case ConfineError::Kind::outside:
        return unexpected("a symbolic link leads out of " + shown_root);
      case ConfineError::Kind::nul:
        return unexpected("a name below " + shown_root + " holds a NUL");
      default:
        return unexpected(os_error_text(end.error().err));
    }
  }
  return Opened{std::move(end->fd), joined(shown_root_, end->names)};
}

Expected<ConfinedDir, ConfineError> confine_below(const fs::path& root, std::string_view path) {
  if (holds_nul(root.native()) || holds_nul(path))
    return unexpected(ConfineError{ConfineError::Kind::nul});
  std::error_code ec;
  fs::path resolved_root = fs::weakly_canonical(root, ec);
  if (ec) return unexpected(ConfineError{ConfineError::Kind::root, ec.value()});
  const std::vector<fs::path> roots{resolved_root, root.lexically_normal()};
  auto below = below_any(fs::path(path), roots);
  if (!below) return unexpected(ConfineError{ConfineError::Kind::outside});
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd && errno != ENOENT) return unexpected(ConfineError{ConfineError::Kind::root, errno});
  auto end = walk_below(std::move(root_fd), roots, std::move(*below), false);
  if (!end) return unexpected(end.error());
  return ConfinedDir(root, std::move(resolved_root), std::move(end->names));
}

}  // namespace vodi_zozed
