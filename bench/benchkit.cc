/*
 * Gives benchmark programs their repositories, a server to call and the timing of rival ways to do
 * the same work. Fixture has a repository built once, usually through Importer and git
 * fast-import, and keeps it in a cache; Storage::Place links it into a storage, which
 * InProcessServer serves over a Unix socket from this process. RunRounds times the contenders and
 * passes each round's seconds to a report function, and CompareWithGit builds a full comparison of
 * an RPC with Git on top of it. A step that fails usually ends the process through Fail, so
 * callers have few errors to handle.
 */
#include "bench/benchkit.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/base/net.h"
#include "internal/ostrel/server/server_factory.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/dependencies.h"
#include "internal/ostrel/service/setup/setup.h"
#include "internal/ostrel/storage/counter/counter.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/rpc.h"

extern char** environ;

namespace ostrel::bench {

namespace fs = std::filesystem;

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(1);
}

void Must(const Error& err) {
  if (err) Fail(err.Message());
}

// Starts args[0] as a path, without a search through PATH, reads its standard output to the end
// and returns the number of bytes. Exit statuses up to max_status count as success, for commands
// that use a small status as an answer. The child shares this process's environment, standard
// input and standard error.
size_t RunDirect(const std::vector<std::string>& args, int max_status,
                 const std::function<void(std::string_view)>& seen) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as descriptor
  // 1 does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) Fail("spawn " + args[0]);
  // Static: the baselines are timed, and a large buffer read into costs
  // nothing per call.
  static std::vector<char> buf(128 * 1024);
  size_t total = 0;
  // Ends when read returns 0, which happens only once no write end is left open. That is why the
  // parent closed its own copy above; with it open, the loop would wait for ever after the child's
  // exit.
  for (;;) {
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read");
    if (n == 0) break;
    total += static_cast<size_t>(n);
    // The view points into the buffer that the next read overwrites, so seen must copy what it
    // wants to keep. The buffer is also shared between calls, so two threads must not run this
    // function at once.
    if (seen) seen(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(out[0]);
  int status;
  // Waits only after the output is drained: a child blocked on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is a failure whatever max_status allows.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > max_status) {
    std::string what = args[0];
    for (size_t i = 1; i < args.size(); ++i) what += " " + args[i];
    Fail("failed: " + what);
  }
  return total;
}

// With -e the script stops at the first failing command and RunDirect sees its status; of a
// pipeline, only the last command's status counts.
size_t RunShell(const std::string& script) { return RunDirect({"/bin/sh", "-ec", script}); }

std::string Output(const std::vector<std::string>& args) { return Must(testhelper::Run(args)); }

