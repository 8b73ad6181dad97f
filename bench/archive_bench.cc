// A gzip-compressed tar archive of a repository of a few hundred MiB
// through GetArchive, streamed over a Unix socket and read to the end,
// against `git archive --format=tar main | gzip -c -n` run directly into a
// pipe, measured in the same run.
//
// The files are lines of random lower-case words, which gzip shrinks to
// about two thirds, so that both ways spend most of their time where a real
// archive does: in the compressor. The direct run uses the build the server
// runs. Each round measures both once and prints the RPC's time over the
// pipeline's (1.0: the RPC costs nothing beyond Git and gzip); the end
// prints the ratio's median and range.
//
//   archive_bench [MiB] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "repository.ostrel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "archive_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with mib MiB of text files, 1 MiB each, in one
// commit of directories of 16 files.
void CreateRepository(const std::string& git, const std::string& path, int mib) {
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "--initial-branch=main", path}); !out) {
    Fail(out.error().Message());
  }
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> letter('a', 'z'), length(2, 9), words(6, 14);
  std::string blob;
  std::fprintf(importer,
               "commit refs/heads/main\nauthor A U Thor <author@example.com> 1700000000 +0100\n"
               "committer C O Mitter <committer@example.com> 1700000000 +0100\ndata 7\ncommit\n");
  for (int i = 0; i < mib; ++i) {
    blob.clear();
    while (blob.size() < (1u << 20)) {
      for (int w = words(rng); w > 0; --w) {
        for (int l = length(rng); l > 0; --l) blob.push_back(static_cast<char>(letter(rng)));
        blob.push_back(w == 1 ? '\n' : ' ');
      }
    }
    std::fprintf(importer, "M 100644 inline dir-%03d/file-%05d.txt\ndata %zu\n", i / 16, i, blob.size());
    std::fwrite(blob.data(), 1, blob.size(), importer);
    std::fputc('\n', importer);
  }
  std::fputc('\n', importer);
  if (::pclose(importer) != 0) Fail("fast-import failed");
}

// Runs the shell script and reads its output to the end; the bytes read.
size_t RunDirect(const std::string& script) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::vector<std::string> args = {"/bin/sh", "-ec", script};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::vector<char> buf(128 * 1024);
  size_t total = 0;
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0) Fail("read");
    total += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("git archive | gzip failed");
  return total;
}

// Reads the archive to its end; the bytes received.
size_t Drain(ostrel::Result<ostrel::rpc::ClientReader<ostrel::GetArchiveResponse>> stream) {
  if (!stream) Fail(stream.error().Message());
  size_t total = 0;
  for (;;) {
    ostrel::Result<ostrel::GetArchiveResponse> msg = stream->Recv();
    if (!msg) {
      if (ostrel::Is(msg.error(), ostrel::ErrEOF)) return total;
      Fail(msg.error().Message());
    }
    total += msg->data().size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path, mib);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  ostrel::service::Dependencies deps;
  deps.StorageLocator = ostrel::config::NewLocator(cfg);
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"),
                                                       {ostrel::gitcmd::WithLocator(deps.StorageLocator)});
  if (!factory) Fail(factory.error().Message());
  auto cache = ostrel::catfile::NewCache(cfg);
  deps.Cfg = cfg;
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.TransactionManager = ostrel::transaction::NewManager(
      ostrel::log::Logger(), std::make_shared<ostrel::backchannel::Registry>(), cfg);
  deps.RepositoryCounter = std::make_shared<ostrel::counter::RepositoryCounter>(cfg.storage);
  deps.LocalRepositoryFactory =
      ostrel::localrepo::NewFactory(ostrel::log::Logger(), deps.StorageLocator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::service::setup::RegisterAll(server, deps);
  ostrel::testhelper::UnixServer serving(server);
  ostrel::RepositoryServiceClient client(serving.Dial());

  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the server runs without flags, for the direct runs as well.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);

  ostrel::GetArchiveRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  request.set_commit_id("main");
  request.set_format(ostrel::GetArchiveRequest::TAR_GZ);
  const std::string direct = "'" + git + "' -C '" + path + "' archive --format=tar main | gzip -c -n";

  // Warm the page cache and the server.
  const size_t size = Drain(client.GetArchive(ctx, request));
  RunDirect(direct);
  std::printf("%d MiB of text, archive of %.1f MiB, %d rounds, git %s\n", mib, size / 1048576.0, rounds,
              version ? version->c_str() : "?");

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const size_t viaRPC = Drain(client.GetArchive(ctx, request));
    const double rpcTime = Seconds(Clock::now() - start);
    start = Clock::now();
    const size_t viaGit = RunDirect(direct);
    const double gitTime = Seconds(Clock::now() - start);
    if (viaRPC != viaGit) Fail("sizes differ: " + std::to_string(viaRPC) + " over RPC, " + std::to_string(viaGit));
    ratios.push_back(rpcTime / gitTime);
    std::printf("round %d: GetArchive %.3fs, git archive | gzip %.3fs: %.3f\n", round + 1, rpcTime, gitTime,
                ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("GetArchive TAR_GZ over git archive | gzip -c -n: median %.3f, range %.3f-%.3f\n", s.median, s.low,
              s.high);
  cache->Stop();
  cancel();
  return 0;
}
