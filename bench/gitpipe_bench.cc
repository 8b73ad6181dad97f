// Listing every object of a large repository, two ways, in the same run:
//
//   stage     the object info stage CatfileInfoAllObjects, through the
//             command factory, each result taken as a consumer would
//             (ID, type and size);
//   direct    the same Git build run directly, `git cat-file --batch-check
//             --batch-all-objects --buffer --unordered` (the stage's flags),
//             its output read to the end with a plain read loop.
//
// Both are measured without "--use-mailmap" (the stage with the flag
// mailmap_options off), and again with it on both sides, which makes Git
// read every commit and tag. Each round runs each way once, alternating;
// the ratio is direct time over stage time (1.0: the stage costs nothing
// over Git), reported per round and as median and range.
//
// The repository is made once with `git fast-import` (a long history of
// small commits, each changing one file three directories deep, so each
// brings a blob, three trees and the commit) and kept in the data directory
// for later runs.
//
//   gitpipe_bench [commits (default 60000)] [rounds (default 7)] [data directory (default: a temporary one)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include "internal/base/context.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/gitpipe/catfile.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "gitpipe_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path with `commits` commits, unless it is there.
void CreateRepository(const std::string& git, const std::string& path, int commits) {
  if (std::filesystem::exists(path + "/refs/heads/main") || std::filesystem::exists(path + "/packed-refs")) return;
  std::filesystem::remove_all(path);
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", "-b", "main", path}); !out) Fail(out.error().Message());
  const auto start = Clock::now();
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int i = 0; i < commits; ++i) {
    const std::string file = "d" + std::to_string(i % 17) + "/e" + std::to_string(i / 17 % 13) + "/f" +
                             std::to_string(i / 221 % 7) + ".txt";
    const std::string message = "change " + std::to_string(i) + " to " + file + "\n";
    const std::string content = "version " + std::to_string(i) + " of " + file + "\n" + std::string(i % 97, '.') + "\n";
    std::fprintf(importer, "commit refs/heads/main\ncommitter Bench <bench@example.com> %d +0000\ndata %zu\n%s",
                 1500000000 + i, message.size(), message.c_str());
    std::fprintf(importer, "M 100644 inline %s\ndata %zu\n%s\n", file.c_str(), content.size(), content.c_str());
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
}

struct Listing {
  double seconds = 0;
  size_t objects = 0;
};

Listing Stage(const ostrel::Context& ctx, ostrel::gitcmd::RepositoryExecutor& repo) {
  Listing l;
  int64_t bytes = 0;
  const auto start = Clock::now();
  auto it = ostrel::gitpipe::CatfileInfoAllObjects(ctx, repo);
  while (it->Next()) {
    const ostrel::gitpipe::CatfileInfoResult& r = it->Result();
    bytes += r.ObjectSize() + static_cast<int64_t>(r.ObjectInfo.Oid.String().size() + r.ObjectType().size());
    ++l.objects;
  }
  if (ostrel::Error err = it->Err()) Fail(err.Message());
  l.seconds = Seconds(Clock::now() - start);
  if (bytes == 0) Fail("no objects");
  return l;
}

Listing Direct(const std::string& git, const std::string& path, bool mailmap) {
  std::vector<std::string> args = {git, "--git-dir", path, "cat-file"};
  if (mailmap) args.push_back("--use-mailmap");
  for (const char* flag : {"--batch-check", "--batch-all-objects", "--buffer", "--unordered"}) args.push_back(flag);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Listing l;
  const auto start = Clock::now();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  if (::posix_spawn(&pid, git.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  static char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    l.objects += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("git cat-file failed");
  l.seconds = Seconds(Clock::now() - start);
  return l;
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int commits = argc > 1 ? std::atoi(argv[1]) : 60000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir tmp;
  const std::string dataDir = argc > 3 ? argv[3] : tmp.path();
  const std::string storage = dataDir + "/storage";
  std::filesystem::create_directories(storage);
  const std::string relative = "gitpipe-" + std::to_string(commits) + ".git";
  const std::string path = storage + "/" + relative;

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, tmp.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the stage runs, for the direct way as well.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  CreateRepository(git, path, commits);

  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path(relative);
  ostrel::gitcmdtest::Repository repo(*factory, message, path);
  const ostrel::Context noMailmap = ostrel::metadata::NewIncomingContext(
      ctx, ostrel::metadata::MD::Pairs({"ostrel-feature-mailmap-options", "false"}));

  auto version = (*factory)->GitVersion(ctx);
  std::printf("%d commits, %d rounds, git %s (%s)\n", commits, rounds, version ? version->c_str() : "?", git.c_str());
  Stage(noMailmap, repo);  // warm the page cache
  Direct(git, path, false);

  for (const bool mailmap : {false, true}) {
    std::vector<double> ratios;
    size_t objects = 0;
    for (int round = 0; round < rounds; ++round) {
      Listing stage, direct;
      if (round % 2 == 0) {
        stage = Stage(mailmap ? ctx : noMailmap, repo);
        direct = Direct(git, path, mailmap);
      } else {
        direct = Direct(git, path, mailmap);
        stage = Stage(mailmap ? ctx : noMailmap, repo);
      }
      if (stage.objects != direct.objects) Fail("the stage and Git listed different numbers of objects");
      objects = stage.objects;
      ratios.push_back(direct.seconds / stage.seconds);
      std::printf("%s round %d: %zu objects, stage %.3f s, direct %.3f s, ratio %.3f\n",
                  mailmap ? "mailmap" : "plain", round + 1, objects, stage.seconds, direct.seconds, ratios.back());
    }
    const Summary s = Summarize(ratios);
    std::printf("%s: %zu objects, direct/stage median %.3f (range %.3f-%.3f)\n", mailmap ? "with --use-mailmap" : "plain",
                objects, s.median, s.low, s.high);
  }
  return 0;
}
