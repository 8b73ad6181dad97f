/*
 * Translates housekeeping decisions into Git command lines and Git's failures into errors.
 * RepackObjects is the main path: it resolves the repository, validates the configuration, stamps
 * a full repack and then branches by strategy. Three strategies end in PerformRepack, which adds
 * the shared configuration; the incremental one runs pack-objects and then prune-packed. Pruning
 * and commit-graph writing are single commands on their own.
 */
#include "internal/git/housekeeping/objects.h"

#include <ctime>
#include <memory>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/command/exit_error.h"
#include "internal/command/stderr_buffer.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/stats/stats.h"
#include "internal/structerr/structerr.h"

namespace ostrel::housekeeping {

namespace {

// Git's standard error as the spawner keeps it when nobody takes it.
constexpr int kStderrLimit = 10000;
constexpr int kStderrLineLimit = 4096;

// Each command gets a fresh buffer, so the two Git runs of an incremental repack don't mix their
// output.
std::unique_ptr<command::stderrBuffer> newStderr() {
  return std::move(command::stderrBuffer::New(kStderrLimit, kStderrLineLimit, "\n").value());
}

// The error of a failed Git run: with an exit code, Unknown "<what> failed
// with error code %d" carrying Git's standard error; else "<what> failed: %w".
Error gitFailure(const std::string& what, const Error& err, const command::stderrBuffer& stderrBuf) {
  // An exit code means that Git ran and refused; the error then keeps the code and the output, but
  // doesn't wrap err. Without a code err itself is wrapped, so its cause can still be found in the
  // chain.
  if (const auto [code, found] = command::ExitStatus(err); found) {
    // what becomes part of the format string, so it must not contain a percent sign; the callers
    // pass plain command names.
    return structerr::New(what + " failed with error code %d", code).WithMetadata("stderr", stderrBuf.String());
  }
  return Errorf(what + " failed: %w", err);
}

}  // namespace

// The names come from fixed tables because strftime's %a and %b follow the process locale.
std::string FormatExpiryDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Drops the fraction by rounding towards the past, also for times before 1970: 09:30:00.9
  // becomes 09:30:00.
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  // tm counts months from 0 and years from 1900, so March 2026 is stored as 2 and 126. Sunday is
  // day 0, which fixes the order of kDays.
  return Sprintf("%s %s %02d %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<::ostrel::config::GitConfig> GetRepackGitConfig(const Context& ctx, const storages::Repository& repo,
                                                            bool bitmap) {
  const bool pool = storages::IsPoolRepository(repo);
  // Git names a delta island after the text its pattern captures. Both patterns of a set capture
  // the same letter, "e" or "a", so branches and tags share one island, and pack.islandCore must
  // name that letter. Changing one capture group alone would split the island or leave the core
  // pointing at nothing.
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

  const auto stderrBuf = newStderr();
  const Error err = repo.ExecAndWait(ctx, gitcmd::Command{.Name = "repack", .Flags = std::move(flags)},
                                     {gitcmd::WithConfig(GetRepackGitConfig(ctx, repo, cfg.WriteBitmap)),
                                      gitcmd::WithStderr(*stderrBuf)});
  // On success whatever Git wrote to standard error is dropped.
  if (!err) return nullptr;
  return gitFailure("repack", err, *stderrBuf);
}

Result<bool> ValidateRepacking(const config::RepackObjectsConfig& cfg) {
  bool full;
  if (cfg.Strategy == config::RepackObjectsStrategyGeometric ||
      cfg.Strategy == config::RepackObjectsStrategyIncrementalWithUnreachable) {
    full = false;
  } else if (cfg.Strategy == config::RepackObjectsStrategyFullWithCruft ||
             cfg.Strategy == config::RepackObjectsStrategyFullWithUnreachable) {
    full = true;
  } else {
    // An empty strategy ends here too; there is no default.
    return std::unexpected(structerr::NewInvalidArgument("invalid strategy: %q", cfg.Strategy));
  }
  if (cfg.Strategy == config::RepackObjectsStrategyIncrementalWithUnreachable) {
    if (cfg.WriteBitmap) {
      return std::unexpected(structerr::NewInvalidArgument("cannot write packfile bitmap for an incremental repack"));
    }
    if (cfg.WriteMultiPackIndex) {
      return std::unexpected(structerr::NewInvalidArgument("cannot write multi-pack index for an incremental repack"));
    }
  }
  // Only a geometric repack can still fail this check, as the incremental one has returned above
  // and the others are full.
  if (!full && cfg.WriteBitmap && !cfg.WriteMultiPackIndex) {
    return std::unexpected(structerr::NewInvalidArgument("cannot write packfile bitmap for an incremental repack"));
  }
  // The default time point stands for "no expiry", so it passes with every strategy.
  if (cfg.Strategy != config::RepackObjectsStrategyFullWithCruft &&
      cfg.CruftExpireBefore != std::chrono::system_clock::time_point()) {
    return std::unexpected(structerr::NewInvalidArgument("cannot expire cruft objects when not writing cruft packs"));
  }
  return full;
}

Error RepackObjects(const Context& ctx, localrepo::Repo& repo, const config::RepackObjectsConfig& cfg) {
  Result<std::string> path = repo.Path(ctx);
  if (!path) return path.error();
  Result<bool> full = ValidateRepacking(cfg);
  // This tests for an error, while *full below reads the answer; false is a valid result, for
  // example for "geometric". Validation comes before the stamp, so a refused configuration leaves
  // the timestamp untouched.
  if (!full) return full.error();
  if (*full) {
    if (Error err = stats::UpdateFullRepackTimestamp(*path, std::chrono::system_clock::now())) {
      return Errorf("updating full-repack timestamp: %w", err);
    }
  }

  if (cfg.Strategy == config::RepackObjectsStrategyGeometric) {
    // With factor 2 each pack must hold at least twice the objects of the next smaller one. For
    // packs of 20, 30 and 500 objects, 30 is below 2 * 20, so these two become one of 50, while
    // 500 stays as it is.
    return PerformRepack(ctx, repo, {gitcmd::ValueFlag{"--geometric", "2"}, gitcmd::Flag{"-d"}, gitcmd::Flag{"-l"}},
                         cfg);
  }
  if (cfg.Strategy == config::RepackObjectsStrategyFullWithCruft) {
    // Unreachable objects move into a separate cruft pack. --pack-kept-objects includes objects
    // from packs marked with .keep, and -d removes the packs made redundant.
    std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--cruft"}, gitcmd::Flag{"--pack-kept-objects"},
                                         gitcmd::Flag{"-l"}, gitcmd::Flag{"-d"}};
    // Without an expiry, unreachable objects are kept whatever their age.
    if (cfg.CruftExpireBefore != std::chrono::system_clock::time_point()) {
      flags.push_back(gitcmd::ValueFlag{"--cruft-expiration", FormatExpiryDate(cfg.CruftExpireBefore)});
    }
    return PerformRepack(ctx, repo, std::move(flags), cfg);
  }
  if (cfg.Strategy == config::RepackObjectsStrategyFullWithUnreachable) {
    return PerformFullRepackingWithUnreachable(ctx, repo, cfg);
  }

