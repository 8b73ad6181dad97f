/*
 * Drives FileWriter in real temporary directories and judges it by what is left on disk. A writer
 * is created, perhaps written to, then committed, closed or destroyed; the target and the names in
 * its directory are compared afterwards, so a temporary file left behind shows up as an extra
 * entry. Errors are checked too: those of repeated calls, of a rename that cannot work and of a
 * missing directory.
 */
#include "internal/safe/file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "internal/testhelper/fs.h"

namespace ostrel::safe {
namespace {

namespace fs = std::filesystem;

// Names directly inside the directory, subdirectories included but not entered. A set, because
// directory_iterator promises no order.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The mask drops the file type from st_mode and keeps the permission, setuid, setgid and sticky
// bits.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileWriterTest, CommitReplacesTheTargetInOneStep) {
  testhelper::TempDir dir;
  const std::string target = dir.Write("config", "old");
  auto writer = NewFileWriter(target);
  ASSERT_TRUE(writer.has_value()) << writer.error().Message();
  const std::string tmp = (*writer)->TempPath();
  EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(dir.path()));
  EXPECT_THAT(fs::path(tmp).filename().string(), ::testing::MatchesRegex("config[0-9]+"));

  ASSERT_FALSE((*writer)->Write("new "));
  ASSERT_FALSE((*writer)->Write("contents"));
  // Writes go to the temporary file only, so the target is unchanged until Commit.
  EXPECT_EQ(testhelper::ReadFile(target), "old");
  ASSERT_FALSE((*writer)->Commit(Context()));
  EXPECT_EQ(testhelper::ReadFile(target), "new contents");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"config"});
}

TEST(FileWriterTest, Modes) {
  testhelper::TempDir dir;
  // Mode 0 leaves the temporary file's 0600. 0400 shows that a file without write permission can
  // still be committed.
  for (const auto& [mode, want] : {std::pair<mode_t, mode_t>{0, 0600}, {0644, 0644}, {0400, 0400}}) {
    // The name holds the mode in decimal, so 0644 gives "file420".
    const std::string target = dir.Join("file" + std::to_string(mode));
    auto writer = NewFileWriter(target, FileWriterOptions{.Mode = mode});
    ASSERT_TRUE(writer.has_value()) << writer.error().Message();
    ASSERT_FALSE((*writer)->Commit(Context()));
    EXPECT_EQ(Perm(target), want) << mode;
  }
}

TEST(FileWriterTest, CommitAndCloseRunOnce) {
  testhelper::TempDir dir;
  const std::string target = dir.Join("file");

  auto committed = NewFileWriter(target);
  ASSERT_TRUE(committed.has_value());
  ASSERT_FALSE((*committed)->Commit(Context()));
  EXPECT_EQ((*committed)->Close(), ErrAlreadyDone);
  EXPECT_EQ((*committed)->Commit(Context()), ErrAlreadyDone);

  auto closed = NewFileWriter(target);
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE((*closed)->Write("dropped"));
  ASSERT_FALSE((*closed)->Close());
  EXPECT_EQ((*closed)->Commit(Context()), ErrAlreadyDone);
  EXPECT_EQ((*closed)->Close(), ErrAlreadyDone);
  // Empty from the first commit, which wrote nothing; the closed writer's "dropped" never arrived.
  EXPECT_EQ(testhelper::ReadFile(target), "");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});

  // Racing Commit and Close: exactly one does its work.
  for (int i = 0; i < 50; ++i) {
    auto writer = NewFileWriter(target);
    ASSERT_TRUE(writer.has_value());
    // Each thread sets its own variable, and both are read only after the join.
    Error commit_err, close_err;
    std::thread committer([&] { commit_err = (*writer)->Commit(Context()); });
    close_err = (*writer)->Close();
    committer.join();
    // Comparing two booleans for inequality demands that exactly one call lost; the next two
    // checks demand that the winner succeeded.
    EXPECT_NE(commit_err == ErrAlreadyDone, close_err == ErrAlreadyDone);
    EXPECT_FALSE(commit_err && commit_err != ErrAlreadyDone) << commit_err.Message();
    EXPECT_FALSE(close_err && close_err != ErrAlreadyDone) << close_err.Message();
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});
}

TEST(FileWriterTest, FailedCommitLeavesNoTemporaryFile) {
  testhelper::TempDir dir;
  // A directory with contents cannot be renamed over.
  const std::string target = dir.Mkdir("target");
  dir.Write("target/inside", "x");
  auto writer = NewFileWriter(target);
  ASSERT_TRUE(writer.has_value());
  ASSERT_FALSE((*writer)->Write("data"));

  const Error err = (*writer)->Commit(Context());
  // The prefix shows that the rename failed, not an earlier step of Commit.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("renaming temp file: "));
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ((*writer)->Close(), ErrAlreadyDone);
}

TEST(FileWriterTest, DroppedWriterRemovesItsTemporaryFile) {
  testhelper::TempDir dir;
  {
    auto writer = NewFileWriter(dir.Join("file"));
    ASSERT_TRUE(writer.has_value());
    ASSERT_FALSE((*writer)->Write("data"));
    // The one entry is the temporary file, as the target does not exist yet. Leaving the scope
    // destroys the writer, which removes it.
    EXPECT_EQ(Entries(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(FileWriterTest, CreationFailures) {
  testhelper::TempDir dir;
  const auto missing = NewFileWriter(dir.Join("missing/file"));
  ASSERT_FALSE(missing.has_value());
  const auto* sys = As<SyscallError>(missing.error());
  ASSERT_NE(sys, nullptr);
  // The missing parent directory is not created, and the system's error number stays reachable
  // through the returned error.
  EXPECT_EQ(sys->errnum(), ENOENT);
}

}  // namespace
}  // namespace ostrel::safe
