// Reads through the router against the same reads on one server directly,
// measured in the same run: a running router (in process) before three
// real servers and a real PostgreSQL, every server holding the same
// repository of about `objects` objects.
//
// Each round times, through the router and directly, in alternating order:
// 16 clients making `calls` RefExists calls each, and one `git clone
// --bare` of the repository over the SSH service (the test SSH command,
// sidechannel and all). A round prints direct time over router time for
// both (1.0: the router costs nothing); the end prints each ratio's median
// and range.
//
//   router_bench [objects] [rounds] [calls]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "internal/base/filepath.h"
#include "internal/base/os.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "ref.ostrel.h"

namespace {

namespace bench = ::ostrel::bench;
namespace k = ::ostrel::kestrane;
using bench::Clock;
using bench::Fail;
using bench::Output;
using bench::Seconds;
constexpr int kClients = 16;
constexpr char kVirtualStorage[] = "default";

// kClients clients making `calls` RefExists calls each on address, for
// the repository on storage.
double Calls(const std::string& address, const std::string& storage, int calls) {
  auto conn = ostrel::rpc::ClientConn::Dial(address);
  if (!conn) Fail(conn.error().Message());
  ostrel::RefExistsRequest req;
  req.mutable_repository()->set_storage_name(storage);
  req.mutable_repository()->set_relative_path("repo.git");
  req.set_ref("refs/heads/main");
  auto client = ostrel::NewRefServiceClient(*conn);
  if (!client.RefExists(ostrel::Context(), req)) Fail("warm-up call failed");
  const auto start = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < calls; ++i) {
          auto resp = client.RefExists(ostrel::Context(), req);
          if (!resp) Fail(resp.error().Message());
        }
      });
    }
  }
  return Seconds(Clock::now() - start);
}

double Clone(const std::string& address, const std::string& storage, const std::string& into) {
  (void)ostrel::os::RemoveAll(into);
  const auto start = Clock::now();
  Output({"/usr/bin/env", "GIT_SSH_COMMAND=" SSH_TEST_COMMAND, "GIT_SSH_VARIANT=simple",
       "OSTREL_TEST_SSH_ADDRESS=" + address, "OSTREL_TEST_SSH_STORAGE=" + storage,
       "OSTREL_TEST_SSH_REPOSITORY=repo.git", "OSTREL_TEST_SSH_PROJECT=project-1", "OSTREL_TEST_SSH_USER=key-7",
       ostrel::testhelper::GitPath(), "clone", "--quiet", "--bare", "ssh://server/repo.git", into});
  const double seconds = Seconds(Clock::now() - start);
  (void)ostrel::os::RemoveAll(into);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 500;

  ostrel::testhelper::TempDir dir;
  const std::string git = ostrel::testhelper::GitPath();
  const std::string source = bench::Fixture({"file-commits", {{"objects", std::to_string(objects)}, {"lines", "5"}}},
                                            [&](const std::string& p) {
                                              std::fprintf(stderr, "creating a repository of about %d objects\n", objects);
                                              bench::CreateFileCommits(p, objects, 5);
                                            });

  k::kestranetest::OstrelNodes nodes({.count = 3});
  for (size_t i = 0; i < nodes.size(); ++i) {
    Output({git, "clone", "--quiet", "--bare", "--no-local", source,
         ostrel::filepath::Join(nodes[i].storage(), "repo.git")});
  }
  k::kestranetest::Database database;
  auto db = database.Open();
  auto rs = k::datastore::NewPostgresRepositoryStore(db, {{kVirtualStorage, {"ostrel-1", "ostrel-2", "ostrel-3"}}});
  if (ostrel::Error err = rs->CreateRepository(ostrel::Context(), 1, kVirtualStorage, "repo.git", "repo.git",
                                               "ostrel-1", {"ostrel-2", "ostrel-3"}, {}, true, false)) {
    Fail(err.Message());
  }
  k::config::Config cfg;
  cfg.virtual_storages = {nodes.VirtualStorage(kVirtualStorage)};
  cfg.db = database.Config();
  cfg.socket_path = dir.Join("kestrane.sock");
  cfg.logging.Level = "error";
  auto router = ostrel::cli::kestrane::Router::Start(ostrel::Context(), cfg, ostrel::log::Logger());
  if (!router) Fail(router.error().Message());
  const std::string routed = (*router)->Addresses().front();
  const std::string direct = nodes[0].address();
  const std::string directStorage = nodes[0].storageName();

  std::vector<double> callRatios, cloneRatios;
  for (int r = 0; r < rounds; ++r) {
    double callsDirect, callsRouted, cloneDirect, cloneRouted;
    if (r % 2 == 0) {
      callsDirect = Calls(direct, directStorage, calls);
      callsRouted = Calls(routed, kVirtualStorage, calls);
      cloneDirect = Clone(direct, directStorage, dir.Join("clone.git"));
      cloneRouted = Clone(routed, kVirtualStorage, dir.Join("clone.git"));
    } else {
      callsRouted = Calls(routed, kVirtualStorage, calls);
      callsDirect = Calls(direct, directStorage, calls);
      cloneRouted = Clone(routed, kVirtualStorage, dir.Join("clone.git"));
      cloneDirect = Clone(direct, directStorage, dir.Join("clone.git"));
    }
    callRatios.push_back(callsDirect / callsRouted);
    cloneRatios.push_back(cloneDirect / cloneRouted);
    std::printf("round %d: %d RefExists: direct %.2fs, router %.2fs, ratio %.2f; clone: direct %.2fs, router %.2fs, "
                "ratio %.2f\n",
                r + 1, kClients * calls, callsDirect, callsRouted, callRatios.back(), cloneDirect, cloneRouted,
                cloneRatios.back());
  }
  bench::PrintSummary("RefExists direct/router", callRatios, 2);
  bench::PrintSummary("clone direct/router", cloneRatios, 2);
  (*router)->Stop();
  db->Close();
  return 0;
}
