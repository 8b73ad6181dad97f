#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/os.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/localrepo/testrepo_test.h"
#include "internal/structerr/structerr.h"

namespace ostrel::localrepo {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testrepo::git;

// Hands out data, then fails, as a client stream that breaks off does.
class BrokenReader final : public Reader {
 public:
  explicit BrokenReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) return std::unexpected(NewError("stream broken"));
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The fixture's repository with a tag and a second branch, and empty
// repositories to fill from its bundles.
class BundleTest : public testrepo::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    git({"-C", path_, "update-ref", "refs/heads/feature", parent_});
    git({"-C", path_, "tag", "v1", commit_});
  }

  // The repository's references as for-each-ref lists them.
  std::string references(const std::string& repoPath) {
    return git({"-C", repoPath, "for-each-ref", "--format=%(refname) %(objectname)"});
  }

  std::string bundle(const CreateBundleOpts& opts = {}) {
    StringWriter out;
    Error err = repo_->CreateBundle(ctx_, out, opts);
    EXPECT_FALSE(err) << err.Message();
    return out.str();
  }

  // A new bare repository in the storage and its handle.
  std::pair<std::string, std::shared_ptr<Repo>> newRepository(const std::string& relativePath) {
    const std::string path = filepath::Join(storage_, relativePath);
    git({"init", "-q", "--bare", "--object-format=" + GetParam(), path});
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path(relativePath);
    return {path, factory_.Build(message)};
  }

  // What the operations left in the storage's temporary area.
  std::vector<std::string> temporaryEntries() {
    Result<std::vector<std::string>> names = os::ReadDirNames(filepath::Join(storage_, "+ostrel/tmp"));
    return names.value_or(std::vector<std::string>{});
  }
};

