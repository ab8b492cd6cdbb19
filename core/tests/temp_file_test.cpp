/*
 * Tests TempFile, which creates a new file by name inside a directory given as an open descriptor,
 * writes to it, closes it and renames it to a final name in that directory. The tests show that a
 * rename replaces a symlink at the target instead of writing through it. They show that create
 * asks a name generator for names until one is free, without opening an existing file or link.
 * They also show that the file is removed on every path except a rename or forget.
 */
#include "vavodez_evur/temp_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zuvo_test/temp_dir.hpp"

namespace vavodez_evur {
namespace {

namespace fs = std::filesystem;
using zuvo_test::TempDir;

// A missing file gives an empty string, because a failed stream yields no characters.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// tmp is declared before fd, so the directory exists when fd is opened. Members are destroyed
// after the destructor body, so fd is closed before the directory goes.
struct Dir {
  TempDir tmp;
  int fd = ::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ~Dir() { ::close(fd); }
};

TEST(TempFile, RenamedIntoPlaceOverWhatIsThereALinkItselfIncluded) {
  Dir dir;
  std::ofstream(dir.tmp.path / "elsewhere") << "kept";
  fs::create_symlink(dir.tmp.path / "elsewhere", dir.tmp.path / "target");
  TempFile f;
  ASSERT_TRUE(f.create(dir.fd, [] { return std::string(".target.part"); }));
  ASSERT_TRUE(f.write("new bytes"));
  ASSERT_TRUE(f.close(true));
  // The name is taken relative to dir.fd, like the one from the generator.
  ASSERT_TRUE(f.rename_to("target"));
  EXPECT_FALSE(fs::is_symlink(dir.tmp.path / "target"));
  EXPECT_EQ(read(dir.tmp.path / "target"), "new bytes");
  EXPECT_EQ(read(dir.tmp.path / "elsewhere"), "kept");
  EXPECT_FALSE(fs::exists(dir.tmp.path / ".target.part"));
}

TEST(TempFile, TakesTheNextNameAndNeverOpensAnExistingFileOrLink) {
  Dir dir;
  std::ofstream(dir.tmp.path / "a") << "not ours";
  fs::create_symlink(dir.tmp.path / "missing", dir.tmp.path / "b");
  const char* names[] = {"a", "b", "c"};
  int next = 0;
  TempFile f;
  // The generator is called again after each taken name: "a" is a file and "b" is a dangling link.
  // The check on "missing" shows the link was not followed.
  ASSERT_TRUE(f.create(dir.fd, [&] { return std::string(names[next++]); }));
  EXPECT_EQ(f.name(), "c");
  EXPECT_EQ(read(dir.tmp.path / "a"), "not ours");
  EXPECT_FALSE(fs::exists(dir.tmp.path / "missing"));

  TempFile none;
  // A generator that keeps giving a taken name ends in the OS error text.
  auto r = none.create(dir.fd, [] { return std::string("a"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
}

TEST(TempFile, RemovedOnEveryPathButARename) {
  Dir dir;
  // Returned by value, so the caller's object takes over the duty to remove the file.
  const auto make = [&](const char* name) {
    TempFile f;
    EXPECT_TRUE(f.create(dir.fd, [name] { return std::string(name); }));
    EXPECT_TRUE(f.write("x"));
    return f;
  };
  { TempFile dropped = make("dropped"); }
  {
    TempFile closed = make("closed");
    ASSERT_TRUE(closed.close(false));
  }
  {
    TempFile failed = make("failed");
    ASSERT_TRUE(failed.close(false));
    // A failed rename still removes the temporary file.
    EXPECT_FALSE(failed.rename_to("no/such/dir"));
    EXPECT_FALSE(fs::exists(dir.tmp.path / "failed"));
  }
  {
    // Someone else's file now stands at the name: forgetting leaves it alone.
    TempFile forgotten = make("forgotten");
    // After forget, the destructor leaves the file at its name.
    forgotten.forget();
  }
  EXPECT_EQ(zuvo_test::files_below(dir.tmp.path),
            std::vector<fs::path>{dir.tmp.path / "forgotten"});
}

}  // namespace
}  // namespace vavodez_evur
