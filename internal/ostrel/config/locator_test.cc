/*
 * Runs the locator both over a real directory tree and over configuration alone. The fixture lays
 * out a valid repository, one staged below the internal directory, an incomplete one and a plain
 * file, then configures storages that are present, absent, impossible to examine or shadowed by an
 * earlier name. A table pins the code, message and metadata of refusals, and later tests check the
 * wrapped sentinels, the resolved repository paths and the internal directories. The last test
 * needs no files, since those lookups only search and join configured strings.
 */
#include "internal/ostrel/config/locator.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/structerr/structerr.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace ostrel::config {
namespace {

using storages::WithRepositoryVerificationSkipped;
using storages::WithSkipRepositoryExistenceCheck;
using storages::WithSkipStorageExistenceCheck;
using Metadata = std::map<std::string, Value>;

// The whole text, sentinel first and reason after it, because the tests compare messages for
// equality; rewording RefuseInternal has to be matched here.
const char kInternalPath[] =
    "repository not valid: relative path names the storage root or its internal directory";

// GoogleTest builds a new fixture for each test, so every test gets its own tree and locator and
// nothing carries over.
class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.Mkdir("storage");
    ASSERT_FALSE(testhelper::InitBareRepo(storage_ + "/repo.git"));
    // A complete repository inside the internal directory, so that a refusal can come only from
    // its path and not from a failed repository check.
    ASSERT_FALSE(testhelper::InitBareRepo(storage_ + "/+ostrel/tmp/staged.git"));
    // Has HEAD and objects but no refs, which makes "refs" the missing entry that the validation
    // error names.
    dir_.Mkdir("storage/partial/objects");
    dir_.Write("storage/partial/HEAD", "ref: refs/heads/main\n");
    dir_.Write("storage/file.git", "not a directory");
    // The parent is a regular file, so stat on this path fails with ENOTDIR rather than ENOENT and
    // reaches the branch that reports a system error instead of a missing storage.
    blocked_ = dir_.Write("blocker", "") + "/storage";

    Cfg cfg;
    // The name "default" appears twice and the first entry must win. Nothing creates the
    // "shadowed" directory, so a lookup that took the last entry would turn the valid cases into
    // "storage does not exist".
    cfg.storage = {
        {.name = "default", .path = storage_},
        {.name = "missing", .path = dir_.Join("nonexistent")},
        {.name = "blocked", .path = blocked_},
        {.name = "default", .path = dir_.Join("shadowed")},
    };
    // The locator keeps its own copy of the storages, so it stays usable after this local cfg is
    // gone.
    locator_ = NewLocator(cfg);
  }

  testhelper::TempDir dir_;
  std::string storage_;
  // Kept as a member because the expected message and metadata quote it.
  std::string blocked_;
  std::unique_ptr<storages::Locator> locator_;
};

