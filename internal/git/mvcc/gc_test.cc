/*
 * Runs both collectors on repositories laid out in a temporary directory, with files aged by
 * setting their times back. Most tests write manifests and artifacts, make one pass and compare
 * the counts and flags of the result with what is left on disk. The later ones hold the
 * repository's lock from the test itself to see the collectors give up, be cancelled or be
 * evicted. The last test uses named pipes as manifests to stop a collector at chosen points.
 */
#include "internal/git/mvcc/gc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/git/mvcc/locks.h"
#include "internal/git/mvcc/mvcctest/mvcctest.h"
#include "internal/testhelper/fs.h"

namespace ostrel::mvcc {
namespace {

using std::chrono::hours;

// The hour asked for is below the floor of six, so it is the floor that decides in the tests using
// these settings unchanged.
constexpr ArtifactCollectionConfig kCollect{
    .ArtifactMinAge = kHour, .MaxLockDuration = 10 * kSecond, .MaxAcquireWait = kSecond};
constexpr ManifestPruningConfig kPrune{
    .ManifestsToKeep = 1, .ManifestMinAge = kHour, .MaxLockDuration = 10 * kSecond, .MaxAcquireWait = kSecond};

class GarbageCollectionTest : public ::testing::Test {
 protected:
  std::string repo() const { return dir_.Join(repo_); }
  std::string mvcc() const { return dir_.Join(repo_ + "/mvcc"); }
  std::string manifestPath(const std::string& hash) const {
    // The first two characters name a subdirectory: "abcdef" is stored as manifests/ab/cdef.
    return filepath::Join(mvcc(), "manifests", hash.substr(0, 2), hash.substr(2));
  }

  // A manifest listing paths (the first one as reference table), written
  // age ago; its hash.
  std::string manifest(const std::vector<std::string>& paths, hours age) {
    const std::string hash = mvcctest::WriteManifest(mvcc(), mvcctest::EncodeVersion({.paths = paths})).value();
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_FALSE(mvcctest::Age(manifestPath(hash), age));
    return hash;
  }
  void artifact(const std::string& rel, hours age) {
    // The file's own path serves as its content; the collectors look at names and ages only.
    ASSERT_FALSE(mvcctest::WriteArtifact(mvcc(), rel, rel));
    ASSERT_FALSE(mvcctest::Age(filepath::Join(mvcc(), rel), age));
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(filepath::Join(mvcc(), rel).c_str(), &st) == 0;
  }

