// Clones of a repository of a few hundred MiB, measured in the same run
// three ways: through a running ostrel whose upload-pack makes the pack with
// the pack-objects hook (ostrel-hooks asks the hook service, which runs
// pack-objects and streams the pack back over a side connection), through
// the same server without the hook, and with plain `git clone --no-local`
// (Git's own upload-pack, no server). Both servers are reached by a real
// `git clone` through the smart-HTTP test bridge.
//
// The repository holds incompressible blobs. Before each round one small
// commit moves main, so that the hook's pack cache never answers from an
// earlier round: every round measures a pack made through the hook. Each
// round prints the times and the ratios hook/plain Git and hook/no hook;
// the end prints their medians and ranges.
//
//   pack_objects_hook_bench [MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "bench/benchkit_ostrel.h"
#include "internal/base/format.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

namespace {

namespace bench = ostrel::bench;
using bench::Clock;
using bench::Fail;

void Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ostrel::testhelper::GitPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  bench::Output(argv);
}

// One small commit on main of the repository at path.
void MoveMain(const std::string& path, int round) {
  const std::string tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";  // the empty tree, SHA-1
  const std::string cmd = ostrel::Sprintf(
      "%s -C %s -c user.name=B -c user.email=b@example.com commit-tree -p main -m round-%d %s "
      "| xargs %s -C %s update-ref refs/heads/main",
      ostrel::testhelper::GitPath(), path, round, tree, ostrel::testhelper::GitPath(), path);
  if (std::system(cmd.c_str()) != 0) Fail("moving main");
}

// Seconds to clone url (bare) into a fresh directory below dir.
double Clone(const std::string& url, const std::string& target, const std::vector<std::string>& extra = {}) {
  std::filesystem::remove_all(target);
  std::vector<std::string> args = {"clone", "--bare", "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {url, target});
  const auto start = Clock::now();
  Git(args);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove_all(target);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  const auto hooked = bench::StartOstrel(
      {.extra_config = "[pack_objects_cache]\nenabled = true\n", .log_level = "warn"});
  const auto plain = bench::StartOstrel({.log_level = "warn"});
  const std::string hookedRepo = hooked->storage() + "/bench.git";
  const std::string plainRepo = plain->storage() + "/bench.git";
  // mib MiB of random blobs over commits of 16, repacked into one pack.
  const std::string fixture =
      bench::Fixture({"random-blobs-repacked", {{"mib", std::to_string(mib)}}}, [&](const std::string& p) {
        bench::CreateRandomBlobs(p, mib);
        Git({"-C", p, "repack", "-adq"});
      });
  bench::Place(fixture, hookedRepo);
  bench::Place(fixture, plainRepo);
  ostrel::testhelper::SmartHTTPBridge hookedBridge(hooked->address());
  ostrel::testhelper::SmartHTTPBridge plainBridge(plain->address());

  ostrel::testhelper::TempDir dir;
  const std::string target = dir.Join("clone.git");
  // Warm the page cache, the servers and the bridges.
  Clone(hookedBridge.URL() + "/bench.git", target);
  Clone(plainBridge.URL() + "/bench.git", target);
  Clone(plainRepo, target, {"--no-local"});
  std::printf("%d MiB of blobs, %d rounds\n", mib, rounds);

  std::vector<double> overGit, overServer;
  for (int round = 0; round < rounds; ++round) {
    MoveMain(hookedRepo, round);
    MoveMain(plainRepo, round);
    const double viaHook = Clone(hookedBridge.URL() + "/bench.git", target);
    const double viaServer = Clone(plainBridge.URL() + "/bench.git", target);
    const double viaGit = Clone(plainRepo, target, {"--no-local"});
    overGit.push_back(viaHook / viaGit);
    overServer.push_back(viaHook / viaServer);
    std::printf("round %d: hook %.3fs, server without hook %.3fs, plain git %.3fs: %.3f over git, %.3f over server\n",
                round + 1, viaHook, viaServer, viaGit, overGit.back(), overServer.back());
  }
  bench::PrintSummary("clone through the hook over plain git upload-pack", overGit);
  bench::PrintSummary("clone through the hook over the server without it", overServer);
  return 0;
}
