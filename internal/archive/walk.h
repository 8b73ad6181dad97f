// Looking at and walking the files below a base directory without ever
// following a symbolic link below it.
//
// The base directory itself is opened by its path as given (links in that
// path are followed: it is the caller's). Every element below it is opened
// relative to the directory that holds it with O_NOFOLLOW, so a symbolic
// link inside the tree is seen as a link and never leads out of it, also
// when one appears while the walk runs. Files are opened without blocking
// (a named pipe does not hang the opener) and only when lstat saw a regular
// file.
//
// Thread safety: stateless functions; an Entry belongs to one thread.
#ifndef OSTREL_INTERNAL_ARCHIVE_WALK_H_
#define OSTREL_INTERNAL_ARCHIVE_WALK_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/net.h"
#include "internal/base/os.h"

namespace ostrel::archive {

// A file below a base directory as lstat saw it, and how to reach it.
class Entry {
 public:
  Entry(std::shared_ptr<const net::Fd> parent, std::string name, std::string path, std::string rel,
        const struct stat& info)
      : parent_(std::move(parent)), name_(std::move(name)), path_(std::move(path)), rel_(std::move(rel)),
        info_(info) {}

  // The base joined with Rel().
  const std::string& Path() const { return path_; }
  // The path below the base, "/"-separated; "." for the base itself.
  const std::string& Rel() const { return rel_; }
  // What lstat said.
  const struct stat& Info() const { return info_; }

  // Opens a regular file for reading, without following a link and without
  // blocking; fails ("open %s: ...") when the entry is no longer a regular
  // file. The second member is the open file's own status, which describes
  // what will be read even when the file was replaced since the lstat.
  Result<std::pair<std::unique_ptr<os::File>, struct stat>> Open() const;
  // The target of a symbolic link, as stored.
  Result<std::string> ReadLink() const;

 private:
  friend Error WalkFrom(const Entry& root, const std::function<Error(const std::string&, const Entry*, const Error&)>& fn);
  std::shared_ptr<const net::Fd> parent_;
  std::string name_;
  std::string path_;
  std::string rel_;
  struct stat info_;
};

// The entry at rel below base. rel must stay below base lexically (else
// EINVAL); "." or "" is base itself, whose status is taken without following
// a link in its last element. A symbolic link on the way to rel fails the
// call (ELOOP or ENOTDIR), a missing element with ENOENT; failures are
// SyscallErrors naming the path.
Result<Entry> Lstat(const std::string& base, std::string_view rel);

// Called for every path of a walk: with the entry and no error, with the
// entry and the error of reading a directory (instead of the first call, as
// the directory could not be read), or without an entry when lstat failed.
// An error it returns ends the walk with that error; returning no error for
// a directory that could not be read passes over it.
using WalkFunc = std::function<Error(const std::string& path, const Entry* entry, const Error& err)>;

// Walks the tree at rel below base: the root first, then the entries of each
// directory in lexical byte order of their names, depth first. Directories
// are entered, symbolic links never.
Error Walk(const std::string& base, std::string_view rel, const WalkFunc& fn);
// Walks the tree below an entry that Lstat or a walk gave.
Error WalkFrom(const Entry& root, const WalkFunc& fn);

// The mode bits of a file in the portable encoding archives and votes use:
// the nine permission bits and, at fixed positions, the type and the
// special bits (bit 31 directory, 27 symbolic link, 26 device, 25 named
// pipe, 24 socket, 23 set-user-ID, 22 set-group-ID, 21 character device
// (with 26), 20 sticky).
uint32_t FileMode(mode_t mode);
// A FileMode as text: one letter per type or special bit set
// ("dalTLDpSugct?" from bit 31 down) or "-" when none is, then "rwx" for the
// permission bits with "-" for those not set: "drwxr-xr-x", "Lrwxrwxrwx".
std::string FileModeString(uint32_t mode);

}  // namespace ostrel::archive

#endif  // OSTREL_INTERNAL_ARCHIVE_WALK_H_
