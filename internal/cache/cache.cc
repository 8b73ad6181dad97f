/*
 * Caches reply streams on disk under a path hashed from the request and the repository's current
 * generation, a random ID kept in the file "latest" of its state directory. StartLease removes
 * that file and leaves a pending file, and KeyPath refuses to make keys while a recent one exists;
 * EndLease writes a new generation and then removes the pending file, so entries stored before are
 * no longer found. GetStream and PutStream both go through KeyPath. Nothing deletes outdated
 * entries directly: background walkers remove them by age, and StartWalkers can first move the
 * whole object folder away.
 */
#include "internal/cache/cache.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/featureflag/featureflag.h"
#include "internal/grpc/rpc/server.h"
#include "internal/helper/counting_writer.h"
#include "internal/helper/text/text.h"
#include "internal/safe/file_writer.h"
#include "internal/version/version.h"

namespace ostrel::cache {

namespace {

// Files this old or older are removed by the walkers; leases this old are
// no longer open.
constexpr auto kStaleAge = std::chrono::hours(1);
// A file can outlive the stale age by about one period: one that is 59 minutes old at one walk is
// removed by the next, at about 69 minutes.
const Duration kWalkPeriod = 10 * kMinute;
const Duration kWalkerBackoff = 60 * kSecond;

// The errno is kept in the error so that callers can tell a missing file with os::IsNotExist. Most
// of them accept that case, since leases, lookups and walkers may remove the same file at the same
// time.
Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SyscallError("remove " + path, errno);
  return Error();
}

// The modification time of path (not following a link).
Result<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SyscallError("lstat " + path, errno));
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Does not follow links, so a link to a directory counts as a plain file: the walker ages the link
// itself and never descends through it.
Result<bool> isDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SyscallError("lstat " + path, errno));
  return S_ISDIR(st.st_mode);
}

::prometheus::Counter& counter(::prometheus::Family<::prometheus::Counter>& family) { return family.Add({}); }

std::unique_ptr<::prometheus::Family<::prometheus::Counter>> counterFamily(const std::string& name,
                                                                          const std::string& help) {
  return std::make_unique<::prometheus::Family<::prometheus::Counter>>(name, help, ::prometheus::Labels{});
}

// The lower-case hexadecimal SHA-256 of the fields, each fed as "%08x%s" of
// its length and bytes.
std::string compositeKey(const std::vector<std::string>& fields) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (const std::string& field : fields) {
    // The length prefix keeps field borders apart. "ab", "c" is fed as 00000002ab00000001c and
    // "a", "bc" as 00000001a00000002bc; without it both would hash as "abc".
    const std::string framed = Sprintf("%08x", field.size()) + field;
    EVP_DigestUpdate(md.get(), framed.data(), framed.size());
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  std::string hex;
  // 32 bytes give 64 characters, which KeyPath splits into 2 and 62.
  for (unsigned char b : digest) hex += Sprintf("%02x", b);
  return hex;
}

// Counts every byte read from the cache file into fetched.
class instrumentedReadCloser final : public ReadCloser {
 public:
  // Owns the file but merely refers to the counter, which lives in the cache's metric family, so
  // the cache must outlive the reader.
  instrumentedReadCloser(std::unique_ptr<os::File> file, ::prometheus::Counter& fetched)
      : file_(std::move(file)), fetched_(fetched) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = file_->Read(buf);
    // Counted per successful read, so a caller that stops early adds just the bytes it took.
    if (n) fetched_.Increment(static_cast<double>(*n));
    return n;
  }
  Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<os::File> file_;
  ::prometheus::Counter& fetched_;
};

}  // namespace

// With this set, StartWalkers leaves the existing object folder in place, and its entries stay
// usable.
Option WithDisabledMoveAndClear() {
  return [](Options& o) { o.disableMoveAndClear = true; };
}
// With this set, StartWalkers starts no periodic cleanup; it still moves the object folder away
// unless that is disabled as well.
Option WithDisabledWalker() {
  return [](Options& o) { o.disableWalker = true; };
}

