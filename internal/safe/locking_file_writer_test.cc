/*
 * Exercises the locking writer on temporary directories: normal replacement, outside changes
 * before and after Lock, competing writers, Git as the other party, seeding, the order of states
 * and a multithreaded run. Outcomes are judged by the error text, by the target's contents and
 * mode, and by which names remain in the directory. An Error is true when it holds a failure, so
 * ASSERT_FALSE around a call demands success.
 */
#include "internal/safe/locking_file_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::safe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Collects the names directly inside dir. Comparing the set with the target's name alone shows
// that neither a lock file nor a temporary file was left behind.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Unwraps the factory's result. A failure is recorded without ending the test and gives a null
// pointer, so callers that go on to use the writer rely on creation having worked.
std::unique_ptr<LockingFileWriter> MustNew(const std::string& path, LockingFileWriterOptions opts = {}) {
  auto writer = NewLockingFileWriter(path, opts);
  EXPECT_TRUE(writer.has_value()) << writer.error().Message();
  return writer ? std::move(*writer) : nullptr;
}

// Changes only the modification time.
void Touch(const std::string& path) {
  // UTIME_OMIT keeps the access time. The second entry sets the modification time to 12345 seconds
  // and 678 nanoseconds after the epoch, while size and mode stay as they were.
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LockingFileWriterTest, CreatesAMissingTarget) {
  testhelper::TempDir dir;
  const std::string target = dir.Join("file");
  auto writer = MustNew(target);
  ASSERT_FALSE(writer->Write("contents"));
  ASSERT_FALSE(writer->Lock());
  struct stat st {};
  ASSERT_EQ(::stat((target + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  ASSERT_FALSE(writer->Commit(Context()));
  EXPECT_EQ(testhelper::ReadFile(target), "contents");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});
  EXPECT_FALSE(writer->Close());
}

TEST(LockingFileWriterTest, RefusesConcurrentChanges) {
  // One outside change and the error it must cause. The flag before_lock decides which check has
  // to notice it: the one in Lock when true, the second one in Commit when false.
  struct Case {
    std::string name;
    bool exists;
    std::function<void(const std::string& target)> change;
    bool before_lock;  // else between Lock and Commit
    std::string want;
  };
  // The rows reach different parts of the comparison: chmod turns 0644 into 0600 with size and
  // modification time kept, the rewrite grows the file from 3 bytes to 6, and Touch alters the
  // time alone.
  const Case cases[] = {
      {"created", false, [](const std::string& t) { std::ofstream(t) << "x"; }, true, "file concurrently created"},
      {"deleted", true, [](const std::string& t) { fs::remove(t); }, true, "file concurrently deleted"},
      {"mode changed", true, [](const std::string& t) { ::chmod(t.c_str(), 0600); }, true,
       "file concurrently modified"},
      {"rewritten", true, [](const std::string& t) { std::ofstream(t) << "longer"; }, false,
       "file concurrently modified"},
      {"touched", true, Touch, false, "file concurrently modified"},
      {"created before commit", false, [](const std::string& t) { std::ofstream(t) << "x"; }, false,
       "file concurrently created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhelper::TempDir dir;
    const std::string target = dir.Join("file");
    if (c.exists) dir.Write("file", "old", 0644);
    auto writer = MustNew(target);
    ASSERT_FALSE(writer->Write("new"));
    if (c.before_lock) {
      c.change(target);
      EXPECT_EQ(writer->Lock().Message(), c.want);
      // The comparison comes before the lock file is created, so a refused Lock must not have made
      // one.
      EXPECT_FALSE(fs::exists(target + ".lock"));
    } else {
      ASSERT_FALSE(writer->Lock());
      c.change(target);
      // Read after the outside change but before Commit, so that the check below can tell whether
      // the refused Commit altered the target.
      const std::string contents = fs::exists(target) ? testhelper::ReadFile(target) : "";
      EXPECT_EQ(writer->Commit(Context()).Message(), c.want);
      // The target keeps what the other writer left, and the lock is held
      // until Close.
      if (fs::exists(target)) {
        EXPECT_EQ(testhelper::ReadFile(target), contents);
      }
      EXPECT_TRUE(fs::exists(target + ".lock"));
    }
    EXPECT_FALSE(writer->Close());
    EXPECT_FALSE(fs::exists(target + ".lock"));
    // A loop instead of a set comparison, because the directory is rightly empty in the row that
    // deletes the target.
    for (const std::string& name : Entries(dir.path())) EXPECT_EQ(name, "file");
  }
}

TEST(LockingFileWriterTest, ADirectoryChangesOnlyWithItsTypeOrMode) {
  testhelper::TempDir dir;
  const std::string target = dir.Mkdir("repo.git");

  // Entries coming and going inside do not count.
  auto writer = MustNew(target);
  dir.Write("repo.git/FETCH_HEAD", "x");
  // The directory's modification time now differs from the snapshot, yet its type and permissions
  // match, so Lock must still succeed.
  Touch(target);
  ASSERT_FALSE(writer->Lock());
  EXPECT_EQ(writer->Lock().Message(), "file writer not lockable");
  EXPECT_FALSE(writer->Close());
  EXPECT_FALSE(fs::exists(target + ".lock"));

  auto chmodded = MustNew(target);
  // With a different mode the exception for directories no longer applies, and the full comparison
  // reports the change.
  ASSERT_EQ(::chmod(target.c_str(), 0701), 0);
  EXPECT_EQ(chmodded->Lock().Message(), "file concurrently modified");

  auto replaced = MustNew(target);
  // The path exists again afterwards, but as a regular file. The type bits are part of st_mode, so
  // the mode comparison catches the swap.
  fs::remove_all(target);
  dir.Write("repo.git", "not a directory");
  EXPECT_EQ(replaced->Lock().Message(), "file concurrently modified");
}

TEST(LockingFileWriterTest, LockExcludesOtherWriters) {
  testhelper::TempDir dir;
  const std::string target = dir.Write("file", "old");
  auto first = MustNew(target);
  auto second = MustNew(target);
  ASSERT_FALSE(first->Write("first"));
  ASSERT_FALSE(first->Lock());
  // The target is still untouched here, so the second writer passes the comparison and fails on
  // the lock file itself.
  EXPECT_EQ(second->Lock(), ErrFileAlreadyLocked);
  ASSERT_FALSE(first->Commit(Context()));

  // A new writer is needed: the snapshot in second predates the commit, which changed the size
  // from 3 bytes to 5, while third records the committed file.
  auto third = MustNew(target);
  ASSERT_FALSE(third->Write("third"));
  ASSERT_FALSE(third->Lock());
  ASSERT_FALSE(third->Commit(Context()));
  EXPECT_EQ(testhelper::ReadFile(target), "third");

  // A lock file left behind by a crashed writer blocks every later one.
  dir.Write("file.lock", "", 0400);
  auto blocked = MustNew(target);
  EXPECT_EQ(blocked->Lock(), ErrFileAlreadyLocked);
  EXPECT_TRUE(fs::exists(target + ".lock"));
}

TEST(LockingFileWriterTest, GitAndTheServerExcludeEachOther) {
  testhelper::TempDir dir;
  const std::string target = dir.Write("config", "[core]\n\tbare = true\n");

  // Another program edits the new version through its path.
  auto writer = MustNew(target, {.SeedFromTarget = true});
  // Seeding puts the existing core section into the new version, and Git then adds user.name at
  // the temporary path without going through Write.
  ASSERT_TRUE(testhelper::Run({testhelper::GitPath(), "config", "--file", writer->Path(), "user.name", "Ostrel"}));
  ASSERT_FALSE(writer->Lock());

  // Git takes the same lock file for its own change, and fails.
  auto git = testhelper::Run({testhelper::GitPath(), "config", "--file", target, "user.email", "o@example.com"});
  ASSERT_FALSE(git.has_value());
  EXPECT_THAT(git.error().Message(), HasSubstr("lock"));

  ASSERT_FALSE(writer->Commit(Context()));
  // Reading the name through the target shows that what Git edited at Path() is what Commit put in
  // place.
  auto name = testhelper::Run({testhelper::GitPath(), "config", "--file", target, "user.name"});
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(*name, "Ostrel\n");

  // While Git holds the lock, the server cannot take it.
  dir.Write("config.lock", "");
  auto refused = MustNew(target);
  EXPECT_EQ(refused->Lock(), ErrFileAlreadyLocked);
}

TEST(LockingFileWriterTest, Seeding) {
  testhelper::TempDir dir;
  const std::string target = dir.Write("file", "old,");
  // The seeded "old," comes first and Write appends "new", which gives "old,new". Mode 0640 comes
  // from the options.
  auto seeded = MustNew(target, {.Mode = 0640, .SeedFromTarget = true});
  ASSERT_FALSE(seeded->Write("new"));
  ASSERT_FALSE(seeded->Lock());
  ASSERT_FALSE(seeded->Commit(Context()));
  EXPECT_EQ(testhelper::ReadFile(target), "old,new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Without a target there is nothing to seed from.
  auto fresh = MustNew(dir.Join("fresh"), {.SeedFromTarget = true});
  ASSERT_FALSE(fresh->Lock());
  ASSERT_FALSE(fresh->Commit(Context()));
  EXPECT_EQ(testhelper::ReadFile(dir.Join("fresh")), "");
}

TEST(LockingFileWriterTest, States) {
  testhelper::TempDir dir;
  const std::string target = dir.Join("file");

  auto writer = MustNew(target);
  // The refused Commit leaves the state unlocked, which is why the Lock that follows can succeed.
  EXPECT_EQ(writer->Commit(Context()).Message(), "file writer not locked");
  ASSERT_FALSE(writer->Lock());
  EXPECT_EQ(writer->Write("x").Message(), "file writer not accepting writes");
  EXPECT_EQ(writer->Lock().Message(), "file writer not lockable");
  ASSERT_FALSE(writer->Commit(Context()));
  // After the commit the state is done: writing, locking and committing are refused, while Close
  // succeeds however often it is called.
  EXPECT_EQ(writer->Write("x").Message(), "file writer not accepting writes");
  EXPECT_EQ(writer->Lock().Message(), "file writer not lockable");
  EXPECT_EQ(writer->Commit(Context()).Message(), "file writer not locked");
  EXPECT_FALSE(writer->Close());
  EXPECT_FALSE(writer->Close());

  // Closed unlocked: the new version is dropped, nothing more is accepted.
  auto dropped = MustNew(target);
  ASSERT_FALSE(dropped->Write("dropped"));
  EXPECT_FALSE(dropped->Close());
  EXPECT_EQ(dropped->Lock().Message(), "file writer not lockable");
  // The one remaining name comes from the first writer's commit, not from the version dropped
  // here.
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});

  // Dropped while locked: the lock file goes with it.
  {
    auto locked = MustNew(target);
    ASSERT_FALSE(locked->Lock());
  }
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});
}

