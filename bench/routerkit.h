// What the router's push benchmarks share, so that each says only what it
// compares: a cluster of a platform stand-in that allows every push, three
// real servers, a real PostgreSQL and a running router in this process in
// front of them (RouterCluster), the same empty repository made through the
// router and on one server alone, and a push over the SSH service (the
// test SSH command) to either (PushOverSSH).
//
//   bench::RouterCluster cluster;
//   cluster.CreateRouted("repo.git", "sha1");
//   cluster.CreateDirect("direct.git", "sha1");
//   double direct = bench::PushOverSSH(work, cluster.DirectAddress(), cluster.DirectStorage(), "direct.git");
//   double routed = bench::PushOverSSH(work, cluster.RouterAddress(), bench::kVirtualStorage, "repo.git");
//
// Anything that cannot be set up ends the benchmark (bench::Fail). One
// thread: nothing here is meant for concurrent use.
#ifndef OSTREL_BENCH_ROUTERKIT_H_
#define OSTREL_BENCH_ROUTERKIT_H_

#include <memory>
#include <string>

#include "internal/cli/kestrane/serve.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/wendex/wendextest/fake.h"

namespace ostrel::bench {

// The router's one virtual storage.
inline constexpr char kVirtualStorage[] = "default";

struct RouterClusterOptions {
  // The router elects a primary per repository (failover on), rather than
  // running with its default configuration.
  bool per_repository_election = false;
};

// Starts everything when made; stops the router when destroyed, then the
// servers and the database.
class RouterCluster {
 public:
  explicit RouterCluster(RouterClusterOptions opts = {});
  ~RouterCluster();
  RouterCluster(const RouterCluster&) = delete;
  RouterCluster& operator=(const RouterCluster&) = delete;

  // The router's address.
  const std::string& RouterAddress() const { return routed_; }
  // The first server, which the direct runs go to, and its storage's name.
  std::string DirectAddress();
  std::string DirectStorage();
  // The run's temporary directory, for work trees.
  const testhelper::TempDir& dir() const { return dir_; }

  // An empty repository at relative of the virtual storage, made through
  // the router (on every server) in the object format hash ("sha1" or
  // "sha256").
  void CreateRouted(const std::string& relative, const std::string& hash);
  // An empty bare repository at relative on the first server alone, of the
  // object format hash, HEAD on main.
  void CreateDirect(const std::string& relative, const std::string& hash);

 private:
  wendextest::FakeAPI platform_;
  kestrane::kestranetest::OstrelNodes nodes_;
  kestrane::kestranetest::Database database_;
  testhelper::TempDir dir_;
  std::unique_ptr<cli::kestrane::Router> router_;
  std::string routed_;
};

// Pushes main of the work tree work over the SSH service at address to the
// repository path of storage; the seconds it took.
double PushOverSSH(const std::string& work, const std::string& address, const std::string& storage,
                   const std::string& path);

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_ROUTERKIT_H_