// The lease StartLease hands out.
class lease final : public LeaseEnder {  // NOLINT: the name its users know.
 public:
  // Shares ownership of the cache, so a lease may be ended after its other owners have let go.
  lease(std::string pending_path, Repository repo, std::shared_ptr<const DiskCache> cache)
      : pendingPath(std::move(pending_path)), repo(std::move(repo)), cache_(std::move(cache)) {}

  // Writes the new generation while the lease is still open, so no key can
  // be made without the lease and without the new generation. When that
  // fails the pending file stays: it stops blocking the cache after an hour,
  // and as "latest" is gone by then, the next lookup starts a generation.
  Error EndLease(const Context& ctx) override {
    if (Result<std::string> id = cache_->updateLatest(ctx, repo); !id) return id.error();
    if (Error err = RemoveFile(pendingPath)) {
      // A lease held for more than an hour may have lost its file to a walker or to a lookup. The
      // caller then gets ErrMissingLeaseFile, although the new generation has already been
      // written.
      if (os::IsNotExist(err)) return cache_->countErr(ErrMissingLeaseFile);
      return err;
    }
    return Error();
  }

 private:
  const std::string pendingPath;
  const Repository repo;
  const std::shared_ptr<const DiskCache> cache_;
};

DiskCache::DiskCache(std::vector<config::Storage> storages, std::shared_ptr<const storages::Locator> locator,
                     log::Logger logger, Options options)
    : storages_(std::move(storages)),
      locator_(std::move(locator)),
      logger_(std::move(logger)),
      cacheConfig_(options),
      requestTotals_(counterFamily("ostrel_diskcache_requests_total", "Total number of disk cache requests")),
      missTotals_(counterFamily("ostrel_diskcache_miss_total", "Total number of disk cache misses")),
      bytesStoredtotals_(
          counterFamily("ostrel_diskcache_bytes_stored_total", "Total number of disk cache bytes stored")),
      bytesFetchedtotals_(
          counterFamily("ostrel_diskcache_bytes_fetched_total", "Total number of disk cache bytes fetched")),
      bytesLoserTotals_(counterFamily("ostrel_diskcache_bytes_loser_total",
                                      "Total number of disk cache bytes from losing writes")),
      errTotal_(counterFamily("ostrel_diskcache_errors_total", "Total number of errors encountered by disk cache")),
      walkerCheckTotal_(counterFamily("ostrel_diskcache_walker_check_total",
                                      "Total number of events during diskcache filesystem walks")),
      walkerRemovalTotal_(counterFamily("ostrel_diskcache_walker_removal_total",
                                        "Total number of events during diskcache filesystem walks")),
      walkerErrorTotal_(counterFamily("ostrel_diskcache_walker_error_total",
                                      "Total number of errors during diskcache filesystem walks")),
      walkerEmptyDirTotal_(counterFamily("ostrel_diskcache_walker_empty_dir_total",
                                         "Total number of empty directories encountered")),
      walkerEmptyDirRemovalTotal_(counterFamily("ostrel_diskcache_walker_empty_dir_removal_total",
                                                "Total number of empty directories removed")) {
  // Derived from the background context, not from a caller's, so the walkers run until StopWalkers
  // cancels it.
  std::tie(walkersDone_, closeWalkersDone_) = WithCancel(Context::Background());
}

// The walker loops hold a bare pointer to the cache, so they have to be stopped before its members
// go.
DiskCache::~DiskCache() { StopWalkers(); }

// Must create the cache in a shared_ptr, because StartLease calls shared_from_this. No walker runs
// until StartWalkers is called.
std::shared_ptr<DiskCache> New(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                               log::Logger logger, std::vector<Option> opts) {
  Options options;
  for (const Option& opt : opts) opt(options);
  return std::make_shared<DiskCache>(cfg.storage, std::move(locator), std::move(logger), options);
}

std::vector<::prometheus::MetricFamily> DiskCache::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  for (const auto* family : {&requestTotals_, &missTotals_, &bytesStoredtotals_, &bytesFetchedtotals_,
                             &bytesLoserTotals_, &errTotal_, &walkerCheckTotal_, &walkerRemovalTotal_,
                             &walkerErrorTotal_, &walkerEmptyDirTotal_, &walkerEmptyDirRemovalTotal_}) {
    for (auto& f : (*family)->Collect()) out.push_back(std::move(f));
  }
  return out;
}

