// The multi-version (MVCC) state of one request.
//
// A repository whose reference backend is "mvcc" keeps its references in
// versions (manifest.h, storage.h). A request works on one version through
// a Cache: its creator (the cache interceptor, or housekeeping) starts
// preparation, puts the cache into the request's context, runs the work,
// commits and cleans up. Consumers find the cache in the context: every Git
// command of the request waits until the cache is ready and gets its
// environment, the hook payload carries the cache's ID so that hook calls
// reach the same cache, and reference statistics walk the pinned manifest.
//
// A read-only cache pins a version and tells Git which one to read
// ("GIT_MVCC_MANIFEST"). A writer cache shares the repository's write lock
// (locks.h) from preparation to Cleanup, hands Git a file holding the base
// version ("GIT_MVCC_MANIFEST_PATH") into which Git writes the hash of the
// version it built, and publishes that version on Commit by swapping the
// manifest pointer; a lost race is a pointer conflict.
//
// Lifecycle: created (by CacheFactory) -> preparing (in a task of its own;
// writers first wait for the lock) -> ready (successfully or not) ->
// committed (writers, at most once) -> cleaned up. A cache serves one
// request and is not reused.
//
// Thread safety: WaitUntilReady and the accessors may be called from any
// thread; Commit and Cleanup by the task that owns the request.
#ifndef OSTREL_INTERNAL_GIT_MVCC_CACHE_H_
#define OSTREL_INTERNAL_GIT_MVCC_CACHE_H_

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/git/mvcc/storage.h"

namespace ostrel::mvcc {

// Reported by operations whose changes overlap those of a concurrent
// version; recognised by the cache interceptor's error mapping.
inline const Error ErrOverlap = NewError("mvcc: ours and theirs changes overlap");

// The variables a cache hands to Git.
inline constexpr std::string_view kManifestEnv = "GIT_MVCC_MANIFEST";
inline constexpr std::string_view kManifestPathEnv = "GIT_MVCC_MANIFEST_PATH";

// A variable that Git needs to work on the version.
struct EnvVar {
  std::string Name;
  std::string Value;

  // "NAME=value", the form of an environment entry.
  std::string String() const { return Name + "=" + Value; }
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The number under which the cache registry knows a cache; 0 is none.
using CacheID = uint64_t;

// One request's view of one repository's versioned references.
class Cache {
 public:
  virtual ~Cache() = default;

  // The hash of the version the cache is pinned to; empty until prepared.
  virtual std::string BaseManifestPointer() const = 0;
  // Publishes the version Git produced (writers only).
  virtual Error Commit(const Context& ctx) = 0;
  // The variables Git needs, in no particular order.
  virtual std::vector<EnvVar> Environment() const = 0;
  // Starts preparing the version the pointer names; returns at once.
  virtual void Prepare(const Context& ctx) = 0;
  // Starts preparing the version of hash (the pointer's with an empty
  // hash); returns at once. Only the first call counts.
  virtual void PrepareWithManifest(const Context& ctx, std::string hash) = 0;
  virtual bool ReadOnly() const = 0;
  // The error a lost race to publish is reported as.
  virtual void SetCommitConflictError(Error err) = 0;
  // Blocks until preparation has ended (its error) or ctx ends (ctx's error).
  virtual Error WaitUntilReady(const Context& ctx) = 0;
  // Waits until ready ("wait until ready: %w"), then walks the pinned
  // manifest's artifacts in the repository's `mvcc` directory.
  virtual Error WalkManifest(const Context& ctx, ArtifactVisitor& visitor) = 0;
};

// ctx carrying cache under the registry's ID (0 for none).
Context ContextWithRegisteredCache(const Context& ctx, std::shared_ptr<Cache> cache, CacheID id);
// ctx carrying cache without an ID.
Context ContextWithCache(const Context& ctx, std::shared_ptr<Cache> cache);
// The cache ctx carries, or nullptr (also when a null cache was stored).
std::shared_ptr<Cache> CacheFromContext(const Context& ctx);
// The ID of the cache ctx carries; 0 without one.
CacheID CacheIDFromContext(const Context& ctx);
// ctx without its cache (and ID), so that work started from a request does
// not use the request's version; ctx itself when it carries none.
Context ContextWithoutCache(const Context& ctx);

// The metrics of the caches of one factory:
// "ostrel_mvcc_cache_prepare_duration_seconds" (labels "op", "status") and
// "ostrel_mvcc_commit_total" (label "status").
class cacheMetrics {
 public:
  cacheMetrics();

