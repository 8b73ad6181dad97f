/*
 * Serves one generated byte stream to many callers by writing it to a file once and letting each
 * caller read that file. Fetch gets a reader from getStream; on a miss, newEntry starts a detached
 * thread that runs the generator into the entry's pipe and publishes the outcome through a waiter.
 * A caller first copies to the end of the file and then asks the waiter, since a failed stream
 * ends like a complete one. mu_ orders lookups, insertions, failures and expiry; the filter in
 * front counts requests under a mutex of its own.
 */
#include "internal/streamcache/streamcache.h"

#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "corvik/monitoring/registry.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/helper/counting_writer.h"
#include "internal/streamcache/metrics.h"
#include "internal/streamcache/pipe.h"

namespace ostrel::streamcache {

std::pair<FetchResult, Error> NullCache::Fetch(const Context&, const std::string&, Writer& dst,
                                               const Generator& generate) {
  helper::CountingWriter counter(dst);
  Error err = generate(counter);
  return {FetchResult{.written = counter.N, .created = true}, err};
}

std::shared_ptr<Cache> NewNullCache() { return std::make_shared<NullCache>(); }

// The generator's outcome, published once.
struct cache::waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;

  // Stores err and releases the waiters; only the first call counts.
  void SetError(Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }

  // The generator's error once it is published, or the context's error
  // when ctx ends first.
  Error Wait(const Context& ctx) {
    // Registered before mu is taken, because the callback locks mu itself. It needs that lock so
    // the wake-up cannot fall between the predicate's check of ctx and the start of the sleep,
    // where it would be lost.
    ContextCallback wake = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
    if (done) return err;
    return ctx.Err();
  }
};

struct cache::entry {
  std::string key;
  std::shared_ptr<pipe> p;
  TimePoint created;
  std::shared_ptr<waiter> w = std::make_shared<waiter>();
};

// What getStream hands Fetch: a reader of the entry's file, or none when
// no entry could be made and the generator is to run directly.
struct cache::stream {
  std::unique_ptr<pipeReader> reader;
  std::shared_ptr<waiter> w;
  bool created = false;
};

namespace {

// Runs generate into p and closes p on every way out; a thrown exception
// becomes "panic: %v".
Error runCreate(pipe& p, const Generator& generate) {
  Error err;
  try {
    err = generate(p);
    // Closing can fail too, and then the whole stream counts as failed. The Close after the
    // handlers also follows a successful one here, so the pipe has to bear a second call.
    if (!err) err = p.Close();
  } catch (const std::exception& e) {
    err = Errorf("panic: %v", std::string(e.what()));
  } catch (...) {
    err = NewError("panic: unknown exception");
  }
  (void)p.Close();
  return err;
}

}  // namespace

// The initialisers read logger_ and opts_ because the parameters are moved from by then, which
// relies on both members being declared before files_ and expiryTicker_. stopCtx_ must be set
// before the loop starts, since expiryLoop waits on it.
cache::cache(const config::StreamCacheConfig& cfg, log::Logger logger, Options opts)
    : cfg_(cfg),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      files_(cfg.dir, cfg.max_age, logger_, opts_.cleanupTicker),
      expiryTicker_(opts_.expiryTicker(cleanupInterval(cfg.max_age))),
      loop_(logger_, 60 * kSecond) {
  std::tie(stopCtx_, stop_) = WithCancel(Context());
  loop_.Go([this] { expiryLoop(); });
}

cache::~cache() { Stop(); }

void cache::Stop() {
  std::call_once(stopOnce_, [this] {
    stop_();
    loop_.Cancel();
    files_.Stop();
  });
}

size_t cache::indexSize() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

void cache::expiryLoop() {
  for (;;) {
    expiryTicker_->Reset();
    if (!expiryTicker_->C().Recv(stopCtx_)) return;
    clean();
  }
}

void cache::deleteLocked(const std::string& key, const entry* e) {
  auto it = index_.find(key);
  // A null e matches whatever entry holds the key. Otherwise the address decides, which works
  // while the caller holds a reference to e: no newer entry can then have the same address.
  if (it == index_.end() || (e != nullptr && it->second.get() != e)) return;
  index_.erase(it);
  metrics().indexEntries.Add({{"dir", cfg_.dir}, {"cache_name", cfg_.Name}}).Set(static_cast<double>(index_.size()));
}

void cache::clean() {
  std::vector<std::shared_ptr<pipe>> expired;
  {
    std::lock_guard lock(mu_);
    const TimePoint cutoff = opts_.now() - cfg_.max_age.ToChrono();
    for (auto it = index_.begin(); it != index_.end();) {
      // Strictly older: with a max_age of 60 s, an entry created at 3600 s stays at 3660 s (cutoff
      // 3600) and goes at 3661 s (cutoff 3601).
      if (it->second->created < cutoff) {
        expired.push_back(it->second->p);
        it = index_.erase(it);
      } else {
        ++it;
      }
    }
    if (!expired.empty()) {
      metrics()
          .indexEntries.Add({{"dir", cfg_.dir}, {"cache_name", cfg_.Name}})
          .Set(static_cast<double>(index_.size()));
    }
  }
  if (expired.empty()) return;
  // Holds no reference to the cache: its owner may go meanwhile.
  std::thread([expired = std::move(expired), logger = logger_, onRemoval = opts_.onRemoval] {
    for (const std::shared_ptr<pipe>& p : expired) {
      Error err = p->RemoveFile();
      if (err && !os::IsNotExist(err)) logger.WithError(err).Error("streamcache: remove file evicted from index");
    }
    if (onRemoval) onRemoval();
  }).detach();
}

