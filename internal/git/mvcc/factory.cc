/*
 * Builds caches for repositories and looks after the object stores behind them. NewCache resolves
 * the storage name to a root and cleans the repository ID before it takes the mutex, then finds or
 * builds the root's store and hands it to a new LocalCache. Close uses the same mutex and the
 * closed flag, so no store can be added once teardown has begun.
 */
#include "internal/git/mvcc/factory.h"

#include "internal/base/filepath.h"

namespace ostrel::mvcc {

// The option owns f and copies it into the factory, so one option can be applied to several
// factories.
CacheOption WithObjectStorageFactory(ObjectStorageFactory f) {
  return [f = std::move(f)](CacheFactory& factory) { factory.objectStorageFactory = f; };
}

std::shared_ptr<CacheFactory> NewCacheFactory(std::string runtime_dir,
                                              std::shared_ptr<const storages::Locator> locator,
                                              std::vector<CacheOption> opts) {
  // Plain new, because the constructor is private and std::make_shared is not a friend.
  std::shared_ptr<CacheFactory> factory(new CacheFactory(std::move(runtime_dir), std::move(locator)));
  for (const CacheOption& opt : opts) opt(*factory);
  return factory;
}

Result<std::shared_ptr<LocalCache>> CacheFactory::NewCache(const Context& ctx, std::string_view storage_name,
                                                           const std::string& repository_id, bool read_only) {
  Result<std::string> root = locator->GetStorageByName(ctx, storage_name);
  if (!root) return std::unexpected(Errorf("get storage path: %w", root.error()));
  // The ID names files below the storage and the runtime directory. It is
  // kept cleaned, so that every spelling of the repository's path shares
  // one manifest, one runtime directory and one write lock.
  Result<std::string> rel = storages::ValidateRelativePath(filepath::Clean(*root), repository_id);
  if (!rel) return std::unexpected(Errorf("repository ID: %w", rel.error()));

  // Held while a store is built as well, so concurrent first requests for one root end up with one
  // store. A store factory must therefore not call back into this CacheFactory: the mutex is not
  // recursive.
  std::lock_guard lock(mu);
  if (closed) return std::unexpected(ErrCacheFactoryClosed);
  std::shared_ptr<ObjectStorage>& store = storages[*root];
  if (!store) {
    if (objectStorageFactory) {
      Result<std::shared_ptr<ObjectStorage>> built = objectStorageFactory(*root);
      if (!built) {
        // The lookup above has inserted a null entry. Left in place, Close would call TearDown
        // through it; erased, the next request tries to build again.
        storages.erase(*root);
        return std::unexpected(Errorf("build object storage: %w", built.error()));
      }
      store = std::move(*built);
    } else {
      store = std::make_shared<LocalStorage>(*root);
    }
  }
  return std::make_shared<LocalCache>(store, *rel, runtimeDir, *root, read_only, metrics);
}

Error CacheFactory::Close(const Context& ctx) {
  std::lock_guard lock(mu);
  if (closed) return nullptr;
  // Set before the teardowns and kept even if some fail, so a failed teardown is not retried. One
  // failure does not keep the remaining stores from being torn down.
  closed = true;
  std::vector<Error> errs;
  for (const auto& [root, store] : storages) {
    if (Error err = store->TearDown(ctx)) {
      errs.push_back(Errorf("cache-factory: teardown of storage %q failed: %w", root, err));
    }
  }
  storages.clear();
  return Join(errs);
}

std::vector<::prometheus::MetricFamily> CacheFactory::Collect() const { return metrics->Collect(); }

}  // namespace ostrel::mvcc
