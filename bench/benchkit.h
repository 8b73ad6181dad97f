// What the benchmarks share, so that each says only what it compares:
//
//   - fixture repositories described by their parameters, generated once
//     and kept in a cache directory for later runs (Fixture), and placed
//     into a run's storage as cheap copies (Storage::Place);
//   - the server's services in this process on a Unix socket, over that
//     storage (InProcessServer), or both at once (ServedFixture), and the
//     Git build a benchmark's calls choose (InProcessServer::ChooseBuild);
//   - a round runner that measures the contenders one after another in
//     every round of one run, in the listed order or rotating which goes
//     first (RunRounds), and Summarize and PrintSummary (summary.h) for
//     median and range;
//   - the baselines' plumbing: a program or shell pipeline run directly with
//     its output read to the end (RunDirect, RunShell), an RPC stream read
//     to the end (Drain), and Fail for what cannot go on;
//   - the command line most benchmarks take (ParseArgs).
//
//   const bench::Args args = bench::ParseArgs(argc, argv, 300, 5);
//   const bench::ServedFixture served({"text-files", {{"mib", "300"}}}, build);
//   ostrel::RepositoryServiceClient client(served.server().Dial());
//   bench::RunRounds(args.rounds, {viaRPC, viaGit}, bench::Order::kListed, [&](int round, const bench::Times& t) {...});
//
// A benchmark runs on one thread: nothing here is meant for concurrent use
// unless said so.
#ifndef OSTREL_BENCH_BENCHKIT_H_
#define OSTREL_BENCH_BENCHKIT_H_

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/summary.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/rpc/client.h"
#include "internal/ostrel/config/config.h"
#include "internal/testhelper/fs.h"
#include "shared.pb.h"

namespace ostrel {
namespace gitcmd {
class ExecCommandFactory;
}
namespace catfile {
class ProcessCache;
}
namespace localrepo {
class Factory;
}
namespace rpc {
class ServiceRegistrar;
}  // namespace rpc
namespace service {
struct Dependencies;
}
}  // namespace ostrel

namespace ostrel::bench {

// Ends the benchmark: "<program>: what" on standard error, exit status 1.
[[noreturn]] void Fail(const std::string& what);

// The value, or the end of the benchmark with the error's message.
template <typename T>
T Must(Result<T> r) {
  if (!r) Fail(r.error().Message());
  return std::move(*r);
}
void Must(const Error& err);

// Runs args (args[0] a path) with its standard output read to the end
// through a pipe, standard input and error inherited; the bytes read. Each
// piece read goes to seen when given. Fails the benchmark when the program
// exits with a status above max_status (git grep, say, exits 1 when nothing
// matches) or by a signal.
size_t RunDirect(const std::vector<std::string>& args, int max_status = 0,
                 const std::function<void(std::string_view)>& seen = nullptr);
// The same for a shell script (`/bin/sh -ec script`), for pipelines.
size_t RunShell(const std::string& script);
// What args writes to standard output; fails the benchmark unless it exits 0.
std::string Output(const std::vector<std::string>& args);
// Output without its trailing newlines: an object name, say.
std::string Line(const std::vector<std::string>& args);

// Reads a server stream to its end; the sum of count(message) over its
// messages. Fails the benchmark on any error but the end of the stream.
template <typename Resp, typename Count>
size_t Drain(Result<rpc::ClientReader<Resp>> stream, Count count) {
  if (!stream) Fail(stream.error().Message());
  size_t total = 0;
  for (;;) {
    Result<Resp> msg = stream->Recv();
    if (!msg) {
      if (Is(msg.error(), ErrEOF)) return total;
      Fail(msg.error().Message());
    }
    total += count(*msg);
  }
}

// The command line most benchmarks take, "[size] [rounds] [build: prev|master]
// [fixture cache directory]": what is not given takes its default (build
// "prev", the cache directory CacheDir()).
struct Args {
  int size;
  int rounds;
  std::string build;
  std::string cache;  // "" for CacheDir()
};
Args ParseArgs(int argc, char** argv, int size, int rounds);

// A fixture repository: what it is made of (kind: "random-blobs") and the
// parameters it is made with ({"mib", "300"}), which together name it in
// the cache. Change the kind or a parameter when the way it is built
// changes, or the cache serves the old one.
struct FixtureSpec {
  std::string kind;
  std::vector<std::pair<std::string, std::string>> params;

