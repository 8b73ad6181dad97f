// What a Git build can do, judged by its version. The server runs builds of
// different ages side by side (the default build is the older one), so code
// that needs a command or option only newer Git has asks here first and
// answers another way on an older build.
//
//   Result<gitcmd::Version> version = gitcmd::RepoGitVersion(ctx, repo);
//   if (!version) return version.error();
//   if (version->SupportsLastModified()) { ... } else { ... }
//
// Thread safety: versions are values.
#ifndef OSTREL_INTERNAL_GIT_GITCMD_GIT_VERSION_H_
#define OSTREL_INTERNAL_GIT_GITCMD_GIT_VERSION_H_

#include <compare>
#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/gitcmd/factory.h"

namespace ostrel::gitcmd {

// A Git release: major, minor and patch numbers.
struct Version {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Patch = 0;

  // The release of a version text as the factory reports it ("2.47.3",
  // "2.55.0.rc1", "2.39.2.windows.1"): its first three numbers, a missing
  // patch number being 0. Anything else is "invalid Git version %q".
  static Result<Version> Parse(std::string_view text);

  friend auto operator<=>(const Version&, const Version&) = default;

  // `git last-modified` (2.52).
  bool SupportsLastModified() const { return *this >= Version{2, 52, 0}; }
  // `cat-file --filter=<spec>` in its batch modes (2.50).
  bool SupportsCatfileFilter() const { return *this >= Version{2, 50, 0}; }
  // `git replay --ref-action` (2.52); an older replay updates only the
  // branches it is given by name and cannot report the tip of a commit.
  // (Rebase falls back on its own should a build refuse `--ref` still.)
  bool SupportsReplayRefAction() const { return *this >= Version{2, 52, 0}; }
};

// The version of the build that runs repo's commands for ctx's request;
// "getting Git version: %w" when it cannot be told.
Result<Version> RepoGitVersion(const Context& ctx, RepositoryExecutor& repo);

}  // namespace ostrel::gitcmd

#endif  // OSTREL_INTERNAL_GIT_GITCMD_GIT_VERSION_H_
