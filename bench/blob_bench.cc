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
// kept in the fixture cache for later runs.
//
//   blob_bench [blobs (default 300000)] [rounds (default 5)] [build: prev|master (default prev)] [fixture cache directory]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchkit.h"
#include "blob.ostrel.h"

namespace bench = ostrel::bench;

namespace {

constexpr int kFilesPerCommit = 100;

void CreateRepository(const std::string& path, int blobs) {
  bench::InitBare(path);
  {
    bench::Importer importer(path);
    const std::string filler(512, 'x');
    for (int c = 0; c * kFilesPerCommit < blobs; ++c) {
      importer.Commit("refs/heads/main", 1500000000 + c, "commit " + std::to_string(c) + "\n");
      for (int j = 0; j < kFilesPerCommit && c * kFilesPerCommit + j < blobs; ++j) {
        const std::string file = "a" + std::to_string(c / 64) + "/d" + std::to_string(c) + "/f" + std::to_string(j);
        importer.File(file, "blob " + std::to_string(c) + " " + std::to_string(j) + "\n" +
                                filler.substr(0, (c * 7 + j * 13) % 400) + "\n");
      }
    }
  }
}

struct Counted {
  size_t bytes = 0;  // data bytes (RPC) or output bytes (direct)
  size_t blobs = 0;  // first items (RPC)
};

template <typename Resp>
Counted Drain(ostrel::Result<ostrel::rpc::ClientReader<Resp>> reader) {
  Counted c;
  c.bytes = bench::Drain(std::move(reader), [&](const Resp& msg) {
    size_t bytes = 0;
    for (const auto& item : msg.blobs()) {
      bytes += item.data().size();
      if (!item.oid().empty()) ++c.blobs;
    }
    return bytes;
  });
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args = bench::ParseArgs(argc, argv, 300000, 5);
  const int blobs = args.size, rounds = args.rounds;

  const std::string relative = "blobs-" + std::to_string(blobs) + ".git";
  const bench::ServedFixture served({"blobs", {{"blobs", std::to_string(blobs)}}},
                                    [&](const std::string& p) { CreateRepository(p, blobs); }, relative, args.cache);
  const std::string& path = served.path();
  const ostrel::BlobServiceClient client = ostrel::NewBlobServiceClient(served.server().Dial());
  const auto [ctx, incoming, git, version] = served.server().ChooseBuild(args.build);

  // `cat-file --filter=object:type=` came with Git 2.50.
  int major = 0, minor = 0;
  std::sscanf(version.c_str(), "%d.%d", &major, &minor);
  const bool typeFilter = major > 2 || (major == 2 && minor >= 50);
  const std::string catfile = git + " --git-dir " + path + " cat-file --use-mailmap";
  const std::string allObjects = " --batch-all-objects --buffer --unordered" +
                                 std::string(typeFilter ? " --filter=object:type=blob" : "");

  const ostrel::Repository repo = served.repository();
  struct Way {
    std::string name;
    std::function<Counted()> rpc;
    std::string direct;
  };
  const std::vector<Way> ways = {
      {"all-headers",
       [&] {
         ostrel::ListAllBlobsRequest req;
         *req.mutable_repository() = repo;
         req.set_bytes_limit(0);
         return Drain(client.ListAllBlobs(ctx, req));
       },
       catfile + " --batch-check" + allObjects},
      {"all-content",
       [&] {
         ostrel::ListAllBlobsRequest req;
         *req.mutable_repository() = repo;
         req.set_bytes_limit(-1);
         return Drain(client.ListAllBlobs(ctx, req));
       },
       catfile + " --batch" + allObjects},
      {"reachable",
       [&] {
         ostrel::ListBlobsRequest req;
         *req.mutable_repository() = repo;
         req.add_revisions("--all");
         req.set_bytes_limit(-1);
         return Drain(client.ListBlobs(ctx, req));
       },
       git + " --git-dir " + path +
           " rev-list --objects --all --no-object-names --filter=object:type=blob --filter-provided-objects | " +
           catfile + " --batch --buffer"},
  };

  std::printf("%d blobs, %d rounds, git %s (%s)\n", blobs, rounds, version.c_str(), git.c_str());
  for (const Way& way : ways) {
    way.rpc();  // warm the page cache and the reader cache
    bench::RunShell(way.direct);
    Counted rpc, direct;
    std::vector<double> ratios;
    bench::RunRounds(
        rounds, {[&] { rpc = way.rpc(); }, [&] { direct.bytes = bench::RunShell(way.direct); }},
        bench::Order::kRotating, [&](int round, const bench::Times& t) {
          if (static_cast<int>(rpc.blobs) != blobs) {
            bench::Fail(way.name + ": listed " + std::to_string(rpc.blobs) + " blobs");
          }
          ratios.push_back(t[1] / t[0]);
          std::printf("%s round %d: rpc %.3f s (%zu data bytes), direct %.3f s (%zu output bytes), ratio %.3f\n",
                      way.name.c_str(), round + 1, t[0], rpc.bytes, t[1], direct.bytes, ratios.back());
        });
    const bench::Summary s = bench::Summarize(ratios);
    std::printf("%s: direct/rpc median %.3f (range %.3f-%.3f)\n", way.name.c_str(), s.median, s.low, s.high);
  }
  return 0;
}
