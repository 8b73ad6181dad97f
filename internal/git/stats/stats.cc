#include "internal/git/stats/stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"

namespace ostrel::stats {
namespace {

// Sets the access and modification times of path to t; errno on failure.
int setTimes(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  const timespec times[2] = {ts, ts};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : errno;
}

}  // namespace

Result<std::chrono::system_clock::time_point> FullRepackTimestamp(const std::string& repoPath) {
  const std::string path = filepath::Join(repoPath, kFullRepackTimestampFilename);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::chrono::system_clock::time_point();
    return std::unexpected(SyscallError("stat " + path, errno));
  }
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error UpdateFullRepackTimestamp(const std::string& repoPath, std::chrono::system_clock::time_point t) {
  const std::string path = filepath::Join(repoPath, kFullRepackTimestampFilename);
  const int e = setTimes(path, t);
  if (e == 0) return nullptr;
  if (e != ENOENT) return SyscallError("chtimes " + path, e);

  auto created = os::CreateTemp(repoPath, std::string(kFullRepackTimestampFilename) + "-*");
  if (!created) return created.error();
  const auto [fd, tmp] = *created;
  struct remover {
    const std::string& path;
    ~remover() { ::unlink(path.c_str()); }  // nothing left after a rename
  } removeTemporary{tmp};

  if (::close(fd) != 0) return SyscallError("close " + tmp, errno);
  if (const int err = setTimes(tmp, t); err != 0) return SyscallError("chtimes " + tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SyscallError("rename " + tmp + " " + path, errno);
  return nullptr;
}

}  // namespace ostrel::stats
