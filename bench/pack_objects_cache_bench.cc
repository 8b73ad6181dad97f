// Sixteen identical clones at once through a running server whose
// pack-objects cache is on, against a server with it off, measured
// in the same run.
//
// Each clone replays one recorded clone request (the protocol v2 input a
// `git clone` sends upload-pack) through the SSH service's
// SSHUploadPackWithSidechannel on a backchannel session of its own, and
// reads the answer to its end over the sidechannel, so that no client's
// index-pack masks the server. With the cache on, upload-pack hands
// pack-objects to the server's hook service through the hook executable;
// with it off, the server sets no hook and upload-pack runs pack-objects
// itself, as a server so configured does. Every round starts each
// mode with a fresh server and, with the cache on, an empty cache (minimum
// occurrences 0): the first request of the round creates the entry and the
// other fifteen follow it. A round prints off's time over on's (3.0: three
// times faster with the cache); the end prints the ratio's median and range
// and what the cache served.
//
//   pack_objects_cache_bench [objects] [rounds]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/benchkit.h"
#include "bench/benchkit_ostrel.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/grpc/backchannel/backchannel.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/testhelper/fs.h"
#include "internal/testhelper/git.h"
#include "ssh.ostrel.h"

namespace {

namespace bench = ostrel::bench;
using bench::Clock;
using bench::Fail;
using bench::Output;
using bench::Seconds;
constexpr int kClones = 16;

// The input `git clone` sends upload-pack for a full clone of path over
// protocol v2: the ls-refs and fetch commands.
std::string RecordClone(const std::string& git, const std::string& path, ostrel::testhelper::TempDir& dir) {
  const std::string rec = dir.Join("recorded-stdin");
  const std::string uploadPack =
      dir.Write("record-upload-pack", "#!/bin/sh\ntee '" + rec + "' | '" + git + "' upload-pack \"$@\"\n", 0755);
  Output({git, "-c", "protocol.version=2", "clone", "-q", "--bare", "--no-local", "--upload-pack=" + uploadPack,
       "file://" + path, dir.Join("recorded-clone.git")});
  return ostrel::testhelper::ReadFile(rec);
}

// A running server serving a hard-linked copy of the repository at path.
std::unique_ptr<ostrel::testhelper::OstrelProcess> Serve(const std::string& path, bool cache) {
  auto server = bench::StartOstrel(
      {.extra_config = cache ? "[pack_objects_cache]\nenabled = true\nmin_occurrences = 0\n" : "", .log_level = "warn"});
  bench::Place(path, server->storage() + "/bench.git");
  return server;
}

// Splits a stream read in pieces into pkt-line packets: onPacket sees each
// payload, an empty one for flush, delimiter and response-end packets.
class Packets {
 public:
  explicit Packets(std::function<void(std::string_view)> onPacket) : onPacket_(std::move(onPacket)) {}

  void Feed(std::string_view data) {
    pending_.append(data);
    size_t at = 0;
    while (pending_.size() - at >= 4) {
      const size_t len = std::stoul(pending_.substr(at, 4), nullptr, 16);
      if (len < 4) {
        onPacket_({});
        at += 4;
        continue;
      }
      if (pending_.size() - at < len) break;
      onPacket_(std::string_view(pending_.data() + at + 4, len - 4));
      at += len;
    }
    pending_.erase(0, at);
  }

 private:
  std::function<void(std::string_view)> onPacket_;
  std::string pending_;
};

// Counts the pack data in Git's protocol v2 answer: the payload of band 1
// after the "packfile" section header, up to the section's flush packet.
struct PackBytes {
  void Feed(std::string_view data) { packets.Feed(data); }

  bool inPack = false, ended = false;
  size_t bytes = 0;
  Packets packets{[this](std::string_view payload) {
    if (!inPack) {
      inPack = payload == "packfile\n";
    } else if (payload.empty()) {
      ended = true;
    } else if (!ended && payload[0] == '\x01') {
      bytes += payload.size() - 1;
    }
  }};
};

// One cloner: a backchannel session with the server whose callback server
// takes sidechannels.
struct Cloner {
  explicit Cloner(const std::string& address) {
    auto reg = registry;
    ostrel::backchannel::ClientHandshaker handshaker(
        ostrel::log::Logger(),
        [reg]() -> ostrel::Result<ostrel::backchannel::CallbackServer> {
          return ostrel::backchannel::CallbackServer{
              nullptr, {{ostrel::sidechannel::kMagic, ostrel::sidechannel::NewServerHandshaker(reg)}}};
        },
        ostrel::backchannel::DefaultConfiguration());
    auto dialled = handshaker.Dial(ostrel::Context(), address);
    if (!dialled) Fail(dialled.error().Message());
    conn = std::move(*dialled);
  }

