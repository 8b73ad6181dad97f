// Throughput of one yamux stream over a socketpair against the bare
// socketpair, measured in the same run: one thread writes the data in 64 KiB
// writes, another reads it. Prints both rates and their ratio for the
// standard profile (256 KiB windows), 16 MiB windows, and the alternative
// profile. Rounds alternate between the two and the medians are compared:
// on a shared or virtual machine the bare socketpair alone varies by a
// factor of two between runs, depending on where its two threads land.
//
//   yamux_bench [MiB per round] [rounds]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/yamux/session.h"

namespace {

using ostrel::yamux::Config;
using ostrel::yamux::Session;
using ostrel::yamux::Stream;

constexpr size_t kWriteSize = 64 * 1024;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Moves total bytes over a bare socketpair; the rate in MiB/s.
double RawRate(size_t total) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  const std::string chunk(kWriteSize, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total;) {
      const ssize_t n = ::write(fds[0], chunk.data(), std::min(chunk.size(), total - sent));
      if (n <= 0) std::abort();
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kWriteSize);
  for (size_t got = 0; got < total;) {
    const ssize_t n = ::read(fds[1], buf.data(), buf.size());
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  writer.join();
  const double secs = Seconds(std::chrono::steady_clock::now() - start);
  ::close(fds[0]);
  ::close(fds[1]);
  return static_cast<double>(total) / (1 << 20) / secs;
}

// Moves total bytes over one stream of a yamux session on a socketpair.
double YamuxRate(size_t total, const Config& client_cfg, const Config& server_cfg) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  auto client = Session::Client(fds[0], client_cfg);
  auto server = Session::Server(fds[1], server_cfg);
  if (!client || !server) std::abort();
  auto out = (*client)->OpenStream();
  if (!out) std::abort();
  auto in = (*server)->AcceptStream();
  if (!in) std::abort();
  const std::string chunk(kWriteSize, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += kWriteSize) {
      if (out->Write(std::string_view(chunk).substr(0, std::min(kWriteSize, total - sent)))) std::abort();
    }
  });
  std::vector<char> buf(kWriteSize);
  for (size_t got = 0; got < total;) {
    auto n = in->Read(buf);
    if (!n) std::abort();
    got += *n;
  }
  writer.join();
  const double secs = Seconds(std::chrono::steady_clock::now() - start);
  return static_cast<double>(total) / (1 << 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const size_t total = mib << 20;

  Config standard;
  Config big;
  big.max_stream_window = 16 << 20;
  Config alternative = ostrel::yamux::AlternativeConfig();
  alternative.max_stream_window = 16 << 20;
  struct Profile {
    const char* name;
    Config client;
    Config server;
  };
  const Profile profiles[] = {
      {"standard, 256 KiB windows", standard, standard},
      {"standard, 16 MiB windows", big, big},
      {"standard client, alternative server, 16 MiB", big, alternative},
  };

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%zu MiB in %zu KiB writes, median of %d alternating rounds\n", mib, kWriteSize / 1024, rounds);
  for (const Profile& p : profiles) {
    std::vector<double> raws, muxes;
    for (int r = 0; r < rounds; ++r) {
      raws.push_back(RawRate(total));
      muxes.push_back(YamuxRate(total, p.client, p.server));
    }
    const double raw = median(raws);
    const double mux = median(muxes);
    std::printf("%-45s raw socketpair %8.0f MiB/s   yamux stream %8.0f MiB/s   ratio %.2f\n", p.name, raw, mux,
                mux / raw);
  }
  return 0;
}
