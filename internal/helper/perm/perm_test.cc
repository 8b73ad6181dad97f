#include "internal/helper/perm/perm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/testhelper/fs.h"

namespace ostrel::perm {
namespace {

mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FixDirectoryPermissionsTest, MakesEveryDirectoryOfTheTreeUsable) {
  testhelper::TempDir dir;
  const std::string root = dir.Mkdir("root");
  dir.Mkdir("root/a/b/c");
  dir.Write("root/a/b/f", "x", 0400);
  dir.Mkdir("root/d");
  dir.Write("root/file", "x", 0400);
  // A link out of the tree, to a directory that lacks the same permissions.
  const std::string outside = dir.Mkdir("outside");
  std::filesystem::create_directory_symlink(outside, root + "/link");
  for (const auto& [rel, mode] : std::initializer_list<std::pair<const char*, mode_t>>{
           {"root/a/b/c", 0000}, {"root/a/b", 0500}, {"root/a", 0000}, {"root/d", 0555}, {"outside", 0500}}) {
    ASSERT_EQ(::chmod(dir.Join(rel).c_str(), mode), 0) << rel;
  }

  testhelper::EnforceFilePermissions enforce;
  ASSERT_FALSE(FixDirectoryPermissions(Context(), root));

  EXPECT_EQ(Perm(root + "/a"), 0700u);
  EXPECT_EQ(Perm(root + "/a/b"), 0700u);
  EXPECT_EQ(Perm(root + "/a/b/c"), 0700u);  // below a directory that could not be listed at first
  EXPECT_EQ(Perm(root + "/d"), 0755u);      // other bits stay
  EXPECT_EQ(Perm(root + "/a/b/f"), 0400u);  // files are left alone
  EXPECT_EQ(Perm(outside), 0500u);          // links are not followed

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(std::filesystem::exists(outside));
}

TEST(FixDirectoryPermissionsTest, MissingPathAndPlainFile) {
  testhelper::TempDir dir;
  EXPECT_FALSE(FixDirectoryPermissions(Context(), dir.Join("missing")));
  const std::string file = dir.Write("file", "x", 0400);
  EXPECT_FALSE(FixDirectoryPermissions(Context(), file));
  EXPECT_EQ(Perm(file), 0400u);
}

}  // namespace
}  // namespace ostrel::perm
