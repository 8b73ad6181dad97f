/*
 * Implements the blocking lock as a loop of attempts, each a registration for wake-ups followed by
 * one upsert whose returned row means the lock is held. A failed attempt hands its registration to
 * Lock, which sleeps on it and starts over when woken. Two background tasks feed those sleeps: one
 * passes notifications to the dispatcher, the other deletes lapsed rows. The connection,
 * dispatcher, holder salt and metrics live in one shared state object, which the tasks and every
 * lock handed out keep alive. Acquisition times are kept in memory only for the metrics; ownership
 * is decided by the table alone.
 */
#include "internal/kestrane/datastore/write_lock.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <optional>
#include <random>

#include "internal/base/format.h"
#include "internal/helper/ticker.h"
#include "internal/kestrane/datastore/listener.h"

namespace ostrel::kestrane::datastore {
namespace {

constexpr char kReleaseChannel[] = "repository_reference_write_lock_releases";
// Bounds how long Unlock can block its caller, since its query runs on a context that the caller
// cannot cancel.
constexpr Duration kUnlockTimeout = 3 * kSecond;
constexpr Duration kReconnectInterval = 5 * kSecond;

// The buckets the metrics library gives a histogram by default.
const ::prometheus::Histogram::BucketBoundaries kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                   0.5,   1,    2.5,   5,    10};

// A bijection of 64-bit values that scatters neighbouring inputs (the
// finaliser of splitmix64): distinct transaction IDs of one manager always
// get distinct holders.
uint64_t Mix64(uint64_t x) {
  // Each step can be undone: a right shift xored into its own input is reversible, and so is
  // multiplication by an odd number modulo 2^64. An even multiplier would let two transactions
  // share a holder. Zero maps to zero, so 0 is a possible holder and must not be used to mean
  // "none".
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Joins two 32-bit draws into 64 bits. The widening comes before the shift because shifting a
// 32-bit value by 32 is undefined.
uint64_t RandomSalt() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ uint64_t{rd()};
}

// An interval parameter: whole microseconds, as PostgreSQL keeps them.
std::string Interval(Duration d) { return Sprintf("%d microseconds", d.Microseconds()); }

// Fractional seconds, the unit of the histogram buckets: 1500 ms gives 1.5.
double SecondsSince(TimePoint start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Tells an ordinary shutdown from a real fault, so that stopping the manager logs no listener
// error.
bool IsContextEnd(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

}  // namespace

// ---------------------------------------------------------------------------
// Release dispatcher

std::pair<lockReleaseDispatcher::WakeUp, std::function<void()>> lockReleaseDispatcher::RegisterForLockRelease(
    const LockID& id) {
  // Every registration gets its own channel, and the pointer doubles as its identity when
  // cancelling, so two waiters for one lock never remove each other.
  auto ch = std::make_shared<Chan<std::monostate>>();
  {
    std::lock_guard lock(mu_);
    waiters_[id].push_back(ch);
  }
  // Cancelling is harmless after a wake-up or a second time, because the channel is then no longer
  // found. Dropping the emptied list keeps the map from growing with every lock ID ever tried. The
  // function holds a plain pointer to the dispatcher and must not be called after the dispatcher
  // is gone.
  return {ch, [this, id, ch] {
            std::lock_guard lock(mu_);
            auto it = waiters_.find(id);
            if (it == waiters_.end()) return;
            auto& list = it->second;
            list.erase(std::remove(list.begin(), list.end(), ch), list.end());
            if (list.empty()) waiters_.erase(it);
          }};
}

// The payload has to be spelled exactly as repoLockID builds it, or no waiter is found. The list
// is taken out under the mutex, which makes this call the only one to close those channels;
// closing happens after the mutex is released, so woken threads can register again at once.
void lockReleaseDispatcher::Notified(wxsql::Notification n) {
  std::vector<WakeUp> woken;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(n.Payload);
    if (it == waiters_.end()) return;
    woken = std::move(it->second);
    waiters_.erase(it);
  }
  for (const WakeUp& ch : woken) ch->Close();
}

void lockReleaseDispatcher::Connected() {
  std::map<LockID, std::vector<WakeUp>> old;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the map in one step. A waiter that registers afterwards lands in the new
    // map and stays asleep until the next event.
    old.swap(waiters_);
  }
  for (const auto& [id, list] : old) {
    for (const WakeUp& ch : list) ch->Close();
  }
}

