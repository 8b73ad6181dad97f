// Unpacking a repository snapshot, a tar archive made by another server,
// into the directory of a new repository. The archive comes from another
// machine: every entry must land inside the target directory, hard links
// must name something inside it, and symbolic links must be relative and
// must not lead out of it, neither when they are made nor once the whole
// archive is written. Devices, pipes and other unsupported entries are
// skipped with a warning. Files and directories get the entry's
// permission bits exactly (set-user-ID, set-group-ID and sticky bits
// dropped), whatever the umask; directories always keep their owner's
// read, write and search access so that the tree can be moved and removed.
//
// Every file operation is resolved from one descriptor of the target
// directory and may not leave it ("..", absolute links, links met on the
// way that lead out), whatever the archive did before.
//
// Thread safety: no shared state; one extraction per target at a time.
#ifndef OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TAR_EXTRACT_H_
#define OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TAR_EXTRACT_H_

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"

namespace ostrel::service::repository {

// "symlink target escapes extraction directory".
extern const Error errSymlinkEscapes;

// Unpacks the archive read from in into target, an existing directory. A
// failure stops at once and leaves what was written; the caller removes it.
// Errors are plain (no status code): "opening extraction root: %w",
// "reading tar header: %w", "invalid file path in tar: %s", "extracting
// file %s: %w", "invalid hard link target: %s", "absolute symlink not
// allowed: %s -> %s", "validating symlink %s -> %s: %w", "creating
// directory %s: %w", "setting permissions for %s: %w" and the like; the
// context's error unchanged once it has ended (checked before every entry
// and every 32 KiB of file data).
Error extractTarToDirectory(const Context& ctx, const log::Logger& logger, Reader& in, const std::string& target);

// Which entries an extraction keeps: rel is the entry's clean path below the
// target, directory whether it is a directory entry.
using EntryFilter = std::function<bool(const std::string& rel, bool directory)>;

// As extractTarToDirectory, but only regular files and directories that
// keep accepts are written; every other entry (links included) is read past
// and counted, and the count is logged once at the end.
Error extractTarToDirectory(const Context& ctx, const log::Logger& logger, Reader& in, const std::string& target,
                            const EntryFilter& keep);

// Whether the symbolic link at linkPath (relative to the existing directory
// root) with the target linkTarget stays inside root when resolved on the
// file system as it is now, following links met on the way (at most 40).
// Failures: "validating symlink %s -> %s: %w" around errSymlinkEscapes,
// "resolving %s: %w" or "reading symlink %s: %w".
Error validateSymlinkWithinRoot(int rootFd, const std::string& root, const std::string& linkPath,
                                const std::string& linkTarget);

}  // namespace ostrel::service::repository

#endif  // OSTREL_INTERNAL_OSTREL_SERVICE_REPOSITORY_TAR_EXTRACT_H_
