/*
 * Walks directory trees and creates directories and hard links below a storage root. Walk recurses
 * over the sorted listings of ReadDir and hands each entry to the caller's callbacks. The writers
 * join relative paths to the root for the system call and, once it has succeeded, report the same
 * relative paths to the FS recorder. MkdirAll builds on Mkdir and recognises existing directories
 * by the errno inside its wrapped error.
 */
#include "internal/ostrel/storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/structerr/structerr.h"

namespace ostrel::storages {
namespace {

bool HasErrno(const Error& err, int errnum) {
  const auto* sys = As<SyscallError>(err);
  return sys != nullptr && sys->errnum() == errnum;
}

// The entries of dir sorted by name, typed as listed (links not followed).
Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(SyscallError("open " + dir, errno));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    mode_t type = DTTOIF(e->d_type);
    struct stat st;
    // Some file systems do not report a type in the listing, so it is looked up here.
    if (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = st.st_mode & S_IFMT;
    }
    entries.push_back(DirEntry{std::string(name), type});
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(SyscallError("readdirent " + dir, err));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Error Walk(const std::string& root, const std::string& rel, const WalkFunc& before_children, const WalkFunc& on_file,
           const WalkFunc& after_children) {
  const std::string dir = filepath::Join(root, rel);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Errorf("stat start point: %w", SyscallError("stat " + dir, errno));
  const DirEntry entry{filepath::Base(dir), static_cast<mode_t>(st.st_mode & S_IFMT)};

  // Listed before before_children runs, so entries which that callback adds to this directory are
  // not visited, and an unreadable directory fails without any callback.
  auto entries = ReadDir(dir);
  if (!entries) return Errorf("read dir: %w", entries.error());
  if (Error err = before_children(rel, entry)) return Errorf("before children: %w", err);
  for (const DirEntry& child : *entries) {
    const std::string child_rel = filepath::Join(rel, child.name);
    if (child.IsDir()) {
      if (Error err = Walk(root, child_rel, before_children, on_file, after_children)) {
        // Each level adds its own wrapper: a file failing two directories down reads "walk
        // directory: walk directory: on file: ...".
        return Errorf("walk directory: %w", err);
      }
    } else if (Error err = on_file(child_rel, child)) {
      return Errorf("on file: %w", err);
    }
  }
  if (Error err = after_children(rel, entry)) return Errorf("after children: %w", err);
  return nullptr;
}

}  // namespace

Error WalkDirectory(std::string_view root, std::string_view rel, const WalkFunc& before_children,
                    const WalkFunc& on_file, const WalkFunc& after_children) {
  return Walk(std::string(root), std::string(rel), before_children, on_file, after_children);
}

Error Mkdir(FS& fs, std::string_view rel) {
  const std::string path = filepath::Join(fs.Root(), rel);
  if (::mkdir(path.c_str(), 0700) != 0) return Errorf("mkdir: %w", SyscallError("mkdir " + path, errno));
  // Reached only for a directory this call created; an existing one has already failed with
  // EEXIST.
  if (Error err = fs.RecordDirectory(rel)) return Errorf("record directory: %w", err);
  return nullptr;
}

Error MkdirAll(FS& fs, std::string_view rel) {
  const std::string target = filepath::Join(fs.Root(), rel);
  struct stat st;
  // lstat does not follow a link, so a link to a directory is refused too.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return structerr::NewFailedPrecondition("target is a file").WithMetadata("path", rel);
  } else if (errno != ENOENT) {
    return Errorf("stat: %w", SyscallError("lstat " + target, errno));
  }

  const std::string clean = filepath::Clean(rel);
  // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c"; the last comes from find returning npos,
  // which also ends the loop.
  for (size_t end = 0; end != std::string::npos;) {
    end = clean.find('/', end + 1);
    const std::string prefix = clean.substr(0, end);
    if (prefix.empty() || prefix == "/" || prefix == ".") continue;
    if (Error err = Mkdir(fs, prefix)) {
      // Existing directories are skipped unrecorded. If a parent is a file, the next mkdir below
      // it fails with ENOTDIR.
      if (HasErrno(err, EEXIST)) continue;
      return Errorf("create parent directory: %w", err);
    }
  }
  return nullptr;
}

Error Link(FS& fs, std::string_view source, std::string_view destination) {
  const std::string from = filepath::Join(fs.Root(), source);
  const std::string to = filepath::Join(fs.Root(), destination);
  int rc;
  do {
    rc = ::link(from.c_str(), to.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errorf("link: %w", SyscallError("link " + from + " " + to, errno));
  if (Error err = fs.RecordLink(source, destination)) return Errorf("record link: %w", err);
  return nullptr;
}

}  // namespace ostrel::storages
