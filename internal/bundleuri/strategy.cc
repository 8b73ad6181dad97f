/*
 * Decides from the rhythm of fetches when a repository's bundle is generated. Evaluate queues a
 * request, one thread weighs it against the repository's recent fetches, and granted requests pass
 * through a second queue to a fixed set of workers that run the callback. A third thread drops
 * stale entries. These threads share state_ under stateMu_, and nothing is taken off the queues
 * until Start has run.
 */
#include "internal/base/format.h"
#include "internal/bundleuri/bundleuri.h"

namespace ostrel::bundleuri {

Result<std::shared_ptr<OccurrenceStrategy>> NewOccurrenceStrategy(log::Logger logger, int threshold,
                                                                  Duration interval, int maxConcurrent,
                                                                  Duration maxBundleAge) {
  // With a threshold of 1 the newest and the oldest occurrence would be the same entry, their
  // distance zero, and every fetch would count as frequent.
  if (threshold < 2) return std::unexpected(Errorf("threshold must be >= 2; it is (%d)", threshold));
  return std::make_shared<OccurrenceStrategy>(std::move(logger), threshold, interval, maxConcurrent, maxBundleAge);
}

// A maxConcurrent of zero or less becomes 1; without a worker, granted requests would stay queued.
OccurrenceStrategy::OccurrenceStrategy(log::Logger logger, int threshold, Duration interval, int maxConcurrent,
                                       Duration maxBundleAge)
    : gcTicker(helper::NewTimerTicker(kMinute)),
      logger_(std::move(logger)),
      interval_(interval),
      threshold_(threshold),
      maxConcurrent_(maxConcurrent <= 0 ? 1 : maxConcurrent),
      maxBundleAge_(maxBundleAge),
      stateLenGauge_(std::make_unique<::prometheus::Family<::prometheus::Gauge>>(
          "ostrel_bundle_strategy_occurrence_state_len", "the number of items in the state", ::prometheus::Labels{})) {
  // Gives the destructor a cancel function to call even if Start never ran.
  std::tie(doneCtx_, doneCancel_) = WithCancel(Context::Background());
}

OccurrenceStrategy::~OccurrenceStrategy() {
  doneCancel_();
  for (std::thread& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

std::vector<::prometheus::MetricFamily> OccurrenceStrategy::Collect() const { return stateLenGauge_->Collect(); }

// Replaces the constructor's context before the threads that read it exist. The returned function
// cancels and joins; it holds a bare this, so call it while the strategy is alive. The joinable
// checks let the destructor repeat the work harmlessly.
std::function<void()> OccurrenceStrategy::Start(const Context& ctx) {
  std::tie(doneCtx_, doneCancel_) = WithCancel(ctx);
  tasks_.emplace_back([this] {
    for (;;) {
      Result<std::optional<evaluateRequest>> req = evaluateQueue_.Recv(doneCtx_);
      if (!req || !*req) return;
      evaluate(std::move(**req));
    }
  });
  tasks_.emplace_back([this] {
    std::vector<std::thread> workers;
    for (int i = 0; i < maxConcurrent_; ++i) {
      workers.emplace_back([this] {
        for (;;) {
          Result<std::optional<evaluateRequest>> req = generateQueue_.Recv(doneCtx_);
          if (!req || !*req) return;
          generate(**req);
        }
      });
    }
    // Joining the workers here means that joining tasks_ waits for them too.
    for (std::thread& w : workers) w.join();
  });
  tasks_.emplace_back([this] {
    for (;;) {
      // The ticker is armed again only after gc() has returned, so a second Reset shows that the
      // first sweep is complete.
      gcTicker->Reset();
      Result<std::optional<TimePoint>> tick = gcTicker->C().Recv(doneCtx_);
      if (!tick || !*tick) break;
      gc();
    }
    gcTicker->Stop();
  });
  return [this] {
    doneCancel_();
    for (std::thread& t : tasks_) {
      if (t.joinable()) t.join();
    }
  };
}

// Returns once the request is queued, so an error concerns the queue and not the generation. The
// time is taken here, so that waiting in the queue does not distort the spacing between fetches.
Error OccurrenceStrategy::Evaluate(const Context& ctx, std::shared_ptr<localrepo::Repo> repo,
                                   StrategyCallbackFn callback) {
  evaluateRequest req{
      .ctx = ctx,
      .repo = repo,
      .at = now(),
      .callback = std::move(callback),
      .key = bundleRelativePath(ctx, repo->GetStorageName(), repo->GetRelativePath()),
  };
  return evaluateQueue_.Send(ctx, std::move(req));
}

// The caller must hold stateMu_. A new entry starts with threshold_ unset times, which keeps
// front() and back() valid.
OccurrenceStrategy::repositoryState& OccurrenceStrategy::stateLocked(const std::string& key) {
  auto [it, created] = state_.try_emplace(key);
  if (created) {
    it->second.occurrences.assign(threshold_, TimePoint());
    stateLenGauge_->Add({}).Set(static_cast<double>(state_.size()));
  }
  return it->second;
}

void OccurrenceStrategy::evaluate(evaluateRequest req) {
  bool granted = false;
  {
    std::lock_guard lock(stateMu_);
    repositoryState& st = stateLocked(req.key);
    // A sliding window, newest first, of constant length. With a threshold of 5 and a one-minute
    // interval, fetches at 0, 16, 32, 48 and 64 seconds span 64 seconds and are refused; five
    // within half a second pass.
    st.occurrences.pop_back();
    st.occurrences.insert(st.occurrences.begin(), req.at);
    // An unset occurrence is infinitely old: `threshold` fetches are needed
    // within the interval.
    const TimePoint oldest = st.occurrences.back();
    const bool often = oldest != TimePoint() && st.occurrences.front() - oldest <= interval_.ToChrono();
    const bool fresh = st.lastGenerate != TimePoint() && st.lastGenerate + maxBundleAge_.ToChrono() > req.at;
    if (often && !fresh && !st.generating) {
      // Set under the same lock as the check, before queueing, so further fetches of this
      // repository are refused while its request waits or runs.
      st.generating = true;
      granted = true;
    }
  }
  if (!granted) {
    done(false);
    return;
  }
  const std::string project = req.repo->GetWxProjectPath();
  if (generateQueue_.TrySend(req)) {
    logger_.WithField("wx_project_path", project).Info("bundle-uri strategy: request added to generate queue");
    return;
  }
  logger_.WithField("wx_project_path", project).Info("bundle-uri strategy: generate queue full; ignoring request");
  {
    std::lock_guard lock(stateMu_);
    // Without this reset the repository would be refused from now on, and gc() would never erase
    // its entry. Its occurrences stay, so the next fetch can ask again.
    stateLocked(req.key).generating = false;
  }
  done(false);
}

// The callback runs without stateMu_, so a long generation does not hold up evaluation. Only
// success moves lastGenerate; after a failure, frequent fetches can trigger another attempt at
// once.
void OccurrenceStrategy::generate(const evaluateRequest& req) {
  Error err = req.callback(req.ctx, req.repo);
  if (err) logger_.WithError(err).Error("failed to generate bundle");
  {
    std::lock_guard lock(stateMu_);
    repositoryState& st = stateLocked(req.key);
    st.generating = false;
    if (!err) st.lastGenerate = lastGeneratedBundle();
  }
  done(!err);
}

void OccurrenceStrategy::gc() {
  std::lock_guard lock(stateMu_);
  const TimePoint t = now();
  for (auto it = state_.begin(); it != state_.end();) {
    const repositoryState& st = it->second;
    // A recent lastGenerate must be kept even when fetches have stopped, since a lost one reads as
    // never generated. With a maximum age of 24 hours, a bundle made two hours ago keeps its
    // entry.
    const bool old = st.lastGenerate == TimePoint() || t - st.lastGenerate >= maxBundleAge_.ToChrono();
    const bool idle = st.occurrences.front() == TimePoint() || t - st.occurrences.front() >= interval_.ToChrono();
    if (old && idle && !st.generating) {
      it = state_.erase(it);
    } else {
      ++it;
    }
  }
  stateLenGauge_->Add({}).Set(static_cast<double>(state_.size()));
}

}  // namespace ostrel::bundleuri