// Counts registrations, not lock IDs: two waiters on one lock and one on another give 3.
size_t lockReleaseDispatcher::Registered() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, list] : waiters_) n += list.size();
  return n;
}

// ---------------------------------------------------------------------------
// Manager

// What the manager shares with the locks it hands out.
struct RepoReferenceWriteLockManager::state {
  std::shared_ptr<wxsql::Querier> qc;
  lockReleaseDispatcher handler;
  Duration renewInterval;
  log::Logger logger;
  // Drawn once: the holder of transaction T is Mix64(salt ^ T).
  uint64_t salt;

  // Guards lockAcquiredAt, which holds the first acquisition time of each lock this manager counts
  // in the held gauge. An entry is added together with the gauge's increment and removed together
  // with its decrement.
  std::mutex acquiredMu;
  std::map<LockID, TimePoint> lockAcquiredAt;

  ::prometheus::Family<::prometheus::Counter> lockAcquiredTotal{
      "ostrel_kestrane_repo_reference_write_lock_acquired_total",
      "Total number of repository reference write locks acquired for the first time, partitioned by virtual "
      "storage.",
      {}};
  ::prometheus::Family<::prometheus::Gauge> locksHeld{
      "ostrel_kestrane_repo_reference_write_locks_held",
      "Current number of repository reference write locks held, per virtual storage.", {}};
  ::prometheus::Family<::prometheus::Histogram> lockHoldDuration{
      "ostrel_kestrane_repo_reference_write_lock_hold_duration_seconds",
      "Duration in seconds that repository reference write locks are held (from successful acquisition to "
      "unlock).",
      {}};
  ::prometheus::Family<::prometheus::Histogram> operationDuration{
      "ostrel_kestrane_repo_reference_write_lock_operation_duration_seconds",
      "Duration in seconds of repository reference write lock database operations, by operation (trylock, "
      "unlock, renew).",
      {}};
  // Shared because the listener increments it while Collect reads it.
  std::shared_ptr<::prometheus::Family<::prometheus::Counter>> reconnectTotal = NewReconnectCounter(
      "ostrel_kestrane_lock_release_listener_reconnects_total",
      "Counts amount of reconnects to listen for notification from write lock release channel");

  // The conversion to signed keeps all 64 bits, so holders stay distinct; about half of them are
  // negative.
  int64_t Holder(uint64_t txn_id) const { return static_cast<int64_t>(Mix64(salt ^ txn_id)); }

  // Counts attempts rather than Lock calls: a call that finds the lock taken twice and then gets
  // it adds two "contended" and one "new_acquisition".
  void CountAcquired(const std::string& virtual_storage, const char* result) {
    lockAcquiredTotal.Add({{"virtual_storage", virtual_storage}, {"result", result}}).Increment();
  }
  // Called before the result is checked, so failed queries are timed as well.
  void ObserveOperation(const std::string& virtual_storage, const char* operation, TimePoint start) {
    operationDuration.Add({{"virtual_storage", virtual_storage}, {"operation", operation}}, kDefaultBuckets)
        .Observe(SecondsSince(start));
  }

