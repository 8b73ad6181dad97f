/*
 * Keeps a local copy of a repository's manifest and artifacts in step with object storage. A
 * detached thread prepares it: it pins a manifest, fetches what is missing on disk and publishes
 * an environment variable, the hash itself for readers or the path of a temp file for writers.
 * Writers take the repository lock before that and give it back in Cleanup; in between, Commit
 * compares the temp file with the pinned hash, uploads new artifacts and moves the pointer.
 * Commit, WalkManifest and Cleanup first wait on a channel that is closed when preparation ends.
 */
#include "internal/git/mvcc/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/base/task_group.h"
#include "internal/git/mvcc/locks.h"
#include "internal/safe/file_writer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::mvcc {

namespace {

// The cache of a context and its registry ID.
struct registered {
  std::shared_ptr<Cache> cache;
  CacheID id = 0;
};
const ContextKey<registered> kCacheKey{"mvcc.cache"};

// How many artifacts one cache fetches at once.
constexpr int kFetchWorkers = 5;

// Whether path exists; "stat manifest: %w" when that cannot be told.
Result<bool> fileExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing entry counts as absent. Other failures, such as denied access, are errors, so
  // they do not trigger a download.
  if (errno == ENOENT) return false;
  return std::unexpected(Errorf("stat manifest: %w", SyscallError("stat " + path, errno)));
}

// Puts stream's content at path, in one step: written beside it, synced
// and renamed into place.
Error createFileAtomic(const Context& ctx, const std::string& path, Reader& stream) {
  if (Error err = os::MkdirAll(filepath::Dir(path), 0700)) return Errorf("create fanout directory: %w", err);
  Result<std::unique_ptr<safe::FileWriter>> writer = safe::NewFileWriter(path);
  if (!writer) return writer.error();
  // On a failed copy the function returns before Commit, so no partial content is renamed to path.
  // The callers count on that: they take a file that exists for a complete one.
  if (Result<int64_t> n = Copy(**writer, stream); !n) return n.error();
  return (*writer)->Commit(ctx);
}

// The whole file at path, or the failure to open it (first) or to read it.
struct readOutcome {
  std::string data;
  Error open_err;
  Error read_err;
};
readOutcome readWhole(const std::string& path) {
  readOutcome out;
  Result<std::unique_ptr<os::File>> file = os::Open(path);
  if (!file) {
    out.open_err = file.error();
    return out;
  }
  StringWriter data;
  if (Result<int64_t> n = Copy(data, **file); !n) {
    out.read_err = n.error();
    return out;
  }
  out.data = data.str();
  return out;
}

}  // namespace

Context ContextWithRegisteredCache(const Context& ctx, std::shared_ptr<Cache> cache, CacheID id) {
  return WithValue(ctx, kCacheKey, registered{std::move(cache), id});
}

Context ContextWithCache(const Context& ctx, std::shared_ptr<Cache> cache) {
  return ContextWithRegisteredCache(ctx, std::move(cache), 0);
}

std::shared_ptr<Cache> CacheFromContext(const Context& ctx) {
  const registered* r = ctx.Value(kCacheKey);
  return r != nullptr ? r->cache : nullptr;
}

CacheID CacheIDFromContext(const Context& ctx) {
  const registered* r = ctx.Value(kCacheKey);
  // The ID counts only together with a cache, so a context from ContextWithoutCache yields 0.
  return r != nullptr && r->cache ? r->id : 0;
}

Context ContextWithoutCache(const Context& ctx) {
  // Contexts are not changed in place; an empty entry shadows the outer one. Without a cache there
  // is nothing to hide, and ctx comes back as it is.
  if (CacheFromContext(ctx) == nullptr) return ctx;
  return WithValue(ctx, kCacheKey, registered{});
}

cacheMetrics::cacheMetrics()
    : prepareDuration("ostrel_mvcc_cache_prepare_duration_seconds",
                      "Latency of warming a repository's local MVCC cache from durable storage.", {}),
      commitTotal("ostrel_mvcc_commit_total", "Number of MVCC manifest-pointer commit attempts by outcome.", {}) {}

void cacheMetrics::observePrepare(bool read_only, bool ok, double seconds) {
  static const ::prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                1,     2.5,  5,     10,   20,  40,   60};
  // Buckets are upper bounds in seconds and cumulative: a run of 0.03 s counts in the 0.05 bucket
  // and in each larger one.
  prepareDuration.Add({{"op", read_only ? "accessor" : "mutator"}, {"status", ok ? "ok" : "error"}}, kBuckets)
      .Observe(seconds);
}

