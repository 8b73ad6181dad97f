// The executors of the object-level optimisations: repacking in one of the
// four strategies, pruning unreachable loose objects, writing the
// commit-graph. They decide nothing (the strategies do) and run Git in the
// repository; a failed Git run is reported, never retried or cleaned up
// after (the stale-data clean-up removes what it leaves).
//
// Git's standard error, where an error carries it, is collected as the
// spawner collects it: at most 10000 bytes, 4096 of each line.
//
// Thread safety: the functions keep no state; each call owns its buffers.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/config/config.h"
#include "internal/git/housekeeping/optimization_strategy.h"
#include "internal/git/localrepo/repo.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::housekeeping {

// The configuration of every repack: delta islands ("repack.useDeltaIslands",
// then "pack.island" twice and "pack.islandCore", the branches and tags of
// an ordinary repository, or in an object pool those mirrored from its
// origin), and bitmaps written with their lookup table exactly when
// `bitmap` is set.
std::vector<::ostrel::config::GitConfig> GetRepackGitConfig(const Context& ctx, const storages::Repository& repo,
                                                            bool bitmap);

// Runs Git's repack in repo with flags, then "--write-midx" when
// cfg.WriteMultiPackIndex is set, and the configuration of
// GetRepackGitConfig for cfg.WriteBitmap; nothing else of cfg is read.
// A failing repack gives "repack failed with error code %d" (code
// Unknown) with Git's standard error as the metadata "stderr"; one that
// does not start or ends without an exit code "repack failed: %w".
Error PerformRepack(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::vector<gitcmd::Option> flags,
                    const config::RepackObjectsConfig& cfg);

// Whether cfg's strategy is a full repack ("full_with_cruft",
// "full_with_unreachable"), or InvalidArgument: "invalid strategy: %q";
// for an incremental repack a bitmap, then a multi-pack index, is refused;
// a geometric one writes a bitmap only onto a multi-pack index ("cannot
// write packfile bitmap for an incremental repack"); a cruft expiry needs
// "full_with_cruft" ("cannot expire cruft objects when not writing cruft
// packs").
Result<bool> ValidateRepacking(const config::RepackObjectsConfig& cfg);

// Validates cfg, stamps the full-repack time for a full repack (before Git
// runs, so a failed repack still leaves it: "updating full-repack
// timestamp: %w"), then repacks: "geometric" and "full_with_cruft" through
// PerformRepack, "full_with_unreachable" through
// PerformFullRepackingWithUnreachable, "incremental_with_unreachable" as
// pack-objects ("perform incremental repacking with unreachable: %w")
// followed by prune-packed ("prune-packed failed with error code %d" with
// "stderr", or "prune-packed failed: %w"). repo.Path's failure unchanged.
Error RepackObjects(const Context& ctx, localrepo::Repo& repo, const config::RepackObjectsConfig& cfg);

// PerformRepack with "-a", "-l", "-d", "--keep-unreachable".
Error PerformFullRepackingWithUnreachable(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                          const config::RepackObjectsConfig& cfg);

// Packs every loose object of the repository that is not packed yet,
// reachable or not (objects of alternates excluded), into one new pack;
// writes nothing when there is none. The loose copies stay. "repo path:
// %w"; "pack-objects failed with error code %d" (Unknown, "stderr") or
// "pack-objects failed: %w".
Error PerformIncrementalRepackingWithUnreachable(const Context& ctx, localrepo::Repo& repo);

// Runs Git's prune: unreachable loose objects last modified before
// cfg.ExpireBefore go. "executing prune: %w".
Error PruneObjects(const Context& ctx, gitcmd::RepositoryExecutor& repo, const PruneObjectsConfig& cfg);

// Writes the commit-graph of all reachable commits with Bloom filters of
// changed paths, adding a layer to the chain or, with cfg.ReplaceChain,
// replacing the chain by one graph. Internal "writing commit-graph: %w: %v"
// with Git's standard error.
Error WriteCommitGraph(const Context& ctx, gitcmd::RepositoryExecutor& repo, const config::WriteCommitGraphConfig& cfg);

// t as the expiry dates of "--expire" and "--cruft-expiration" give it, in
// UTC: "Sat Mar 07 2026 09:30:00 +0000".
std::string FormatExpiryDate(std::chrono::system_clock::time_point t);

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_
