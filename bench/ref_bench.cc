// Listing 100,000 packed references through the ref service, against the
// same `git for-each-ref` run directly, measured in the same run:
//
//   ListRefs            every reference under refs/heads/ with its target,
//                       streamed over a Unix socket and read to the end;
//   FindLocalBranches   every branch with its commit (the iterator way, one
//                       for-each-ref run that prints each commit whole).
//
// The direct runs use the build and the format the server runs, and read
// Git's output to its end. Each round measures every way once and prints
// the direct time over the RPC's (1.0: the RPC costs nothing beyond Git);
// the end prints each ratio's median and range.
//
//   ref_bench [references] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/ref/refs.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "ref.ostrel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ref_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path whose 1,000 commits are named by `count`
// branches, all in packed-refs.
void CreateRepository(const std::string& git, const std::string& path, int count) {
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "--initial-branch=main", path}); !out) {
    Fail(out.error().Message());
  }
  constexpr int kCommits = 1000;
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int i = 0; i < kCommits; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n\n" + std::string(200, 'b') + "\n";
    std::fprintf(importer,
                 "commit refs/heads/c%04d\nmark :%d\nauthor A U Thor <author@example.com> %d +0100\n"
                 "committer C O Mitter <committer@example.com> %d +0100\ndata %zu\n%s\n",
                 i, i + 1, 1700000000 + i, 1700000000 + i, message.size(), message.c_str());
    if (i > 0) std::fprintf(importer, "from :%d\n", i);
    std::fprintf(importer, "M 100644 inline f\ndata 2\n%d\n\n", i % 10);
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  auto listed = ostrel::testhelper::Run({git, "-C", path, "for-each-ref", "--format=%(objectname)", "refs/heads/"});
  if (!listed) Fail(listed.error().Message());
  std::vector<std::string> oids;
  for (size_t pos = 0; pos < listed->size();) {
    const size_t end = listed->find('\n', pos);
    oids.push_back(listed->substr(pos, end - pos));
    pos = end + 1;
  }
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  char name[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, " refs/heads/branch-%07d\n", i);
    packed += oids[i % oids.size()] + name;
  }
  if (auto out = ostrel::testhelper::Run({"/bin/sh", "-c", "rm -rf \"$0\"/refs/heads/*", path}); !out) {
    Fail(out.error().Message());
  }
  FILE* f = std::fopen((path + "/packed-refs").c_str(), "w");
  if (f == nullptr || std::fwrite(packed.data(), 1, packed.size(), f) != packed.size() || std::fclose(f) != 0) {
    Fail("writing packed-refs");
  }
}

// Runs git with args and reads its output to the end; the bytes read.
size_t RunDirect(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[64 * 1024];
  size_t total = 0;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) Fail("read");
    total += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("git failed");
  return total;
}

template <typename Resp, typename Count>
size_t Drain(ostrel::Result<ostrel::rpc::ClientReader<Resp>> stream, Count count) {
  if (!stream) Fail(stream.error().Message());
  size_t items = 0;
  for (;;) {
    ostrel::Result<Resp> msg = stream->Recv();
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
  const int references = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path, references);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  auto cache = ostrel::catfile::NewCache(cfg);
  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = ostrel::config::NewLocator(cfg);
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.LocalRepositoryFactory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), deps.StorageLocator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::service::setup::RegisterAll(server, deps);
  ostrel::testhelper::UnixServer serving(server);
  ostrel::RefServiceClient client(serving.Dial());

  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);
  std::printf("%d references, %d rounds, git %s\n", references, rounds, version ? version->c_str() : "?");

  ::ostrel::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path("bench.git");
  ostrel::ListRefsRequest listRefs;
  *listRefs.mutable_repository() = repo;
  listRefs.add_patterns("refs/heads/");
  ostrel::FindLocalBranchesRequest findLocal;
  *findLocal.mutable_repository() = repo;

  std::string fullFormat = "--format=";
  for (const std::string& field : ostrel::ref::fullCommitFields) fullFormat += field + "%00";
  const std::vector<std::string> directListRefs = {git,     "-C", path, "for-each-ref", "--format",
                                                   "%(refname)%00%(objectname)", "--sort", "refname", "refs/heads/"};
  const std::vector<std::string> directLocal = {git, "-C", path, "for-each-ref", fullFormat, "--sort=refname",
                                                "refs/heads"};
  const ostrel::Context callCtx = ostrel::featureflag::OutgoingCtxWithFeatureFlag(ctx, ostrel::featureflag::RefIterator, true);

  auto countRefs = [](const ostrel::ListRefsResponse& r) { return static_cast<size_t>(r.references_size()); };
  auto countBranches = [](const ostrel::FindLocalBranchesResponse& r) { return static_cast<size_t>(r.local_branches_size()); };
  // Warm the page cache and the server.
  Drain(client.ListRefs(callCtx, listRefs), countRefs);
  RunDirect(directLocal);

  std::vector<double> listRatios, localRatios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const size_t listed = Drain(client.ListRefs(callCtx, listRefs), countRefs);
    const double listRPC = Seconds(Clock::now() - start);
    start = Clock::now();
    RunDirect(directListRefs);
    const double listGit = Seconds(Clock::now() - start);

    start = Clock::now();
    const size_t branches = Drain(client.FindLocalBranches(callCtx, findLocal), countBranches);
    const double localRPC = Seconds(Clock::now() - start);
    start = Clock::now();
    RunDirect(directLocal);
    const double localGit = Seconds(Clock::now() - start);

    if (listed != static_cast<size_t>(references) || branches != static_cast<size_t>(references)) {
      Fail("unexpected count: " + std::to_string(listed) + " references, " + std::to_string(branches) + " branches");
    }
    listRatios.push_back(listGit / listRPC);
    localRatios.push_back(localGit / localRPC);
    std::printf("round %d: ListRefs %.3fs (git %.3fs): %.2f; FindLocalBranches %.3fs (git %.3fs): %.2f\n", round + 1,
                listRPC, listGit, listRatios.back(), localRPC, localGit, localRatios.back());
  }
  const Summary l = Summarize(listRatios);
  const Summary f = Summarize(localRatios);
  std::printf("ListRefs, git over RPC:          median %.2f, range %.2f-%.2f\n", l.median, l.low, l.high);
  std::printf("FindLocalBranches, git over RPC: median %.2f, range %.2f-%.2f\n", f.median, f.low, f.high);
  cache->Stop();
  cancel();
  return 0;
}
