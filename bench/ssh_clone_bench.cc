// `git clone` of a generated repository of well over 100,000 objects
// through a running server, over its SSH service (Git's SSH command is the
// test program that maps its remote command onto the service's RPCs, the
// pack travelling over a sidechannel) and over its smart-HTTP service
// through the test bridge (testhelper::SmartHTTPBridge, whose own cost
// counts against it), against `git clone --no-local file://`, which runs
// Git's own upload-pack, with the same Git build everywhere, measured in
// the same run.
//
// Rounds rotate which of the three clones goes first. Each round prints
// plain Git's time over the SSH clone's and over the HTTP clone's (1.0: the
// service costs nothing beyond Git; the aims are at least 0.9 over SSH and
// 0.8 through the bridge); the end prints each ratio's median and range.
//
//   ssh_clone_bench [commits] [rounds]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/os.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ssh_clone_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with a history of `commits` commits, each
// changing four files of a tree of four directories: five objects per
// commit besides the commit, compressible text like source code.
void CreateRepository(const std::string& git, const std::string& path, int commits) {
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "--initial-branch=main", path}); !out) {
    Fail(out.error().Message());
  }
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int c = 0; c < commits; ++c) {
    std::fprintf(importer,
                 "commit refs/heads/main\nauthor A U Thor <author@example.com> %d +0100\n"
                 "committer C O Mitter <committer@example.com> %d +0100\ndata 11\ncommit %04d\n",
                 1700000000 + c, 1700000000 + c, c % 10000);
    for (int f = 0; f < 4; ++f) {
      std::string content;
      for (int line = 0; line < 40; ++line) {
        content += "line " + std::to_string(line) + " of file " + std::to_string((c * 4 + f) % 997) +
                   " in commit " + std::to_string(c) + "\n";
      }
      std::fprintf(importer, "M 100644 inline dir%d/file%03d.txt\ndata %zu\n%s\n", f, (c * 7 + f) % 500,
                   content.size(), content.c_str());
    }
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  // As a served repository is kept: one pack with a bitmap.
  if (auto out = ostrel::testhelper::Run({git, "-C", path, "repack", "-a", "-d", "-b", "-q"}); !out) {
    Fail(out.error().Message());
  }
}

// Runs the shell command line; fails the benchmark unless it exits 0.
double Timed(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double took = Seconds(Clock::now() - start);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + command);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sshCommand = SSH_TEST_COMMAND;
  const int commits = argc > 1 ? std::atoi(argv[1]) : 12000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  std::shared_ptr<const ostrel::storages::Locator> locator = ostrel::config::NewLocator(cfg);
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"),
                                                       {ostrel::gitcmd::WithLocator(locator)});
  if (!factory) Fail(factory.error().Message());
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the server runs without flags, for every Git of the run.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);
  CreateRepository(git, path, commits);
  const std::string objects = ostrel::testhelper::Run({git, "-C", path, "count-objects", "-v"}).value_or("?");

  auto cache = ostrel::catfile::NewCache(cfg);
  auto backchannels = std::make_shared<ostrel::backchannel::Registry>();
  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = locator;
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.BackchannelRegistry = backchannels;
  deps.LocalRepositoryFactory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), locator, *factory, cache);
  auto servers = ostrel::server::NewOstrelServerFactory(cfg, ostrel::log::Logger(), backchannels, nullptr, {}, {},
                                                        nullptr, nullptr);
  auto server = servers->CreateInternal();
  if (!server) Fail(server.error().Message());
  ostrel::service::setup::RegisterAll(**server, deps);
  const std::string socket = dir.path() + "/ostrel.sock";
  auto listener = ostrel::net::Listen("unix", socket);
  if (!listener) Fail(listener.error().Message());
  auto served = std::async(std::launch::async, [s = *server, l = std::move(*listener)]() mutable {
    return s->Serve(std::move(l));
  });

  const std::string target = dir.path() + "/clone";
  const std::string viaSSH = "env GIT_SSH_COMMAND='" + sshCommand +
                             "' GIT_SSH_VARIANT=simple OSTREL_TEST_SSH_ADDRESS=unix:" + socket +
                             " OSTREL_TEST_SSH_STORAGE=default OSTREL_TEST_SSH_REPOSITORY=bench.git "
                             "OSTREL_TEST_SSH_GIT_PROTOCOL=version=2 '" +
                             git + "' clone --quiet --bare ssh://ostrel.bench/bench.git '" + target + "'";
  const std::string plain = "'" + git + "' clone --quiet --bare --no-local file://" + path + " '" + target + "'";
  // The bridge calls the server's smart-HTTP service as the platform's
  // front end does; its default Git build is the one above.
  ostrel::testhelper::SmartHTTPBridge bridge("unix:" + socket);
  const std::string viaHTTP = "env GIT_TERMINAL_PROMPT=0 '" + git + "' clone --quiet --bare " + bridge.URL() +
                              "/bench.git '" + target + "'";
  auto clean = [&] {
    if (ostrel::Error err = ostrel::os::RemoveAll(target)) Fail(err.Message());
  };

  // Warm the page cache, the server and the bridge.
  for (const std::string* command : {&viaSSH, &viaHTTP, &plain}) {
    Timed(*command);
    clean();
  }
  std::printf("%d commits, git %s, %d rounds\n%s", commits, version ? version->c_str() : "?", rounds, objects.c_str());

  std::vector<double> overSSH, overHTTP;
  for (int round = 0; round < rounds; ++round) {
    double times[3];  // SSH, HTTP, plain Git
    const std::string* commands[3] = {&viaSSH, &viaHTTP, &plain};
    for (int i = 0; i < 3; ++i) {
      const int which = (round + i) % 3;
      times[which] = Timed(*commands[which]);
      clean();
    }
    overSSH.push_back(times[2] / times[0]);
    overHTTP.push_back(times[2] / times[1]);
    std::printf("round %d: over SSH %.3fs, through the HTTP bridge %.3fs, plain git %.3fs: %.3f and %.3f\n", round + 1,
                times[0], times[1], times[2], overSSH.back(), overHTTP.back());
  }
  const auto ssh = ostrel::bench::Summarize(overSSH);
  const auto http = ostrel::bench::Summarize(overHTTP);
  std::printf("plain git's time over the SSH clone's: median %.3f, range %.3f-%.3f\n", ssh.median, ssh.low, ssh.high);
  std::printf("plain git's time over the HTTP bridge clone's: median %.3f, range %.3f-%.3f\n", http.median, http.low,
              http.high);
  servers->Stop();
  served.wait();
  cache->Stop();
  cancel();
  return 0;
}
