// CalculateChecksum through the client on real repositories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/ostrel/service/repository/twostorages_test.h"

namespace ostrel::service::repository {
namespace {

class ChecksumTest : public TwoStoragesTest {
 protected:
  Result<std::string> checksum(const std::string& relative) {
    CalculateChecksumRequest request;
    *request.mutable_repository() = message(relative);
    Result<CalculateChecksumResponse> got = client_->CalculateChecksum(ctx_, request);
    if (!got) return std::unexpected(got.error());
    return got->checksum();
  }
  std::string mustChecksum(const std::string& relative) {
    Result<std::string> got = checksum(relative);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or("");
  }
  void git(const std::string& relative, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", path(relative)});
    runGit(std::move(args));
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, ChecksumTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(ChecksumTest, DependsOnTheReferencesAlone) {
  seeded("a.git");
  const std::string main = runGit({"-C", path("a.git"), "rev-parse", "main"});
  const std::string feature = runGit({"-C", path("a.git"), "rev-parse", "feature"});
  // The same references, created in the other order and stored otherwise.
  runGit({"clone", "-q", "--bare", path("a.git"), path("b.git")});
  git("b.git", {"remote", "remove", "origin"});
  git("b.git", {"pack-refs", "--all"});
  git("a.git", {"update-ref", "refs/heads/z", feature});
  git("a.git", {"update-ref", "refs/heads/y", main});
  git("b.git", {"update-ref", "refs/heads/y", main});
  git("b.git", {"update-ref", "refs/heads/z", feature});

  const std::string sum = mustChecksum("a.git");
  EXPECT_THAT(sum, ::testing::MatchesRegex("[0-9a-f]{40}"));
  EXPECT_NE(sum, std::string(40, '0'));
  EXPECT_EQ(mustChecksum("b.git"), sum);

  // A reference outside the counted namespaces changes nothing; adding and
  // deleting a counted one restores the value.
  git("a.git", {"update-ref", "refs/remotes/origin/main", main});
  EXPECT_EQ(mustChecksum("a.git"), sum);
  git("a.git", {"update-ref", "refs/tags/extra", main});
  EXPECT_NE(mustChecksum("a.git"), sum);
  git("a.git", {"update-ref", "-d", "refs/tags/extra"});
  EXPECT_EQ(mustChecksum("a.git"), sum);
}

TEST_P(ChecksumTest, EmptyRepositoryIsZero) {
  runGit({"init", "-q", "--bare", path("empty.git")});
  EXPECT_EQ(mustChecksum("empty.git"), std::string(40, '0'));
}

TEST_P(ChecksumTest, UnreadableReferencesAreErrors) {
  // Not a repository to Git, though it has the entries the locator looks for.
  std::filesystem::create_directories(path("broken.git/objects"));
  std::filesystem::create_directories(path("broken.git/refs"));
  std::ofstream(path("broken.git/HEAD")) << "garbage\n";
  std::ofstream(path("broken.git/config")) << "[core]\n\tbare = true\n";
  Result<std::string> got = checksum("broken.git");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::DataLoss);
  EXPECT_EQ(messageOf(got.error()), "not a git repository '" + path("broken.git") + "'");

  // A repository whose packed references cannot be read is not empty.
  seeded("corrupt.git");
  git("corrupt.git", {"pack-refs", "--all"});
  std::ofstream(path("corrupt.git/packed-refs"), std::ios::app) << "garbage\n";
  got = checksum("corrupt.git");
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
  EXPECT_THAT(messageOf(got.error()), ::testing::HasSubstr("unexpected line"));
}

}  // namespace
}  // namespace ostrel::service::repository
