/*
 * Builds the cluster in the order its parts depend on each other: platform replies first, then a
 * configuration that takes its storages from the running servers and its database from the test
 * PostgreSQL, then the router, whose first address is kept. Routed repositories are made by an RPC
 * to that address, direct ones by git in the first server's storage directory, with no part for
 * the router. PushOverSSH reaches either kind, told apart by its arguments alone.
 */
#include "bench/routerkit.h"

#include <utility>
#include <vector>

#include "bench/benchkit.h"
#include "internal/base/filepath.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace ostrel::bench {

namespace {

namespace k = ::ostrel::kestrane;

void Run(const std::vector<std::string>& argv) { (void)Must(testhelper::Run(argv)); }

}  // namespace

// nodes_ takes platform_'s URL, so platform_ must stay declared ahead of it in the class: members
// are initialised in declaration order, whatever this list says.
RouterCluster::RouterCluster(RouterClusterOptions opts)
    : nodes_({.count = 3, .wendex_url = platform_.URL()}) {
  platform_.Set("/api/v1/internal/allowed", {.body = R"({"status":true})"});
  platform_.Set("/api/v1/internal/pre_receive", {.body = R"({"reference_counter_increased":true})"});
  platform_.Set("/api/v1/internal/post_receive", {.body = R"({"reference_counter_decreased":true})"});
  k::config::Config cfg;
  cfg.virtual_storages = {nodes_.VirtualStorage(kVirtualStorage)};
  cfg.db = database_.Config();
  cfg.socket_path = dir_.Join("kestrane.sock");
  if (opts.per_repository_election) {
    cfg.failover.enabled = true;
    cfg.failover.election_strategy = std::string(k::config::ElectionStrategyPerRepository);
  }
  cfg.logging.Level = "error";
  router_ = Must(cli::kestrane::Router::Start(Context(), cfg, log::Logger()));
  routed_ = router_->Addresses().front();
}

RouterCluster::~RouterCluster() {
  if (router_) router_->Stop();
}

std::string RouterCluster::DirectAddress() { return nodes_[0].address(); }

std::string RouterCluster::DirectStorage() { return nodes_[0].storageName(); }

void RouterCluster::CreateRouted(const std::string& relative, const std::string& hash) {
  CreateRepositoryRequest create;
  create.mutable_repository()->set_storage_name(kVirtualStorage);
  create.mutable_repository()->set_relative_path(relative);
  // Any hash but "sha256" means SHA-1 here, whereas CreateDirect hands the string to git as it is.
  create.set_object_format(hash == "sha256" ? OBJECT_FORMAT_SHA256 : OBJECT_FORMAT_SHA1);
  std::shared_ptr<rpc::ClientConn> conn = Must(rpc::ClientConn::Dial(routed_));
  (void)Must(NewRepositoryServiceClient(conn).CreateRepository(Context(), create));
}

void RouterCluster::CreateDirect(const std::string& relative, const std::string& hash) {
  Run({testhelper::GitPath(), "init", "--quiet", "--bare", "--object-format=" + hash, "-b", "main",
       filepath::Join(nodes_[0].storage(), relative)});
}

double PushOverSSH(const std::string& work, const std::string& address, const std::string& storage,
                   const std::string& path) {
  const auto start = Clock::now();
  // Address and storage travel in the environment, as the URL's host is "server" for both sides.
  // The simple variant keeps git from adding options such as a port to the SSH command.
  Run({"/usr/bin/env", "GIT_SSH_COMMAND=" SSH_TEST_COMMAND, "GIT_SSH_VARIANT=simple",
       "OSTREL_TEST_SSH_ADDRESS=" + address, "OSTREL_TEST_SSH_STORAGE=" + storage,
       "OSTREL_TEST_SSH_REPOSITORY=" + path, "OSTREL_TEST_SSH_PROJECT=project-1", "OSTREL_TEST_SSH_USER=key-7",
       testhelper::GitPath(), "-C", work, "push", "--quiet", "ssh://server/" + path, "main"});
  return Seconds(Clock::now() - start);
}

}  // namespace ostrel::bench
