/*
 * Tests how a storage resolves and compares repository paths, how it recognizes a Git directory on
 * disk, and the errors, pool classes and log sequence texts that go with them. The path tables
 * trace each row, so a failure names its input. ValidateRelativePath and RelativePathKey are tied
 * together: where the first accepts a non-empty path, the second must give the same text, or one
 * repository would have two keys. Directory checks run against entries made in a temporary
 * directory.
 */
#include "internal/ostrel/storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/base/io.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::storages {
namespace {

TEST(ValidateRelativePathTest, KeepsPathsBelowTheRoot) {
  struct Case {
    std::string root;
    std::string rel;
    std::string want;  // empty: escapes
  };
  // In "a/../../x" the first ".." cancels a and the second climbs above the root, so the row is
  // refused; "/etc/passwd" is read from the storage's root and stays below it. The row with a NUL
  // passes its length, 7, because a string built from the bare literal would end at the NUL and
  // test "a/.." instead.
  const Case cases[] = {
      {"/srv/s", "a/../b", "b"},
      {"/srv/s", "a//b/./c", "a/b/c"},
      {"/srv/s", "", "."},
      {"/srv/s", ".", "."},
      {"/srv/s", "x/..", "."},
      {"/srv/s", "/etc/passwd", "etc/passwd"},
      {"/srv/s", "../x", ""},
      {"/srv/s", "a/../../x", ""},
      {"/srv/s", "..", ""},
      // A sibling whose name begins with the root's is outside.
      {"/srv/s", "../s2/repo", ""},
      // Out and back in through the root's own name: refused, so that
      // every path that resolves has one key.
      {"/srv/s", "../s/repo", ""},
      {"/srv/s", "a/../../s/repo", ""},
      {"/srv/s", "/../s/repo", ""},
      // The system would read "a/.." only: the root.
      {"/srv/s", std::string("a/..\0/b", 7), ""},
      // The comparison is textual: an unclean root never matches.
      {"/srv/s/", "", ""},
      {"/srv/s/", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.rel);
    auto got = ValidateRelativePath(c.root, c.rel);
    // An empty want is free to mean refusal because the root itself resolves to ".", not to an
    // empty text.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrRelativePathEscapesRoot));
      EXPECT_EQ(got.error().Message(), "relative path escapes root directory");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RelativePathKeyTest, AliasesOfOneRepositoryShareTheKey) {
  struct Case {
    std::string rel;
    std::string want;
  };
  // Leading and trailing slashes go too, so "//a/b.git/" shares the key "a/b.git". The refused
  // "/../a/b.git" keeps one leading slash and so stays distinct from it. The NUL row gives its
  // length, 9, to carry the x behind the NUL.
  const Case cases[] = {
      {"a/b.git", "a/b.git"},
      {"a//b.git", "a/b.git"},
      {"a/./b.git", "a/b.git"},
      {"x/../a/b.git", "a/b.git"},
      {"/a/b.git", "a/b.git"},
      {"//a/b.git/", "a/b.git"},
      {"./a/b.git", "a/b.git"},
      {"", ""},
      // Paths the locator refuses keep a text no repository below the
      // storage has.
      {"../a/b.git", "../a/b.git"},
      {"/../a/b.git", "/a/b.git"},
      {"a/../../a/b.git", "../a/b.git"},
      // Out through the storage "/srv/s" and back in: refused by the
      // locator, so the key need not know the storage's name.
      {"../s/a/b.git", "../s/a/b.git"},
      {std::string("a/b.git\0x", 9), std::string("a/b.git\0x", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(RelativePathKey(c.rel), c.want);
    // Where the locator admits the path, the key is the directory it resolves.
    if (auto resolved = ValidateRelativePath("/srv/s", c.rel); resolved && !c.rel.empty()) {
      // The empty path is kept out because the two differ there: its key stays empty while the
      // resolver answers ".".
      EXPECT_EQ(RelativePathKey(c.rel), *resolved);
    }
  }
}

TEST(ValidateGitDirectoryTest, RealRepositoryAndMissingEntries) {
  testhelper::TempDir dir;
  const std::string repo = dir.Join("repo.git");
  ASSERT_FALSE(testhelper::InitBareRepo(repo));
  EXPECT_FALSE(ValidateGitDirectory(repo));

  struct Case {
    std::vector<std::string> entries;
    std::string missing;
  };
  // One entry is reported even when several are missing: with HEAD alone, both "objects" and
  // "refs" are absent and "objects" is named, so it is looked for before "refs".
  const Case cases[] = {
      {{"objects", "HEAD"}, "refs"},
      {{"HEAD"}, "objects"},
      {{"objects", "refs"}, "HEAD"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string d = dir.Mkdir("partial" + std::to_string(i));
    for (const std::string& e : cases[i].entries) dir.Write("partial" + std::to_string(i) + "/" + e, "");
    const Error err = ValidateGitDirectory(d);
    const auto* invalid = As<InvalidGitDirectoryError>(err);
    ASSERT_NE(invalid, nullptr) << err.Message();
    EXPECT_EQ(invalid->MissingEntry, cases[i].missing);
    EXPECT_EQ(err.Message(), "invalid git directory");
  }
}

TEST(ValidateGitDirectoryTest, NoDirectory) {
  testhelper::TempDir dir;
  EXPECT_EQ(ValidateGitDirectory(dir.Write("file", "x")).Message(), "not a directory");

  const Error missing = ValidateGitDirectory(dir.Join("missing"));
  const auto* sys = As<SyscallError>(missing);
  ASSERT_NE(sys, nullptr) << missing.Message();
  EXPECT_EQ(sys->errnum(), ENOENT);
  EXPECT_THAT(missing.Message(), ::testing::StartsWith("stat: stat " + dir.Join("missing")));
  EXPECT_EQ(As<InvalidGitDirectoryError>(missing), nullptr);
}

TEST(ValidateGitDirectoryTest, EntryThatCannotBeExamined) {
  testhelper::TempDir dir;
  // The EACCES expected below needs permission bits to bind the process: root would pass them and
  // find "objects" missing instead.
  testhelper::EnforceFilePermissions enforce;
  const std::string d = dir.Mkdir("locked");
  ASSERT_EQ(::chmod(d.c_str(), 0600), 0);  // readable, but entries cannot be looked up
  const Error err = ValidateGitDirectory(d);
  // The directory itself can still be examined, which takes search permission on its parents only,
  // so the failure is met at "objects", the first entry looked up.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("stat \"objects\": "));
  ASSERT_NE(As<SyscallError>(err), nullptr);
  EXPECT_EQ(As<SyscallError>(err)->errnum(), EACCES);
}

TEST(ErrorConstructorsTest, CodesMessagesAndMetadata) {
  const structerr::Error not_found = NewStorageNotFoundError("default");
  EXPECT_EQ(not_found.Code(), codes::InvalidArgument);
  EXPECT_EQ(not_found.Message(), "storage name not found");
  EXPECT_TRUE(Is(not_found, ErrStorageNotFound));
  EXPECT_EQ(not_found.Metadata(), (std::map<std::string, Value>{{"storage_name", "default"}}));

  const structerr::Error repo = NewRepositoryNotFoundError("default", "a/b.git");
  EXPECT_EQ(repo.Code(), codes::NotFound);
  EXPECT_EQ(repo.Message(), "repository not found");
  EXPECT_TRUE(Is(repo, ErrRepositoryNotFound));
  EXPECT_EQ(repo.Metadata(),
            (std::map<std::string, Value>{{"relative_path", "a/b.git"}, {"storage_name", "default"}}));
}

::ostrel::Repository Repo(std::string storage, std::string rel) {
  ::ostrel::Repository msg;
  msg.set_storage_name(std::move(storage));
  msg.set_relative_path(std::move(rel));
  return msg;
}

TEST(RepositoryPathsTest, EqualityAndQuarantinePrefix) {
  const auto a = Repo("default", "a.git");
  const auto b = Repo("default", "a.git");
  const auto other_storage = Repo("other", "a.git");
  // Equality compares the text as it stands: the trailing slash makes this another path, though
  // RelativePathKey would drop it.
  const auto other_path = Repo("default", "a.git/");
  EXPECT_TRUE(RepoPathEqual(RepositoryMessage(a), RepositoryMessage(b)));
  EXPECT_FALSE(RepoPathEqual(RepositoryMessage(a), RepositoryMessage(other_storage)));
  EXPECT_FALSE(RepoPathEqual(RepositoryMessage(a), RepositoryMessage(other_path)));

  // SHA-1("a.git") begins with 03b3a264948eb979.
  const RepositoryMessage repo(a);
  // The sixteen hex digits are the first eight bytes of the digest; without a repository, zeros
  // fill the same width and the prefix keeps its shape.
  EXPECT_EQ(QuarantineDirectoryPrefix(&repo), "quarantine-03b3a264948eb979-");
  EXPECT_EQ(QuarantineDirectoryPrefix(nullptr), "quarantine-0000000000000000-");
}

TEST(RepositoryPathsTest, PathClasses) {
  const std::string name(64, 'e');
  // A valid name has 64 characters, here "abcd" and 60 times e, and its first two pairs are
  // repeated as the directories ab/cd. In the table, substr(5) leaves 59, making a name of 63 that
  // is refused.
  const std::string wendex_pool = "@pools/ab/cd/abcd" + name.substr(4) + ".git";
  struct Case {
    std::string rel;
    bool kestrane, kestrane_pool, wendex_pool;
  };
  // The first two classes are independent: one looks at the start of the path, the other at its
  // end. An uppercase "0A" or a letter in the last part, "12a", therefore loses the pool class but
  // keeps the first.
  const Case cases[] = {
      {"@cluster/repositories/12/34/5", true, false, false},
      {"@cluster/pools/0a/ff/123", true, true, false},
      {"x/@cluster/pools/0a/ff/123", false, true, false},  // anchored at the end only
      {"@cluster/pools/0A/ff/123", true, false, false},
      {"@cluster/pools/0a/ff/12a", true, false, false},
      {"@cluster", false, false, false},
      {wendex_pool, false, false, true},
      {"prefix/" + wendex_pool, false, false, true},
      {"@pools/ab/cd/abce" + name.substr(4) + ".git", false, false, false},  // name must begin "abcd"
      {"@pools/ab/cd/abcd" + name.substr(4) + ".git.x", false, false, false},
      {"@pools/ab/cd/abcd" + name.substr(5) + ".git", false, false, false},
      {"group/project.git", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto msg = Repo("default", c.rel);
    const RepositoryMessage repo(msg);
    EXPECT_EQ(IsKestraneRepository(repo), c.kestrane);
    EXPECT_EQ(IsKestranePoolRepository(repo), c.kestrane_pool);
    EXPECT_EQ(IsWendexPoolRepository(repo), c.wendex_pool);
    EXPECT_EQ(IsPoolRepository(repo), c.kestrane_pool || c.wendex_pool);
  }
}

TEST(LSNTest, TextAndProto) {
  // Thirteen digits in base 36, the width UINT64_MAX needs; 36 becomes "10" behind eleven zeros.
  // The fixed width makes the texts sort as the numbers do.
  EXPECT_EQ(LSN{0}.String(), "0000000000000");
  EXPECT_EQ(LSN{1}.String(), "0000000000001");
  EXPECT_EQ(LSN{36}.String(), "0000000000010");
  EXPECT_EQ(LSN{UINT64_MAX}.String(), "3w5e11264sgsf");
  EXPECT_EQ(LSN{42}.ToProto().value(), 42u);
}

TEST(LSNTest, LogTransactionCommit) {
  auto out = std::make_shared<StringWriter>();
  const log::Logger logger(std::make_shared<log::Backend>(out, log::Format::kText, log::Level::kInfo));
  const Context ctx = logger.WithField("correlation_id", "abc").ToContext(Context());
  // The logger passed in was given no correlation id; the one in the output comes from ctx. LSN 37
  // is 36 + 1, hence the "11".
  LogTransactionCommit(ctx, logger, LSN{37}, "update refs");
  EXPECT_THAT(out->str(), ::testing::HasSubstr(
                              " level=info msg=\"transaction committed\" correlation_id=abc "
                              "transaction.commit_lsn=0000000000011 transaction.description=\"update refs\"\n"));
}

}  // namespace
}  // namespace ostrel::storages
