// A small in-memory cache of values computed per repository and key, for
// RPC results that depend only on a repository and a key whose value fixes
// the content (a commit ID, say).
//
// The first GetOrCompute of a (repository directory, key) pair runs the
// generator and keeps a successful result; later calls for the pair return
// the kept value, shared and read-only, until newer pairs push it out: the
// cache holds at most `capacity` values and drops the least recently used.
// Failures are not kept.
//
// Thread safety: GetOrCompute may be called from any number of threads.
// The generator runs outside the cache's lock, so concurrent misses of one
// pair each run it and the last to finish stays; calls for different pairs
// never wait for each other's generators.
#ifndef OSTREL_INTERNAL_UNARYCACHE_UNARYCACHE_H_
#define OSTREL_INTERNAL_UNARYCACHE_UNARYCACHE_H_

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/git/localrepo/repo.h"

namespace ostrel::unarycache {

template <typename K, typename V>
using Generator = std::function<Result<V>(const Context& ctx, localrepo::Repo& repo, const K& key)>;

// A least-recently-used map of fixed capacity; safe for concurrent use.
template <typename Key, typename V>
class lru {
 public:
  explicit lru(size_t capacity) : capacity_(capacity) {}

  // The value of key, which becomes the most recently used; null if absent.
  std::shared_ptr<const V> Get(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Stores or replaces key's value as the most recently used, dropping the
  // least recently used entry beyond the capacity.
  void Add(const Key& key, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  // Most recently used first.
  std::list<std::pair<Key, std::shared_ptr<const V>>> order_;
  std::map<Key, typename std::list<std::pair<Key, std::shared_ptr<const V>>>::iterator> index_;
};

template <typename K, typename V>
class Cache {
 public:
  // Use New.
  Cache(size_t capacity, Generator<K, V> generator) : generator_(std::move(generator)), lru_(capacity) {}

  // The value of (repo's directory, key): the kept one, or the generator's
  // result, kept when it succeeded. Errors: "getting repo path: %w" (the
  // generator does not run), the generator's error unchanged.
  Result<std::shared_ptr<const V>> GetOrCompute(const Context& ctx, localrepo::Repo& repo, const K& key) {
    auto path = repo.Path(ctx);
    if (!path) return std::unexpected(Errorf("getting repo path: %w", path.error()));
    cacheKey k{std::move(*path), key};
    if (std::shared_ptr<const V> hit = lru_.Get(k)) return hit;
    Result<V> value = generator_(ctx, repo, key);
    if (!value) return std::unexpected(value.error());
    auto shared = std::make_shared<const V>(std::move(*value));
    lru_.Add(k, shared);
    return shared;
  }

 private:
  using cacheKey = std::pair<std::string, K>;  // repository directory, key

  const Generator<K, V> generator_;
  lru<cacheKey, V> lru_;
};

// A cache of at most capacity values; "creating LRU cache: %w" for a
// capacity below one.
template <typename K, typename V>
Result<std::shared_ptr<Cache<K, V>>> New(int capacity, Generator<K, V> generator) {
  if (capacity <= 0) {
    return std::unexpected(Errorf("creating LRU cache: %w", NewError("must provide a positive size")));
  }
  return std::make_shared<Cache<K, V>>(static_cast<size_t>(capacity), std::move(generator));
}

}  // namespace ostrel::unarycache

#endif  // OSTREL_INTERNAL_UNARYCACHE_UNARYCACHE_H_
