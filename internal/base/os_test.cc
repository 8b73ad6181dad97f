/*
 * Exercises the os functions on the real file system and compares contents, error texts and errno
 * values with what the kernel gives. Each test works in its own fresh directory, kept in dir_,
 * which is removed with everything in it once the test ends. Tests build their input below it with
 * Write and MkdirAll, in that tree's order: a directory has to exist before Write can put a file
 * in it. An Error is true when it holds a failure, so EXPECT_FALSE on a call means that it
 * succeeded.
 */
#include "internal/base/os.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/io.h"

namespace ostrel::os {
namespace {

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "os-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string path = dir_ + "/" + rel;
    // The stream is a temporary that dies with this statement, so the content is flushed and the
    // file closed before a test gets the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// The errno a failure carries, or 0 when it is no system call error.
int Errno(const Error& err) {
  const auto* sys = As<SyscallError>(err);
  return sys == nullptr ? 0 : sys->errnum();
}

TEST_F(OsTest, ReadFileReadsPastOneBufferAndReportsTheOpen) {
  // The tail differs from the filling, so a read that stops early or loses its last piece can't
  // pass for the full 20003 bytes.
  const std::string content(20000, 'x');
  EXPECT_EQ(ReadFile(Write("big", content + "end")), content + "end");
  EXPECT_EQ(ReadFile(Write("empty", "")), "");

  const auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: No such file or directory");
  EXPECT_EQ(Errno(missing.error()), ENOENT);
  // A directory can be opened for reading; it is reading from it that gives EISDIR, so this covers
  // a failure after a successful open.
  EXPECT_EQ(Errno(ReadFile(dir_).error()), EISDIR);
}

TEST_F(OsTest, OpenedFilesCopyToTheirEnd) {
  const std::string content(100000, 'y');
  Result<std::unique_ptr<File>> f = Open(Write("big", content));
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  StringWriter out;
  EXPECT_EQ(Copy(out, **f), Result<int64_t>(100000));
  EXPECT_EQ(out.str(), content);
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ((*f)->Close(), ErrClosed);
  char buf[1];
  EXPECT_EQ((*f)->Read(buf).error(), ErrClosed);

  const auto missing = Open(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: No such file or directory");
  EXPECT_TRUE(IsNotExist(Errorf("wrapped: %w", missing.error())));
  EXPECT_FALSE(IsNotExist(Open(dir_).value()->Read(buf).error()));  // EISDIR
}

TEST_F(OsTest, ReadDirNamesListsSortedWithoutDots) {
  // Created out of order, so a listing in creation order would fail the comparison; ".hidden"
  // sorts first because '.' comes before the letters.
  Write("b", "");
  Write("a", "");
  Write(".hidden", "");
  ASSERT_EQ(::mkdir((dir_ + "/c").c_str(), 0700), 0);
  EXPECT_EQ(ReadDirNames(dir_), (std::vector<std::string>{".hidden", "a", "b", "c"}));
  EXPECT_EQ(ReadDirNames(dir_ + "/c"), std::vector<std::string>{});

  const auto missing = ReadDirNames(dir_ + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: No such file or directory");
  EXPECT_EQ(Errno(ReadDirNames(Write("file", "")).error()), ENOTDIR);
}

TEST_F(OsTest, MkdirAllCreatesParentsAndRefusesFiles) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0750));
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With 077,
  // for example, the 0750 asked for becomes 0700.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~umask) << "parents get the same mode";
  EXPECT_FALSE(MkdirAll(deep, 0700)) << "an existing directory is no error";

