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

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "internal/base/os.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/ostrel/smarthttp_bridge.h"

namespace bench = ostrel::bench;

namespace {

// A bare repository at path with a history of `commits` commits, each
// changing four files of a tree of four directories: five objects per
// commit besides the commit, compressible text like source code.
void CreateRepository(const std::string& path, int commits) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    char name[32];
    for (int c = 0; c < commits; ++c) {
      std::fprintf(importer.stream(),
                   "commit refs/heads/main\nauthor A U Thor <author@example.com> %d +0100\n"
                   "committer C O Mitter <committer@example.com> %d +0100\ndata 11\ncommit %04d\n",
                   1700000000 + c, 1700000000 + c, c % 10000);
      for (int f = 0; f < 4; ++f) {
        std::string content;
        for (int line = 0; line < 40; ++line) {
          content += "line " + std::to_string(line) + " of file " + std::to_string((c * 4 + f) % 997) +
                     " in commit " + std::to_string(c) + "\n";
        }
        std::snprintf(name, sizeof name, "dir%d/file%03d.txt", f, (c * 7 + f) % 500);
        importer.File(name, content);
      }
    }
  }
  // As a served repository is kept: one pack with a bitmap.
  bench::Output({ostrel::testhelper::GitPath(), "-C", path, "repack", "-a", "-d", "-b", "-q"});
}

// Runs the shell command line; fails the benchmark unless it exits 0.
void Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::Fail("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string sshCommand = SSH_TEST_COMMAND;
  const int commits = argc > 1 ? std::atoi(argv[1]) : 12000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  const bench::ServedFixture served({"source-history", {{"commits", std::to_string(commits)}}},
                                    [&](const std::string& p) { CreateRepository(p, commits); }, "bench.git", "",
                                    {.kind = bench::ServerOptions::Kind::kInternal});
  const std::string& path = served.path();
  const bench::InProcessServer& server = served.server();
  // The build the server runs without flags, for every Git of the run.
  const std::string git = server.Git();
  const std::string objects = ostrel::testhelper::Run({git, "-C", path, "count-objects", "-v"}).value_or("?");

  const std::string target = served.storage().dir().path() + "/clone";
  const std::string viaSSH = "env GIT_SSH_COMMAND='" + sshCommand + "' GIT_SSH_VARIANT=simple OSTREL_TEST_SSH_ADDRESS=" +
                             server.address() +
                             " OSTREL_TEST_SSH_STORAGE=default OSTREL_TEST_SSH_REPOSITORY=bench.git "
                             "OSTREL_TEST_SSH_GIT_PROTOCOL=version=2 '" +
                             git + "' clone --quiet --bare ssh://ostrel.bench/bench.git '" + target + "'";
  const std::string plain = "'" + git + "' clone --quiet --bare --no-local file://" + path + " '" + target + "'";
  // The bridge calls the server's smart-HTTP service as the platform's
  // front end does; its default Git build is the one above.
  ostrel::testhelper::SmartHTTPBridge bridge(server.address());
  const std::string viaHTTP = "env GIT_TERMINAL_PROMPT=0 '" + git + "' clone --quiet --bare " + bridge.URL() +
                              "/bench.git '" + target + "'";
  auto clean = [&] { bench::Must(ostrel::os::RemoveAll(target)); };

  // Warm the page cache, the server and the bridge.
  for (const std::string* command : {&viaSSH, &viaHTTP, &plain}) {
    Shell(*command);
    clean();
  }
  std::printf("%d commits, git %s, %d rounds\n%s", commits, server.GitVersion().c_str(), rounds, objects.c_str());

  std::vector<double> overSSH, overHTTP;
  bench::RunRounds(
      rounds, {[&] { Shell(viaSSH); }, [&] { Shell(viaHTTP); }, [&] { Shell(plain); }}, bench::Order::kRotating,
      [&](int round, const bench::Times& t) {
        overSSH.push_back(t[2] / t[0]);
        overHTTP.push_back(t[2] / t[1]);
        std::printf("round %d: over SSH %.3fs, through the HTTP bridge %.3fs, plain git %.3fs: %.3f and %.3f\n",
                    round + 1, t[0], t[1], t[2], overSSH.back(), overHTTP.back());
      },
      clean);
  bench::PrintSummary("plain git's time over the SSH clone's", overSSH);
  bench::PrintSummary("plain git's time over the HTTP bridge clone's", overHTTP);
  return 0;
}
