// Reading many objects of a repository three ways, measured in the same run:
//
//   cached       each object through the process cache as a request would:
//                borrow a reader (a hit after the first), read the object
//                to its end, give the reader back;
//   per process  one `git cat-file -p <oid>` process per object;
//   raw batch    one bare `git cat-file --batch` process, each object's ID
//                written and its reply read before the next.
//
// All three run the same Git build. Each round measures every way once, and
// prints the speed-ups of the cached path over the other two (their time
// over its time); the end prints each ratio's median and range.
//
//   catfile_bench [objects] [rounds] [objects per process round]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/base/bufio.h"
#include "internal/base/io.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "catfile_bench: %s\n", what.c_str());
  std::exit(1);
}

// A bare repository at path holding `count` small blobs; their IDs.
std::vector<std::string> CreateRepository(const std::string& git, const std::string& path, int count) {
  if (auto out = ostrel::testhelper::Run({git, "init", "-q", "--bare", path}); !out) Fail(out.error().Message());
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  for (int i = 0; i < count; ++i) {
    const std::string content = "object number " + std::to_string(i) + "\n" + std::string(i % 512, 'x') + "\n";
    std::fprintf(importer, "blob\nmark :%d\ndata %zu\n%s\n", i + 1, content.size(), content.c_str());
  }
  std::fprintf(importer, "commit refs/heads/main\ncommitter B <b@example.com> 0 +0000\ndata 2\nm\n");
  for (int i = 0; i < count; ++i) std::fprintf(importer, "M 100644 :%d f%d\n", i + 1, i);
  std::fprintf(importer, "\n");
  if (::pclose(importer) != 0) Fail("fast-import failed");

  auto listed = ostrel::testhelper::Run({git, "-C", path, "ls-tree", "-r", "--object-only", "main"});
  if (!listed) Fail(listed.error().Message());
  std::vector<std::string> oids;
  for (size_t pos = 0; pos < listed->size();) {
    const size_t end = listed->find('\n', pos);
    oids.push_back(listed->substr(pos, end - pos));
    pos = end + 1;
  }
  return oids;
}

double Cached(ostrel::catfile::Cache& cache, ostrel::gitcmd::RepositoryExecutor& repo, const ostrel::Context& ctx,
              std::span<const std::string> oids) {
  ostrel::DiscardWriter sink;
  const auto start = Clock::now();
  for (const std::string& oid : oids) {
    auto lent = cache.ObjectReader(ctx, repo);
    if (!lent) Fail(lent.error().Message());
    auto object = lent->first->Object(ctx, ostrel::git::Revision(oid));
    if (!object) Fail(object.error().Message());
    if (ostrel::Error err = object->WriteTo(sink).second) Fail(err.Message());
    lent->second();
  }
  return Seconds(Clock::now() - start);
}

double PerProcess(const std::string& git, const std::string& path, const std::vector<std::string>& oids) {
  const auto start = Clock::now();
  for (const std::string& oid : oids) {
    if (auto out = ostrel::testhelper::Run({git, "-C", path, "cat-file", "-p", oid}); !out) Fail(out.error().Message());
  }
  return Seconds(Clock::now() - start);
}

// One bare `git cat-file --batch` process, fed one ID at a time.
class RawBatch {
 public:
  RawBatch(const std::string& git, const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::vector<std::string> args = {git, "-C", path, "cat-file", "--batch"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, git.c_str(), &actions, nullptr, argv.data(), environ) != 0) Fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    requests_ = std::make_unique<ostrel::FdWriter>(in_);
    replies_ = std::make_unique<ostrel::FdReader>(out_);
    reader_ = std::make_unique<ostrel::BufferedReader>(*replies_);
  }
  ~RawBatch() {
    ::close(in_);
    ::close(out_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  double Read(std::span<const std::string> oids) {
    char buf[4096];
    const auto start = Clock::now();
    for (const std::string& oid : oids) {
      if (ostrel::Error err = requests_->Write(oid + "\n")) Fail(err.Message());
      header_.clear();
      if (ostrel::Error err = reader_->ReadUntil('\n', header_)) Fail(err.Message());
      size_t left = std::stoul(header_.substr(header_.rfind(' ') + 1)) + 1;  // content and its newline
      while (left > 0) {
        auto n = reader_->Read(std::span<char>(buf, std::min(left, sizeof buf)));
        if (!n) Fail(n.error().Message());
        left -= *n;
      }
    }
    return Seconds(Clock::now() - start);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::unique_ptr<ostrel::FdWriter> requests_;
  std::unique_ptr<ostrel::FdReader> replies_;
  std::unique_ptr<ostrel::BufferedReader> reader_;
  std::string header_;
};

using ostrel::bench::Summarize;
using ostrel::bench::Summary;

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int perProcessObjects = argc > 3 ? std::atoi(argv[3]) : objects;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  const std::vector<std::string> oids = CreateRepository(ostrel::testhelper::GitPath(), path, objects);
  if (static_cast<int>(oids.size()) != objects) Fail("unexpected object count");

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"));
  if (!factory) Fail(factory.error().Message());
  ::ostrel::Repository message;
  message.set_storage_name("default");
  message.set_relative_path("bench.git");
  ostrel::gitcmdtest::Repository repo(*factory, message, path);
  auto [ctx, cancel] = ostrel::WithCancel(ostrel::Context());
  // The build the cache's readers run, for the other two ways as well.
  const std::string git = (*factory)->GetExecutionEnvironment(ctx).BinaryPath;
  auto version = (*factory)->GitVersion(ctx);
  std::printf("%d objects, %d rounds, git %s (%s)\n", objects, rounds, version ? version->c_str() : "?", git.c_str());

  auto cache = ostrel::catfile::NewCache(cfg);
  const std::vector<std::string> perProcessOids(oids.begin(), oids.begin() + std::min(perProcessObjects, objects));
  Cached(*cache, repo, ctx, std::span<const std::string>(oids.data(), 100));  // warm up

  std::vector<double> overPerProcess, overRaw;
  for (int round = 0; round < rounds; ++round) {
    // The cached and raw paths alternate in blocks, so that both see the
    // same load of a shared machine.
    constexpr size_t kBlock = 500;
    double cached = 0, raw = 0;
    {
      RawBatch batch(git, path);
      for (size_t i = 0; i < oids.size(); i += kBlock) {
        const std::span<const std::string> block(oids.data() + i, std::min(kBlock, oids.size() - i));
        cached += Cached(*cache, repo, ctx, block);
        raw += batch.Read(block);
      }
    }
    const double perProcess = PerProcess(git, path, perProcessOids) * oids.size() / perProcessOids.size();
    overPerProcess.push_back(perProcess / cached);
    overRaw.push_back(raw / cached);
    std::printf("round %d: cached %.3fs (%.1f us/object), raw batch %.3fs, per process %.3fs: %.1fx per process, %.2f of raw batch\n",
                round + 1, cached, cached * 1e6 / objects, raw, perProcess, overPerProcess.back(), overRaw.back());
  }
  const Summary p = Summarize(overPerProcess);
  const Summary r = Summarize(overRaw);
  std::printf("cached over per process: median %.1fx, range %.1fx-%.1fx\n", p.median, p.low, p.high);
  std::printf("cached over raw batch:   median %.2f, range %.2f-%.2f\n", r.median, r.low, r.high);
  cache->Stop();
  cancel();
  return 0;
}
