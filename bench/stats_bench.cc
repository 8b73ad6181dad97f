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
// data directory for later runs.
//
//   stats_bench [loose objects (default 100000)] [packs (default 50)] [rounds (default 9)] [data directory]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/stats/stats.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "stats_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(const std::vector<std::string>& argv) {
  if (auto out = ostrel::testhelper::Run(argv); !out) Fail(out.error().Message());
}

// A bare repository at path with `loose` loose objects and `packs` packs,
// unless it is there.
void CreateRepository(const std::string& git, const std::string& path, const std::string& scratch, int loose,
                      int packs) {
  const std::string done = path + "/bench-complete";
  if (std::filesystem::exists(done)) return;
  std::filesystem::remove_all(path);
  std::filesystem::remove_all(scratch);
  const auto start = Clock::now();
  Run({git, "init", "-q", "--bare", "-b", "main", path});
  Run({git, "init", "-q", "--bare", "-b", "main", scratch});

  // The loose objects: blobs packed in a scratch repository, unpacked here.
  std::string script;
  for (int i = 0; i < loose; ++i) {
    const std::string content = "loose object " + std::to_string(i) + "\n";
    script += "blob\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  if (ostrel::Error err = ostrel::testhelper::FastImport(scratch, script)) Fail(err.Message());
  for (const auto& e : std::filesystem::directory_iterator(scratch + "/objects/pack")) {
    if (e.path().extension() != ".pack") continue;
    Run({"/bin/sh", "-c", "exec \"$0\" -C \"$1\" unpack-objects -q < \"$2\"", git, path, e.path().string()});
  }

  // The packs: one commit each on its own branch, as pushes leave them
  // (fast-import would write so few objects loose without the limit).
  for (int i = 0; i < packs; ++i) {
    const std::string content = "packed " + std::to_string(i) + "\n";
    const std::string message = "commit " + std::to_string(i) + "\n";
    std::FILE* importer = ::popen((git + " -c fastimport.unpackLimit=0 -C " + path + " fast-import --quiet").c_str(), "w");
    if (importer == nullptr) Fail("cannot start fast-import");
    std::fprintf(importer, "commit refs/heads/branch-%d\ncommitter Bench <bench@example.com> %d +0000\ndata %zu\n%s", i,
                 1500000000 + i, message.size(), message.c_str());
    std::fprintf(importer, "M 100644 inline file\ndata %zu\n%s\n", content.size(), content.c_str());
    if (::pclose(importer) != 0) Fail("fast-import failed");
  }
  std::filesystem::remove_all(scratch);
  std::FILE* f = std::fopen(done.c_str(), "w");
  if (f != nullptr) std::fclose(f);
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

struct Count {
  double seconds = 0;
  uint64_t loose = 0;
  uint64_t packs = 0;
};

Count Stats(const ostrel::Context& ctx, ostrel::localrepo::Repo& repo) {
  const auto start = Clock::now();
  auto info = ostrel::stats::RepositoryInfoForRepository(ctx, repo);
  if (!info) Fail(info.error().Message());
  return {Seconds(Clock::now() - start), info->LooseObjects.Count, info->Packfiles.Count};
}

Count Git(const std::string& git, const std::string& path) {
  std::vector<std::string> args = {git, "--git-dir", path, "count-objects", "-v"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const auto start = Clock::now();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  if (::posix_spawn(&pid, git.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("git count-objects failed");
  Count c;
  c.seconds = Seconds(Clock::now() - start);
  c.loose = std::strtoull(text.c_str() + text.find("count: ") + 7, nullptr, 10);
  c.packs = std::strtoull(text.c_str() + text.find("packs: ") + 7, nullptr, 10);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int loose = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int packs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 4 ? argv[4] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string relative = "stats-" + std::to_string(loose) + "-" + std::to_string(packs) + ".git";
  const std::string path = storage + "/" + relative;
  const std::string git = ostrel::testhelper::GitPath();
  CreateRepository(git, path, dataDir + "/scratch.git", loose, packs);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  // Statistics run no Git: no command factory, no object reader.
  ostrel::localrepo::Factory factory =
      ostrel::localrepo::NewFactory(ostrel::log::Logger(), ostrel::config::NewLocator(cfg), nullptr, nullptr);
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path(relative);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());

  std::printf("%d loose objects, %d packs, %d rounds, %s\n", loose, packs, rounds, git.c_str());
  Stats(ctx, *factory.Build(message));  // warm the page cache
  Git(git, path);

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // A new handle each round, as every optimisation builds one.
    auto repo = factory.Build(message);
    Count s, g;
    if (round % 2 == 0) {
      s = Stats(ctx, *repo);
      g = Git(git, path);
    } else {
      g = Git(git, path);
      s = Stats(ctx, *repo);
    }
    if (s.loose != g.loose || s.packs != g.packs) Fail("statistics and git count-objects disagree");
    ratios.push_back(g.seconds / s.seconds);
    std::printf("round %d: %llu loose, %llu packs; stats %.4f s, git %.4f s, ratio %.3f\n", round + 1,
                static_cast<unsigned long long>(s.loose), static_cast<unsigned long long>(s.packs), s.seconds,
                g.seconds, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("git/stats median %.3f (range %.3f-%.3f)\n", ratios[ratios.size() / 2], ratios.front(), ratios.back());
  cancel();
  return 0;
}
