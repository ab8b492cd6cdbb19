/*
 * Tests confine_below, which resolves a requested directory path against a root and follows
 * symbolic links only while they stay below it, and ConfinedDir::open, which creates missing
 * directories below the root and returns a descriptor for the result. The Room fixture gives one
 * root with a directory, a file and links pointing inside, outside, to a file and at themselves,
 * plus a sibling directory outside it. The last two tests swap a component for a link between or
 * during resolving and opening, and check that opening, walking again from the root's handle,
 * never reaches outside.
 */
#include "vodi_zozed/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "zuvo_test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using vodi_zozed::confine_below;
using vodi_zozed::ConfinedDir;
using vodi_zozed::ConfineError;
using zuvo_test::TempDir;

namespace {

std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path());
  return out;
}

// A root with a directory, a file, and links that lead in, out and round in circles.
struct Room {
  // Declared first, so root and elsewhere, initialised from its path in declaration order, see it
  // already constructed.
  TempDir tmp;
  fs::path root = tmp.path / "root";
  fs::path elsewhere = tmp.path / "elsewhere";
  // in and rel reach topics absolutely and relatively, topics/up climbs to other and so stays
  // inside, out and up lead to elsewhere, loop points at itself and to_plain at the plain file;
  // relative targets count from the link's own directory.
  Room() {
    fs::create_directories(root / "topics");
    fs::create_directories(root / "race" / "sub");
    fs::create_directories(root / "other" / "sub");
    fs::create_directories(elsewhere / "sub");
    std::ofstream(root / "plain") << "x";
    fs::create_symlink(root / "topics", root / "in");
    fs::create_symlink("topics", root / "rel");
    fs::create_symlink("../other", root / "topics" / "up");
    fs::create_symlink(elsewhere, root / "out");
    fs::create_symlink("../elsewhere", root / "up");
    fs::create_symlink("loop", root / "loop");
    fs::create_symlink("plain", root / "to_plain");
  }
};

// Turns a kind into text so that a mismatch prints readable names on both sides.
std::string kind_name(ConfineError::Kind k) {
  switch (k) {
    case ConfineError::Kind::nul:
      return "nul";
    case ConfineError::Kind::outside:
      return "outside";
    case ConfineError::Kind::root:
      return "root";
    case ConfineError::Kind::system:
      return "system";
  }
  return "?";
}

}  // namespace

// Paths are taken by name where nothing exists, so missing/../topics gives topics; a .. above the
// root is refused even when the path comes back in, and a sibling whose name merely begins with
// the root's text counts as outside.
TEST(ConfineBelow, TakesOnlyADirectoryThatLiesInsideTheRoot) {
  Room room;
  const fs::path& root = room.root;
  struct Case {
    std::string path;
    std::optional<fs::path> dir;  // nullopt: refused with `kind` (and `err`)
    ConfineError::Kind kind = ConfineError::Kind::outside;
    int err = 0;
  } cases[] = {
      {root.string(), root},
      {(root / "topics/new/deeper").string(), root / "topics/new/deeper"},
      {(root / "missing/../topics").string(), root / "topics"},
      {(root / "in/x").string(), root / "topics/x"},  // links that stay inside
      {(root / "rel/x").string(), root / "topics/x"},
      {(root / "topics/up/sub").string(), root / "other/sub"},
      // ".." at the root, also on the way back in
      {(root / "..").string(), std::nullopt},
      {(root / "topics/../..").string(), std::nullopt},
      {(root / "../root/topics").string(), std::nullopt},
      // links out, a sibling that shares the root's name as a prefix, elsewhere
      {(root / "out").string(), std::nullopt},
      {(root / "out/sub").string(), std::nullopt},
      {(root / "up").string(), std::nullopt},
      {root.string() + "x", std::nullopt},
      {room.elsewhere.string(), std::nullopt},
      // a file in place of a directory, directly or through a link; a loop
      {(root / "plain/x").string(), std::nullopt, ConfineError::Kind::system, ENOTDIR},
      {(root / "to_plain/x").string(), std::nullopt, ConfineError::Kind::system, ENOTDIR},
      {(root / "loop/x").string(), std::nullopt, ConfineError::Kind::system, ELOOP},
      // what openat() would read as "..", or as "topics"
      {root.string() + "/..\0x/elsewhere"s, std::nullopt, ConfineError::Kind::nul},
      {root.string() + "/topics\0x/y"s, std::nullopt, ConfineError::Kind::nul},
      {root.string() + "/new\0"s, std::nullopt, ConfineError::Kind::nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = confine_below(root, c.path);
    if (c.dir) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r holds an error, and r->path() below only when it holds a path.
      ASSERT_TRUE(r) << kind_name(r.error().kind) << " " << r.error().err;
      EXPECT_EQ(r->path(), *c.dir);
    } else {
      ASSERT_FALSE(r) << r->path();
      EXPECT_EQ(kind_name(r.error().kind), kind_name(c.kind));
      EXPECT_EQ(r.error().err, c.err);
    }
  }
  // Resolving creates nothing.
  EXPECT_FALSE(fs::exists(root / "topics/new"));
  EXPECT_FALSE(fs::exists(root / "topics/x"));
}

