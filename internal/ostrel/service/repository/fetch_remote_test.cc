// FetchRemote through the client (and, for router transactions, the
// handler behind the router stand-in), fetching from repositories that a
// real `git daemon` serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/twostorages_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/git_daemon.h"
#include "internal/testhelper/http.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::service::repository {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class FetchRemoteTest : public TwoStoragesTest {
 protected:
  void SetUp() override {
    TwoStoragesTest::SetUp();
    remotes_ = dir_.Mkdir("remotes");
    src_ = remotes_ + "/src.git";
    runGit({"init", "-q", "--bare", "--initial-branch=main", src_});
    runShell(src_,
             "w=$(mktemp -d); git clone -q . \"$w\" 2>/dev/null; cd \"$w\"; "
             "echo one > a; git add a; git commit -qm one; echo two > a; git commit -qam two; "
             "git checkout -qb feature; echo three > b; git add b; git commit -qm three; git tag v1; "
             "git push -q origin main feature v1 HEAD:refs/other/x; rm -rf \"$w\"");
    auto daemon = testhelper::GitDaemon::Start(remotes_);
    ASSERT_TRUE(daemon.has_value()) << daemon.error().Message();
    daemon_ = std::move(*daemon);
    runGit({"init", "-q", "--bare", "--initial-branch=main", path("repo.git")});
  }

  FetchRemoteRequest request(std::vector<std::string> refmaps = {}) {
    FetchRemoteRequest req;
    *req.mutable_repository() = message("repo.git");
    req.mutable_remote_params()->set_url(daemon_->URL("src.git"));
    for (std::string& r : refmaps) req.mutable_remote_params()->add_mirror_refmaps(std::move(r));
    return req;
  }
  Result<FetchRemoteResponse> fetch(const FetchRemoteRequest& req) { return client_->FetchRemote(ctx_, req); }
  FetchRemoteResponse mustFetch(const FetchRemoteRequest& req) {
    Result<FetchRemoteResponse> got = fetch(req);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(FetchRemoteResponse());
  }
  std::string rev(const std::string& repo, const std::string& revision) {
    return runGit({"-C", repo, "rev-parse", revision});
  }
  std::string srcRefs() { return runGit({"-C", src_, "for-each-ref", "--format=%(refname) %(objectname)"}); }
  // The target mirrors the source as it is now.
  void mirrorSource() { runGit({"-C", path("repo.git"), "fetch", "-q", src_, "+refs/*:refs/*"}); }

  // Runs req on a server whose transaction manager is the harness's, with
  // the router's transaction in the call's context; the router's votes.
  std::vector<transactiontest::Cast> votesOf(const FetchRemoteRequest& req, FetchRemoteResponse& response) {
    std::shared_ptr<server> handler;
    transactiontest::Harness harness([&](const Context& ctx, const std::string&) -> std::string {
      Result<FetchRemoteResponse> got = handler->FetchRemote(ctx, req);
      if (!got) return got.error().Message();
      response = *got;
      return "ok";
    });
    service::Dependencies deps = deps_;
    deps.TransactionManager = harness.manager();
    handler = NewServer(deps);
    auto router = std::make_shared<transactiontest::Router>("r");
    EXPECT_EQ(harness.Call(harness.DialRouter(router), "", 7), "ok");
    return router->Votes();
  }

  std::string remotes_;
  std::string src_;
  std::unique_ptr<testhelper::GitDaemon> daemon_;
};

INSTANTIATE_TEST_SUITE_P(Builds, FetchRemoteTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(FetchRemoteTest, Refmaps) {
  const std::string main = rev(src_, "main"), feature = rev(src_, "feature"), tag = rev(src_, "v1");
  const struct {
    std::vector<std::string> refmaps;
    std::string refs;
  } cases[] = {
      {{},
       "refs/heads/feature " + feature + "\nrefs/heads/main " + main + "\nrefs/other/x " + feature + "\nrefs/tags/v1 " +
           tag},
      {{"all_refs"},
       "refs/heads/feature " + feature + "\nrefs/heads/main " + main + "\nrefs/other/x " + feature + "\nrefs/tags/v1 " +
           tag},
      {{"heads"}, "refs/heads/feature " + feature + "\nrefs/heads/main " + main},
      {{"tags"}, "refs/tags/v1 " + tag},
      {{"heads", "refs/other/*:refs/mirrored/*"},
       "refs/heads/feature " + feature + "\nrefs/heads/main " + main + "\nrefs/mirrored/x " + feature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.refmaps));
    std::filesystem::remove_all(path("repo.git"));
    runGit({"init", "-q", "--bare", path("repo.git")});
    FetchRemoteRequest req = request(c.refmaps);
    req.set_no_tags(c.refmaps.empty() || c.refmaps[0] != "tags");
    const FetchRemoteResponse got = mustFetch(req);
    EXPECT_EQ(refs("repo.git"), c.refs);
    EXPECT_TRUE(got.repo_changed());
    Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "fsck"});
    EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
  }
}