  testhelper::TempDir dir_;
  // Not const: a test that needs several repositories changes it, and the helpers follow.
  std::string repo_ = "repo.git";
};

// The artifact is old and would be a target, so its survival shows that a refused configuration
// touches nothing.
TEST_F(GarbageCollectionTest, RefusesBadConfigurationsFirst) {
  artifact("tables/old", hours(100));
  const struct {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"nothing to keep", PruneManifests(Context(), repo(), ManifestPruningConfig{}).second,
       "at least one manifest must be kept"},
      {"prune without budget", PruneManifests(Context(), repo(), ManifestPruningConfig{.ManifestsToKeep = 1}).second,
       "no time budget to delete under"},
      {"collect without budget", CollectArtifacts(Context(), repo(), ArtifactCollectionConfig{}).second,
       "no time budget to delete under"},
  };
  // The calls were made while the array was being filled; this loop compares their messages.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.name;
  EXPECT_TRUE(exists("tables/old"));
}

TEST_F(GarbageCollectionTest, NothingToCollectIsSuccess) {
  // No MVCC directory at all.
  EXPECT_EQ(CollectArtifacts(Context(), repo(), kCollect), std::make_pair(ArtifactCollectionResult{}, Error()));
  // Default results with a null error: a missing directory is neither a failure nor Skipped.
  EXPECT_EQ(PruneManifests(Context(), repo(), kPrune), std::make_pair(ManifestPruningResult{}, Error()));

  // Artifacts but no manifest: nothing is known to be unreferenced.
  artifact("tables/old", hours(100));
  ::mkdir((mvcc() + "/manifests").c_str(), 0755);
  // The manifests directory now exists but is empty. The old artifact must stay, because without a
  // manifest nothing says what is in use.
  EXPECT_EQ(CollectArtifacts(Context(), repo(), kCollect), std::make_pair(ArtifactCollectionResult{}, Error()));
  EXPECT_TRUE(exists("tables/old"));
}

// The artifacts in use are the union over both manifests: tables/1, tables/2 and objects/a. Of the
// rest, those older than six hours go.
TEST_F(GarbageCollectionTest, CollectsOnlyOldUnreferencedFiles) {
  manifest({"tables/1", "objects/a"}, hours(30));
  manifest({"tables/1", "tables/2"}, hours(1));
  // Far past the minimum age, so being listed is all that protects them.
  for (const char* listed : {"tables/1", "tables/2", "objects/a"}) artifact(listed, hours(100));
  artifact("tables/unlisted", hours(7));
  artifact("tables/young", hours(5));  // younger than the 6-hour floor
  artifact("manifest.lock", hours(7));  // a crashed commit's lock
  artifact("tables/2.tmp0123", hours(7));  // a crashed write's leftover
  // The pointer file is old and no manifest lists it, yet it must not be collected as an artifact.
  ASSERT_FALSE(mvcctest::WritePointer(mvcc(), "ab"));
  ASSERT_FALSE(mvcctest::Age(mvcc() + "/manifest", hours(100)));

  auto [result, err] = CollectArtifacts(Context(), repo(), kCollect);
  ASSERT_FALSE(err) << err.Message();
  // The unlisted table, the lock file and the temporary file. The five-hour-old table is unlisted
  // too but too young.
  EXPECT_EQ(result.Removed, 3);
  EXPECT_FALSE(result.Skipped || result.Cancelled || result.Evicted);
  for (const char* kept : {"tables/1", "tables/2", "objects/a", "tables/young", "manifest"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  for (const char* gone : {"tables/unlisted", "manifest.lock", "tables/2.tmp0123"}) EXPECT_FALSE(exists(gone)) << gone;
  // The registry drops a repository's entry once nobody uses it, so a finished run must leave none
  // behind.
  EXPECT_EQ(repositoryLocks().size(), 0u);
}

TEST_F(GarbageCollectionTest, AnUnreadableManifestStopsCollection) {
  manifest({"tables/1"}, hours(30));
  // Directory and file name together give the hash "ffffff" that the error quotes; the four bytes
  // are the word "torn".
  ASSERT_FALSE(mvcctest::WriteArtifact(mvcc(), "manifests/ff/ffff", "torn"));
  artifact("tables/unlisted", hours(7));
  auto [result, err] = CollectArtifacts(Context(), repo(), kCollect);
  EXPECT_EQ(err.Message(), "reading manifest \"ffffff\": binary manifest too short (4 bytes)");
  EXPECT_EQ(result.Removed, 0);
  EXPECT_TRUE(exists("tables/unlisted"));
}

// One manifest is kept by count, and all three are older than six hours. Without a pointer the two
// older ones go; with the pointer at the oldest, only the middle one does.
TEST_F(GarbageCollectionTest, PrunesAllButTheNewestAndThePointedTo) {
  for (bool pointer_at_oldest : {false, true}) {
    SCOPED_TRACE(pointer_at_oldest);
    // A separate repository for each round, so that the second does not start with the first one's
    // leftovers.
    repo_ = pointer_at_oldest ? "pointed.git" : "unpointed.git";
    const std::string oldest = manifest({"tables/1"}, hours(9));
    const std::string middle = manifest({"tables/2"}, hours(8));
    const std::string newest = manifest({"tables/3"}, hours(7));
    if (pointer_at_oldest) {
      // Written with a line end, which has to be trimmed before the pointer matches a hash.
      ASSERT_FALSE(mvcctest::WritePointer(mvcc(), oldest + "\n"));
    }

    auto [result, err] = PruneManifests(Context(), repo(), kPrune);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(result.Removed, pointer_at_oldest ? 1 : 2);
    struct stat st;
    EXPECT_EQ(::stat(manifestPath(oldest).c_str(), &st) == 0, pointer_at_oldest);
    EXPECT_NE(::stat(manifestPath(middle).c_str(), &st), 0);
    EXPECT_EQ(::stat(manifestPath(newest).c_str(), &st), 0);
  }
}

// The ages run from 0 to 4 hours, all under the 24 configured, so five recent manifests outweigh a
// count of two.
TEST_F(GarbageCollectionTest, KeepsEveryRecentManifest) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 5; i++) hashes.push_back(manifest({"tables/" + std::to_string(i)}, hours(i)));
  ManifestPruningConfig cfg = kPrune;
  cfg.ManifestsToKeep = 2;
  cfg.ManifestMinAge = 24 * kHour;
  EXPECT_EQ(PruneManifests(Context(), repo(), cfg), std::make_pair(ManifestPruningResult{}, Error()));
  struct stat st;
  for (const std::string& h : hashes) EXPECT_EQ(::stat(manifestPath(h).c_str(), &st), 0);
}

TEST_F(GarbageCollectionTest, GivesUpOnTheLockWithoutFailing) {
  manifest({"tables/1"}, hours(30));
  // A second manifest gives PruneManifests something obsolete. With one alone it would return
  // before trying the lock, and the cancelled case below would test nothing.
  manifest({"tables/2"}, hours(30));
  artifact("tables/unlisted", hours(7));
  // Held until both collectors have given up.
  Result<std::function<void()>> writer = LockRepositoryForWrite(Context(), repo());
  ASSERT_TRUE(writer.has_value());

  ArtifactCollectionConfig collect = kCollect;
  collect.MaxAcquireWait = 30 * kMillisecond;
  auto [collected, err] = CollectArtifacts(Context(), repo(), collect);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(collected.Skipped);
  EXPECT_FALSE(collected.Cancelled);
  EXPECT_GE(collected.AcquireDuration, 30 * kMillisecond);
  EXPECT_TRUE(exists("tables/unlisted"));

  auto [ctx, cancel] = WithCancel(Context());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return PruneManifests(ctx, repo(), kPrune); });
  // May come before the collector starts or while it polls for the lock; both end as Cancelled,
  // well before its wait of one second is over.
  cancel();
  auto [pruned, prune_err] = cancelled.get();
  ASSERT_FALSE(prune_err) << prune_err.Message();
  EXPECT_TRUE(pruned.Cancelled);
  EXPECT_FALSE(pruned.Skipped);
  EXPECT_EQ(pruned.Removed, 0);
  (*writer)();

  // Another collector holding the lock keeps this one out the same way.
  std::unique_ptr<CollectionLock> other = TryLockRepositoryForCollection(repo());
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(CollectArtifacts(Context(), repo(), collect).first.Skipped);
  other->Unlock();
  // The same call succeeds once the lock is free, so the lock alone was the obstacle.
  EXPECT_EQ(CollectArtifacts(Context(), repo(), collect).first.Removed, 1);
}

