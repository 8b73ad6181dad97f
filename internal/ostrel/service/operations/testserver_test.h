// A running server of the server factory with every service registered as
// start-up registers them, its operation service reached through a client
// over a Unix socket, on repositories of each object hash with each packed
// Git build; the real hook manager and updater with a stand-in for the
// platform, custom hooks of the repository, and a router stand-in that
// dials the server over a backchannel session to record votes.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/pool.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/client.h"
#include "internal/grpc/status/status.h"
#include "internal/ostrel/hook/fixture_test.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/ostrel/transaction/transactiontest/transactiontest.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/log.h"
#include "internal/transaction/txinfo/txinfo.h"
#include "operations.ostrel.h"

namespace ostrel::operations::optest {

using Param = std::tuple<std::string, std::string>;  // object format, Git build

inline std::string chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

inline codes::Code codeOf(const Error& err) { return status::Convert(err).code(); }
inline std::string messageOf(const Error& err) { return status::Convert(err).message(); }

// The one detail of type D that err's status carries, or null.
template <typename D>
std::shared_ptr<const D> detailOf(const Error& err) {
  for (const auto& detail : status::Convert(err).Details()) {
    if (auto d = std::dynamic_pointer_cast<const D>(detail)) return d;
  }
  return nullptr;
}

// A server of the factory serving a Unix socket until the factory stops it.
struct Serving {
  Serving(std::shared_ptr<server::Server> s, const std::string& socket) : server(std::move(s)) {
    auto listener = net::Listen("unix", socket);
    if (!listener) throw std::runtime_error(listener.error().Message());
    served = std::async(std::launch::async,
                        [this, l = std::move(*listener)]() mutable { return server->Serve(std::move(l)); });
  }
  std::shared_ptr<server::Server> server;
  std::future<Error> served;
};

class OperationsTest : public hook::hooktest::HookTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    // The factory hands the hooks program Git runs the server's log
    // configuration.
    cfg_.logging.Format = "json";
    cfg_.logging.Level = "info";
    auto factory = gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("op-factory"));
    ASSERT_TRUE(factory) << factory.error().Message();
    cmdFactory_ = *factory;
    if (format() != "sha1") {
      ASSERT_FALSE(os::RemoveAll(repoPath_));
      git({"init", "--bare", "--quiet", "--object-format=" + format(), repoPath_});
    }
    git({"-C", repoPath_, "symbolic-ref", "HEAD", "refs/heads/main"});
    platform_.Set("/api/v1/internal/post_receive", {200, "application/json", R"({"reference_counter_decreased":true})"});

    txManager_ = transaction::NewManager(log::Logger(), backchannels_, cfg_);
    auto registry = hook::NewPostReceiveRegistry(cfg_);
    auto manager = hook::NewManager(cfg_, locator_, log::Logger(), cmdFactory_, txManager_, wendex_, nullptr, registry);
    cache_ = catfile::NewCache(cfg_);
    pool_ = client::NewPool();
    service::Dependencies& deps = deps_;
    deps.Cfg = cfg_;
    deps.OstrelHookManager = manager;
    deps.TransactionManager = txManager_;
    deps.StorageLocator = locator_;
    deps.ClientPool = pool_;
    deps.PostReceiveRegistry = registry;
    deps.WendexClient = wendex_;
    deps.GitCmdFactory = cmdFactory_;
    deps.CatfileCache = cache_;
    deps.LocalRepositoryFactory = localrepo::NewFactory(log::Logger(), locator_, cmdFactory_, cache_);
    deps.UpdaterWithHooks =
        hook::updateref::NewUpdaterWithHooks(cfg_, log::Logger(), locator_, manager, cmdFactory_, cache_);
    deps.BackchannelRegistry = backchannels_;

    factory_ = server::NewOstrelServerFactory(cfg_, serverLogs_->Logger(), backchannels_, nullptr, {}, {}, nullptr, nullptr);
    auto external = factory_->CreateExternal(false);
    ASSERT_TRUE(external) << external.error().Message();
    service::setup::RegisterAll(**external, deps);
    socket_ = dir_.Join("ostrel.sock");
    serving_ = std::make_unique<Serving>(*external, socket_);
    // The internal server, which the hooks Git runs call back.
    auto internal = factory_->CreateInternal();
    ASSERT_TRUE(internal) << internal.error().Message();
    service::setup::RegisterAll(**internal, deps);
    ASSERT_FALSE(os::MkdirAll(cfg_.InternalSocketDir(), 0700));
    internal_ = std::make_unique<Serving>(*internal, cfg_.InternalSocketPath());
