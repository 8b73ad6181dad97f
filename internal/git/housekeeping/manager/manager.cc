/*
 * Carries out repository maintenance for the server. An optimisation first marks the repository in
 * runningRepositories, then runs its steps, inside an MVCC cache where the backend calls for one,
 * and drops the mark at the end whatever the outcome. Steps run in a fixed order and the first
 * failure ends the sequence, while scope guards still write the summary log line and counters.
 * MVCC garbage collection is a separate entry point: it takes no mark, and a failure in one of its
 * passes does not stop the next.
 */
#include "internal/git/housekeeping/manager/manager.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "corvik/correlation/correlation.h"
#include "internal/command/stderr_buffer.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/housekeeping/objects.h"
#include "internal/git/housekeeping/worktrees.h"
#include "internal/structerr/structerr.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/gc.h"
#include "internal/git/reference_backend.h"
#include "internal/ostrel/mvcc/migration/migrator.h"

namespace ostrel::manager {
namespace {

// The maintenance tasks work on the server's own repository handle.
const Error ErrNotLocal = NewError("housekeeping needs a local repository handle");

}  // namespace

// The inner function copies c rather than moving it, so one option can be applied to several
// configurations.
OptimizeRepositoryOption WithOptimizationStrategyConstructor(housekeeping::OptimizationStrategyConstructor c) {
  return [c = std::move(c)](OptimizeRepositoryConfig& cfg) { cfg.StrategyConstructor = c; };
}

// cacheFactory is read later without a lock, so this option belongs in the list given to New,
// which applies it before the manager is handed out.
ManagerOption WithMVCCCacheSupport(std::shared_ptr<mvcc::CacheFactory> factory) {
  return [factory = std::move(factory)](RepositoryManager& m) { m.cacheFactory = factory; };
}

// The constructor is private and open to this friend only, which rules out std::make_shared.
// Options are applied in order, so a later one overrides an earlier one that sets the same field.
std::shared_ptr<RepositoryManager> New(const ::ostrel::prometheus::Config& promCfg, log::Logger logger,
                                       std::shared_ptr<const storages::Locator> locator,
                                       std::shared_ptr<transaction::Manager> txManager,
                                       std::vector<ManagerOption> opts) {
  std::shared_ptr<RepositoryManager> m(new RepositoryManager(promCfg, logger.WithField("system", "housekeeping"),
                                                             std::move(locator), std::move(txManager)));
  for (const ManagerOption& opt : opts) opt(*m);
  return m;
}

// The key joins storage name and normalised path: storage "default" with "repo.git" gives
// "default:repo.git". The insert both tests and sets the mark under mu, so of two concurrent
// callers just one gets true. The returned function captures this, so the manager must outlive it.
// A caller that gets false also gets an empty function, which must not be called.
std::pair<std::function<void()>, bool> RepositoryManager::TryLockRepository(const storages::Repository& repo) {
  const std::string key = repo.GetStorageName() + ":" + storages::RelativePathKey(repo.GetRelativePath());
  std::lock_guard lock(mu);
  if (!runningRepositories.insert(key).second) return {nullptr, false};
  // The flag is shared by copies of the unlock function. Without it, a second call could erase the
  // mark of someone who locked the repository after the first call.
  auto once = std::make_shared<std::once_flag>();
  return {[this, key, once] {
            std::call_once(*once, [&] {
              std::lock_guard lock(mu);
              runningRepositories.erase(key);
            });
          },
          true};
}

size_t RepositoryManager::running() {
  std::lock_guard lock(mu);
  return runningRepositories.size();
}

// A repository that is already marked counts as success, so a null error does not prove that any
// work was done. The check for a local handle comes after the marking, and its error passes
// through the same unlock as any other result.
Error RepositoryManager::OptimizeRepository(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                            std::vector<OptimizeRepositoryOption> opts) {
  OptimizeRepositoryConfig cfg;
  for (const OptimizeRepositoryOption& opt : opts) opt(cfg);
  auto [unlock, ok] = TryLockRepository(repo);
  if (!ok) return nullptr;
  auto* local = dynamic_cast<localrepo::Repo*>(&repo);
  Error err = local ? withMVCCCache(ctx, repo, [&](const Context& run_ctx) {
    return optimizeRepository(run_ctx, *local, cfg);
  })
                    : ErrNotLocal;
  unlock();
  return err;
}

// The caller must hold the repository's mark. The strategy is built once from statistics taken
// before any step, so its decisions rest on the state before the stale-data clean-up. Failing to
// derive those statistics returns before the guard exists: no summary is logged and no total is
// counted.
Error RepositoryManager::optimizeRepository(const Context& ctx, localrepo::Repo& repo,
                                            const OptimizeRepositoryConfig& cfg) {
  Result<stats::RepositoryInfo> info = stats::RepositoryInfoForRepository(ctx, repo);
  if (!info) return Errorf("deriving repository info: %w", info.error());
  info->Log(ctx, logger);
  metrics->ReportRepositoryInfo(*info);
  std::shared_ptr<housekeeping::OptimizationStrategy> strategy =
      cfg.StrategyConstructor ? cfg.StrategyConstructor(*info) : housekeeping::NewHeuristicalOptimizationStrategy(*info);

  std::function<Duration()> total_timer = metrics->ReportTaskLatency("total", "apply");
  // Stays "failure" until the last step has passed, so each early return below is counted as a
  // failed total.
  std::string total_status = "failure";
  std::map<std::string, std::string> optimizations;
  // The guard's function refers to these locals. They are declared before it and so destroyed
  // after it, which keeps them valid while the summary is written. A step that fails or is never
  // reached leaves its time at the initial value.
  Duration clean_stale_time, worktrees_time, repack_time, prune_time, pack_refs_time, commit_graph_time;

  // Every way out from here writes the summary.
  struct summary {
    std::function<void()> write;
    ~summary() { write(); }
  } guard{[&] {
    const Duration total_time = total_timer();
    Value::Record record;
    for (const auto& [k, v] : optimizations) record.emplace_back(k, Value(v));
    logger
        .WithFields({{"correlation_id", Value(correlation::ExtractFromContext(ctx))},
                     {"optimizations", Value(std::move(record))},
                     {"total_time", Value(total_time.Nanoseconds())},
                     {"clean_stale_data_time", Value(clean_stale_time.Nanoseconds())},
                     {"clean_work_trees_time", Value(worktrees_time.Nanoseconds())},
                     {"repack_time", Value(repack_time.Nanoseconds())},
                     {"pack_refs_time", Value(pack_refs_time.Nanoseconds())},
                     {"prune_time", Value(prune_time.Nanoseconds())},
                     {"commit_graph_time", Value(commit_graph_time.Nanoseconds())},
                     {"storage_name", Value(repo.GetStorageName())},
                     {"relative_path", Value(repo.GetRelativePath())},
                     {"wx_project_path", Value(repo.GetWxProjectPath())},
                     {"wx_repo", Value(repo.GetWxRepository())}})
        .InfoContext(ctx, "optimized repository");
    // The same map feeds the log record and the counters, so a step that had nothing to do adds no
    // entry and is not counted as a success.
    for (const auto& [k, v] : optimizations) metrics->CountTask(k, v);
    metrics->CountTask("total", total_status);
  }};

  {
    auto timer = metrics->ReportTaskLatency("clean-stale-data", "apply");
    if (Error err = CleanStaleData(ctx, repo, housekeeping::DefaultStaleDataCleanup())) {
      return Errorf("could not execute housekeeping: %w", err);
    }
    clean_stale_time = timer();
  }
  {
    auto timer = metrics->ReportTaskLatency("clean-worktrees", "apply");
    if (Error err = housekeeping::CleanupWorktrees(ctx, repo)) return Errorf("could not clean up worktrees: %w", err);
    worktrees_time = timer();
  }
  {
    auto timer = metrics->ReportTaskLatency("repack", "apply");
    // The decision is timed together with the work, and the timer is also read when no repack is
    // due.
    auto [should, repack_cfg] = strategy->ShouldRepackObjects(ctx);
    if (should) {
      Error err = housekeeping::RepackObjects(ctx, repo, repack_cfg);
      const std::string status = err ? "failure" : "success";
      // One repack can add up to three entries, all with the same status: with both WriteBitmap
      // and WriteMultiPackIndex set, a failed repack records three failures. They are entered
      // before the error return so that the summary sees them.
      optimizations["packed_objects_" + repack_cfg.Strategy] = status;
      if (repack_cfg.WriteBitmap) optimizations["written_bitmap"] = status;
      if (repack_cfg.WriteMultiPackIndex) optimizations["written_multi_pack_index"] = status;
      if (err) return Errorf("could not repack: %w", err);
    }
    repack_time = timer();
  }
  {
    auto timer = metrics->ReportTaskLatency("prune", "apply");
    auto [should, prune_cfg] = strategy->ShouldPruneObjects(ctx);
    if (should) {
      if (Error err = housekeeping::PruneObjects(ctx, repo, prune_cfg)) {
        optimizations["pruned_objects"] = "failure";
        // The two wrappings give a message of the form "could not prune: pruning objects: ...".
        return Errorf("could not prune: %w", Errorf("pruning objects: %w", err));
      }
      optimizations["pruned_objects"] = "success";
    }
    prune_time = timer();
  }
  {
    auto timer = metrics->ReportTaskLatency("pack-refs", "apply");
    Result<bool> packed = packRefsIfNeeded(ctx, repo, *strategy);
    if (!packed) {
      optimizations["packed_refs"] = "failure";
      return Errorf("could not pack refs: %w", packed.error());
    }
    // False means that packing was not called for, which leaves no entry; only a real run is
    // recorded as success.
    if (*packed) optimizations["packed_refs"] = "success";
    pack_refs_time = timer();
  }
  {
    auto timer = metrics->ReportTaskLatency("commit-graph", "apply");
    // The decision can itself fail, so there are three outcomes: an error, no write needed, or a
    // configuration to write with.
    Result<std::pair<bool, housekeeping::config::WriteCommitGraphConfig>> should = strategy->ShouldWriteCommitGraph(ctx);
    Error err;
    if (!should) {
      err = should.error();
    } else if (should->first) {
      if (Error write_err = housekeeping::WriteCommitGraph(ctx, repo, should->second)) {
        err = Errorf("writing commit-graph: %w", write_err);
      }
    }
    // When the decision failed there is no configuration to tell a full write from an incremental
    // one. Both names are marked as failed in that case, and likewise when the write fails.
    if (err) {
      optimizations["written_commit_graph_full"] = "failure";
      optimizations["written_commit_graph_incremental"] = "failure";
      return Errorf("could not write commit-graph: %w", err);
    }
    // An error in should has already returned above, so reading its value is valid here.
    if (should->first) {
      optimizations[should->second.ReplaceChain ? "written_commit_graph_full" : "written_commit_graph_incremental"] =
          "success";
    }
    commit_graph_time = timer();
  }
  total_status = "success";
  return nullptr;
}

// The backend is checked before the strategy, so an "mvcc" repository gives false whatever the
// strategy wants.
Result<bool> RepositoryManager::packRefsIfNeeded(const Context& ctx, localrepo::Repo& repo,
                                                 const housekeeping::OptimizationStrategy& strategy) {
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return std::unexpected(Errorf("detect reference backend: %w", backend.error()));
  if (*backend == git::ReferenceBackendMVCC) return false;
  if (!strategy.ShouldRepackReferences(ctx)) return false;
  std::unique_ptr<command::stderrBuffer> stderr_buf = std::move(command::stderrBuffer::New(4096, 1024, "\n").value());
  // Without --all, Git would pack little beyond tags. With --auto, Git may decide to leave the
  // refs as they are, so a true result means that the command succeeded, not that refs were
  // rewritten.
  if (Error err = repo.ExecAndWait(
          ctx, gitcmd::Command{.Name = "pack-refs", .Flags = {gitcmd::Flag{"--auto"}, gitcmd::Flag{"--all"}}},
          {gitcmd::WithStderr(*stderr_buf)})) {
    return std::unexpected(Errorf("packing refs: %w, stderr: %q", err, stderr_buf->String()));
  }
  return true;
}

// Works in phases: all finders run first, then the found paths are deleted, then the clean-ups
// run. A failing finder therefore stops the work before anything is deleted. A path that cannot be
// deleted is only logged and counted, but a failing clean-up ends the method.
Error RepositoryManager::CleanStaleData(const Context& ctx, gitcmd::RepositoryExecutor& executor,
                                        const housekeeping::CleanStaleDataConfig& cfg) {
  Result<std::string> path = locator->GetRepoPath(ctx, &executor);
  if (!path) {
    logger.WithError(path.error()).WarnContext(ctx, "housekeeping failed to get repo path");
    // A repository that no longer exists has nothing to clean, so this is a success, though the
    // warning is still logged. The path is resolved before the handle is checked, so a missing
    // repository gives no error even for a handle that is not local.
    if (structerr::GRPCCode(path.error()) == codes::NotFound) return nullptr;
    return Errorf("housekeeping failed to get repo path: %w", path.error());
  }
  auto* repo = dynamic_cast<localrepo::Repo*>(&executor);
  if (!repo) return ErrNotLocal;

  // Filled as the phases proceed and reported by the guard on each exit that follows. Entries are
  // assigned, not added, so a name used by both a finder and a clean-up keeps only the later
  // number. A finder with no matches enters a zero, which is enough for the log line to appear.
  std::map<std::string, int> counts;
  struct report {
    std::function<void()> write;
    ~report() { write(); }
  } guard{[&] {
    if (counts.empty()) return;
    log::Fields fields;
    for (const auto& [name, n] : counts) {
      metrics->CountPrunedFiles(name, n);
      fields["stale_data." + name] = Value(n);
    }
    logger.WithFields(fields).InfoContext(ctx, "removed files");
  }};

  std::vector<std::string> stale;
  for (const auto& [name, find] : cfg.StaleFileFinders) {
    Result<std::vector<std::string>> found = find(ctx, *path);
    if (!found) return Errorf("housekeeping failed to find %s: %w", name, found.error());
    counts[name] = static_cast<int>(found->size());
    stale.insert(stale.end(), found->begin(), found->end());
  }
  for (const std::string& p : stale) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    // Two finders may return the same path, or it may vanish in the meantime; an entry that is
    // already gone is not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      counts["failures"]++;
      logger.WithError(NewError(ec.message())).WithField("path", p).WarnContext(ctx, "unable to remove stale entry");
    }
  }
  for (const auto& [name, cleanup] : cfg.RepoCleanups) {
    auto [n, err] = cleanup(ctx, *repo);
    // Stored before the error check, so what a clean-up did before failing is still reported.
    counts[name] = n;
    if (err) return Errorf("housekeeping could not perform cleanup %s: %w", name, err);
  }
  for (const auto& [name, cleanup] : cfg.RepoCleanupWithTxManagers) {
    // txManager is dereferenced here, so a manager built with a null one can only take
    // configurations without clean-ups of this kind.
    auto [n, err] = cleanup(ctx, *repo, *txManager);
    counts[name] = n;
    if (err) return Errorf("housekeeping could not perform cleanup (with TxManager) %s: %w", name, err);
  }
  return nullptr;
}

