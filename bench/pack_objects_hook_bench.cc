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
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/format.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/ostrel.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pack_objects_hook_bench: %s\n", what.c_str());
  std::exit(1);
}

void Git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ostrel::testhelper::GitPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto out = ostrel::testhelper::Run(argv); !out) Fail(out.error().Message());
}

// A bare repository at path with mib MiB of random blobs, 1 MiB each, over
// commits of 16 blobs.
void CreateRepository(const std::string& path, int mib) {
  Git({"init", "-q", "--bare", "--initial-branch=main", path});
  FILE* importer = ::popen((ostrel::testhelper::GitPath() + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 rng(42);
  std::string blob(1 << 20, '\0');
  for (int i = 0, commit = 0; i < mib; ++commit) {
    std::fprintf(importer,
                 "commit refs/heads/main\nauthor A U Thor <author@example.com> %d +0100\n"
                 "committer C O Mitter <committer@example.com> %d +0100\ndata 7\ncommit\n",
                 1700000000 + commit, 1700000000 + commit);
    for (int j = 0; j < 16 && i < mib; ++j, ++i) {
      for (size_t k = 0; k < blob.size(); k += 8) {
        const uint64_t word = rng();
        std::memcpy(blob.data() + k, &word, 8);
      }
      std::fprintf(importer, "M 100644 inline blob-%05d\ndata %zu\n", i, blob.size());
      std::fwrite(blob.data(), 1, blob.size(), importer);
      std::fputc('\n', importer);
    }
    std::fputc('\n', importer);
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  Git({"-C", path, "repack", "-adq"});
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

  ostrel::testhelper::OstrelProcess hooked({.binary = OSTREL_BINARY,
                                            .bin_dir = OSTREL_BIN_DIR,
                                            .extra_config = "[pack_objects_cache]\nenabled = true\n",
                                            .log_level = "warn"});
  ostrel::testhelper::OstrelProcess plain({.binary = OSTREL_BINARY, .bin_dir = OSTREL_BIN_DIR, .log_level = "warn"});
  if (hooked.conn() == nullptr || plain.conn() == nullptr) Fail("the servers did not start");
  const std::string hookedRepo = hooked.storage() + "/bench.git";
  const std::string plainRepo = plain.storage() + "/bench.git";
  CreateRepository(hookedRepo, mib);
  std::filesystem::copy(hookedRepo, plainRepo, std::filesystem::copy_options::recursive);
  ostrel::testhelper::SmartHTTPBridge hookedBridge(hooked.address());
  ostrel::testhelper::SmartHTTPBridge plainBridge(plain.address());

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
  const ostrel::bench::Summary g = ostrel::bench::Summarize(overGit);
  const ostrel::bench::Summary s = ostrel::bench::Summarize(overServer);
  std::printf("clone through the hook over plain git upload-pack: median %.3f, range %.3f-%.3f\n", g.median, g.low,
              g.high);
  std::printf("clone through the hook over the server without it: median %.3f, range %.3f-%.3f\n", s.median, s.low,
              s.high);
  return 0;
}