  const std::string file = Write("file", "");
  EXPECT_EQ(Errno(MkdirAll(file + "/sub", 0700)), ENOTDIR);
  // mkdir itself reports EEXIST for a path that is taken; the caller must see ENOTDIR when what is
  // there is no directory.
  const Error on_file = MkdirAll(file, 0700);
  EXPECT_EQ(Errno(on_file), ENOTDIR);
  EXPECT_EQ(on_file.Message(), "mkdir " + file + ": Not a directory");
}

TEST_F(OsTest, TemporaryNamesFollowThePattern) {
  auto dir = MkdirTemp(dir_, "hooks-*.d");
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  const std::string name = std::filesystem::path(*dir).filename();
  ASSERT_TRUE(name.starts_with("hooks-") && name.ends_with(".d")) << name;
  // The pattern holds no digit, so one found here comes from the number put in place of the "*".
  EXPECT_NE(name.find_first_of("0123456789"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without a "*" the number goes at the end, so only the start of the name is known.
  auto file = CreateTemp(*dir, "trace");
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_TRUE(std::filesystem::path(file->second).filename().string().starts_with("trace"));
  ASSERT_EQ(::fstat(file->first, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::write(file->first, "x", 1), 1);
  ::close(file->first);

  // The random number is part of the path in the message, so only the text up to the "x" can be
  // compared.
  auto missing = CreateTemp(dir_ + "/missing", "x*");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open " + dir_ + "/missing/x")) << missing.error().Message();
}

TEST_F(OsTest, RemoveAllRemovesTreesWithoutFollowingLinks) {
  ASSERT_FALSE(MkdirAll(dir_ + "/tree/sub", 0700));
  Write("tree/sub/f", "x");
  ASSERT_FALSE(MkdirAll(dir_ + "/kept", 0700));
  Write("kept/f", "x");
  // The link sits inside the tree and its target outside: removal has to take the link and leave
  // kept/f alone.
  std::filesystem::create_directory_symlink(dir_ + "/kept", dir_ + "/tree/link");

  EXPECT_FALSE(RemoveAll(dir_ + "/tree"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/kept/f"));
  EXPECT_FALSE(RemoveAll(dir_ + "/none")) << "a missing path is no error";
}

// A directory of the tree is swapped for a link to a look-alike tree
// outside, over and over, while the removal runs: whatever the timing, the
// removal must never reach through the link.
TEST_F(OsTest, RemoveAllNeverFollowsALinkSwappedInDuringTheWalk) {
  const std::string outside = dir_ + "/outside";
  const std::string tree = dir_ + "/tree";
  // More entries make the walk longer, which gives the swaps more chances to land inside it; the
  // rounds repeat it because the timing is left to chance.
  constexpr int kEntries = 20;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < kEntries; ++i) {
      // The outside tree has the same names below it as tree/a, so a walk that went through the
      // link would find just the files it means to delete.
      ASSERT_FALSE(MkdirAll(outside + "/sub/" + std::to_string(i), 0700));
      Write("outside/sub/" + std::to_string(i) + "/f", "keep");
      ASSERT_FALSE(MkdirAll(tree + "/a/sub/" + std::to_string(i), 0700));
      Write("tree/a/sub/" + std::to_string(i) + "/f", "x");
    }
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      while (!stop) {
        // One cycle moves the directory away, puts the link in its place, then undoes both. Once
        // the removal has deleted "a", this rename fails and the loop just checks stop again.
        if (::rename((tree + "/a").c_str(), (dir_ + "/moved").c_str()) != 0) continue;
        (void)::symlink(outside.c_str(), (tree + "/a").c_str());
        // Lets the removal run while the link is in place.
        std::this_thread::yield();
        ::unlink((tree + "/a").c_str());
        ::rename((dir_ + "/moved").c_str(), (tree + "/a").c_str());
      }
    });
    (void)RemoveAll(tree);  // may fail when it meets the swap half-way
    // The swapper has to be finished before the next removal, which runs without a rival and so
    // must succeed.
    stop = true;
    swapper.join();
    ASSERT_FALSE(RemoveAll(tree));
    // If the tree vanished in the middle of a cycle, the directory could not be moved back and is
    // still here; left behind, it would disturb the next round.
    ASSERT_FALSE(RemoveAll(dir_ + "/moved"));
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(std::filesystem::exists(outside + "/sub/" + std::to_string(i) + "/f")) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace ostrel::os