  void observePrepare(bool read_only, bool ok, double seconds);
  void countCommit(std::string_view status);
  std::vector<::prometheus::MetricFamily> Collect() const;

 private:
  ::prometheus::Family<::prometheus::Histogram> prepareDuration;
  ::prometheus::Family<::prometheus::Counter> commitTotal;
};

class LocalCache final : public Cache, public std::enable_shared_from_this<LocalCache> {
 public:
  // Use CacheFactory::NewCache.
  LocalCache(std::shared_ptr<ObjectStorage> rs, std::string repository_id, std::string runtime_dir,
             std::string storage_path, bool read_only, std::shared_ptr<cacheMetrics> metrics);

  std::string BaseManifestPointer() const override;
  // Nothing for a read-only cache. For a writer: reads the hash Git left in
  // the writer file; when it differs from the base, offers the new files to
  // the store and swaps the pointer. A lost race comes back as the store's
  // conflict error, or, when one was registered, as that error (its code)
  // with the metadata "mvcc_conflict_kind" = "cas_exhausted". Counted in
  // "ostrel_mvcc_commit_total".
  Error Commit(const Context& ctx) override;
  std::vector<EnvVar> Environment() const override;
  void Prepare(const Context& ctx) override { PrepareWithManifest(ctx, ""); }
  void PrepareWithManifest(const Context& ctx, std::string hash) override;
  bool ReadOnly() const override { return readOnly; }
  void SetCommitConflictError(Error err) override;
  Error WaitUntilReady(const Context& ctx) override;
  Error WalkManifest(const Context& ctx, ArtifactVisitor& visitor) override;

  // Ends the cache: stops a preparation from starting, waits for a running
  // one, removes the writer file and releases the write lock. Call it once,
  // after Commit, on every way out; further calls do nothing harmful.
  void Cleanup();
  // The value of "GIT_MVCC_MANIFEST"; empty when unset.
  std::string ManifestHash() const;
  // The value of "GIT_MVCC_MANIFEST_PATH"; empty when unset.
  std::string ManifestPath() const;

 private:
  // The preparation task's work: the write lock (writers), then prepare.
  void prepareTask(const Context& ctx, const std::string& hash);
  Error prepare(const Context& ctx, const std::string& hash);
  Result<Manifest> prepareManifestFile(const Context& ctx, const std::string& hash);
  Error prepareArtifacts(const Context& ctx, const std::vector<std::string>& names);
  Error putNewArtifacts(const Context& ctx, const std::string& new_hash);
  std::string env(std::string_view name) const;
  // The repository's `mvcc` directory.
  std::string mvccDir() const;

  const std::shared_ptr<ObjectStorage> rs;
  const std::string repositoryID;
  const std::string runtimeDir;
  const std::string storagePath;
  const bool readOnly;
  const std::shared_ptr<cacheMetrics> metrics;

  // Closed once preparation has ended (or Cleanup came first).
  Chan<bool> prepareDone;
  std::once_flag prepareOnce;
  // Written by preparation before prepareDone closes.
  Error prepareErr;

  mutable std::mutex mu;  // guards the fields below
  std::map<std::string, std::string> environments;
  ManifestPointer base;
  std::shared_ptr<const Manifest> baseManifest;
  bool committed = false;
  Error commitConflictErr;
  std::function<void()> unlockRepository;
};

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_CACHE_H_
