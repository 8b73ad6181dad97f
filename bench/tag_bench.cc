// Listing 20,000 annotated tags through FindAllTags, against what the
// service asks of Git run directly, measured in the same run: the tags'
// `for-each-ref` (with each tag's peeled line) piped into
// `git cat-file --batch`, its output read to the end. The batch format
// names %(rest) so that cat-file reads the object name up to the first space
// of each line (the whole line would name no object), as the server's
// pipeline does.
//
// Each round measures both once and prints the direct time over the RPC's
// (1.0: the RPC costs nothing beyond Git); the end prints the ratio's median
// and range.
//
//   tag_bench [tags] [rounds]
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
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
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
  std::fprintf(stderr, "tag_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with 1,000 commits and `count` annotated tags
// on them, each with a message of a few hundred bytes.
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
                 "commit refs/heads/main\nmark :%d\nauthor A U Thor <author@example.com> %d +0100\n"
                 "committer C O Mitter <committer@example.com> %d +0100\ndata %zu\n%s\n",
                 i + 1, 1700000000 + i, 1700000000 + i, message.size(), message.c_str());
    if (i > 0) std::fprintf(importer, "from :%d\n", i);
    std::fprintf(importer, "M 100644 inline f\ndata 2\n%d\n\n", i % 10);
  }
  for (int i = 0; i < count; ++i) {
    const std::string message = "release " + std::to_string(i) + "\n\n" + std::string(300, 't') + "\n";
    std::fprintf(importer,
                 "tag v%07d\nfrom :%d\ntagger T A Gger <tagger@example.com> %d +0100\ndata %zu\n%s\n", i,
                 i % kCommits + 1, 1700100000 + i, message.size(), message.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  if (auto out = ostrel::testhelper::Run({git, "-C", path, "pack-refs", "--all"}); !out) Fail(out.error().Message());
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
  const int tags = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path, tags);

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
  std::printf("%d annotated tags, %d rounds, git %s\n", tags, rounds, version ? version->c_str() : "?");

  ostrel::FindAllTagsRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");

  const std::string format =
      "%(objectname) %(refname)%(if)%(*objectname)%(then)\n%(objectname)^{} PEELED%(end)";
  const std::vector<std::string> direct = {
      "/bin/sh", "-c",
      "\"$0\" -C \"$1\" for-each-ref --format=\"$2\" refs/tags/ | \"$0\" -C \"$1\" cat-file --batch=\"$3\"", git,
      path, format, "%(objectname) %(objecttype) %(objectsize) %(rest)"};

  auto countTags = [](const ostrel::FindAllTagsResponse& r) { return static_cast<size_t>(r.tags_size()); };
  // Warm the page cache and the server.
  Drain(client.FindAllTags(ctx, request), countTags);
  RunDirect(direct);

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const size_t listed = Drain(client.FindAllTags(ctx, request), countTags);
    const double rpc = Seconds(Clock::now() - start);
    start = Clock::now();
    RunDirect(direct);
    const double direct_git = Seconds(Clock::now() - start);
    if (listed != static_cast<size_t>(tags)) Fail("unexpected count: " + std::to_string(listed) + " tags");
    ratios.push_back(direct_git / rpc);
    std::printf("round %d: FindAllTags %.3fs (git %.3fs): %.2f\n", round + 1, rpc, direct_git, ratios.back());
  }
  const Summary s = Summarize(ratios);
  std::printf("FindAllTags, git over RPC: median %.2f, range %.2f-%.2f\n", s.median, s.low, s.high);
  cache->Stop();
  cancel();
  return 0;
}
