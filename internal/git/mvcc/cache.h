// The multi-version (MVCC) state of one request, as its consumers see it.
//
// A repository whose reference backend is "mvcc" keeps its references in
// versions; a request works on one version through a Cache that its creator
// prepares and puts into the request's context. Consumers find it there:
// every Git command of the request waits until the cache is ready and gets
// its environment, and the hook payload carries the cache's ID so that hook
// calls reach the same cache.
//
// Thread safety: implementations are safe for concurrent use; the context
// functions are pure.
#ifndef OSTREL_INTERNAL_GIT_MVCC_CACHE_H_
#define OSTREL_INTERNAL_GIT_MVCC_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::mvcc {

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

// One request's view of one repository's versioned references. (Walking the
// pinned manifest joins this interface with the manifest format.)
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
  // Starts preparing the version of hash; returns at once.
  virtual void PrepareWithManifest(const Context& ctx, std::string hash) = 0;
  virtual bool ReadOnly() const = 0;
  // The error a lost race to publish is reported as.
  virtual void SetCommitConflictError(Error err) = 0;
  // Blocks until preparation has ended (its error) or ctx ends (ctx's error).
  virtual Error WaitUntilReady(const Context& ctx) = 0;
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

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_CACHE_H_
