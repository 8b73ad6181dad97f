// Repacking a repository's objects.
//
// Built so far: the repack run itself (PerformRepack) with the Git
// configuration every repack gets; choosing and validating a strategy,
// pruning and commit-graphs are still to come.
//
// Thread safety: the functions keep no state; each call owns its buffers.
#ifndef OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_
#define OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_

#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/housekeeping/config/config.h"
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

}  // namespace ostrel::housekeeping

#endif  // OSTREL_INTERNAL_GIT_HOUSEKEEPING_OBJECTS_H_