// Hands the error back so that it can wrap a return value. Errors other than these two pass
// through uncounted.
Error DiskCache::countErr(const Error& err) const {
  if (Is(err, ErrMissingLeaseFile)) errTotal_->Add({{"error", "ErrMissingLeaseFile"}}).Increment();
  if (Is(err, ErrPendingExists)) errTotal_->Add({{"error", "ErrPendingExists"}}).Increment();
  return err;
}

template <typename T>
Result<T> DiskCache::inFreshDir(const std::string& dir, const std::function<Result<T>()>& make) const {
  // A walker removes directories it finds empty, also one made a moment
  // ago for this call: then the directory is made again, once.
  for (int attempt = 0;; ++attempt) {
    if (Error err = os::MkdirAll(dir, 0700)) return std::unexpected(err);
    // Lets a test remove the directory at the critical moment, between its making and its use.
    if (testHookDirMade) testHookDirMade(dir);
    Result<T> made = make();
    // Returns on success, after the second attempt, or on an error other than "not found", which a
    // vanished directory would not explain.
    if (made || attempt == 1 || !os::IsNotExist(made.error())) return made;
    struct stat st {};
    // The directory is still there, so something else is missing and making it again would not
    // help.
    if (::stat(dir.c_str(), &st) == 0) return made;
  }
}

// Maps a repository to its directory below the storage's state directory, which holds "latest" and
// "pending". The storage root is looked up just to check the storage and validate the relative
// path; it is not part of the result.
Result<std::string> DiskCache::getRepoStatePath(const Context& ctx, const Repository& repo) const {
  const std::string shown = repo.ShortDebugString();
  Result<std::string> root = locator_->GetStorageByName(ctx, repo.storage_name());
  if (!root) return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: storage not found for %v", shown)));
  Result<std::string> state_dir = locator_->StateDir(repo.storage_name());
  if (!state_dir) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: state dir not found for %v", shown)));
  }
  // An empty path would otherwise join to the state directory itself, which all repositories of
  // the storage share.
  if (repo.relative_path().empty()) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: relative path missing from %+v", shown)));
  }
  if (Result<std::string> valid = storages::ValidateRelativePath(filepath::Clean(*root), repo.relative_path());
      !valid) {
    return std::unexpected(RepoStatePathError(Sprintf("getRepoStatePath: %s", valid.error().Message()), valid.error()));
  }
  return filepath::Join(*state_dir, repo.relative_path());
}

// Starts a new generation by replacing "latest" with a fresh random ID, and returns that ID.
// Entries keyed with the previous ID stay on disk but are not looked up again. Called when a lease
// ends and when a lookup finds no "latest".
Result<std::string> DiskCache::updateLatest(const Context& ctx, const Repository& repo) const {
  Result<std::string> state_dir = getRepoStatePath(ctx, repo);
  if (!state_dir) return state_dir;

  Result<std::unique_ptr<safe::FileWriter>> writer = inFreshDir<std::unique_ptr<safe::FileWriter>>(
      *state_dir, [&] { return safe::NewFileWriter(filepath::Join(*state_dir, "latest")); });
  if (!writer) return std::unexpected(writer.error());
  Result<std::string> id = text::RandomUUID();
  if (!id) return std::unexpected(id.error());
  // An empty ID must not become a generation, since it would not tell one state from the next.
  if (id->empty()) return std::unexpected(ErrInvalidUUID);
  Error err = (*writer)->Write(*id);
  if (!err) err = (*writer)->Commit(ctx);
  if (err) {
    // A failed commit has removed the new version already; otherwise drop it.
    (void)(*writer)->Close();
    return std::unexpected(err);
  }

  logger_.WithField("diskcache", *id).InfoContext(ctx, "diskcache state change");
  return id;
}

