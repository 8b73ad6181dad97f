#include "internal/git/housekeeping/objects.h"

#include "internal/base/io.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/structerr/structerr.h"

namespace ostrel::housekeeping {

std::vector<::ostrel::config::GitConfig> GetRepackGitConfig(const Context& ctx, const storages::Repository& repo,
                                                            bool bitmap) {
  const bool pool = storages::IsPoolRepository(repo);
  return {
      {"repack.useDeltaIslands", "true"},
      {"repack.writeBitmaps", bitmap ? "true" : "false"},
      {"pack.writeBitmapLookupTable", "true"},
      {"pack.island", pool ? "refs/remotes/origin/he(a)ds" : "r(e)fs/heads"},
      {"pack.island", pool ? "refs/remotes/origin/t(a)gs" : "r(e)fs/tags"},
      {"pack.islandCore", pool ? "a" : "e"},
  };
}

Error PerformRepack(const Context& ctx, gitcmd::RepositoryExecutor& repo, std::vector<gitcmd::Option> flags,
                    const config::RepackObjectsConfig& cfg) {
  if (cfg.WriteMultiPackIndex) flags.push_back(gitcmd::Flag{"--write-midx"});

  StringWriter stderrBuf;
  const Error err = repo.ExecAndWait(ctx, gitcmd::Command{.Name = "repack", .Flags = std::move(flags)},
                                     {gitcmd::WithConfig(GetRepackGitConfig(ctx, repo, cfg.WriteBitmap)),
                                      gitcmd::WithStderr(stderrBuf)});
  if (!err) return nullptr;
  if (const auto [code, found] = command::ExitStatus(err); found) {
    return structerr::New("repack failed with error code %d", code).WithMetadata("stderr", stderrBuf.str());
  }
  return Errorf("repack failed: %w", err);
}

}  // namespace ostrel::housekeeping