std::string Line(const std::vector<std::string>& args) {
  std::string text = Output(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The positions are size, rounds, build and one free text, each with a default. atoi turns text
// that is not a number into 0.
Args ParseArgs(int argc, char** argv, int size, int rounds) {
  return {argc > 1 ? std::atoi(argv[1]) : size, argc > 2 ? std::atoi(argv[2]) : rounds, argc > 3 ? argv[3] : "prev",
          argc > 4 ? argv[4] : ""};
}

// Kind "random-blobs" with mib = 300 gives "random-blobs-mib300.git". The name is the cache key,
// so whatever changes the content has to appear in the parameters, or an older repository is used
// again.
std::string FixtureSpec::Name() const {
  std::string name = kind;
  for (const auto& [key, value] : params) name += "-" + key + value;
  return name + ".git";
}

std::string CacheDir() {
  // A variable that is set but empty counts as unset, here and for TMPDIR.
  if (const char* dir = std::getenv("OSTREL_BENCH_CACHE"); dir != nullptr && *dir != '\0') return dir;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-bench-cache";
}

std::string Fixture(const FixtureSpec& spec, const FixtureBuilder& build, const std::string& dir) {
  const std::string cache = dir.empty() ? CacheDir() : dir;
  const std::string path = cache + "/" + spec.Name();
  // The final name appears only through the rename below, so if it exists, the builder ran to its
  // end.
  if (fs::exists(path)) return path;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) Fail("cache directory " + cache + ": " + ec.message());
  // Built beside its final place, so that the rename stays within one file system and is atomic.
  // The process id keeps concurrent runs apart, and the removal clears what an earlier process
  // with the same id may have left.
  const std::string building = path + ".building." + std::to_string(::getpid());
  fs::remove_all(building);
  const auto start = Clock::now();
  build(building);
  // Another run may have finished the same fixture meanwhile: renaming over
  // its non-empty directory fails, and its copy is as good as this one.
  if (::rename(building.c_str(), path.c_str()) != 0) {
    if (!fs::exists(path)) Fail("renaming " + building + ": " + std::strerror(errno));
    fs::remove_all(building);
  }
  std::printf("created %s in %.1f s\n", path.c_str(), Seconds(Clock::now() - start));
  return path;
}

void InitBare(const std::string& path) {
  Output({testhelper::GitPath(), "init", "-q", "--bare", "--initial-branch=main", path});
}

// popen hands the line to a shell. Both option strings go in unquoted, so each may hold several
// options; the path stands in single quotes and must not contain one.
Importer::Importer(const std::string& path, const std::string& git_options, const std::string& import_options) {
  pipe_ = ::popen(("'" + testhelper::GitPath() + "' " + git_options + " -C '" + path + "' fast-import --quiet " +
                   import_options)
                      .c_str(),
                  "w");
  if (pipe_ == nullptr) Fail("cannot start fast-import");
}

Importer::~Importer() { Close(); }

// Leaves the commit open: File calls add to it, and the caller ends it with a blank line. "data 7"
// is the length of "commit" and its newline. Without a "from" line, fast-import takes the branch's
// current tip as the parent, so repeated calls on one ref form a chain.
void Importer::Commit(const std::string& ref, long when) {
  std::fprintf(pipe_,
               "commit %s\nauthor A U Thor <author@example.com> %ld +0100\n"
               "committer C O Mitter <committer@example.com> %ld +0100\ndata 7\ncommit\n",
               ref.c_str(), when, when);
}

// Writes a linear history in which every commit changes the single file f. Commit i gets mark i +
// 1, so "from :i" names the one before it, and its time is one second later.
void Importer::History(const std::string& ref, int commits) {
  for (int i = 0; i < commits; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n\n" + std::string(200, 'b') + "\n";
    std::fprintf(pipe_,
                 "commit %s\nmark :%d\nauthor A U Thor <author@example.com> %d +0100\n"
                 "committer C O Mitter <committer@example.com> %d +0100\ndata %zu\n%s\n",
                 ref.c_str(), i + 1, 1700000000 + i, 1700000000 + i, message.size(), message.c_str());
    if (i > 0) std::fprintf(pipe_, "from :%d\n", i);
    // i % 10 keeps the content at one digit and a newline, which "data 2" promises; commit 12
    // writes "2".
    std::fprintf(pipe_, "M 100644 inline f\ndata 2\n%d\n\n", i % 10);
  }
}

void Importer::Commit(const std::string& ref, long when, std::string_view message, const std::string& author) {
  std::fprintf(pipe_, "commit %s\n", ref.c_str());
  if (!author.empty()) std::fprintf(pipe_, "author %s\n", author.c_str());
  std::fprintf(pipe_, "committer Bench <bench@example.com> %ld +0000\ndata %zu\n", when, message.size());
  // Written by length, not as a format, so the message may hold any bytes. The count tells
  // fast-import where it ends, and File calls may follow directly.
  std::fwrite(message.data(), 1, message.size(), pipe_);
}

// Valid only after a Commit. The path is written without quoting, so it must be one that
// fast-import reads as it stands.
void Importer::File(const std::string& path, std::string_view content) {
  std::fprintf(pipe_, "M 100644 inline %s\ndata %zu\n", path.c_str(), content.size());
  std::fwrite(content.data(), 1, content.size(), pipe_);
  std::fputc('\n', pipe_);
}

void Importer::Close() {
  if (pipe_ == nullptr) return;
  FILE* pipe = pipe_;
  // Cleared before pclose, so that a second Close, such as the destructor's after an explicit one,
  // does nothing. pclose waits for fast-import, so the repository is complete only after this
  // returns.
  pipe_ = nullptr;
  if (::pclose(pipe) != 0) Fail("fast-import failed");
}

void FillRandom(std::mt19937_64& rng, std::string& blob) {
  // Fills whole 8-byte words only; a tail of up to 7 bytes keeps what it had. In 20 bytes, the
  // last 4 stay unchanged.
  for (size_t k = 0; k + 8 <= blob.size(); k += 8) {
    const uint64_t word = rng();
    std::memcpy(blob.data() + k, &word, 8);
  }
}

void CreateRandomBlobs(const std::string& path, int mib) {
  InitBare(path);
  Importer importer(path);
  // The fixed seed gives the same bytes on every run and machine, so a rebuilt fixture equals the
  // old one.
  std::mt19937_64 rng(42);
  std::string blob(1 << 20, '\0');
  char name[32];
  constexpr int kBlobsPerCommit = 16;
  // Only the inner loop advances i; the outer one counts commits. 40 MiB gives commits of 16, 16
  // and 8 blobs.
  for (int i = 0, commit = 0; i < mib; ++commit) {
    importer.Commit("refs/heads/main", 1700000000 + commit);
    for (int j = 0; j < kBlobsPerCommit && i < mib; ++j, ++i) {
      FillRandom(rng, blob);
      std::snprintf(name, sizeof name, "blob-%05d", i);
      importer.File(name, blob);
    }
    std::fputc('\n', importer.stream());
  }
}

void CreateFileCommits(const std::string& path, int objects, int lines) {
  InitBare(path);
  {
    Importer importer(path);
    FILE* out = importer.stream();
    std::mt19937_64 rng(7);
    // A commit here adds 1000 blobs, its new directory's tree, a root tree and itself, 1003
    // objects in all. Asking for 10,000 gives 9 commits and 9027 objects; a small number still
    // gives one commit.
    const int commits = std::max(1, objects / 1003);
    std::string text;
    for (int c = 0; c < commits; ++c) {
      std::fprintf(out, "commit refs/heads/main\ncommitter C O Mitter <committer@example.com> %d +0000\ndata 7\ncommit\n",
                   1700000000 + c);
      for (int f = 0; f < 1000; ++f) {
        text.clear();
        for (int line = 0; line < lines; ++line) text += "value " + std::to_string(rng()) + "\n";
        char name[32];
        std::snprintf(name, sizeof name, "d%04d/f%04d.txt", c, f);
        importer.File(name, text);
      }
      std::fputc('\n', out);
    }
  }
  // The block above has ended, and with it the Importer, whose destructor waited for fast-import.
  // Repacking earlier could miss objects still being written.
  Output({testhelper::GitPath(), "-C", path, "repack", "-a", "-d", "-q"});
}

void CreateDivergedBranches(const std::string& path, const std::string& feature, long main_when) {
  InitBare(path);
  // Mark 1 names the base commit, from which main continues below. Its 200 files fall into ten
  // directories of 20.
  std::string script = "commit refs/heads/main\nmark :1\ncommitter C <c@example.com> 1700000000 +0000\ndata 5\nbase\n";
  for (int i = 0; i < 200; ++i) {
    const std::string content = "file " + std::to_string(i) + "\n" + std::string(500, 'x') + "\n";
    script += "M 100644 inline dir" + std::to_string(i % 10) + "/f" + std::to_string(i) + "\ndata " +
              std::to_string(content.size()) + "\n" + content;
  }
  // Raw fast-import commands from the caller, placed after the base so that they can start from
  // :1; they must not give that mark to another commit.
  script += feature;
  // main_when sets the time of main's second commit, so the caller decides which branch looks
  // newer.
  script += "\ncommit refs/heads/main\ncommitter C <c@example.com> " + std::to_string(main_when) +
            " +0000\ndata 5\nmain\nfrom :1\nM 100644 inline top\ndata 4\ntop\n\n";
  Must(testhelper::FastImport(path, script));
}

BranchTips ReadBranchTips(const std::string& git, const std::string& path) {
  return {Line({git, "-C", path, "rev-parse", "refs/heads/main"}),
          Line({git, "-C", path, "rev-parse", "refs/heads/feature"})};
}

void Place(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  // Hard links make this quick even for large repositories, but a linked file shares its data with
  // the source: replacing it by rename leaves the cached fixture alone, writing into it would
  // change the fixture too.
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) {
    // Another file system: links cannot cross it.
    fs::remove_all(target);
    // What the first attempt left had to go, because a copy without an overwrite option fails on
    // files that already exist.
    ec.clear();
    fs::copy(source, target, fs::copy_options::recursive, ec);
    if (ec) Fail("copying " + source + ": " + ec.message());
  }
}

