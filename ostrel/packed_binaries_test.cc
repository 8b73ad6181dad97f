/*
 * Unpacks the real embedded programs into temporary directories and checks names, modes, contents
 * and that the Git builds run. The failure cases put a file in the way or name a missing
 * directory, then look at both the returned error and what is left on disk.
 */
#include "ostrel/packed_binaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::set<std::string> kGitPrograms = {
    "ostrel-git-master",
    "ostrel-git-prev",
    "ostrel-git-mvcc",
    "ostrel-git-http-backend-master",
    "ostrel-git-http-backend-prev",
    "ostrel-git-http-backend-mvcc",
    "ostrel-git-remote-http-master",
    "ostrel-git-remote-http-prev",
    "ostrel-git-remote-http-mvcc",
};

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Where the build placed the files it packed.
std::string PackedSource(const std::string& name) {
  // Climbs four levels from the test Git's path and then enters bin: /a/b/c/d/git leads to
  // /a/bin/.
  return fs::path(testhelper::GitPath()).parent_path().parent_path().parent_path().parent_path().string() + "/bin/" +
         name;
}

// The prefix also covers the http-backend and remote-http programs, so the filter selects the
// whole set above.
bool IsGit(std::string_view name) { return name.starts_with("ostrel-git"); }

TEST(UnpackAuxiliaryBinariesTest, GitProgramsAsPacked) {
  testhelper::TempDir dir;
  ASSERT_FALSE(UnpackAuxiliaryBinaries(dir.path(), IsGit));
  EXPECT_EQ(Entries(dir.path()), kGitPrograms);
  for (const std::string& name : kGitPrograms) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(dir.Join(name).c_str(), &st), 0);
    // The mask drops the file-type bits but keeps setuid, setgid and sticky, so a stray special
    // bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a mismatch.
    EXPECT_TRUE(testhelper::ReadFile(dir.Join(name)) == testhelper::ReadFile(PackedSource(name)));
  }

  // The unpacked programs run.
  for (const char* build : {"master", "prev", "mvcc"}) {
    auto version = testhelper::Run({dir.Join(std::string("ostrel-git-") + build), "--version"});
    ASSERT_TRUE(version.has_value()) << version.error().Message();
    EXPECT_THAT(*version, StartsWith("git version "));
  }
  auto init = testhelper::Run({dir.Join("ostrel-git-master"), "init", "--bare", "--quiet", dir.Join("repo.git")});
  ASSERT_TRUE(init.has_value()) << init.error().Message();
  EXPECT_TRUE(fs::exists(dir.Join("repo.git/HEAD")));
}

TEST(UnpackAuxiliaryBinariesTest, FilterThatAcceptsNothing) {
  testhelper::TempDir dir;
  ASSERT_FALSE(UnpackAuxiliaryBinaries(dir.path(), [](std::string_view) { return false; }));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(UnpackAuxiliaryBinariesTest, ExistingFileFailsOnlyItself) {
  testhelper::TempDir dir;
  dir.Write("ostrel-git-prev", "in the way");
  const Error err = UnpackAuxiliaryBinaries(dir.path(), IsGit);
  const auto* sys = As<SyscallError>(err);
  ASSERT_NE(sys, nullptr) << err.Message();
  EXPECT_EQ(sys->errnum(), EEXIST);
  // A failed open returns its error directly, without the "unpack" wrapping that write failures
  // get.
  EXPECT_EQ(err.Message(), "open " + dir.Join("ostrel-git-prev") + ": File exists");
  // The blocked name was there already, so the full set means the other eight files were written
  // despite the failure.
  EXPECT_EQ(Entries(dir.path()), kGitPrograms);
  EXPECT_EQ(testhelper::ReadFile(dir.Join("ostrel-git-prev")), "in the way");

  // Unpacking twice into one directory fails the same way.
  EXPECT_EQ(As<SyscallError>(UnpackAuxiliaryBinaries(dir.path(), IsGit))->errnum(), EEXIST);
}

TEST(UnpackAuxiliaryBinariesTest, MissingDestination) {
  testhelper::TempDir dir;
  const Error err = UnpackAuxiliaryBinaries(dir.Join("missing"), [](std::string_view) { return true; });
  const auto* sys = As<SyscallError>(err);
  ASSERT_NE(sys, nullptr) << err.Message();
  // With no directory each open fails alike, so the errno does not depend on which task fails
  // first.
  EXPECT_EQ(sys->errnum(), ENOENT);
  EXPECT_FALSE(fs::exists(dir.Join("missing")));
}

}  // namespace
}  // namespace ostrel
