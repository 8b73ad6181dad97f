// The disk cache of responses: complete RPC responses kept in files on the
// storages, valid while their repository has not changed.
//
// Each repository has a state directory ("+ostrel/state/<relative path>"
// in its storage) with the file "latest", the generation identifier that
// keys every cached response of the repository, and the directory
// "pending" with one empty file per open lease. StartLease removes "latest"
// (no key can be made from the old generation any more) and creates a
// pending file; while a pending file younger than one hour exists, the
// cache serves and stores nothing for the repository. EndLease writes a
// new generation into "latest" and then removes its pending file.
//
// A response lies in "+ostrel/cache/<2 hex digits>/<62 hex digits>", the
// SHA-256 key of the server's version, the RPC's method, the generation, the
// request and the request's feature flags. Files are written beside their
// target and renamed over it, so a reader opens a complete file or none.
// Walkers remove every cache and state file an hour old or older, and
// directories left empty; each start moves the previous run's cache aside
// and deletes it in the background.
//
// Thread safety: every operation may be called from any number of threads;
// the file system is the only state shared between calls, apart from the
// counters and the count of writers per cache file.
#ifndef OSTREL_INTERNAL_CACHE_CACHE_H_
#define OSTREL_INTERNAL_CACHE_CACHE_H_

#include <google/protobuf/message.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dontpanic/dontpanic.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::cache {

inline const Error ErrReqNotFound = NewError("request digest not found within repo namespace");
inline const Error ErrMissingLeaseFile = NewError("lease file unexpectedly missing");
inline const Error ErrInvalidUUID = NewError("unable to generate valid UUID");
inline const Error ErrCtxMethodMissing = NewError("context does not contain gRPC method name");
inline const Error ErrPendingExists =
    NewError("one or more cache generations are pending transition for the current repository");

// The repository's state directory cannot be found: its storage or the
// storage's state directory is not configured, or its relative path is
// missing or leaves the storage. The cache keeps nothing for such a
// repository, so it has nothing to invalidate.
class RepoStatePathError final : public ErrorNode {
 public:
  RepoStatePathError(std::string text, Error inner = Error()) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return inner_; }
  std::string TypeName() const override { return "cache.RepoStatePathError"; }

 private:
  std::string text_;
  Error inner_;
};

class LeaseEnder {
 public:
  virtual ~LeaseEnder() = default;
  // Ends the lease: the repository gets a new generation.
  virtual Error EndLease(const Context& ctx) = 0;
};

class Invalidator {
 public:
  virtual ~Invalidator() = default;
  // Makes the repository's cached responses unusable until the returned
  // lease ends.
  virtual Result<std::unique_ptr<LeaseEnder>> StartLease(const Context& ctx, const storages::Repository& repo) = 0;
};

class Streamer {
 public:
  virtual ~Streamer() = default;
  // The stored response to req in repo's current generation, to be closed
  // by the caller. ErrReqNotFound is a miss.
  virtual Result<std::unique_ptr<ReadCloser>> GetStream(const Context& ctx, const Repository& repo,
                                                       const google::protobuf::Message& req) = 0;
  // Stores all of src as the response to req in repo's current generation.
  virtual Error PutStream(const Context& ctx, const Repository& repo, const google::protobuf::Message& req,
                          Reader& src) = 0;
};

class Cache : public Streamer, public Invalidator {};

struct Options {
  // Keeps the previous run's cache at start.
  bool disableMoveAndClear = false;
  // Starts no walkers.
  bool disableWalker = false;
};
using Option = std::function<void(Options&)>;
Option WithDisabledMoveAndClear();
Option WithDisabledWalker();

