/*
 * Finds old manifests and unlisted artifacts, and deletes them while holding the repository's
 * collection lock. Both operations scan without the lock first, so a repository with nothing to
 * delete never makes writers wait. With the lock held they check again what is in use:
 * CollectArtifacts reads manifests that have appeared since, and PruneManifests reads the pointer.
 * Each deletion loop looks at the time budget and at waiting writers before every file, and checks
 * the file's age once more right before unlinking it.
 */
#include "internal/git/mvcc/gc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/mvcc/locks.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/mvcc/storage.h"
#include "internal/log/logger.h"

namespace ostrel::mvcc {

namespace {

using WallClock = std::chrono::system_clock;

// A lock released just after an attempt is noticed at the next one, about 10 ms later.
constexpr Duration kAcquirePollInterval = 10 * kMillisecond;

// The artifacts and manifests seen by the refreshes of one run.
struct reachability {
  // Relative to the mvcc directory, so that they compare directly with
  // artifactEntry::relativePath.
  std::set<std::string> paths;
  // Hashes of the manifests already parsed; the next refresh skips them.
  std::set<std::string> manifests;

  // Reads the manifests not read yet.
  Error refresh(const Context& ctx, const std::string& mvcc_dir);
};

// Adds to both sets and removes nothing, so a path stays protected even if its manifest is pruned
// between two refreshes. The first call does the bulk of the reading without the lock; the second,
// under the lock, parses just the manifests that are new, which keeps the lock time short.
Error reachability::refresh(const Context& ctx, const std::string& mvcc_dir) {
  Result<std::vector<manifestFile>> list = scanManifestDir(filepath::Join(mvcc_dir, "manifests"));
  if (!list) return Errorf("reading manifests: %w", list.error());
  // Reported as an error because an empty set of paths would make every artifact look
  // unreferenced.
  if (list->empty()) return errNoManifests;
  for (const manifestFile& m : *list) {
    if (Error err = ctx.Err()) return err;
    if (manifests.contains(m.hash)) continue;
    Result<std::string> rel = fanoutRelPath("manifests", m.hash);
    if (!rel) return Errorf("resolving manifest %q: %w", m.hash, rel.error());
    Result<std::string> data = os::ReadFile(filepath::Join(mvcc_dir, *rel));
    if (!data) {
      if (os::IsNotExist(data.error())) continue;  // pruned meanwhile
      return Errorf("reading manifest %q: %w", m.hash, data.error());
    }
    Result<Manifest> parsed = ParseManifest(*data);
    // One unreadable manifest ends the whole run: the artifacts it lists are unknown and could
    // otherwise be deleted.
    if (!parsed) return Errorf("reading manifest %q: %w", m.hash, parsed.error());
    // Recorded after parsing, so that a manifest that failed is not taken for one already read.
    manifests.insert(m.hash);
    paths.insert(parsed->Paths.begin(), parsed->Paths.end());
  }
  return nullptr;
}

// The outcome of waiting for the collection lock.
struct acquisition {
  // Null when the lock was not taken; then one of skipped and cancelled is set.
  std::unique_ptr<CollectionLock> lock;
  Duration waited;
  bool skipped = false;
  bool cancelled = false;
};

// Polls for the collection lock until it is taken or wait has passed; a
// wait of zero or less makes one attempt.
acquisition acquire(const Context& ctx, const std::string& repository_path, Duration wait) {
  acquisition out;
  // Checked first, so that a caller whose context has ended does not take the lock even when it is
  // free.
  if (ctx.Done()) {
    out.cancelled = true;
    return out;
  }
  const TimePoint start = Clock::now();
  auto [wait_ctx, cancel] = WithTimeout(ctx, wait);
  for (;;) {
    out.lock = TryLockRepositoryForCollection(repository_path);
    // The attempt comes before the wait, which gives a zero wait its one try.
    if (out.lock || wait_ctx.WaitFor(kAcquirePollInterval)) break;
  }
  cancel();
  out.waited = Duration(Clock::now() - start);
  if (!out.lock) {
    // Asks the caller's context, not wait_ctx, which has ended in either case. This separates a
    // cancelled caller from a lock that stayed busy.
    out.cancelled = ctx.Done();
    out.skipped = !out.cancelled;
  }
  return out;
}

// Whether err means that there is nothing to collect from.
bool nothingToCollect(const Error& err) { return os::IsNotExist(err) || Is(err, errNoManifests); }

// The modification time of path; nullopt when it vanished.
Result<std::optional<WallClock::time_point>> modTime(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link is judged by its own age and not by its target's.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<WallClock::time_point>();
    return std::unexpected(SyscallError("lstat " + path, errno));
  }
  return std::optional<WallClock::time_point>(modTimeOf(st));
}

// Removes path when it is older than cutoff; whether it did. Failures are
// logged with the kind of file ("artifact", "manifest") and its name.
bool removeIfOlder(const log::Logger& logger, const std::string& path, WallClock::time_point cutoff,
                   const std::string& kind, const std::string& name) {
  Result<std::optional<WallClock::time_point>> mtime = modTime(path);
  if (!mtime) {
    logger.WithError(mtime.error()).WithField(kind, name).Warn(Sprintf("could not stat MVCC %s", kind));
    return false;
  }
  // Read anew here because the file may have been replaced since the scan. A vanished file counts
  // as not removed, and one exactly at the cutoff stays.
  if (!*mtime || **mtime >= cutoff) return false;
  if (::unlink(path.c_str()) != 0) {
    logger.WithError(SyscallError("remove " + path, errno))
        .WithField(kind, name)
        .Warn(Sprintf("could not remove MVCC %s", kind));
    return false;
  }
  return true;
}

// Returns a view into s, which must outlive the result. For "ab\n" the first kept index is 0 and
// the last is 1, giving "ab"; a string of nothing but whitespace gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A configured hour becomes six, while 24 hours stay 24.
Duration minimumAge(Duration configured) { return std::max(configured, kMinimumGarbageAge); }

WallClock::time_point before(WallClock::time_point t, Duration d) {
  // The cast brings d to the clock's own tick, so that the difference is again a WallClock time
  // point.
  return t - std::chrono::duration_cast<WallClock::duration>(d.ToChrono());
}

// The manifests beyond those kept, newest first: the kept ones are the
// larger number of those younger than the minimum age and `keep`.
std::vector<manifestFile> obsoleteManifests(std::vector<manifestFile> entries, uint64_t keep, Duration min_age) {
  std::sort(entries.begin(), entries.end(),
            [](const manifestFile& a, const manifestFile& b) { return a.modTime > b.modTime; });
  const WallClock::time_point cutoff = before(WallClock::now(), min_age);
  const uint64_t recent =
      std::count_if(entries.begin(), entries.end(), [&](const manifestFile& m) { return m.modTime > cutoff; });
  // With ages of 7, 8 and 9 hours, a minimum of 6 and keep 1, none is recent, so one is kept and
  // the two older ones are returned. With five manifests under the minimum age and keep 2, all
  // five are kept.
  const uint64_t kept = std::max(recent, keep);
  if (kept >= entries.size()) return {};
  return std::vector<manifestFile>(entries.begin() + static_cast<ptrdiff_t>(kept), entries.end());
}

// Deletes the candidates that no manifest read lists and that are older than
// the minimum age, in order, until ctx ends or writers evict the lock; how
// many it deleted.
int64_t removeStale(const Context& ctx, const log::Logger& logger, const CollectionLock& lock,
                    const std::string& mvcc_dir, const std::vector<std::string>& candidates,
                    const reachability& reach, Duration min_age) {
  int64_t removed = 0;
  const WallClock::time_point cutoff = before(WallClock::now(), min_age);
  for (const std::string& rel : candidates) {
    // Checked before each file, so that waiting writers are held up by at most the deletion in
    // progress.
    if (ctx.Done() || lock.Evicted()) break;
    // Candidates were chosen before the lock was taken; a manifest read since then may list one of
    // them.
    if (reach.paths.contains(rel)) continue;
    if (removeIfOlder(logger, filepath::Join(mvcc_dir, rel), cutoff, "artifact", rel)) removed++;
  }
  return removed;
}

// Deletes the obsolete manifests older than the minimum age, in order,
// until ctx ends or writers evict the lock; how many it deleted.
int64_t removeManifests(const Context& ctx, const log::Logger& logger, const CollectionLock& lock,
                        const std::string& mvcc_dir, const std::vector<manifestFile>& obsolete, Duration min_age) {
  int64_t removed = 0;
  const WallClock::time_point cutoff = before(WallClock::now(), min_age);
  for (const manifestFile& m : obsolete) {
    if (ctx.Done() || lock.Evicted()) break;
    Result<std::string> rel = fanoutRelPath("manifests", m.hash);
    if (!rel) {
      logger.WithError(rel.error()).WithField("manifest", m.hash).Warn("could not resolve MVCC manifest path");
      continue;
    }
    if (removeIfOlder(logger, filepath::Join(mvcc_dir, *rel), cutoff, "manifest", m.hash)) removed++;
  }
  return removed;
}

}  // namespace

