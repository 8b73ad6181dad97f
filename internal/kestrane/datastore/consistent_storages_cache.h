// CachingConsistentStoragesGetter: the consistent storages of repositories
// from a least-recently-used cache per virtual storage in front of the
// repository store, kept correct by the notifications of the tables
// "storage_repositories_updates" and "repositories_updates".
//
// Caching is enabled by the listener's Connected and disabled, with every
// cache emptied, by Disconnected or by a payload that cannot be read: a
// stale answer is never served while changes could go unnoticed.
//
// One load per path runs at a time; the others wait for it and read its
// answer. Each cache counts its invalidations: a load notes the count
// before asking the store and keeps its answer only when no invalidation of
// its virtual storage came in between, so a load that began before a
// notification or a disconnection never leaves a stale entry.
//
// Metric: ostrel_kestrane_uptodate_storages_cache_access_total
// {virtual_storage, type = hit | miss | populate | evict}.
//
// Thread safety: GetConsistentStorages from any thread; the handler's
// operations from the listener's thread.
#ifndef OSTREL_INTERNAL_KESTRANE_DATASTORE_CONSISTENT_STORAGES_CACHE_H_
#define OSTREL_INTERNAL_KESTRANE_DATASTORE_CONSISTENT_STORAGES_CACHE_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/kestrane/datastore/repository_store.h"
#include "internal/kestrane/datastore/wxsql/wxsql.h"
#include "internal/log/logger.h"

namespace ostrel::kestrane::datastore {

// One entry of a change notification's payload.
struct notificationEntry {
  std::string VirtualStorage;
  std::vector<std::string> RelativePaths;
};

// Reads a payload: a JSON array of {"virtual_storage": string,
// "relative_paths": [string, ...]}.
Result<std::vector<notificationEntry>> ParseNotificationPayload(std::string_view payload);

// Entries each virtual storage's cache holds at most.
inline constexpr size_t kConsistentStoragesCacheSize = size_t{1} << 21;

class CachingConsistentStoragesGetter final : public ConsistentStoragesGetter,
                                              public wxsql::ListenHandler,
                                              public ::prometheus::Collectable {
 public:
  CachingConsistentStoragesGetter(log::Logger logger, std::shared_ptr<const ConsistentStoragesGetter> csg,
                                  const std::vector<std::string>& virtualStorages,
                                  size_t capacity = kConsistentStoragesCacheSize);
  ~CachingConsistentStoragesGetter() override;

  Result<ConsistentStorages> GetConsistentStorages(const Context& ctx, const std::string& virtual_storage,
                                                   const std::string& relative_path) const override;

  void Connected() override;
  void Disconnected(Error err) override;
  void Notified(wxsql::Notification n) override;

  std::vector<::prometheus::MetricFamily> Collect() const override { return cacheAccessTotal_->Collect(); }

 private:
  struct virtualStorageCache;
  void Count(const std::string& virtual_storage, const char* type) const;
  void DisableAndPurge();

  std::shared_ptr<const ConsistentStoragesGetter> csg_;
  std::map<std::string, std::unique_ptr<virtualStorageCache>> caches_;
  std::atomic<int32_t> access_{0};
  log::Logger callbackLogger_;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> cacheAccessTotal_;
};

Result<std::shared_ptr<CachingConsistentStoragesGetter>> NewCachingConsistentStoragesGetter(
    log::Logger logger, std::shared_ptr<const ConsistentStoragesGetter> csg,
    const std::vector<std::string>& virtualStorages);

}  // namespace ostrel::kestrane::datastore

#endif  // OSTREL_INTERNAL_KESTRANE_DATASTORE_CONSISTENT_STORAGES_CACHE_H_
