// SearchFilesByContent over a large repository, streamed over a Unix socket
// and read to the end, against `git grep` with the same flags run directly,
// measured in the same run.
//
// The repository holds text files of generated lines, one in 64 of them
// holding the word searched for, so that Git's output is large and the
// server's match handling counts. The direct run uses the build the server
// runs. Each round measures both once and prints the RPC's time over Git's
// (1.0: the RPC costs nothing beyond Git); the end prints the ratio's median
// and range.
//
//   search_bench [files] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/command_description.h"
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
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with files text files of 100 lines each in
// one commit, all in one pack.
void CreateRepository(const std::string& git, const std::string& path, int files) {
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "--initial-branch=main", path}); !out) {
    Fail(out.error().Message());
  }
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 rng(42);
  std::fprintf(importer,
               "commit refs/heads/main\nauthor A U Thor <author@example.com> 1700000000 +0100\n"
               "committer C O Mitter <committer@example.com> 1700000000 +0100\ndata 7\ncommit\n");
  std::string text;
  for (int i = 0; i < files; ++i) {
    text.clear();
    for (int line = 0; line < 100; ++line) {
      const uint64_t r = rng();
      text += "line " + std::to_string(line) + " value " + std::to_string(r % 1000000007);
      text += (r % 64 == 0) ? " needle here\n" : " plain text\n";
    }
    std::fprintf(importer, "M 100644 inline dir%03d/file-%06d.txt\ndata %zu\n", i % 100, i, text.size());
    std::fwrite(text.data(), 1, text.size(), importer);
    std::fputc('\n', importer);
  }
  std::fputc('\n', importer);
  if (::pclose(importer) != 0) Fail("fast-import failed");
  if (auto out = ostrel::testhelper::Run({git, "-C", path, "repack", "-adq"}); !out) Fail(out.error().Message());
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
  std::vector<char> buf(128 * 1024);
  size_t total = 0;
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) != 0;) {
    if (n < 0) Fail("read");
    total += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) Fail("git failed");
  return total;
}

// Reads the matches to their end; the bytes and matches received.
std::pair<size_t, size_t> Drain(ostrel::Result<ostrel::rpc::ClientReader<ostrel::SearchFilesByContentResponse>> stream) {
  if (!stream) Fail(stream.error().Message());
  size_t total = 0;
  size_t matches = 0;
  for (;;) {
    ostrel::Result<ostrel::SearchFilesByContentResponse> msg = stream->Recv();
    if (!msg) {
      if (ostrel::Is(msg.error(), ostrel::ErrEOF)) return {total, matches};
      Fail(msg.error().Message());
    }
    total += msg->match_data().size();
    if (msg->end_of_match()) ++matches;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path, files);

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

  ostrel::SearchFilesByContentRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  request.set_query("needle");
  request.set_ref("main");
  // The server runs grep with grep.threads set for the host; so does the
  // direct run, so that both do the same work.
  const std::string threads =
      "grep.threads=" + ostrel::gitcmd::threadsConfigValue(std::max(1u, std::thread::hardware_concurrency()));
  const std::vector<std::string> direct = {git, "-C", path, "-c", threads, "grep", "--ignore-case", "-I", "--line-number", "--null",
                                           "--before-context", "2", "--after-context", "2", "--perl-regexp",
                                           "-e", "needle", "main"};

  // Warm the page cache and the server.
  const auto [size, matches] = Drain(client.SearchFilesByContent(ctx, request));
  // Git's output holds the matches' data and a separator line between two.
  const size_t gitSize = RunDirect(direct);
  if (gitSize != size + 3 * (matches - 1)) {
    Fail("outputs differ: " + std::to_string(size) + " bytes over RPC, " + std::to_string(gitSize) + " from Git");
  }
  std::printf("%d files, %zu matches, %.1f MiB of match data, %d rounds, git %s\n", files, matches,
              size / 1048576.0, rounds, version ? version->c_str() : "?");

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    Drain(client.SearchFilesByContent(ctx, request));
    const double rpcTime = Seconds(Clock::now() - start);
    start = Clock::now();
    RunDirect(direct);
    const double gitTime = Seconds(Clock::now() - start);
    ratios.push_back(rpcTime / gitTime);
    std::printf("round %d: SearchFilesByContent %.3fs, git grep %.3fs: %.3f\n", round + 1, rpcTime, gitTime,
                ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("SearchFilesByContent over git grep: median %.3f, range %.3f-%.3f\n", ratios[ratios.size() / 2],
              ratios.front(), ratios.back());
  cache->Stop();
  cancel();
  return 0;
}
