// Optimising a repository of many packs, two ways, in the same run:
//
//   manager   OptimizeRepository of the housekeeping manager with a fixed
//             strategy (a full repack with cruft pack and bitmap, a
//             commit-graph chain replaced): statistics, stale-data and
//             worktree clean-up, then the two Git commands;
//   git       the same `git repack` (same flags and configuration) and
//             `git commit-graph write` run by hand.
//
// Each round optimises two fresh copies of the repository, one each way,
// alternating which goes first; the ratio is git time over manager time
// (1.0: as fast as by hand), reported per round and as median and range.
//
// The repository (50 packs of one fast-import each, 100,000 objects in
// all) is made once and kept in the data directory for later runs.
//
//   optimize_bench [objects (default 100000)] [packs (default 50)] [rounds (default 5)] [data directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/housekeeping/manager/manager.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

namespace hk = ostrel::housekeeping;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "optimize_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(const std::vector<std::string>& argv) {
  if (auto out = ostrel::testhelper::Run(argv); !out) Fail(out.error().Message());
}

// A bare repository at path with `packs` packs of objects/packs objects
// each, unless it is there.
void CreateRepository(const std::string& git, const std::string& path, int objects, int packs) {
  const std::string done = path + "/bench-complete";
  if (std::filesystem::exists(done)) return;
  std::filesystem::remove_all(path);
  const auto start = Clock::now();
  Run({git, "init", "-q", "--bare", "-b", "main", path});
  Run({git, "-C", path, "config", "gc.auto", "0"});
  const int files = std::max(1, objects / packs - 2);  // and a tree and a commit
  for (int i = 0; i < packs; ++i) {
    std::FILE* importer =
        ::popen((git + " -c fastimport.unpackLimit=0 -C " + path + " fast-import --quiet").c_str(), "w");
    if (importer == nullptr) Fail("cannot start fast-import");
    const std::string message = "commit " + std::to_string(i) + "\n";
    std::fprintf(importer, "commit refs/heads/%s\ncommitter Bench <bench@example.com> %d +0000\ndata %zu\n%s",
                 i == packs - 1 ? "main" : ("branch-" + std::to_string(i)).c_str(), 1500000000 + i, message.size(),
                 message.c_str());
    for (int f = 0; f < files; ++f) {
      const std::string content = "pack " + std::to_string(i) + " file " + std::to_string(f) + "\n";
      std::fprintf(importer, "M 100644 inline f%d\ndata %zu\n%s\n", f, content.size(), content.c_str());
    }
    if (::pclose(importer) != 0) Fail("fast-import failed");
  }
  std::FILE* f = std::fopen(done.c_str(), "w");
  if (f != nullptr) std::fclose(f);
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

// Full repack with cruft pack and bitmap; commit-graph chain replaced;
// nothing else.
class Fixed final : public hk::OptimizationStrategy {
 public:
  std::pair<bool, hk::config::RepackObjectsConfig> ShouldRepackObjects(const ostrel::Context&) const override {
    return {true, {.Strategy = hk::config::RepackObjectsStrategyFullWithCruft, .WriteBitmap = true}};
  }
  std::pair<bool, hk::PruneObjectsConfig> ShouldPruneObjects(const ostrel::Context&) const override {
    return {false, {}};
  }
  bool ShouldRepackReferences(const ostrel::Context&) const override { return false; }
  ostrel::Result<std::pair<bool, hk::config::WriteCommitGraphConfig>> ShouldWriteCommitGraph(
      const ostrel::Context&) const override {
    return std::pair{true, hk::config::WriteCommitGraphConfig{.ReplaceChain = true}};
  }
};

double ByHand(const std::string& git, const std::string& path) {
  const auto start = Clock::now();
  Run({git, "-C", path, "-c", "repack.useDeltaIslands=true", "-c", "repack.writeBitmaps=true", "-c",
       "pack.writeBitmapLookupTable=true", "-c", "pack.island=r(e)fs/heads", "-c", "pack.island=r(e)fs/tags", "-c",
       "pack.islandCore=e", "repack", "--cruft", "--pack-kept-objects", "-l", "-d"});
  Run({git, "-C", path, "commit-graph", "write", "--reachable", "--changed-paths", "--size-multiple=4",
       "--split=replace"});
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int packs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 4 ? argv[4] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string git = ostrel::testhelper::GitBuildDir("prev") + "/bin/git";
  const std::string templ = dataDir + "/optimize-" + std::to_string(objects) + "-" + std::to_string(packs) + ".git";
  CreateRepository(git, templ, objects, packs);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto commands = ostrel::gitcmdtest::NewCommandFactory(cfg, dataDir + "/factory");
  if (!commands) Fail(commands.error().Message());
  auto locator = std::shared_ptr<const ostrel::storages::Locator>(ostrel::config::NewLocator(cfg));
  auto catfile = ostrel::catfile::NewCache(cfg);
  ostrel::localrepo::Factory factory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), locator, *commands, catfile);
  auto tx = ostrel::transaction::NewManager(ostrel::log::Logger(), std::make_shared<ostrel::backchannel::Registry>(), cfg);
  auto manager = ostrel::manager::New({}, ostrel::log::Logger(), locator, tx);
  auto strategy = ostrel::manager::WithOptimizationStrategyConstructor(
      [](const ostrel::stats::RepositoryInfo&) { return std::make_shared<Fixed>(); });
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());

  std::printf("%d objects in %d packs, %d rounds, %s\n", objects, packs, rounds, git.c_str());
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string mine = storage + "/manager.git", theirs = storage + "/by-hand.git";
    std::filesystem::remove_all(mine);
    std::filesystem::remove_all(theirs);
    std::filesystem::copy(templ, mine, std::filesystem::copy_options::recursive);
    std::filesystem::copy(templ, theirs, std::filesystem::copy_options::recursive);
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("manager.git");
    auto repo = factory.Build(message);
    double m = 0, g = 0;
    auto viaManager = [&] {
      const auto start = Clock::now();
      if (ostrel::Error err = manager->OptimizeRepository(ctx, *repo, {strategy})) Fail(err.Message());
      m = Seconds(Clock::now() - start);
    };
    if (round % 2 == 0) {
      viaManager();
      g = ByHand(git, theirs);
    } else {
      g = ByHand(git, theirs);
      viaManager();
    }
    ratios.push_back(g / m);
    std::printf("round %d: manager %.3f s, by hand %.3f s, ratio %.3f\n", round + 1, m, g, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("by-hand/manager median %.3f (range %.3f-%.3f)\n", ratios[ratios.size() / 2], ratios.front(),
              ratios.back());
  catfile->Stop();
  cancel();
  return 0;
}
