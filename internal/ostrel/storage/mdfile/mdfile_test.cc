/*
 * Follows one storage directory through the life of its metadata file: absent, written, left alone
 * by later writes, and finally unreadable as JSON.
 */
#include "internal/ostrel/storage/mdfile/mdfile.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"

namespace ostrel::mdfile {
namespace {

TEST(MetadataFileTest, WrittenOnceAndKept) {
  testhelper::TempDir storage;
  // The error is kept in a variable because the pointer taken from it below refers into it.
  const Error none = ReadMetadataFile(storage.path()).error();
  const SyscallError* missing = As<SyscallError>(none);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->errnum(), ENOENT);

  ASSERT_FALSE(WriteMetadataFile(Context(), storage.path()));
  const std::string path = storage.Join(".ostrel-metadata");
  const std::string content = testhelper::ReadFile(path);
  // The fixed 4 is the UUID's version digit and [89ab] its variant digit; the newline before the
  // closing parenthesis belongs to the expected content.
  EXPECT_THAT(content, ::testing::MatchesRegex(
                           R"(\{"ostrel_filesystem_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}
)"));
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto id = ReadMetadataFile(storage.path());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(content, R"({"ostrel_filesystem_id":")" + *id + "\"}\n");

  // An existing file is left byte for byte.
  ASSERT_FALSE(WriteMetadataFile(Context(), storage.path()));
  EXPECT_EQ(testhelper::ReadFile(path), content);
  // A different valid record shows that a later write neither replaces the identifier nor drops
  // members it does not know.
  storage.Write(".ostrel-metadata", R"({"ostrel_filesystem_id":"kept","other":1})");
  ASSERT_FALSE(WriteMetadataFile(Context(), storage.path()));
  EXPECT_EQ(*ReadMetadataFile(storage.path()), "kept");

  storage.Write(".ostrel-metadata", "{");
  EXPECT_FALSE(ReadMetadataFile(storage.path()));
}

}  // namespace
}  // namespace ostrel::mdfile
