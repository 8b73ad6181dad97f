// CacheFactory: the process's source of per-request MVCC caches.
//
// Start-up builds one over the runtime directory and the storage locator,
// registers it as a metrics collector (it yields the caches' metrics), hands
// it to the cache interceptors and to housekeeping, and closes it at
// shutdown. It keeps one durable store (ObjectStorage) per storage root,
// made on first use and shared by every cache of that storage.
//
// Thread safety: NewCache and Close may be called from any thread. After
// Close, NewCache fails and the stores are torn down; caches made before
// keep working with the stores they hold.
#ifndef OSTREL_INTERNAL_GIT_MVCC_FACTORY_H_
#define OSTREL_INTERNAL_GIT_MVCC_FACTORY_H_

#include <prometheus/collectable.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/mvcc/cache.h"
#include "internal/git/mvcc/storage.h"
#include "internal/ostrel/storage/storage.h"

namespace ostrel::mvcc {

inline const Error ErrCacheFactoryClosed = NewError("cache factory is closed");

// Makes the store of a storage root.
using ObjectStorageFactory = std::function<Result<std::shared_ptr<ObjectStorage>>(const std::string& root)>;

class CacheFactory;
// Adjusts a new factory; applied in order after the defaults.
using CacheOption = std::function<void(CacheFactory&)>;

// Makes stores with f instead of LocalStorage.
CacheOption WithObjectStorageFactory(ObjectStorageFactory f);

class CacheFactory final : public ::prometheus::Collectable {
 public:
  // A new cache of the repository repository_id (its relative path) in the
  // storage. Fails with "get storage path: %w" for an unknown storage, and
  // with "repository ID: %w" for an ID that would leave the storage.
  Result<std::shared_ptr<LocalCache>> NewCache(const Context& ctx, std::string_view storage_name,
                                               const std::string& repository_id, bool read_only);

  // Tears every store down and forgets them; the failures, one per line
  // ("cache-factory: teardown of storage %q failed: %w"). A second Close
  // does nothing.
  Error Close(const Context& ctx);

  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<CacheFactory> NewCacheFactory(std::string runtime_dir,
                                                       std::shared_ptr<const storages::Locator> locator,
                                                       std::vector<CacheOption> opts);
  friend CacheOption WithObjectStorageFactory(ObjectStorageFactory f);
  CacheFactory(std::string runtime_dir, std::shared_ptr<const storages::Locator> locator)
      : runtimeDir(std::move(runtime_dir)), locator(std::move(locator)) {}

  const std::string runtimeDir;
  const std::shared_ptr<const storages::Locator> locator;
  const std::shared_ptr<cacheMetrics> metrics = std::make_shared<cacheMetrics>();
  ObjectStorageFactory objectStorageFactory;

  std::mutex mu;  // guards the fields below
  std::map<std::string, std::shared_ptr<ObjectStorage>> storages;
  bool closed = false;
};

std::shared_ptr<CacheFactory> NewCacheFactory(std::string runtime_dir,
                                              std::shared_ptr<const storages::Locator> locator,
                                              std::vector<CacheOption> opts = {});

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_FACTORY_H_
