// The services' test server as the running server serves them (the server
// factory's external and internal servers), its operation service reached
// through a client over a Unix socket, on repositories of each object hash
// with each packed Git build; the real hook manager and updater with a
// stand-in for the platform, custom hooks of the repository, and a router
// stand-in that dials the server over a backchannel session to record
// votes.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/testhelper/service/service.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "internal/transaction/voting/voting.h"
#include "operations.ostrel.h"

namespace ostrel::operations {

// The matchers the suite's tests check answers with.
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

}  // namespace ostrel::operations

namespace ostrel::operations::optest {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

// Why two servers: a client's call reaches the external server (whose
// chain has the transaction middleware, and where a router stand-in opens
// its backchannel session), and the hooks that Git runs for it call the
// internal one back on the internal socket.
class OperationsTest : public ::testing::Test, public ::testing::WithParamInterface<Param> {
 protected:
  OperationsTest() {
    user_.set_wx_id("user-7");
    user_.set_wx_username("jane");
    user_.set_name("Jane Doe");
    user_.set_email("jane@example.com");
    user_.set_timezone("Europe/Berlin");
    repo_.set_wx_repository("project-1");
    repo_.set_wx_project_path("group/project");
  }

  void SetUp() override {
    std::tie(ctx_, cancel_) = WithCancel(Context());
    service_.CreateRepo("repo.git", format());
  }

  void TearDown() override {
    client_.reset();
    cancel_();
  }

  using Phase = VoteTransactionRequest;

  static codes::Code codeOf(const Error& err) { return testhelper::CodeOf(err); }
  static std::string messageOf(const Error& err) { return testhelper::MessageOf(err); }
  // The one detail of type D that err's status carries, or null.
  template <typename D>
  static std::shared_ptr<const D> detailOf(const Error& err) {
    return testhelper::DetailOf<D>(err);
  }

  // Checks err's message: message, or its start where message ends in "*".
  static void expectMessage(const Error& err, const std::string& message) {
    if (message.ends_with("*")) {
      EXPECT_THAT(messageOf(err), StartsWith(message.substr(0, message.size() - 1)));
    } else {
      EXPECT_EQ(messageOf(err), message);
    }
  }

  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }
  std::string zero() const { return std::string(format() == "sha1" ? 40 : 64, '0'); }

  // A call's context: the build under test, and this server named for the
  // storage so that a start repository is reached through it.
  Context callContext() const {
    return storages::InjectOstrelServers(testhelper::BuildCtx(build(), ctx_), "default", address_, "");
  }

  // A call's context that takes part in transaction 7 as node "gamma".
  Context inTransaction() const {
    return metadata::AppendToOutgoingContext(
        callContext(), {txinfo::kTransactionKey, txinfo::Serialize(txinfo::Transaction{0, 7, "gamma", true})});
  }

  // What router "r" receives of a reference update by a user operation in
  // inTransaction(): the synchronisations of the pre-receive and update
  // hooks, then the update in each phase of Git's reference transaction.
  static std::vector<transactiontest::Cast> hookedUpdateVotes(const voting::Vote& update) {
    return {transactiontest::VoteOf("r", 7, "gamma", voting::VoteFromData("synchronize pre-receive hook"),
                                    Phase::SYNCHRONIZED_PHASE),
            transactiontest::VoteOf("r", 7, "gamma", voting::VoteFromData("synchronize update hook"),
                                    Phase::SYNCHRONIZED_PHASE),
            transactiontest::VoteOf("r", 7, "gamma", update, Phase::PREPARING_PHASE),
            transactiontest::VoteOf("r", 7, "gamma", update, Phase::PREPARED_PHASE),
            transactiontest::VoteOf("r", 7, "gamma", update, Phase::COMMITTED_PHASE)};
  }

