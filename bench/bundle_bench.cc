// A bundle of a whole repository of a few hundred MiB through CreateBundle,
// streamed over a Unix socket and read to the end, against `git bundle
// create - --all` run directly into a pipe, measured in the same run.
//
// The repository holds incompressible blobs, so that both ways move its
// size in bytes. The direct run uses the build the server runs. Each round
// measures both once and prints the RPC's time over Git's (1.0: the RPC
// costs nothing beyond Git); the end prints the ratio's median and range.
//
//   bundle_bench [MiB] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/testhelper/git.h"
#include "repository.ostrel.h"

namespace bench = ostrel::bench;

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  // mib MiB of random blobs over commits of 16, all in one pack, and a tag.
  const bench::ServedFixture served({"random-blobs-tagged", {{"mib", std::to_string(mib)}}}, [&](const std::string& p) {
    bench::CreateRandomBlobs(p, mib);
    bench::Output({ostrel::testhelper::GitPath(), "-C", p, "tag", "v1", "main"});
  });
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  ostrel::RepositoryServiceClient client(server.Dial());
  const ostrel::Context ctx;
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = server.Git();

  ostrel::CreateBundleRequest request;
  *request.mutable_repository() = server.Repository();
  const std::vector<std::string> direct = {git, "-C", path, "bundle", "create", "-", "--all"};
  size_t viaRPC = 0, viaGit = 0;
  auto rpc = [&] {
    viaRPC = bench::Drain(client.CreateBundle(ctx, request), [](const auto& r) { return r.data().size(); });
  };
  auto bundle = [&] { viaGit = bench::RunDirect(direct); };

  // Warm the page cache and the server.
  rpc();
  bundle();
  std::printf("%d MiB of blobs, bundle of %.1f MiB, %d rounds, git %s\n", mib, viaRPC / 1048576.0, rounds,
              server.GitVersion().c_str());

  std::vector<double> ratios;
  bench::RunRounds(rounds, {rpc, bundle}, bench::Order::kListed, [&](int round, const bench::Times& t) {
    if (viaRPC != viaGit) bench::Fail("sizes differ: " + std::to_string(viaRPC) + " over RPC, " + std::to_string(viaGit));
    ratios.push_back(t[0] / t[1]);
    std::printf("round %d: CreateBundle %.3fs, git bundle create %.3fs: %.3f\n", round + 1, t[0], t[1], ratios.back());
  });
  bench::PrintSummary("CreateBundle over git bundle create", ratios);
  return 0;
}
