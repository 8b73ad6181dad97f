// Listing a large tree and the last commits of a directory through the
// commit service's RPCs against Git run directly, in the same run:
//
//   GetTreeEntries          the whole tree of main, recursively (100,000
//                           entries by default), read by a client over a
//                           Unix socket;
//   ls-tree                 `git ls-tree -r -t -z main`, its output read to
//                           the end with a plain read loop;
//   ListLastCommitsForTree  the 200 entries of the directory "hot", each with
//                           its last commit, over a long history;
//   last-modified           `git last-modified -t --max-depth=0 -z main --
//                           <the 200 paths>` (on the master build; the prev
//                           build lacks the command and the service answers
//                           there with one `log` per path).
//
// Each round runs each pair once, alternating which side goes first; the
// ratio is direct time over RPC time (1.0: the service costs nothing over
// Git), reported per round and as median and range.
//
// The repository is made once with `git fast-import` and kept in the data
// directory for later runs: one commit holding the large tree, then
// `history` commits each changing one file of "hot" and one elsewhere.
//
//   tree_bench [entries (default 100000)] [history (default 20000)] [rounds (default 5)]
//              [build: prev or master (default master)] [data directory (default: a temporary one)]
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

constexpr int kHotFiles = 200;
constexpr int kFilesPerDir = 399;  // a directory and its files: 400 entries

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tree_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string hotPath(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "hot/f%03d", i);
  return name;
}

