/*
 * Unpacks a tar stream member by member, working through directory descriptors opened relative to
 * the target instead of through whole path names. Each member is judged by name and type, mapped
 * to a destination, given a parent directory reached without following links, and then created by
 * the function for its type. Two lists gathered on the way, symbolic links and directories, are
 * worked off only after the last member: links are checked for leaving the confining directory,
 * then directory times are set. That order matters, because later members can change where a link
 * leads and also change the times of the directories they land in.
 */
#include "internal/archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <vector>

#include "internal/archive/tar_reader.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/net.h"

namespace ostrel::archive {

std::string UnsafeMemberError::Message() const { return Sprintf("archive member %q: %s", Name, Reason); }

namespace {

// Links followed while resolving one link, as the system allows.
constexpr int kMaxLinkHops = 40;

// The elements of a "/"-separated path without empty and "." ones; ".."
// elements are kept.
std::vector<std::string> elements(std::string_view path) {
  // "./keep//notes" gives "keep" and "notes", while "/" and "." give nothing. A leading slash
  // leaves no trace in the result, so callers test for absolute paths on the original string.
  std::vector<std::string> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty() && element != ".") out.emplace_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Joins the first n elements, where n must not exceed their number. No elements give ".", which
// the *at calls and Map take as the directory itself.
std::string joined(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out.empty() ? "." : out;
}

// Only an element that is exactly ".." counts; a name such as "..a" is an ordinary one.
bool hasParentElement(const std::vector<std::string>& elems) {
  for (const std::string& e : elems) {
    if (e == "..") return true;
  }
  return false;
}

// O_NOFOLLOW guards only the last component of a path, so name must be a single element. On
// failure the result is negative and errno is left for the caller to read.
int openDirAt(int at, const std::string& name) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The state of one extraction. It keeps references to the target and the options, so both must
// outlive it.
class extractor {
 public:
  extractor(const std::string& target, const ExtractOptions& opts) : target_(target), opts_(opts) {}

  Error Run(Reader& in) {
    // The target itself may be reached through a link, as O_NOFOLLOW is not given. Everything
    // later starts from this descriptor.
    root_ = net::Fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid()) return SyscallError("open " + target_, errno);

    tarReader tar(in);
    int64_t members = 0;
    for (;;) {
      Result<std::optional<tarHeader>> next = tar.Next();
      if (!next) return next.error();
      if (!*next) break;
      const tarHeader& h = **next;
      // The count goes up before the test, so with a limit of 3 the fourth member is refused
      // before anything else about it is looked at.
      if (++members > opts_.MaxEntries) {
        return UnsafeMemberError(h.Name, Sprintf("more than %d members", opts_.MaxEntries));
      }
      if (Error err = member(h, tar)) return err;
    }
    if (Error err = checkLinks()) return err;
    return finishDirectories();
  }

 private:
  // A directory created from a member: its time, set once everything
  // inside it is in place.
  struct createdDir {
    std::string rel;
    int64_t mtime;
  };