// A root that does not exist yet is walked by name and nothing is created; a NUL inside the root
// itself is refused outright.
TEST(ConfineBelow, AMissingRootIsWalkedByNameAndANulInTheRootIsRefused) {
  TempDir tmp;
  auto missing = confine_below(tmp.path / "later", (tmp.path / "later/a/b").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->path(), tmp.path / "later/a/b");
  EXPECT_FALSE(fs::exists(tmp.path / "later"));
  // The s suffix keeps the embedded NUL that a plain char literal would end at.
  const fs::path nul_root = tmp.path.string() + "/r\0x"s;
  auto nul = confine_below(nul_root, (tmp.path / "r").string());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ConfineError::Kind::nul);
}

TEST(ConfinedDir, OpeningCreatesWhatIsMissingAndNeverLeavesTheRoot) {
  Room room;
  const fs::path& root = room.root;
  struct Case {
    std::vector<std::string> below;
    std::optional<fs::path> opened;  // nullopt: refused with `error`
    std::string error;
  } cases[] = {
      {{"a", "b"}, root / "a/b"},
      {{"in", "new"}, root / "topics/new"},
      {{"plain", "x"}, std::nullopt, "Not a directory (os error 20)"},
      {{"out", "x"}, std::nullopt, "a symbolic link leads out of " + root.string()},
      {{"up"}, std::nullopt, "a symbolic link leads out of " + root.string()},
      {{"..\0x"s, "elsewhere"}, std::nullopt, "a name below " + root.string() + " holds a NUL"},
      {{"topics\0x"s}, std::nullopt, "a name below " + root.string() + " holds a NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below.front());
    auto r = ConfinedDir(root, root, c.below).open();
    if (c.opened) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->path, *c.opened);
      EXPECT_TRUE(fs::is_directory(*c.opened));
      // Equal inode numbers from fstat on the returned descriptor and stat on the expected path
      // show the descriptor is that very directory.
      struct stat by_fd {};
      struct stat by_name {};
      ASSERT_EQ(::fstat(r->fd.get(), &by_fd), 0);
      ASSERT_EQ(::stat(c.opened->c_str(), &by_name), 0);
      EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(files_below(room.elsewhere), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(room.elsewhere / "x"));
  EXPECT_FALSE(fs::exists(room.tmp.path / "elsewhere" / "elsewhere"));
  EXPECT_FALSE(fs::exists(root / "topics" / "x"));

  // A root passing through a plain file fails with ENOTDIR; for a root holding a NUL only the
  // message's end is checked, since its start names the root.
  auto file_root = ConfinedDir(root / "plain" / "sub").open();
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error(), "Not a directory (os error 20)");
  auto nul_root = ConfinedDir(fs::path(root.string() + "\0x"s)).open();
  ASSERT_FALSE(nul_root);
  EXPECT_TRUE(nul_root.error().ends_with(" holds a NUL")) << nul_root.error();
}

// The check and the opening are two steps: a component renamed and replaced by a link between
// them is walked again from the root's handle, so a link out is not followed.
TEST(ConfinedDir, AComponentSwappedForALinkAfterTheCheckIsFollowedOnlyInside) {
  // confine_below accepts race/sub before the swap, so only open() meets the new link, which
  // points inside or outside by turn.
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "link inside" : "link outside");
    Room room;
    auto dir = confine_below(room.root, (room.root / "race/sub").string());
    ASSERT_TRUE(dir);
    fs::rename(room.root / "race", room.root / "was-race");
    fs::create_symlink(inside ? room.root / "other" : room.elsewhere, room.root / "race");
    auto opened = dir->open();
    if (inside) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(opened->path, room.root / "other/sub");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "a symbolic link leads out of " + room.root.string());
    }
  }
}

// Another local user swaps a middle component with a link to the outside, over and over, while
// directories below it are resolved and opened and files are made in them.
TEST(ConfinedDir, ARenameRaceOnAMiddleComponentPutsNothingOutside) {
  // swap links to elsewhere; the thread keeps exchanging it with race, so race is in turn the real
  // directory or a link out.
  Room room;
  fs::create_symlink(room.elsewhere, room.root / "swap");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps both names in one step, so at every instant one name is the directory
  // and the other the link.
  std::thread swapper([&] {
    const std::string a = (room.root / "race").string(), b = (room.root / "swap").string();
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int made = 0;
  for (int i = 0; i < 2000; ++i) {
    auto dir = confine_below(room.root, (room.root / "race/sub").string());
    if (!dir) continue;  // the link was in place when it was resolved
    auto opened = dir->open();
    if (!opened) continue;
    const std::string name = "f" + std::to_string(i);
    // O_EXCL with a name unique to the round means each success is a new file, created through the
    // returned descriptor and so inside whatever directory it really opened.
    const int fd = ::openat(opened->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::close(fd);
      ++made;
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(made, 0);
  EXPECT_EQ(files_below(room.elsewhere), std::vector<fs::path>{});
  // Whichever name the real directory ends under, every file made is there and elsewhere is empty;
  // made > 0 shows the loop did not pass by refusing everything.
  EXPECT_EQ(files_below(room.root / "race").size() + files_below(room.root / "swap").size(),
            static_cast<std::size_t>(made));
}