// Invalidates before the change begins: first "latest" goes, then the pending file appears. A
// lookup between the two steps may start a generation of its own, but EndLease replaces it, so
// keys made from it do not survive the change.
Result<std::unique_ptr<LeaseEnder>> DiskCache::StartLease(const Context& ctx, const storages::Repository& repo) {
  Repository msg = storages::ToMessage(repo);
  Result<std::string> state_dir = getRepoStatePath(ctx, msg);
  if (!state_dir) return std::unexpected(state_dir.error());

  // No "latest" is normal: nothing was cached yet, or another lease or a walker has removed it.
  if (Error err = RemoveFile(filepath::Join(*state_dir, "latest")); err && !os::IsNotExist(err)) {
    return std::unexpected(err);
  }

  // Each lease gets a file with a unique name, so several can be open on one repository. Lookups
  // are refused until the last of them has ended or gone stale.
  const std::string pending_dir = filepath::Join(*state_dir, "pending");
  Result<std::pair<int, std::string>> pending =
      inFreshDir<std::pair<int, std::string>>(pending_dir, [&] { return os::CreateTemp(pending_dir, ""); });
  // "latest" is already gone at this point, so a failure costs the repository its cached entries
  // but leaves no old generation in use.
  if (!pending) return std::unexpected(Errorf("creating pending lease failed: %w", pending.error()));
  // The file's existence and modification time are all that counts; nothing is written to it, so
  // the descriptor is not kept.
  if (::close(pending->first) != 0) return std::unexpected(SyscallError("close " + pending->second, errno));

  return std::make_unique<lease>(pending->second, std::move(msg), shared_from_this());
}

// Works in three steps: refuse while a lease is open, read or start the generation, then hash
// everything the reply depends on. It can therefore write to disk even when called for a lookup.
Result<std::string> DiskCache::KeyPath(const Context& ctx, const Repository& repo,
                                       const google::protobuf::Message& req) {
  Result<std::string> state_dir = getRepoStatePath(ctx, repo);
  if (!state_dir) return state_dir;

  // Open leases: any pending file younger than an hour; older ones are
  // left by calls that never ended them and are removed.
  const std::string pending_dir = filepath::Join(*state_dir, "pending");
  Result<std::vector<std::string>> leases = os::ReadDirNames(pending_dir);
  // A missing directory means that no lease is open, and the loop below then runs over an empty
  // list.
  if (!leases && !os::IsNotExist(leases.error())) return std::unexpected(leases.error());
  bool pending = false;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : leases.value_or(std::vector<std::string>{})) {
    const std::string path = filepath::Join(pending_dir, name);
    Result<std::chrono::system_clock::time_point> mtime = modTime(path);
    if (!mtime) {
      // The lease was ended between the listing and this call, so it no longer blocks.
      if (os::IsNotExist(mtime.error())) continue;
      return std::unexpected(Errorf("statting lease: %w", mtime.error()));
    }
    // Strictly older: a lease aged exactly one hour still blocks here, whereas the walker would
    // remove it at that age.
    if (now - *mtime > kStaleAge) {
      if (Error err = RemoveFile(path); err && !os::IsNotExist(err)) return std::unexpected(err);
      continue;
    }
    // The loop goes on after an open lease is found, so that stale files behind it are removed
    // too.
    pending = true;
  }
  if (pending) return std::unexpected(countErr(ErrPendingExists));

  Result<std::string> generation = os::ReadFile(filepath::Join(*state_dir, "latest"));
  // With no lease open, a missing "latest" means a first use, a removal by a walker or a lease
  // that was never ended properly. A new generation is started and used for this key.
  if (!generation) {
    if (!os::IsNotExist(generation.error())) return generation;
    generation = updateLatest(ctx, repo);
    if (!generation) return generation;
  }

  const std::string method = rpc::MethodFromContext(ctx);
  // The method is part of the key, so a context without one cannot be used for caching.
  if (method.empty()) return std::unexpected(ErrCtxMethodMissing);
  std::string encoded;
  if (!req.SerializeToString(&encoded)) return std::unexpected(Errorf("encoding %s", req.GetTypeName()));
  std::vector<std::string> flags;
  for (const auto& [flag, enabled] : featureflag::FromContext(ctx)) flags.push_back(flag.FormatWithValue(enabled));
  // Sorted so that the same flags give the same key whatever order the context lists them in.
  std::sort(flags.begin(), flags.end());
  std::string joined;
  for (const std::string& flag : flags) joined += (joined.empty() ? "" : " ") + flag;
  // A change in any one of these gives another path, so another server version, RPC, repository
  // generation, request or flag setting never shares an entry.
  const std::string key = compositeKey({version::GetVersionString(), method, *generation, encoded, joined});

  Result<std::string> cache_dir = locator_->CacheDir(repo.storage_name());
  if (!cache_dir) return std::unexpected(Errorf("cache dir not found for %v", repo.ShortDebugString()));
  // The first two hex digits name a subdirectory, which spreads the entries over up to 256 of
  // them: a key starting "ab12" is stored as "ab/12...".
  return filepath::Join(*cache_dir, key.substr(0, 2), key.substr(2));
}

