// Listing the commits of a large repository through the commit service's
// RPCs against Git run directly, in the same run:
//
//   ListCommits      every commit of main through the RPC (no limit), each
//                    parsed and sent by the service, read by a client over
//                    a Unix socket;
//   rev-list         `git rev-list main | git cat-file --batch`, its output
//                    read to the end with a plain read loop;
//   ListAllCommits   every commit object through the RPC;
//   all objects      `git cat-file --batch-all-objects --batch --unordered`
//                    of the commits only: with "--filter=object:type=commit"
//                    where the build has it, else the object list filtered
//                    by type (`--batch-check`, then `--batch` of the commits).
//
// Each round runs each pair once, alternating which side goes first; the
// ratio is direct time over RPC time (1.0: the service costs nothing over
// Git), reported per round and as median and range. Both sides run without
// the mailmap (the flag mailmap_options off for the service), and again
// with it ("--use-mailmap" on Git's side).
//
// The repository is made once with `git fast-import` and kept in the data
// directory for later runs.
//
//   commit_list_bench [commits (default 100000)] [rounds (default 5)] [build: prev or master (default prev)]
//                     [data directory (default: a temporary one)]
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

#include "bench/summary.h"
#include "commit.ostrel.h"
#include "internal/base/context.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "commit_list_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with `commits` commits, unless it is there.
void CreateRepository(const std::string& git, const std::string& path, int commits) {
  if (std::filesystem::exists(path + "/refs/heads/main") || std::filesystem::exists(path + "/packed-refs")) return;
  std::filesystem::remove_all(path);
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "-b", "main", path}); !out) {
    Fail(out.error().Message());
  }
  const auto start = Clock::now();
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int i = 0; i < commits; ++i) {
    const std::string file = "d" + std::to_string(i % 17) + "/e" + std::to_string(i / 17 % 13) + ".txt";
    const std::string message = "change " + std::to_string(i) + " to " + file + "\n\nA body line or two.\n";
    const std::string content = "version " + std::to_string(i) + "\n";
    std::fprintf(importer,
                 "commit refs/heads/main\nauthor Author %d <a%d@example.com> %d +0100\n"
                 "committer Bench <bench@example.com> %d +0000\ndata %zu\n%s",
                 i % 50, i % 50, 1500000000 + i, 1500000000 + i, message.size(), message.c_str());
    std::fprintf(importer, "M 100644 inline %s\ndata %zu\n%s\n", file.c_str(), content.size(), content.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

// Runs script with /bin/sh and reads its output to the end; the bytes read.
size_t Direct(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  if (::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  static char buf[64 * 1024];
  size_t bytes = 0;
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + script);
  return bytes;
}

template <typename Resp>
size_t Drain(ostrel::Result<ostrel::rpc::ClientReader<Resp>> reader) {
  if (!reader) Fail(reader.error().Message());
  size_t commits = 0;
  for (;;) {
    auto msg = reader->Recv();
    if (!msg) {
      if (ostrel::Is(msg.error(), ostrel::ErrEOF)) return commits;
      Fail(msg.error().Message());
    }
    commits += static_cast<size_t>(msg->commits_size());
  }
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string build = argc > 3 ? argv[3] : "prev";

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 4 ? argv[4] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string relative = "commits-" + std::to_string(commits) + ".git";
  const std::string path = storage + "/" + relative;

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  const ostrel::Context buildCtx = ostrel::metadata::NewIncomingContext(
      ostrel::Context(), ostrel::metadata::MD::Pairs({ostrel::featureflag::GitMaster.MetadataKey(),
                                                      build == "master" ? "true" : "false"}));
  const std::string git = (*factory)->GetExecutionEnvironment(buildCtx).BinaryPath;
  CreateRepository(git, path, commits);

  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.GitCmdFactory = *factory;
  deps.StorageLocator = ostrel::config::NewLocator(cfg);
  auto cache = ostrel::catfile::NewCache(cfg);
  deps.CatfileCache = cache;
  deps.LocalRepositoryFactory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), deps.StorageLocator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::RegisterCommitServiceServer(server, ostrel::service::commit::NewServer(deps));
  ostrel::testhelper::UnixServer serving(server);
  ostrel::CommitServiceClient client(serving.Dial());

  ::ostrel::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path(relative);
  ostrel::ListCommitsRequest list;
  *list.mutable_repository() = repo;
  list.add_revisions("main");
  ostrel::ListAllCommitsRequest all;
  *all.mutable_repository() = repo;

  const bool filter = build == "master";
  auto version = (*factory)->GitVersion(buildCtx);
  std::printf("%d commits, %d rounds, git %s (%s)\n", commits, rounds, version ? version->c_str() : "?", git.c_str());

  for (const bool mailmap : {false, true}) {
    const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
        ostrel::Context(), {ostrel::featureflag::GitMaster.MetadataKey(), build == "master" ? "true" : "false",
                            ostrel::featureflag::MailmapOptions.MetadataKey(), mailmap ? "true" : "false"});
    const std::string g = git + " --git-dir " + path;
    const std::string batch = g + " cat-file" + (mailmap ? " --use-mailmap" : "") + " --batch";
    const std::string revList = g + " rev-list main | " + batch;
    const std::string allObjects =
        filter ? batch + " --batch-all-objects --unordered --filter=object:type=commit"
               : g + " cat-file --batch-all-objects --unordered --batch-check='%(objectname) %(objecttype)' | "
                     "sed -n 's/ commit$//p' | " + batch;

    Drain(client.ListCommits(ctx, list));  // warm the page cache and the process cache
    Direct(revList);
    std::vector<double> listRatios, allRatios;
    for (int round = 0; round < rounds; ++round) {
      double rpc[2], direct[2];
      size_t listed[2];
      for (int side = 0; side < 2; ++side) {
        const bool rpcFirst = (round + side) % 2 == 0;
        for (int pass = 0; pass < 2; ++pass) {
          const bool runRPC = (pass == 0) == rpcFirst;
          const auto start = Clock::now();
          if (runRPC) {
            listed[side] = side == 0 ? Drain(client.ListCommits(ctx, list)) : Drain(client.ListAllCommits(ctx, all));
            rpc[side] = Seconds(Clock::now() - start);
          } else {
            Direct(side == 0 ? revList : allObjects);
            direct[side] = Seconds(Clock::now() - start);
          }
        }
        if (listed[side] != static_cast<size_t>(commits)) Fail("listed " + std::to_string(listed[side]) + " commits");
      }
      listRatios.push_back(direct[0] / rpc[0]);
      allRatios.push_back(direct[1] / rpc[1]);
      std::printf("%s round %d: ListCommits %.3f s, rev-list|cat-file %.3f s, ratio %.3f; ListAllCommits %.3f s, "
                  "cat-file --batch-all-objects %.3f s, ratio %.3f\n",
                  mailmap ? "mailmap" : "plain", round + 1, rpc[0], direct[0], listRatios.back(), rpc[1], direct[1],
                  allRatios.back());
    }
    const Summary l = Summarize(listRatios), a = Summarize(allRatios);
    std::printf("%s: ListCommits direct/RPC median %.3f (range %.3f-%.3f); ListAllCommits median %.3f (range %.3f-%.3f)\n",
                mailmap ? "with mailmap" : "plain", l.median, l.low, l.high, a.median, a.low, a.high);
  }
  cache->Stop();
  return 0;
}
