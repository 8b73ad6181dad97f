// The service behind real node sessions: three `ostrel` processes, dialled
// as the router dials its nodes, vote one UserCreateBranch through it in a
// 3/1/1 transaction.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/protoregistry/protoregistry.h"
#include "internal/grpc/rpc/server.h"
#include "internal/grpc/status/status.h"
#include "internal/kestrane/datastore/write_lock.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/kestrane/nodes/nodes.h"
#include "internal/kestrane/service/transaction/server.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/wendex/wendextest/fake.h"
#include "operations.ostrel.h"

namespace ostrel::kestrane::transaction {
namespace {

using transactions::VoteResult;

constexpr size_t kNodes = 3;

// The parameter is "<hash>-<Git build>": the repositories' object format and
// the packed Git the servers run.
class NodeVotesTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    platform_.Set("/api/v1/internal/allowed", {.body = R"({"status":true})"});
    platform_.Set("/api/v1/internal/pre_receive", {.body = R"({"reference_counter_increased":true})"});
    platform_.Set("/api/v1/internal/post_receive", {.body = R"({"reference_counter_decreased":true})"});
    servers_ = std::make_unique<kestranetest::OstrelNodes>(
        kestranetest::OstrelNodesOptions{.count = kNodes, .wendex_url = platform_.URL()});

    // Every session serves the transaction service bound to its node, as
    // the router's sessions do.
    for (const config::Node& node : servers_->VirtualStorage("vs").nodes) {
      auto handshaker = std::make_shared<backchannel::ClientHandshaker>(
          log::Logger(),
          [mgr = mgr_, storage = node.storage]() -> Result<backchannel::CallbackServer> {
            auto server = std::make_shared<rpc::Server>();
            RegisterRefTransactionServer(*server, std::make_shared<Server>(mgr, storage));
            if (Error err = server->Start()) return std::unexpected(err);
            return backchannel::CallbackServer{server, {}};
          },
          backchannel::DefaultConfiguration());
      auto conn = nodes::Dial(Context(), node, protoregistry::OstrelProtoPreregistered(), nullptr, handshaker,
                              nullptr, log::Logger());
      ASSERT_TRUE(conn) << conn.error().Message();
      conns_.push_back(*conn);
    }

    // One history on every node.
    const std::string work = dir_.Mkdir("work");
    Git({"init", "--quiet", "--object-format=" + Hash(), "-b", "main", work});
    for (const std::string text : {"one\n", "two\n"}) {
      dir_.Write("work/a.txt", text);
      Git({"-C", work, "add", "a.txt"});
      Git({"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m", text});
    }
    commit_ = Git({"-C", work, "rev-parse", "HEAD"});
    parent_ = Git({"-C", work, "rev-parse", "HEAD~1"});
    for (size_t i = 0; i < kNodes; ++i) Git({"clone", "--quiet", "--bare", work, RepoPath(i)});
  }

  std::string Hash() const { return GetParam().substr(0, GetParam().find('-')); }
  bool Master() const { return GetParam().ends_with("-master"); }

  std::string RepoPath(size_t i) { return filepath::Join((*servers_)[i].storage(), "repo.git"); }
  std::string Storage(size_t i) { return (*servers_)[i].storageName(); }

  // The packed Git's output without its final newline; the test fails on
  // an error.
  std::string Git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    auto out = testhelper::Run(args);
    EXPECT_TRUE(out) << out.error().Message();
    std::string s = out.value_or("");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The 3/1/1 transaction the router registers for three nodes.
  transactions::Manager::Registration Register() {
    std::vector<transactions::Voter> voters(kNodes);
    for (size_t i = 0; i < kNodes; ++i) {
      voters[i].Name = Storage(i);
      voters[i].Votes = i == 0 ? 3 : 1;
    }
    auto reg = mgr_->RegisterTransaction(Context(), voters, 4);
    EXPECT_TRUE(reg) << reg.error().Message();
    return *reg;
  }