// Every failure counts as a miss, including a lookup refused because of an open lease. A missing
// file becomes ErrReqNotFound, so callers can tell "not cached" from a real error.
Result<std::unique_ptr<ReadCloser>> DiskCache::GetStream(const Context& ctx, const Repository& repo,
                                                        const google::protobuf::Message& req) {
  counter(*requestTotals_).Increment();
  auto miss = [&](Error err) -> Result<std::unique_ptr<ReadCloser>> {
    counter(*missTotals_).Increment();
    return std::unexpected(std::move(err));
  };
  Result<std::string> path = KeyPath(ctx, repo, req);
  if (!path) return miss(os::IsNotExist(path.error()) ? ErrReqNotFound : path.error());
  logger_.WithField("stream_path", *path).InfoContext(ctx, "getting stream");
  Result<std::unique_ptr<os::File>> file = os::Open(*path);
  if (!file) return miss(os::IsNotExist(file.error()) ? ErrReqNotFound : file.error());
  // An open file stays readable after it is unlinked or replaced, so a walker or a later store
  // does not cut this stream short.
  return std::make_unique<instrumentedReadCloser>(std::move(*file), counter(*bytesFetchedtotals_));
}

// Writes the stream through a file writer and makes it visible at its path by the commit at the
// end. The key is made first, so nothing is read from the source while a lease is open.
Error DiskCache::PutStream(const Context& ctx, const Repository& repo, const google::protobuf::Message& req,
                           Reader& src) {
  Result<std::string> path = KeyPath(ctx, repo, req);
  if (!path) return path.error();
  logger_.WithField("stream_path", *path).InfoContext(ctx, "putting stream");

  {
    // Counts the stores now running for each path; the entry is dropped when the last one ends.
    std::lock_guard lock(activeMu_);
    ++activeFiles_[*path];
  }
  int64_t copied = 0;
  // Another store of the same path still running when this one ends will
  // replace this one's file: its bytes count as lost.
  struct untrack {
    DiskCache& cache;
    const std::string& path;
    // A reference, because the number is known only after the copy, while the destructor runs at
    // whichever return is taken.
    const int64_t& copied;
    ~untrack() {
      std::lock_guard lock(cache.activeMu_);
      // With two stores of one path, the first to end lowers the count from 2 to 1 and its bytes
      // are counted as lost; the second reaches 0 and erases the entry.
      if (--cache.activeFiles_[path] == 0) {
        cache.activeFiles_.erase(path);
      } else {
        counter(*cache.bytesLoserTotals_).Increment(static_cast<double>(copied));
      }
    }
  } untracked{*this, *path, copied};

  Result<std::unique_ptr<safe::FileWriter>> writer = inFreshDir<std::unique_ptr<safe::FileWriter>>(
      filepath::Dir(*path), [&] { return safe::NewFileWriter(*path); });
  if (!writer) return writer.error();
  helper::CountingWriter counted(**writer);
  Result<int64_t> n = Copy(counted, src);
  // Taken from the counting writer before the result is checked, so that a copy that failed
  // halfway still reports the bytes it wrote.
  copied = counted.N;
  if (!n) {
    (void)(*writer)->Close();
    return n.error();
  }
  // Counted before the commit, so bytes whose commit then fails are included.
  counter(*bytesStoredtotals_).Increment(static_cast<double>(*n));
  if (Error err = (*writer)->Commit(ctx)) {
    errTotal_->Add({{"error", "ErrSafefileCommit"}}).Increment();
    return err;
  }
  return Error();
}

