// The object reader process cache: idle `cat-file` readers kept for a
// short time after a request gives them back, and lent to the next request
// that reads the same repository in the same state.
//
// A request asks for a reader with ObjectReader, ObjectInfoReader (both
// served by one pool of readers, which may start with "--use-mailmap") or
// ObjectReaderWithoutMailmap (a pool of its own, whose readers see objects
// as they are stored), and gets the reader with a release function that it
// calls exactly once, when done, also after a failure:
//
//   auto lent = cache.ObjectReader(ctx, repo);
//   if (!lent) return lent.error();
//   auto [reader, release] = std::move(*lent);
//   ... read ...
//   release();
//
// Readers are pooled under a key of the repository (storage, relative path,
// object directory and alternates as the request names them), the Git build
// that serves the request, the request's read-only MVCC version, and a
// five-minute slot of the local clock, so that no reader serves more than a
// few minutes of requests. A reader given back clean waits 10 seconds for
// its next borrower and is then closed; one given back dirty (replies or
// content left unread) or closed is closed at once. A pool keeps at most 4
// idle readers per key and `catfile_cache_size` (100 when not set) in all,
// closing the oldest first.
//
// A reader started for a pool outlives its request: it runs with none of
// the request's cancellation, deadline, tracing span, correlation ID, log
// fields or metrics labels, only its feature flags, reference backend and
// MVCC version, which choose how the process starts. A request whose MVCC
// version is writable gets a reader of its own, bound to the request and
// closed at release.
//
// Thread safety: every method may be called from any thread; each pool has
// a mutex held only while its list changes, and processes are closed
// outside it. A release function may run on any thread.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_CACHE_H_
#define OSTREL_INTERNAL_GIT_CATFILE_CACHE_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/git/catfile/object_reader.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/helper/ticker.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::catfile {

template <typename R>
using Lent = std::pair<std::shared_ptr<R>, ReleaseFunc>;

class Cache {
 public:
  virtual ~Cache() = default;
  // Closes every idle reader.
  virtual void Evict() = 0;
  virtual Result<Lent<catfile::ObjectInfoReader>> ObjectInfoReader(const Context& ctx,
                                                                   gitcmd::RepositoryExecutor& repo) = 0;
  virtual Result<Lent<ObjectContentReader>> ObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo) = 0;
  virtual Result<Lent<ObjectContentReader>> ObjectReaderWithoutMailmap(const Context& ctx,
                                                                      gitcmd::RepositoryExecutor& repo) = 0;
};

// Where the cache reads the time: idle times on a monotonic clock, the
// five-minute slot from the local wall clock. Tests give their own.
struct CacheClock {
  std::function<TimePoint()> Now;
  std::function<std::chrono::system_clock::time_point()> WallNow;
};

class ProcessCache final : public Cache,
                           public ::prometheus::Collectable,
                           public std::enable_shared_from_this<ProcessCache> {
 public:
  ~ProcessCache() override;
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  void Evict() override;
  Result<Lent<catfile::ObjectInfoReader>> ObjectInfoReader(const Context& ctx,
                                                           gitcmd::RepositoryExecutor& repo) override;
  Result<Lent<ObjectContentReader>> ObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo) override;
  Result<Lent<ObjectContentReader>> ObjectReaderWithoutMailmap(const Context& ctx,
                                                              gitcmd::RepositoryExecutor& repo) override;

  // Ends the monitor and closes every idle reader; once, at server exit
  // (the destructor calls it too).
  void Stop();

  // "ostrel_catfile_cache_total", "ostrel_catfile_processes",
  // "ostrel_catfile_processes_total", "ostrel_catfile_lookups_total" and
  // "ostrel_catfile_cache_members", in this order.
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // The number of idle readers of each pool; for tests.
  size_t ObjectReadersIdle() const { return objectReaders_.size(); }
  size_t ObjectReadersWithoutMailmapIdle() const { return objectReadersWithoutMailmap_.size(); }

 private:
  friend std::shared_ptr<ProcessCache> newCache(Duration ttl, int64_t maxLen, std::unique_ptr<helper::Ticker> ticker,
                                                CacheClock clock);

  // What an idle reader is found by; equal only when every field is.
  struct key {
    std::string sessionID;
    std::string mvccManifest;
    // The Git build that serves the request: its version, and the reference
    // backend when that has a build of its own (builds of one version may
    // differ in the backends they know).
    std::string gitVersion;
    std::string gitBuildBackend;
    std::string repoStorage;
    std::string repoRelPath;
    std::string repoObjDir;
    // Compared as a list: no joined text can make two lists meet.
    std::vector<std::string> repoAltDirs;
    friend bool operator==(const key&, const key&) = default;
  };

  struct entry {
    catfile::ProcessCache::key key;
    std::shared_ptr<cacheable> value;
    TimePoint expiry;
    // Destroys the reader: ends its process and counts it gone.
    std::function<void()> cancel;
  };

  // One pool of idle readers, oldest given back first.
  class processes {
   public:
    explicit processes(size_t maxLen) : maxLen_(maxLen) {}
    // Appends e; pushes out the oldest of its key when the key has 4 idle
    // readers already (and reports that), and the oldest of all while the
    // pool is over its size.
    bool Add(entry e);
    // Takes out the newest idle reader of k.
    std::optional<entry> Checkout(const key& k);
    // Destroys the readers whose expiry lies before now.
    void EnforceTTL(TimePoint now);
    void Evict();
    size_t size() const;

   private:
    const size_t maxLen_;
    static constexpr size_t maxPerKey_ = 4;
    mutable std::mutex entriesMutex_;
    std::vector<entry> entries_;
  };

  struct metrics;

  ProcessCache(Duration ttl, size_t maxLen, std::unique_ptr<helper::Ticker> ticker, CacheClock clock);

  template <typename R>
  Result<Lent<R>> getOrCreateProcess(const Context& ctx, gitcmd::RepositoryExecutor& repo, processes& pool,
                                     bool withoutMailmap, std::string_view spanName);
  // The lookup's key, or nullopt when its readers may not be shared.
  Result<std::optional<key>> buildKey(const Context& ctx, gitcmd::RepositoryExecutor& repo) const;
  void returnToCache(processes& pool, const std::shared_ptr<cacheable>& value, const std::function<void()>& cancel,
                     key k);
  void reportCacheMembers();
  void monitor();

  const Duration ttl_;
  const CacheClock clock_;
  std::unique_ptr<helper::Ticker> monitorTicker_;
  Context monitorDone_;
  CancelFunc closeMonitorDone_;
  std::thread monitorThread_;
  std::once_flag stopOnce_;
  processes objectReaders_;
  processes objectReadersWithoutMailmap_;
  std::shared_ptr<metrics> metrics_;
};

// The server's cache: pool sizes from `catfile_cache_size` of section git,
// 10 seconds of idle time, expiry checked every second. Starts its monitor.
std::shared_ptr<ProcessCache> NewCache(const config::Cfg& cfg);

// A cache with the given idle time, pool size (100 for 0 or less), ticker
// driving the expiry and clock. Starts its monitor.
std::shared_ptr<ProcessCache> newCache(Duration ttl, int64_t maxLen, std::unique_ptr<helper::Ticker> ticker,
                                       CacheClock clock);

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_CACHE_H_
