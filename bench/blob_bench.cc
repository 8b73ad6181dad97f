// Listing a few hundred thousand blobs through the blob service, against
// Git doing the same work run directly, in the same run:
//
//   all-headers  ListAllBlobs with bytes_limit 0, against `git cat-file
//                --batch-check --batch-all-objects --buffer --unordered`;
//   all-content  ListAllBlobs with bytes_limit -1, against the same with
//                "--batch";
//   reachable    ListBlobs over "--all" with bytes_limit -1, against
//                `git rev-list --objects --all --no-object-names
//                --filter=object:type=blob --filter-provided-objects |
//                git cat-file --batch --buffer`.
//
// The server runs in this process on a Unix socket, with the service as
// RegisterAll puts it there, and the client reads every response to the
// end. The direct commands use the Git build the server uses for the call
// and the flags its stages give that build ("--use-mailmap", the feature
// flag's default, and "--filter=object:type=blob" where the build's
// `cat-file` has it), and their output is read to the end with a plain
// read loop. Each round runs each way once, alternating which goes first;
// the ratio is direct time over RPC time (1.0: the service costs nothing
// over Git), reported per round and as median and range.
//
// The repository is made once with `git fast-import`: commits of 100 new
// files each, two directories deep, contents of 20 to 420 bytes; it is
// kept in the data directory for later runs.
//
//   blob_bench [blobs (default 300000)] [rounds (default 5)] [build: prev|master (default prev)] [data directory]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "blob.ostrel.h"
#include "internal/base/context.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "blob_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr int kFilesPerCommit = 100;

