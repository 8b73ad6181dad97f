/*
 * Keeps Git object reader processes alive between requests, so that a later request for the same
 * repository can borrow one instead of starting its own. A lookup builds a key, then takes a
 * matching reader out of a pool or starts a new one, and lends it with a release function that
 * gives it back through returnToCache. A lent reader is in no pool, so nobody else can be handed
 * it meanwhile. A background thread closes idle readers whose time has run out. Stop ends that
 * thread before emptying the pools.
 */
#include "internal/git/catfile/cache.h"

#include <ctime>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/catfile/process_reader.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/mvcc/cache.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/tracing/tracing.h"

namespace ostrel::catfile {
namespace {

// Counted from the moment a reader is given back, not from its start. The monitor looks about once
// per interval, so an idle reader can outlast its expiry by roughly a second.
constexpr Duration kDefaultTTL = 10 * kSecond;
constexpr Duration kMonitorInterval = kSecond;
// Used when the configured size is zero or negative. The limit applies to each of the two pools
// separately, so up to 200 idle readers can be held in total.
constexpr int64_t kDefaultMaxLen = 100;

// The five-minute slot of the local clock: "5", "10", ..., "60".
std::string sessionID(std::chrono::system_clock::time_point now) {
  // Integer division finds the start of the slot and adding 5 gives its end: minute 4 gives "5",
  // minute 5 gives "10" and minute 59 gives "60".
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  return std::to_string(local.tm_min / 5 * 5 + 5);
}

// What a process that outlives its request keeps of the request's context:
// the values that choose how Git starts (feature flags, reference backend,
// MVCC version), and nothing that belongs to the request alone (its
// cancellation, deadline, span, correlation ID, log fields, custom fields,
// request information for metrics labels, burden-monitor entry).
Context processContext(const Context& request) {
  // Starts empty and copies in what is wanted, so a new kind of request value stays out of
  // long-lived processes unless it is added here.
  Context ctx;
  if (const metadata::MD* incoming = metadata::FromIncomingContext(request)) {
    metadata::MD flags;
    for (const auto& [name, values] : *incoming) {
      if (name.starts_with(featureflag::kMetadataPrefix)) flags.Set(name, values);
    }
    if (!flags.empty()) ctx = metadata::NewIncomingContext(ctx, std::move(flags));
  }
  if (std::optional<git::ReferenceBackend> backend = gitcmd::ReferenceBackendFromContext(request)) {
    ctx = gitcmd::ContextWithReferenceBackend(ctx, *backend);
  }
  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(request)) {
    ctx = mvcc::ContextWithRegisteredCache(ctx, std::move(cache), mvcc::CacheIDFromContext(request));
  }
  return ctx;
}

}  // namespace

// Held through a shared pointer because the cancel function of each reader keeps a reference: a
// reader released after the cache is gone must still lower the process gauge. Members are
// initialised in order of declaration, so the families have to stay above the series that are
// added to them.
struct ProcessCache::metrics {
  metrics()
      : catfileCacheCounter("ostrel_catfile_cache_total", "Counter of catfile cache hit/miss", {}),
        currentCatfileProcessesFamily("ostrel_catfile_processes", "Gauge of active catfile processes", {}),
        totalCatfileProcessesFamily("ostrel_catfile_processes_total", "Counter of catfile processes", {}),
        catfileLookupCounter(
            std::make_shared<CounterVec>("ostrel_catfile_lookups_total", "Git catfile lookups by object type",
                                         ::prometheus::Labels{})),
        catfileCacheMembers("ostrel_catfile_cache_members", "Gauge of catfile cache members by process type", {}),
        currentCatfileProcesses(currentCatfileProcessesFamily.Add({})),
        totalCatfileProcesses(totalCatfileProcessesFamily.Add({})),
        hits(catfileCacheCounter.Add({{"type", "hit"}})),
        misses(catfileCacheCounter.Add({{"type", "miss"}})),
        dirty(catfileCacheCounter.Add({{"type", "dirty"}})),
        duplicates(catfileCacheCounter.Add({{"type", "duplicate"}})),
        objectReaderMembers(catfileCacheMembers.Add({{"type", "object_reader"}})),
        objectReaderWithoutMailmapMembers(catfileCacheMembers.Add({{"type", "object_reader_without_mailmap"}})) {}