  // Runs the packed Git; the test fails unless it exits 0. Its output less
  // trailing newlines.
  static std::string git(std::vector<std::string> args) { return testhelper::RunGit(std::move(args)); }
  // Git in the repository.
  std::string rgit(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repoPath_});
    return git(std::move(args));
  }
  bool hasObject(const std::string& oid) {
    return testhelper::Run({testhelper::GitPath(), "-C", repoPath_, "cat-file", "-e", oid}).has_value();
  }
  // Every object of the repository, one "oid type" line each.
  std::string objects() {
    return rgit({"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"});
  }
  std::string refs() { return rgit({"for-each-ref", "--format=%(refname) %(objectname)"}); }
  // "mode type path" of every file of the tree, recursively.
  std::vector<std::string> tree(const std::string& rev) {
    std::string out = rgit({"ls-tree", "-r", "--format=%(objectmode) %(objecttype) %(path)", rev});
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Commits to branch with fast-import commands ("M 100644 inline path"
  // lines and their data) and returns the commit.
  std::string seed(const std::string& branch, const std::string& commands, const std::string& from = "") {
    std::string stream = "commit refs/heads/" + branch +
                         "\ncommitter Seed <seed@example.com> 1600000000 +0000\ndata 5\nseed\n";
    if (!from.empty()) stream += "from " + from + "\n";
    stream += commands + "\n";
    Error err = testhelper::FastImport(repoPath_, stream);
    EXPECT_FALSE(err) << err.Message();
    return rgit({"rev-parse", "refs/heads/" + branch});
  }

  UserCommitFilesRequestHeader header(const std::string& branch = "main") {
    UserCommitFilesRequestHeader h;
    *h.mutable_repository() = repo_;
    *h.mutable_user() = user_;
    h.set_branch_name(branch);
    h.set_commit_message("message\n");
    h.mutable_timestamp()->set_seconds(1700000000);
    return h;
  }

  static UserCommitFilesRequest action(UserCommitFilesActionHeader::ActionType type, const std::string& path,
                                       const std::string& previous = "") {
    UserCommitFilesRequest r;
    auto* h = r.mutable_action()->mutable_header();
    h->set_action(type);
    h->set_file_path(path);
    h->set_previous_path(previous);
    return r;
  }
  static UserCommitFilesRequest content(const std::string& data) {
    UserCommitFilesRequest r;
    r.mutable_action()->set_content(data);
    return r;
  }

  // The operation service over conn, or over the fixture's connection.
  OperationServiceClient clientOver(std::shared_ptr<rpc::ClientConn> conn) const {
    return conn ? OperationServiceClient(std::move(conn)) : *client_;
  }

  // Sends the header and the messages over conn (the fixture's client when
  // null) and closes the stream.
  Result<UserCommitFilesResponse> commitFiles(const UserCommitFilesRequestHeader& h,
                                              const std::vector<UserCommitFilesRequest>& messages,
                                              const Context* ctx = nullptr,
                                              std::shared_ptr<rpc::ClientConn> conn = nullptr) {
    const OperationServiceClient client = clientOver(std::move(conn));
    auto stream = client.UserCommitFiles(ctx ? *ctx : callContext());
    if (!stream) return std::unexpected(stream.error());
    UserCommitFilesRequest first;
    *first.mutable_header() = h;
    if (!stream->Send(first)) {
      for (const auto& m : messages) {
        // A failure the server answered early shows when closing.
        if (stream->Send(m)) break;
      }
    }
    return stream->CloseAndRecv();
  }

  // A router stand-in's session with the server.
  std::unique_ptr<backchannel::ClientConnection> dialAsRouter(std::shared_ptr<transactiontest::Router> router) {
    backchannel::ClientHandshaker handshaker(
        log::Logger(),
        [router]() -> Result<backchannel::CallbackServer> {
          auto callback = std::make_shared<rpc::Server>();
          RegisterRefTransactionServer(*callback, router);
          if (Error err = callback->Start()) return std::unexpected(err);
          return backchannel::CallbackServer{callback, {}};
        },
        backchannel::DefaultConfiguration());
    auto conn = handshaker.Dial(ctx_, address_);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // A router stand-in "r" and its session with the server (null when it
  // could not be dialled): calls in inTransaction() over the session's
  // connection vote at the router.
  std::pair<std::shared_ptr<transactiontest::Router>, std::unique_ptr<backchannel::ClientConnection>> routerSession() {
    auto router = std::make_shared<transactiontest::Router>("r");
    auto session = dialAsRouter(router);
    return {std::move(router), std::move(session)};
  }

  // Custom pre-receive, update and post-receive hooks of the repository
  // that log their names and arguments to hooksLog_; the log's path.
  std::string logHooks() {
    hooksLog_ = dir_.Join("hooks.log");
    for (const char* hook : {"pre-receive", "update", "post-receive"}) {
      Script(filepath::Join(RepoHooks(), hook), std::string("echo \"") + hook + " $*\" >>" + hooksLog_);
    }
    return hooksLog_;
  }

  // Runs call (a call of the operation service, which must be refused) and
  // checks that it changed no reference or object and ran no hook of
  // logHooks(); the call's error.
  template <typename F>
  Error refusedWithoutTrace(F call) {
    std::ofstream(hooksLog_, std::ios::trunc).close();
    const std::string refsBefore = refs(), objectsBefore = objects();
    auto got = call();
    EXPECT_FALSE(got.has_value()) << (got ? got->DebugString() : "");
    EXPECT_EQ(refs(), refsBefore);
    EXPECT_EQ(objects(), objectsBefore);
    EXPECT_EQ(readFile(hooksLog_), "");
    return got ? Error() : got.error();
  }
  // Writes an executable shell script at path (inside the fixture's
  // directory) and returns path.
  std::string Script(const std::string& path, const std::string& body) {
    return testhelper::WriteScript(dir_, path, body);
  }
  // The repository's custom_hooks directory.
  std::string RepoHooks() const { return filepath::Join(repoPath_, "custom_hooks"); }

  std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The server's components as the running server has them, with a
  // transaction manager that reaches routers over their backchannel
  // sessions.
  testhelper::ServiceServer::Options serverOptions() {
    testhelper::ServiceServer::Options opts;
    opts.serving = testhelper::ServiceServer::Serving::kExternal;
    // The hooks program, and the SSH transport through which fetches from a
    // start repository come back to this server.
    opts.binaries = {{"ostrel-hooks", OSTREL_HOOKS_BIN}, {"ostrel-ssh", OSTREL_SSH_BIN}};
    opts.logger = serverLogs_->Logger();
    opts.configure = [this](config::Cfg& cfg) {
      cfg.hooks.custom_hooks_dir = dir_.Mkdir("global-hooks");
      // The factory hands the hooks program Git runs the server's log
      // configuration.
      cfg.logging.Format = "json";
      cfg.logging.Level = "info";
    };
    opts.extraDeps = [this](service::Dependencies& deps) {
      txManager_ = transaction::NewManager(log::Logger(), deps.BackchannelRegistry, deps.Cfg);
      deps.TransactionManager = txManager_;
    };
    return opts;
  }

  testhelper::TempDir dir_;
  std::shared_ptr<testhelper::LogCapture> serverLogs_ = testhelper::LogCapture::New();
  std::shared_ptr<transaction::PoolManager> txManager_;
  testhelper::ServiceServer service_{dir_, serverOptions()};
  // Hooks run as child processes, which need a context that can end.
  Context ctx_;
  CancelFunc cancel_;
  const std::string storage_ = service_.Storage();
  const config::Cfg& cfg_ = service_.Cfg();
  const service::Dependencies& deps_ = service_.Deps();
  wendextest::FakeAPI& platform_ = service_.Platform();
  const std::string address_ = service_.Address();
  const std::string repoPath_ = filepath::Join(storage_, "repo.git");
  ::ostrel::Repository repo_ = testhelper::RepoMessage("repo.git");
  ::ostrel::User user_;
  // Where the hooks of logHooks() log.
  std::string hooksLog_;
  std::unique_ptr<OperationServiceClient> client_ = std::make_unique<OperationServiceClient>(service_.Dial());
};

// The parameters every suite runs on: each object format with each Git
// build.
inline auto Builds() {
  return ::testing::Combine(::testing::Values("sha1", "sha256"), ::testing::Values("prev", "master"));
}

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

}  // namespace ostrel::operations::optest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_