  // The cache's name of the repository: "random-blobs-mib300.git".
  std::string Name() const;
};

// Builds a bare repository at path (which does not exist yet).
using FixtureBuilder = std::function<void(const std::string& path)>;

// The cache directory: $OSTREL_BENCH_CACHE, else ostrel-bench-cache under
// $TMPDIR (or /tmp), where the runs' temporary storages lie too, so that
// Storage::Place can link rather than copy.
std::string CacheDir();

// The path of spec's bare repository in dir (the cache directory when
// empty), built by build on first use: under a temporary name, renamed into
// place once complete, so that an interrupted build leaves nothing that
// passes for a fixture and two runs building at once keep the first (a
// build prints "created <path> in <seconds> s"). The repository is shared
// by later runs: benchmarks that write to theirs work on a placed copy.
std::string Fixture(const FixtureSpec& spec, const FixtureBuilder& build, const std::string& dir = "");

// A bare repository at path made with the packed Git (master build).
void InitBare(const std::string& path);

// `git fast-import` of the packed Git into the repository at path, fed
// through stdio as the benchmark generates the stream (fixtures of
// hundreds of MiB are never held whole). Close (or the destructor) ends
// the stream and fails the benchmark when the import failed. The options
// are words of the shell command line before the subcommand
// ("-c fastimport.unpackLimit=0") and after it ("--max-pack-size=128m").
class Importer {
 public:
  explicit Importer(const std::string& path, const std::string& git_options = "",
                    const std::string& import_options = "");
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // The stream the commands go to.
  FILE* stream() const { return pipe_; }
  // Starts a commit on ref by "A U Thor" and "C O Mitter" at the time when
  // (seconds since the epoch, +0100) with the message "commit".
  void Commit(const std::string& ref, long when);
  // Writes a linear history of commits commits on ref, marked :1 to
  // :commits, each with a message of a few hundred bytes and a one-line
  // file "f".
  void History(const std::string& ref, int commits);
  // Starts a commit on ref with message by "Bench <bench@example.com>" at
  // the time when (+0000) and, when author is given ("Name <email> <seconds>
  // <zone>"), by that author.
  void Commit(const std::string& ref, long when, std::string_view message, const std::string& author = "");
  // Writes a file of the current commit: "M 100644 inline path" and its data.
  void File(const std::string& path, std::string_view content);
  void Close();

 private:
  FILE* pipe_ = nullptr;
};

// Fills blob with random bytes of rng: content no compressor shrinks.
void FillRandom(std::mt19937_64& rng, std::string& blob);

// A bare repository at path with mib MiB of random blobs, 1 MiB each
// ("blob-00000", ...), over commits of 16 blobs on main, all in one pack.
void CreateRandomBlobs(const std::string& path, int mib);

// A bare repository at path of about objects objects: commits of 1,000 new
// files of lines random lines each (in a directory of their own,
// "d0000/f0000.txt"), all in one pack.
void CreateFileCommits(const std::string& path, int objects, int lines);

// A bare repository at path in which main and feature have diverged: a base
// commit of 200 files of about 500 bytes in ten directories ("dir<i % 10>/f<i>")
// on main, marked :1; then feature, the fast-import commands of the commits
// on refs/heads/feature (the first "from :1"); then one commit on main at
// main_when that adds "top". What the benchmarks of the branch operations
// (merge, rebase) combine.
void CreateDivergedBranches(const std::string& path, const std::string& feature, long main_when);

// The tips of main and feature of the repository at path, read with git.
struct BranchTips {
  std::string main, feature;
};
BranchTips ReadBranchTips(const std::string& git, const std::string& path);

// Fills what the requests of the branch operations share: the repository
// "bench.git", the user "Jane Doe", main as the first parent and the
// feature's tip as the source.
template <typename Request>
void SetBranchOperation(Request& request, const BranchTips& tips) {
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  request.mutable_user()->set_name("Jane Doe");
  request.mutable_user()->set_email("jane@example.com");
  request.set_first_parent_ref("refs/heads/main");
  request.set_source_sha(tips.feature);
}

// Places a copy of the repository at source at target (which does not
// exist yet; its parents are made). The files are hard links where they can
// be (Git never writes into a file it has written: it writes a new one and
// renames it over), copies where they cannot.
void Place(const std::string& source, const std::string& target);

// A temporary storage directory for one run, removed with what it holds.
class Storage {
 public:
  Storage() : storage_(dir_.Mkdir("storage")) {}