  ::prometheus::Family<::prometheus::Counter> catfileCacheCounter;
  ::prometheus::Family<::prometheus::Gauge> currentCatfileProcessesFamily;
  ::prometheus::Family<::prometheus::Counter> totalCatfileProcessesFamily;
  std::shared_ptr<CounterVec> catfileLookupCounter;
  ::prometheus::Family<::prometheus::Gauge> catfileCacheMembers;
  ::prometheus::Gauge& currentCatfileProcesses;
  ::prometheus::Counter& totalCatfileProcesses;
  // The series every lookup and give-back touches, found once.
  ::prometheus::Counter& hits;
  ::prometheus::Counter& misses;
  ::prometheus::Counter& dirty;
  ::prometheus::Counter& duplicates;
  ::prometheus::Gauge& objectReaderMembers;
  ::prometheus::Gauge& objectReaderWithoutMailmapMembers;
};

// ---------------------------------------------------------------------------
// processes

bool ProcessCache::processes::Add(entry e) {
  // Entries pushed out are collected here and closed after the lock is released, so that ending a
  // process does not hold up other users of the pool. The result tells whether a reader with the
  // same key was replaced; one dropped for lack of space does not count.
  std::vector<entry> setAside;
  bool replaced = false;
  {
    std::lock_guard lock(entriesMutex_);
    // Entries are appended as they come back, so the first match from the front is the oldest one
    // with this key.
    size_t sameKey = 0;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != e.key) continue;
      if (sameKey++ == 0) oldest = it;
    }
    if (sameKey >= maxPerKey_) {
      setAside.push_back(std::move(*oldest));
      entries_.erase(oldest);
      replaced = true;
    }
    entries_.push_back(std::move(e));
    // The front holds the longest idle readers, whatever their key, so those go first and the one
    // just added goes last.
    while (entries_.size() > maxLen_) {
      setAside.push_back(std::move(entries_.front()));
      entries_.erase(entries_.begin());
    }
  }
  for (entry& gone : setAside) {
    gone.cancel();
    cacheableAccess::close(*gone.value);
  }
  return replaced;
}

std::optional<ProcessCache::entry> ProcessCache::processes::Checkout(const key& k) {
  // Searches from the back, so the most recently returned reader is reused and older ones with the
  // same key are left to expire. The entry is removed under the same lock, which keeps two callers
  // from getting the same reader.
  std::lock_guard lock(entriesMutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != k) continue;
    entry found = std::move(*it);
    // A reverse iterator's base() points one element further on, so it is advanced first to make
    // base() name the element just found.
    entries_.erase(std::next(it).base());
    return found;
  }
  return std::nullopt;
}

void ProcessCache::processes::EnforceTTL(TimePoint now) {
  std::vector<entry> expired;
  {
    std::lock_guard lock(entriesMutex_);
    // Relies on entries being in order of expiry, which holds because each is appended with the
    // current time plus the same TTL. The scan can therefore stop at the first entry still valid;
    // one that expires exactly now is kept.
    size_t n = 0;
    while (n < entries_.size() && now > entries_[n].expiry) ++n;
    expired.assign(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.begin() + n));
    entries_.erase(entries_.begin(), entries_.begin() + n);
  }
  for (entry& gone : expired) {
    gone.cancel();
    cacheableAccess::close(*gone.value);
  }
}

void ProcessCache::processes::Evict() {
  std::vector<entry> all;
  {
    std::lock_guard lock(entriesMutex_);
    // Takes the whole list at once, so lookups can go on while the processes are closed. Readers
    // on loan are not in the list and are not touched.
    all.swap(entries_);
  }
  for (entry& gone : all) {
    gone.cancel();
    cacheableAccess::close(*gone.value);
  }
}

