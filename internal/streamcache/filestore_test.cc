/*
 * Checks a filestore's file names, its clean-up pass, its background loop and its interval, using
 * temporary directories. Manual tickers keep the loop waiting until a test ticks it, so tests that
 * call Create or cleanWalk directly have no second walk beside them. Files are aged by setting
 * their modification times back an hour instead of waiting.
 */
#include "internal/streamcache/filestore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/filepath.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/metrics.h"

namespace ostrel::streamcache {
namespace {

namespace fs = std::filesystem;

TickerFactory manualTickers() {
  return [](Duration) { return std::make_unique<helper::ManualTicker>(); };
}

TEST(FilestoreTest, NamesFilesByCounterAndProcessID) {
  testhelper::TempDir tmp;
  const std::string dir = tmp.Join("cache");
  filestore store(dir, kMinute, testhelper::LogCapture::New()->Logger(), manualTickers());
  EXPECT_FALSE(fs::exists(dir)) << "created before the first file";

  std::vector<std::string> names;
  // 512 files take the low byte round twice. names[i] holds number i + 1, so names[255] is number
  // 256 (0x100) in directory 00, and names[270] is 271 (0x10f) in 0f.
  for (int i = 1; i <= 512; ++i) {
    auto file = store.Create();
    ASSERT_TRUE(file) << file.error().Message();
    ::close(file->first);
    names.push_back(file->second);
  }
  // Ten random bytes make 20 hexadecimal digits, which end right before the dash.
  const std::string id = filepath::Base(names[0]).substr(0, 20);
  EXPECT_EQ(filepath::Base(names[0]), id + "-1");
  EXPECT_EQ(filepath::Dir(names[0]), dir + "/01");
  EXPECT_EQ(filepath::Dir(names[255]), dir + "/00");
  EXPECT_EQ(filepath::Base(names[255]), id + "-256");
  EXPECT_EQ(filepath::Dir(names[511]), dir + "/00");
  EXPECT_EQ(filepath::Base(names[511]), id + "-512");
  EXPECT_EQ(filepath::Dir(names[270]), dir + "/0f");

  struct stat info;
  ASSERT_EQ(::stat(names[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0400);
  ASSERT_EQ(::stat((dir + "/01").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700);

  // Counts from 1 again in the same directory, so only its own id keeps the two first files apart.
  filestore other(dir, kMinute, testhelper::LogCapture::New()->Logger(), manualTickers());
  auto theirs = other.Create();
  ASSERT_TRUE(theirs);
  ::close(theirs->first);
  EXPECT_NE(filepath::Base(theirs->second).substr(0, 20), id);
}

TEST(FilestoreTest, CleanWalkRemovesOldFilesOnlyAndFollowsNoLink) {
  testhelper::TempDir tmp;
  const std::string dir = tmp.Mkdir("cache");
  const std::string outside = tmp.Mkdir("outside");
  const std::string kept = tmp.Write("outside/precious", "keep");
  tmp.Write("outside/sub/deep", "keep too");
  const std::string old_file = tmp.Write("cache/ab/old", "x");
  const std::string new_file = tmp.Write("cache/ab/new", "y");
  const std::string locked = tmp.Write("cache/ro/old", "z");
  ASSERT_EQ(::symlink(kept.c_str(), (dir + "/ab/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/dirlink").c_str()), 0);
  // Without write permission on the directory an ordinary owner cannot unlink the file in it, so
  // the walk has to fix the permissions first.
  ASSERT_EQ(::chmod((dir + "/ro").c_str(), 0500), 0);

  // The cut-off is on the system clock while last_write_time takes the file clock, so each time
  // comes from its own now().
  const auto now = std::chrono::system_clock::now();
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(old_file, old_time);
  fs::last_write_time(locked, old_time);
  // Links are aged by their own times, never their targets'.
  const timespec times[2] = {{0, UTIME_OMIT}, {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
  // UTIME_OMIT leaves the access time alone; AT_SYMLINK_NOFOLLOW dates the link itself, an hour
  // back.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/ab/link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/dirlink").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  filestore store(dir, kMinute, testhelper::LogCapture::New()->Logger(), manualTickers());
  // The counter belongs to the process, so only the difference is checked: 4, for the two old
  // files and the two links.
  const double removed_before = testhelper::MetricValue("ostrel_streamcache_filestore_removed_total", {{"dir", dir}});
  ASSERT_FALSE(store.cleanWalk(now - std::chrono::minutes(1)));

  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(locked)) << "a read-only directory is made writable first";
  EXPECT_TRUE(fs::exists(new_file));
  // symlink_status looks at the link itself; plain exists would follow it to a target that is
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/ab/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/dirlink")));
  EXPECT_EQ(testhelper::ReadFile(kept), "keep");
  EXPECT_TRUE(fs::exists(tmp.Join("outside/sub/deep")));
  EXPECT_TRUE(fs::is_directory(dir + "/ro")) << "directories stay";
  EXPECT_EQ(testhelper::MetricValue("ostrel_streamcache_filestore_removed_total", {{"dir", dir}}) - removed_before, 4);
}

TEST(FilestoreTest, TheWalkRunsOnEveryTickAndSetsTheDiskUsage) {
  testhelper::TempDir tmp;
  const std::string dir = tmp.Mkdir("cache");
  const std::string old_file = tmp.Write("cache/01/old", std::string(1000, 'x'));
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  helper::ManualTicker* ticker = nullptr;
  Duration interval;
  filestore store(dir, 30 * kSecond, testhelper::LogCapture::New()->Logger(), [&](Duration d) {
    interval = d;
    auto t = std::make_unique<helper::ManualTicker>();
    ticker = t.get();
    return t;
  });
  EXPECT_EQ(interval, 30 * kSecond);
  ASSERT_TRUE(ticker->WaitForResets(1));
  ticker->Tick();
  // The loop resets its ticker again only after the pass is over, so the second reset means that
  // the gauge is set and the removal has been done.
  ASSERT_TRUE(ticker->WaitForResets(2));
  EXPECT_FALSE(fs::exists(old_file));
  // The gauge is taken before the removal, so it still holds the file's 1000 bytes; the
  // directories' own sizes may add to them.
  EXPECT_GE(testhelper::MetricValue("ostrel_streamcache_filestore_disk_usage_bytes", {{"dir", dir}}), 1000);
}

TEST(FilestoreTest, IntervalFollowsTheMaximumAge) {
  // Zero falls back to a minute, and so does anything from a minute up.
  const struct {
    Duration maxAge, want;
  } cases[] = {{30 * kSecond, 30 * kSecond}, {Duration(0), kMinute}, {10 * kMinute, kMinute}, {kMinute, kMinute}};
  for (const auto& c : cases) EXPECT_EQ(cleanupInterval(c.maxAge), c.want) << c.maxAge.String();
}

}  // namespace
}  // namespace ostrel::streamcache