// Runs with mu_ held by getStream until the entry is in the index. A generator that fails at once
// therefore blocks on mu_ in its thread, and finds its entry there to remove once it gets the
// lock.
Result<cache::stream> cache::newEntry(const Context& ctx, const std::string& key, const Generator& generate) {
  auto e = std::make_shared<entry>();
  e->key = key;
  e->created = opts_.now();
  auto file = files_.Create();
  if (!file) return std::unexpected(file.error());
  auto made = newPipe(file->first, file->second, cfg_.backpressure, ctx);
  if (!made) return std::unexpected(made.error());
  e->p = made->second;

  // The creator task: bound to no caller, so one caller going away does not
  // stop a stream that others read.
  std::thread([self = shared_from_this(), e, generate] {
    // The captured self and e keep the cache and the entry alive until the generator has ended.
    Error err = runCreate(*e->p, generate);
    if (err) {
      {
        std::lock_guard lock(self->mu_);
        // A newer entry may hold the key by now (this one was orphaned or
        // expired): that one stays.
        self->deleteLocked(e->key, e.get());
      }
      // Logged once the entry is gone, so whoever reads the log finds the
      // index without it.
      self->logger_.WithError(err).Error("create cache entry");
    }
    // Published last: a caller that gets the error and retries at once must not meet the failed
    // entry again.
    e->w->SetError(err);
  }).detach();

  index_[key] = e;
  metrics().indexEntries.Add({{"dir", cfg_.dir}, {"cache_name", cfg_.Name}}).Set(static_cast<double>(index_.size()));
  return stream{.reader = std::move(made->first), .w = e->w, .created = true};
}

Result<cache::stream> cache::getStream(const Context& ctx, const std::string& key, const Generator& generate) {
  // Held through lookup and creation, so when two callers miss the same key together, the second
  // finds the first one's entry and starts no generator.
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    auto reader = it->second->p->OpenReader(ctx);
    if (reader) return stream{.reader = std::move(*reader), .w = it->second->w, .created = false};
    // The entry takes no more readers, so it makes way for a new one, though its own thread may
    // still be running.
    deleteLocked(key, nullptr);
  }
  return newEntry(ctx, key, generate);
}

std::pair<FetchResult, Error> cache::Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                           const Generator& generate) {
  auto s = getStream(ctx, key, generate);
  if (!s) {
    // A cache that cannot store (a full disk, say) only stops caching.
    logger_.WithError(s.error()).Warn("streamcache: create cache entry failed, running generator directly");
    helper::CountingWriter counter(dst);
    Error err = generate(counter);
    return {FetchResult{.written = counter.N, .created = true}, err};
  }
  helper::CountingWriter counter(dst);
  auto copied = Copy(counter, *s->reader);
  Error closeErr = s->reader->Close();
  if (!copied) return {FetchResult{.written = counter.N, .created = s->created}, copied.error()};
  (void)closeErr;
  return {FetchResult{.written = counter.N, .created = s->created}, s->w->Wait(ctx)};
}

minOccurrences::minOccurrences(std::shared_ptr<Cache> c, int64_t n, Duration minAge, std::function<TimePoint()> now)
    : cache_(std::move(c)), n_(n), minAge_(minAge), now_(std::move(now)) {}

// A key's old count is added at its first request in the new window and erased from the old map,
// so it is added once: after 3 old requests the next one counts 4, then 5. Windows change on a
// request, not on a timer, and at most once per call.
int64_t minOccurrences::incr(const std::string& key) {
  std::lock_guard lock(mu_);
  const TimePoint now = now_();
  if (!rotatedAt_ || now - *rotatedAt_ > minAge_.ToChrono()) {
    rotatedAt_ = now;
    oldCount_ = std::move(newCount_);
    // A moved-from optional still holds a value; without the reset, the block below would not make
    // a fresh map.
    newCount_.reset();
  }
  if (!newCount_) {
    newCount_.emplace();
    newCount_->reserve(oldCount_ ? oldCount_->size() : 0);
  }
  int64_t& count = (*newCount_)[key];
  ++count;
  if (oldCount_) {
    if (auto it = oldCount_->find(key); it != oldCount_->end()) {
      if (it->second > 0) {
        count += it->second;
        oldCount_->erase(it);
      }
    }
  }
  return count;
}

std::pair<FetchResult, Error> minOccurrences::Fetch(const Context& ctx, const std::string& key, Writer& dst,
                                                    const Generator& generate) {
  // With n_ at 1, the first request counts 1 and runs directly, the second counts 2 and goes to
  // the cache. With n_ at 0, the first one does already.
  if (incr(key) > n_) return cache_->Fetch(ctx, key, dst, generate);
  return null_.Fetch(ctx, key, dst, generate);
}

std::shared_ptr<Cache> New(const config::StreamCacheConfig& cfg, const log::Logger& logger, Options opts) {
  if (!cfg.enabled) return NewNullCache();
  auto& enabled = ::prometheus::BuildGauge()
                      .Name(Sprintf("ostrel_%s_cache_enabled", cfg.Name))
                      .Help(Sprintf("If set to 1, indicates that the cache for %s has been enabled in this process",
                                    cfg.Name))
                      .Register(*monitoring::DefaultRegistry());
  enabled.Add({{"dir", cfg.dir}, {"max_age", Sprintf("%d", cfg.max_age.Nanoseconds() / kSecond.Nanoseconds())}})
      .Set(1);
  // Copied before opts is moved into the cache, so that the filter gets the same clock.
  std::function<TimePoint()> now = opts.now;
  auto c = std::make_shared<cache>(cfg, logger, std::move(opts));
  return std::make_shared<minOccurrences>(std::move(c), cfg.min_occurrences, cfg.max_age, std::move(now));
}

}  // namespace ostrel::streamcache