// Opens the FIFO at path for writing, which waits until a reader has it
// open, and writes data.
void feedFifo(const std::string& path, const std::string& data) {
  // Opening a FIFO for writing blocks until it has a reader, so a return from here means that the
  // collector has opened this manifest.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(FdWriter(fd).Write(data));
  ::close(fd);
}

// The collector passes its first refresh while a writer holds the lock, takes the lock when that
// writer leaves, and is stopped in the second refresh. A new writer then queues up behind it. When
// the refresh ends, the collector must notice this before its first deletion.
TEST_F(GarbageCollectionTest, WaitingWritersStopDeletion) {
  // Manifests that are FIFOs let the test hold the collector: the first
  // one before it takes the lock, the second while it holds it.
  const std::string listing = mvcctest::EncodeVersion({.paths = {"tables/1"}});
  const std::string before_lock = mvcc() + "/manifests/aa/before";
  const std::string under_lock = mvcc() + "/manifests/bb/under";
  dir_.Mkdir("repo.git/mvcc/manifests/aa");
  dir_.Mkdir("repo.git/mvcc/manifests/bb");
  ASSERT_EQ(::mkfifo(before_lock.c_str(), 0600), 0);
  for (int i = 0; i < 3; i++) artifact("tables/unlisted" + std::to_string(i), hours(7));

  // Keeps the collector from getting the lock until the second FIFO is in place.
  Result<std::function<void()>> writer = LockRepositoryForWrite(Context(), repo());
  ASSERT_TRUE(writer.has_value());
  auto collector = std::async(std::launch::async, [&] { return CollectArtifacts(Context(), repo(), kCollect); });
  feedFifo(before_lock, listing);  // the first refresh has listed the manifests
  // Created after the first refresh has listed the directory, so it is found by the one made under
  // the lock. The first FIFO is not opened again then, as its hash is already recorded; another
  // open would block for lack of a writer.
  ASSERT_EQ(::mkfifo(under_lock.c_str(), 0600), 0);
  (*writer)();  // the collector gets the lock and reads the new manifest

  // Returns when the collector opens this manifest in its second refresh, which it reaches with
  // the lock held.
  const int fd = ::open(under_lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Now it holds the lock: a writer has to wait.
  EXPECT_EQ(TryLockRepositoryForCollection(repo()), nullptr);
  auto waiting_writer = std::async(std::launch::async, [&] { return LockRepositoryForWrite(Context(), repo()); });
  // Waits until the writer is registered as waiting, since starting its thread does not mean that
  // it has reached the lock. Each look takes an entry from the registry and drops it again.
  for (;;) {
    auto [entry, drop] = repositoryLocks().acquire(repo());
    const bool waiting = entry->writersWaiting > 0;
    drop();
    if (waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the 25 ms a collector may keep the lock
  // Together with the close below, this completes the manifest and lets the refresh finish.
  EXPECT_FALSE(FdWriter(fd).Write(listing));
  ::close(fd);

  auto [result, err] = collector.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(result.Evicted);
  // All three artifacts were old enough and unlisted; eviction is what saved them.
  EXPECT_EQ(result.Removed, 0);
  EXPECT_GE(result.LockDuration, 25 * kMillisecond);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(exists("tables/unlisted" + std::to_string(i)));
  Result<std::function<void()>> got = waiting_writer.get();
  // The waiting writer gets its turn after the collector has let go.
  ASSERT_TRUE(got.has_value());
  (*got)();
}

}  // namespace
}  // namespace ostrel::mvcc