// The order of the checks decides which error a request with several problems gets: empty fields,
// storage lookup, stat of the storage, path, and the git directory last. Skipping the repository
// check drops only that last step, so "missing" with "nope.git" still fails on its storage.
TEST_F(LocatorTest, ValidateRepository) {
  struct Case {
    std::string name;
    // Without a value the test passes a null repository, which is a different input from a message
    // with two empty fields, though both end in "repository not set".
    std::optional<std::pair<std::string, std::string>> repo;  // storage, relative path
    std::vector<storages::ValidateRepositoryOption> opts;
    codes::Code code;  // OK: valid
    std::string message;
    // Compared as a whole map, so an unexpected extra key fails a case just as a missing one does.
    Metadata metadata;
  };
  const std::string repo_path_partial = storage_ + "/partial";
  // Paths are judged after cleaning, but errors quote them as given: "x/.." cleans to "." and is
  // refused as the root, with "x/.." in the metadata. The internal directory matches only as a
  // full path component, so "+ostrelx" passes that check and fails later as a repository that is
  // not found.
  const Case cases[] = {
      {"missing repository", std::nullopt, {}, codes::InvalidArgument, "repository not set", {}},
      {"empty repository", {{"", ""}}, {}, codes::InvalidArgument, "repository not set", {}},
      {"empty relative path", {{"default", ""}}, {}, codes::InvalidArgument, "repository path not set", {}},
      {"empty storage name", {{"", "repo.git"}}, {}, codes::InvalidArgument, "storage name not set", {}},
      {"unknown storage",
       {{"unknown", "repo.git"}},
       {},
       codes::InvalidArgument,
       "storage name not found",
       {{"storage_name", "unknown"}}},
      {"storage directory missing",
       {{"missing", "repo.git"}},
       {},
       codes::NotFound,
       "storage does not exist",
       {{"storage_path", dir_.Join("nonexistent")}}},
      {"storage directory unexaminable",
       {{"blocked", "repo.git"}},
       {},
       codes::Unknown,
       "storage path: stat " + blocked_ + ": Not a directory",
       {{"storage_path", blocked_}}},
      {"escaping path",
       {{"default", "../storage2/repo.git"}},
       {},
       codes::InvalidArgument,
       "relative path escapes root directory",
       {{"relative_path", "../storage2/repo.git"}}},
      {"repository missing",
       {{"default", "nope.git"}},
       {},
       codes::NotFound,
       "repository not found",
       {{"relative_path", "nope.git"}, {"storage_name", "default"}}},
      {"not a git directory",
       {{"default", "partial"}},
       {},
       codes::FailedPrecondition,
       "repository not valid: \"refs\" does not exist",
       {{"repository_path", repo_path_partial}}},
      {"repository is a file",
       {{"default", "file.git"}},
       {},
       codes::Unknown,
       "validate git directory: not a directory",
       {{"repository_path", storage_ + "/file.git"}}},
      // A fresh repository has no packed-refs file.
      {"valid", {{"default", "repo.git"}}, {}, codes::OK, "", {}},
      {"valid after cleaning", {{"default", "x/..//repo.git"}}, {}, codes::OK, "", {}},
      {"absolute path stays below the root", {{"default", "/repo.git"}}, {}, codes::OK, "", {}},
      {"repository through the root's name", {{"default", "../storage/repo.git"}}, {}, codes::InvalidArgument,
       "relative path escapes root directory", {{"relative_path", "../storage/repo.git"}}},
      {"name beginning like the internal directory",
       {{"default", "+ostrelx"}},
       {},
       codes::NotFound,
       "repository not found",
       {{"relative_path", "+ostrelx"}, {"storage_name", "default"}}},

      // The storage root and its internal directory are no repositories,
      // whatever checks are skipped.
      {"root", {{"default", "."}}, {}, codes::InvalidArgument, kInternalPath, {{"relative_path", "."}}},
      {"root after cleaning", {{"default", "x/.."}}, {}, codes::InvalidArgument, kInternalPath,
       {{"relative_path", "x/.."}}},
      {"absolute root", {{"default", "/"}}, {}, codes::InvalidArgument, kInternalPath, {{"relative_path", "/"}}},
      {"internal directory", {{"default", "+ostrel"}}, {}, codes::InvalidArgument, kInternalPath,
       {{"relative_path", "+ostrel"}}},
      {"repository inside the internal directory",
       {{"default", "a/../+ostrel/tmp/staged.git"}},
       {},
       codes::InvalidArgument,
       kInternalPath,
       {{"relative_path", "a/../+ostrel/tmp/staged.git"}}},
      {"root without storage check", {{"default", "."}}, {WithSkipStorageExistenceCheck()}, codes::InvalidArgument,
       kInternalPath, {{"relative_path", "."}}},
      {"internal directory without repository check",
       {{"default", "+ostrel/tmp"}},
       {WithSkipRepositoryExistenceCheck()},
       codes::InvalidArgument,
       kInternalPath,
       {{"relative_path", "+ostrel/tmp"}}},

      {"unknown storage without storage check", {{"unknown", "repo.git"}}, {WithSkipStorageExistenceCheck()},
       codes::OK, "", {}},
      // Without the storage's path, a path that climbs above the root is
      // refused even when it would come back in through the root's name.
      {"escaping path without storage check", {{"default", "../x"}}, {WithSkipStorageExistenceCheck()},
       codes::InvalidArgument, "relative path escapes root directory", {{"relative_path", "../x"}}},
      {"escaping absolute path without storage check", {{"unknown", "/a/../../storage/repo.git"}},
       {WithSkipStorageExistenceCheck()}, codes::InvalidArgument, "relative path escapes root directory",
       {{"relative_path", "/a/../../storage/repo.git"}}},
      // A path that climbs out and back in through the root's name is
      // refused like any other that climbs above the root, with or without
      // the storage's path: it would name a repository under a second name.
      {"internal directory through the root's name",
       {{"default", "../storage/+ostrel/tmp/staged.git"}},
       {},
       codes::InvalidArgument,
       "relative path escapes root directory",
       {{"relative_path", "../storage/+ostrel/tmp/staged.git"}}},
      {"empty path without storage check", {{"default", ""}}, {WithSkipStorageExistenceCheck()},
       codes::InvalidArgument, "repository path not set", {}},
      {"repository missing without repository check", {{"default", "nope.git"}},
       {WithSkipRepositoryExistenceCheck()}, codes::OK, "", {}},
      {"storage missing without repository check", {{"missing", "nope.git"}}, {WithSkipRepositoryExistenceCheck()},
       codes::NotFound, "storage does not exist", {{"storage_path", dir_.Join("nonexistent")}}},
      {"escaping path without repository check", {{"default", "../x"}}, {WithSkipRepositoryExistenceCheck()},
       codes::InvalidArgument, "relative path escapes root directory", {{"relative_path", "../x"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::ostrel::Repository msg;
    if (c.repo) {
      msg.set_storage_name(c.repo->first);
      msg.set_relative_path(c.repo->second);
    }
    const storages::RepositoryMessage repo(msg);
    // The message is built even when the case has no repository; only the pointer decides whether
    // the locator sees it.
    const Error err = locator_->ValidateRepository(Context(), c.repo ? &repo : nullptr, c.opts);
    if (c.code == codes::OK) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // Stops the whole test if the error is null, since the checks below would have nothing to
    // examine.
    ASSERT_TRUE(err);
    EXPECT_EQ(structerr::GRPCCode(err), c.code);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(structerr::ExtractMetadata(err), c.metadata);
  }
}

// Callers tell failures apart by sentinel rather than by text, so each one must stay reachable
// through the structured error wrapped around it.
TEST_F(LocatorTest, ErrorsWrapTheirSentinels) {
  auto validate = [&](std::string storage, std::string rel) {
    ::ostrel::Repository msg;
    msg.set_storage_name(storage);
    msg.set_relative_path(rel);
    const storages::RepositoryMessage repo(msg);
    return locator_->ValidateRepository(Context(), &repo);
  };
  EXPECT_TRUE(Is(validate("", ""), storages::ErrRepositoryNotSet));
  EXPECT_TRUE(Is(validate("default", ""), storages::ErrRepositoryPathNotSet));
  // The path is filled in, so the request passes the checks for empty fields and the storage
  // lookup reports the missing name.
  EXPECT_TRUE(Is(validate("", "a"), storages::ErrStorageNotSet));
  EXPECT_TRUE(Is(validate("unknown", "a"), storages::ErrStorageNotFound));
  EXPECT_TRUE(Is(validate("default", "../a"), storages::ErrRelativePathEscapesRoot));
  EXPECT_TRUE(Is(validate("default", "nope.git"), storages::ErrRepositoryNotFound));
  // ErrRepositoryNotValid is reached in two ways: here through the missing "refs" entry, and on
  // the next line through the refused internal path.
  EXPECT_TRUE(Is(validate("default", "partial"), storages::ErrRepositoryNotValid));
  EXPECT_TRUE(Is(validate("default", "+ostrel"), storages::ErrRepositoryNotValid));
}

TEST_F(LocatorTest, GetRepoPath) {
  ::ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("x/..//repo.git");
  const storages::RepositoryMessage repo(msg);
  auto path = locator_->GetRepoPath(Context(), &repo);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  // Joining cleans the result, so "x/..//repo.git" comes back as a plain path below the storage.
  EXPECT_EQ(*path, storage_ + "/repo.git");

  // The wrapper reads msg at the time of each call, so changing the message is enough to change
  // what repo names.
  msg.set_relative_path("new/repo.git");
  EXPECT_EQ(structerr::GRPCCode(locator_->GetRepoPath(Context(), &repo).error()), codes::NotFound);
  // Lets a caller obtain the path of a repository that is yet to be created; the storage itself
  // must still exist.
  path = locator_->GetRepoPath(Context(), &repo, {WithRepositoryVerificationSkipped()});
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, storage_ + "/new/repo.git");

  // Skipping the verification keeps the path checks.
  msg.set_relative_path("+ostrel/tmp/staged.git");
  // The staged repository exists and is complete, and nothing here admitted it as a staging
  // repository, so its path alone gets it refused.
  EXPECT_EQ(locator_->GetRepoPath(Context(), &repo, {WithRepositoryVerificationSkipped()}).error().Message(),
            kInternalPath);
  msg.set_relative_path("../outside");
  EXPECT_EQ(locator_->GetRepoPath(Context(), &repo, {WithRepositoryVerificationSkipped()}).error().Message(),
            "relative path escapes root directory");
  // Validation has to refuse null before GetRepoPath reads the storage name through the pointer.
  EXPECT_EQ(locator_->GetRepoPath(Context(), nullptr).error().Message(), "repository not set");
}

TEST(LocatorPathsTest, StoragePathsAndInternalDirectories) {
  Cfg cfg;
  // The doubled slash separates the two kinds of result: the storage path is returned as
  // configured, while the internal directories are joined and come out cleaned, as
  // "/srv/default/+ostrel/tmp".
  cfg.storage = {{.name = "default", .path = "/srv//default"}, {.name = "default", .path = "/srv/other"}};
  const auto locator = NewLocator(cfg);

  // The configured path exactly, and the first storage of a name.
  EXPECT_EQ(locator->GetStorageByName(Context(), "default").value(), "/srv//default");
  const Error unset = locator->GetStorageByName(Context(), "").error();
  EXPECT_EQ(structerr::GRPCCode(unset), codes::InvalidArgument);
  EXPECT_EQ(unset.Message(), "storage name not set");
  const Error unknown = locator->GetStorageByName(Context(), "nope").error();
  EXPECT_EQ(structerr::GRPCCode(unknown), codes::InvalidArgument);
  EXPECT_EQ(structerr::ExtractMetadata(unknown), (Metadata{{"storage_name", "nope"}}));

  using Getter = Result<std::string> (storages::Locator::*)(std::string_view) const;
  // The pointers name members of the interface, and calling through them still dispatches to the
  // locator's overrides.
  const struct {
    Getter get;
    std::string short_name;
  } dirs[] = {
      {&storages::Locator::TempDir, "tmp"},
      {&storages::Locator::CacheDir, "cache"},
      {&storages::Locator::StateDir, "state"},
  };
  for (const auto& d : dirs) {
    SCOPED_TRACE(d.short_name);
    EXPECT_EQ(((*locator).*d.get)("default").value(), "/srv/default/+ostrel/" + d.short_name);
    // An empty name has no error of its own here, unlike in GetStorageByName: it fails the search
    // like an unknown one and is quoted as "".
    for (const std::string name : {"nope", ""}) {
      const Error err = ((*locator).*d.get)(name).error();
      EXPECT_EQ(structerr::GRPCCode(err), codes::InvalidArgument);
      EXPECT_EQ(err.Message(), d.short_name + " dir: no such storage: \"" + name + "\"");
      EXPECT_TRUE(structerr::ExtractMetadata(err).empty());
    }
  }
}

}  // namespace
}  // namespace ostrel::config