  // The checks on name and type come before Map, so that members left out are held to them too.
  // Whatever stands at the destination is cleared before the new entry is made.
  Error member(const tarHeader& h, Reader& content) {
    if (h.Name.empty()) return UnsafeMemberError(h.Name, "empty name");
    if (h.Name.starts_with('/')) return UnsafeMemberError(h.Name, "absolute path");
    const std::vector<std::string> nameElems = elements(h.Name);
    if (hasParentElement(nameElems)) return UnsafeMemberError(h.Name, "parent directory element in path");
    switch (h.Typeflag) {
      case tarHeader::Type::CharDevice:
      case tarHeader::Type::BlockDevice:
        return UnsafeMemberError(h.Name, "device file");
      case tarHeader::Type::Fifo:
        return UnsafeMemberError(h.Name, "named pipe");
      case tarHeader::Type::Socket:
        return UnsafeMemberError(h.Name, "socket");
      case tarHeader::Type::Symlink:
        // A relative target with ".." passes here. Whether it leaves the tree depends on what else
        // is extracted, so checkLinks decides that at the end.
        if (h.Linkname.empty()) return UnsafeMemberError(h.Name, "empty link target");
        if (h.Linkname.starts_with('/')) return UnsafeMemberError(h.Name, "absolute link target");
        break;
      case tarHeader::Type::Hardlink:
        if (h.Linkname.empty() || h.Linkname.starts_with('/') || hasParentElement(elements(h.Linkname))) {
          return UnsafeMemberError(h.Name, "hard link target outside the archive");
        }
        break;
      default:
        break;
    }

    // A name such as "./" has no elements and reaches Map as ".".
    std::optional<std::string> mapped = opts_.Map(joined(nameElems, nameElems.size()));
    if (!mapped) return nullptr;
    const std::vector<std::string> dest = destination(*mapped);
    if (dest.empty()) {
      // The target itself: it exists already and keeps its own mode.
      if (h.Typeflag != tarHeader::Type::Directory) return UnsafeMemberError(h.Name, "must be a directory");
      return nullptr;
    }

    // A link in place of the confining directory would move the boundary that links are measured
    // against. With Confine "." this never matches, since dest is not empty here.
    if (h.Typeflag != tarHeader::Type::Directory && elements(opts_.Confine) == dest) {
      return UnsafeMemberError(h.Name, "must be a directory");
    }

    Result<net::Fd> parent = openParent(h.Name, dest, true);
    if (!parent) return parent.error();
    const std::string& last = dest.back();
    const std::string rel = joined(dest, dest.size());

    // An earlier file or link of the same name is unlinked, not overwritten: the later copy wins,
    // and other hard links to the old file keep their content. A directory is never replaced,
    // which escapes and finishDirectories count on.
    struct stat existing;
    if (::fstatat(parent->get(), last.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(existing.st_mode)) {
        // A directory that is already there, from an earlier member or as an implicit parent,
        // stays as it is and takes neither mode nor time from this member.
        if (h.Typeflag == tarHeader::Type::Directory) return nullptr;
        return UnsafeMemberError(h.Name, "replaces a directory");
      }
      if (::unlinkat(parent->get(), last.c_str(), 0) != 0) return SyscallError("unlink " + path(rel), errno);
    } else if (errno != ENOENT) {
      return SyscallError("lstat " + path(rel), errno);
    }

    switch (h.Typeflag) {
      case tarHeader::Type::Directory:
        return directory(parent->get(), last, rel, h);
      case tarHeader::Type::Symlink:
        return symlink(parent->get(), last, rel, h);
      case tarHeader::Type::Hardlink:
        return hardlink(parent->get(), last, rel, h);
      default:
        return regular(parent->get(), last, rel, h, content);
    }
  }

  // Map belongs to the caller, so a bad result is a programming error and throws instead of
  // blaming the archive. An empty list stands for the target itself.
  std::vector<std::string> destination(const std::string& mapped) const {
    std::vector<std::string> dest = elements(mapped);
    if (mapped.starts_with('/') || hasParentElement(dest)) {
      throw std::logic_error("extraction maps a member outside its target: " + mapped);
    }
    return dest;
  }

  // Used for error messages only; the file operations go through descriptors.
  std::string path(const std::string& rel) const { return filepath::Join(target_, rel); }

