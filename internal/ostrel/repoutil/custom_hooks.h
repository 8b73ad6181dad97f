// A repository's custom hooks: the hook programs an administrator places in
// the directory "custom_hooks" inside the repository, which travel as one
// tar archive of that directory wherever they go (the repository service,
// backups).
//
// The archive: the member "custom_hooks/" first, then everything below it,
// depth first, the entries of each directory in byte order of their names,
// each named by its path relative to the repository ("custom_hooks/...");
// directories, regular files and symbolic links (as link members, never
// followed), with the permission bits widened (OR 0666, OR 0777 when the
// owner may execute). A repository without custom hooks gives an empty
// stream, zero bytes. Readers take only "custom_hooks" and what lies below
// it; an empty stream and an archive without that member mean "no hooks".
//
// Replacing the hooks happens under the lock file "custom_hooks.lock" in
// the repository, created exclusively (never waited for); the new hooks are
// unpacked in the storage's temporary area, then renamed into place.
//
// Thread safety: the functions keep no state; replacements of one
// repository's hooks exclude each other through the lock file, across
// processes too. Reading takes no lock.
#ifndef OSTREL_INTERNAL_OSTREL_REPOUTIL_CUSTOM_HOOKS_H_
#define OSTREL_INTERNAL_OSTREL_REPOUTIL_CUSTOM_HOOKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::repoutil {

// Writes the archive of the hooks of the repository at repoPath into
// writer, or nothing when it has none. Failure: Internal "archiving hooks:
// %w".
Error GetCustomHooks(const Context& ctx, const log::Logger& logger, const std::string& repoPath, Writer& writer);

// Unpacks the hooks of the archive read from reader into the existing
// directory path: into path itself with stripPrefix, else into the
// directory "custom_hooks" inside it; nothing at all for an archive without
// hooks. The archive comes from outside, so it is unpacked in-process under
// the rules of archive::Extract (nothing is written outside the hooks
// directory, links must resolve inside it, no devices or pipes), with at
// most 10,000 members and 1 GiB of content. Refused members give
// InvalidArgument "invalid hooks archive: %w"; malformed archives and
// failures to write, Unknown "extracting hooks archive: %w"; failures of
// reader come back as they are, wrapped the same way.
Error ExtractHooks(const Context& ctx, const log::Logger& logger, Reader& reader, const std::string& path,
                   bool stripPrefix);
// ExtractHooks with other caps on members and content.
Error extractHooks(const Context& ctx, Reader& reader, const std::string& path, bool stripPrefix, int64_t maxEntries,
                   int64_t maxBytes);

// Replaces the hooks of repo with those of the archive read from reader
// (no hooks in it: an empty "custom_hooks" directory, mode 0700). When the
// request takes part in a router transaction it votes on the fixed text
// "preparing set custom hooks" (preparing, before the lock), on the new
// hooks directory (prepared, under the lock, before anything in the
// repository changes) and on the installed directory (committed). Errors,
// each around the failing step's error: "getting repo path: %w",
// "preparing vote hash: %w", "casting preparing vote: %w", "creating hooks
// lock: %w", "locking hooks: %w" (around "file already locked" while
// another replacement runs), "creating temp directory: %w", "extracting
// hooks: %w", "making temp hooks directory: %w", "generating prepared
// vote: %w", "casting prepared vote: %w", "syncing extracted custom hooks:
// %w", "moving current hooks to temp: %w", "moving new hooks to repo: %w",
// "syncing custom hooks parent directory: %w", "generating committed vote:
// %w", "casting committed vote: %w". Until the new hooks are in place every
// failure leaves the previous hooks where they were; afterwards the new
// hooks stay, also when a later step fails.
Error SetCustomHooks(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                     transaction::Manager& txManager, Reader& reader, const storages::Repository& repo);

// SetCustomHooks with the rename that puts the new hooks in place done by
// install, which gets the paths and returns the rename's failure.
Error setCustomHooks(const Context& ctx, const log::Logger& logger, const storages::Locator& locator,
                     transaction::Manager& txManager, Reader& reader, const storages::Repository& repo,
                     const std::function<Error(const std::string& from, const std::string& to)>& install);

// The text of the preparing vote.
inline constexpr char kPreparingSetCustomHooks[] = "preparing set custom hooks";

// The vote over the directory tree at path: for each entry, root first and
// then depth first in byte order of names (links not entered), its path
// below the root ("." for the root), its mode as a 32-bit big-endian
// archive::FileMode, and, for everything but directories, its content read
// through its path (a link's target's). An entry whose content is not a
// regular file's fails the vote instead of being read (a named pipe would
// block it). Errors: "walking directory: %w" around "getting relative path:
// %w", "getting file info: %w", "opening file: %w" or "copying file to
// hash: %w".
Result<std::unique_ptr<voting::VoteHash>> newDirectoryVote(const std::string& path);

// Casts hash's vote in phase when the request takes part in a router
// transaction; "vote failed: %w" when the router does not accept it.
Error voteCustomHooks(const Context& ctx, transaction::Manager& txManager, const voting::VoteHash& hash,
                      voting::Phase phase);

}  // namespace ostrel::repoutil

#endif  // OSTREL_INTERNAL_OSTREL_REPOUTIL_CUSTOM_HOOKS_H_