// Artifacts are scanned before manifests, so a file written after the scan cannot become a
// candidate. Candidates are chosen without the lock, then checked against a second refresh made
// under it.
std::pair<ArtifactCollectionResult, Error> CollectArtifacts(const Context& ctx, const std::string& repository_path,
                                                            const ArtifactCollectionConfig& cfg) {
  ArtifactCollectionResult result;
  if (cfg.MaxLockDuration <= Duration()) return {result, NewError("no time budget to delete under")};

  const std::string mvcc_dir = filepath::Join(repository_path, "mvcc");
  Result<std::vector<artifactEntry>> artifacts = scanArtifacts(mvcc_dir);
  if (!artifacts) {
    if (os::IsNotExist(artifacts.error())) return {result, nullptr};
    return {result, Errorf("scanning MVCC directory: %w", artifacts.error())};
  }

  reachability reach;
  if (Error err = reach.refresh(ctx, mvcc_dir)) {
    // Tested before the error itself, since a refresh cut short by the caller's context is
    // reported as Cancelled and not as a failure.
    if (ctx.Done()) {
      result.Cancelled = true;
      return {result, nullptr};
    }
    if (nothingToCollect(err)) return {result, nullptr};
    return {result, err};
  }

  const Duration min_age = minimumAge(cfg.ArtifactMinAge);
  const WallClock::time_point cutoff = before(WallClock::now(), min_age);
  std::vector<std::string> candidates;
  for (const artifactEntry& a : *artifacts) {
    if (!reach.paths.contains(a.relativePath) && a.modTime < cutoff) candidates.push_back(a.relativePath);
  }
  if (candidates.empty()) return {result, nullptr};

  acquisition got = acquire(ctx, repository_path, cfg.MaxAcquireWait);
  result.AcquireDuration = got.waited;
  result.Skipped = got.skipped;
  result.Cancelled = got.cancelled;
  if (!got.lock) return {result, nullptr};

  CollectionLock& lock = *got.lock;
  // The budget starts once the lock is held and covers the second refresh as well as the
  // deletions.
  auto [del_ctx, cancel] = WithTimeout(ctx, cfg.MaxLockDuration);
  // The exit for every path that holds the lock. Eviction and holding time are read before Unlock,
  // while they still describe this lock. Cancelled looks at ctx, so running out of the budget in
  // del_ctx does not count as cancelled.
  auto finish = [&](Error err) {
    result.Evicted = lock.Evicted();
    result.Cancelled = ctx.Done();
    result.LockDuration = lock.HeldFor();
    cancel();
    lock.Unlock();
    return std::pair<ArtifactCollectionResult, Error>{result, std::move(err)};
  };

  if (Error err = reach.refresh(del_ctx, mvcc_dir)) {
    // A spent budget or manifests that are gone by now end the run without an error and with
    // nothing removed.
    if (!del_ctx.Done() && !nothingToCollect(err)) return finish(err);
    return finish(nullptr);
  }

  result.Removed = removeStale(del_ctx, log::FromContext(ctx), lock, mvcc_dir, candidates, reach, min_age);
  return finish(nullptr);
}