void cacheMetrics::countCommit(std::string_view status) {
  commitTotal.Add({{"status", std::string(status)}}).Increment();
}

std::vector<::prometheus::MetricFamily> cacheMetrics::Collect() const {
  std::vector<::prometheus::MetricFamily> out = prepareDuration.Collect();
  for (::prometheus::MetricFamily& f : commitTotal.Collect()) out.push_back(std::move(f));
  return out;
}

LocalCache::LocalCache(std::shared_ptr<ObjectStorage> rs, std::string repository_id, std::string runtime_dir,
                       std::string storage_path, bool read_only, std::shared_ptr<cacheMetrics> metrics)
    : rs(std::move(rs)),
      repositoryID(std::move(repository_id)),
      runtimeDir(std::move(runtime_dir)),
      storagePath(std::move(storage_path)),
      readOnly(read_only),
      metrics(std::move(metrics)) {}

std::string LocalCache::mvccDir() const { return filepath::Join(storagePath, repositoryID, "mvcc"); }

std::string LocalCache::env(std::string_view name) const {
  std::lock_guard lock(mu);
  auto it = environments.find(std::string(name));
  return it == environments.end() ? "" : it->second;
}

// Preparation sets this one for readers and the path below for writers; the other stays empty.
std::string LocalCache::ManifestHash() const { return env(kManifestEnv); }
std::string LocalCache::ManifestPath() const { return env(kManifestPathEnv); }

std::string LocalCache::BaseManifestPointer() const {
  std::lock_guard lock(mu);
  return base.Hash;
}

std::vector<EnvVar> LocalCache::Environment() const {
  std::lock_guard lock(mu);
  std::vector<EnvVar> out;
  for (const auto& [name, value] : environments) out.push_back({name, value});
  return out;
}

void LocalCache::SetCommitConflictError(Error err) {
  std::lock_guard lock(mu);
  commitConflictErr = std::move(err);
}

void LocalCache::PrepareWithManifest(const Context& ctx, std::string hash) {
  // The first call decides: a later one with another hash has no effect, and neither has one after
  // Cleanup, which uses the same flag. The thread holds a shared_ptr to the cache, which therefore
  // lives until the task ends.
  std::call_once(prepareOnce, [&] {
    std::thread([self = shared_from_this(), ctx, hash = std::move(hash)] { self->prepareTask(ctx, hash); })
        .detach();
  });
}

void LocalCache::prepareTask(const Context& ctx, const std::string& hash) {
  Error err;
  if (!readOnly) {
    // The lock is taken before the pointer is read, so a writer pins its base under the lock. It
    // stays held when prepare fails; Cleanup releases it.
    Result<std::function<void()>> unlock = LockRepositoryForWrite(ctx, filepath::Join(storagePath, repositoryID));
    if (unlock) {
      std::lock_guard lock(mu);
      unlockRepository = std::move(*unlock);
    } else {
      err = unlock.error();
    }
  }
  if (!err) err = prepare(ctx, hash);
  prepareErr = std::move(err);
  prepareDone.Close();
}

Error LocalCache::WaitUntilReady(const Context& ctx) {
  // A closed channel gives an empty value, not an error, so an error here means that ctx ended
  // first. If nothing starts preparation, this blocks until then.
  if (Result<std::optional<bool>> r = prepareDone.Recv(ctx); !r) return r.error();
  return prepareErr;  // written before prepareDone was closed
}

