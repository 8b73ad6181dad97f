/*
 * Answers reads of a repository's consistent storages from memory where it can and turns change
 * notifications into evictions. GetConsistentStorages finds the virtual storage in a map that is
 * fixed after construction, then looks up or waits under that cache's mutex, asks the wrapped
 * getter with no lock held, and takes the mutex again to keep the answer. Notified parses a
 * payload and removes the paths it names; an unreadable payload ends in DisableAndPurge, as does a
 * lost connection. The flag access_ applies to all virtual storages at once and starts at 0, so
 * nothing is cached before Connected.
 */
#include "internal/kestrane/datastore/consistent_storages_cache.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

namespace ostrel::kestrane::datastore {

// The first malformed entry fails the whole payload, so a caller never gets half a list. Missing
// keys are accepted: `[{}]` gives one entry with an empty name and no paths, and null
// relative_paths also count as none.
Result<std::vector<notificationEntry>> ParseNotificationPayload(std::string_view payload) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an Error.
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(NewError("payload is not JSON"));
  if (!doc.is_array()) return std::unexpected(NewError("payload is not a JSON array"));
  std::vector<notificationEntry> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_object()) return std::unexpected(NewError("payload entry is not an object"));
    notificationEntry entry;
    if (auto vs = item.find("virtual_storage"); vs != item.end()) {
      if (!vs->is_string()) return std::unexpected(NewError("payload entry: virtual_storage is not a string"));
      entry.VirtualStorage = vs->get<std::string>();
    }
    if (auto paths = item.find("relative_paths"); paths != item.end() && !paths->is_null()) {
      if (!paths->is_array()) return std::unexpected(NewError("payload entry: relative_paths is not an array"));
      for (const auto& p : *paths) {
        if (!p.is_string()) return std::unexpected(NewError("payload entry: relative path is not a string"));
        entry.RelativePaths.push_back(p.get<std::string>());
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// One virtual storage's entries, its in-flight loads and its invalidation
// count, all under one mutex (held briefly; never while loading).
struct CachingConsistentStoragesGetter::virtualStorageCache {
  using Entry = std::pair<std::string, ConsistentStorages>;

  std::mutex mu;
  std::condition_variable loaded;  // an in-flight load finished
  std::list<Entry> lru;            // most recently used first
  // The keys are views of the path strings inside the list nodes. List nodes don't move, so views
  // and iterators survive reordering, but an index entry has to be erased before its node is.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  std::set<std::string, std::less<>> inflight;
  // Only grows; a load compares it for equality before and after asking the store.
  uint64_t invalidations = 0;
  size_t capacity;

  explicit virtualStorageCache(size_t cap) : capacity(cap) {}

  // Under mu.
  const ConsistentStorages* Find(const std::string& path) {
    auto it = index.find(path);
    if (it == index.end()) return nullptr;
    // Moves the node to the front without copying it or invalidating iterators. The returned
    // pointer holds only while mu is held, so callers copy the value.
    lru.splice(lru.begin(), lru, it->second);
    return &it->second->second;
  }
  // Under mu; the number of entries evicted.
  int Add(const std::string& path, const ConsistentStorages& value) {
    int evicted = 0;
    // An entry that is replaced counts as evicted as well.
    if (auto it = index.find(path); it != index.end()) {
      auto node = it->second;
      index.erase(it);
      lru.erase(node);
      ++evicted;
    }
    lru.emplace_front(path, value);
    // The key must view the copy stored in the list, not the caller's path, which may not outlive
    // the call.
    index.emplace(lru.front().first, lru.begin());
    // With capacity 2 and entries b, a, adding c gives c, b, a; a is dropped and 1 is returned.
    while (lru.size() > capacity) {
      index.erase(lru.back().first);
      lru.pop_back();
      ++evicted;
    }
    return evicted;
  }
  // Under mu; whether the path was there.
  bool Remove(const std::string& path) {
    auto it = index.find(path);
    if (it == index.end()) return false;
    auto node = it->second;
    index.erase(it);
    lru.erase(node);
    return true;
  }
  // Under mu; how many entries went.
  size_t Purge() {
    // inflight is left alone: a running load still has to clear its own mark and wake those
    // waiting for it.
    size_t n = lru.size();
    index.clear();
    lru.clear();
    return n;
  }
};

CachingConsistentStoragesGetter::CachingConsistentStoragesGetter(log::Logger logger,
                                                                 std::shared_ptr<const ConsistentStoragesGetter> csg,
                                                                 const std::vector<std::string>& virtualStorages,
                                                                 size_t capacity)
    : csg_(std::move(csg)),
      callbackLogger_(logger.WithField("component", "caching_storage_provider")),
      cacheAccessTotal_(std::make_unique<::prometheus::Family<::prometheus::Counter>>(
          "ostrel_kestrane_uptodate_storages_cache_access_total",
          "Total number of cache access operations during defining of up to date storages for reads distribution "
          "(per virtual storage)",
          ::prometheus::Labels{})) {
  // The capacity applies to each virtual storage separately. A name listed twice gets one cache.
  for (const std::string& name : virtualStorages) caches_.emplace(name, std::make_unique<virtualStorageCache>(capacity));
}

// Defined here because destroying the caches needs the complete virtualStorageCache type, which
// the header only declares.
CachingConsistentStoragesGetter::~CachingConsistentStoragesGetter() = default;

Result<std::shared_ptr<CachingConsistentStoragesGetter>> NewCachingConsistentStoragesGetter(
    log::Logger logger, std::shared_ptr<const ConsistentStoragesGetter> csg,
    const std::vector<std::string>& virtualStorages) {
  return std::make_shared<CachingConsistentStoragesGetter>(std::move(logger), std::move(csg), virtualStorages);
}

void CachingConsistentStoragesGetter::Count(const std::string& virtual_storage, const char* type) const {
  // Add returns the existing counter when the labels were used before, so counts accumulate.
  cacheAccessTotal_->Add({{"virtual_storage", virtual_storage}, {"type", type}}).Increment();
}

Result<ConsistentStorages> CachingConsistentStoragesGetter::GetConsistentStorages(
    const Context& ctx, const std::string& virtual_storage, const std::string& relative_path) const {
  auto it = caches_.find(virtual_storage);
  // Unconfigured virtual storages and disabled caching bypass the cache entirely, so concurrent
  // calls for one path are not merged here.
  if (it == caches_.end() || access_.load() != 1) {
    Count(virtual_storage, "miss");
    return csg_->GetConsistentStorages(ctx, virtual_storage, relative_path);
  }
  virtualStorageCache& cache = *it->second;
  uint64_t noted;
  {
    std::unique_lock lock(cache.mu);
    if (const ConsistentStorages* hit = cache.Find(relative_path)) {
      // Copied before unlocking, as another thread may evict the entry right afterwards.
      ConsistentStorages out = *hit;
      lock.unlock();
      Count(virtual_storage, "hit");
      return out;
    }
    // Wait for a load of this path in flight, then look again.
    bool waited = false;
    while (cache.inflight.contains(relative_path)) {
      waited = true;
      cache.loaded.wait(lock);
    }
    // The awaited load may have failed or been invalidated. Then nothing is found and this thread
    // becomes the next loader.
    if (waited) {
      if (const ConsistentStorages* hit = cache.Find(relative_path)) {
        ConsistentStorages out = *hit;
        lock.unlock();
        Count(virtual_storage, "hit");
        return out;
      }
    }
    cache.inflight.insert(relative_path);
    // Read under the same lock that marks the load, before the store is asked, so no later change
    // can slip by.
    noted = cache.invalidations;
  }
  Count(virtual_storage, "miss");
  auto result = csg_->GetConsistentStorages(ctx, virtual_storage, relative_path);
  int evicted = 0;
  bool populated = false;
  {
    std::lock_guard lock(cache.mu);
    // Cleared for failed loads too; otherwise callers waiting for this path would never get past
    // their loop.
    cache.inflight.erase(relative_path);
    // If noted is 3 and a notification raises the count to 4 during the load, the answer is
    // returned but not kept. The count also catches a disconnection followed by a reconnection,
    // after which access_ is 1 again.
    if (result && cache.invalidations == noted && access_.load() == 1) {
      evicted = cache.Add(relative_path, *result);
      populated = true;
    }
  }
  // Waiters for different paths share this condition variable, so waking just one could wake the
  // wrong one.
  cache.loaded.notify_all();
  if (populated) Count(virtual_storage, "populate");
  for (int i = 0; i < evicted; ++i) Count(virtual_storage, "evict");
  return result;
}

void CachingConsistentStoragesGetter::Connected() { access_.store(1); }

void CachingConsistentStoragesGetter::Disconnected(Error) { DisableAndPurge(); }

void CachingConsistentStoragesGetter::DisableAndPurge() {
  // The flag drops before the purge. In the reverse order a load could store an entry after its
  // cache was emptied, and it would be served after the next Connected.
  access_.store(0);
  for (auto& [name, cache] : caches_) {
    size_t purged;
    {
      std::lock_guard lock(cache->mu);
      // Raised even when the cache is empty, because a load may be in flight.
      ++cache->invalidations;
      purged = cache->Purge();
    }
    if (purged > 0) cacheAccessTotal_->Add({{"virtual_storage", name}, {"type", "evict"}}).Increment(double(purged));
  }
}

void CachingConsistentStoragesGetter::Notified(wxsql::Notification n) {
  auto entries = ParseNotificationPayload(n.Payload);
  if (!entries) {
    DisableAndPurge();
    callbackLogger_.WithError(entries.error())
        .WithField("channel", n.Channel)
        .Error("received payload can't be processed, cache disabled");
    return;
  }
  for (const notificationEntry& entry : *entries) {
    auto it = caches_.find(entry.VirtualStorage);
    if (it == caches_.end()) {
      callbackLogger_.WithError(NewError("virtual storage does not exist"))
          .WithField("virtual_storage", entry.VirtualStorage)
          .Error("cache not found");
      // An unknown name is logged and skipped; the remaining entries are still applied.
      continue;
    }
    size_t removed = 0;
    {
      std::lock_guard lock(it->second->mu);
      // Counted per virtual storage, whether or not a path was cached. A load of an unrelated path
      // is then not kept either, which costs one more query but no correctness.
      ++it->second->invalidations;
      for (const std::string& path : entry.RelativePaths) removed += it->second->Remove(path) ? 1 : 0;
    }
    if (removed > 0) {
      cacheAccessTotal_->Add({{"virtual_storage", entry.VirtualStorage}, {"type", "evict"}}).Increment(double(removed));
    }
  }
}

}  // namespace ostrel::kestrane::datastore