size_t ProcessCache::processes::size() const {
  std::lock_guard lock(entriesMutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------
// ProcessCache

std::shared_ptr<ProcessCache> NewCache(const config::Cfg& cfg) {
  // Two clocks are needed: expiry is measured with Clock, while the session slot needs the time of
  // day. Both, like the ticker, are passed in so that they can be replaced.
  return newCache(kDefaultTTL, cfg.git.catfile_cache_size, helper::NewTimerTicker(kMonitorInterval),
                  CacheClock{.Now = [] { return Clock::now(); }, .WallNow = [] { return std::chrono::system_clock::now(); }});
}

std::shared_ptr<ProcessCache> newCache(Duration ttl, int64_t maxLen, std::unique_ptr<helper::Ticker> ticker,
                                       CacheClock clock) {
  if (maxLen <= 0) maxLen = kDefaultMaxLen;
  std::shared_ptr<ProcessCache> cache(
      new ProcessCache(ttl, static_cast<size_t>(maxLen), std::move(ticker), std::move(clock)));
  // The thread gets a plain pointer on purpose. A shared one would keep the cache alive for as
  // long as the thread runs, and the destructor that stops the thread would not be reached.
  cache->monitorThread_ = std::thread([c = cache.get()] { c->monitor(); });
  return cache;
}

ProcessCache::ProcessCache(Duration ttl, size_t maxLen, std::unique_ptr<helper::Ticker> ticker, CacheClock clock)
    : ttl_(ttl),
      clock_(std::move(clock)),
      monitorTicker_(std::move(ticker)),
      objectReaders_(maxLen),
      objectReadersWithoutMailmap_(maxLen),
      metrics_(std::make_shared<metrics>()) {
  // Built on an empty context, so that no request can end the monitor; closeMonitorDone_ does it.
  std::tie(monitorDone_, closeMonitorDone_) = WithCancel(Context());
}

ProcessCache::~ProcessCache() { Stop(); }

void ProcessCache::monitor() {
  // The ticker is armed anew for each round, after the work is done, so slow clean-ups do not pile
  // up ticks.
  monitorTicker_->Reset();
  for (;;) {
    Result<std::optional<TimePoint>> tick = monitorTicker_->C().Recv(monitorDone_);
    // A receive that fails, as when monitorDone_ is cancelled, or that yields no time ends the
    // thread.
    if (!tick || !*tick) return;
    objectReaders_.EnforceTTL(clock_.Now());
    objectReadersWithoutMailmap_.EnforceTTL(clock_.Now());
    monitorTicker_->Reset();
    reportCacheMembers();
  }
}

void ProcessCache::Stop() {
  // The order matters: cancelling wakes the monitor from its wait, without which the join would
  // block. Only after the join are the ticker and the pools free of the monitor's use. The once
  // flag lets an explicit Stop be followed by the one in the destructor.
  std::call_once(stopOnce_, [this] {
    closeMonitorDone_();
    if (monitorThread_.joinable()) monitorThread_.join();
    monitorTicker_->Stop();
    Evict();
  });
}

void ProcessCache::Evict() {
  objectReaders_.Evict();
  objectReadersWithoutMailmap_.Evict();
}

void ProcessCache::reportCacheMembers() {
  // Counts idle readers only; those on loan appear in the gauge of active processes instead.
  metrics_->objectReaderMembers.Set(static_cast<double>(objectReaders_.size()));
  metrics_->objectReaderWithoutMailmapMembers.Set(static_cast<double>(objectReadersWithoutMailmap_.size()));
}

std::vector<::prometheus::MetricFamily> ProcessCache::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  for (auto* family : std::initializer_list<const ::prometheus::Collectable*>{
           &metrics_->catfileCacheCounter, &metrics_->currentCatfileProcessesFamily,
           &metrics_->totalCatfileProcessesFamily, metrics_->catfileLookupCounter.get(),
           &metrics_->catfileCacheMembers}) {
    for (auto& collected : family->Collect()) out.push_back(std::move(collected));
  }
  return out;
}

Result<std::optional<ProcessCache::key>> ProcessCache::buildKey(const Context& ctx,
                                                                gitcmd::RepositoryExecutor& repo) const {
  // Everything that affects what a reader would return goes into the key, including the object
  // directories, so a reader started for a quarantine is not lent to a request without it. An
  // empty result is not an error: it means that the reader must not be cached.
  key k{
      .sessionID = sessionID(clock_.WallNow()),
      .repoStorage = repo.GetStorageName(),
      .repoRelPath = storages::RelativePathKey(repo.GetRelativePath()),
      .repoObjDir = repo.GetGitObjectDirectory(),
      .repoAltDirs = repo.GetGitAlternateObjectDirectories(),
  };
  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx)) {
    // The pointer is read only after the wait. A reader can be reused only when the cache is
    // read-only and has a base manifest, and the pointer then becomes part of the key, which
    // separates readers of different manifests.
    if (Error err = cache->WaitUntilReady(ctx)) return std::unexpected(Errorf("waiting for MVCC cache: %w", err));
    std::string pointer = cache->BaseManifestPointer();
    if (!cache->ReadOnly() || pointer.empty()) return std::nullopt;
    k.mvccManifest = std::move(pointer);
  }
  // Readers of one Git build never serve requests that another build serves.
  Result<std::string> version = repo.GitVersion(ctx);
  if (!version) return std::unexpected(Errorf("getting Git version: %w", version.error()));
  k.gitVersion = std::move(*version);
  // The backend enters the key only when it has an execution environment of its own; otherwise the
  // field keeps its default.
  if (std::optional<git::ReferenceBackend> backend = gitcmd::ReferenceBackendFromContext(ctx);
      backend && gitcmd::backendHasDedicatedEnvironment(*backend)) {
    k.gitBuildBackend = backend->Name;
  }
  return k;
}

