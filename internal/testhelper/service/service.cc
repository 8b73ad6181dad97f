/*
 * Assembles the server's components in dependency order, registers every service over them and
 * serves them in the test's process. Configuration comes first, then the locator, Git command
 * factory and cache, then the test's own components, and last the defaults for whatever is still
 * unset. The result is served either by a plain RPC server or by the server factory's servers, and
 * address_ records which socket clients dial. Components that cannot be made are reported as test
 * failures without throwing, so later steps check for what they need.
 */
#include "internal/testhelper/service/service.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/client/pool.h"
#include "internal/grpc/middleware/statushandler/statushandler.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/hook/post_receive_registry.h"
#include "internal/ostrel/hook/updateref/updateref.h"
#include "internal/ostrel/server/auth/auth.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/wendex/wendex.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/git.h"

namespace ostrel::testhelper {

codes::Code CodeOf(const Error& err) { return status::Convert(err).code(); }

std::string MessageOf(const Error& err) { return status::Convert(err).message(); }

// The flag is sent either way: true for "master", false for any other build name.
Context BuildCtx(const std::string& build, const Context& parent) {
  return featureflag::OutgoingCtxWithFeatureFlag(parent, featureflag::GitMaster, build == "master");
}

::ostrel::Repository RepoMessage(const std::string& relativePath, const std::string& storage) {
  ::ostrel::Repository message;
  message.set_storage_name(storage);
  message.set_relative_path(relativePath);
  return message;
}

namespace {

// A transaction manager for calls that take part in no transaction.
class NoTransactions final : public transaction::Manager {
 public:
  // A call that does reach a transaction gets an error here, so unexpected votes show up in the
  // test.
  Error Stop(const Context&, const txinfo::Transaction&) override { return NewError("unexpected stop"); }
  Error Vote(const Context&, const txinfo::Transaction&, const voting::Vote&, voting::Phase) override {
    return NewError("unexpected vote");
  }
};

// The server's authentication with no token set, after its mapping of
// errors when asked for.
rpc::ServerOptions serverOptions(const ServiceServer::Options& opts) {
  rpc::ServerOptions options;
  // The mapping goes into both lists ahead of authentication; unary and stream calls have separate
  // chains and need the same order.
  if (opts.mapErrors) {
    options.unary_interceptors.push_back(statushandler::Unary());
    options.stream_interceptors.push_back(statushandler::Stream());
  }
  options.unary_interceptors.push_back(auth::UnaryServerInterceptor({}));
  options.stream_interceptors.push_back(auth::StreamServerInterceptor({}));
  return options;
}

}  // namespace

ServiceServer::ServiceServer(TempDir& dir) : ServiceServer(dir, Options()) {}

ServiceServer::ServiceServer(TempDir& dir, Options opts) {
  storage_ = dir.Mkdir("storage");
  config::Cfg cfg;
  cfg.storage = {{"default", storage_}};
  for (const std::string& name : opts.storages) cfg.storage.push_back({name, dir.Mkdir(name)});
  // Must run before the locator, the factory and the cache are made, as each is built from cfg.
  // storage_ is already set and does not follow a change made here.
  if (opts.configure) opts.configure(cfg);
  // As the server's, the factory resolves repositories with the locator,
  // which admits the staging repositories of creations.
  deps_.StorageLocator = config::NewLocator(cfg);
  auto cmdFactory = gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"), {gitcmd::WithLocator(deps_.StorageLocator)});
  EXPECT_TRUE(cmdFactory.has_value()) << cmdFactory.error().Message();
  cache_ = catfile::NewCache(cfg);
  deps_.Cfg = cfg;
  deps_.Logger = opts.logger;
  // EXPECT_TRUE does not stop the constructor, so a missing factory leaves these dependencies, and
  // the hook components below, unset.
  if (cmdFactory) {
    deps_.GitCmdFactory = *cmdFactory;
    deps_.LocalRepositoryFactory = localrepo::NewFactory(opts.logger, deps_.StorageLocator, *cmdFactory, cache_);
  }
  deps_.CatfileCache = cache_;
  deps_.BackchannelRegistry = std::make_shared<backchannel::Registry>();
  // Runs before the defaults, each of which is made only where the field is still null. A
  // transaction manager set here is therefore also the one the default hook manager uses.
  if (opts.extraDeps) opts.extraDeps(deps_);

  // Canned answers for the three hook calls: access allowed, and the reference counter raised and
  // then lowered.
  platform_.Set("/api/v1/internal/allowed", {200, "application/json", R"({"status":true})"});
  platform_.Set("/api/v1/internal/pre_receive", {200, "application/json", R"({"reference_counter_increased":true})"});
  platform_.Set("/api/v1/internal/post_receive", {200, "application/json", R"({"reference_counter_decreased":true})"});
  if (!deps_.TransactionManager) deps_.TransactionManager = std::make_shared<NoTransactions>();
  if (!deps_.ClientPool) deps_.ClientPool = client::NewPool();
  if (!deps_.WendexClient) {
    auto wendexClient =
        wendex::NewHTTPClient(log::Logger(), config::Wendex{.url = platform_.URL(), .secret = "s"}, config::TLS{}, {});
    EXPECT_TRUE(wendexClient.has_value()) << wendexClient.error().Message();
    if (wendexClient) deps_.WendexClient = *wendexClient;
  }
  // The hook service signals the registry that the hook manager waits on.
  if (!deps_.PostReceiveRegistry) deps_.PostReceiveRegistry = hook::NewPostReceiveRegistry(cfg);
  // Needs the transaction manager, platform client and registry settled above; the updater below
  // in turn needs this manager.
  if (!deps_.OstrelHookManager && cmdFactory && deps_.WendexClient) {
    deps_.OstrelHookManager = hook::NewManager(cfg, deps_.StorageLocator, log::Logger(), *cmdFactory,
                                               deps_.TransactionManager, deps_.WendexClient, nullptr,
                                               deps_.PostReceiveRegistry);
  }
  if (!deps_.UpdaterWithHooks && deps_.OstrelHookManager && cmdFactory) {
    deps_.UpdaterWithHooks = hook::updateref::NewUpdaterWithHooks(cfg, log::Logger(), deps_.StorageLocator,
                                                                  deps_.OstrelHookManager, *cmdFactory, cache_);
  }
  // The pair {"ostrel-hooks", path} makes a link at the configuration's path for "ostrel-hooks"
  // that points to path. A name that already exists there fails the test.
  for (const auto& [name, path] : opts.binaries) {
    EXPECT_EQ(::symlink(path.c_str(), cfg.BinaryPath(name).c_str()), 0) << name << ": " << std::strerror(errno);
  }

  // Services are registered before UnixServer is constructed, since its constructor starts the
  // server.
  if (opts.serving == Serving::kPlain) {
    server_ = std::make_unique<rpc::Server>(serverOptions(opts));
    service::setup::RegisterAll(*server_, deps_);
    serving_ = std::make_unique<UnixServer>(*server_);
    address_ = serving_->address();
    return;
  }
  // The factory shares the backchannel registry with the services, so both see the same client
  // sessions.
  factory_ = server::NewOstrelServerFactory(cfg, opts.logger, deps_.BackchannelRegistry, nullptr, {}, {}, nullptr,
                                            nullptr);
  // Registers, listens, then runs Serve in the background; false means a failure was already
  // reported. The socket is listening before this returns, so a client can connect even if the
  // task has not yet run.
  auto serve = [&](Result<std::shared_ptr<server::Server>> made, const std::string& socket) {
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    if (!made) return false;
    service::setup::RegisterAll(**made, deps_);
    auto listener = net::Listen("unix", socket);
    EXPECT_TRUE(listener.has_value()) << listener.error().Message();
    if (!listener) return false;
    // The task holds its own reference to the server and owns the listener. Its future is kept
    // because the destructor waits on it.
    served_.push_back(std::async(std::launch::async, [s = *made, l = std::move(*listener)]() mutable {
      return s->Serve(std::move(l));
    }));
    return true;
  };
  // An Error is true when it holds a failure, hence EXPECT_FALSE.
  EXPECT_FALSE(os::MkdirAll(cfg.InternalSocketDir(), 0700));
  // On failure address_ stays empty.
  if (!serve(factory_->CreateInternal(), cfg.InternalSocketPath())) return;
  address_ = "unix:" + cfg.InternalSocketPath();
  // The internal server is already up for hooks to call back. address_ moves to the external
  // socket only once that one is listening.
  if (opts.serving == Serving::kExternal) {
    const std::string socket = filepath::Join(dir.Mkdir("external"), "ostrel.sock");
    if (serve(factory_->CreateExternal(false), socket)) address_ = "unix:" + socket;
  }
}

// Pooled connections close first, then the servers stop, and the cache stops last because calls
// still running may use it. Waiting on served_ must follow the factory's Stop, which is what lets
// Serve return. In plain mode factory_ is null and served_ empty; otherwise serving_ is null.
ServiceServer::~ServiceServer() {
  if (deps_.ClientPool) (void)deps_.ClientPool->Close();
  serving_.reset();
  if (factory_) factory_->Stop();
  for (auto& served : served_) served.wait();
  cache_->Stop();
}

// A failed dial throws in plain mode, through UnixServer; in the other modes it is reported to
// GoogleTest and gives null.
std::shared_ptr<rpc::ClientConn> ServiceServer::Dial() const {
  if (serving_) return serving_->Dial();
  auto conn = rpc::ClientConn::Dial(address_);
  EXPECT_TRUE(conn.has_value()) << conn.error().Message();
  return conn.value_or(nullptr);
}

// An unknown name fails the test but does not stop it, and the caller gets an empty path.
std::string ServiceServer::Storage(const std::string& name) const {
  for (const auto& storage : deps_.Cfg.storage) {
    if (storage.name == name) return storage.path;
  }
  ADD_FAILURE() << "no storage " << name;
  return "";
}

// The name stands in single quotes in a shell command, so it must not contain one. With name
// "a/b.git" the path is storage_ followed by "/a/b.git", and message gets that relative path in
// storage "default".
std::string ServiceServer::CreateRepo(const std::string& name, const std::string& format,
                                      ::ostrel::Repository* message) {
  Sh(storage_, "git init -q --bare --initial-branch=main --object-format=" + format + " '" + name + "'");
  if (message) *message = RepoMessage(name);
  return filepath::Join(storage_, name);
}

}  // namespace ostrel::testhelper
