// ostrel-backup through a running server, against plain Git, in one run:
//
//   - `ostrel-backup create` of a repository of a few hundred MiB into a
//     directory sink, against `git bundle create <file> --all`;
//   - `ostrel-backup restore` of that backup into a missing repository,
//     against `git clone --mirror` of the bundle.
//
// The repository holds incompressible blobs, so that every way moves its
// size in bytes. The plain runs use the build the server runs. Each round
// measures the four once (what each leaves behind is removed untimed) and
// prints Git's time over the tool's (1.0: the tool is as fast as Git; the
// aim is at least 0.8); the end prints both ratios' median and range.
//
//   backup_tool_bench [MiB] [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/benchkit.h"
#include "bench/benchkit_ostrel.h"
#include "internal/base/format.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/program.h"
#include "repository.ostrel.h"

extern char** environ;

namespace bench = ostrel::bench;

namespace {

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void tool(const std::vector<std::string>& args, const std::string& input) {
  const auto r = ostrel::testhelper::RunProgram(OSTREL_BACKUP_BIN, {.args = args, .env = environment(), .in = input});
  if (r.status != 0) bench::Fail("ostrel-backup " + args[0] + ": " + r.out + r.err);
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  auto server = bench::StartOstrel();
  const std::string fixture = bench::Fixture({"random-blobs", {{"mib", std::to_string(mib)}}},
                                             [&](const std::string& p) { bench::CreateRandomBlobs(p, mib); });
  const std::string repo = server->storage() + "/bench.git";
  bench::Place(fixture, repo);
  const std::string git = ostrel::testhelper::GitBuildDir("prev") + "/bin/git";
  ostrel::testhelper::TempDir dir;
  const std::string sink = dir.Join("sink");
  const std::string bundle = dir.Join("plain.bundle");
  const std::string mirror = dir.Join("mirror.git");

  const std::string job = nlohmann::json{{"address", server->address()},
                                         {"storage_name", server->storageName()},
                                         {"relative_path", "bench.git"}}
                              .dump() +
                          "\n";
  // The restore target: a backup of its own, restored into its removed
  // repository each round.
  const std::string targetJob = nlohmann::json{{"address", server->address()},
                                               {"storage_name", server->storageName()},
                                               {"relative_path", "target.git"}}
                                    .dump() +
                                "\n";
  bench::Place(fixture, server->storage() + "/target.git");
  tool({"create", "-path", sink, "-id", "target"}, targetJob);

  auto removeTarget = [&] {
    ostrel::RemoveRepositoryRequest request;
    request.mutable_repository()->set_storage_name(server->storageName());
    request.mutable_repository()->set_relative_path("target.git");
    if (auto r = ostrel::RepositoryServiceClient(server->conn()).RemoveRepository(ostrel::Context(), request); !r) {
      bench::Fail(r.error().Message());
    }
  };
  int id = 0;
  auto create = [&] { tool({"create", "-path", sink, "-id", ostrel::Sprintf("round%d", id++)}, job); };
  auto plainBundle = [&] { bench::RunDirect({git, "-C", repo, "bundle", "create", bundle, "--all"}); };
  auto restore = [&] { tool({"restore", "-path", sink, "-id", "target"}, targetJob); };
  auto plainClone = [&] { bench::RunDirect({git, "clone", "-q", "--mirror", bundle, mirror}); };

  // Warm the page cache and the server.
  create();
  plainBundle();
  removeTarget();
  restore();
  plainClone();
  std::filesystem::remove_all(mirror);
  removeTarget();
  // Each round's backup is removed again: only the target's stays.
  auto removeRoundBackup = [&] {
    std::filesystem::remove_all(sink + "/default/bench.git");
    std::filesystem::remove_all(sink + "/manifests/default/bench.git");
  };
  removeRoundBackup();
  std::printf("%d MiB of blobs, bundle of %.1f MiB, %d rounds, git %s\n", mib,
              std::filesystem::file_size(bundle) / 1048576.0, rounds, bench::Line({git, "--version"}).c_str());

  std::vector<double> createRatios, restoreRatios;
  for (int round = 0; round < rounds; ++round) {
    bench::Times t;
    for (const auto& [run, tidy] : std::vector<std::pair<std::function<void()>, std::function<void()>>>{
             {create, removeRoundBackup},
             {plainBundle, nullptr},
             {restore, nullptr},
             {plainClone, [&] { std::filesystem::remove_all(mirror); }}}) {
      const auto start = bench::Clock::now();
      run();
      t.push_back(bench::Seconds(bench::Clock::now() - start));
      if (tidy) tidy();
    }
    removeTarget();
    createRatios.push_back(t[1] / t[0]);
    restoreRatios.push_back(t[3] / t[2]);
    std::printf("round %d: create %.3fs, git bundle create %.3fs: %.3f; restore %.3fs, git clone --mirror %.3fs: %.3f\n",
                round + 1, t[0], t[1], createRatios.back(), t[2], t[3], restoreRatios.back());
  }
  bench::PrintSummary("git bundle create over ostrel-backup create", createRatios);
  bench::PrintSummary("git clone --mirror over ostrel-backup restore", restoreRatios);
  return 0;
}