TEST_P(FetchRemoteTest, PruneOnly) {
  mirrorSource();
  runGit({"-C", path("repo.git"), "update-ref", "refs/heads/stale", "main"});
  runGit({"-C", path("repo.git"), "update-ref", "refs/other/gone", "main"});
  FetchRemoteResponse response;
  const std::vector<transactiontest::Cast> votes = votesOf(request(), response);
  EXPECT_EQ(refs("repo.git"), srcRefs());
  EXPECT_FALSE(response.repo_changed());
  // Nothing but the deletions' own reference-transaction votes, which the
  // hook casts: none of the handler's.
  EXPECT_THAT(
      votes,
      Not(Contains(::testing::Field(&transactiontest::Cast::phase, VoteTransactionRequest::SYNCHRONIZED_PHASE))));

  // With no_prune the extra references stay.
  runGit({"-C", path("repo.git"), "update-ref", "refs/heads/stale", "main"});
  FetchRemoteRequest keep = request();
  keep.set_no_prune(true);
  mustFetch(keep);
  EXPECT_THAT(refs("repo.git"), HasSubstr("refs/heads/stale "));
}

TEST_P(FetchRemoteTest, NothingToUpdateVotesOnce) {
  mirrorSource();
  // The target's main has moved on: without force the remote's is rejected.
  runShell(path("repo.git"), "git update-ref refs/heads/main $(git commit-tree -p main -m ahead main^{tree})");
  const std::string before = refs("repo.git");
  FetchRemoteResponse response;
  const std::vector<transactiontest::Cast> votes = votesOf(request({"heads"}), response);
  EXPECT_EQ(refs("repo.git"), before);
  EXPECT_FALSE(response.repo_changed());
  EXPECT_THAT(votes, ElementsAre(transactiontest::VoteOf("r", 7, "gamma", voting::VoteFromData("no references updated"),
                                                         VoteTransactionRequest::SYNCHRONIZED_PHASE)));

  // With force the rejected update goes through.
  FetchRemoteRequest forced = request({"heads"});
  forced.set_force(true);
  EXPECT_TRUE(mustFetch(forced).repo_changed());
  EXPECT_EQ(rev(path("repo.git"), "main"), rev(src_, "main"));
}