std::string Storage::Place(const std::string& source, const std::string& relative) const {
  const std::string target = storage_ + "/" + relative;
  // The qualifier is needed: a bare Place would find this member function and not the free one.
  bench::Place(source, target);
  return target;
}

// What serves the calls, and stops serving when it goes.
struct InProcessServer::Serving {
  // kBare
  std::unique_ptr<rpc::Server> bare;
  std::unique_ptr<testhelper::UnixServer> unix;
  // kInternal, kExternal
  std::shared_ptr<server::OstrelServerFactory> servers;
  std::future<Error> served;

  // The order matters. The Unix server works on *bare, so it goes first. For the other kinds, Stop
  // has to come before the wait: a future from std::async blocks in its destructor until the task
  // ends, and without Stop the task would still be in Serve.
  ~Serving() {
    unix.reset();
    if (servers != nullptr) {
      servers->Stop();
      served.wait();
    }
  }
};

InProcessServer::InProcessServer(const std::string& storage, ServerOptions opts)
    : InProcessServer(
          [&] {
            config::Cfg cfg;
            cfg.storage = {{"default", storage}};
            return cfg;
          }(),
          std::move(opts)) {}

InProcessServer::InProcessServer(config::Cfg cfg, ServerOptions opts) : cfg_(std::move(cfg)) {
  service::Dependencies deps;
  deps.StorageLocator = config::NewLocator(cfg_);
  factory_ = Must(gitcmdtest::NewCommandFactory(cfg_, dir_.Mkdir("factory"), {gitcmd::WithLocator(deps.StorageLocator)}));
  cache_ = catfile::NewCache(cfg_);
  // One registry is shared by the services, the transaction manager and the server factory, so
  // that they all see the same connections.
  auto backchannels = std::make_shared<backchannel::Registry>();
  deps.Cfg = cfg_;
  deps.GitCmdFactory = factory_;
  deps.CatfileCache = cache_;
  deps.BackchannelRegistry = backchannels;
  deps.TransactionManager = transaction::NewManager(log::Logger(), backchannels, cfg_);
  deps.RepositoryCounter = std::make_shared<counter::RepositoryCounter>(cfg_.storage);
  repositories_ = std::make_unique<localrepo::Factory>(
      localrepo::NewFactory(log::Logger(), deps.StorageLocator, factory_, cache_));
  deps.LocalRepositoryFactory = *repositories_;
  // A caller's own registration replaces the full set of services and is not added to it.
  auto register_services = [&](rpc::ServiceRegistrar& registrar) {
    if (opts.register_services) {
      opts.register_services(registrar, deps);
    } else {
      service::setup::RegisterAll(registrar, deps);
    }
  };

  serving_ = std::make_unique<Serving>();
  // This kind runs a plain server without the factory, so servers stays null and the destructor
  // skips that half.
  if (opts.kind == ServerOptions::Kind::kBare) {
    serving_->bare = std::make_unique<rpc::Server>();
    register_services(*serving_->bare);
    serving_->unix = std::make_unique<testhelper::UnixServer>(*serving_->bare);
    address_ = serving_->unix->address();
    return;
  }
  serving_->servers =
      server::NewOstrelServerFactory(cfg_, log::Logger(), backchannels, nullptr, {}, {}, nullptr, nullptr);
  std::shared_ptr<server::Server> server = Must(opts.kind == ServerOptions::Kind::kInternal
                                                    ? serving_->servers->CreateInternal()
                                                    : serving_->servers->CreateExternal(false));
  // Done before the thread below starts serving, so that no call meets a server with services
  // still missing.
  register_services(*server);
  const std::string socket = dir_.path() + "/ostrel.sock";
  // The socket listens before the serving thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits until Serve accepts it.
  auto listener = Must(net::Listen("unix", socket));
  address_ = "unix:" + socket;
  // The lambda holds its own reference to the server for as long as Serve runs, and is mutable
  // because it moves the listener out.
  serving_->served = std::async(std::launch::async, [server, l = std::move(listener)]() mutable {
    return server->Serve(std::move(l));
  });
}

