// Writing the snapshot of a repository of about 500 MiB (packs of random,
// incompressible blobs and 20,000 loose objects) with CreateSnapshot against
// `tar -cf -` of the same files, measured in the same run. Both streams go
// into a pipe that is read to its end in this process, so neither side can
// skip the data (GNU tar reads nothing when it writes to /dev/null). Each
// round measures both once and prints tar's time over the snapshot's (the
// snapshot's speed relative to tar's: aim at least 0.8); the end prints the
// median and range.
//
//   snapshot_bench [MiB] [loose objects] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchkit.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/git.h"

namespace {

namespace bench = ostrel::bench;
using bench::Fail;

// A bare repository at path: mib MiB of random blobs of 1 MiB in packs of
// at most 128 MiB, one commit holding them, and `loose` small loose blobs.
void CreateRepository(const std::string& path, int mib, int loose) {
  const std::string git = ostrel::testhelper::GitPath();
  bench::InitBare(path);
  {
    bench::Importer importer(path, "", "--max-pack-size=128m");
    std::mt19937_64 rng(42);
    std::string blob(1 << 20, '\0');
    importer.Commit("refs/heads/main", 1700000000);
    char name[32];
    for (int i = 0; i < mib; ++i) {
      bench::FillRandom(rng, blob);
      std::snprintf(name, sizeof name, "blob-%05d", i);
      importer.File(name, blob);
    }
    std::fputc('\n', importer.stream());
  }
  const std::string dir = path + ".loose";
  bench::Output({"/bin/sh", "-ec",
                 "mkdir '" + dir + "' && cd '" + dir + "' && i=0; while [ $i -lt " + std::to_string(loose) +
                     " ]; do echo \"loose object $i\" > $i; i=$((i+1)); done; ls | '" + git + "' --git-dir='" + path +
                     "' hash-object -w --stdin-paths > /dev/null; cd .. && rm -rf '" + dir + "' && '" + git + "' -C '" +
                     path + "' pack-refs --all"});
}

// Reads fd to its end; the bytes read.
size_t Drain(int fd) {
  std::vector<char> buf(128 * 1024);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (n < 0) Fail("read");
    total += static_cast<size_t>(n);
  }
  return total;
}

// `tar -cf -` of the members, below path, into a pipe drained here.
size_t RunTar(const std::string& path, const std::vector<std::string>& members) {
  std::vector<std::string> args = {"/bin/tar", "-C", path, "-cf", "-"};
  args.insert(args.end(), members.begin(), members.end());
  return bench::RunDirect(args);
}

// CreateSnapshot into a pipe drained here.
size_t RunSnapshot(const ostrel::Context& ctx, ostrel::localrepo::Repo& repo) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  size_t total = 0;
  std::thread reader([&] { total = Drain(out[0]); });
  ostrel::Error err;
  {
    ostrel::FdWriter w(out[1]);
    err = repo.CreateSnapshot(ctx, w);
  }
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  if (err) Fail(err.Message());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 500;
  const int loose = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;

  bench::Storage storage;
  const std::string path =
      storage.Place(bench::Fixture({"random-packs-loose", {{"mib", std::to_string(mib)}, {"loose", std::to_string(loose)}}},
                                   [&](const std::string& p) { CreateRepository(p, mib, loose); }));

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage.path()}};
  std::shared_ptr<const ostrel::storages::Locator> locator = ostrel::config::NewLocator(cfg);
  auto factory = bench::Must(
      ostrel::gitcmdtest::NewCommandFactory(cfg, storage.dir().Mkdir("factory"), {ostrel::gitcmd::WithLocator(locator)}));
  auto cache = ostrel::catfile::NewCache(cfg);
  ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("bench.git");
  auto repo = ostrel::localrepo::New(ostrel::log::Logger(), locator, factory, cache,
                                     ostrel::storages::RepositoryMessage(msg));
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());

  // The files the snapshot holds.
  const std::vector<std::string> members = {"HEAD", "packed-refs", "config", "refs", "objects"};
  // Warm the page cache.
  const size_t size = RunSnapshot(ctx, *repo);
  const size_t tarSize = RunTar(path, members);
  std::printf("%d MiB of packs, %d loose objects; snapshot %.1f MiB, tar %.1f MiB; %d rounds\n", mib, loose,
              size / 1048576.0, tarSize / 1048576.0, rounds);

  std::vector<double> ratios;
  bench::RunRounds(rounds, {[&] { RunSnapshot(ctx, *repo); }, [&] { RunTar(path, members); }}, bench::Order::kListed,
                   [&](int round, const bench::Times& t) {
                     ratios.push_back(t[1] / t[0]);
                     std::printf("round %d: CreateSnapshot %.3fs, tar -cf - %.3fs: %.3f of tar's speed\n", round + 1,
                                 t[0], t[1], ratios.back());
                   });
  bench::PrintSummary("CreateSnapshot speed over tar -cf -", ratios);
  cache->Stop();
  cancel();
  return 0;
}
