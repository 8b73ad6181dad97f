// FetchInternal of a repository of a few hundred MiB from another server
// through the SSH transport program ostrel-ssh (the pack travels over the
// sidechannel the other server's SSH service opens back) against `git fetch`
// of the same repository over file://, which runs Git's own upload-pack,
// with the same Git build on both sides, measured in the same run.
//
// The other server is a running server of the server factory with every
// service registered, on a Unix socket. Rounds alternate which fetch goes
// first; each starts from an empty repository. Each round prints plain
// Git's time over FetchInternal's (1.0: the transport costs nothing beyond
// Git; the aim is at least 0.9); the end prints the median and range.
//
//   fetch_internal_bench [MiB] [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/base/os.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/git.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path whose commits add files of incompressible
// bytes, about mib MiB in all, in one pack.
void CreateRepository(const std::string& path, int mib) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    std::mt19937_64 random(42);
    std::string content(1 << 20, '\0');
    char name[32];
    for (int c = 0; c < mib; ++c) {
      bench::FillRandom(random, content);
      std::fprintf(importer.stream(),
                   "commit refs/heads/main\ncommitter C O Mitter <committer@example.com> %d +0100\ndata 11\n"
                   "commit %04d\n",
                   1700000000 + c, c);
      std::snprintf(name, sizeof name, "data/file%04d.bin", c);
      importer.File(name, content);
    }
  }
  bench::Output({ostrel::testhelper::GitPath(), "-C", path, "repack", "-a", "-d", "-b", "-q"});
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  bench::Storage storage;
  const std::string source = storage.path(), target = storage.dir().Mkdir("target");
  bench::Place(bench::Fixture({"random-files-bitmap", {{"mib", std::to_string(mib)}}},
                              [&](const std::string& p) { CreateRepository(p, mib); }),
               source + "/bench.git");
  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", source}, {"other", target}};
  cfg.runtime_dir = storage.dir().Mkdir("run");
  bench::Must(ostrel::testhelper::UnpackGitBuilds(cfg.runtime_dir));
  if (::symlink(OSTREL_SSH_BIN, cfg.BinaryPath("ostrel-ssh").c_str()) != 0) bench::Fail("cannot link ostrel-ssh");
  bench::ServerOptions external;
  external.kind = bench::ServerOptions::Kind::kExternal;
  bench::InProcessServer server(cfg, external);
  const std::string git = server.Git();
  const std::string objects =
      ostrel::testhelper::Run({git, "-C", source + "/bench.git", "count-objects", "-vH"}).value_or("?");

  const ostrel::Repository sourceRepo = server.Repository("bench.git", "default");
  const ostrel::Repository targetRepo = server.Repository("bench.git", "other");
  // A call whose storage information names the server of the source.
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  ostrel::Context call = ostrel::storages::InjectOstrelServers(ctx, "default", server.address(), "");
  call = ostrel::storages::ContextWithVerifiedToken(ostrel::metadata::OutgoingToIncoming(call));

  const std::string plainTarget = storage.dir().path() + "/plain.git";
  auto fresh = [&](const std::string& path) {
    bench::Must(ostrel::os::RemoveAll(path));
    bench::Output({git, "init", "-q", "--bare", path});
  };
  auto internal = [&] {
    ostrel::localrepo::FetchOpts opts;
    opts.DisableTransactions = true;
    if (ostrel::Error err = server.repositories().Build(targetRepo)->FetchInternal(
            call, sourceRepo, {"+refs/heads/*:refs/heads/*"}, opts)) {
      bench::Fail("FetchInternal: " + err.Message());
    }
  };
  auto plain = [&] {
    bench::Output({git, "-C", plainTarget, "fetch", "--quiet", "--no-write-fetch-head", "file://" + source + "/bench.git",
                   "+refs/heads/*:refs/heads/*"});
  };
  // Each fetch starts from an empty repository.
  auto freshTargets = [&] {
    fresh(target + "/bench.git");
    fresh(plainTarget);
  };

  // Warm the page cache and the server, and check that both fetches got
  // the whole history.
  freshTargets();
  internal();
  plain();
  auto head = [&](const std::string& path) {
    return ostrel::testhelper::Run({git, "-C", path, "rev-parse", "refs/heads/main"}).value_or("?");
  };
  if (head(target + "/bench.git") != head(source + "/bench.git") || head(plainTarget) != head(source + "/bench.git")) {
    bench::Fail("a fetch missed the source's main");
  }
  bench::Output({git, "-C", target + "/bench.git", "fsck", "--no-progress", "--connectivity-only"});
  std::printf("%d MiB, git %s, %d rounds\n%s", mib, server.GitVersion().c_str(), rounds, objects.c_str());

  std::vector<double> ratios;
  freshTargets();
  bench::RunRounds(
      rounds, {internal, plain}, bench::Order::kRotating,
      [&](int round, const bench::Times& t) {
        ratios.push_back(t[1] / t[0]);
        std::printf("round %d: FetchInternal %.3fs, git fetch file:// %.3fs: %.3f\n", round + 1, t[0], t[1],
                    ratios.back());
      },
      freshTargets);
  bench::PrintSummary("plain git's time over FetchInternal's", ratios);
  cancel();
  return 0;
}
