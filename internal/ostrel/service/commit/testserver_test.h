// The services' test server, over one storage with real repositories
// written by the packed Git, and a client for its commit service. Each test
// runs once with each packed Git build: "prev" (the default) and "master",
// chosen per call by the feature flag the client sends.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TESTSERVER_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commit.ostrel.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "internal/testhelper/service/service.h"

namespace ostrel::service::commit {

class CommitServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testhelper::ServiceServer>(dir_);
    storage_ = service_->Storage();
    cfg_ = service_->Cfg();
    cache_ = service_->Cache();
    client_ = std::make_unique<CommitServiceClient>(service_->Dial());
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
  }

  // Runs the packed Git of the test's build in dir (a fixed identity and
  // env entries "NAME=value" added); the output less its final newlines.
  std::string git(const std::string& dir, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {testhelper::GitBuildDir(GetParam()) + "/bin/git", "-C", dir, "-c", "user.name=Jane Doe",
                             "-c", "user.email=jane@example.com"});
    argv.insert(argv.end(), args.begin(), args.end());
    Result<std::string> out = testhelper::Run(argv);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    std::string text = out.value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  // The context of a call: the test's Git build.
  Context ctx() const {
    return testhelper::BuildCtx(GetParam());
  }
  ::ostrel::Repository repo(const std::string& relative_path) const { return testhelper::RepoMessage(relative_path); }

  // Every response of a server stream, or the error that ended it.
  template <typename Resp>
  Result<std::vector<Resp>> drain(Result<rpc::ClientReader<Resp>> reader) {
    return testhelper::Collect(std::move(reader));
  }
  // The IDs of the commits of every response.
  template <typename Resp>
  static std::vector<std::string> ids(const std::vector<Resp>& responses) {
    std::vector<std::string> out;
    for (const Resp& r : responses) {
      for (const GitCommit& c : r.commits()) out.push_back(c.id());
    }
    return out;
  }

  testhelper::TempDir dir_;
  std::unique_ptr<testhelper::ServiceServer> service_;
  std::string storage_;
  config::Cfg cfg_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::unique_ptr<CommitServiceClient> client_;
};


// A repository "repo.git" whose main holds five commits, one second apart
// from kBase on (c[0] the root):
//
//   c[0] "first"       adds a.txt
//   c[1] "second"      adds b.txt
//   c[2] "third"       changes a.txt; ends in a Signed-off-by trailer
//   c[3] "fourth"      renames b.txt to c.txt
//   c[4] "fifth"       adds the binary bin.dat, a.txt +2 -1; tag v1 (annotated)
//
// "side" branches off c[3] with s ("side", side.txt); "merged" merges side
// into main (merge); "unreachable" is a commit no reference reaches, and
// "big" one whose message takes 131,073 bytes. HEAD is on main.
class HistoryTest : public CommitServiceTest {
 protected:
  static constexpr int64_t kBase = 1614834367;  // 2021-03-04 05:06:07 UTC

  void SetUp() override {
    CommitServiceTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string work = dir_.Mkdir("work");
    auto at = [](int64_t t) {
      const std::string date = "@" + std::to_string(t) + " +0000";
      return std::vector<std::string>{"GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date};
    };
    git(work, {"init", "-q", "-b", "main"});
    dir_.Write("work/a.txt", "a\n");
    git(work, {"add", "a.txt"});
    git(work, {"commit", "-q", "-m", "first"}, at(kBase));
    dir_.Write("work/b.txt", "b\n");
    git(work, {"add", "b.txt"});
    git(work, {"commit", "-q", "-m", "second"}, at(kBase + 1));
    dir_.Write("work/a.txt", "a\nmore\n");
    git(work, {"commit", "-q", "-a", "-m", "third\n\nSigned-off-by: Jane Doe <jane@example.com>"}, at(kBase + 2));
    git(work, {"mv", "b.txt", "c.txt"});
    git(work, {"commit", "-q", "-m", "fourth"}, at(kBase + 3));
    dir_.Write("work/bin.dat", std::string("\0\1\2binary\0", 10));
    dir_.Write("work/a.txt", "x\nmore\ny\n");
    git(work, {"add", "a.txt", "bin.dat"});
    git(work, {"commit", "-q", "-m", "fifth"}, at(kBase + 4));
    git(work, {"tag", "-a", "-m", "version 1", "v1"}, at(kBase + 4));
    git(work, {"checkout", "-q", "-b", "side", "main~1"});
    dir_.Write("work/side.txt", "s\n");
    git(work, {"add", "side.txt"});
    git(work, {"commit", "-q", "-m", "side"}, at(kBase + 5));
    git(work, {"checkout", "-q", "-b", "merged", "main"});
    git(work, {"merge", "-q", "--no-ff", "-m", "merge", "side"}, at(kBase + 6));
    git(work, {"checkout", "-q", "main"});
    path_ = storage_ + "/repo.git";
    git(dir_.path(), {"clone", "-q", "--bare", work, path_});
    for (int i = 4; i >= 0; --i) c.push_back(git(path_, {"rev-parse", "main~" + std::to_string(i)}));
    s = git(path_, {"rev-parse", "side"});
    merge = git(path_, {"rev-parse", "merged"});
    const std::string tree = git(path_, {"rev-parse", "main^{tree}"});
    unreachable = git(path_, {"commit-tree", "-m", "nobody points here", tree}, at(kBase + 7));
    big_message = std::string(131072, 'm') + "\n";
    big = git(path_, {"commit-tree", "-F", dir_.Write("big-message", big_message), tree}, at(kBase + 8));
    git(path_, {"update-ref", "refs/heads/big", big});
  }

  std::string path_;
  std::vector<std::string> c;
  std::string s, merge, unreachable, big, big_message;
};

// The status message a client sees for err.
inline std::string Desc(const Error& err) { return status::Convert(err).message(); }

inline std::string BuildName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace ostrel::service::commit

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_COMMIT_TESTSERVER_TEST_H_