  // The directory that holds dest (which has n elements), every element
  // reached without following a link; missing ones are created when create.
  Result<net::Fd> openParent(const std::string& name, const std::vector<std::string>& dest, bool create) {
    // A duplicate, so that the descriptor handed back can be closed without closing root_.
    net::Fd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return std::unexpected(SyscallError("open " + target_, errno));
    // The last element is left to the caller: for "keep/sub/up" this opens "keep", then "sub"
    // inside it.
    for (size_t i = 0; i + 1 < dest.size(); ++i) {
      net::Fd next(openDirAt(dir.get(), dest[i]));
      if (!next.valid() && errno == ENOENT && create) {
        if (::mkdirat(dir.get(), dest[i].c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(SyscallError("mkdir " + path(joined(dest, i + 1)), errno));
        }
        // The new directory is opened with the same flags as an old one, so a link that took its
        // place would still be refused.
        next = net::Fd(openDirAt(dir.get(), dest[i]));
      }
      if (!next.valid()) {
        // The errno is saved because fstatat may overwrite it. With O_DIRECTORY and O_NOFOLLOW
        // together a link can show up as ELOOP or as ENOTDIR, so the entry itself is looked at to
        // name the reason.
        const int e = errno;
        struct stat st;
        if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir.get(), dest[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::unexpected(UnsafeMemberError(
              name, S_ISLNK(st.st_mode) ? "path passes through a symbolic link" : "path passes through a file"));
        }
        return std::unexpected(SyscallError("open " + path(joined(dest, i + 1)), e));
      }
      dir = std::move(next);
    }
    return dir;
  }

  Error directory(int parent, const std::string& last, const std::string& rel, const tarHeader& h) {
    if (::mkdirat(parent, last.c_str(), h.Mode & 0777) != 0) return SyscallError("mkdir " + path(rel), errno);
    struct stat st;
    // The mode is read back because mkdirat has applied the umask, which chmod would not. A member
    // with 0555 under umask 022 is made as 0555 and then becomes 0755; only owner bits are added.
    if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SyscallError("lstat " + path(rel), errno);
    // The owner keeps full access, whatever the member's mode says: children
    // must fit in, and whoever extracted the tree must be able to move or
    // remove it later (a directory without owner write access cannot be
    // renamed to another parent or emptied).
    const mode_t mode = st.st_mode & 0777;
    if ((mode & 0700) != 0700 && ::fchmodat(parent, last.c_str(), mode | 0700, 0) != 0) {
      return SyscallError("chmod " + path(rel), errno);
    }
    dirs_.push_back({rel, h.ModTime});
    return nullptr;
  }

  Error regular(int parent, const std::string& last, const std::string& rel, const tarHeader& h, Reader& content) {
    // The declared size is held against what is left of the total before any file is made. With a
    // limit of 8 and 5 bytes written, a size of 4 exceeds the remaining 3. Subtracting avoids the
    // overflow that adding a huge size to bytes_ could cause.
    if (h.Size < 0 || h.Size > opts_.MaxBytes - bytes_) {
      return UnsafeMemberError(h.Name, Sprintf("content beyond %d bytes", opts_.MaxBytes));
    }
    // With O_EXCL the open fails if anything is at this name, so content cannot go through an
    // existing file or link.
    net::Fd fd(::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, h.Mode & 0777));
    if (!fd.valid()) return SyscallError("open " + path(rel), errno);
    FdWriter out(fd.get());
    char buf[64 * 1024];
    for (;;) {
      Result<size_t> n = content.Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        if (n.error() == ErrEOF) break;
        return n.error();
      }
      // The bytes really read are counted as well, over all files, and tested before they are
      // written.
      bytes_ += static_cast<int64_t>(*n);
      if (bytes_ > opts_.MaxBytes) return UnsafeMemberError(h.Name, Sprintf("content beyond %d bytes", opts_.MaxBytes));
      if (Error err = out.Write(std::string_view(buf, *n))) return err;
    }
    // Set after the last write, which would otherwise move the time again. UTIME_OMIT leaves the
    // access time alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {h.ModTime, 0}};
    if (::futimens(fd.get(), times) != 0) return SyscallError("chtimes " + path(rel), errno);
    return nullptr;
  }

  // The link is made with its target unchanged and only noted for checkLinks. Until then it may
  // point anywhere, but no later member is placed through it, as openParent refuses links.
  Error symlink(int parent, const std::string& last, const std::string& rel, const tarHeader& h) {
    if (::symlinkat(h.Linkname.c_str(), parent, last.c_str()) != 0) return SyscallError("symlink " + path(rel), errno);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {h.ModTime, 0}};
    if (::utimensat(parent, last.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return SyscallError("chtimes " + path(rel), errno);
    }
    links_.push_back({h.Name, rel});
    return nullptr;
  }

