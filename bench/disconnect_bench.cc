// Disconnecting a member from an object pool, two ways, in the same run:
//
//   disconnect  objectpool::Disconnect: walk and sort the pool's object
//               files, hard-link each into the member, move the alternates
//               file aside and check with `git rev-list --objects --all
//               --quiet` that the member is whole;
//   by hand     `cp -al` of the same files (all of the pool's "objects"
//               but "info") and the same rev-list.
//
// The pool holds `objects` objects: 30 packs (fast-import) and 20,000
// loose objects (unpacked). Each round disconnects two fresh members that
// name every reference of the pool and hold no object, alternating which
// goes first; the ratio is by-hand time over Disconnect time (1.0: as fast
// as by hand), reported per round and as median and range.
//
// The pool is made once and kept in the data directory for later runs.
//
//   disconnect_bench [objects (default 200000)] [rounds (default 5)] [data directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/objectpool/objectpool.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPacks = 30;
constexpr int kLoose = 20000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "disconnect_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Run(const std::vector<std::string>& argv) {
  auto out = ostrel::testhelper::Run(argv);
  if (!out) Fail(out.error().Message());
  return *out;
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) Fail("failed: " + command);
}

// One commit of `files` new files on branch, by fast-import into path.
void Import(const std::string& git, const std::string& path, const std::string& branch, int files, int seed) {
  std::FILE* importer =
      ::popen((git + " -c fastimport.unpackLimit=0 -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  const std::string message = "commit " + std::to_string(seed) + "\n";
  std::fprintf(importer, "commit refs/heads/%s\ncommitter Bench <bench@example.com> %d +0000\ndata %zu\n%s",
               branch.c_str(), 1500000000 + seed, message.size(), message.c_str());
  for (int f = 0; f < files; ++f) {
    const std::string content = "commit " + std::to_string(seed) + " file " + std::to_string(f) + "\n";
    std::fprintf(importer, "M 100644 inline f%d\ndata %zu\n%s\n", f, content.size(), content.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
}

// The pool at path, unless it is there: kPacks packs and kLoose loose
// objects, objects in all (each commit adds a tree and a commit).
void CreatePool(const std::string& git, const std::string& path, const std::string& scratch, int objects) {
  const std::string done = path + "/bench-complete";
  if (fs::exists(done)) return;
  fs::remove_all(path);
  const auto start = Clock::now();
  Run({git, "init", "-q", "--bare", "-b", "main", path});
  Run({git, "-C", path, "config", "gc.auto", "0"});
  const int packed = objects - kLoose;
  for (int i = 0; i < kPacks; ++i) Import(git, path, "pack-" + std::to_string(i), packed / kPacks - 2, i);

  // The loose objects: a commit imported elsewhere, unpacked into the pool.
  fs::remove_all(scratch);
  Run({git, "init", "-q", "--bare", scratch});
  Import(git, scratch, "loose", kLoose - 2, kPacks);
  for (const auto& e : fs::directory_iterator(scratch + "/objects/pack")) {
    if (e.path().extension() == ".pack") {
      Shell(git + " -C " + path + " unpack-objects -q < " + e.path().string());
    }
  }
  const std::string tip = Run({git, "-C", scratch, "rev-parse", "loose"});
  Run({git, "-C", path, "update-ref", "refs/heads/loose", tip.substr(0, tip.find('\n'))});
  fs::remove_all(scratch);
  std::ofstream(done) << "";
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

// A member at path that names every reference of the pool and holds no
// object; with alternates when linked.
void CreateMember(const std::string& git, const std::string& pool, const std::string& path, bool linked) {
  fs::remove_all(path);
  Run({git, "init", "-q", "--bare", path});
  std::ofstream(path + "/packed-refs") << Run({git, "-C", pool, "for-each-ref", "--format=%(objectname) %(refname)"});
  if (linked) std::ofstream(path + "/objects/info/alternates") << fs::relative(pool + "/objects", path + "/objects").string();
}

double ByHand(const std::string& git, const std::string& pool, const std::string& member) {
  const auto start = Clock::now();
  std::string cp = "cp -al";
  for (const auto& e : fs::directory_iterator(pool + "/objects")) {
    if (e.path().filename() != "info") cp += " " + e.path().string();
  }
  Shell(cp + " " + member + "/objects/");
  Run({git, "-C", member, "rev-list", "--objects", "--all", "--quiet"});
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 3 ? argv[3] : tmp.path();
  const std::string storage = dataDir + "/storage";
  fs::create_directories(storage);
  const std::string git = ostrel::testhelper::GitBuildDir("prev") + "/bin/git";
  const std::string pool = storage + "/@pools/ab/cd/abcd" + std::string(60, 'e') + ".git";
  fs::create_directories(fs::path(pool).parent_path());
  CreatePool(git, pool, dataDir + "/scratch.git", objects);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto commands = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!commands) Fail(commands.error().Message());
  auto locator = std::shared_ptr<const ostrel::storages::Locator>(ostrel::config::NewLocator(cfg));
  auto catfile = ostrel::catfile::NewCache(cfg);
  ostrel::localrepo::Factory factory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), locator, *commands, catfile);
  auto tx = ostrel::transaction::NewManager(ostrel::log::Logger(), std::make_shared<ostrel::backchannel::Registry>(), cfg);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());

  std::printf("%d objects (%d packs, %d loose), %d rounds, %s\n", objects, kPacks, kLoose, rounds, git.c_str());
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string mine = storage + "/disconnect.git", theirs = storage + "/by-hand.git";
    CreateMember(git, pool, mine, true);
    CreateMember(git, pool, theirs, false);
    ::ostrel::Repository message;
    message.set_storage_name("default");
    message.set_relative_path("disconnect.git");
    auto repo = factory.Build(message);
    double d = 0, g = 0;
    auto viaDisconnect = [&] {
      ostrel::storages::noopFS root(storage);
      const auto start = Clock::now();
      if (ostrel::Error err = ostrel::objectpool::Disconnect(ctx, root, *repo, ostrel::log::Logger(), *tx)) {
        Fail(err.Message());
      }
      d = Seconds(Clock::now() - start);
    };
    if (round % 2 == 0) {
      viaDisconnect();
      g = ByHand(git, pool, theirs);
    } else {
      g = ByHand(git, pool, theirs);
      viaDisconnect();
    }
    ratios.push_back(g / d);
    std::printf("round %d: disconnect %.3f s, by hand %.3f s, ratio %.3f\n", round + 1, d, g, ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("by-hand/disconnect median %.3f (range %.3f-%.3f)\n", s.median, s.low, s.high);
  catfile->Stop();
  cancel();
  return 0;
}