void CreateRepository(const std::string& git, const std::string& path, int blobs) {
  if (std::filesystem::exists(path + "/refs/heads/main") || std::filesystem::exists(path + "/packed-refs")) return;
  std::filesystem::remove_all(path);
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "-b", "main", path}); !out) Fail(out.error().Message());
  const auto start = Clock::now();
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  const std::string filler(512, 'x');
  for (int c = 0; c * kFilesPerCommit < blobs; ++c) {
    const std::string message = "commit " + std::to_string(c) + "\n";
    std::fprintf(importer, "commit refs/heads/main\ncommitter Bench <bench@example.com> %d +0000\ndata %zu\n%s",
                 1500000000 + c, message.size(), message.c_str());
    for (int j = 0; j < kFilesPerCommit && c * kFilesPerCommit + j < blobs; ++j) {
      const std::string file = "a" + std::to_string(c / 64) + "/d" + std::to_string(c) + "/f" + std::to_string(j);
      const std::string content =
          "blob " + std::to_string(c) + " " + std::to_string(j) + "\n" + filler.substr(0, (c * 7 + j * 13) % 400) + "\n";
      std::fprintf(importer, "M 100644 inline %s\ndata %zu\n%s\n", file.c_str(), content.size(), content.c_str());
    }
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

struct Run {
  double seconds = 0;
  size_t bytes = 0;  // data bytes (RPC) or output bytes (direct)
  size_t blobs = 0;  // first items (RPC)
};

// Runs command with /bin/sh and reads its output to the end.
Run Direct(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  Run r;
  const auto start = Clock::now();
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
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.bytes += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("failed: " + command);
  r.seconds = Seconds(Clock::now() - start);
  return r;
}

template <typename Resp>
Run Drain(ostrel::Result<ostrel::rpc::ClientReader<Resp>> reader, Clock::time_point start) {
  if (!reader) Fail(reader.error().Message());
  Run r;
  for (;;) {
    auto msg = reader->Recv();
    if (!msg) {
      if (ostrel::Is(msg.error(), ostrel::ErrEOF)) break;
      Fail(msg.error().Message());
    }
    for (const auto& item : msg->blobs()) {
      r.bytes += item.data().size();
      if (!item.oid().empty()) ++r.blobs;
    }
  }
  r.seconds = Seconds(Clock::now() - start);
  return r;
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int blobs = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string build = argc > 3 ? argv[3] : "prev";

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 4 ? argv[4] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string relative = "blobs-" + std::to_string(blobs) + ".git";
  const std::string path = storage + "/" + relative;

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  std::shared_ptr<const ostrel::storages::Locator> locator = ostrel::config::NewLocator(cfg);
  std::shared_ptr<ostrel::catfile::ProcessCache> cache = ostrel::catfile::NewCache(cfg);

  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = locator;
  deps.GitCmdFactory = *factory;
  deps.CatfileCache = cache;
  deps.LocalRepositoryFactory = ostrel::localrepo::NewFactory(ostrel::log::Logger(), locator, *factory, cache);
  ostrel::rpc::Server server;
  ostrel::service::setup::RegisterAll(server, deps);
  ostrel::testhelper::UnixServer serving(server);
  const ostrel::BlobServiceClient client = ostrel::NewBlobServiceClient(serving.Dial());

  auto [base, cancel] = ostrel::WithCancel(ostrel::Context());
  const ostrel::Context ctx =
      build == "master"
          ? ostrel::metadata::NewOutgoingContext(base, ostrel::metadata::MD::Pairs({"ostrel-feature-git-master", "true"}))
          : base;
  const ostrel::Context serverSide =
      build == "master"
          ? ostrel::metadata::NewIncomingContext(base, ostrel::metadata::MD::Pairs({"ostrel-feature-git-master", "true"}))
          : base;
  const std::string git = (*factory)->GetExecutionEnvironment(serverSide).BinaryPath;
  auto version = (*factory)->GitVersion(serverSide);
  if (!version) Fail(version.error().Message());
  CreateRepository(git, path, blobs);

  // `cat-file --filter=object:type=` came with Git 2.50.
  int major = 0, minor = 0;
  std::sscanf(version->c_str(), "%d.%d", &major, &minor);
  const bool typeFilter = major > 2 || (major == 2 && minor >= 50);
  const std::string catfile = git + " --git-dir " + path + " cat-file --use-mailmap";
  const std::string allObjects = " --batch-all-objects --buffer --unordered" +
                                 std::string(typeFilter ? " --filter=object:type=blob" : "");

  ::ostrel::Repository repo;
  repo.set_storage_name("default");
  repo.set_relative_path(relative);

  struct Way {
    std::string name;
    std::function<Run()> rpc;
    std::string direct;
  };
  const std::vector<Way> ways = {
      {"all-headers",
       [&] {
         ostrel::ListAllBlobsRequest req;
         *req.mutable_repository() = repo;
         req.set_bytes_limit(0);
         const auto start = Clock::now();
         return Drain(client.ListAllBlobs(ctx, req), start);
       },
       catfile + " --batch-check" + allObjects},
      {"all-content",
       [&] {
         ostrel::ListAllBlobsRequest req;
         *req.mutable_repository() = repo;
         req.set_bytes_limit(-1);
         const auto start = Clock::now();
         return Drain(client.ListAllBlobs(ctx, req), start);
       },
       catfile + " --batch" + allObjects},
      {"reachable",
       [&] {
         ostrel::ListBlobsRequest req;
         *req.mutable_repository() = repo;
         req.add_revisions("--all");
         req.set_bytes_limit(-1);
         const auto start = Clock::now();
         return Drain(client.ListBlobs(ctx, req), start);
       },
       git + " --git-dir " + path +
           " rev-list --objects --all --no-object-names --filter=object:type=blob --filter-provided-objects | " +
           catfile + " --batch --buffer"},
  };

  std::printf("%d blobs, %d rounds, git %s (%s)\n", blobs, rounds, version->c_str(), git.c_str());
  for (const Way& way : ways) {
    way.rpc();  // warm the page cache and the reader cache
    Direct(way.direct);
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
      Run rpc, direct;
      if (round % 2 == 0) {
        rpc = way.rpc();
        direct = Direct(way.direct);
      } else {
        direct = Direct(way.direct);
        rpc = way.rpc();
      }
      if (static_cast<int>(rpc.blobs) != blobs) Fail(way.name + ": listed " + std::to_string(rpc.blobs) + " blobs");
      ratios.push_back(direct.seconds / rpc.seconds);
      std::printf("%s round %d: rpc %.3f s (%zu data bytes), direct %.3f s (%zu output bytes), ratio %.3f\n",
                  way.name.c_str(), round + 1, rpc.seconds, rpc.bytes, direct.seconds, direct.bytes, ratios.back());
    }
    const Summary s = Summarize(ratios);
    std::printf("%s: direct/rpc median %.3f (range %.3f-%.3f)\n", way.name.c_str(), s.median, s.low, s.high);
  }
  cache->Stop();
  return 0;
}