TEST_P(FetchRemoteTest, TagsChanged) {
  mirrorSource();
  // Only a branch moves at the source.
  runShell(src_, "git update-ref refs/heads/main $(git commit-tree -p main -m more main^{tree})");
  const struct {
    std::string name;
    std::function<void()> change;
    bool check;
    bool tagsChanged;
  } cases[] = {
      {"branch, unchecked", [] {}, false, true},
      {"branch, checked",
       [this] {
         runGit({"-C", path("repo.git"), "update-ref", "refs/heads/main", "main~1"});
       },
       true, false},
      {"new tag",
       [this] {
         runGit({"-C", src_, "tag", "v2", "main"});
       },
       true, true},
      {"moved tag",
       [this] {
         runGit({"-C", src_, "tag", "-f", "v1", "main"});
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    FetchRemoteRequest req = request();
    req.set_check_tags_changed(c.check);
    req.set_force(true);
    const FetchRemoteResponse got = mustFetch(req);
    EXPECT_EQ(got.tags_changed(), c.tagsChanged);
    EXPECT_EQ(refs("repo.git"), srcRefs());
  }
}

TEST_P(FetchRemoteTest, ReferenceMovedMeanwhileDiscardsTheFetch) {
  mirrorSource();
  runGit({"-C", path("repo.git"), "update-ref", "refs/heads/stale", "main"});
  runShell(src_, "git update-ref refs/heads/main $(git commit-tree -p main -m new main^{tree})");
  const std::string fetched = rev(src_, "main");
  const std::string elsewhere = rev(src_, "feature");
  // Once the deletions are committed, and before the updates are prepared,
  // another writer moves main: the reference-transaction hook of the
  // deletion does it.
  writeScript(cfg_.BinaryPath("ostrel-hooks"),
              "[ \"$(basename \"$0\")\" = reference-transaction ] && [ \"$1\" = committed ] || exit 0\n"
              "grep -q refs/heads/stale || exit 0\n"
              "exec '" +
                  testhelper::GitPath() + "' -c core.hooksPath=/dev/null -C '" + path("repo.git") +
                  "' update-ref refs/heads/main " + elsewhere + "\n");

  Result<FetchRemoteResponse> got = fetch(request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal) << got.error().Message();
  EXPECT_THAT(messageOf(got.error()), HasSubstr("preparing reference update"));
  EXPECT_EQ(rev(path("repo.git"), "main"), elsewhere);
  // The fetched commit went with the quarantine; the deletion stayed.
  Result<std::string> has = testhelper::Run({testhelper::GitPath(), "-C", path("repo.git"), "cat-file", "-e", fetched});
  EXPECT_FALSE(has.has_value());
  EXPECT_THAT(refs("repo.git"), Not(HasSubstr("refs/heads/stale ")));
}

TEST_P(FetchRemoteTest, Refusals) {
  const std::string marker = dir_.Join("ran");
  const struct {
    std::string name;
    std::string url;
    bool noParams;
    std::string message;
  } cases[] = {
      {"no remote", "", true, "missing remote params"},
      {"empty URL", "", false, "blank or empty remote URL"},
      {"file", "file://" + src_, false, "transport \"file\" is not allowed"},
      {"ext", "ext::sh -c touch% " + marker, false, "transport \"ext\" is not allowed"},
      {"local path", src_, false, "local paths are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRemoteRequest req = request();
    req.mutable_remote_params()->set_url(c.url);
    if (c.noParams) req.clear_remote_params();
    Result<FetchRemoteResponse> got = fetch(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::InvalidArgument) << got.error().Message();
    EXPECT_THAT(messageOf(got.error()), HasSubstr(c.message));
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(refs("repo.git"), "");

  // Credentials in a URL that is refused, or that the resolved address
  // cannot be applied to, stay out of the error.
  for (const std::string url :
       {"ext::sh -c echo% jane:hunter2@host", "token-hunter2@host/x", "https://jane:hunter2@host:99999999/x"}) {
    SCOPED_TRACE(url);
    FetchRemoteRequest req = request();
    req.mutable_remote_params()->set_url(url);
    req.mutable_remote_params()->set_resolved_address("192.0.2.7");
    Result<FetchRemoteResponse> got = fetch(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(messageOf(got.error()), Not(HasSubstr("hunter2")));
  }
}

TEST_P(FetchRemoteTest, RemoteConfigurationTravelsInTheEnvironment) {
  // Git reaches an SSH remote through "ssh" from the search path: here a
  // script that records Git's environment and command line, then serves the
  // source repository.
  const std::string bin = dir_.Mkdir("bin");
  const std::string record = dir_.Join("git-seen");
  writeScript(bin + "/ssh", "tr '\\0' '\\n' < /proc/$PPID/environ > '" + record + ".env'\n" +
                                "tr '\\0' '\\n' < /proc/$PPID/cmdline > '" + record + ".args'\n" + "SERVE_GIT='" +
                                testhelper::GitPath() + "' SERVE_REPOSITORY='" + src_ + "' exec '" + RECORDING_SSH +
                                "' \"$@\"\n");
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  FetchRemoteRequest req = request({"heads"});
  req.mutable_remote_params()->set_url("ssh://jane:hunter2@mirror.example/src.git");
  req.mutable_remote_params()->set_resolved_address("192.0.2.7");
  req.mutable_remote_params()->set_http_authorization_header("Bearer sekrit");
  const FetchRemoteResponse got = mustFetch(req);
  ::setenv("PATH", oldPath.c_str(), 1);

  EXPECT_TRUE(got.repo_changed());
  EXPECT_EQ(rev(path("repo.git"), "main"), rev(src_, "main"));
  const std::string env = readFile(record + ".env");
  EXPECT_THAT(env, AllOf(HasSubstr("=remote.inmemory.fetch\n"), HasSubstr("=refs/heads/*:refs/heads/*\n"),
                         HasSubstr("=remote.inmemory.url\n"), HasSubstr("=ssh://jane:hunter2@192.0.2.7/src.git\n"),
                         HasSubstr("=http.ssh://jane:hunter2@mirror.example/src.git.extraHeader\n"),
                         HasSubstr("=Authorization: Bearer sekrit\n")));
  // Nothing secret on Git's command line.
  const std::string args = readFile(record + ".args");
  EXPECT_THAT(args, HasSubstr("fetch"));
  EXPECT_THAT(args, AllOf(Not(HasSubstr("hunter2")), Not(HasSubstr("sekrit")), Not(HasSubstr("mirror.example"))));
}

TEST_P(FetchRemoteTest, HTTPRemoteIsPinnedToTheResolvedAddress) {
  // The host name resolves nowhere: Git reaches the server only through the
  // address the request pins it to, and sends the request's header.
  testhelper::RecordingHTTPServer http;
  http.status = 404;
  const std::string port = http.Address().substr(http.Address().rfind(':') + 1);
  FetchRemoteRequest req = request();
  req.mutable_remote_params()->set_url("http://mirror.invalid:" + port + "/src.git");
  req.mutable_remote_params()->set_resolved_address("127.0.0.1");
  req.mutable_remote_params()->set_http_authorization_header("Bearer sekrit");
  Result<FetchRemoteResponse> got = fetch(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal);
  EXPECT_THAT(messageOf(got.error()), AllOf(HasSubstr("fetch remote: "), Not(HasSubstr("sekrit"))));

  const std::vector<testhelper::RecordingHTTPServer::Received> received = http.received();
  ASSERT_FALSE(received.empty());
  EXPECT_THAT(received[0].path, HasSubstr("/src.git/info/refs"));
  EXPECT_EQ(received[0].headers.at("host"), "mirror.invalid:" + port);
  EXPECT_EQ(received[0].headers.at("authorization"), "Bearer sekrit");
  EXPECT_EQ(refs("repo.git"), "");
}

}  // namespace
}  // namespace ostrel::service::repository