InProcessServer::~InProcessServer() {
  // Serving ends first, so that no call is still using the cache when it is stopped.
  serving_.reset();
  cache_->Stop();
}

std::shared_ptr<rpc::ClientConn> InProcessServer::Dial() const { return Must(rpc::ClientConn::Dial(address_)); }

const localrepo::Factory& InProcessServer::repositories() const { return *repositories_; }

std::string InProcessServer::Git(const Context& ctx) const { return factory_->GetExecutionEnvironment(ctx).BinaryPath; }

std::string InProcessServer::GitVersion(const Context& ctx) const {
  auto version = factory_->GitVersion(ctx);
  // A failure gives "?" and does not end the run, unlike in ChooseBuild, where the version has to
  // be known.
  return version ? *version : "?";
}

ostrel::Repository InProcessServer::Repository(const std::string& relative, const std::string& storage) {
  ostrel::Repository repo;
  repo.set_storage_name(storage);
  repo.set_relative_path(relative);
  return repo;
}

InProcessServer::Build InProcessServer::ChooseBuild(const std::string& name) const {
  Build build;
  if (name == "master") {
    // Sent along with RPCs to ask for that build; for other names the outgoing context stays at
    // its default.
    build.outgoing = metadata::NewOutgoingContext(Context(), metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), "true"}));
  }
  // For code called in this process without an RPC. Unlike the outgoing context, this one states
  // the flag for every name, as "true" or "false", and the binary and version below are looked up
  // with it.
  build.incoming = BuildContext(name);
  build.git = Git(build.incoming);
  build.version = Must(factory_->GitVersion(build.incoming));
  return build;
}