  // Replays input and reads the answer to its end; the bytes of pack data
  // in it (band 1 of the packfile section: upload-pack's keepalives and
  // messages vary with timing).
  size_t Clone(const std::string& input) {
    PackBytes pack;
    // The service sends Git's standard output on band 1 of its own.
    Packets stdoutBand([&](std::string_view payload) {
      if (!payload.empty() && payload[0] == '\x01') pack.Feed(payload.substr(1));
    });
    auto [ctx, waiter] = ostrel::sidechannel::RegisterSidechannel(
        ostrel::Context(), *registry, [&](ostrel::sidechannel::ClientConn& sc) -> ostrel::Error {
          if (ostrel::Error err = sc.Write(input).second) return err;
          if (ostrel::Error err = sc.CloseWrite()) return err;
          std::vector<char> buf(65536);
          for (;;) {
            ostrel::Result<size_t> n = sc.Read(buf);
            if (!n) return ostrel::Is(n.error(), ostrel::ErrEOF) ? ostrel::Error() : n.error();
            if (*n == 0) return ostrel::Error();
            stdoutBand.Feed(std::string_view(buf.data(), *n));
          }
        });
    ostrel::SSHUploadPackWithSidechannelRequest request;
    request.mutable_repository()->set_storage_name("default");
    request.mutable_repository()->set_relative_path("bench.git");
    request.set_git_protocol("version=2");
    auto resp = ostrel::NewSSHServiceClient(conn->conn()).SSHUploadPackWithSidechannel(ctx, request);
    ostrel::Error relayed = waiter->Close();
    if (!resp) Fail(resp.error().Message());
    if (relayed) Fail(relayed.Message());
    if (!pack.ended) Fail("the answer ended before its pack data");
    return pack.bytes;
  }

  std::shared_ptr<ostrel::sidechannel::Registry> registry = ostrel::sidechannel::NewRegistry();
  std::unique_ptr<ostrel::backchannel::ClientConnection> conn;
};

// Sixteen clones at once against server, each on a session of its own
// made beforehand; the time they took together and the bytes each read
// (all equal).
std::pair<double, size_t> Round(const ostrel::testhelper::OstrelProcess& server, const std::string& input) {
  std::vector<std::unique_ptr<Cloner>> cloners;
  for (int i = 0; i < kClones; ++i) cloners.push_back(std::make_unique<Cloner>(server.address()));
  std::vector<std::future<size_t>> clones;
  const auto start = Clock::now();
  for (int i = 0; i < kClones; ++i) {
    clones.push_back(std::async(std::launch::async, [&, i] { return cloners[i]->Clone(input); }));
  }
  size_t bytes = 0;
  for (auto& c : clones) {
    const size_t got = c.get();
    if (bytes != 0 && got != bytes) Fail("clones read different amounts");
    bytes = got;
  }
  return {Seconds(Clock::now() - start), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  ostrel::testhelper::TempDir dir;
  const std::string path = bench::Fixture({"file-commits", {{"objects", std::to_string(objects)}, {"lines", "20"}}},
                                          [&](const std::string& p) { bench::CreateFileCommits(p, objects, 20); });
  const std::string git = ostrel::testhelper::GitPath();
  const std::string count = Output({git, "-C", path, "rev-list", "--objects", "--all", "--count"});
  const std::string input = RecordClone(git, path, dir);

  std::printf("%d objects, %d clones at once per mode, %d rounds\n", std::atoi(count.c_str()), kClones, rounds);
  std::vector<double> ratios;
  double servedOn = 0, generatedOn = 0, hitsOn = 0, missesOn = 0;
  for (int round = 0; round < rounds; ++round) {
    double offTime, onTime;
    size_t offBytes, onBytes;
    {
      auto off = Serve(path, false);
      std::tie(offTime, offBytes) = Round(*off, input);
    }
    {
      auto on = Serve(path, true);
      std::tie(onTime, onBytes) = Round(*on, input);
      servedOn += on->metric("ostrel_pack_objects_served_bytes_total");
      generatedOn += on->metric("ostrel_pack_objects_generated_bytes_total");
      hitsOn += on->metric("ostrel_pack_objects_cache_lookups_total{result=\"hit\"}");
      missesOn += on->metric("ostrel_pack_objects_cache_lookups_total{result=\"miss\"}");
    }
    if (onBytes != offBytes) Fail("the cache served other bytes than pack-objects");
    ratios.push_back(offTime / onTime);
    std::printf("round %d: %.1f MiB per clone; off %.3fs, on %.3fs: %.2f\n", round + 1, offBytes / 1048576.0,
                offTime, onTime, ratios.back());
  }
  const bench::Summary s = bench::Summarize(ratios);
  std::printf("off/on: median %.2f (%.2f-%.2f)\n", s.median, s.low, s.high);
  std::printf("cache on: %.1f MiB served, %.1f MiB generated, %.1f MiB from the cache; lookups %.0f hit, %.0f miss\n",
              servedOn / 1048576.0, generatedOn / 1048576.0, (servedOn - generatedOn) / 1048576.0, hitsOn, missesOn);
  return 0;
}