TEST_P(BundleTest, CreateAndCloneRoundTrip) {
  const std::string data = bundle();
  EXPECT_THAT(data, StartsWith("# v"));

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("clone.git");
  std::shared_ptr<Repo> clone = factory_.Build(message);
  StringReader in(data);
  ASSERT_FALSE(clone->CloneBundle(ctx_, in));

  const std::string clonePath = filepath::Join(storage_, "clone.git");
  EXPECT_EQ(references(clonePath), references(path_));
  EXPECT_EQ(git({"-C", clonePath, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git({"-C", clonePath, "rev-parse", "--show-object-format"}), GetParam());
  // The clone's remote, the bundle file, is gone, and so is the file.
  EXPECT_THAT(testhelper::ReadFile(filepath::Join(clonePath, "config")), Not(HasSubstr("remote")));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

TEST_P(BundleTest, CreateBundleOfPatterns) {
  StringReader patterns("refs/heads/feature\nrefs/heads/missing\n");
  const std::string data = bundle({.Patterns = &patterns});
  // The bundle names only what the patterns matched, and no HEAD.
  const std::string file = dir_.Write("patterns.bundle", data);
  EXPECT_EQ(git({"-C", path_, "bundle", "list-heads", file}), parent_ + " refs/heads/feature");
}

TEST_P(BundleTest, CreateBundleFailures) {
  auto [emptyPath, empty] = newRepository("empty.git");
  StringWriter out;
  Error err = empty->CreateBundle(ctx_, out);
  EXPECT_TRUE(Is(err, ErrEmptyBundle));
  EXPECT_EQ(err.Message(), "create bundle: refusing to create empty bundle");

  StringReader nothing("refs/heads/missing\n");
  EXPECT_TRUE(Is(repo_->CreateBundle(ctx_, out, {.Patterns = &nothing}), ErrEmptyBundle));

  // Any other failure carries Git's standard error.
  StringReader bad("main@{upstream}\n");
  err = repo_->CreateBundle(ctx_, out, {.Patterns = &bad});
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, ErrEmptyBundle));
  EXPECT_THAT(err.Message(), AllOf(StartsWith("create bundle: exit status 128: stderr: \"fatal: "),
                                   HasSubstr("no upstream")));
}

// Each line is one revision: an option-like line that is no
// pseudo-revision, or one holding NUL, stops Git before it writes anything.
TEST_P(BundleTest, CreateBundleRefusesLinesThatAreNoRevision) {
  StringReader pseudo("--all\n^" + parent_ + "\n");
  const std::string file = dir_.Write("pseudo.bundle", bundle({.Patterns = &pseudo}));
  EXPECT_THAT(git({"-C", path_, "bundle", "list-heads", file}), HasSubstr(commit_ + " refs/heads/main"));

  struct Case {
    std::string patterns;
    std::string want;
  };
  const Case cases[] = {
      {"refs/heads/feature\n--reflog\n",
       R"(create bundle: invalid revision line "--reflog": revision can't start with '-')"},
      {"refs/heads/feature\n--\nrefs/heads/main\n",
       R"(create bundle: invalid revision line "--": revision can't start with '-')"},
      {"refs/heads/feature\n--bogus", R"(create bundle: invalid revision line "--bogus": revision can't start with '-')"},
      {std::string("refs/heads/main\0x\n", 18), R"(create bundle: invalid revision line "refs/heads/main\x00x": revision can't contain NUL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    StringReader patterns(c.patterns);
    StringWriter out;
    Error err = repo_->CreateBundle(ctx_, out, {.Patterns = &patterns});
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_P(BundleTest, FetchBundle) {
  const std::string data = bundle();
  auto [targetPath, target] = newRepository("target.git");
  git({"-C", targetPath, "symbolic-ref", "HEAD", "refs/heads/elsewhere"});
  // What the target holds already: a branch the bundle lacks, and a main
  // that the bundle's main does not descend from.
  git({"-C", targetPath, "fetch", "-q", path_, "refs/heads/main:refs/heads/keep"});
  const std::string unrelated =
      git({"-C", targetPath, "commit-tree", "-m", "unrelated", gitWithInput({"-C", targetPath, "mktree"}, "")});
  git({"-C", targetPath, "update-ref", "refs/heads/main", unrelated});

  StringReader in(data);
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, in, {.UpdateHead = true}));
  EXPECT_EQ(references(targetPath), "refs/heads/feature " + parent_ + "\nrefs/heads/keep " + commit_ +
                                        "\nrefs/heads/main " + commit_ + "\nrefs/tags/v1 " + commit_);
  EXPECT_EQ(git({"-C", targetPath, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

TEST_P(BundleTest, FetchBundleHead) {
  auto [targetPath, target] = newRepository("target.git");
  git({"-C", targetPath, "symbolic-ref", "HEAD", "refs/heads/elsewhere"});

  // Without UpdateHead, and for a bundle without HEAD, HEAD stays.
  StringReader plain(bundle());
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, plain));
  StringReader patterns("refs/heads/feature\n");
  StringReader headless(bundle({.Patterns = &patterns}));
  ASSERT_FALSE(target->FetchBundle(ctx_, noVotes_, headless, {.UpdateHead = true}));
  EXPECT_EQ(git({"-C", targetPath, "symbolic-ref", "HEAD"}), "refs/heads/elsewhere");

  // A bundle whose HEAD no branch points at.
  git({"-C", path_, "update-ref", "-d", "refs/heads/feature"});
  git({"-C", path_, "update-ref", "--no-deref", "HEAD", parent_});
  StringReader detached(bundle());
  auto [detachedPath, detachedTarget] = newRepository("detached.git");
  Error err = detachedTarget->FetchBundle(ctx_, noVotes_, detached, {.UpdateHead = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fetch bundle: update head from bundle: guess head: reference not found");
  EXPECT_TRUE(Is(err, git::ErrReferenceNotFound));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

TEST_P(BundleTest, FailuresLeaveNoTemporaryFile) {
  const std::string data = bundle();

  // A stream that breaks off half-way.
  BrokenReader broken(data.substr(0, data.size() / 2));
  auto [targetPath, target] = newRepository("target.git");
  Error err = target->FetchBundle(ctx_, noVotes_, broken);
  EXPECT_EQ(err.Message(), "fetch bundle: create temp bundle: stream broken");
  EXPECT_THAT(temporaryEntries(), IsEmpty());

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("clone.git");
  std::shared_ptr<Repo> clone = factory_.Build(message);
  BrokenReader brokenAgain(data.substr(0, data.size() / 2));
  EXPECT_EQ(clone->CloneBundle(ctx_, brokenAgain).Message(), "create temp bundle: stream broken");
  EXPECT_FALSE(os::ReadDirNames(filepath::Join(storage_, "clone.git")).has_value());
  EXPECT_THAT(temporaryEntries(), IsEmpty());

  // A stream that ends early: Git refuses the file.
  StringReader truncated(data.substr(0, data.size() / 2));
  err = target->FetchBundle(ctx_, noVotes_, truncated);
  ASSERT_TRUE(err);
  EXPECT_NE(As<FetchFailedError>(err), nullptr);
  EXPECT_THAT(err.Message(), AllOf(StartsWith("fetch bundle: exit status "), HasSubstr(", stderr: \"fatal: ")));
  EXPECT_EQ(references(targetPath), "");
  EXPECT_THAT(temporaryEntries(), IsEmpty());

  // Git refuses to clone into a directory that holds something.
  dir_.Write("storage/occupied.git/file", "x");
  message.set_relative_path("occupied.git");
  StringReader in(data);
  err = factory_.Build(message)->CloneBundle(ctx_, in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "waiting for git-clone: exit status 128");
  auto metadata = structerr::ExtractMetadata(err);
  ASSERT_TRUE(metadata.contains("stderr"));
  EXPECT_THAT(metadata.at("stderr").as_string(), HasSubstr("already exists and is not an empty directory"));
  EXPECT_THAT(temporaryEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, BundleTest, ::testing::Values("sha1", "sha256"), testrepo::FormatName);

}  // namespace
}  // namespace ostrel::localrepo