// The fixture is placed before the server starts on the same storage. Members are initialised in
// the order of their declaration, so storage_ must be declared before path_ and server_.
ServedFixture::ServedFixture(const FixtureSpec& spec, const FixtureBuilder& build, const std::string& relative,
                             const std::string& cache, ServerOptions opts)
    : relative_(relative),
      path_(storage_.Place(Fixture(spec, build, cache), relative)),
      server_(storage_.path(), std::move(opts)) {}

Context BuildContext(const std::string& build) {
  return metadata::NewIncomingContext(
      Context(), metadata::MD::Pairs({featureflag::GitMaster.MetadataKey(), build == "master" ? "true" : "false"}));
}

// Calls per second over all clients, each calling in a loop on its own thread: 4 clients that
// finish 20,000 calls together in 10 s give 2000. The duration must not be zero, and call must
// bear running on several threads at once.
double CallRate(int clients, std::chrono::duration<double> duration, const std::function<bool(int client)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call(i)) {
          std::fprintf(stderr, "call failed\n");
          std::exit(1);
        }
        ++n;
      }
      // Each thread adds its count once at the end, so that the threads do not compete for one
      // counter while they are measured.
      total += n;
    });
  }
  // The measured span itself: the threads run for it, then stop.
  std::this_thread::sleep_for(duration);
  stop = true;
  // Destroying the threads joins them, so total is complete when read. A call under way at the
  // stop still counts, at most one per client.
  threads.clear();
  return static_cast<double>(total.load()) / duration.count();
}

