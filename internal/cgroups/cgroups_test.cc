/*
 * Checks the behaviour of a platform without control groups: when the factory warns, what the
 * manager answers and how group keys are built. The warning cases run the factory against a
 * captured log and read its records back, while the other tests call the objects directly and
 * start no process. Each test builds its own objects, so their order does not matter.
 */
#include "internal/cgroups/cgroups.h"

#include <gtest/gtest.h>

#include "internal/testhelper/log.h"

namespace ostrel::cgroups {
namespace {

TEST(NewManagerTest, WarnsAboutLimitsWithoutRepositoryGroups) {
  const std::string warning =
      "cgroups repositories.count value was not configured or set to 0. Cgroup support will be disabled. "
      "Please set a positive value for repositories.count";
  // A warning needs a count of 0 together with memory above 0 or CPU shares other than 0. Memory
  // of -1 is therefore no limit and stays silent.
  const struct {
    const char* name;
    uint64_t count;
    int64_t memory_bytes;
    uint64_t cpu_shares;
    bool warns;
  } cases[] = {
      {"memory without groups", 0, 1000, 0, true},
      {"cpu shares without groups", 0, 0, 512, true},
      {"memory with groups", 1, 1000, 0, false},
      {"negative memory", 0, -1, 0, false},
      {"nothing configured", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = testhelper::LogCapture::New();
    Config cfg;
    cfg.repositories.count = c.count;
    cfg.memory_bytes = c.memory_bytes;
    cfg.cpu_shares = c.cpu_shares;
    auto manager = NewManager(log->Logger(), 1, cfg);
    ASSERT_NE(dynamic_cast<NoopManager*>(manager.get()), nullptr);
    const auto records = log->Records();
    if (c.warns) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["level"], "warning");
      EXPECT_EQ(records[0]["msg"], warning);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(NoopManagerTest, AnswersThatNothingIsManaged) {
  NoopManager manager;
  EXPECT_FALSE(manager.Ready());
  EXPECT_FALSE(manager.SupportsCloneIntoCgroup());
  // An Error converts to false when it holds no error, so this expects success, as does the call
  // of close below.
  EXPECT_FALSE(manager.Setup());

  exec::Cmd cmd(Context(), {"true"});
  auto path = manager.AddCommand(cmd, {WithCgroupKey("default/a.git")});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "");
  auto clone = manager.CloneIntoCgroup(cmd, {});
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->path, "");
  EXPECT_FALSE(clone->close());

  auto stats = manager.Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->IsEmpty());
  EXPECT_FALSE(stats->CgroupV1());
  EXPECT_FALSE(stats->CgroupV2());
  EXPECT_EQ(stats->ParentStats.MemoryUsage, 0u);
  EXPECT_TRUE(Stats(CgroupStats{}, 2).CgroupV2());
}

TEST(RepositoryKeyTest, JoinsStorageAndRelativePath) {
  ::ostrel::Repository repo;
  // The slash inside the relative path must survive, so the key has two slashes.
  repo.set_storage_name("default");
  repo.set_relative_path("a/b.git");
  EXPECT_EQ(RepositoryKey(storages::RepositoryMessage(repo)), "default/a/b.git");

  addCommandCfg cfg;
  WithCgroupKey("default/a/b.git")(cfg);
  EXPECT_EQ(cfg.cgroupKey, "default/a/b.git");
}

}  // namespace
}  // namespace ostrel::cgroups