  // The outcome of one attempt: a lock, or the registration to wait on.
  struct attempt {
    // Either lock is set and the other two are null, or lock is empty and both are set. In the
    // second case the receiver owns the registration and must call cancel if it stops waiting
    // without being woken.
    std::optional<RepoLock> lock;
    lockReleaseDispatcher::WakeUp wakeUp;
    std::function<void()> cancel;
  };
  Result<attempt> tryLock(const std::shared_ptr<state>& self, const Context& ctx, const std::string& virtual_storage,
                          const std::string& relative_path, uint64_t txn_id);
  Error unlock(const std::string& virtual_storage, const std::string& relative_path, uint64_t txn_id);
  Error renew(const Context& ctx, const std::string& virtual_storage, const std::string& relative_path,
              uint64_t txn_id);
  void cleanUpExpired(const Context& ctx);
};

Result<RepoReferenceWriteLockManager::state::attempt> RepoReferenceWriteLockManager::state::tryLock(
    const std::shared_ptr<state>& self, const Context& ctx, const std::string& virtual_storage,
    const std::string& relative_path, uint64_t txn_id) {
  const LockID id = repoLockID(virtual_storage, relative_path);
  // Registered before the attempt: a release announced between a failed
  // attempt and the wait still wakes the waiter.
  auto [wakeUp, cancel] = handler.RegisterForLockRelease(id);
  const TimePoint start = Clock::now();
  // Three cases: no row inserts one; a lapsed row, or one of the same holder, is overwritten; a
  // live row of another holder fails the WHERE and returns nothing. With a 20 second lease written
  // at 12:00:00, another holder gets no row at 12:00:10 but takes the lock at 12:00:21. NOW() is
  // the database's clock, so differing router clocks do not matter.
  auto rows = qc->QueryContext(ctx,
                               "INSERT INTO repository_reference_write_locks (lock_id, holder_txn_id, expired_at) "
                               "VALUES ($1, $2, NOW() + $3::INTERVAL) "
                               "ON CONFLICT (lock_id) DO UPDATE SET "
                               "holder_txn_id = EXCLUDED.holder_txn_id, expired_at = EXCLUDED.expired_at "
                               "WHERE repository_reference_write_locks.expired_at < NOW() "
                               "OR repository_reference_write_locks.holder_txn_id = EXCLUDED.holder_txn_id "
                               "RETURNING lock_id, holder_txn_id, expired_at",
                               {id, Holder(txn_id), Interval(renewInterval)});
  ObserveOperation(virtual_storage, "trylock", start);
  if (!rows) {
    CountAcquired(virtual_storage, "error");
    // A registration that nobody will wait on has to be withdrawn, or it would stay in the map
    // until the next release or reconnect.
    cancel();
    return std::unexpected(Errorf("acquire repo reference write lock: %s, %w", id, rows.error()));
  }
  if (rows->Next()) {
    std::string lock_id, expired_at;
    int64_t holder = 0;
    Error err = rows->Scan(&lock_id, &holder, &expired_at);
    rows->Close();
    cancel();
    if (err) return std::unexpected(Errorf("acquire repo reference write lock: %s, %w", id, err));
    bool first = false;
    {
      std::lock_guard lock(acquiredMu);
      // An existing entry is left as it is, so a transaction that locks the same repository again
      // is neither counted twice nor has its hold time restarted.
      first = lockAcquiredAt.try_emplace(id, Clock::now()).second;
    }
    if (first) {
      locksHeld.Add({{"virtual_storage", virtual_storage}}).Increment();
      CountAcquired(virtual_storage, "new_acquisition");
    }
    // Both functions own the state through self, which keeps the connection and the metrics usable
    // after the manager is destroyed.
    RepoLock lock{
        [self, virtual_storage, relative_path, txn_id] { return self->unlock(virtual_storage, relative_path, txn_id); },
        [self, virtual_storage, relative_path, txn_id](const Context& c) {
          return self->renew(c, virtual_storage, relative_path, txn_id);
        }};
    return attempt{std::move(lock), nullptr, nullptr};
  }
  rows->Close();
  CountAcquired(virtual_storage, "contended");
  return attempt{std::nullopt, std::move(wakeUp), std::move(cancel)};
}