  // The storage directory, to be served as "default".
  const std::string& path() const { return storage_; }
  // The run's temporary directory, for anything else the run makes.
  const testhelper::TempDir& dir() const { return dir_; }
  // Places a copy of the repository at source into the storage as
  // relative (see Place) and returns its path.
  std::string Place(const std::string& source, const std::string& relative = "bench.git") const;

 private:
  testhelper::TempDir dir_;
  std::string storage_;
};

// The server's services in this process, served on a Unix socket, over the
// storages of cfg (with the dependencies a server gives them: locator, Git
// command factory of the packed builds, cat-file cache, backchannel
// registry, transaction manager, repository counter, local repositories).
struct ServerOptions {
  // What serves the calls: the bare RPC runtime, or a server of the server
  // factory (the whole interceptor chain) as the running server's internal
  // or external (insecure) one.
  enum class Kind { kBare, kInternal, kExternal };
  Kind kind = Kind::kBare;
  // The services: every one, as the server registers them, unless set.
  std::function<void(rpc::ServiceRegistrar&, const service::Dependencies&)> register_services;
};

class InProcessServer {
 public:
  // cfg's storages are served; its runtime directory is made when unset.
  explicit InProcessServer(config::Cfg cfg, ServerOptions opts = {});
  // The storage "default" at storage.
  explicit InProcessServer(const std::string& storage, ServerOptions opts = {});
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // "unix:/..."
  const std::string& address() const { return address_; }
  std::shared_ptr<rpc::ClientConn> Dial() const;
  const config::Cfg& cfg() const { return cfg_; }
  const std::shared_ptr<gitcmd::ExecCommandFactory>& factory() const { return factory_; }
  const localrepo::Factory& repositories() const;
  // The Git program the server runs for a call of ctx (whose incoming
  // flags choose the build), for the direct runs to use the same.
  std::string Git(const Context& ctx = Context()) const;
  // Its version, "?" when it cannot be told.
  std::string GitVersion(const Context& ctx = Context()) const;
  // The message naming the repository relative of the storage.
  static ostrel::Repository Repository(const std::string& relative = "bench.git",
                                       const std::string& storage = "default");

  // A Git build as a benchmark's calls choose it ("prev" or "master"): the
  // context the client's calls go out with (the master build's feature
  // flag set for "master", nothing for "prev", the default), what the
  // server sees of such a call (BuildContext), and the Git program and
  // version it then runs, which the direct runs use too.
  struct Build {
    Context outgoing;
    Context incoming;
    std::string git;
    std::string version;
  };
  // The benchmark fails when the version cannot be told.
  Build ChooseBuild(const std::string& name) const;

 private:
  struct Serving;

