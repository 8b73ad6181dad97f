/*
 * Checks the reported type on /proc, whose answer is known, on a missing path and on the temporary
 * directory.
 */
#include "internal/helper/fstype/fstype.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::fstype {
namespace {

TEST(FileSystemTest, Cases) {
  EXPECT_EQ(FileSystem("/proc"), "proc");
  EXPECT_EQ(FileSystem("/proc/self/status"), "proc");
  EXPECT_EQ(FileSystem("/no/such/path"), "unknown");

  // Its type differs between machines, so only a known name within the length limit is required.
  const std::string tmp = std::filesystem::temp_directory_path();
  const std::string name = FileSystem(tmp);
  EXPECT_NE(name, "unknown");
  EXPECT_LE(name.size(), 16u);
}

}  // namespace
}  // namespace ostrel::fstype
