// Unpacking a tar archive that comes from outside into a directory, so that
// nothing it holds can reach anything but what it creates there.
//
// Every member is checked, also the ones not extracted, and the first unsafe
// one ends the extraction with an UnsafeMemberError: names that are empty,
// absolute or hold a ".." element; devices, named pipes and sockets; links
// with an absolute target; more members than allowed. Of the members that
// are extracted: a path that would pass through a symbolic link or a file;
// a hard link to anything but a regular file extracted before it; symbolic
// links that, followed the way the system would follow them (through other
// links of the archive), lead out of the confining directory; content beyond
// the allowed total. Files are created anew (never written through an
// existing path), with the member's permission bits (set-user-ID,
// set-group-ID and sticky bits dropped) limited by the process's umask, and
// its modification time; directories likewise, except that their owner
// always keeps read, write and search access (mode | 0700), so that the
// extracted tree can be moved and removed.
//
// A failed extraction leaves what it created so far; callers extract into
// a directory of their own and remove it.
//
// Thread safety: stateless; concurrent extractions into different
// directories are independent.
#ifndef OSTREL_INTERNAL_ARCHIVE_EXTRACT_H_
#define OSTREL_INTERNAL_ARCHIVE_EXTRACT_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::archive {

struct ExtractOptions {
  // Where a member goes: given its name cleaned of empty and "." elements
  // (never empty, never with ".."), the path below the target, "." for the
  // target itself (which only a directory member may name), or nullopt to
  // leave the member out.
  std::function<std::optional<std::string>(std::string_view name)> Map;
  // The directory below the target that symbolic links must not leave; a
  // member that names it must be a directory.
  std::string Confine = ".";
  // Members read, the ones left out included.
  int64_t MaxEntries = 10000;
  // Bytes of content written.
  int64_t MaxBytes = int64_t{1} << 30;
};

// Extracts the tar stream in into target, an existing directory.
// Input failures come back as they are, malformed archives as "reading
// archive: %s", refusals as UnsafeMemberError, file-system failures as
// SyscallErrors.
Error Extract(Reader& in, const std::string& target, const ExtractOptions& opts);

// A member that is not extracted because of what it is: "archive member %q:
// %s" with the name and the reason.
class UnsafeMemberError final : public ErrorNode {
 public:
  UnsafeMemberError(std::string name, std::string reason) : Name(std::move(name)), Reason(std::move(reason)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "archive.UnsafeMemberError"; }

  std::string Name;
  std::string Reason;
};

}  // namespace ostrel::archive

#endif  // OSTREL_INTERNAL_ARCHIVE_EXTRACT_H_