// Empties a storage's object folder without making the caller wait for the deletion: a rename
// takes the folder out of use, and a background task deletes it. The temp directory must be on the
// same filesystem as the cache directory, or the rename fails and the error is returned.
Error DiskCache::moveAndClear(const config::Storage& storage) {
  logger_.WithField("storage", storage.name).Info("clearing disk cache object folder");
  Result<std::string> tmp = locator_->TempDir(storage.name);
  if (!tmp) return Errorf("temp dir: %w", tmp.error());
  if (Error err = os::MkdirAll(*tmp, 0700)) return err;
  Result<std::string> moved_dir = os::MkdirTemp(*tmp, "diskcache");
  if (!moved_dir) return moved_dir.error();
  logger_.WithField("cache_directory", *moved_dir).Info("moving disk cache object folder");

  // Whatever happens, what was moved goes in the background.
  struct clearInBackground {
    const log::Logger& logger;
    std::string dir;
    ~clearInBackground() {
      // Logger and directory name are copied into the task, since this guard is gone by the time
      // it runs. The task does not touch the cache object, which may be destroyed first.
      dontpanic::Go(logger, [logger = logger, dir = dir] {
        const auto start = std::chrono::steady_clock::now();
        if (Error err = os::RemoveAll(dir)) {
          logger.WithError(err).Error("unable to remove disk cache objects");
          return;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        logger.WithField("clear_duration_ms", static_cast<int64_t>(ms)).Info("cleared all cache object files");
      });
    }
  } clear{logger_, *moved_dir};

  Result<std::string> cache_dir = locator_->CacheDir(storage.name);
  if (!cache_dir) return Errorf("cache dir: %w", cache_dir.error());
  // The folder goes to a new name inside the temp directory just made, so deleting that directory
  // removes both.
  const std::string target = filepath::Join(*moved_dir, "moved");
  if (::rename(cache_dir->c_str(), target.c_str()) != 0) {
    const int e = errno;
    // No object folder is the normal case for a storage that has not cached anything. The empty
    // temp directory is still deleted.
    if (e != ENOENT) return SyscallError("rename " + *cache_dir + " " + target, e);
    logger_.Info("disk cache object folder doesn't exist, no need to remove");
  }
  return Error();
}

Error DiskCache::StartWalkers() {
  // One entry per root; the last storage of a shared root stands for it.
  std::map<std::string, config::Storage> roots;
  // Storages with the same path are handled once; otherwise the shared folder would be moved twice
  // and have two sets of walkers.
  for (const config::Storage& storage : storages_) roots[storage.path] = storage;
  for (const auto& [root, storage] : roots) {
    Result<std::string> cache_dir = locator_->CacheDir(storage.name);
    if (!cache_dir) return Errorf("cache dir: %w", cache_dir.error());
    Result<std::string> state_dir = locator_->StateDir(storage.name);
    if (!state_dir) return Errorf("state dir: %w", state_dir.error());
    if (!cacheConfig_.disableMoveAndClear) {
      // Done before the walkers start, so they do not walk a folder that is being moved. An error
      // ends the start-up here, while walkers of roots handled earlier keep running until
      // StopWalkers.
      if (Error err = moveAndClear(storage)) return err;
    }
    if (cacheConfig_.disableWalker) continue;
    startCleanWalker(*cache_dir);
    // In the state directory the walker removes pending files, and also any "latest" that is an
    // hour old. A repository without changes thus starts a new generation from time to time, and
    // its older entries are no longer found.
    startCleanWalker(*state_dir);
  }
  return Error();
}

// Cancels the context first, which wakes loops waiting for their next tick; a walk in progress is
// not interrupted by it. The list is swapped out so that Cancel runs without the lock, and a
// second call, such as the destructor's, finds it empty.
void DiskCache::StopWalkers() {
  closeWalkersDone_();
  std::vector<std::unique_ptr<dontpanic::Forever>> loops;
  {
    std::lock_guard lock(walkersMu_);
    loops.swap(walkerLoops_);
  }
  for (auto& loop : loops) loop->Cancel();
}

void DiskCache::startCleanWalker(const std::string& dir) {
  logger_.WithField("path", dir).WithField("disk_cache_path", dir).Info("Starting file walker");
  auto loop = dontpanic::NewForever(logger_.WithField("path", dir), kWalkerBackoff);
  // Taken before the pointer is moved into the list; the object itself stays where it is, so the
  // reference remains valid.
  dontpanic::Forever& started = *loop;
  {
    std::lock_guard lock(walkersMu_);
    walkerLoops_.push_back(std::move(loop));
  }
  // Walks at once, then at each tick; a walk longer than the period is
  // followed by the next at once, missed ticks are not made up.
  started.Go([this, dir] {
    // With a start at minute 0, a 3-minute walk is followed by the next at minute 10. A 25-minute
    // walk is followed by one at minute 25, and the one after that is due at minute 35.
    auto next = Clock::now();
    while (!walkersDone_.Done()) {
      // A failed walk is logged and does not end the loop; the next tick tries again from the top.
      if (Error err = CleanWalk(dir)) logger_.WithError(err).Error("disk cache cleanup failed");
      next += kWalkPeriod.ToChrono();
      const auto now = Clock::now();
      if (next < now) next = now;
      if (walkersDone_.WaitUntil(next)) return;
    }
  });
}

void DiskCache::logWalkErr(const Error& err, const std::string& path, const std::string& msg) {
  counter(*walkerErrorTotal_).Increment();
  logger_.WithField("path", path).WithError(err).Warn(msg);
}

// Walks depth first and removes each directory once it is empty, so a parent emptied by its
// children goes in the same walk. That includes the starting directory itself, which inFreshDir
// makes again when needed. An error in a subdirectory ends the whole walk.
Error DiskCache::CleanWalk(const std::string& dir) {
  struct pause {
    // Runs on each return, so every directory visited costs a pause of 100 microseconds, which
    // spreads out the disk load of a large tree.
    ~pause() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }
  } paused;
  counter(*walkerCheckTotal_).Increment();

  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names) {
    if (os::IsNotExist(names.error())) return Error();
    logWalkErr(names.error(), dir, "unable to stat directory");
    return names.error();
  }
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const std::string path = filepath::Join(dir, name);
    Result<bool> directory = isDir(path);
    // An error from isDir is not handled here: modTime makes the same call on the path just below
    // and sorts "gone" from real failures.
    if (directory && *directory) {
      if (Error err = CleanWalk(path)) return err;
      continue;
    }
    Result<std::chrono::system_clock::time_point> mtime = modTime(path);
    if (!mtime) {
      if (os::IsNotExist(mtime.error())) continue;
      return Errorf("statting cached file: %w", mtime.error());
    }
    // Together with the count at the top, the total covers directories as well as files.
    counter(*walkerCheckTotal_).Increment();
    // A file aged exactly one hour is removed; a younger one is kept, and keeps its directory too.
    if (now - *mtime < kStaleAge) continue;
    if (Error err = RemoveFile(path)) {
      if (os::IsNotExist(err)) continue;
      logWalkErr(err, path, "unable to remove file");
      return err;
    }
    counter(*walkerRemovalTotal_).Increment();
  }

  // Listed again because the loop may have removed entries and running calls may have added some.
  names = os::ReadDirNames(dir);
  if (!names) {
    if (os::IsNotExist(names.error())) return Error();
    logWalkErr(names.error(), dir, "unable to stat directory after walk");
    return names.error();
  }
  if (!names->empty()) return Error();
  counter(*walkerEmptyDirTotal_).Increment();
  if (testHookBeforeEmptyDirRemoval) testHookBeforeEmptyDirRemoval(dir);
  // rmdir refuses a directory that has entries, so a file created since the listing is never lost.
  if (::rmdir(dir.c_str()) != 0) {
    const int e = errno;
    // Gone already, or filled by a call since it was listed: both fine.
    if (e == ENOENT || e == ENOTEMPTY || e == EEXIST) return Error();
    Error err = SyscallError("remove " + dir, e);
    logWalkErr(err, dir, "unable to remove empty directory");
    return err;
  }
  counter(*walkerEmptyDirRemovalTotal_).Increment();
  // Removed directories count in the general removal total too, next to the files.
  counter(*walkerRemovalTotal_).Increment();
  return Error();
}

}  // namespace ostrel::cache