  // UserCreateBranch of "feature" on every node at once, inside transaction
  // id as the router forwards it: each node's answer.
  std::array<Error, kNodes> CreateBranch(uint64_t id) {
    std::array<Error, kNodes> errs;
    std::vector<std::thread> calls;
    for (size_t i = 0; i < kNodes; ++i) {
      calls.emplace_back([&, i] {
        auto [timeout, cancel] = WithTimeout(Context(), 60 * kSecond);
        const Context ctx = metadata::AppendToOutgoingContext(
            timeout, {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, id, Storage(i), i == 0}),
                      featureflag::GitMaster.MetadataKey(), Master() ? "true" : "false"});
        UserCreateBranchRequest req;
        req.mutable_repository()->set_storage_name(Storage(i));
        req.mutable_repository()->set_relative_path("repo.git");
        req.mutable_repository()->set_wx_repository("project-1");
        req.mutable_repository()->set_wx_project_path("group/project");
        req.mutable_user()->set_wx_id("user-7");
        req.mutable_user()->set_wx_username("jane");
        req.mutable_user()->set_name("Jane Doe");
        req.mutable_user()->set_email("jane@example.com");
        req.set_branch_name("feature");
        req.set_start_point("main");
        auto resp = OperationServiceClient(conns_[i]).UserCreateBranch(ctx, req);
        if (!resp) errs[i] = resp.error();
        cancel();
      });
    }
    for (std::thread& t : calls) t.join();
    return errs;
  }

  std::map<std::string, VoteResult> Results(const transactions::Manager::Registration& reg) {
    auto state = reg.transaction->GetState();
    EXPECT_TRUE(state) << state.error().Message();
    return state.value_or(std::map<std::string, VoteResult>{});
  }

  testhelper::TempDir dir_;
  wendextest::FakeAPI platform_;
  std::unique_ptr<kestranetest::OstrelNodes> servers_;
  std::shared_ptr<transactions::Manager> mgr_ = std::make_shared<transactions::Manager>(
      log::Logger(), std::make_shared<datastore::NoopWriteLockManager>(), config::Config());
  std::vector<std::shared_ptr<rpc::ClientConn>> conns_;
  // The tip of main and its parent.
  std::string commit_, parent_;
};

INSTANTIATE_TEST_SUITE_P(Builds, NodeVotesTest,
                         ::testing::Values("sha1-prev", "sha1-master", "sha256-prev", "sha256-master"),
                         [](const auto& info) {
                           return std::string(info.param).replace(info.param.find('-'), 1, "_");
                         });

