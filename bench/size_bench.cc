// RepositorySize of a repository with 50,000 loose objects, called over a
// Unix socket, against `du -sb` of the same directory run directly,
// measured in the same run.
//
// Both walk the same tree and ask the file system about every entry; the
// RPC adds the call and the server's filter. Each round measures both once
// and prints the RPC's time over du's (1.0: the RPC costs nothing beyond
// du); the end prints the ratio's median and range. The sizes differ: du
// also counts the directories themselves, which RepositorySize leaves out.
//
//   size_bench [objects] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
  std::fprintf(stderr, "size_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(const std::vector<std::string>& args) {
  if (auto out = ostrel::testhelper::Run(args); !out) Fail(out.error().Message());
}

// A bare repository at path whose objects are all loose: objects distinct
// blobs in one commit, imported as a pack and then unpacked.
void CreateRepository(const std::string& git, const std::string& path, int objects) {
  Run({git, "init", "-q", "--bare", "--initial-branch=main", path});
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::fprintf(importer,
               "commit refs/heads/main\nauthor A U Thor <author@example.com> 1700000000 +0100\n"
               "committer C O Mitter <committer@example.com> 1700000000 +0100\ndata 7\ncommit\n");
  for (int i = 0; i < objects; ++i) {
    const std::string content = "blob number " + std::to_string(i) + "\n";
    std::fprintf(importer, "M 100644 inline f/%06d\ndata %zu\n%s\n", i, content.size(), content.c_str());
  }
  std::fputc('\n', importer);
  if (::pclose(importer) != 0) Fail("fast-import failed");
  const std::string packDir = path + "/objects/pack";
  const std::string aside = path + ".packs";
  std::filesystem::rename(packDir, aside);
  std::filesystem::create_directory(packDir);
  for (const auto& e : std::filesystem::directory_iterator(aside)) {
    if (e.path().extension() != ".pack") continue;
    Run({"/bin/sh", "-c", "\"$1\" -C \"$2\" unpack-objects -q < \"$3\"", "sh", git, path, e.path().string()});
  }
  std::filesystem::remove_all(aside);
}

// Runs args and reads their output to the end; the output.
std::string RunDirect(const std::vector<std::string>& args) {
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
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) Fail("read");
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  CreateRepository(ostrel::testhelper::GitPath(), path, objects);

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
  deps.TransactionManager =
      ostrel::transaction::NewManager(ostrel::log::Logger(), std::make_shared<ostrel::backchannel::Registry>(), cfg);
  deps.RepositoryCounter = std::make_shared<ostrel::counter::RepositoryCounter>(cfg.storage);
  deps.LocalRepositoryFactory =
      ostrel::localrepo::NewFactory(ostrel::log::Logger(), deps.StorageLocator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::service::setup::RegisterAll(server, deps);
  ostrel::testhelper::UnixServer serving(server);
  ostrel::RepositoryServiceClient client(serving.Dial());

  ostrel::RepositorySizeRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  const std::vector<std::string> du = {"/usr/bin/du", "-sb", path};
  const ostrel::Context ctx;
  auto measure = [&] {
    auto got = client.RepositorySize(ctx, request);
    if (!got) Fail(got.error().Message());
    return got->size();
  };

  // Warm the page cache and the server.
  const int64_t kib = measure();
  const std::string duText = RunDirect(du);
  std::printf("%d loose objects, %lld KiB by RepositorySize, du -sb: %s", objects, static_cast<long long>(kib),
              duText.c_str());

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    measure();
    const double rpcTime = Seconds(Clock::now() - start);
    start = Clock::now();
    RunDirect(du);
    const double duTime = Seconds(Clock::now() - start);
    ratios.push_back(rpcTime / duTime);
    std::printf("round %d: RepositorySize %.4fs, du -sb %.4fs: %.3f\n", round + 1, rpcTime, duTime, ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("RepositorySize over du -sb: median %.3f, range %.3f-%.3f\n", s.median, s.low, s.high);
  cache->Stop();
  return 0;
}
