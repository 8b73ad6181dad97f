// Pushes through the router against the same pushes to one server
// directly, measured in the same run: a running router (in process) before
// three real servers and a real PostgreSQL. Through the router a push is
// voted on by all three servers and recorded in the database; directly it
// goes to one server's repository of its own.
//
// Each round pushes, over the SSH service (the test SSH command), one small
// commit and then one commit adding `mib` MiB of random data, to the router
// and directly, in alternating order. A round prints direct time over router
// time for both (1.0: the router costs nothing); the end prints each
// ratio's median and range.
//
//   router_push_bench [rounds] [mib]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/filepath.h"
#include "internal/cli/kestrane/serve.h"
#include "internal/kestrane/kestranetest/kestranetest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/wendex/wendextest/fake.h"
#include "repository.ostrel.h"

namespace {

namespace k = ::ostrel::kestrane;
using ostrel::bench::Clock;
using ostrel::bench::Seconds;
constexpr char kVirtualStorage[] = "default";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "router_push_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Run(const std::vector<std::string>& argv) {
  auto out = ostrel::testhelper::Run(argv);
  if (!out) Fail(out.error().Message());
  return *out;
}

// Commits a file of size random bytes in work.
void Commit(const std::string& work, size_t size, int n) {
  std::string data(size, '\0');
  std::mt19937_64 rng(n);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t v = rng();
    data.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  std::ofstream(ostrel::filepath::Join(work, "f" + std::to_string(n) + ".bin"), std::ios::binary) << data;
  const std::string git = ostrel::testhelper::GitPath();
  Run({git, "-C", work, "add", "."});
  Run({git, "-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "--quiet", "-m",
       std::to_string(n)});
}

double Push(const std::string& work, const std::string& address, const std::string& storage,
            const std::string& path) {
  const auto start = Clock::now();
  Run({"/usr/bin/env", "GIT_SSH_COMMAND=" SSH_TEST_COMMAND, "GIT_SSH_VARIANT=simple",
       "OSTREL_TEST_SSH_ADDRESS=" + address, "OSTREL_TEST_SSH_STORAGE=" + storage,
       "OSTREL_TEST_SSH_REPOSITORY=" + path, "OSTREL_TEST_SSH_PROJECT=project-1", "OSTREL_TEST_SSH_USER=key-7",
       ostrel::testhelper::GitPath(), "-C", work, "push", "--quiet", "ssh://server/" + path, "main"});
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;

  ostrel::wendextest::FakeAPI platform;
  platform.Set("/api/v1/internal/allowed", {.body = R"({"status":true})"});
  platform.Set("/api/v1/internal/pre_receive", {.body = R"({"reference_counter_increased":true})"});
  platform.Set("/api/v1/internal/post_receive", {.body = R"({"reference_counter_decreased":true})"});
  k::kestranetest::OstrelNodes nodes({.count = 3, .wendex_url = platform.URL()});
  k::kestranetest::Database database;
  k::config::Config cfg;
  cfg.virtual_storages = {nodes.VirtualStorage(kVirtualStorage)};
  cfg.db = database.Config();
  ostrel::testhelper::TempDir dir;
  cfg.socket_path = dir.Join("kestrane.sock");
  cfg.logging.Level = "error";
  auto router = ostrel::cli::kestrane::Router::Start(ostrel::Context(), cfg, ostrel::log::Logger());
  if (!router) Fail(router.error().Message());
  const std::string routed = (*router)->Addresses().front();

  // The same empty repository through the router and on one server.
  const std::string git = ostrel::testhelper::GitPath();
  ostrel::CreateRepositoryRequest create;
  create.mutable_repository()->set_storage_name(kVirtualStorage);
  create.mutable_repository()->set_relative_path("repo.git");
  auto conn = ostrel::rpc::ClientConn::Dial(routed);
  if (!conn) Fail(conn.error().Message());
  if (auto created = ostrel::NewRepositoryServiceClient(*conn).CreateRepository(ostrel::Context(), create); !created) {
    Fail(created.error().Message());
  }
  Run({git, "init", "--quiet", "--bare", "-b", "main", ostrel::filepath::Join(nodes[0].storage(), "direct.git")});

  const std::string work = dir.Join("work");
  Run({git, "init", "--quiet", "-b", "main", work});
  std::vector<double> smallRatios, largeRatios;
  int n = 0;
  for (int r = 0; r < rounds; ++r) {
    double times[2][2];  // [small, large][direct, router]
    for (int kind = 0; kind < 2; ++kind) {
      Commit(work, kind == 0 ? 100 : mib << 20, ++n);
      for (int i = 0; i < 2; ++i) {
        const bool direct = (i == 0) == (r % 2 == 0);
        times[kind][direct ? 0 : 1] = direct ? Push(work, nodes[0].address(), nodes[0].storageName(), "direct.git")
                                             : Push(work, routed, kVirtualStorage, "repo.git");
      }
    }
    smallRatios.push_back(times[0][0] / times[0][1]);
    largeRatios.push_back(times[1][0] / times[1][1]);
    std::printf("round %d: one commit: direct %.3fs, router %.3fs, ratio %.2f; %zu MiB: direct %.2fs, router "
                "%.2fs, ratio %.2f\n",
                r + 1, times[0][0], times[0][1], smallRatios.back(), mib, times[1][0], times[1][1],
                largeRatios.back());
  }
  const auto s = ostrel::bench::Summarize(smallRatios);
  const auto l = ostrel::bench::Summarize(largeRatios);
  std::printf("one-commit push direct/router: median %.2f, range %.2f-%.2f\n", s.median, s.low, s.high);
  std::printf("%zu MiB push direct/router: median %.2f, range %.2f-%.2f\n", mib, l.median, l.low, l.high);
  (*router)->Stop();
  return 0;
}