// A bare repository at path as described above, unless it is there.
void CreateRepository(const std::string& git, const std::string& path, int entries, int history) {
  if (std::filesystem::exists(path + "/refs/heads/main") || std::filesystem::exists(path + "/packed-refs")) return;
  std::filesystem::remove_all(path);
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "-b", "main", path}); !out) {
    Fail(out.error().Message());
  }
  const auto start = Clock::now();
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::fprintf(importer, "blob\nmark :1\ndata 5\nsame\n\n");
  std::fprintf(importer,
               "commit refs/heads/main\ncommitter Bench <bench@example.com> 1500000000 +0000\ndata 5\ntree\n");
  // "hot" with its files counts against the entries too.
  const int dirs = std::max(1, (entries - kHotFiles - 1) / (kFilesPerDir + 1));
  for (int d = 0; d < dirs; ++d) {
    for (int f = 0; f < kFilesPerDir; ++f) std::fprintf(importer, "M 100644 :1 d%03d/f%03d\n", d, f);
  }
  for (int i = 0; i < kHotFiles; ++i) std::fprintf(importer, "M 100644 :1 %s\n", hotPath(i).c_str());
  // The rest: a directory "rest" and its files, or one file "rest".
  const int rest = entries - kHotFiles - 1 - dirs * (kFilesPerDir + 1);
  if (rest == 1) std::fprintf(importer, "M 100644 :1 rest\n");
  for (int f = 0; f + 1 < rest; ++f) std::fprintf(importer, "M 100644 :1 rest/f%05d\n", f);
  std::fprintf(importer, "\n");
  for (int i = 0; i < history; ++i) {
    const std::string content = "version " + std::to_string(i) + "\n";
    std::fprintf(importer,
                 "commit refs/heads/main\ncommitter Bench <bench@example.com> %d +0000\ndata 7\nchange\n"
                 "M 100644 inline %s\ndata %zu\n%s\nM 100644 inline d%03d/f%03d\ndata %zu\n%s\n",
                 1500000001 + i, hotPath((i * 7) % kHotFiles).c_str(), content.size(), content.c_str(), i % dirs,
                 i % kFilesPerDir, content.size(), content.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

// Runs argv and reads its output to the end; the bytes read.
size_t Direct(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + args[0] + " " + args[3]);
  return bytes;
}

template <typename Resp, typename Count>
size_t Drain(ostrel::Result<ostrel::rpc::ClientReader<Resp>> reader, Count count) {
  if (!reader) Fail(reader.error().Message());
  size_t items = 0;
  for (;;) {
    auto msg = reader->Recv();
    if (!msg) {
      if (ostrel::Is(msg.error(), ostrel::ErrEOF)) return items;
      Fail(msg.error().Message());
    }
    items += count(*msg);
  }
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int history = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string build = argc > 4 ? argv[4] : "master";

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 5 ? argv[5] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string relative = "tree-" + std::to_string(entries) + "-" + std::to_string(history) + ".git";
  const std::string path = storage + "/" + relative;

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  const ostrel::Context buildCtx = ostrel::metadata::NewIncomingContext(
      ostrel::Context(), ostrel::metadata::MD::Pairs({ostrel::featureflag::GitMaster.MetadataKey(),
                                                      build == "master" ? "true" : "false"}));
  const std::string git = (*factory)->GetExecutionEnvironment(buildCtx).BinaryPath;
  CreateRepository(git, path, entries, history);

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
  const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
      ostrel::Context(), {ostrel::featureflag::GitMaster.MetadataKey(), build == "master" ? "true" : "false"});

  ::ostrel::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path(relative);
  ostrel::GetTreeEntriesRequest tree;
  *tree.mutable_repository() = repo;
  tree.set_revision("main");
  tree.set_path(".");
  tree.set_recursive(true);
  ostrel::ListLastCommitsForTreeRequest last;
  *last.mutable_repository() = repo;
  last.set_revision("main");
  last.set_path("hot/");
  last.set_limit(kHotFiles);

  const std::vector<std::string> lsTree = {git, "--git-dir", path, "ls-tree", "-r", "-t", "-z", "main"};
  std::vector<std::string> lastModified = {git, "--git-dir", path, "last-modified", "-t", "--max-depth=0",
                                           "-z", "main", "--"};
  for (int i = 0; i < kHotFiles; ++i) lastModified.push_back(hotPath(i));
  const bool direct = build == "master";

  auto version = (*factory)->GitVersion(buildCtx);
  std::printf("%d entries, %d commits of history, %d rounds, git %s (%s)\n", entries, history + 1, rounds,
              version ? version->c_str() : "?", git.c_str());

  auto listTree = [&] {
    return Drain(client.GetTreeEntries(ctx, tree),
                 [](const ostrel::GetTreeEntriesResponse& r) { return static_cast<size_t>(r.entries_size()); });
  };
  auto listLast = [&] {
    return Drain(client.ListLastCommitsForTree(ctx, last),
                 [](const ostrel::ListLastCommitsForTreeResponse& r) { return static_cast<size_t>(r.commits_size()); });
  };
  const size_t listed = listTree();  // warms the page cache and the process cache
  Direct(lsTree);
  if (listed != static_cast<size_t>(entries)) Fail("GetTreeEntries listed " + std::to_string(listed) + " entries");

  std::vector<double> treeRatios, lastRatios;
  for (int round = 0; round < rounds; ++round) {
    double rpc[2] = {0, 0}, git[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool rpcFirst = (round + side) % 2 == 0;
      for (int pass = 0; pass < 2; ++pass) {
        const bool runRPC = (pass == 0) == rpcFirst;
        if (!runRPC && side == 1 && !direct) continue;
        const auto start = Clock::now();
        if (runRPC) {
          const size_t got = side == 0 ? listTree() : listLast();
          if (got != (side == 0 ? listed : static_cast<size_t>(kHotFiles))) Fail("short answer");
          rpc[side] = Seconds(Clock::now() - start);
        } else {
          Direct(side == 0 ? lsTree : lastModified);
          git[side] = Seconds(Clock::now() - start);
        }
      }
    }
    treeRatios.push_back(git[0] / rpc[0]);
    if (direct) lastRatios.push_back(git[1] / rpc[1]);
    std::printf("round %d: GetTreeEntries %.3f s, ls-tree %.3f s, ratio %.3f; ListLastCommitsForTree %.3f s, "
                "last-modified %.3f s, ratio %.3f\n",
                round + 1, rpc[0], git[0], treeRatios.back(), rpc[1], git[1], direct ? lastRatios.back() : 0.0);
  }
  const Summary t = Summarize(treeRatios);
  std::printf("GetTreeEntries direct/RPC median %.3f (range %.3f-%.3f)\n", t.median, t.low, t.high);
  if (direct) {
    const Summary l = Summarize(lastRatios);
    std::printf("ListLastCommitsForTree direct/RPC median %.3f (range %.3f-%.3f)\n", l.median, l.low, l.high);
  }
  cache->Stop();
  return 0;
}
