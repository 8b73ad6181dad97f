/*
 * Unpacks a tar stream into an existing directory and resolves each entry's path below a
 * descriptor of that directory, so that links in the tree cannot lead a write outside it. The two
 * public overloads open the root and hand it to one extraction object, which reads the archive
 * header by header and creates each entry through its parent's descriptor. An optional filter
 * narrows the archive to chosen files and directories. Symlinks are checked twice, before they are
 * made and again after the last entry, because later entries can change where they lead. The first
 * error ends the run and leaves what was already unpacked in place.
 */
#include "internal/ostrel/service/repository/tar_extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/archive/tar_reader.h"
#include "internal/base/filepath.h"
#include "internal/base/net.h"

namespace ostrel::service::repository {

const Error errSymlinkEscapes = NewError("symlink target escapes extraction directory");

namespace {

// The walk follows 40 links; the 41st fails with ELOOP, which also ends link cycles.
constexpr int kMaxSymlinks = 40;
constexpr size_t kCopyBlock = 32768;

Error sysErr(std::string op, int errnum) { return SyscallError(std::move(op), errnum); }

// Opens rel below the root descriptor; the resolution may not leave the
// root, through "..", an absolute link or a link that leads out.
int openBeneath(int rootFd, const std::string& rel, uint64_t flags, uint64_t mode = 0) {
  // openat2 rejects a nonzero mode with EINVAL unless a file may be created, hence the zero for
  // plain opens. RESOLVE_BENEATH applies to every element of rel, not just the last, and a refused
  // path comes back as -1 with errno set for the caller to report.
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The directory of rel (a clean relative path) and its last element.
std::pair<std::string, std::string> splitRel(const std::string& rel) {
  // "a/b/c" gives {"a/b", "c"}; "c" gives {".", "c"}, so that a top-level name has the root itself
  // as its parent.
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {".", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A descriptor of rel's parent directory and rel's last element.
Result<std::pair<net::Fd, std::string>> openParent(int rootFd, const std::string& rel) {
  // The *at calls that follow get one bare element and this descriptor, so the kernel has no
  // directory part left to resolve outside openBeneath.
  auto [dir, base] = splitRel(rel);
  net::Fd fd(openBeneath(rootFd, dir, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return std::unexpected(sysErr("openat " + dir, errno));
  return std::make_pair(std::move(fd), base);
}

// Makes rel and its missing parents with mode.
Error mkdirAll(int rootFd, const std::string& rel, mode_t mode) {
  if (rel == ".") return Error();
  size_t pos = 0;
  // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c"; at the last, slash is npos and substr
  // takes the whole string. Directories that already exist keep their mode, and the umask applies
  // to new ones.
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string prefix = rel.substr(0, slash);
    if (!prefix.empty()) {
      Result<std::pair<net::Fd, std::string>> parent = openParent(rootFd, prefix);
      if (!parent) return parent.error();
      if (::mkdirat(parent->first.get(), parent->second.c_str(), mode) != 0 && errno != EEXIST) {
        return sysErr("mkdir " + prefix, errno);
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // EEXIST above also covers a file or a link with that name. Opening rel as a directory tells
  // whether it is one, or a link to one below the root.
  net::Fd check(openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY));
  if (!check.valid()) return sysErr("mkdir " + rel, errno);
  return Error();
}

// Removes what is at rel; nothing there is no error.
Error removeAt(int rootFd, const std::string& rel) {
  Result<std::pair<net::Fd, std::string>> parent = openParent(rootFd, rel);
  if (!parent) return parent.error();
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) == 0 || errno == ENOENT) return Error();
  // Saved because the second unlinkat overwrites errno. Linux answers EISDIR when a directory is
  // unlinked; AT_REMOVEDIR then removes it only if it is empty, and otherwise the first error is
  // the one reported.
  const int unlinkErr = errno;
  if (unlinkErr == EISDIR &&
      ::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) == 0) {
    return Error();
  }
  return sysErr("remove " + rel, unlinkErr);
}

// The target as stored, unresolved. Linux limits link targets to less than 4096 bytes, so the
// buffer holds a whole one; readlinkat adds no terminator, hence the resize to n.
Result<std::string> readLinkAt(int rootFd, const std::string& rel) {
  Result<std::pair<net::Fd, std::string>> parent = openParent(rootFd, rel);
  if (!parent) return std::unexpected(parent.error());
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(parent->first.get(), parent->second.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(sysErr("readlink " + rel, errno));
  buf.resize(n);
  return buf;
}

// Sets mode exactly on the directory rel.
Error chmodDir(int rootFd, const std::string& rel, mode_t mode) {
  // fchmod is not subject to the umask, unlike the mode given to mkdirat. For "." this changes the
  // extraction root itself.
  net::Fd fd(openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return sysErr("open " + rel, errno);
  if (::fchmod(fd.get(), mode) != 0) return sysErr("chmod " + rel, errno);
  return Error();
}

// Empty elements are kept: "a//b" gives "a", "", "b", and "" gives one empty element. validateWalk
// skips them.
std::vector<std::string> splitSlash(std::string_view p) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t slash = p.find('/', pos);
    out.emplace_back(p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string joinRel(const std::vector<std::string>& elems) {
  std::string out;
  for (const std::string& e : elems) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out.empty() ? "." : out;
}

// Resolves linkTarget by hand, starting from the directory that holds linkPath, and fails as soon
// as a step would climb above the root. For a link "a/l" to "../b/c", where b is itself a link to
// "d", work starts as a, .., b, c. The a is entered and left again, b is replaced by d, and the
// walk ends at d/c. With the target "../../x" the second ".." finds current empty and the link is
// refused.
Error validateWalk(int rootFd, const std::string& root, const std::string& linkPath, const std::string& linkTarget) {
  std::deque<std::string> work;
  const std::string linkDir = filepath::Dir(linkPath);
  for (std::string& e : splitSlash(linkDir)) work.push_back(std::move(e));
  for (std::string& e : splitSlash(linkTarget)) work.push_back(std::move(e));
  // The current directory below the root, element by element.
  std::vector<std::string> current;
  int followed = 0;
  while (!work.empty()) {
    std::string name = std::move(work.front());
    work.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (current.empty()) return errSymlinkEscapes;
      current.pop_back();
      continue;
    }
    // The elements already in current were found not to be links, or not to exist, so this lstat
    // meets a link at most in its last element.
    current.push_back(name);
    const std::string rel = joinRel(current);
    const std::string abs = filepath::Join(root, rel);
    struct stat st;
    if (::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int errnum = errno;
      if (errnum == ENOENT) continue;  // made later, perhaps: lexical from here
      return Errorf("resolving %s: %w", abs, sysErr("lstat " + abs, errnum));
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // The link's target is relative to the directory holding the link, so its own name comes off
    // before the target's elements go to the front of work, ahead of what was still to be walked.
    current.pop_back();
    if (++followed > kMaxSymlinks) return Errorf("resolving %s: %w", abs, sysErr("lstat " + abs, ELOOP));
    Result<std::string> target = readLinkAt(rootFd, rel);
    if (!target) return Errorf("reading symlink %s: %w", abs, target.error());
    // An absolute target is refused even if it names a place below the root.
    if (target->starts_with('/')) return errSymlinkEscapes;
    std::vector<std::string> elems = splitSlash(*target);
    work.insert(work.begin(), elems.begin(), elems.end());
  }
  return Error();
}

// The state of one run over one archive. It borrows the root descriptor, which extract opens and
// closes, and keeps references to the context and logger, so both must outlive it. links_ gathers
// the symlinks for the final check.
class extraction {
 public:
  extraction(const Context& ctx, const log::Logger& logger, std::string target, int rootFd, const EntryFilter* keep)
      : ctx_(ctx), logger_(logger), target_(std::move(target)), root_(rootFd), keep_(keep) {}

  Error Run(Reader& in) {
    archive::tarReader tar(in);
    for (;;) {
      if (Error err = ctx_.Err()) return err;
      Result<std::optional<archive::tarHeader>> next = tar.Next();
      if (!next) return Errorf("reading tar header: %w", next.error());
      if (!*next) break;
      if (Error err = entry(**next, tar)) return err;
    }
    if (skipped_ > 0) {
      logger_.WithField("entries", skipped_).Warn("skipped tar entries that are not part of a repository snapshot");
    }
    // The first check takes missing elements as plain names, so it can be overtaken by later
    // entries. A link "p/l" to "d/../../x" passes while p/d is missing, since it comes out as "x".
    // If p/d then becomes a link to "../q", the same target goes from q to the root and then above
    // it, and is refused here.
    for (const std::string& rel : links_) {
      const std::string abs = filepath::Join(target_, rel);
      Result<std::string> linkTarget = readLinkAt(root_, rel);
      if (!linkTarget) return Errorf("reading symlink %s: %w", abs, linkTarget.error());
      if (Error err = validateSymlinkWithinRoot(root_, target_, rel, *linkTarget)) return err;
    }
    return Error();
  }

 private:
  // Whether p is the target or lies below it.
  bool inside(const std::string& p) const {
    // The added slash keeps siblings out: with the target "/r/s", "/r/s/x" is inside and "/r/st"
    // is not. A target of "/" already ends in one.
    return p == target_ || p.starts_with(target_ == "/" ? target_ : target_ + "/");
  }

  // Handles one entry: places its name below the target, applies the filter, then creates it by
  // type. The root descriptor is used with rel; abs serves the messages and logs.
  Error entry(const archive::tarHeader& h, archive::tarReader& tar) {
    using Type = archive::tarHeader::Type;
    const std::string abs = filepath::Join(target_, h.Name);
    if (!inside(abs)) return Errorf("invalid file path in tar: %s", h.Name);
    Result<std::string> rel = filepath::Rel(target_, abs);
    if (!rel) return Errorf("relative file path in tar: %w", rel.error());
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    const mode_t perm = h.Mode & 0777;
    // With a filter, links and special files are skipped whatever their name, so links_ stays
    // empty. Skipped entries are only counted, and Run logs one warning for them all.
    if (keep_ != nullptr) {
      const bool file = h.Typeflag == Type::Regular, directory = h.Typeflag == Type::Directory;
      if ((!file && !directory) || !(*keep_)(*rel, directory)) {
        ++skipped_;
        return Error();
      }
    }
    if (h.Typeflag != Type::Regular && h.Typeflag != Type::Directory) madeParent_.reset();
    switch (h.Typeflag) {
      case Type::Regular: {
        bool modeFailed = false;
        if (Error err = extractFile(tar, *rel, abs, perm, modeFailed)) {
          if (modeFailed) return Errorf("setting permissions for %s: %w", abs, err);
          return Errorf("extracting file %s: %w", abs, err);
        }
        return Error();
      }
      case Type::Hardlink: {
        const std::string linkAbs = filepath::Join(target_, h.Linkname);
        if (!inside(linkAbs)) return Errorf("invalid hard link target: %s", h.Linkname);
        Result<std::string> linkRel = filepath::Rel(target_, linkAbs);
        if (!linkRel) return Errorf("relative hard link target: %w", linkRel.error());
        // linkat does not replace an existing name, so the old entry goes first. The parent
        // directory must exist by now: link entries, unlike files and directories, do not create
        // it.
        if (Error err = removeAt(root_, *rel)) return Errorf("removing existing file for hard link %s: %w", abs, err);
        if (Error err = hardLink(*linkRel, *rel)) return Errorf("creating hard link %s -> %s: %w", abs, linkAbs, err);
        Result<std::pair<net::Fd, std::string>> parent = openParent(root_, *rel);
        struct stat st;
        if (!parent) return Errorf("checking hard link %s: %w", abs, parent.error());
        if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Errorf("checking hard link %s: %w", abs, sysErr("lstat " + abs, errno));
        }
        // linkat with flags 0 links a symlink itself, not what it points to, and its relative
        // target now starts from another directory. "a/b/l" to "../x" stays inside, but the same
        // link at the top level would leave the root; the final check in Run finds that.
        if (S_ISLNK(st.st_mode)) links_.push_back(*rel);
        return Error();
      }
      case Type::Symlink: {
        if (h.Linkname.starts_with('/')) return Errorf("absolute symlink not allowed: %s -> %s", h.Name, h.Linkname);
        // Checked before the removal, so a refused link leaves what was at its path untouched.
        if (Error err = validateSymlinkWithinRoot(root_, target_, *rel, h.Linkname)) return err;
        if (Error err = removeAt(root_, *rel)) return Errorf("removing existing file for symlink %s: %w", abs, err);
        Result<std::pair<net::Fd, std::string>> parent = openParent(root_, *rel);
        if (!parent) return Errorf("creating symlink %s -> %s: %w", abs, h.Linkname, parent.error());
        if (::symlinkat(h.Linkname.c_str(), parent->first.get(), parent->second.c_str()) != 0) {
          return Errorf("creating symlink %s -> %s: %w", abs, h.Linkname, sysErr("symlink " + abs, errno));
        }
        links_.push_back(*rel);
        return Error();
      }
      case Type::Directory:
        // The 0700 lets later entries be created in the directory even if the archive gives it a
        // mode such as 0555, which becomes 0755. Missing parents get the same bits, less the
        // umask.
        if (Error err = mkdirAll(root_, *rel, perm | 0700)) return Errorf("creating directory %s: %w", abs, err);
        // The owner keeps access to the directories of the tree.
        if (Error err = chmodDir(root_, *rel, perm | 0700)) return Errorf("setting permissions for %s: %w", abs, err);
        return Error();
      default:
        logger_.WithField("file", h.Name)
            .WithField("type", static_cast<int64_t>(typeFlag(h.Typeflag)))
            .Warn("skipping unsupported file type in tar archive");
        return Error();
    }
  }

  // The tar type digit, logged as its character code: 51, 52 or 54. Other types log 0.
  static char typeFlag(archive::tarHeader::Type t) {
    switch (t) {
      case archive::tarHeader::Type::CharDevice: return '3';
      case archive::tarHeader::Type::BlockDevice: return '4';
      case archive::tarHeader::Type::Fifo: return '6';
      default: return 0;
    }
  }

  Error hardLink(const std::string& from, const std::string& to) {
    Result<std::pair<net::Fd, std::string>> src = openParent(root_, from);
    if (!src) return src.error();
    Result<std::pair<net::Fd, std::string>> dst = openParent(root_, to);
    if (!dst) return dst.error();
    if (::linkat(src->first.get(), src->second.c_str(), dst->first.get(), dst->second.c_str(), 0) != 0) {
      return sysErr("link " + from + " " + to, errno);
    }
    return Error();
  }

  // The file's data, then its mode set exactly (modeFailed tells that this
  // last step failed).
  Error extractFile(archive::tarReader& tar, const std::string& rel, const std::string& abs, mode_t perm,
                    bool& modeFailed) {
    // Entries of one directory follow each other: its parents were made for
    // the first of them. A link entry can change what a path leads to, so
    // it forgets them.
    const std::string parent = filepath::Dir(rel);
    if (parent != madeParent_) {
      // Parents that had no entry of their own so far get 0700; a later directory entry sets its
      // own mode.
      if (Error err = mkdirAll(root_, parent, 0700)) return Errorf("creating parent directory: %w", err);
      madeParent_ = parent;
    }
    net::Fd fd(openBeneath(root_, rel, O_WRONLY | O_CREAT | O_TRUNC, perm));
    if (!fd.valid()) return Errorf("creating file: %w", sysErr("open " + abs, errno));
    // The copy runs in a lambda so that each of its returns still reaches the close below. The end
    // of the entry's data arrives as ErrEOF and counts as success; a failed or cancelled copy
    // leaves a partial file.
    Error err = [&]() -> Error {
      FdWriter out(fd.get());
      for (;;) {
        if (Error err = ctx_.Err()) return err;
        Result<size_t> n = tar.Read(std::span<char>(buf_, kCopyBlock));
        if (!n) {
          if (Is(n.error(), ErrEOF)) return Error();
          return Errorf("reading from tar: %w", n.error());
        }
        if (Error err = out.Write(std::string_view(buf_, *n))) return Errorf("writing to file: %w", err);
      }
    }();
    // The mode passed at opening is cut by the umask and ignored for a file that already exists.
    // With umask 022, 0666 creates 0644, and this step makes it 0666.
    if (!err && ::fchmod(fd.get(), perm) != 0) {
      modeFailed = true;
      err = sysErr("chmod " + abs, errno);
    }
    if (::close(fd.Release()) != 0) {
      logger_.WithField("file", abs).WithError(sysErr("close " + abs, errno)).Warn("failed to close file during tar extraction");
    }
    return err;
  }

  const Context& ctx_;
  const log::Logger& logger_;
  const std::string target_;
  const int root_;
  const EntryFilter* keep_;
  int64_t skipped_ = 0;
  std::vector<std::string> links_;
  // The parent directory made for the last file, if no link came since.
  std::optional<std::string> madeParent_;
  char buf_[kCopyBlock];
};

}  // namespace

// Adds the link and its target to the error of the walk. linkPath is relative to the root; root
// only serves to build the paths shown in messages.
Error validateSymlinkWithinRoot(int rootFd, const std::string& root, const std::string& linkPath,
                                const std::string& linkTarget) {
  if (Error err = validateWalk(rootFd, root, linkPath, linkTarget)) {
    return Errorf("validating symlink %s -> %s: %w", linkPath, linkTarget, err);
  }
  return Error();
}

namespace {

// The target directory must already exist. A null keep unpacks every supported type; otherwise the
// filter must live until this returns.
Error extract(const Context& ctx, const log::Logger& logger, Reader& in, const std::string& target,
              const EntryFilter* keep) {
  const std::string root = filepath::Clean(target);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("opening extraction root: %w", sysErr("open " + root, errno));
  Error err = [&]() -> Error {
    // On the heap, since the object carries the 32 KiB copy buffer. It is destroyed before the
    // descriptor it borrows is closed.
    auto ex = std::make_unique<extraction>(ctx, logger, root, fd, keep);
    return ex->Run(in);
  }();
  // A failed close is only logged, so the result of the extraction stands.
  if (::close(fd) != 0) {
    logger.WithField("directory", root).WithError(sysErr("close " + root, errno)).Warn("failed to close extraction root");
  }
  return err;
}

}  // namespace

Error extractTarToDirectory(const Context& ctx, const log::Logger& logger, Reader& in, const std::string& target) {
  return extract(ctx, logger, in, target, nullptr);
}

Error extractTarToDirectory(const Context& ctx, const log::Logger& logger, Reader& in, const std::string& target,
                            const EntryFilter& keep) {
  return extract(ctx, logger, in, target, &keep);
}

}  // namespace ostrel::service::repository
