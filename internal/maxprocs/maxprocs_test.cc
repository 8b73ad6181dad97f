/*
 * Checks the quota reader and the thread count fitted from it against small fake root directories,
 * so the results don't depend on the control groups of the machine running the tests. The table
 * test writes the files of each layout into a fresh directory and compares the quota read from
 * there. The second test calls Set three times on one root, rewriting cpu.max in between, and
 * undoes each change so that the process-wide count ends where it began.
 */
#include "internal/maxprocs/maxprocs.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/testhelper/fs.h"

namespace ostrel::maxprocs {
namespace {

// One fake root and what CPUQuota should make of it. When fails is true an error is expected and
// quota isn't compared.
struct Layout {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the root
  std::optional<double> quota;
  bool fails = false;
};

// In a mountinfo line the fourth field is the group shown at the mount's root and the fifth is the
// mount point, so group /srv/ostrel lies in sys/fs/cgroup/srv/ostrel.
const char kV2Mounts[] = "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu controller shares its mount with cpuacct, and the tmpfs and memory lines must not be
// picked in its place. The optional shared:9 shows that the number of fields before the dash
// varies.
const char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

TEST(MaxProcsTest, CPUQuota) {
  // The quota is the first number over the period: 250000 / 100000 gives 2.5 and 50000 / 100000
  // gives 0.5, while "max" and -1 stand for no quota. /elsewhere isn't below the mounted /mine, so
  // the cpu.max at the mount point must be ignored.
  const std::vector<Layout> layouts = {
      {"v2 with quota",
       {{"proc/self/cgroup", "0::/srv/ostrel\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/srv/ostrel/cpu.max", "250000 100000\n"}},
       2.5},
      {"v2 without quota",
       {{"proc/self/cgroup", "0::/srv/ostrel\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/srv/ostrel/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 group file missing",
       {{"proc/self/cgroup", "0::/srv/ostrel\n"}, {"proc/self/mountinfo", kV2Mounts}},
       std::nullopt},
      {"v2 garbage", 
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/cpu.max", "lots\n"}},
       std::nullopt,
       true},
      {"v1 with quota",
       {{"proc/self/cgroup", "4:memory:/x\n3:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 unlimited",
       {{"proc/self/cgroup", "3:cpu,cpuacct:/job\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"group outside the mounted root",
       {{"proc/self/cgroup", "0::/elsewhere\n"},
        {"proc/self/mountinfo", "29 23 0:26 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"no control groups at all", {}, std::nullopt},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    testhelper::TempDir root;
    for (const auto& [rel, content] : l.files) root.Write(rel, content);
    auto quota = CPUQuota(root.path());
    if (l.fails) {
      EXPECT_FALSE(quota.has_value());
      continue;
    }
    ASSERT_TRUE(quota.has_value()) << quota.error().Message();
    // Compares optionals, so an expected nullopt matches only an absent quota, not a quota of 0.
    EXPECT_EQ(*quota, l.quota);
  }
}

TEST(MaxProcsTest, SetFitsAndUndoes) {
  // The starting count depends on the machine, so it is remembered rather than written as a
  // number.
  const int before = ProcessorThreads();
  testhelper::TempDir root;
  root.Write("proc/self/cgroup", "0::/\n");
  root.Write("proc/self/mountinfo", kV2Mounts);
  root.Write("sys/fs/cgroup/cpu.max", "250000 100000\n");

  std::vector<std::string> lines;
  auto [undo, err] = Set([&](std::string line) { lines.push_back(std::move(line)); }, root.path());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ProcessorThreads(), 2);
  EXPECT_EQ(lines, std::vector<std::string>{"maxprocs: Updating processor threads=2: determined from CPU quota"});
  undo();
  EXPECT_EQ(ProcessorThreads(), before);

  // Less than one CPU still leaves one thread.
  root.Write("sys/fs/cgroup/cpu.max", "10000 100000\n");
  // 10000 / 100000 is 0.1 CPUs, whose whole part of 0 is raised to 1.
  auto [undo2, err2] = Set([](std::string) {}, root.path());
  ASSERT_FALSE(err2);
  EXPECT_EQ(ProcessorThreads(), 1);
  // Has to come before the next step, which compares the count with the starting value.
  undo2();

  // A quota that cannot be read changes nothing.
  root.Write("sys/fs/cgroup/cpu.max", "x y z\n");
  auto [undo3, err3] = Set([](std::string) {}, root.path());
  EXPECT_TRUE(err3);
  EXPECT_EQ(ProcessorThreads(), before);
}

}  // namespace
}  // namespace ostrel::maxprocs
