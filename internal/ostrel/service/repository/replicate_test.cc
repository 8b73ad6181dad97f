// ReplicateRepository between the two storages of one server: the server
// calls itself as the source's server (named in "ostrel-servers"), and Git
// fetches through the SSH transport stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/ostrel/repoutil/custom_hooks.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/twostorages_test.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::service::repository {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ReplicateTest : public TwoStoragesTest {
 protected:
  // The source: "repo.git" on "other" with HEAD on feature, a configuration
  // value of its own and a custom hook.
  void SetUp() override {
    TwoStoragesTest::SetUp();
    seeded("repo.git", "other");
    source_ = path("repo.git", "other");
    runGit({"-C", source_, "symbolic-ref", "HEAD", "refs/heads/feature"});
    runGit({"-C", source_, "config", "replica.marker", "yes"});
    std::filesystem::create_directories(source_ + "/custom_hooks");
    std::ofstream(source_ + "/custom_hooks/pre-receive") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(source_ + "/custom_hooks/pre-receive", std::filesystem::perms(0755));
    target_ = path("repo.git");
  }

  ReplicateRepositoryRequest request(const std::string& sourceStorage = "other",
                                     const std::string& sourceRelative = "repo.git") {
    ReplicateRepositoryRequest req;
    *req.mutable_repository() = message("repo.git");
    *req.mutable_source() = message(sourceRelative, sourceStorage);
    return req;
  }
  Result<ReplicateRepositoryResponse> replicate(const ReplicateRepositoryRequest& req) {
    return client_->ReplicateRepository(withServers(ctx_), req);
  }
  void mustReplicate() {
    Result<ReplicateRepositoryResponse> got = replicate(request());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }

  // The entries of the storage's area for repositories moved aside.
  std::vector<std::string> movedAside() {
    std::vector<std::string> out;
    const std::string tmp = path("+ostrel/tmp");
    if (!std::filesystem::exists(tmp)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp)) {
      const std::string rel = std::filesystem::relative(e.path(), tmp).string();
      if (rel.find("repositories.old") != std::string::npos) out.push_back(rel);
    }
    return out;
  }

  void expectReplicaMatchesSource() {
    EXPECT_EQ(refs("repo.git"), refs("repo.git", "other"));
    EXPECT_EQ(runGit({"-C", target_, "symbolic-ref", "HEAD"}), runGit({"-C", source_, "symbolic-ref", "HEAD"}));
    EXPECT_EQ(readFile(target_ + "/config"), readFile(source_ + "/config"));
    struct stat st;
    ASSERT_EQ(::stat((target_ + "/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(readFile(target_ + "/custom_hooks/pre-receive"), "#!/bin/sh\nexit 0\n");
    Result<std::string> fsck = testhelper::Run({testhelper::GitPath(), "-C", target_, "fsck", "--no-progress"});
    EXPECT_TRUE(fsck.has_value()) << fsck.error().Message();
  }

  std::string source_;
  std::string target_;
};

INSTANTIATE_TEST_SUITE_P(Builds, ReplicateTest, ::testing::Values("prev", "master"),
                         [](const auto& info) { return info.param; });

TEST_P(ReplicateTest, MissingTargetBecomesACopy) {
  mustReplicate();
  expectReplicaMatchesSource();
  EXPECT_THAT(movedAside(), IsEmpty());
  // Git reached the source through the transport program with the source's
  // repository and server in its environment.
  EXPECT_THAT(readFile(sshRecord_ + ".env"), HasSubstr("\"relativePath\":\"repo.git\""));
  EXPECT_THAT(readFile(sshRecord_ + ".env"), HasSubstr("OSTREL_ADDRESS=" + serving_->address()));
}

TEST_P(ReplicateTest, ExistingTargetFollowsTheSource) {
  mustReplicate();
  // The source moves on: a branch is deleted, one is added, HEAD moves, the
  // configuration and the hooks change.
  runGit({"-C", source_, "update-ref", "-d", "refs/heads/main"});
  runGit({"-C", source_, "update-ref", "refs/heads/next", "feature~1"});
  runGit({"-C", source_, "symbolic-ref", "HEAD", "refs/heads/next"});
  runGit({"-C", source_, "config", "replica.marker", "changed"});
  std::ofstream(source_ + "/custom_hooks/pre-receive") << "#!/bin/sh\nexit 0\n";

  mustReplicate();
  expectReplicaMatchesSource();
  EXPECT_THAT(refs("repo.git"), Not(HasSubstr("refs/heads/main ")));
  EXPECT_THAT(readFile(target_ + "/config"), HasSubstr("changed"));
  EXPECT_THAT(movedAside(), IsEmpty());
}

TEST_P(ReplicateTest, UnbornSourceHeadLeavesTheTargetsHead) {
  mustReplicate();
  runGit({"-C", target_, "symbolic-ref", "HEAD", "refs/heads/main"});
  runGit({"-C", source_, "symbolic-ref", "HEAD", "refs/heads/unborn"});
  runGit({"-C", source_, "update-ref", "refs/heads/later", "main"});
  mustReplicate();
  EXPECT_EQ(runGit({"-C", target_, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(refs("repo.git"), refs("repo.git", "other"));
}

TEST_P(ReplicateTest, InvalidTargetIsMovedAsideAndRebuilt) {
  std::filesystem::create_directories(target_ + "/refs");
  std::ofstream(target_ + "/leftover") << "junk";
  mustReplicate();
  expectReplicaMatchesSource();
  EXPECT_THAT(movedAside(), Contains(::testing::EndsWith("/repo.git/leftover")));
  EXPECT_FALSE(std::filesystem::exists(target_ + "/leftover"));
}

TEST_P(ReplicateTest, TargetThatCannotBeExaminedIsLeftAlone) {
  const struct {
    std::string name;
    std::string relative;  // the target
    std::string file;      // a regular file on the way or in its place
  } cases[] = {
      {"file in its place", "repo.git", "repo.git"},
      {"file on the way", "dir/repo.git", "dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path(c.file)) << "precious";
    ReplicateRepositoryRequest req = request();
    req.mutable_repository()->set_relative_path(c.relative);
    Result<ReplicateRepositoryResponse> got = replicate(req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), codes::Internal) << got.error().Message();
    EXPECT_THAT(messageOf(got.error()), HasSubstr("validate git directory"));
    EXPECT_EQ(readFile(path(c.file)), "precious");
    EXPECT_THAT(movedAside(), IsEmpty());
    std::filesystem::remove(path(c.file));
  }
}

TEST_P(ReplicateTest, Refusals) {
  const struct {
    std::string name;
    ReplicateRepositoryRequest req;
    bool servers;
    codes::Code code;
    std::string message;
  } cases[] = {
      {"missing source", request("other", "missing.git"), true, codes::NotFound, "invalid source repository"},
      {"same storage", request("default"), true, codes::InvalidArgument, "repository and source have the same storage"},
      {"no source",
       [&] {
         ReplicateRepositoryRequest r = request();
         r.clear_source();
         return r;
       }(),
       true, codes::InvalidArgument, "source repository cannot be empty"},
      {"no servers", request(), false, codes::Internal, "new client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReplicateRepositoryResponse> got = client_->ReplicateRepository(c.servers ? withServers(ctx_) : ctx_, c.req);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Message();
    EXPECT_THAT(messageOf(got.error()), HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(target_));
  }
}

TEST_P(ReplicateTest, FetchRefusedByGitCarriesItsStandardError) {
  mustReplicate();
  // A branch of the source names an object the source lacks.
  std::ofstream(source_ + "/refs/heads/broken") << std::string(40, 'e') << "\n";
  Result<ReplicateRepositoryResponse> got = replicate(request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(codeOf(got.error()), codes::Internal) << got.error().Message();
  EXPECT_THAT(messageOf(got.error()),
              HasSubstr("replicating repository: synchronizing references: fetch internal remote: "));
  const auto stderrText = lastMetadata()["stderr"];
  EXPECT_NE(stderrText, Value(std::string()));
  EXPECT_NE(stderrText, Value());
}

TEST_P(ReplicateTest, VotesOfARouterTransaction) {
  // The handler runs with the router's transaction in its context and the
  // source's server in its metadata, as behind the router.
  std::shared_ptr<server> replicaServer;
  transactiontest::Harness harness([&](const Context& ctx, const std::string&) -> std::string {
    const Context servers = withServers(Context());
    metadata::MD md = metadata::MD::Join({metadata::FromIncomingContext(ctx), metadata::FromOutgoingContext(servers)});
    const Context call = storages::ContextWithVerifiedToken(metadata::NewIncomingContext(ctx, std::move(md)));
    Result<ReplicateRepositoryResponse> got = replicaServer->ReplicateRepository(call, request());
    return got ? "ok" : got.error().Message();
  });
  deps_.TransactionManager = harness.manager();
  replicaServer = NewServer(deps_);

  auto router = std::make_shared<transactiontest::Router>("r");
  ASSERT_EQ(harness.Call(harness.DialRouter(router), "", 7), "ok");
  expectReplicaMatchesSource();

  const std::string config = readFile(target_ + "/config");
  const auto vote = [](const std::string& data, VoteTransactionRequest::Phase phase) {
    return transactiontest::VoteOf("r", 7, "gamma", voting::VoteFromData(data), phase);
  };
  const std::vector<transactiontest::Cast> votes = router->Votes();
  // The creation votes first, then the configuration file, then the hooks.
  const std::vector<transactiontest::Cast> configVotes = {
      vote(transaction::kPreparingCommitLockedFile, VoteTransactionRequest::PREPARING_PHASE),
      vote(config, VoteTransactionRequest::PREPARED_PHASE),
      vote(config, VoteTransactionRequest::COMMITTED_PHASE),
  };
  auto at = std::search(votes.begin(), votes.end(), configVotes.begin(), configVotes.end());
  ASSERT_NE(at, votes.end()) << ::testing::PrintToString(votes);
  ASSERT_EQ(std::distance(votes.begin(), at), 3) << "the creation's three votes come first";
  EXPECT_EQ(votes[0].phase, VoteTransactionRequest::PREPARING_PHASE);
  EXPECT_EQ(votes[1].phase, VoteTransactionRequest::PREPARED_PHASE);
  EXPECT_EQ(votes[2].phase, VoteTransactionRequest::COMMITTED_PHASE);
  EXPECT_EQ(votes[1].hash, votes[2].hash) << "the new repository as prepared is what was committed";
  ASSERT_EQ(std::distance(at, votes.end()), 6) << ::testing::PrintToString(votes);
  EXPECT_EQ(*(at + 3), vote(repoutil::kPreparingSetCustomHooks, VoteTransactionRequest::PREPARING_PHASE));
  EXPECT_EQ((at + 4)->phase, VoteTransactionRequest::PREPARED_PHASE);
  EXPECT_EQ((at + 5)->phase, VoteTransactionRequest::COMMITTED_PHASE);
}

}  // namespace
}  // namespace ostrel::service::repository
