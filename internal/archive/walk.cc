/*
 * Finds files below a base directory and walks them through directory descriptors rather than full
 * paths. Lstat descends from the base one element at a time and yields an Entry that shares
 * ownership of the directory holding it. A walk starts from such an Entry, lists each directory,
 * takes the status of each name relative to the open directory and recurses. Opening a file or
 * reading a link later goes through that same held descriptor and name, while path strings serve
 * callbacks and error messages.
 */
#include "internal/archive/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"

namespace ostrel::archive {
namespace {

// Callers pass follow only for the base or the directory that holds it; elements below go without
// it, so a link there fails to open.
int openDir(int at, const char* name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow) flags |= O_NOFOLLOW;
  for (;;) {
    const int fd = ::openat(at, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The names in the directory open as fd (not consumed), sorted.
Result<std::vector<std::string>> readDirNames(int fd, const std::string& path) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and fd stays
  // usable for the caller's openat and fstatat calls.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(SyscallError("open " + path, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return std::unexpected(SyscallError("open " + path, e));
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(SyscallError("readdirent " + path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Recurses depth first, keeping one directory descriptor open per level. The callback sees a
// directory before its children, and an error it returns unwinds all levels.
Error walk(const Entry& entry, const std::shared_ptr<const net::Fd>& parent, const std::string& name,
           const WalkFunc& fn) {
  if (!S_ISDIR(entry.Info().st_mode)) return fn(entry.Path(), &entry, nullptr);

  net::Fd dir(openDir(parent->get(), name.c_str(), false));
  Result<std::vector<std::string>> names = dir.valid() ? readDirNames(dir.get(), entry.Path())
                                                       : std::unexpected(SyscallError("open " + entry.Path(), errno));
  const Error readErr = names ? Error() : names.error();
  // With readErr set, err is what the callback made of it: empty means the directory is passed
  // over, and names, which holds no list then, is not touched.
  if (Error err = fn(entry.Path(), &entry, readErr); err || readErr) return err;

  // Shared because each child Entry keeps it: a copy of an Entry made by the callback can still be
  // opened after the walk has moved on.
  const auto dirFd = std::make_shared<const net::Fd>(std::move(dir));
  for (const std::string& child : *names) {
    const std::string path = filepath::Join(entry.Path(), child);
    const std::string rel = entry.Rel() == "." ? child : entry.Rel() + "/" + child;
    struct stat info;
    if (::fstatat(dirFd->get(), child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name can vanish between the listing and this call; the callback decides whether that
      // ends the walk or only skips the name.
      if (Error err = fn(path, nullptr, SyscallError("lstat " + path, errno))) return err;
      continue;
    }
    const Entry childEntry(dirFd, child, path, rel, info);
    if (Error err = walk(childEntry, dirFd, child, fn)) return err;
  }
  return nullptr;
}

}  // namespace

Result<std::pair<std::unique_ptr<os::File>, struct stat>> Entry::Open() const {
  if (!S_ISREG(info_.st_mode)) return std::unexpected(SyscallError("open " + path_, EINVAL));
  int fd;
  do {
    // The name may have been replaced since the lstat: O_NONBLOCK keeps a named pipe from blocking
    // here, and O_NOCTTY keeps a terminal from becoming the controlling one.
    fd = ::openat(parent_->get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SyscallError("open " + path_, errno));
  std::unique_ptr<os::File> file = os::NewFile(fd, path_);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(SyscallError("stat " + path_, errno));
  // Replaced by something else since the lstat: nothing but a regular file
  // is read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(SyscallError("open " + path_, EINVAL));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_pair(std::move(file), st);
}

Result<std::string> Entry::ReadLink() const {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(parent_->get(), name_.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(SyscallError("readlink " + path_, errno));
    // readlinkat cuts long targets silently, so a completely filled buffer may be incomplete: 256
    // bytes returned into 256 leads to another try with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(n);
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<Entry> Lstat(const std::string& base, std::string_view rel) {
  const std::string clean = filepath::Clean(rel);
  // Only a leading ".." element is refused: "a/../../b" cleans to "../b" and fails, while a name
  // like "..x" passes.
  if (filepath::IsAbs(clean) || clean == ".." || clean.starts_with("../")) {
    return std::unexpected(SyscallError("lstat " + filepath::Join(base, rel), EINVAL));
  }

  // The directory holding the entry, and the entry's name in it.
  std::string parentPath = base;
  std::string name;
  net::Fd parent;
  if (clean == ".") {
    // The base needs a holding directory too: for "/srv/data", "/srv" is opened and "data" is
    // looked up in it.
    parentPath = filepath::Dir(base);
    name = filepath::Base(base);
    parent = net::Fd(openDir(AT_FDCWD, parentPath.c_str(), true));
    if (!parent.valid()) return std::unexpected(SyscallError("open " + parentPath, errno));
  } else {
    parent = net::Fd(openDir(AT_FDCWD, base.c_str(), true));
    if (!parent.valid()) return std::unexpected(SyscallError("open " + base, errno));
    std::string_view rest = clean;
    // For "a/b/c" this opens a, then b inside a, and leaves "c" as the name, which is not opened.
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      const std::string element(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
      parentPath = filepath::Join(parentPath, element);
      net::Fd next(openDir(parent.get(), element.c_str(), false));
      if (!next.valid()) return std::unexpected(SyscallError("open " + parentPath, errno));
      parent = std::move(next);
    }
    name = std::string(rest);
  }

  const std::string path = clean == "." ? base : filepath::Join(base, clean);
  struct stat info;
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(SyscallError("lstat " + path, errno));
  }
  return Entry(std::make_shared<const net::Fd>(std::move(parent)), name, path, clean, info);
}

Error WalkFrom(const Entry& root, const WalkFunc& fn) { return walk(root, root.parent_, root.name_, fn); }

Error Walk(const std::string& base, std::string_view rel, const WalkFunc& fn) {
  Result<Entry> root = Lstat(base, rel);
  if (!root) {
    const std::string path = filepath::Clean(rel) == "." ? base : filepath::Join(base, rel);
    // The callback also judges a missing root: if it returns no error, the walk succeeds.
    return fn(path, nullptr, root.error());
  }
  return WalkFrom(*root, fn);
}

// Regular files get no type bit. A directory with 0755 gives 0x800001ED.
uint32_t FileMode(mode_t mode) {
  uint32_t out = mode & 0777;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out |= 1u << 31;
      break;
    case S_IFLNK:
      out |= 1u << 27;
      break;
    case S_IFBLK:
      out |= 1u << 26;
      break;
    case S_IFCHR:
      out |= (1u << 26) | (1u << 21);
      break;
    case S_IFIFO:
      out |= 1u << 25;
      break;
    case S_IFSOCK:
      out |= 1u << 24;
      break;
    default:
      break;
  }
  if (mode & S_ISUID) out |= 1u << 23;
  if (mode & S_ISGID) out |= 1u << 22;
  if (mode & S_ISVTX) out |= 1u << 20;
  return out;
}

std::string FileModeString(uint32_t mode) {
  static constexpr std::string_view kTypes = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kTypes.size(); ++i) {
    // Letter i stands for bit 31 - i, so "L" at index 4 is bit 27. A character device sets two
    // bits and starts with "Dc".
    if (mode & (1u << (31 - i))) out += kTypes[i];
  }
  if (out.empty()) out = "-";
  static constexpr std::string_view kPerms = "rwxrwxrwx";
  for (size_t i = 0; i < kPerms.size(); ++i) out += (mode & (1u << (8 - i))) ? kPerms[i] : '-';
  return out;
}

}  // namespace ostrel::archive
