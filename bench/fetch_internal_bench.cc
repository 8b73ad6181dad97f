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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "corvik/correlation/correlation.h"
#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/servers.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fetch_internal_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(const std::vector<std::string>& argv) {
  if (auto out = ostrel::testhelper::Run(argv); !out) Fail(out.error().Message());
}

// A bare repository at path whose commits add files of incompressible
// bytes, about mib MiB in all, in one pack.
void CreateRepository(const std::string& git, const std::string& path, int mib) {
  Run({git, "init", "-q", "--bare", "--initial-branch=main", path});
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 random(42);
  const size_t fileSize = 1 << 20;
  std::string content(fileSize, '\0');
  for (int c = 0; c < mib; ++c) {
    for (size_t i = 0; i < fileSize; i += 8) {
      const uint64_t r = random();
      std::memcpy(content.data() + i, &r, 8);
    }
    std::fprintf(importer,
                 "commit refs/heads/main\ncommitter C O Mitter <committer@example.com> %d +0100\ndata 11\n"
                 "commit %04d\nM 100644 inline data/file%04d.bin\ndata %zu\n",
                 1700000000 + c, c, c, content.size());
    std::fwrite(content.data(), 1, content.size(), importer);
    std::fputc('\n', importer);
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  Run({git, "-C", path, "repack", "-a", "-d", "-b", "-q"});
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir dir;
  const std::string source = dir.Mkdir("source"), target = dir.Mkdir("target");
  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", source}, {"other", target}};
  cfg.runtime_dir = dir.Mkdir("run");
  if (ostrel::Error err = ostrel::testhelper::UnpackGitBuilds(cfg.runtime_dir)) Fail(err.Message());
  if (::symlink(OSTREL_SSH_BIN, cfg.BinaryPath("ostrel-ssh").c_str()) != 0) Fail("cannot link ostrel-ssh");
  std::shared_ptr<const ostrel::storages::Locator> locator = ostrel::config::NewLocator(cfg);
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"),
                                                       {ostrel::gitcmd::WithLocator(locator)});
  if (!factory) Fail(factory.error().Message());
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);
  CreateRepository(git, source + "/bench.git", mib);
  const std::string objects =
      ostrel::testhelper::Run({git, "-C", source + "/bench.git", "count-objects", "-vH"}).value_or("?");

  auto cache = ostrel::catfile::NewCache(cfg);
  auto backchannels = std::make_shared<ostrel::backchannel::Registry>();
  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = locator;
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.BackchannelRegistry = backchannels;
  auto repos = ostrel::localrepo::NewFactory(ostrel::log::Logger(), locator, *factory, cache);
  deps.LocalRepositoryFactory = repos;
  auto servers = ostrel::server::NewOstrelServerFactory(cfg, ostrel::log::Logger(), backchannels, nullptr, {}, {},
                                                        nullptr, nullptr);
  auto server = servers->CreateExternal(false);
  if (!server) Fail(server.error().Message());
  ostrel::service::setup::RegisterAll(**server, deps);
  const std::string socket = dir.path() + "/ostrel.sock";
  auto listener = ostrel::net::Listen("unix", socket);
  if (!listener) Fail(listener.error().Message());
  auto served = std::async(std::launch::async, [s = *server, l = std::move(*listener)]() mutable {
    return s->Serve(std::move(l));
  });

  ::ostrel::Repository sourceRepo, targetRepo;
  sourceRepo.set_storage_name("default");
  sourceRepo.set_relative_path("bench.git");
  targetRepo.set_storage_name("other");
  targetRepo.set_relative_path("bench.git");
  // A call whose storage information names the server of the source.
  ostrel::Context call = ostrel::storages::InjectOstrelServers(ctx, "default", "unix:" + socket, "");
  call = ostrel::storages::ContextWithVerifiedToken(ostrel::metadata::OutgoingToIncoming(call));

  const std::string plainTarget = dir.path() + "/plain.git";
  auto fresh = [&](const std::string& path) {
    if (ostrel::Error err = ostrel::os::RemoveAll(path)) Fail(err.Message());
    Run({git, "init", "-q", "--bare", path});
  };
  auto internal = [&] {
    fresh(target + "/bench.git");
    const auto start = Clock::now();
    ostrel::localrepo::FetchOpts opts;
    opts.DisableTransactions = true;
    if (ostrel::Error err = repos.Build(targetRepo)->FetchInternal(call, sourceRepo, {"+refs/heads/*:refs/heads/*"},
                                                                   opts)) {
      Fail("FetchInternal: " + err.Message());
    }
    return Seconds(Clock::now() - start);
  };
  auto plain = [&] {
    fresh(plainTarget);
    const auto start = Clock::now();
    Run({git, "-C", plainTarget, "fetch", "--quiet", "--no-write-fetch-head", "file://" + source + "/bench.git",
         "+refs/heads/*:refs/heads/*"});
    return Seconds(Clock::now() - start);
  };

  // Warm the page cache and the server, and check that both fetches got
  // the whole history.
  internal();
  plain();
  auto head = [&](const std::string& path) {
    return ostrel::testhelper::Run({git, "-C", path, "rev-parse", "refs/heads/main"}).value_or("?");
  };
  if (head(target + "/bench.git") != head(source + "/bench.git") || head(plainTarget) != head(source + "/bench.git")) {
    Fail("a fetch missed the source's main");
  }
  Run({git, "-C", target + "/bench.git", "fsck", "--no-progress", "--connectivity-only"});
  std::printf("%d MiB, git %s, %d rounds\n%s", mib, version ? version->c_str() : "?", rounds, objects.c_str());

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double internalTime, gitTime;
    if (round % 2 == 0) {
      internalTime = internal();
      gitTime = plain();
    } else {
      gitTime = plain();
      internalTime = internal();
    }
    ratios.push_back(gitTime / internalTime);
    std::printf("round %d: FetchInternal %.3fs, git fetch file:// %.3fs: %.3f\n", round + 1, internalTime, gitTime,
                ratios.back());
  }
  const auto s = ostrel::bench::Summarize(ratios);
  std::printf("plain git's time over FetchInternal's: median %.3f, range %.3f-%.3f\n", s.median, s.low, s.high);
  servers->Stop();
  served.wait();
  cache->Stop();
  cancel();
  return 0;
}