// Manifests are ranked before the lock is taken. One that arrives later is not in the list, so it
// cannot be deleted in this run.
std::pair<ManifestPruningResult, Error> PruneManifests(const Context& ctx, const std::string& repository_path,
                                                       const ManifestPruningConfig& cfg) {
  ManifestPruningResult result;
  if (cfg.ManifestsToKeep == 0) return {result, NewError("at least one manifest must be kept")};
  if (cfg.MaxLockDuration <= Duration()) return {result, NewError("no time budget to delete under")};

  const std::string mvcc_dir = filepath::Join(repository_path, "mvcc");
  Result<std::vector<manifestFile>> entries = scanManifestDir(filepath::Join(mvcc_dir, "manifests"));
  if (!entries) {
    if (os::IsNotExist(entries.error())) return {result, nullptr};
    return {result, Errorf("scanning manifests: %w", entries.error())};
  }

  const Duration min_age = minimumAge(cfg.ManifestMinAge);
  std::vector<manifestFile> obsolete = obsoleteManifests(std::move(*entries), cfg.ManifestsToKeep, min_age);
  if (obsolete.empty()) return {result, nullptr};

  acquisition got = acquire(ctx, repository_path, cfg.MaxAcquireWait);
  result.AcquireDuration = got.waited;
  result.Skipped = got.skipped;
  result.Cancelled = got.cancelled;
  if (!got.lock) return {result, nullptr};
  CollectionLock& lock = *got.lock;

  // Read under the lock, which keeps writers out, so the manifest it names stays the current one
  // during the deletions.
  Result<std::string> pointer = os::ReadFile(filepath::Join(mvcc_dir, "manifest"));
  // A missing pointer is accepted and protects nothing further. Any other read error ends the run,
  // as the current manifest would be unknown.
  if (!pointer && !os::IsNotExist(pointer.error())) {
    return {result, Errorf("reading manifest pointer: %w", pointer.error())};
  }
  const std::string current(pointer ? trimSpace(*pointer) : "");
  // The current manifest can be among the obsolete ones when the pointer does not name one of the
  // newest.
  std::erase_if(obsolete, [&](const manifestFile& m) { return m.hash == current; });

  auto [del_ctx, cancel] = WithTimeout(ctx, cfg.MaxLockDuration);
  result.Removed = removeManifests(del_ctx, log::FromContext(ctx), lock, mvcc_dir, obsolete, min_age);
  cancel();

  result.Skipped = false;
  result.Cancelled = ctx.Done();
  result.Evicted = lock.Evicted();
  result.LockDuration = lock.HeldFor();
  return {result, nullptr};
}

}  // namespace ostrel::mvcc