Error LocalCache::prepare(const Context& ctx, const std::string& hash) {
  // The lambda below gives its many returns one exit, so failed runs are timed too. The wait for
  // the write lock happens earlier and is not included.
  const auto start = std::chrono::steady_clock::now();
  Error err = [&]() -> Error {
    ManifestPointer pinned{.Hash = hash};
    // An empty hash means the current pointer, read from storage. The whole pointer is kept as
    // base, since Commit hands it back to storage as the expected state.
    if (hash.empty()) {
      Result<ManifestPointer> pointer = rs->ReadManifestPointer(ctx, repositoryID);
      if (!pointer) return Errorf("read manifest pointer: %w", pointer.error());
      pinned = std::move(*pointer);
    }

    Result<Manifest> manifest = prepareManifestFile(ctx, pinned.Hash);
    if (!manifest) return Errorf("prepare manifest file: %w", manifest.error());
    auto parsed = std::make_shared<const Manifest>(std::move(*manifest));
    {
      // The base is set before the artifacts are fetched, so it stays known even when a fetch
      // fails.
      std::lock_guard lock(mu);
      base = pinned;
      baseManifest = parsed;
    }

    if (Error err = prepareArtifacts(ctx, parsed->RefPaths())) return Errorf("prepare artifacts: %w", err);

    if (readOnly) {
      std::lock_guard lock(mu);
      environments[std::string(kManifestEnv)] = pinned.Hash;
      return nullptr;
    }

    const std::string dir = filepath::Join(runtimeDir, "mvcc", repositoryID);
    if (Error err = os::MkdirAll(dir, 0755)) return Errorf("make manifest temp dir: %w", err);
    // The temp name gives each cache its own file. It starts out holding the base hash, and Commit
    // sees new work when the content differs from that.
    Result<std::pair<int, std::string>> file = os::CreateTemp(dir, "manifest-*");
    if (!file) return Errorf("create temp manifest file: %w", file.error());
    const auto& [fd, path] = *file;
    Error write_err = FdWriter(fd).Write(pinned.Hash);
    ::close(fd);
    if (write_err) return Errorf("write temp manifest file: %w", write_err);
    std::lock_guard lock(mu);
    environments[std::string(kManifestPathEnv)] = path;
    return nullptr;
  }();
  metrics->observePrepare(readOnly, !err, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return err;
}

Result<Manifest> LocalCache::prepareManifestFile(const Context& ctx, const std::string& hash) {
  Result<std::string> rel = manifestRelPath(hash);
  if (!rel) return std::unexpected(Errorf("manifest path: %w", rel.error()));
  const std::string path = filepath::Join(mvccDir(), *rel);

  Result<bool> exists = fileExist(path);
  if (!exists) return std::unexpected(Errorf("check if file exists: %w", exists.error()));
  // The path is derived from the hash, so a manifest already on disk needs no refresh.
  if (!*exists) {
    Result<std::unique_ptr<ReadCloser>> stream = rs->ReadManifest(ctx, repositoryID, hash);
    if (!stream) return std::unexpected(Errorf("read manifest file: %w", stream.error()));
    Error err = createFileAtomic(ctx, path, **stream);
    if (err) err = Errorf("write manifest: %w", err);
    // Joined so that the stream is closed even after a failed write and neither error is lost.
    if (Error joined = Join(err, (*stream)->Close())) return std::unexpected(joined);
  }

  readOutcome local = readWhole(path);
  if (local.open_err) return std::unexpected(Errorf("opening manifest %s: %w", path, local.open_err));
  if (local.read_err) return std::unexpected(Errorf("reading manifest: %w", local.read_err));
  return ParseManifest(local.data);
}

Error LocalCache::prepareArtifacts(const Context& ctx, const std::vector<std::string>& names) {
  TaskGroup group(ctx);
  const Context& gctx = group.context();
  // With capacity 0 a name is handed over only when a worker takes it. One sender and five workers
  // run, using names, gctx and dir by reference, so those must live until group.Wait() returns.
  auto queue = std::make_shared<Chan<std::string>>(0);

  group.Go([&names, &gctx, queue]() -> Error {
    // Closes the queue on each way out, including a failed Send. Workers end on the closed queue;
    // without it they would wait for names that do not come.
    struct Closer {
      Chan<std::string>& q;
      ~Closer() { q.Close(); }
    } closer{*queue};
    for (const std::string& name : names) {
      if (Error err = queue->Send(gctx, name)) return err;
    }
    return nullptr;
  });

  const std::string dir = mvccDir();
  for (int i = 0; i < kFetchWorkers; i++) {
    group.Go([this, &gctx, queue, &dir]() -> Error {
      for (;;) {
        Result<std::optional<std::string>> name = queue->Recv(gctx);
        if (!name) return name.error();
        if (!*name) return nullptr;
        if (Error err = gctx.Err()) return err;
        const std::string path = filepath::Join(dir, **name);
        Result<bool> exists = fileExist(path);
        if (!exists) return Errorf("check if file %s exist: %w", path, exists.error());
        if (*exists) continue;
        Error err = rs->ReadArtifact(gctx, repositoryID, **name, [path](const Context& ctx, Reader& stream) {
          return createFileAtomic(ctx, path, stream);
        });
        if (err) return Errorf("read artifact %q: %w", **name, err);
      }
    });
  }
  return group.Wait();
}

Error LocalCache::Commit(const Context& ctx) {
  if (readOnly) return nullptr;

  bool conflict = false;
  Error err = [&]() -> Error {
    // Waits without ctx, so a cancelled request does not cut the wait short; the storage calls
    // below still use ctx.
    if (Error err = WaitUntilReady(Context())) return err;
    const std::string manifest_path = ManifestPath();
    if (manifest_path.empty()) return NewError("empty GIT_MVCC_MANIFEST_PATH");
    ManifestPointer pinned;
    {
      std::lock_guard lock(mu);
      if (committed) return NewError("mvcc: commit called more than once");
      // Set before any upload, so a failed attempt also uses up the single try.
      committed = true;
      pinned = base;
    }

    Result<std::string> new_hash = os::ReadFile(manifest_path);
    if (!new_hash) return Errorf("read from manifest path: %w", new_hash.error());
    // Drops one final newline, which would otherwise make an unchanged hash look new.
    if (!new_hash->empty() && new_hash->back() == '\n') new_hash->pop_back();
    if (*new_hash == pinned.Hash) return nullptr;

    // Uploads go before the pointer moves, so that the pointer does not name artifacts storage has
    // yet to receive.
    if (Error err = putNewArtifacts(ctx, *new_hash)) return Errorf("put new artifacts: %w", err);

    Error err = rs->Commit(ctx, repositoryID, pinned, *new_hash);
    if (!err || !Is(err, ErrManifestPointerConflict)) return err;
    conflict = true;
    Error registered;
    {
      std::lock_guard lock(mu);
      registered = commitConflictErr;
    }
    // With a registered error the caller gets that one wrapped, and the storage error survives
    // only as text; without one the conflict passes through as it is.
    if (!registered) return err;
    return structerr::New("%w: %s", registered, err.Message()).WithMetadata("mvcc_conflict_kind", "cas_exhausted");
  }();
  // A conflict also sets err, so it is tested first. An unchanged hash counts as "ok".
  metrics->countCommit(conflict ? "conflict" : err ? "error" : "ok");
  return err;
}

Error LocalCache::putNewArtifacts(const Context& ctx, const std::string& new_hash) {
  Result<std::string> rel = manifestRelPath(new_hash);
  if (!rel) return Errorf("manifest path: %w", rel.error());
  const std::string dir = mvccDir();
  readOutcome read = readWhole(filepath::Join(dir, *rel));
  if (read.open_err) return Errorf("opening manifest: %w", read.open_err);
  if (read.read_err) return Errorf("reading manifest: %w", read.read_err);
  Result<Manifest> manifest = ParseManifest(read.data);
  if (!manifest) return Errorf("parse new manifest: %w", manifest.error());

  std::set<std::string_view> known;
  {
    std::lock_guard lock(mu);
    // The views point into baseManifest's strings. They stay valid after the lock is released
    // because Commit has waited for preparation, the step that sets the manifest.
    if (baseManifest) known.insert(baseManifest->Paths.begin(), baseManifest->Paths.end());
  }
  // The manifest itself comes first and is not checked against the base. With base paths a, b and
  // new paths b, c, the uploads are the manifest and c.
  std::vector<std::string> uploads{*rel};
  for (const std::string& path : manifest->Paths) {
    if (!known.contains(path)) uploads.push_back(path);
  }

  for (const std::string& entry : uploads) {
    Result<std::unique_ptr<os::File>> file = os::Open(filepath::Join(dir, entry));
    if (!file) return Errorf("read artifact before uploading: %w", file.error());
    if (Error err = rs->PutArtifact(ctx, repositoryID, entry, **file)) return Errorf("upload artifact %s: %w", entry, err);
    (void)(*file)->Close();
  }
  return nullptr;
}

Error LocalCache::WalkManifest(const Context& ctx, ArtifactVisitor& visitor) {
  if (Error err = WaitUntilReady(ctx)) return Errorf("wait until ready: %w", err);
  std::shared_ptr<const Manifest> manifest;
  {
    std::lock_guard lock(mu);
    // Copying the pointer keeps the manifest alive and lets the walk run without holding mu.
    manifest = baseManifest;
  }
  if (!manifest) return nullptr;  // cleaned up before any preparation
  return manifest->walk(ctx, mvccDir(), visitor);
}

void LocalCache::Cleanup() {
  // If preparation never started, this closes the channel so that the wait below returns at once,
  // and it bars a later start. Otherwise it does nothing, and the wait lets the running task
  // finish before its file and lock are taken away.
  std::call_once(prepareOnce, [&] { prepareDone.Close(); });
  (void)WaitUntilReady(Context());
  const std::string manifest_path = ManifestPath();
  if (!manifest_path.empty()) ::unlink(manifest_path.c_str());
  std::function<void()> unlock;
  {
    std::lock_guard lock(mu);
    unlock = unlockRepository;
  }
  if (unlock) unlock();
}

}  // namespace ostrel::mvcc