  testhelper::TempDir dir_;
  config::Cfg cfg_;
  std::shared_ptr<gitcmd::ExecCommandFactory> factory_;
  std::shared_ptr<catfile::ProcessCache> cache_;
  std::unique_ptr<localrepo::Factory> repositories_;
  std::string address_;
  std::unique_ptr<Serving> serving_;
};

// A fixture repository (see Fixture: cache is the cache directory, "" for
// CacheDir()) placed into a run's storage as relative, and the server's
// services in this process over that storage: what a benchmark of one
// service runs against.
class ServedFixture {
 public:
  ServedFixture(const FixtureSpec& spec, const FixtureBuilder& build, const std::string& relative = "bench.git",
                const std::string& cache = "", ServerOptions opts = {});

  // The placed repository.
  const std::string& path() const { return path_; }
  // The message naming it.
  ostrel::Repository repository() const { return InProcessServer::Repository(relative_); }
  const Storage& storage() const { return storage_; }
  const InProcessServer& server() const { return server_; }

 private:
  Storage storage_;
  std::string relative_;
  std::string path_;
  InProcessServer server_;
};

// Reads a server stream of commits (ListCommits, FindCommits and the like)
// to its end; the commits it held.
template <typename Resp>
size_t DrainCommits(Result<rpc::ClientReader<Resp>> stream) {
  return Drain(std::move(stream), [](const Resp& r) { return static_cast<size_t>(r.commits_size()); });
}

// A context whose incoming metadata chooses the Git build ("master" or
// "prev"), as a call's flags would: for InProcessServer::Git and the
// factory.
Context BuildContext(const std::string& build);

// Calls per second of call(client) run in a loop by clients threads at once
// for the duration; the benchmark fails (with "call failed") as soon as a
// call returns false. For the contenders of a throughput benchmark.
double CallRate(int clients, std::chrono::duration<double> duration, const std::function<bool(int client)>& call);

// The words that give a Git run directly the durability the server asks
// of every Git it runs ("-c core.fsync=objects,derived-metadata,reference
// -c core.fsyncMethod=fsync"), to go before the subcommand: a baseline of
// a write compares like with like.
std::vector<std::string> DurableGitOptions();

// The machine's load averages over 1, 5 and 15 minutes, "load 1.02 0.87
// 0.66 on 15 cores", for a run to print where it starts and ends: ratios of
// a busy machine say less than those of a quiet one.
std::string LoadAverage();

// The seconds of each contender in one round, in the order listed.
using Times = std::vector<double>;
// Contenders measured one after the other in the same round.
using Contenders = std::vector<std::function<void()>>;

enum class Order {
  kListed,    // every round in the order listed
  kRotating,  // each round starts one further: A B C, B C A, C A B, ...
              // (two contenders alternate: A B, B A, ...)
};

// Runs rounds rounds, each timing every contender once, and hands each
// round's times to report (round counts from 0), which prints them and
// keeps the ratios. tidy, when given, runs untimed after every contender
// (removing a clone, say).
void RunRounds(int rounds, const Contenders& contenders, Order order,
               const std::function<void(int round, const Times&)>& report,
               const std::function<void()>& tidy = nullptr);
// Several comparisons in each round, one after the other, each rotating on
// its own: in round r comparison k starts with its contender (r + k) mod
// its size (so two pairs alternate out of step). report gets the times of
// each.
void RunRounds(int rounds, const std::vector<Contenders>& comparisons,
               const std::function<void(int round, const std::vector<Times>&)>& report);

// A write over RPC against the same write by Git run directly, plainly and
// with the server's durability (DurableGitOptions): after one warm-up run
// of rpc and of direct(false), rounds rounds (rotating) each time count
// runs of rpc, direct(false) and direct(true), print "round N: <name> Xs,
// git Ys (Y/X), git with fsync Zs (Z/X)", and the end prints both ratios'
// median and range and the machine's load at the start and the end.
void CompareWithGit(const std::string& name, int rounds, int count, const std::function<void()>& rpc,
                    const std::function<void(bool durable)>& direct);

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_BENCHKIT_H_