Error RepoReferenceWriteLockManager::state::unlock(const std::string& virtual_storage,
                                                   const std::string& relative_path, uint64_t txn_id) {
  const LockID id = repoLockID(virtual_storage, relative_path);
  // A context of its own: a release must work after the caller's ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUnlockTimeout);
  const TimePoint start = Clock::now();
  // Matching the holder protects a lock that someone else took over after the lease lapsed.
  // Deleting no row still counts as success.
  auto res = qc->ExecContext(ctx,
                             "DELETE FROM repository_reference_write_locks WHERE lock_id = $1 AND holder_txn_id = $2",
                             {id, Holder(txn_id)});
  cancel();
  ObserveOperation(virtual_storage, "unlock", start);
  // Returning here keeps the acquisition entry, so the lock stays in the held gauge and a later
  // successful Unlock can still settle it.
  if (!res) return Errorf("release repo reference write lock: %s, %w", id, res.error());
  std::optional<TimePoint> acquired;
  {
    std::lock_guard lock(acquiredMu);
    if (auto it = lockAcquiredAt.find(id); it != lockAcquiredAt.end()) {
      acquired = it->second;
      lockAcquiredAt.erase(it);
    }
  }
  // A repeated Unlock finds no entry and therefore does not lower the gauge again.
  if (acquired) {
    locksHeld.Add({{"virtual_storage", virtual_storage}}).Decrement();
    lockHoldDuration.Add({{"virtual_storage", virtual_storage}}, kDefaultBuckets).Observe(SecondsSince(*acquired));
  }
  return nullptr;
}

Error RepoReferenceWriteLockManager::state::renew(const Context& ctx, const std::string& virtual_storage,
                                                  const std::string& relative_path, uint64_t txn_id) {
  const LockID id = repoLockID(virtual_storage, relative_path);
  const TimePoint start = Clock::now();
  // The new expiry counts from now and is not added to the old one: renewing a 20 second lease at
  // 12:00:15 moves its end to 12:00:35. Expiry is not checked, so a lapsed lease can still be
  // renewed while its row exists under the same holder.
  auto rows = qc->QueryContext(ctx,
                               "UPDATE repository_reference_write_locks SET expired_at = NOW() + $3::INTERVAL "
                               "WHERE lock_id = $1 AND holder_txn_id = $2 RETURNING expired_at",
                               {id, Holder(txn_id), Interval(renewInterval)});
  ObserveOperation(virtual_storage, "renew", start);
  if (!rows) return Errorf("renew repo reference write lock (executing query): %s, %w", id, rows.error());
  if (!rows->Next()) {
    rows->Close();
    return Errorf("renew repo reference write lock (no rows): %s", id);
  }
  std::string expired_at;
  Error err = rows->Scan(&expired_at);
  rows->Close();
  if (err) return Errorf("renew repo reference write lock (iterating rows): %s, %w", id, err);
  return nullptr;
}

// Removes lapsed rows of every router, not just this one's. The condition is the one under which
// the upsert allows a takeover, so a live lease is never touched. After a failure the next tick
// tries again.
void RepoReferenceWriteLockManager::state::cleanUpExpired(const Context& ctx) {
  auto res = qc->ExecContext(ctx, "DELETE FROM repository_reference_write_locks WHERE expired_at < NOW()");
  if (!res) {
    // Ending with the manager is no failure of the clean-up.
    if (!ctx.Done()) logger.WithError(res.error()).Error("cleanup expired lock");
    return;
  }
  logger.WithField("count", Value(res->RowsAffected())).Info("clean up expired repository reference write locks");
}

