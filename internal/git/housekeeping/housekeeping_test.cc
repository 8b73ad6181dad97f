/*
 * Exercises the selective strategy and the removal of migration leftovers, the latter on a
 * temporary directory filled by hand to look like a migrated repository. The clean-up runs twice
 * on the same directory, then on a path that does not exist.
 */
#include "internal/git/housekeeping/housekeeping.h"

#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/testhelper/fs.h"

namespace ostrel::housekeeping {
namespace {

TEST(HousekeepingTest, SelectiveStrategyCollapsesDuplicates) {
  // repack_refs is given twice, so three arguments must yield two enabled operations.
  auto strategy = NewSelectiveOptimizationStrategy({OperationRepackRefs, OperationPruneObjects, OperationRepackRefs},
                                                   stats::RepositoryInfo());
  EXPECT_EQ(strategy->EnabledOps(), (std::set<OperationType>{"prune_objects", "repack_refs"}));
}

TEST(HousekeepingTest, MigrationLeftoversAreRemoved) {
  testhelper::TempDir repo;
  repo.Write("packed-refs", "# pack-refs\n");
  repo.Write("reftable/tables.list", "");
  repo.Write("refs.mvcc-old/heads/main", "x\n");
  repo.Write("ref_migration.a/refs/heads", "");
  // As a regular file, refs/heads is the one entry of refs that must survive; refs/tags beside it
  // goes.
  repo.Write("refs/heads", "this repository uses the mvcc format\n");
  repo.Write("refs/tags/v1", "x\n");
  repo.Write("HEAD", "ref: refs/heads/.invalid\n");
  repo.Mkdir("mvcc");

  ASSERT_FALSE(CleanMVCCMigrationLeftovers(repo.path()));
  EXPECT_EQ(os::ReadDirNames(repo.path()).value(), (std::vector<std::string>{"HEAD", "mvcc", "refs"}));
  EXPECT_EQ(os::ReadDirNames(repo.Join("refs")).value(), std::vector<std::string>{"heads"});

  // A heads directory is old content too.
  ASSERT_FALSE(os::RemoveAll(repo.Join("refs/heads")));
  repo.Write("refs/heads/main", "x\n");
  // packed-refs and the other leftovers are gone by now, so this also shows that their absence is
  // no error.
  ASSERT_FALSE(CleanMVCCMigrationLeftovers(repo.path()));
  EXPECT_EQ(os::ReadDirNames(repo.Join("refs")).value(), std::vector<std::string>{});

  // Matching the staging directories by name cannot fail; listing refs can.
  EXPECT_EQ(CleanMVCCMigrationLeftovers(repo.Join("missing")).Message().rfind("reading refs: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::housekeeping
