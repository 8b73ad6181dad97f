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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/locator.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

void Sh(const std::string& script) {
  if (auto out = ostrel::testhelper::Run({"/bin/sh", "-ec", script}); !out) Fail(out.error().Message());
}

// A bare repository at path: mib MiB of random blobs of 1 MiB in packs of
// at most 128 MiB, one commit holding them, and `loose` small loose blobs.
void CreateRepository(const std::string& git, const std::string& dir, const std::string& path, int mib, int loose) {
  Sh("'" + git + "' init -q --bare --initial-branch=main '" + path + "'");
  FILE* importer = ::popen(("'" + git + "' -C '" + path + "' fast-import --quiet --max-pack-size=128m").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 rng(42);
  std::string blob(1 << 20, '\0');
  std::fprintf(importer,
               "commit refs/heads/main\nauthor A U Thor <author@example.com> 1700000000 +0100\n"
               "committer C O Mitter <committer@example.com> 1700000000 +0100\ndata 7\ncommit\n");
  for (int i = 0; i < mib; ++i) {
    for (size_t j = 0; j < blob.size(); j += 8) {
      const uint64_t r = rng();
      std::memcpy(blob.data() + j, &r, 8);
    }
    std::fprintf(importer, "M 100644 inline blob-%05d\ndata %zu\n", i, blob.size());
    std::fwrite(blob.data(), 1, blob.size(), importer);
    std::fputc('\n', importer);
  }
  std::fputc('\n', importer);
  if (::pclose(importer) != 0) Fail("fast-import failed");
  Sh("cd '" + dir + "' && mkdir loose && cd loose && i=0; while [ $i -lt " + std::to_string(loose) +
     " ]; do echo \"loose object $i\" > $i; i=$((i+1)); done; ls | '" + git + "' --git-dir='" + path +
     "' hash-object -w --stdin-paths > /dev/null; cd .. && rm -rf loose && '" + git + "' -C '" + path +
     "' pack-refs --all");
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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"/bin/tar", "-C", path, "-cf", "-"};
  args.insert(args.end(), members.begin(), members.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  const size_t total = Drain(out[0]);
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("tar failed");
  return total;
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

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), dir.path(), path, mib, loose);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  std::shared_ptr<const ostrel::storages::Locator> locator = ostrel::config::NewLocator(cfg);
  auto factory =
      ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"), {ostrel::gitcmd::WithLocator(locator)});
  if (!factory) Fail(factory.error().Message());
  auto cache = ostrel::catfile::NewCache(cfg);
  ostrel::Repository msg;
  msg.set_storage_name("default");
  msg.set_relative_path("bench.git");
  auto repo = ostrel::localrepo::New(ostrel::log::Logger(), locator, *factory, cache,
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
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    RunSnapshot(ctx, *repo);
    const double ours = Seconds(Clock::now() - start);
    start = Clock::now();
    RunTar(path, members);
    const double tar = Seconds(Clock::now() - start);
    ratios.push_back(tar / ours);
    std::printf("round %d: CreateSnapshot %.3fs, tar -cf - %.3fs: %.3f of tar's speed\n", round + 1, ours, tar,
                ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("CreateSnapshot speed over tar -cf -: median %.3f, range %.3f-%.3f\n", s.median, s.low, s.high);
  cache->Stop();
  cancel();
  return 0;
}
