// Measuring a repository with many loose objects and packs, two ways, in
// the same run:
//
//   stats     RepositoryInfoForRepository: every shard listed and every
//             entry's metadata read, objects/pack classified with its
//             headers, references, commit-graph and alternates;
//   git       `git count-objects -v` of the packed master build, run as a
//             process, its output read to the end (what it does: list the
//             shards, read each entry's metadata, open the packs' indexes).
//
// Each round runs each way once, alternating which goes first; the ratio
// is git time over stats time (1.0: as fast as Git, above: faster),
// reported per round and as median and range.
//
// The repository (100,000 loose blobs unpacked from a scratch pack, and 50
// packs of one push-sized fast-import each) is made once and kept in the
// fixture cache for later runs.
//
//   stats_bench [loose objects (default 100000)] [packs (default 50)] [rounds (default 9)] [fixture cache directory]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/git.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with `loose` loose objects and `packs` packs.
void CreateRepository(const std::string& path, int loose, int packs) {
  const std::string git = ostrel::testhelper::GitPath();
  const std::string scratch = path + ".scratch";
  std::filesystem::remove_all(scratch);
  bench::InitBare(path);
  bench::InitBare(scratch);

  // The loose objects: blobs packed in a scratch repository, unpacked here.
  std::string script;
  for (int i = 0; i < loose; ++i) {
    const std::string content = "loose object " + std::to_string(i) + "\n";
    script += "blob\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  bench::Must(ostrel::testhelper::FastImport(scratch, script));
  for (const auto& e : std::filesystem::directory_iterator(scratch + "/objects/pack")) {
    if (e.path().extension() != ".pack") continue;
    bench::Output({"/bin/sh", "-c", "exec \"$0\" -C \"$1\" unpack-objects -q < \"$2\"", git, path, e.path().string()});
  }

  // The packs: one commit each on its own branch, as pushes leave them
  // (fast-import would write so few objects loose without the limit).
  for (int i = 0; i < packs; ++i) {
    bench::Importer importer(path, "-c fastimport.unpackLimit=0");
    importer.Commit("refs/heads/branch-" + std::to_string(i), 1500000000 + i, "commit " + std::to_string(i) + "\n");
    importer.File("file", "packed " + std::to_string(i) + "\n");
  }
  std::filesystem::remove_all(scratch);
}

struct Count {
  uint64_t loose = 0;
  uint64_t packs = 0;
};

Count Stats(const ostrel::Context& ctx, ostrel::localrepo::Repo& repo) {
  auto info = bench::Must(ostrel::stats::RepositoryInfoForRepository(ctx, repo));
  return {info.LooseObjects.Count, info.Packfiles.Count};
}

Count Git(const std::string& git, const std::string& path) {
  std::string text;
  bench::RunDirect({git, "--git-dir", path, "count-objects", "-v"}, 0, [&](std::string_view out) { text += out; });
  Count c;
  c.loose = std::strtoull(text.c_str() + text.find("count: ") + 7, nullptr, 10);
  c.packs = std::strtoull(text.c_str() + text.find("packs: ") + 7, nullptr, 10);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int loose = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int packs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;

  bench::Storage storage;
  const std::string relative = "stats-" + std::to_string(loose) + "-" + std::to_string(packs) + ".git";
  const std::string path = storage.Place(
      bench::Fixture({"stats", {{"loose", std::to_string(loose)}, {"packs", std::to_string(packs)}}},
                     [&](const std::string& p) { CreateRepository(p, loose, packs); }, argc > 4 ? argv[4] : ""),
      relative);
  const std::string git = ostrel::testhelper::GitPath();

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage.path()}};
  // Statistics run no Git: no command factory, no object reader.
  ostrel::localrepo::Factory factory =
      ostrel::localrepo::NewFactory(ostrel::log::Logger(), ostrel::config::NewLocator(cfg), nullptr, nullptr);
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path(relative);
  const ostrel::Context ctx;

  std::printf("%d loose objects, %d packs, %d rounds, %s\n", loose, packs, rounds, git.c_str());
  Stats(ctx, *factory.Build(message));  // warm the page cache
  Git(git, path);

  // A new handle each round, as every optimisation builds one.
  auto repo = factory.Build(message);
  Count s, g;
  std::vector<double> ratios;
  bench::RunRounds(
      rounds, {[&] { s = Stats(ctx, *repo); }, [&] { g = Git(git, path); }}, bench::Order::kRotating,
      [&](int round, const bench::Times& t) {
        if (s.loose != g.loose || s.packs != g.packs) bench::Fail("statistics and git count-objects disagree");
        ratios.push_back(t[1] / t[0]);
        std::printf("round %d: %llu loose, %llu packs; stats %.4f s, git %.4f s, ratio %.3f\n", round + 1,
                    static_cast<unsigned long long>(s.loose), static_cast<unsigned long long>(s.packs), t[0], t[1],
                    ratios.back());
        repo = factory.Build(message);
      });
  const bench::Summary r = bench::Summarize(ratios);
  std::printf("git/stats median %.3f (range %.3f-%.3f)\n", r.median, r.low, r.high);
  return 0;
}
