// Sixteen identical clones at once, with the pack-objects cache on against
// off, measured in the same run.
//
// Each clone replays one recorded clone request (pack-objects' arguments
// and standard input, as upload-pack hands them to its hook) through the
// hook service's PackObjectsHookWithSidechannel, feeding the side channel
// and reading the pack to its end as the hook executable would, so that no
// client's index-pack masks the server. Every round starts each mode with a
// fresh server and, with the cache on, an empty cache (minimum occurrences
// 0): the first request of the round creates the entry and the other
// fifteen follow it. A round prints off's time over on's (3.0: three
// times faster with the cache); the end prints the ratio's median and range
// and what the cache served.
//
//   pack_objects_cache_bench [objects] [rounds]
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary.h"
#include "hook.ostrel.h"
#include "internal/base/context.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"
#include "internal/git/gitcmd/gitcmdtest/gitcmdtest.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/grpc/rpc/server.h"
#include "internal/ostrel/config/locator.h"
#include "internal/ostrel/service/hook/pack_objects.h"
#include "internal/ostrel/service/hook/server.h"
#include "internal/streamcache/streamcache.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "internal/testhelper/metrics.h"
#include "internal/testhelper/rpc.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClones = 16;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pack_objects_cache_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Run(const std::vector<std::string>& argv) {
  auto out = ostrel::testhelper::Run(argv);
  if (!out) Fail(out.error().Message());
  return *out;
}

// A bare repository of about `objects` objects: commits of 1,000 new files
// each (in a directory of their own), all in one pack.
void CreateRepository(const std::string& git, const std::string& path, int objects) {
  Run({git, "init", "-q", "--bare", "--initial-branch=main", path});
  FILE* importer = ::popen((git + " -C " + path + " fast-import --quiet").c_str(), "w");
  if (importer == nullptr) Fail("cannot start fast-import");
  std::mt19937_64 rng(7);
  const int commits = std::max(1, objects / 1003);
  std::string text;
  for (int c = 0; c < commits; ++c) {
    std::fprintf(importer,
                 "commit refs/heads/main\ncommitter C O Mitter <committer@example.com> %d +0000\ndata 7\ncommit\n",
                 1700000000 + c);
    for (int f = 0; f < 1000; ++f) {
      text.clear();
      for (int line = 0; line < 20; ++line) text += "value " + std::to_string(rng()) + "\n";
      std::fprintf(importer, "M 100644 inline d%04d/f%04d.txt\ndata %zu\n", c, f, text.size());
      std::fwrite(text.data(), 1, text.size(), importer);
      std::fputc('\n', importer);
    }
    std::fputc('\n', importer);
  }
  if (::pclose(importer) != 0) Fail("fast-import failed");
  Run({git, "-C", path, "repack", "-adq"});
}

struct Recorded {
  std::vector<std::string> args;
  std::string input;
};

// The clone request upload-pack hands its pack-objects hook for a full
// clone of path.
Recorded RecordClone(const std::string& git, const std::string& path, ostrel::testhelper::TempDir& dir) {
  const std::string rec = dir.Mkdir("recorded");
  const std::string hook = dir.Write("record-hook",
                                     "#!/bin/sh\nshift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec +
                                         "/args'\ncat > '" + rec + "/stdin'\nexec '" + git + "' \"$@\" < '" + rec +
                                         "/stdin'\n",
                                     0755);
  Run({git, "clone", "-q", "--bare", "--no-local",
       "--upload-pack=" + git + " -c uploadpack.packObjectsHook=" + hook + " upload-pack", "file://" + path,
       dir.Join("recorded-clone.git")});
  Recorded r;
  const std::string text = ostrel::testhelper::ReadFile(rec + "/args");
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    r.args.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  r.input = ostrel::testhelper::ReadFile(rec + "/stdin");
  return r;
}

// One hook service on a Unix socket, with the cache given.
struct Served {
  Served(ostrel::service::Dependencies deps, std::shared_ptr<ostrel::streamcache::Cache> cache) {
    deps.PackObjectsCache = std::move(cache);
    ostrel::service::hook::RegisterHookService(server, deps, true);
    serving = std::make_unique<ostrel::testhelper::UnixServer>(server);
    client = std::make_unique<ostrel::HookServiceClient>(serving->Dial());
  }
  ostrel::rpc::Server server;
  std::unique_ptr<ostrel::testhelper::UnixServer> serving;
  std::unique_ptr<ostrel::HookServiceClient> client;
};

// One clone: listens on a fresh side channel, calls the hook, feeds the
// request's input and reads everything back; the bytes read.
size_t Clone(Served& served, const Recorded& rec, const std::string& socketDir) {
  const std::string socket = ostrel::filepath::Join(socketDir, ostrel::service::hook::kSidechannelSocketName);
  auto listener = ostrel::net::Listen("unix", socket);
  if (!listener) Fail(listener.error().Message());
  ostrel::PackObjectsHookWithSidechannelRequest request;
  request.mutable_repository()->set_storage_name("default");
  request.mutable_repository()->set_relative_path("bench.git");
  for (const std::string& a : rec.args) request.add_args(a);
  const ostrel::Context ctx = ostrel::metadata::AppendToOutgoingContext(
      ostrel::Context(), {ostrel::service::hook::kSidechannelSocketKey, socket});
  auto call = std::async(std::launch::async, [&] { return served.client->PackObjectsHookWithSidechannel(ctx, request); });
  auto conn = (*listener)->Accept();
  if (!conn) Fail(conn.error().Message());
  const int fd = conn->get();
  if (::send(fd, rec.input.data(), rec.input.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rec.input.size())) {
    Fail("send");
  }
  ::shutdown(fd, SHUT_WR);
  std::array<char, 65536> buf;
  size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  auto resp = call.get();
  if (!resp) Fail(resp.error().Message());
  return total;
}