template <typename R>
Result<Lent<R>> ProcessCache::getOrCreateProcess(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                                 processes& pool, bool withoutMailmap, std::string_view spanName) {
  // Serves all three public lookups. R selects the interface the caller gets, while pool and
  // withoutMailmap must belong together, because the key does not record the mailmap setting.
  auto [span, spanCtx] = tracing::StartSpanIfHasParent(ctx, spanName);
  // A destructor does this so that each return below, errors included, ends the span and refreshes
  // the gauges.
  struct onReturn {
    ProcessCache* cache;
    ::ostrel::trace::Span& span;
    ~onReturn() {
      span.End();
      cache->reportCacheMembers();
    }
  } finally{this, *span};

  // The pools hold the common base type, so the interface asked for has to be recovered by a cast
  // that is checked at run time.
  auto as = [](std::shared_ptr<cacheable> value) -> Result<std::shared_ptr<R>> {
    if (auto reader = std::dynamic_pointer_cast<R>(value)) return reader;
    if constexpr (std::is_same_v<R, catfile::ObjectInfoReader>) {
      return std::unexpected(Errorf("expected object info reader, got %s", "*" + DemangledTypeName(typeid(*value))));
    } else {
      return std::unexpected(Errorf("expected object reader, got %s", "*" + DemangledTypeName(typeid(*value))));
    }
  };

  Result<std::optional<key>> k = buildKey(ctx, repo);
  if (!k) return std::unexpected(k.error());
  const bool cacheable = k->has_value();
  // Weak, so that a reader on loan does not keep the cache alive.
  std::weak_ptr<ProcessCache> self = weak_from_this();

  // A reader that will not be cached stays bound to the request's own context and ends with it at
  // the latest.
  Context processCtx = ctx;
  if (cacheable) {
    if (std::optional<entry> found = pool.Checkout(**k)) {
      metrics_->hits.Increment();
      span->SetAttributes({{"hit", true}});
      Result<std::shared_ptr<R>> reader = as(found->value);
      if (!reader) {
        // The reader has already left the pool, so it must be ended here or nothing would do it.
        found->cancel();
        cacheableAccess::close(*found->value);
        return std::unexpected(reader.error());
      }
      // Shared by all copies of the release function, so the reader is given back once however
      // often they are called.
      auto once = std::make_shared<std::once_flag>();
      // The pool is part of the cache, so the reference may be used only after lock() has
      // succeeded. The key is the one from the lookup: a reader borrowed at minute 4 and released
      // at minute 5 goes back under "5", where lookups asking for "10" no longer find it.
      return Lent<R>(*reader, [self, &pool, once, value = found->value, cancel = found->cancel, key = **k] {
        std::call_once(*once, [&] {
          if (auto cache = self.lock()) {
            cache->returnToCache(pool, value, cancel, key);
          } else {
            cancel();
            cacheableAccess::close(*value);
          }
        });
      });
    }
    metrics_->misses.Increment();
    span->SetAttributes({{"hit", false}});
    // From here on the process must survive the end of the request that started it, so it gets a
    // context without that request's cancellation.
    processCtx = processContext(ctx);
  }

  auto [readerCtx, cancelReader] = WithCancel(processCtx);
  std::vector<ObjectReaderOption> opts;
  if (withoutMailmap) opts.push_back(WithoutMailmap());
  Result<std::shared_ptr<objectReader>> started = newObjectReader(readerCtx, repo, metrics_->catfileLookupCounter, opts);
  if (!started) {
    cancelReader();
    return std::unexpected(started.error());
  }
  // Counted only once the start has succeeded. The gauge is lowered again by cancel below, which
  // travels with the reader through each loan, so both stay matched.
  metrics_->totalCatfileProcesses.Increment();
  metrics_->currentCatfileProcesses.Increment();

  std::shared_ptr<catfile::cacheable> value = *started;
  // Runs at most once, whichever path ends the reader.
  std::function<void()> cancel = [destroyed = std::make_shared<std::once_flag>(), cancelReader, value,
                                  m = metrics_] {
    std::call_once(*destroyed, [&] {
      cancelReader();
      cacheableAccess::close(*value);
      m->currentCatfileProcesses.Decrement();
    });
  };

  auto once = std::make_shared<std::once_flag>();
  ReleaseFunc release;
  if (cacheable) {
    release = [self, &pool, once, value, cancel, key = **k] {
      std::call_once(*once, [&] {
        if (auto cache = self.lock()) {
          cache->returnToCache(pool, value, cancel, key);
        } else {
          cancel();
        }
      });
    };
  } else {
    // With no pool to go back to, releasing the reader ends it.
    release = [once, cancel] { std::call_once(*once, cancel); };
  }
  return Lent<R>(*started, std::move(release));
}

