#include "internal/git/stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/os.h"
#include "internal/testhelper/fs.h"

namespace ostrel::stats {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(FullRepackTimestampTest, CreatedWithTheTimeThenUpdatedInPlace) {
  testhelper::TempDir repo;
  auto missing = FullRepackTimestamp(repo.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Time());

  // Nanoseconds survive; the file is there with its time or not at all.
  const Time first = Time(1700000000s + 123456789ns);
  ASSERT_FALSE(UpdateFullRepackTimestamp(repo.path(), first));
  EXPECT_THAT(Entries(repo.path()), ::testing::ElementsAre(".ostrel-full-repack-timestamp"));
  EXPECT_EQ(*FullRepackTimestamp(repo.path()), first);

  const std::string stamp = repo.path() + "/.ostrel-full-repack-timestamp";
  struct stat before {};
  ASSERT_EQ(::stat(stamp.c_str(), &before), 0);
  const Time second = Time(1800000000s);
  ASSERT_FALSE(UpdateFullRepackTimestamp(repo.path(), second));
  EXPECT_EQ(*FullRepackTimestamp(repo.path()), second);
  struct stat after {};
  ASSERT_EQ(::stat(stamp.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_THAT(Entries(repo.path()), ::testing::ElementsAre(".ostrel-full-repack-timestamp"));
}

TEST(FullRepackTimestampTest, FileSystemErrors) {
  testhelper::TempDir dir;
  const Error err = UpdateFullRepackTimestamp(dir.Join("missing"), Time(1s));
  ASSERT_TRUE(err);
  EXPECT_TRUE(os::IsNotExist(err)) << err.Message();

  dir.Write("file", "");
  EXPECT_FALSE(FullRepackTimestamp(dir.Join("file")));
}

}  // namespace
}  // namespace ostrel::stats