class DiskCache final : public Cache,
                        public ::prometheus::Collectable,
                        public std::enable_shared_from_this<DiskCache> {
 public:
  // Use New.
  DiskCache(std::vector<config::Storage> storages, std::shared_ptr<const storages::Locator> locator,
            log::Logger logger, Options options);
  ~DiskCache() override;

  // Errors: those of KeyPath (a file that is not there, ErrReqNotFound),
  // the failure to open the file. Every failure counts as a miss.
  Result<std::unique_ptr<ReadCloser>> GetStream(const Context& ctx, const Repository& repo,
                                               const google::protobuf::Message& req) override;
  // Writes src into a new version of the request's cache file and commits
  // it once src ended; nothing is left of a failed store. Errors: those of
  // KeyPath (before src is read), src's, the file system's.
  Error PutStream(const Context& ctx, const Repository& repo, const google::protobuf::Message& req,
                  Reader& src) override;
  // The cache file of req in repo: fails with ErrPendingExists while a
  // lease younger than an hour is open (older ones are removed), starts a
  // generation when there is none, and fails with ErrCtxMethodMissing
  // outside an RPC.
  Result<std::string> KeyPath(const Context& ctx, const Repository& repo, const google::protobuf::Message& req);

  // Removes the repository's "latest" file (a missing one is fine) and
  // creates a new pending file (mode 0600) in its "pending" directory (mode
  // 0700). Fails with a RepoStatePathError when the state directory cannot
  // be found, "creating pending lease failed: %w" when the pending file
  // cannot be created, or the failure to remove "latest".
  Result<std::unique_ptr<LeaseEnder>> StartLease(const Context& ctx, const storages::Repository& repo) override;

  // Moves each storage root's cache directory aside (deleted in the
  // background) and starts a walker on its cache and one on its state
  // directory, each walking at once and then every 10 minutes. Errors:
  // "cache dir: %w", "state dir: %w", a failure to move the cache.
  Error StartWalkers();
  // Stops the walkers and waits for them.
  void StopWalkers();

  // One walk of dir: removes files whose modification time is an hour or
  // more in the past and directories that are then empty, dir included.
  Error CleanWalk(const std::string& dir);

  std::vector<::prometheus::MetricFamily> Collect() const override;

  // Called after each directory that a store, a lease or a new generation
  // made and is about to fill; tests use it to play a walker removing it.
  std::function<void(const std::string& dir)> testHookDirMade;
  // Called before an empty directory is removed by a walk.
  std::function<void(const std::string& dir)> testHookBeforeEmptyDirRemoval;

 private:
  friend class lease;

  Result<std::string> getRepoStatePath(const Context& ctx, const Repository& repo) const;
  // Writes a new generation identifier into "latest"; returns it.
  Result<std::string> updateLatest(const Context& ctx, const Repository& repo) const;
  // Counts ErrMissingLeaseFile and ErrPendingExists; returns err.
  Error countErr(const Error& err) const;
  Error moveAndClear(const config::Storage& storage);
  void startCleanWalker(const std::string& dir);
  void logWalkErr(const Error& err, const std::string& path, const std::string& msg);
  // Creates dir (mode 0700) and runs make in it; when make fails because
  // dir vanished meanwhile, creates it and runs make once more.
  template <typename T>
  Result<T> inFreshDir(const std::string& dir, const std::function<Result<T>()>& make) const;

  const std::vector<config::Storage> storages_;
  const std::shared_ptr<const storages::Locator> locator_;
  const log::Logger logger_;
  const Options cacheConfig_;

  // Paths being written by PutStream, with the number of writers of each.
  std::mutex activeMu_;
  std::map<std::string, int> activeFiles_;

  Context walkersDone_;
  CancelFunc closeWalkersDone_;
  std::mutex walkersMu_;
  std::vector<std::unique_ptr<dontpanic::Forever>> walkerLoops_;

  using Counters = ::prometheus::Family<::prometheus::Counter>;
  std::unique_ptr<Counters> requestTotals_, missTotals_, bytesStoredtotals_, bytesFetchedtotals_, bytesLoserTotals_,
      errTotal_, walkerCheckTotal_, walkerRemovalTotal_, walkerErrorTotal_, walkerEmptyDirTotal_,
      walkerEmptyDirRemovalTotal_;
};

// The disk cache of cfg's storages. Nothing is touched on disk.
std::shared_ptr<DiskCache> New(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                               log::Logger logger, std::vector<Option> opts = {});

}  // namespace ostrel::cache

#endif  // OSTREL_INTERNAL_CACHE_CACHE_H_
