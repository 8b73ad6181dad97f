// Listing every object of a large repository, two ways, in the same run:
//
//   stage     the object info stage CatfileInfoAllObjects, through the
//             command factory, each result taken as a consumer would
//             (ID, type and size);
//   direct    the same Git build run directly, `git cat-file --batch-check
//             --batch-all-objects --buffer --unordered` (the stage's flags),
//             its output read to the end with a plain read loop.
//
// Both are measured without "--use-mailmap" (the stage with the flag
// mailmap_options off), and again with it on both sides, which makes Git
// read every commit and tag. Each round runs each way once, alternating;
// the ratio is direct time over stage time (1.0: the stage costs nothing
// over Git), reported per round and as median and range.
//
// The repository is made once with `git fast-import` (a long history of
// small commits, each changing one file three directories deep, so each
// brings a blob, three trees and the commit) and kept in the fixture cache
// for later runs.
//
//   gitpipe_bench [commits (default 60000)] [rounds (default 7)] [fixture cache directory]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/grpc/metadata/metadata.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with `commits` commits.
void CreateRepository(const std::string& path, int commits) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    for (int i = 0; i < commits; ++i) {
      const std::string file = "d" + std::to_string(i % 17) + "/e" + std::to_string(i / 17 % 13) + "/f" +
                               std::to_string(i / 221 % 7) + ".txt";
      importer.Commit("refs/heads/main", 1500000000 + i, "change " + std::to_string(i) + " to " + file + "\n");
      importer.File(file, "version " + std::to_string(i) + " of " + file + "\n" + std::string(i % 97, '.') + "\n");
    }
  }
}

// The objects the stage lists, each taken as a consumer would.
size_t Stage(const ostrel::Context& ctx, ostrel::gitcmd::RepositoryExecutor& repo) {
  size_t objects = 0;
  int64_t bytes = 0;
  auto it = ostrel::gitpipe::CatfileInfoAllObjects(ctx, repo);
  while (it->Next()) {
    const ostrel::gitpipe::CatfileInfoResult& r = it->Result();
    bytes += r.ObjectSize() + static_cast<int64_t>(r.ObjectInfo.Oid.String().size() + r.ObjectType().size());
    ++objects;
  }
  bench::Must(it->Err());
  if (bytes == 0) bench::Fail("no objects");
  return objects;
}

// The objects Git lists: the lines of its output.
size_t Direct(const std::string& git, const std::string& path, bool mailmap) {
  std::vector<std::string> args = {git, "--git-dir", path, "cat-file"};
  if (mailmap) args.push_back("--use-mailmap");
  for (const char* flag : {"--batch-check", "--batch-all-objects", "--buffer", "--unordered"}) args.push_back(flag);
  size_t objects = 0;
  bench::RunDirect(args, 0, [&](std::string_view out) { objects += std::count(out.begin(), out.end(), '\n'); });
  return objects;
}

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 60000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  bench::Storage storage;
  const std::string relative = "gitpipe-" + std::to_string(commits) + ".git";
  const std::string path =
      storage.Place(bench::Fixture({"gitpipe", {{"commits", std::to_string(commits)}}},
                                   [&](const std::string& p) { CreateRepository(p, commits); }, argc > 3 ? argv[3] : ""),
                    relative);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage.path()}};
  auto factory = bench::Must(ostrel::gitcmdtest::NewCommandFactory(cfg, storage.dir().Mkdir("factory")));
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the stage runs, for the direct way as well.
  const std::string git = factory->GetExecutionEnvironment(ctx).BinaryPath;

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path(relative);
  ostrel::gitcmdtest::Repository repo(factory, message, path);
  const ostrel::Context noMailmap = ostrel::metadata::NewIncomingContext(
      ctx, ostrel::metadata::MD::Pairs({"ostrel-feature-mailmap-options", "false"}));

  auto version = factory->GitVersion(ctx);
  std::printf("%d commits, %d rounds, git %s (%s)\n", commits, rounds, version ? version->c_str() : "?", git.c_str());
  Stage(noMailmap, repo);  // warm the page cache
  Direct(git, path, false);

  for (const bool mailmap : {false, true}) {
    std::vector<double> ratios;
    size_t objects = 0, stage = 0, direct = 0;
    bench::RunRounds(
        rounds, {[&] { stage = Stage(mailmap ? ctx : noMailmap, repo); }, [&] { direct = Direct(git, path, mailmap); }},
        bench::Order::kRotating, [&](int round, const bench::Times& t) {
          if (stage != direct) bench::Fail("the stage and Git listed different numbers of objects");
          objects = stage;
          ratios.push_back(t[1] / t[0]);
          std::printf("%s round %d: %zu objects, stage %.3f s, direct %.3f s, ratio %.3f\n",
                      mailmap ? "mailmap" : "plain", round + 1, objects, t[0], t[1], ratios.back());
        });
    const bench::Summary s = bench::Summarize(ratios);
    std::printf("%s: %zu objects, direct/stage median %.3f (range %.3f-%.3f)\n", mailmap ? "with --use-mailmap" : "plain",
                objects, s.median, s.low, s.high);
  }
  cancel();
  return 0;
}