#ifdef OSTREL_HOOKS_BIN
    ASSERT_EQ(::symlink(OSTREL_HOOKS_BIN, cfg_.BinaryPath("ostrel-hooks").c_str()), 0);
#endif
#ifdef OSTREL_SSH_BIN
    // Fetches from a start repository go through the SSH transport program
    // back to this server.
    ASSERT_EQ(::symlink(OSTREL_SSH_BIN, cfg_.BinaryPath("ostrel-ssh").c_str()), 0);
#endif
    auto conn = rpc::ClientConn::Dial("unix:" + socket_);
    ASSERT_TRUE(conn) << conn.error().Message();
    client_ = std::make_unique<OperationServiceClient>(*conn);

    user_.set_wx_id("user-7");
    user_.set_wx_username("jane");
    user_.set_name("Jane Doe");
    user_.set_email("jane@example.com");
    user_.set_timezone("Europe/Berlin");
  }

  void TearDown() override {
    client_.reset();
    if (factory_) factory_->Stop();
    (void)pool_->Close();
    cache_->Stop();
    HookTest::TearDown();
  }

  const std::string& format() const { return std::get<0>(GetParam()); }
  const std::string& build() const { return std::get<1>(GetParam()); }
  std::string zero() const { return std::string(format() == "sha1" ? 40 : 64, '0'); }

  // A call's context: the build under test, and this server named for the
  // storage so that a start repository is reached through it.
  Context callContext() const {
    Context ctx = featureflag::OutgoingCtxWithFeatureFlag(ctx_, featureflag::GitMaster, build() == "master");
    return storages::InjectOstrelServers(ctx, "default", "unix:" + socket_, "");
  }

  // Runs the packed Git; the test fails unless it exits 0. Its output less
  // trailing newlines.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), testhelper::GitPath());
    Result<std::string> out = testhelper::Run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_TRUE(out.has_value()) << joined << ": " << (out ? "" : out.error().Message());
    return chomp(out.value_or(""));
  }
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

  // Sends the header and the messages over conn (the fixture's client when
  // null) and closes the stream.
  Result<UserCommitFilesResponse> commitFiles(const UserCommitFilesRequestHeader& h,
                                              const std::vector<UserCommitFilesRequest>& messages,
                                              const Context* ctx = nullptr,
                                              std::shared_ptr<rpc::ClientConn> conn = nullptr) {
    std::unique_ptr<OperationServiceClient> other;
    const OperationServiceClient* client = client_.get();
    if (conn) {
      other = std::make_unique<OperationServiceClient>(conn);
      client = other.get();
    }
    auto stream = client->UserCommitFiles(ctx ? *ctx : callContext());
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
    auto conn = handshaker.Dial(ctx_, "unix:" + socket_);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // Custom pre-receive, update and post-receive hooks of the repository
  // that log their names and arguments; the log's path.
  std::string logHooks() {
    const std::string log = dir_.Join("hooks.log");
    for (const char* hook : {"pre-receive", "update", "post-receive"}) {
      Script(filepath::Join(RepoHooks(), hook), std::string("echo \"") + hook + " $*\" >>" + log);
    }
    return log;
  }
  std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ::ostrel::User user_;
  service::Dependencies deps_;
  std::shared_ptr<testhelper::LogCapture> serverLogs_ = testhelper::LogCapture::New();
  std::shared_ptr<backchannel::Registry> backchannels_ = std::make_shared<backchannel::Registry>();
  std::shared_ptr<transaction::PoolManager> txManager_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::shared_ptr<client::Pool> pool_;
  std::shared_ptr<server::OstrelServerFactory> factory_;
  std::string socket_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Serving> internal_;
  std::unique_ptr<OperationServiceClient> client_;
};

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

}  // namespace ostrel::operations::optest

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_OPERATIONS_TESTSERVER_TEST_H_