namespace {

// Times every contender once, starting with the contender first and going
// round the list.
Times RunOnce(const Contenders& contenders, size_t first, const std::function<void()>& tidy) {
  Times times(contenders.size());
  for (size_t i = 0; i < contenders.size(); ++i) {
    // Results are stored by contender, not by order of running, so reports can use fixed indices.
    // With three contenders and first = 4, the order is 1, 2, 0.
    const size_t which = (first + i) % contenders.size();
    const auto start = Clock::now();
    contenders[which]();
    times[which] = Seconds(Clock::now() - start);
    // Runs after the clock has been read, so cleaning up is not charged to any contender.
    if (tidy) tidy();
  }
  return times;
}

}  // namespace

void RunRounds(int rounds, const Contenders& contenders, Order order,
               const std::function<void(int round, const Times&)>& report, const std::function<void()>& tidy) {
  for (int round = 0; round < rounds; ++round) {
    // Rotating gives each contender its turn at the front, so that what one leaves in the caches
    // does not always help the same successor. Otherwise every round keeps the listed order.
    report(round, RunOnce(contenders, order == Order::kRotating ? static_cast<size_t>(round) : 0, tidy));
  }
}

void RunRounds(int rounds, const std::vector<Contenders>& comparisons,
               const std::function<void(int round, const std::vector<Times>&)>& report) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<Times> times;
    // The start shifts with the comparison as well as the round: for two pairs, round 0 runs the
    // first as 0, 1 and the second as 1, 0.
    for (size_t k = 0; k < comparisons.size(); ++k) times.push_back(RunOnce(comparisons[k], round + k, nullptr));
    report(round, times);
  }
}

std::vector<std::string> DurableGitOptions() {
  // These are options of git itself and have to stand before the subcommand. They make Git call
  // fsync for objects, derived metadata and references.
  return {"-c", "core.fsync=objects,derived-metadata,reference", "-c", "core.fsyncMethod=fsync"};
}

std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  // getloadavg returns how many values it filled in; with fewer than three, the rest would be
  // printed as zeros.
  if (::getloadavg(load, 3) != 3) return "load unknown";
  char text[96];
  std::snprintf(text, sizeof(text), "load %.2f %.2f %.2f on %u cores", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
  return text;
}

void CompareWithGit(const std::string& name, int rounds, int count, const std::function<void()>& rpc,
                    const std::function<void(bool durable)>& direct) {
  // Warm the page cache and the server.
  rpc();
  direct(false);
  const std::string loadBefore = LoadAverage();

  std::vector<double> plainRatios, durableRatios;
  // Each contender repeats its work count times within one measurement, so that short calls add up
  // to a span the clock can resolve.
  RunRounds(rounds,
            {[&] { for (int i = 0; i < count; ++i) rpc(); },
             [&] { for (int i = 0; i < count; ++i) direct(false); },
             [&] { for (int i = 0; i < count; ++i) direct(true); }},
            Order::kRotating, [&](int round, const Times& t) {
              // Git's time over the RPC's: 2 s against 4 s gives 0.50, and above 1 the RPC is the
              // faster. Index 0 is the RPC in every round, despite the rotation.
              plainRatios.push_back(t[1] / t[0]);
              durableRatios.push_back(t[2] / t[0]);
              std::printf("round %d: %s %.3fs, git %.3fs (%.2f), git with fsync %.3fs (%.2f)\n", round + 1,
                          name.c_str(), t[0], t[1], plainRatios.back(), t[2], durableRatios.back());
            });
  PrintSummary(name + ", git over RPC", plainRatios, 2);
  PrintSummary(name + ", git with fsync over RPC", durableRatios, 2);
  // The load at both ends helps to tell a slow result from a busy machine.
  std::printf("%s at the start, %s at the end\n", loadBefore.c_str(), LoadAverage().c_str());
}

}  // namespace ostrel::bench