// Work runs directly on ctx when it already carries a cache, when no factory was set, or when the
// backend is not "mvcc". In the first case this method does not commit; that is left to the caller
// that registered the cache.
Error RepositoryManager::withMVCCCache(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                       const std::function<Error(const Context&)>& work) {
  if (mvcc::CacheFromContext(ctx) || !cacheFactory) return work(ctx);
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return Errorf("detect reference backend: %w", backend.error());
  if (*backend != git::ReferenceBackendMVCC) return work(ctx);

  Result<std::shared_ptr<mvcc::LocalCache>> cache =
      cacheFactory->NewCache(ctx, repo.GetStorageName(), repo.GetRelativePath(), false);
  if (!cache) return Errorf("new mvcc cache: %w", cache.error());
  // Runs Cleanup on each way out once the cache exists: failed preparation, failed work, and after
  // Commit, whose result is computed before the guard is destroyed.
  struct cleanup {
    std::shared_ptr<mvcc::LocalCache> cache;
    ~cleanup() { cache->Cleanup(); }
  } guard{*cache};
  (*cache)->PrepareWithManifest(ctx, "");
  if (Error err = (*cache)->WaitUntilReady(ctx)) return Errorf("prepare mvcc cache: %w", err);
  // Work receives this context, not ctx, so that its calls can find the registered cache and the
  // backend already detected.
  const Context cache_ctx = gitcmd::ContextWithReferenceBackend(mvcc::ContextWithRegisteredCache(ctx, *cache, 0),
                                                                git::ReferenceBackendMVCC);
  // Returning here skips Commit, so a failed optimisation does not commit its cache.
  if (Error err = work(cache_ctx)) return err;
  return (*cache)->Commit(cache_ctx);
}