// Sixteen clones at once; the time they took together and the bytes each
// read (all equal).
std::pair<double, size_t> Round(Served& served, const Recorded& rec, ostrel::testhelper::TempDir& dir,
                                const std::string& tag) {
  std::vector<std::string> socketDirs;
  for (int i = 0; i < kClones; ++i) socketDirs.push_back(dir.Mkdir(tag + "-" + std::to_string(i)));
  std::vector<std::future<size_t>> clones;
  const auto start = Clock::now();
  for (int i = 0; i < kClones; ++i) {
    clones.push_back(std::async(std::launch::async, [&, i] { return Clone(served, rec, socketDirs[i]); }));
  }
  size_t bytes = 0;
  for (auto& c : clones) {
    const size_t got = c.get();
    if (bytes != 0 && got != bytes) Fail("clones read different amounts");
    bytes = got;
  }
  return {Seconds(Clock::now() - start), bytes};
}

double Metric(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  return ostrel::testhelper::MetricValue(name, labels);
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir dir;
  const std::string storage = dir.Mkdir("storage");
  const std::string path = storage + "/bench.git";
  const std::string git = ostrel::testhelper::GitPath();
  CreateRepository(git, path, objects);
  const std::string count = Run({git, "-C", path, "rev-list", "--objects", "--all", "--count"});
  const Recorded rec = RecordClone(git, path, dir);

  ostrel::config::Cfg cfg;
  cfg.storage = {{"default", storage}};
  ostrel::service::Dependencies deps;
  deps.Cfg = cfg;
  deps.StorageLocator = ostrel::config::NewLocator(cfg);
  auto factory = ostrel::gitcmdtest::NewCommandFactory(cfg, dir.Mkdir("factory"),
                                                       {ostrel::gitcmd::WithLocator(deps.StorageLocator)});
  if (!factory) Fail(factory.error().Message());
  deps.GitCmdFactory = *factory;

  std::printf("%d objects, %d clones at once per mode, %d rounds\n", std::atoi(count.c_str()), kClones, rounds);
  std::vector<double> ratios;
  double servedOn = 0, generatedOn = 0, hitsOn = 0, missesOn = 0;
  for (int round = 0; round < rounds; ++round) {
    double offTime;
    size_t offBytes;
    {
      Served off(deps, ostrel::streamcache::NewNullCache());
      std::tie(offTime, offBytes) = Round(off, rec, dir, "off" + std::to_string(round));
    }
    ostrel::config::StreamCacheConfig section;
    section.enabled = true;
    section.Name = "pack_objects";
    section.dir = dir.Join("cache-" + std::to_string(round));
    section.max_age = 5 * ostrel::kMinute;
    section.min_occurrences = 0;
    section.backpressure = true;
    const double served0 = Metric("ostrel_pack_objects_served_bytes_total");
    const double generated0 = Metric("ostrel_pack_objects_generated_bytes_total");
    const double hits0 = Metric("ostrel_pack_objects_cache_lookups_total", {{"result", "hit"}});
    const double misses0 = Metric("ostrel_pack_objects_cache_lookups_total", {{"result", "miss"}});
    double onTime;
    size_t onBytes;
    {
      auto cache = ostrel::streamcache::New(section, ostrel::log::Logger());
      Served on(deps, cache);
      std::tie(onTime, onBytes) = Round(on, rec, dir, "on" + std::to_string(round));
      cache->Stop();
    }
    if (onBytes != offBytes) Fail("the cache served other bytes than pack-objects");
    servedOn += Metric("ostrel_pack_objects_served_bytes_total") - served0;
    generatedOn += Metric("ostrel_pack_objects_generated_bytes_total") - generated0;
    hitsOn += Metric("ostrel_pack_objects_cache_lookups_total", {{"result", "hit"}}) - hits0;
    missesOn += Metric("ostrel_pack_objects_cache_lookups_total", {{"result", "miss"}}) - misses0;
    ratios.push_back(offTime / onTime);
    std::printf("round %d: %.1f MiB per clone; off %.3fs, on %.3fs: %.2f\n", round + 1, offBytes / 1048576.0,
                offTime, onTime, ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("off/on: median %.2f (%.2f-%.2f)\n", s.median, s.low, s.high);
  std::printf("cache on: %.1f MiB served, %.1f MiB generated, %.1f MiB from the cache; lookups %.0f hit, %.0f miss\n",
              servedOn / 1048576.0, generatedOn / 1048576.0, (servedOn - generatedOn) / 1048576.0, hitsOn, missesOn);
  return 0;
}
