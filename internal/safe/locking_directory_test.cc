/*
 * Exercises the directory lock in temporary directories, looking at the lock file on disk as well
 * as at the returned errors. An Error is true when it holds a failure, so ASSERT_FALSE around a
 * call means that the call must succeed.
 */
#include "internal/safe/locking_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/testhelper/fs.h"

namespace ostrel::safe {
namespace {

namespace fs = std::filesystem;

TEST(LockingDirectoryTest, LockAndUnlock) {
  testhelper::TempDir dir;
  auto first = NewLockingDirectory(dir.path(), "repo");
  auto second = NewLockingDirectory(dir.path(), "repo");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(fs::exists(dir.Join("repo.lock")));  // creating takes nothing

  ASSERT_FALSE((*first)->Lock());
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("repo.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  // The second object fails on the existing file, while the first is stopped by its own state
  // before it touches the disk; hence two different errors.
  EXPECT_EQ((*second)->Lock(), ErrFileAlreadyLocked);
  EXPECT_EQ((*first)->Lock().Message(), "locking directory not lockable");

  ASSERT_FALSE((*first)->Unlock());
  EXPECT_FALSE(fs::exists(dir.Join("repo.lock")));
  EXPECT_EQ((*first)->Unlock().Message(), "locking directory not locked");
  ASSERT_FALSE((*second)->Lock());

  // Somebody else removed the lock file: still released.
  fs::remove(dir.Join("repo.lock"));
  EXPECT_FALSE((*second)->Unlock());
  ASSERT_FALSE((*first)->Lock());  // and the first can lock anew
}

TEST(LockingDirectoryTest, ReleasedWhenDropped) {
  testhelper::TempDir dir;
  {
    // The inner scope ends with the lock held, so the destructor has to remove the file before the
    // check below.
    auto lock = NewLockingDirectory(dir.path(), "repo");
    ASSERT_TRUE(lock.has_value());
    ASSERT_FALSE((*lock)->Lock());
  }
  EXPECT_FALSE(fs::exists(dir.Join("repo.lock")));
}

TEST(LockingDirectoryTest, CreationFailures) {
  testhelper::TempDir dir;
  EXPECT_THAT(NewLockingDirectory(dir.Join("missing"), "repo").error().Message(),
              ::testing::StartsWith("creating new locking directory: "));
  EXPECT_EQ(NewLockingDirectory(dir.Write("file", ""), "repo").error().Message(), "not a directory");
}

}  // namespace
}  // namespace ostrel::safe