RepoReferenceWriteLockManager::RepoReferenceWriteLockManager(const Context& parent, std::shared_ptr<wxsql::Querier> qc,
                                                             const config::DB& conf, log::Logger logger,
                                                             RepoReferenceWriteLockTimings timings)
    : state_(std::make_shared<state>()) {
  // The state must be complete before the tasks below start, since they read it without a lock.
  state_->qc = std::move(qc);
  state_->renewInterval = timings.renewInterval;
  state_->logger = logger;
  state_->salt = RandomSalt();

  // A child context lets the destructor stop the tasks while the parent still runs, and the end of
  // the parent stops them too.
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  auto listener = std::make_shared<ResilientListener>(conf, helper::NewTimerTicker(kReconnectInterval),
                                                      logger.WithField("component", "resilient_listener"),
                                                      state_->reconnectTotal);
  // The task captures the state rather than the manager, so the handler it passes on lives as long
  // as the task does.
  tasks_.emplace_back([s = state_, listener, ctx = ctx] {
    Error err = listener->Listen(ctx, s->handler, {kReleaseChannel});
    if (err && !IsContextEnd(err)) s->logger.WithError(err).Error("notifications listener terminated");
  });
  tasks_.emplace_back([s = state_, ctx = ctx, interval = timings.cleanupInterval] {
    auto ticker = helper::NewTimerTicker(interval);
    for (;;) {
      ticker->Reset();
      if (!ticker->C().Recv(ctx)) break;
      s->cleanUpExpired(ctx);
    }
    ticker->Stop();
  });
}

RepoReferenceWriteLockManager::~RepoReferenceWriteLockManager() {
  // Must come before the joins: both tasks run until their context ends, so joining first could
  // block forever.
  cancel_();
  for (std::jthread& t : tasks_) t.join();
}

std::shared_ptr<RepoReferenceWriteLockManager> NewRepoReferenceWriteLockManager(const Context& ctx,
                                                                                std::shared_ptr<wxsql::Querier> qc,
                                                                                const config::DB& conf,
                                                                                log::Logger logger,
                                                                                RepoReferenceWriteLockTimings timings) {
  // The constructor is private, so std::make_shared could not call it; this friend function can.
  return std::shared_ptr<RepoReferenceWriteLockManager>(
      new RepoReferenceWriteLockManager(ctx, std::move(qc), conf, std::move(logger), timings));
}

// Being woken grants nothing: all waiters of a lock wake together and race again, with no order
// among them. If three wake and one wins, the other two register anew. A transaction that already
// holds the lock gets it again at once, but there is no nesting count, so a single Unlock releases
// it.
Result<RepoLock> RepoReferenceWriteLockManager::Lock(const Context& ctx, const std::string& virtual_storage,
                                                     const std::string& relative_path, uint64_t txn_id) {
  for (;;) {
    auto attempt = state_->tryLock(state_, ctx, virtual_storage, relative_path, txn_id);
    if (!attempt) return std::unexpected(attempt.error());
    if (attempt->lock) return std::move(*attempt->lock);
    // A lapsing lease wakes nobody by itself; only the row's deletion or a reconnect does. With
    // the default timings, a vanished holder's row lapses up to 20 seconds after its last renewal
    // and may wait about 40 more for the clean-up, so a waiter can sleep for roughly a minute.
    auto woken = attempt->wakeUp->Recv(ctx);
    // Closing the channel makes Recv succeed, so failure here means that ctx ended. The
    // registration is then still in place and has to be removed.
    if (!woken) {
      attempt->cancel();
      return std::unexpected(Errorf("wait for lock: %w", woken.error()));
    }
  }
}

std::vector<::prometheus::MetricFamily> RepoReferenceWriteLockManager::Collect() const {
  std::vector<::prometheus::MetricFamily> out;
  for (const auto* family : std::initializer_list<const ::prometheus::Collectable*>{
           &state_->lockAcquiredTotal, &state_->locksHeld, &state_->lockHoldDuration, &state_->operationDuration,
           state_->reconnectTotal.get()}) {
    for (auto& mf : family->Collect()) out.push_back(std::move(mf));
  }
  return out;
}

// The reference points into the shared state, so it must not be used once the manager and all its
// locks are gone.
const lockReleaseDispatcher& RepoReferenceWriteLockManager::Dispatcher() const { return state_->handler; }

}  // namespace ostrel::kestrane::datastore
