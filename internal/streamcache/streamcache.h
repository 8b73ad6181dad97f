// Stream caches: byte streams, such as the pack data of a fetch, produced
// once by a generator and served to every caller that asks for the same key.
//
// A caller hands Fetch a key, the writer that wants the stream and the
// generator that can produce it; the cache decides whether this call's
// generator runs or the stored (or still growing) output of an earlier call
// is replayed. Keys live in the cache's memory only.
//
// NullCache is the disabled cache: every Fetch runs its generator at once,
// straight into the caller's writer.
//
// Thread safety: Fetch may be called from any number of threads at once.
#ifndef OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_
#define OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace ostrel::streamcache {

// Writes the whole stream into the writer it is given.
using Generator = std::function<Error(Writer& w)>;

// What one Fetch did.
struct FetchResult {
  // Bytes written to the caller's writer.
  int64_t written = 0;
  // Whether this call's generator produced the data.
  bool created = false;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // Writes the stream of key into dst, produced by generate or replayed.
  // The error is the generator's, the context's while waiting, or the
  // cache's; written counts what reached dst also then.
  virtual std::pair<FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                              const Generator& generate) = 0;
};

// The disabled cache.
class NullCache final : public Cache {
 public:
  std::pair<FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                      const Generator& generate) override;
};

std::shared_ptr<Cache> NewNullCache();

}  // namespace ostrel::streamcache

#endif  // OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_
