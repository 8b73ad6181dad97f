// Writing and reading 1 GiB through the directory backup sink against a
// plain write(2)/read(2) loop over one file, measured in the same run with
// the same 1 MiB buffer. Each round times both once and prints the plain
// loop's time over the sink's (the sink's speed relative to it: aim at
// least 0.9); the end prints the median and range.
//
//   sink_bench [MiB] [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/summary.h"
#include "internal/backup/sink.h"
#include "internal/testhelper/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sink_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const ostrel::Error& err, const char* what) {
  if (err) Fail(std::string(what) + ": " + err.Message());
}

double ThroughSink(ostrel::backup::Sink& sink, const std::string& chunk, int mib) {
  const ostrel::Context ctx;
  const auto start = Clock::now();
  {
    auto w = sink.GetWriter(ctx, "default/g/p.git/A/001.bundle");
    if (!w) Fail(w.error().Message());
    for (int i = 0; i < mib; ++i) Check((*w)->Write(chunk), "write");
    Check((*w)->Close(), "close");
  }
  auto r = sink.GetReader(ctx, "default/g/p.git/A/001.bundle");
  if (!r) Fail(r.error().Message());
  std::vector<char> buf(chunk.size());
  size_t total = 0;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) {
      if (n.error() == ostrel::ErrEOF) break;
      Fail(n.error().Message());
    }
    total += *n;
  }
  Check((*r)->Close(), "close reader");
  if (total != chunk.size() * static_cast<size_t>(mib)) Fail("short read through the sink");
  return Seconds(Clock::now() - start);
}

double Plain(const std::string& path, const std::string& chunk, int mib) {
  const auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("open for writing");
  for (int i = 0; i < mib; ++i) {
    for (size_t done = 0; done < chunk.size();) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0) Fail("write");
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open for reading");
  std::vector<char> buf(chunk.size());
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) != 0;) {
    if (n < 0) Fail("read");
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  if (total != chunk.size() * static_cast<size_t>(mib)) Fail("short plain read");
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  ostrel::testhelper::TempDir dir;
  auto sink = ostrel::backup::ResolveSink(ostrel::Context(), dir.Join("sink"));
  if (!sink) Fail(sink.error().Message());
  const std::string chunk(1 << 20, 'b');
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // Each side starts without the other's dirty pages: written back first,
    // untimed, they would throttle whichever side runs second.
    ::sync();
    const double plain = Plain(dir.Join("plain"), chunk, mib);
    ::sync();
    const double through = ThroughSink(**sink, chunk, mib);
    ratios.push_back(plain / through);
    std::printf("round %d: plain %.3fs, sink %.3fs, ratio %.3f\n", round + 1, plain, through, ratios.back());
  }
  const ostrel::bench::Summary s = ostrel::bench::Summarize(ratios);
  std::printf("sink speed relative to plain write/read of %d MiB: median %.3f (range %.3f-%.3f) over %d rounds\n", mib,
              s.median, s.low, s.high, rounds);
}