TEST_P(NodeVotesTest, AllThreeCommit) {
  transactions::Manager::Registration reg = Register();
  const uint64_t id = reg.transaction->ID();

  // A 32-byte hash (a SHA-256 digest) counts nothing: the node's real
  // vote later is its first.
  rpc::Server session;
  RegisterRefTransactionServer(session, std::make_shared<Server>(mgr_, Storage(1)));
  testhelper::UnixServer unix(session);
  VoteTransactionRequest vote;
  vote.set_transaction_id(id);
  vote.set_node(Storage(1));
  vote.set_reference_updates_hash(std::string(32, 'x'));
  vote.set_phase(VoteTransactionRequest::SYNCHRONIZED_PHASE);
  auto refused = RefTransactionClient(unix.Dial()).VoteTransaction(Context(), vote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(status::Code(refused.error()), codes::InvalidArgument) << refused.error().Message();
  EXPECT_EQ(reg.transaction->CountSubtransactions(), 0u);

  const std::array<Error, kNodes> errs = CreateBranch(id);
  for (size_t i = 0; i < kNodes; ++i) {
    EXPECT_FALSE(errs[i]) << Storage(i) << ": " << errs[i].Message();
    EXPECT_EQ(Git({"-C", RepoPath(i), "rev-parse", "refs/heads/feature"}), commit_) << Storage(i);
  }
  EXPECT_TRUE(reg.transaction->CommittedConcluded().Done());
  // Synchronized pre-receive and update hooks, then preparing, prepared
  // and committed reference updates.
  EXPECT_EQ(reg.transaction->CountSubtransactions(), 5u);
  for (size_t i = 0; i < kNodes; ++i) EXPECT_EQ(Results(reg)[Storage(i)], VoteResult::VoteCommitted) << Storage(i);
  EXPECT_FALSE(reg.cancel());
}

// A secondary on which the branch exists already, as an update hook that
// created it first would leave it, cannot create it: it fails, keeps its
// branch, and the primary with the other secondary still commit. (Custom
// update hooks run on the primary alone, so the branch is made beforehand.)
TEST_P(NodeVotesTest, ASecondaryThatFailsLeavesTwoToCommit) {
  Git({"-C", RepoPath(2), "update-ref", "refs/heads/feature", parent_});

  transactions::Manager::Registration reg = Register();
  const std::array<Error, kNodes> errs = CreateBranch(reg.transaction->ID());
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(status::Code(errs[2]), codes::FailedPrecondition) << errs[2].Message();
  EXPECT_EQ(Git({"-C", RepoPath(0), "rev-parse", "refs/heads/feature"}), commit_);
  EXPECT_EQ(Git({"-C", RepoPath(1), "rev-parse", "refs/heads/feature"}), commit_);
  EXPECT_EQ(Git({"-C", RepoPath(2), "rev-parse", "refs/heads/feature"}), parent_);
  EXPECT_TRUE(reg.transaction->CommittedConcluded().Done());
  const std::map<std::string, VoteResult> results = Results(reg);
  EXPECT_EQ(results.at(Storage(0)), VoteResult::VoteCommitted);
  EXPECT_EQ(results.at(Storage(1)), VoteResult::VoteCommitted);
  EXPECT_EQ(results.at(Storage(2)), VoteResult::VoteUndecided);
  EXPECT_FALSE(reg.cancel());
}

// A secondary whose main has another tip votes another update: the heavier
// primary and the other secondary outvote it, and it is told to abort.
TEST_P(NodeVotesTest, AnOutvotedSecondaryAborts) {
  Git({"-C", RepoPath(2), "update-ref", "refs/heads/main", parent_});

  transactions::Manager::Registration reg = Register();
  const std::array<Error, kNodes> errs = CreateBranch(reg.transaction->ID());
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_NE(errs[2].Message().find("transaction was aborted"), std::string::npos) << errs[2].Message();
  EXPECT_EQ(Git({"-C", RepoPath(0), "rev-parse", "refs/heads/feature"}), commit_);
  EXPECT_EQ(Git({"-C", RepoPath(1), "rev-parse", "refs/heads/feature"}), commit_);
  EXPECT_EQ(Git({"-C", RepoPath(2), "for-each-ref", "refs/heads/feature"}), "");
  const std::map<std::string, VoteResult> results = Results(reg);
  EXPECT_EQ(results.at(Storage(0)), VoteResult::VoteCommitted);
  EXPECT_EQ(results.at(Storage(1)), VoteResult::VoteCommitted);
  EXPECT_NE(results.at(Storage(2)), VoteResult::VoteCommitted);
  EXPECT_FALSE(reg.cancel());
}

// The platform refuses the primary's push: its hook stops the transaction,
// and the secondaries, told to stop, write nothing either.
TEST_P(NodeVotesTest, ARefusedPrimaryStopsTheSecondaries) {
  platform_.Set("/api/v1/internal/allowed", {.body = R"({"status":false,"message":"frozen"})"});

  transactions::Manager::Registration reg = Register();
  const std::array<Error, kNodes> errs = CreateBranch(reg.transaction->ID());
  EXPECT_NE(errs[0].Message().find("frozen"), std::string::npos) << errs[0].Message();
  for (size_t i = 0; i < kNodes; ++i) {
    if (i > 0) EXPECT_NE(errs[i].Message().find("transaction was stopped"), std::string::npos) << errs[i].Message();
    EXPECT_EQ(Git({"-C", RepoPath(i), "for-each-ref", "refs/heads/feature"}), "") << Storage(i);
    EXPECT_EQ(Results(reg)[Storage(i)], VoteResult::VoteStopped) << Storage(i);
  }
  EXPECT_FALSE(reg.cancel());
}

}  // namespace
}  // namespace ostrel::kestrane::transaction