TEST(LockingFileWriterTest, ConcurrentWritersAndAReader) {
  testhelper::TempDir dir;
  // Each version is 256 KiB of a single letter, written in 64 pieces of 4096 bytes, so a mixture
  // of two versions or a partial one can be recognized.
  constexpr size_t kSize = 256 * 1024;
  const std::string target = dir.Write("file", std::string(kSize, 'a'));

  std::atomic<bool> stop{false};
  std::atomic<int> holders{0}, max_holders{0}, commits{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = testhelper::ReadFile(target);
      // The size is tested first, so got[0] is read only from a string of full length.
      if (got.size() != kSize || got.find_first_not_of(got[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // Four writers, for the letters b to e, make 20 rounds each, so at most 80 commits; the letter a
  // marks the initial contents.
  for (char c = 'b'; c < 'f'; ++c) {
    writers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        auto writer = NewLockingFileWriter(target);
        if (!writer) continue;
        for (size_t written = 0; written < kSize; written += 4096) (void)(*writer)->Write(std::string(4096, c));
        // Losing the lock or finding the target changed is normal here. The round is given up, and
        // the writer's destructor drops its new version.
        if ((*writer)->Lock()) continue;
        const int now = ++holders;
        int seen = max_holders.load();
        // Raises max_holders to now unless it is already as high. A failed exchange reloads seen,
        // so the condition is tested against the current value.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        // If the count fell after Commit instead, another thread could lock and increment first,
        // and the maximum would reach 2 although the lock had worked.
        --holders;  // before Commit removes the lock file
        if (!(*writer)->Commit(Context())) ++commits;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(max_holders.load(), 1);
  // How many rounds succeed depends on scheduling, so only a minimum of one commit is required.
  EXPECT_GT(commits.load(), 0);
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"file"});
}

}  // namespace
}  // namespace ostrel::safe