void ProcessCache::returnToCache(processes& pool, const std::shared_ptr<cacheable>& value,
                                 const std::function<void()>& cancel, key k) {
  // Decides the fate of a released reader. A closed or dirty one cannot serve another request and
  // is ended; only the dirty case is counted. Anything else goes back with a fresh expiry, so a
  // reader in steady use does not run out of time. A duplicate is counted when its return pushed
  // out an older reader with the same key.
  if (value == nullptr || cacheableAccess::isClosed(*value)) {
    cancel();
  } else if (cacheableAccess::isDirty(*value)) {
    cancel();
    metrics_->dirty.Increment();
    cacheableAccess::close(*value);
  } else if (pool.Add(entry{std::move(k), value, clock_.Now() + ttl_.ToChrono(), cancel})) {
    metrics_->duplicates.Increment();
  }
  reportCacheMembers();
}

Result<Lent<catfile::ObjectInfoReader>> ProcessCache::ObjectInfoReader(const Context& ctx,
                                                                       gitcmd::RepositoryExecutor& repo) {
  // Uses the same pool and span name as ObjectReader, so a reader returned by one kind of lookup
  // can serve the other.
  return getOrCreateProcess<catfile::ObjectInfoReader>(ctx, repo, objectReaders_, false, "catfile.ObjectReader");
}

Result<Lent<ObjectContentReader>> ProcessCache::ObjectReader(const Context& ctx, gitcmd::RepositoryExecutor& repo) {
  return getOrCreateProcess<ObjectContentReader>(ctx, repo, objectReaders_, false, "catfile.ObjectReader");
}

Result<Lent<ObjectContentReader>> ProcessCache::ObjectReaderWithoutMailmap(const Context& ctx,
                                                                          gitcmd::RepositoryExecutor& repo) {
  // Needs a pool of its own: keys are equal with and without mailmap, so in a shared pool a
  // request could get a reader of the wrong kind.
  return getOrCreateProcess<ObjectContentReader>(ctx, repo, objectReadersWithoutMailmap_, true,
                                                 "catfile.ObjectReaderWithoutMailmap");
}

}  // namespace ostrel::catfile
