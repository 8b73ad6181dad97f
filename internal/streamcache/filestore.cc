/*
 * Creates uniquely named files for a stream cache and deletes those that have grown too old. The
 * constructor starts a background loop that waits for its ticker, publishes the disk usage and
 * then runs cleanWalk, until Stop ends the context the loop waits on. Create shares only the
 * directory with that loop; its lock covers the store's id and counter, not the file system calls.
 */
#include "internal/streamcache/filestore.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/helper/perm/perm.h"
#include "internal/streamcache/metrics.h"

namespace ostrel::streamcache {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned so that the shift yields an index from 0 to 15; 0xaf becomes "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

using visitFunc = std::function<Error(const std::string& path, const struct stat& info)>;

// Walks the tree below root in lexical order with lstat, so a symbolic link
// is a leaf and never a way out of the tree. A path that cannot be read or
// listed ends the walk with its error.
Error walk(const std::string& path, const visitFunc& visit) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return SyscallError("lstat " + path, errno);
  if (Error err = visit(path, info)) return err;
  if (!S_ISDIR(info.st_mode)) return Error();
  auto names = os::ReadDirNames(path);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (Error err = walk(filepath::Join(path, name), visit)) return err;
  }
  return Error();
}

std::chrono::system_clock::time_point modTime(const struct stat& info) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

Duration cleanupInterval(Duration maxAge) {
  if (maxAge > Duration(0) && maxAge < kMinute) return maxAge;
  return kMinute;
}

filestore::filestore(std::string dir, Duration maxAge, log::Logger logger, const TickerFactory& newTicker)
    : dir_(std::move(dir)),
      maxAge_(maxAge),
      logger_(std::move(logger)),
      ticker_(newTicker(cleanupInterval(maxAge))),
      loop_(logger_, 60 * kSecond) {
  // The loop uses stopCtx_ and ticker_, so both must be set before Go starts it.
  std::tie(stopCtx_, stop_) = WithCancel(Context());
  loop_.Go([this] { walkLoop(); });
}

filestore::~filestore() { Stop(); }

void filestore::Stop() {
  std::call_once(stopOnce_, [this] {
    // The loop may be waiting in Recv, which needs a tick or the end of stopCtx_ to return, so the
    // context is ended before the loop is cancelled.
    stop_();
    loop_.Cancel();
  });
}

Result<std::pair<int, std::string>> filestore::Create() {
  uint64_t n;
  std::string id;
  {
    // id_ stays empty when getrandom fails, so the next call draws again and no number is used up.
    // A later mkdir or open failure does use up its number.
    std::lock_guard lock(mu_);
    if (id_.empty()) {
      char buf[10];
      if (::getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
        return std::unexpected(SyscallError("getrandom", errno));
      }
      id_ = hex(std::string_view(buf, sizeof buf));
    }
    n = ++counter_;
    id = id_;
  }
  const std::string sub = filepath::Join(dir_, Sprintf("%02x", static_cast<unsigned>(n & 0xff)));
  if (Error err = os::MkdirAll(sub, 0700)) return std::unexpected(Errorf("Create: mkdir: %w", err));
  const std::string name = filepath::Join(sub, Sprintf("%s-%d", id, n));
  // Mode 0400 governs later opens, not this descriptor, which stays writable. O_EXCL makes an
  // existing name an error instead of reusing the file.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  if (fd < 0) return std::unexpected(Errorf("Create: %w", SyscallError("open " + name, errno)));
  return std::make_pair(fd, name);
}

int64_t filestore::diskUsage() const {
  int64_t total = 0;
  // Entries that cannot be read are skipped.
  std::function<void(const std::string&)> add = [&](const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    // Directories add their own st_size, dir_ included; a link adds its own size, not its
    // target's.
    total += info.st_size;
    if (!S_ISDIR(info.st_mode)) return;
    auto names = os::ReadDirNames(path);
    if (!names) return;
    for (const std::string& name : *names) add(filepath::Join(path, name));
  };
  add(dir_);
  return total;
}

Error filestore::cleanWalk(std::chrono::system_clock::time_point cutoff) {
  if (Error err = perm::FixDirectoryPermissions(Context(), dir_)) return err;
  ::prometheus::Counter& removed = metrics().filestoreRemoved.Add({{"dir", dir_}});
  return walk(dir_, [&](const std::string& path, const struct stat& info) -> Error {
    if (S_ISDIR(info.st_mode) || modTime(info) >= cutoff) return Error();
    const int rc = ::unlink(path.c_str());
    // Saved at once, before Increment can change errno. A file that has vanished meanwhile is
    // counted but is no error.
    const int errnum = errno;
    removed.Increment();
    if (rc != 0 && errnum != ENOENT) return SyscallError("remove " + path, errnum);
    return Error();
  });
}

void filestore::walkLoop() {
  for (;;) {
    // Re-armed only after the previous pass, so passes do not overlap and the interval starts when
    // a pass ends.
    ticker_->Reset();
    if (!ticker_->C().Recv(stopCtx_)) return;
    metrics().filestoreDiskUsage.Add({{"dir", dir_}}).Set(static_cast<double>(diskUsage()));
    Error err = cleanWalk(std::chrono::system_clock::now() - maxAge_.ToChrono());
    // A store whose directory was never needed has nothing to clean.
    if (err && !(os::IsNotExist(err) && ::access(dir_.c_str(), F_OK) != 0)) {
      // Logged only: the loop goes on, and the next pass starts from the top of the tree again.
      logger_.WithError(err).Error("streamcache filestore cleanup");
    }
  }
}

}  // namespace ostrel::streamcache