  // The link name is a member name counted from the top of the archive, not from the link's
  // directory, so it goes through the same Map as the members.
  Error hardlink(int parent, const std::string& last, const std::string& rel, const tarHeader& h) {
    const std::vector<std::string> linkElems = elements(h.Linkname);
    std::optional<std::string> mapped = linkElems.empty() ? std::nullopt : opts_.Map(joined(linkElems, linkElems.size()));
    if (!mapped) return UnsafeMemberError(h.Name, "hard link to a member that is not extracted");
    const std::vector<std::string> source = destination(*mapped);
    if (source.empty()) return UnsafeMemberError(h.Name, "hard link to something other than a regular file");
    Result<net::Fd> sourceParent = openParent(h.Name, source, false);
    if (!sourceParent) {
      // A path through a link or a file keeps its own reason; other failures, such as a missing
      // parent, mean that the source was not extracted.
      if (As<UnsafeMemberError>(sourceParent.error()) != nullptr) return sourceParent.error();
      return UnsafeMemberError(h.Name, "hard link to a member that is not extracted");
    }
    struct stat st;
    // The entry is not followed, so a symbolic link to a regular file is refused as a source too.
    if (::fstatat(sourceParent->get(), source.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return UnsafeMemberError(h.Name, "hard link to something other than a regular file");
    }
    if (::linkat(sourceParent->get(), source.back().c_str(), parent, last.c_str(), 0) != 0) {
      return SyscallError("link " + path(rel), errno);
    }
    return nullptr;
  }

  // Whether the link at rel (below the target) leads out of the confining
  // directory, followed element by element through whatever lies there
  // now, other links included. Elements that do not exist are taken
  // lexically.
  Result<bool> escapes(int confine, const std::vector<std::string>& confineElems, const std::string& rel) {
    std::vector<std::string> linkElems = elements(rel);
    // Links are only made below the target, so rel starts with the
    // confining directory's elements when it lies inside it at all.
    if (linkElems.size() <= confineElems.size() ||
        !std::equal(confineElems.begin(), confineElems.end(), linkElems.begin())) {
      return true;
    }
    std::vector<std::string> current(linkElems.begin() + static_cast<ptrdiff_t>(confineElems.size()),
                                     linkElems.end());
    std::deque<std::string> todo = {current.back()};
    current.pop_back();
    int hops = 0;
    while (!todo.empty()) {
      std::string element = std::move(todo.front());
      todo.pop_front();
      if (element.empty() || element == ".") continue;
      // current holds no links at this point, so dropping its last element is what the system
      // would do for "..". With nothing left to drop, the step leaves the confining directory.
      if (element == "..") {
        if (current.empty()) return true;
        current.pop_back();
        continue;
      }
      current.push_back(std::move(element));
      struct stat st;
      const std::string at = joined(current, current.size());
      if (::fstatat(confine, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return std::unexpected(SyscallError("lstat " + at, errno));
      }
      if (!S_ISLNK(st.st_mode)) continue;
      // Links that go round in a circle end here and count as leaving.
      if (++hops > kMaxLinkHops) return true;
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(confine, at.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(SyscallError("readlink " + at, errno));
      // readlinkat writes no terminator, so the length comes from its result.
      target.resize(n);
      if (target.starts_with('/')) return true;
      // The target is relative to the directory that holds the link, so the link's own name goes.
      current.pop_back();
      std::vector<std::string> parts;
      for (std::string_view rest = target; !rest.empty();) {
        const size_t slash = rest.find('/');
        parts.emplace_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      // The target's elements go before the rest of the outer path. If "self" points to ".", then
      // "self/self/../../outside" stays at the top after both "self" and leaves at the first "..".
      todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return false;
  }

  Error checkLinks() {
    // Returning early matters when nothing was kept: the confining directory may then not exist,
    // and that is no error.
    if (links_.empty()) return nullptr;
    const std::vector<std::string> confineElems = elements(opts_.Confine);
    if (hasParentElement(confineElems)) throw std::logic_error("extraction confined outside its target");
    net::Fd confine(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    for (const std::string& element : confineElems) {
      if (!confine.valid()) break;
      confine = net::Fd(openDirAt(confine.get(), element));
    }
    // Links were made, yet the confining directory cannot be opened, so they cannot lie inside it;
    // the first one is reported.
    if (!confine.valid()) return UnsafeMemberError(links_.front().name, "link outside the extracted tree");
    for (const link& l : links_) {
      Result<bool> out = escapes(confine.get(), confineElems, l.rel);
      if (!out) return out.error();
      if (*out) return UnsafeMemberError(l.name, "link leads out of the extracted tree");
    }
    return nullptr;
  }

  // Runs last, because each entry made or removed in a directory changes its modification time.
  // Parents made implicitly are not in dirs_ and keep the time the system gave them.
  Error finishDirectories() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {it->mtime, 0}};
      if (::utimensat(root_.get(), it->rel.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return SyscallError("chtimes " + path(it->rel), errno);
      }
    }
    return nullptr;
  }

  // name is the member's name for messages, rel the place below the target. A link replaced by a
  // later file stays listed and passes the check as an ordinary entry.
  struct link {
    std::string name;
    std::string rel;
  };

  const std::string& target_;
  const ExtractOptions& opts_;
  net::Fd root_;
  int64_t bytes_ = 0;
  std::vector<createdDir> dirs_;
  std::vector<link> links_;
};

}  // namespace

// Each call has its own extractor, so the byte total and both lists start empty.
Error Extract(Reader& in, const std::string& target, const ExtractOptions& opts) {
  return extractor(target, opts).Run(in);
}

}  // namespace ostrel::archive