  // Validation leaves just the incremental strategy here. cfg isn't passed on because its bitmap
  // and multi-pack index were already refused.
  if (Error err = PerformIncrementalRepackingWithUnreachable(ctx, repo)) {
    return Errorf("perform incremental repacking with unreachable: %w", err);
  }
  const auto stderrBuf = newStderr();
  // Deletes loose objects that are also in a pack. It must follow the packing: when that fails,
  // the early return leaves the loose copies, possibly the only ones, in place.
  if (Error err = repo.ExecAndWait(ctx, gitcmd::Command{.Name = "prune-packed", .Flags = {gitcmd::Flag{"--quiet"}}},
                                   {gitcmd::WithStderr(*stderrBuf)})) {
    return gitFailure("prune-packed", err, *stderrBuf);
  }
  return nullptr;
}

Error PerformFullRepackingWithUnreachable(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                          const config::RepackObjectsConfig& cfg) {
  // With -a and -d alone, unreachable objects in the old packs would be lost along with those
  // packs; --keep-unreachable carries them into the new one.
  return PerformRepack(ctx, repo,
                       {gitcmd::Flag{"-a"}, gitcmd::Flag{"-l"}, gitcmd::Flag{"-d"}, gitcmd::Flag{"--keep-unreachable"}},
                       cfg);
}

Error PerformIncrementalRepackingWithUnreachable(const Context& ctx, localrepo::Repo& repo) {
  Result<std::string> path = repo.Path(ctx);
  if (!path) return Errorf("repo path: %w", path.error());
  const auto stderrBuf = newStderr();
  // The argument is a name prefix, not a file: Git appends a hash and an extension, giving
  // "pack-<hash>.pack" in objects/pack. --incremental skips objects that are already packed, and
  // --non-empty prevents a pack without objects.
  const Error err = repo.ExecAndWait(
      ctx,
      gitcmd::Command{.Name = "pack-objects",
                      .Flags = {gitcmd::Flag{"--pack-loose-unreachable"}, gitcmd::Flag{"--local"},
                                gitcmd::Flag{"--incremental"}, gitcmd::Flag{"--non-empty"}, gitcmd::Flag{"--quiet"}},
                      .Args = {filepath::Join(*path, "objects", "pack", "pack")}},
      {gitcmd::WithStderr(*stderrBuf)});
  if (!err) return nullptr;
  return gitFailure("pack-objects", err, *stderrBuf);
}

Error PruneObjects(const Context& ctx, gitcmd::RepositoryExecutor& repo, const PruneObjectsConfig& cfg) {
  // No buffer is attached here, so unlike the repack errors this one carries no "stderr" metadata.
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "prune",
                               .Flags = {gitcmd::ValueFlag{"--expire", FormatExpiryDate(cfg.ExpireBefore)}}})) {
    return Errorf("executing prune: %w", err);
  }
  return nullptr;
}

Error WriteCommitGraph(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                       const config::WriteCommitGraphConfig& cfg) {
  const auto stderrBuf = newStderr();
  // With --split a new layer is merged into the one below when 4 times its commits exceed that
  // layer's. A layer of 100 commits merges with one of 300 (400 > 300) but is stacked on one of
  // 500. This keeps the chain short without rewriting large layers each time.
  const Error err = repo.ExecAndWait(
      ctx,
      gitcmd::Command{.Name = "commit-graph",
                      .Action = "write",
                      .Flags = {gitcmd::Flag{"--reachable"}, gitcmd::Flag{"--changed-paths"},
                                gitcmd::ValueFlag{"--size-multiple", "4"},
                                gitcmd::Flag{cfg.ReplaceChain ? "--split=replace" : "--split"}}},
      {gitcmd::WithStderr(*stderrBuf)});
  if (!err) return nullptr;
  // Git's output goes into the message itself, not into metadata, and err stays wrapped.
  return structerr::NewInternal("writing commit-graph: %w: %v", err, stderrBuf->String());
}

}  // namespace ostrel::housekeeping
