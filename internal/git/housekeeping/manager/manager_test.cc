/*
 * Tests the manager against repositories made by the migration test environment, checking returned
 * errors, captured log lines and serialised metrics. The cases cover the mark that keeps a second
 * optimisation out, what a failed optimisation leaves behind, and garbage collection with its
 * handling of migration leftovers. An Error converts to true when it holds a failure, so
 * EXPECT_TRUE on a call expects it to fail.
 */
#include "internal/git/housekeeping/manager/manager.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "internal/base/os.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/gc.h"
#include "internal/git/mvcc/locks.h"
#include "internal/ostrel/mvcc/migration/migrationtest/migrationtest.h"
#include "internal/testhelper/log.h"

namespace ostrel::manager {
namespace {

namespace migrationtest = ::ostrel::migration::migrationtest;

// Member order matters: manager_ is initialised from env_ and logs_, so both must be declared
// before it, and they also outlive it. The transaction manager is null, so tests here must not
// reach a clean-up that needs one.
class ManagerTest : public ::testing::Test {
 protected:
  migrationtest::Env env_;
  std::shared_ptr<testhelper::LogCapture> logs_ = testhelper::LogCapture::New();
  std::shared_ptr<RepositoryManager> manager_ =
      New({}, logs_->Logger(), env_.locator, nullptr, {WithMVCCCacheSupport(env_.caches)});
};

TEST_F(ManagerTest, OneHousekeepingPerRepository) {
  env_.CreateRepository("repo.git");
  auto repo = env_.Handle("repo.git");
  auto [unlock, ok] = manager_->TryLockRepository(*repo);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(manager_->TryLockRepository(*repo).second);
  // So is every spelling of its path that the locator resolves to it.
  for (const std::string alias : {".//repo.git", "x/../repo.git", "/repo.git"}) {
    EXPECT_FALSE(manager_->TryLockRepository(*env_.Handle(alias)).second) << alias;
  }
  // Held: the optimisation returns at once, without error.
  EXPECT_FALSE(manager_->OptimizeRepository(Context(), *repo));
  // Another repository is free.
  auto [unlock_other, other_ok] = manager_->TryLockRepository(*env_.Handle("other.git"));
  // other.git was never created in this test: marking needs no repository on disk.
  EXPECT_TRUE(other_ok);
  unlock_other();
  unlock();
  // A second call of the same unlock function must do nothing.
  unlock();

  // Free: the optimisation runs (and fails here: the handle is not the
  // server's own), releasing the repository whatever its outcome.
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(manager_->OptimizeRepository(ctx, *repo));
  cancel();
  EXPECT_EQ(manager_->running(), 0u);
}

TEST_F(ManagerTest, OptimizingAnMVCCRepositoryRunsInAWriterCache) {
  env_.CreateMVCCRepository("mvcc.git");
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(manager_->OptimizeRepository(ctx, *env_.Handle("mvcc.git")));
  cancel();
  // The optimisation above is expected to fail, so this checks that the error path drops the mark
  // too.
  EXPECT_EQ(manager_->running(), 0u);
  // The cache was cleaned up: nothing holds the repository's MVCC lock.
  auto [result, err] = mvcc::CollectArtifacts(Context(), env_.Path("mvcc.git"),
                                              {.ArtifactMinAge = 24 * kHour, .MaxLockDuration = kSecond,
                                               .MaxAcquireWait = 100 * kMillisecond});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(result.Skipped);
}

TEST_F(ManagerTest, MVCCGarbageCollection) {
  const housekeeping::MVCCConfig cfg{50, 24 * kHour, 24 * kHour, 10 * kSecond, kSecond};
  env_.CreateRepository("files.git");
  // A repository on another backend is no error, and the missing log line shows that the call
  // returned before the passes.
  ASSERT_FALSE(manager_->RunMVCCGarbageCollection(Context(), *env_.Handle("files.git"), cfg));
  EXPECT_TRUE(logs_->WithMessage("collected MVCC garbage").empty());

  env_.CreateMVCCRepository("mvcc.git");
  const std::string path = env_.Path("mvcc.git");
  // Plants a leftover directory in refs; the listing further down expects it gone and the heads
  // file kept.
  ASSERT_FALSE(os::MkdirAll(path + "/refs/tags", 0755));
  ASSERT_FALSE(manager_->RunMVCCGarbageCollection(Context(), *env_.Handle("mvcc.git"), cfg));
  const auto collected = logs_->WithMessage("collected MVCC garbage");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0]["relative_path"], "mvcc.git");
  EXPECT_EQ(collected[0]["system"], "housekeeping");
  // The repository is new, far from the limits of 50 manifests and 24 hours, so nothing is old
  // enough to remove.
  EXPECT_EQ(collected[0]["manifests_removed"], 0);
  EXPECT_EQ(os::ReadDirNames(path + "/refs").value(), std::vector<std::string>{"heads"});
  // The counts are 1, not 2, because the run on files.git returned before recording. The
  // pruned-files series shows up with 0 because a removal count is reported even when nothing was
  // removed.
  const std::string metrics = ::prometheus::TextSerializer().Serialize(manager_->Collect());
  for (const std::string want : {
           R"(ostrel_housekeeping_tasks_total{housekeeping_task="mvcc-prune-manifests",status="success"} 1)",
           R"(ostrel_housekeeping_tasks_total{housekeeping_task="mvcc-collect-artifacts",status="success"} 1)",
           R"(ostrel_housekeeping_pruned_files_total{filetype="manifest"} 0)",
           R"(ostrel_housekeeping_tasks_latency_count{housekeeping_task="mvcc-collect-artifacts",stage="apply"} 1)",
       }) {
    EXPECT_NE(metrics.find(want), std::string::npos) << want << "\n" << metrics;
  }

  // A swap the migration has still to finish keeps what it needs.
  ASSERT_FALSE(os::MkdirAll(path + "/refs.mvcc-old/heads", 0755));
  // Only the removal of leftovers is held back by the unfinished swap; both garbage collection
  // passes still run and must succeed.
  ASSERT_FALSE(manager_->RunMVCCGarbageCollection(Context(), *env_.Handle("mvcc.git"), cfg));
  EXPECT_FALSE(os::ReadDirNames(path + "/refs.mvcc-old").value().empty());
}

}  // namespace
}  // namespace ostrel::manager
