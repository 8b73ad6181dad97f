/*
 * Tests how older settings move into the repositories table and how that table is checked against
 * the limits of the hierarchy. Both tests work on records built in memory and need no control
 * groups on the machine.
 */
#include "internal/ostrel/config/cgroups/cgroups.h"

#include <gtest/gtest.h>

namespace ostrel::cgroups {
namespace {

TEST(CgroupsTest, FallbackToOldVersion) {
  Config old{.count = 4, .cpu = {.enabled = true, .shares = 512}, .memory = {.enabled = true, .limit = 1024}};
  old.FallbackToOldVersion();
  // Comparing whole records also proves that the fields without an older form, such as
  // max_cgroups_per_repo, stay 0.
  EXPECT_EQ(old.repositories, (Repositories{.count = 4, .memory_bytes = 1024, .cpu_shares = 512}));

  // Disabled older forms are not moved; a configured table is left alone.
  Config off{.count = 4, .cpu = {.enabled = false, .shares = 512}, .memory = {.enabled = false, .limit = 1024}};
  // The count has no enabled flag of its own, so it moves even though both limits stay behind.
  off.FallbackToOldVersion();
  EXPECT_EQ(off.repositories, (Repositories{.count = 4}));
  Config current{.repositories = {.count = 2}, .count = 4, .memory = {.enabled = true, .limit = 1024}};
  // The count of 2 stops the fallback before it reaches the memory limit, so memory_bytes stays 0
  // too.
  current.FallbackToOldVersion();
  EXPECT_EQ(current.repositories, (Repositories{.count = 2}));
}

TEST(CgroupsTest, Validate) {
  // Bounds include their ends: 10 within a parent of 10 passes and 11 fails. A parent of 0 bounds
  // nothing, so 1 << 30 passes. Several problems are joined by line breaks in the order of the
  // checks.
  const struct {
    const char* name;
    Config cfg;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"within parent",
       {.repositories =
            {.count = 2, .max_cgroups_per_repo = 2, .memory_bytes = 10, .cpu_shares = 10, .cpu_quota_us = 10},
        .memory_bytes = 10,
        .cpu_shares = 10,
        .cpu_quota_us = 10},
       ""},
      {"too many groups per repository",
       {.repositories = {.count = 2, .max_cgroups_per_repo = 3}},
       "repositories.max_cgroups_per_repo: not in range: 3 out of [0, 2]"},
      {"negative parents",
       {.memory_bytes = -1, .cpu_quota_us = -2},
       "repositories.memory_bytes: not supported: -1\nrepositories.cpu_quota_us: not supported: -2"},
      {"above parents",
       {.repositories = {.memory_bytes = 11, .cpu_shares = 11, .cpu_quota_us = 11},
        .memory_bytes = 10,
        .cpu_shares = 10,
        .cpu_quota_us = 10},
       "repositories.memory_bytes: not in range: 11 out of [0, 10]\n"
       "repositories.cpu_shares: not in range: 11 out of [0, 10]\n"
       "repositories.cpu_quota_us: not in range: 11 out of [0, 10]"},
      {"unlimited parent", {.repositories = {.memory_bytes = 1 << 30}}, ""},
  };
  for (const auto& c : cases) {
    const Error err = c.cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::cgroups
