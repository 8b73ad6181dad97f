// Stream caches: byte streams, such as the pack data of a fetch, produced
// once by a generator and served to every caller that asks for the same key.
//
// A caller hands Fetch a key, the writer that wants the stream and the
// generator that can produce it; the cache decides whether this call's
// generator runs or the stored (or still growing) output of an earlier call
// is replayed. Keys live in the cache's memory only.
//
// NullCache is the disabled cache: every Fetch runs its generator at once,
// straight into the caller's writer. New builds, for an enabled
// configuration section, the file-backed cache behind a filter
// (minOccurrences) that caches a key only once it has been asked for more
// than "min_occurrences" times within the recent window.
//
// The file-backed cache keeps an index from key to entry. The first Fetch
// of a key creates an entry: a file (see filestore.h), and a task of the
// cache, bound to no caller, that runs the generator into the file. That
// call and every later one for the key, while the file grows or after, read
// the file into their own writer (see pipe.h) and then learn the
// generator's outcome, so a truncated stream is never reported as success.
// A failed entry leaves the index; entries older than "max_age" leave it
// on the expiry loop's next turn and their files are removed.
//
// Thread safety: Fetch may be called from any number of threads at once.
#ifndef OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_
#define OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/streamcache/filestore.h"

namespace ostrel::streamcache {

// Writes the whole stream into the writer it is given. An enabled cache
// runs it on a task of its own that may outlive the Fetch that handed it
// over, so it must own (or share) everything it uses.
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
  // Ends the cache's background loops. Entries, their tasks and files stay.
  virtual void Stop() {}
};

// The disabled cache.
class NullCache final : public Cache {
 public:
  std::pair<FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                      const Generator& generate) override;
};

std::shared_ptr<Cache> NewNullCache();

// What tests replace.
struct Options {
  // The timers of the expiry loop and of the clean-up walk.
  TickerFactory expiryTicker = helper::NewTimerTicker;
  TickerFactory cleanupTicker = helper::NewTimerTicker;
  // The clock of entry ages and counting windows.
  std::function<TimePoint()> now = [] { return Clock::now(); };
  // Called after each batch of file removals that an expiry started.
  std::function<void()> onRemoval;
};

// The file-backed cache (no filter in front).
class cache final : public Cache, public std::enable_shared_from_this<cache> {
 public:
  // Use New; starts the background loops.
  cache(const config::StreamCacheConfig& cfg, log::Logger logger, Options opts);
  ~cache() override;  // stops

  std::pair<FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                      const Generator& generate) override;
  void Stop() override;

  // Removes every entry older than the maximum age from the index and
  // starts a task that removes their files; what the expiry loop runs.
  void clean();
  // Entries in the index.
  size_t indexSize() const;

 private:
  struct waiter;
  struct entry;
  struct stream;

  Result<stream> getStream(const Context& ctx, const std::string& key, const Generator& generate);
  Result<stream> newEntry(const Context& ctx, const std::string& key, const Generator& generate);
  // Removes key's index entry, only while it is e; with mu_ held.
  void deleteLocked(const std::string& key, const entry* e);
  void expiryLoop();

  const config::StreamCacheConfig cfg_;
  const log::Logger logger_;
  const Options opts_;

  mutable std::mutex mu_;  // guards index_
  std::unordered_map<std::string, std::shared_ptr<entry>> index_;

  filestore files_;
  std::unique_ptr<helper::Ticker> expiryTicker_;
  std::once_flag stopOnce_;
  Context stopCtx_;
  CancelFunc stop_;
  dontpanic::Forever loop_;
};

// The filter in front of the file-backed cache: a key goes to the cache
// only when it was asked for more than N times within the window (MinAge
// long); earlier requests run their generator directly, as NullCache does.
class minOccurrences final : public Cache {
 public:
  minOccurrences(std::shared_ptr<Cache> c, int64_t n, Duration minAge, std::function<TimePoint()> now);

  std::pair<FetchResult, Error> Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                      const Generator& generate) override;
  void Stop() override { cache_->Stop(); }

 private:
  // Counts a request for key; the key's count over this and the last window.
  int64_t incr(const std::string& key);

  const std::shared_ptr<Cache> cache_;
  const int64_t n_;
  const Duration minAge_;
  const std::function<TimePoint()> now_;
  NullCache null_;

  std::mutex mu_;  // guards the three below
  std::optional<std::unordered_map<std::string, int64_t>> oldCount_;
  std::optional<std::unordered_map<std::string, int64_t>> newCount_;
  std::optional<TimePoint> rotatedAt_;
};

// The cache of one configuration section: a NullCache when it is disabled,
// else the file-backed cache behind its filter, with the gauge
// "ostrel_<name>_cache_enabled" set.
std::shared_ptr<Cache> New(const config::StreamCacheConfig& cfg, const log::Logger& logger, Options opts = {});

}  // namespace ostrel::streamcache

#endif  // OSTREL_INTERNAL_STREAMCACHE_STREAMCACHE_H_
