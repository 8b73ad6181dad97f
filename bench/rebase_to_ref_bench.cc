// Rebasing a 100-commit branch into a target reference through
// UserRebaseToRef over a Unix socket, with the flag rebase_with_replay on
// (on the master build, whose replay the server then uses), against what
// the service asks of Git run directly, measured in the same run: `git
// replay` of the branch onto main and `git update-ref` of the target with
// its old value.
//
// The direct runs go twice: as a user would type them, and with the object
// durability the server asks of every Git it runs (core.fsync of objects,
// one fsync per file), which alone makes the replay of 100 commits three
// to four times slower on a disk. Each round rebases `rebases` times each
// way and prints the direct times over the RPC's (1.0: the RPC costs
// nothing beyond Git); the end prints each ratio's median and range. Every
// rebase has a committer date of its own, so each writes 100 new commits
// and the target moves every time.
//
//   rebase_to_ref_bench [rebases] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"
#include "operations.ostrel.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "rebase_to_ref_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Git(const std::vector<std::string>& args) {
  auto out = ostrel::testhelper::Run(args);
  if (!out) Fail(out.error().Message());
  std::string text = *out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

constexpr int kBranchCommits = 100;

// A bare repository at path with 200 files on main, a feature branch of
// 100 commits that each change another of them, and one more commit on
// main, so that every branch commit is replayed onto a new tree.
void CreateRepository(const std::string& git, const std::string& path) {
  Git({git, "init", "-q", "--bare", "--initial-branch=main", path});
  std::string script = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1700000000 +0000\ndata 5\nbase\n";
  for (int i = 0; i < 200; ++i) {
    const std::string content = "file " + std::to_string(i) + "\n" + std::string(500, 'x') + "\n";
    script += "M 100644 inline dir" + std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " +
              std::to_string(content.size()) + "\n" + content;
  }
  for (int i = 0; i < kBranchCommits; ++i) {
    const std::string content = "changed " + std::to_string(i) + "\n";
    script += "\ncommit refs/heads/feature\ncommitter C <c@example.com> " + std::to_string(1700000001 + i) +
              " +0000\ndata 7\nchange\n" + (i == 0 ? "from :1\n" : "") + "M 100644 inline dir" +
              std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " + std::to_string(content.size()) + "\n" +
              content;
  }
  script += "\ncommit refs/heads/main\ncommitter C <c@example.com> 1700000200 +0000\ndata 5\nmain\nfrom :1\n"
            "M 100644 inline top\ndata 4\ntop\n\n";
  if (ostrel::Error err = ostrel::testhelper::FastImport(path, script)) Fail(err.Message());
}

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int rebases = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  // The master build, for the server and the direct runs alike: the older
  // one has no replay that the server could use.
  const ostrel::Context buildCtx = ostrel::metadata::NewIncomingContext(
      ostrel::Context(), ostrel::metadata::MD::Pairs({ostrel::featureflag::GitMaster.MetadataKey(), "true"}));
  const std::string git = (*factory)->GetExecutionEnvironment(buildCtx).BinaryPath;
  CreateRepository(git, path);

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
  ostrel::OperationServiceClient client(serving.Dial());

  auto [base, cancel] = ostrel::WithCancel(ostrel::Context());
  const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
      base, {ostrel::featureflag::GitMaster.MetadataKey(), "true", ostrel::featureflag::RebaseWithReplay.MetadataKey(),
             "true"});
  auto version = (*factory)->GitVersion(buildCtx);
  std::printf("%d rebases of %d commits a round, %d rounds, git %s\n", rebases, kBranchCommits, rounds,
              version ? version->c_str() : "?");
  const std::string main = Git({git, "-C", path, "rev-parse", "refs/heads/main"});
  const std::string feature = Git({git, "-C", path, "rev-parse", "refs/heads/feature"});

  ostrel::UserRebaseToRefRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  request.mutable_user()->set_name("Jane Doe");
  request.mutable_user()->set_email("jane@example.com");
  request.set_first_parent_ref("refs/heads/main");
  request.set_source_sha(feature);
  request.set_target_ref("refs/change-requests/1/head");

  int64_t when = 1800000000;
  auto viaRPC = [&] {
    request.mutable_timestamp()->set_seconds(++when);
    auto got = client.UserRebaseToRef(ctx, request);
    if (!got) Fail(got.error().Message());
  };
  std::string directTarget = std::string(main.size(), '0');
  auto direct = [&](bool durable) {
    const std::string date = std::to_string(++when) + " +0000";
    std::vector<std::string> replay = {"/usr/bin/env", "GIT_COMMITTER_NAME=Jane Doe",
                                       "GIT_COMMITTER_EMAIL=jane@example.com", "GIT_COMMITTER_DATE=" + date, git};
    if (durable) {
      replay.insert(replay.end(),
                    {"-c", "core.fsync=objects,derived-metadata", "-c", "core.fsyncMethod=fsync"});
    }
    // "update refs/heads/feature <new> <old>": replay names the branch it
    // would move, which it can only do for a range given by reference names.
    replay.insert(replay.end(), {"-C", path, "replay", "--ref-action=print", "--onto", main,
                                 "refs/heads/main..refs/heads/feature"});
    const std::string update = Git(replay);
    const size_t start = update.find(' ', update.find(' ') + 1) + 1;
    const std::string tip = update.substr(start, update.find(' ', start) - start);
    Git({git, "-C", path, "update-ref", "refs/change-requests/2/head", tip, directTarget});
    directTarget = tip;
  };
  // Warm the page cache and the server.
  viaRPC();
  direct(false);

  std::vector<double> plainRatios, durableRatios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < rebases; ++i) viaRPC();
    const double rpc = Seconds(Clock::now() - start);
    double directGit[2];
    for (const bool durable : {false, true}) {
      start = Clock::now();
      for (int i = 0; i < rebases; ++i) direct(durable);
      directGit[durable] = Seconds(Clock::now() - start);
    }
    plainRatios.push_back(directGit[0] / rpc);
    durableRatios.push_back(directGit[1] / rpc);
    std::printf("round %d: UserRebaseToRef %.3fs, git %.3fs (%.2f), git with fsync %.3fs (%.2f)\n", round + 1, rpc,
                directGit[0], plainRatios.back(), directGit[1], durableRatios.back());
  }
  const Summary plain = Summarize(plainRatios), durable = Summarize(durableRatios);
  std::printf("UserRebaseToRef, git over RPC: median %.2f, range %.2f-%.2f\n", plain.median, plain.low, plain.high);
  std::printf("UserRebaseToRef, git with fsync over RPC: median %.2f, range %.2f-%.2f\n", durable.median, durable.low,
              durable.high);
  cache->Stop();
  cancel();
  return 0;
}
