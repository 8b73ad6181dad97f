// The repositories the component's tests use: a storage "default" with a
// bare repository "repo.git" of the hash the test is instantiated with,
// written by the packed Git, and a handle for it from a factory over the
// packed builds, a locator and a `cat-file` cache.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_TESTREPO_TEST_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_TESTREPO_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/git_identity.h"
#include "internal/testhelper/no_transactions.h"

namespace ostrel::localrepo::testrepo {

// Runs the packed Git with a fixed identity; the test fails on an error.
// The output less its trailing newlines.
inline std::string git(std::vector<std::string> args) { return testhelper::GitWithIdentity(std::move(args)); }

// A manager for code that never votes outside a transaction; any vote fails
// the test.
using NoVotes = testhelper::NoTransactions;

// Each test gets a repository whose "main" points at `commit` (a file
// "file" holding "hello\n", `blob`, in `tree`) with `parent` before it, and
// HEAD on main. Instantiated with "sha1" and "sha256".
class RepoTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    storage_ = dir_.Mkdir("storage");
    cfg_.storage = {{"default", storage_}};
    // Lock failures are provoked, not waited for.
    cfg_.git.config = {{"core.filesRefLockTimeout", "0"}, {"core.packedRefsTimeout", "0"}};
    auto cmdFactory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"));
    ASSERT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
    cmdFactory_ = *cmdFactory;
    locator_ = config::NewLocator(cfg_);
    cache_ = catfile::NewCache(cfg_);
    factory_ = NewFactory(log::Logger(), locator_, cmdFactory_, cache_);

    path_ = filepath::Join(storage_, "repo.git");
    git({"init", "-q", "--bare", "--initial-branch=main", "--object-format=" + GetParam(), path_});
    blob_ = git({"-C", path_, "hash-object", "-w", dir_.Write("content", "hello\n")});
    tree_ = gitWithInput({"-C", path_, "mktree"}, "100644 blob " + blob_ + "\tfile\n");
    parent_ = git({"-C", path_, "commit-tree", "-m", "parent", tree_});
    commit_ = git({"-C", path_, "commit-tree", "-m", "commit", "-p", parent_, tree_});
    git({"-C", path_, "update-ref", "refs/heads/main", commit_});

    message_.set_storage_name("default");
    message_.set_relative_path("repo.git");
    repo_ = factory_.Build(message_);
  }

  void TearDown() override {
    cache_->Stop();
    cancel_();
  }

  // git with its standard input from a file holding input, and env
  // ("NAME=value") added to its environment.
  std::string gitWithInput(std::vector<std::string> args, const std::string& input,
                           const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", dir_.Write("stdin", input),
                             testhelper::GitPath()});
    argv.insert(argv.end(), args.begin(), args.end());
    Result<std::string> out = testhelper::Run(argv);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The object ID name resolves to, or "" when it does not resolve.
  std::string resolve(const std::string& name) {
    Result<std::string> out = testhelper::Run({testhelper::GitPath(), "-C", path_, "rev-parse", "--verify", "-q", name});
    if (!out) return "";
    std::string text = *out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  const git::ObjectHash& hash() const { return GetParam() == "sha1" ? git::ObjectHashSHA1 : git::ObjectHashSHA256; }

  testhelper::TempDir dir_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> cmdFactory_;
  std::shared_ptr<const storages::Locator> locator_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  Factory factory_;
  std::string path_;
  ::ostrel::Repository message_;
  std::shared_ptr<Repo> repo_;
  std::string blob_, tree_, parent_, commit_;
  NoVotes noVotes_;
  Context ctx_;
  CancelFunc cancel_;

};

inline std::string FormatName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace ostrel::localrepo::testrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_TESTREPO_TEST_H_
