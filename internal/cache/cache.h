// The disk cache's leases: how RPCs that change a repository keep the disk
// cache of responses from serving what they are changing.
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
// Only leases are built here: cached responses themselves (GetStream,
// PutStream) and the walkers that remove old files are not, so nothing is
// ever served from this cache yet.
//
// Thread safety: leases of any number of calls, on one repository or
// several, may be started and ended at once; each has its own pending
// file.
#ifndef OSTREL_INTERNAL_CACHE_CACHE_H_
#define OSTREL_INTERNAL_CACHE_CACHE_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::cache {

inline const Error ErrMissingLeaseFile = NewError("lease file unexpectedly missing");
inline const Error ErrInvalidUUID = NewError("unable to generate valid UUID");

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

class DiskCache final : public Invalidator,
                        public ::prometheus::Collectable,
                        public std::enable_shared_from_this<DiskCache> {
 public:
  // Use New.
  DiskCache(std::vector<config::Storage> storages, std::shared_ptr<const storages::Locator> locator,
            log::Logger logger);

  // Removes the repository's "latest" file (a missing one is fine) and
  // creates a new pending file (mode 0600) in its "pending" directory (mode
  // 0700). Fails with a RepoStatePathError when the state directory cannot
  // be found, "creating pending lease failed: %w" when the pending file
  // cannot be created, or the failure to remove "latest".
  Result<std::unique_ptr<LeaseEnder>> StartLease(const Context& ctx, const storages::Repository& repo) override;

  // "ostrel_diskcache_errors_total", labelled "error".
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend class lease;

  // The repository's state directory.
  Result<std::string> getRepoStatePath(const Context& ctx, const Repository& repo) const;
  // Writes a new generation identifier into "latest"; returns it.
  Result<std::string> updateLatest(const Context& ctx, const Repository& repo) const;
  // Counts ErrMissingLeaseFile; returns err.
  Error countErr(const Error& err) const;

  const std::vector<config::Storage> storages_;
  const std::shared_ptr<const storages::Locator> locator_;
  const log::Logger logger_;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> errTotal;
};

// The disk cache of cfg's storages.
std::shared_ptr<DiskCache> New(const config::Cfg& cfg, std::shared_ptr<const storages::Locator> locator,
                               log::Logger logger);

}  // namespace ostrel::cache

#endif  // OSTREL_INTERNAL_CACHE_CACHE_H_