// Other backends return before any metric or log line is written. From the leftovers on, errors
// are kept rather than returned, so both passes run and the log line is written even if an earlier
// part failed.
Error RepositoryManager::RunMVCCGarbageCollection(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                  const housekeeping::MVCCConfig& cfg) {
  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return Errorf("detect reference backend: %w", backend.error());
  if (*backend != git::ReferenceBackendMVCC) return nullptr;
  Result<std::string> path = locator->GetRepoPath(ctx, &repo);
  if (!path) return Errorf("repository path: %w", path.error());

  // A swap the migration has not finished needs its staged directory and
  // old refs; the migration removes them itself once it has.
  Error leftovers_err;
  if (!migration::swapInterrupted(ctx, *path)) leftovers_err = housekeeping::CleanMVCCMigrationLeftovers(*path);
  // An error outranks the flags, and Skipped outranks Evicted: a result with both flags set and no
  // error counts as "skipped". Removals are counted even when the pass failed, and a zero lock
  // duration is not observed, so it does not distort the lock metric.
  auto report = [this](const std::string& task, const std::string& filetype, const auto& result, const Error& err) {
    metrics->CountTask(task, err                ? "failure"
                             : result.Skipped ? "skipped"
                             : result.Evicted ? "evicted"
                                              : "success");
    metrics->CountPrunedFiles(filetype, static_cast<double>(result.Removed));
    if (result.LockDuration > Duration()) metrics->ObserveMVCCLock(task, result.LockDuration.Seconds());
  };
  auto prune_timer = metrics->ReportTaskLatency("mvcc-prune-manifests", "apply");
  // Manifests are pruned first, so that artifacts left unreferenced by the pruning can be
  // considered by the collection that follows. Each pass is given the full limits: with a
  // MaxLockDuration of 10 seconds, that value goes to both, not half to each.
  auto [pruned, prune_err] = mvcc::PruneManifests(
      ctx, *path, {cfg.ManifestsToKeep, cfg.ManifestMinAge, cfg.MaxLockDuration, cfg.MaxAcquireWait});
  prune_timer();
  report("mvcc-prune-manifests", "manifest", pruned, prune_err);
  auto collect_timer = metrics->ReportTaskLatency("mvcc-collect-artifacts", "apply");
  auto [collected, collect_err] =
      mvcc::CollectArtifacts(ctx, *path, {cfg.ArtifactMinAge, cfg.MaxLockDuration, cfg.MaxAcquireWait});
  collect_timer();
  report("mvcc-collect-artifacts", "artifact", collected, collect_err);

  logger
      .WithFields({{"storage_name", Value(repo.GetStorageName())},
                   {"relative_path", Value(repo.GetRelativePath())},
                   {"manifests_removed", Value(pruned.Removed)},
                   {"manifests_skipped", Value(pruned.Skipped)},
                   {"manifests_evicted", Value(pruned.Evicted)},
                   {"manifests_lock_duration_ms", Value(pruned.LockDuration.Milliseconds())},
                   {"artifacts_removed", Value(collected.Removed)},
                   {"artifacts_skipped", Value(collected.Skipped)},
                   {"artifacts_evicted", Value(collected.Evicted)},
                   {"artifacts_lock_duration_ms", Value(collected.LockDuration.Milliseconds())}})
      .InfoContext(ctx, "collected MVCC garbage");
  return Join(leftovers_err, prune_err, collect_err);
}

}  // namespace ostrel::manager
