// Reading pkt-lines against a plain read loop over the same bytes, in the
// same run. The bytes sit in a memory-backed file; every pass reads it from
// the start. Three streams: a fetch negotiation (packets of about 50
// bytes), pack data in side-band packets of the largest size, and a mix.
// For each, rounds alternate between
//   - read:    read(2) into a 64 KiB buffer until the end, nothing more;
//   - scanner: pktline::NewScanner over the file, every packet as a token;
//   - Read:    pktline::Read packet by packet on the unbuffered file
//              (two reads per packet: the header, then the payload).
// Each round's ratio is the pkt-line reader's time over the read loop's;
// the median and range of the ratios are printed.
//
//   pktline_bench [MiB per stream] [rounds]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/git/pktline/pktline.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pktline = ostrel::pktline;

std::string Packet(std::string_view payload) {
  ostrel::StringWriter w;
  (void)pktline::WriteString(w, payload);
  return w.str();
}

std::string Negotiation(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += Packet((i % 2 ? "have " : "want ") + std::string(40, "0123456789abcdef"[i % 16]) + "\n");
    if (i % 32 == 31) out += "0000";
  }
  return out;
}

std::string Sideband(size_t bytes) {
  std::string out;
  ostrel::StringWriter w;
  pktline::SidebandWriter sw(w);
  auto band = sw.Writer(1);
  std::string data(bytes, 'p');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  (void)band.Write(data);
  return w.str();
}

std::string Mixed(size_t bytes) {
  std::string out;
  for (size_t len = 1; out.size() < bytes; len = (len * 7919) % (pktline::MaxPktSize - 4)) out += Packet(std::string(len, 'm'));
  return out;
}

int FileWith(const std::string& content) {
  const int fd = ::memfd_create("pktline-bench", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  return fd;
}

double Time(int fd, const std::function<size_t(int)>& pass, size_t want) {
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  const auto start = Clock::now();
  const size_t got = pass(fd);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != want) std::abort();
  return took;
}

size_t ReadLoop(int fd) {
  static char buf[64 * 1024];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

size_t ScanPackets(int fd) {
  ostrel::FdReader r(fd);
  ostrel::Scanner scanner = pktline::NewScanner(r);
  size_t total = 0;
  while (scanner.Scan()) total += scanner.Bytes().size();
  if (scanner.Err()) std::abort();
  return total;
}

size_t ReadPackets(int fd) {
  ostrel::FdReader r(fd);
  size_t total = 0;
  for (;;) {
    auto pkt = pktline::Read(r);
    if (!pkt) {
      if (pkt.error() != ostrel::ErrEOF) std::abort();
      return total;
    }
    total += pkt->size();
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  const size_t bytes = mib << 20;

  const struct {
    const char* name;
    std::string content;
  } streams[] = {
      {"negotiation (~50-byte packets)", Negotiation(bytes)},
      {"side-band pack (65520-byte packets)", Sideband(bytes)},
      {"mixed sizes", Mixed(bytes)},
  };
  std::printf("%zu MiB per stream, %d alternating rounds; ratios are pkt-line time over read-loop time\n", mib,
              rounds);
  for (const auto& s : streams) {
    const int fd = FileWith(s.content);
    const size_t size = s.content.size();
    Time(fd, ReadLoop, size);  // warm up
    Time(fd, ScanPackets, size);
    std::vector<double> plain, scan, read, scan_ratio, read_ratio;
    for (int r = 0; r < rounds; ++r) {
      plain.push_back(Time(fd, ReadLoop, size));
      scan.push_back(Time(fd, ScanPackets, size));
      read.push_back(Time(fd, ReadPackets, size));
      scan_ratio.push_back(scan.back() / plain.back());
      read_ratio.push_back(read.back() / plain.back());
    }
    auto range = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    std::printf("%s\n", s.name);
    std::printf("  read loop  %8.0f MiB/s\n", size / Median(plain) / (1 << 20));
    std::printf("  scanner    %8.0f MiB/s   ratio median %.2f range %.2f-%.2f\n", size / Median(scan) / (1 << 20),
                Median(scan_ratio), range(scan_ratio).first, range(scan_ratio).second);
    std::printf("  Read       %8.0f MiB/s   ratio median %.2f range %.2f-%.2f\n", size / Median(read) / (1 << 20),
                Median(read_ratio), range(read_ratio).first, range(read_ratio).second);
    ::close(fd);
  }
  return 0;
}
