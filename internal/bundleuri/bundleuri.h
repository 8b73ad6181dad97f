// Bundle URIs: a bundle of a repository's default branch kept in an object
// store, whose signed URL `upload-pack` advertises to protocol-v2 clients so
// that a clone starts with a download instead of a negotiation.
//
// The Sink is the bucket; the GenerationManager writes bundles into it and
// gives the Git configuration that advertises them; the OccurrenceStrategy
// decides from how often a repository is fetched when a bundle is
// (re)generated in the background. The feature flag `bundle_uri` switches
// the advertisement per request, `bundle_generation` the generation on
// fetches.
//
// Each repository has at most one bundle, under
// "<storage>/<relative path>/uri/default.bundle", where the storage is the
// first value of the call's metadata "virtual_storage" when it has one (so
// replicas behind the router share one bundle), else the repository's own.
//
// Thread safety: the sink, the manager and the strategy may be used by any
// number of calls at once.
#ifndef OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_
#define OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/bucket/bucket.h"
#include "internal/git/localrepo/repo.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"

namespace ostrel::bundleuri {

inline constexpr char kDefaultBundle[] = "default";

// The bucket key of the repository's bundle.
std::string bundleRelativePath(const Context& ctx, const std::string& storage, const std::string& relativePath,
                               const std::string& name = kDefaultBundle);

class Sink {
 public:
  explicit Sink(std::shared_ptr<bucket::Bucket> bucket) : bucket_(std::move(bucket)) {}

  // A writer of the object under key ("no-store, no-transform",
  // "application/octet-stream"): "new writer for %q: %w".
  Result<std::unique_ptr<bucket::ObjectWriter>> getWriter(const Context& ctx, const std::string& key) const;
  // A URL valid for 10 minutes from which the object under key can be
  // downloaded. Errors: NotFound "no bundle available" (with ": %w" when the
  // check itself failed), "signed URL: %s".
  Result<std::string> signedURL(const Context& ctx, const std::string& key) const;

 private:
  std::shared_ptr<bucket::Bucket> bucket_;
};

// The sink of the bucket url names: "open bucket: %w".
Result<std::shared_ptr<Sink>> NewSink(const Context& ctx, const std::string& url);

using StrategyCallbackFn = std::function<Error(const Context& ctx, std::shared_ptr<localrepo::Repo> repo)>;

class GenerationStrategy {
 public:
  virtual ~GenerationStrategy() = default;
  // Hands one fetch of repo to the strategy, which may call callback later.
  virtual Error Evaluate(const Context& ctx, std::shared_ptr<localrepo::Repo> repo, StrategyCallbackFn callback) = 0;
};

// Generates a repository's bundle once it was fetched `threshold` times
// within `interval`, and not again before `maxBundleAge` has passed, with at
// most `maxConcurrent` generations at once. A granted generation finding
// every worker busy and one waiting is dropped, not queued.
class OccurrenceStrategy final : public GenerationStrategy, public ::prometheus::Collectable {
 public:
  OccurrenceStrategy(log::Logger logger, int threshold, Duration interval, int maxConcurrent, Duration maxBundleAge);
  ~OccurrenceStrategy() override;

  // Starts the evaluation worker, the generation workers and the clean-up
  // of idle states; the returned function stops them and waits for them.
  std::function<void()> Start(const Context& ctx);
  // Waits until the evaluation worker takes the fetch, or ctx ends (its
  // error).
  Error Evaluate(const Context& ctx, std::shared_ptr<localrepo::Repo> repo, StrategyCallbackFn callback) override;

  // "ostrel_bundle_strategy_occurrence_state_len".
  std::vector<::prometheus::MetricFamily> Collect() const override;

  // Set before Start, for tests: the clock, the time recorded for a
  // successful generation, the ticker of the clean-up (every minute), and a
  // hook called with each evaluation's outcome.
  std::function<TimePoint()> now = [] { return Clock::now(); };
  std::function<TimePoint()> lastGeneratedBundle = [] { return Clock::now(); };
  std::unique_ptr<helper::Ticker> gcTicker;
  std::function<void(bool granted)> done = [](bool) {};

 private:
  struct evaluateRequest {
    Context ctx;
    std::shared_ptr<localrepo::Repo> repo;
    TimePoint at;
    StrategyCallbackFn callback;
    std::string key;
  };
  struct repositoryState {
    std::vector<TimePoint> occurrences;  // newest first; TimePoint() is unset
    TimePoint lastGenerate;
    bool generating = false;
  };

  void evaluate(evaluateRequest req);
  void generate(const evaluateRequest& req);
  void gc();
  repositoryState& stateLocked(const std::string& key);

  const log::Logger logger_;
  const Duration interval_;
  const int threshold_;
  const int maxConcurrent_;
  const Duration maxBundleAge_;
  Chan<evaluateRequest> evaluateQueue_{1};
  Chan<evaluateRequest> generateQueue_{1};
  std::mutex stateMu_;
  std::map<std::string, repositoryState> state_;
  std::vector<std::thread> tasks_;
  Context doneCtx_;
  CancelFunc doneCancel_;
  std::unique_ptr<::prometheus::Family<::prometheus::Gauge>> stateLenGauge_;
};

// threshold below 2: "threshold must be >= 2; it is (%d)".
Result<std::shared_ptr<OccurrenceStrategy>> NewOccurrenceStrategy(log::Logger logger, int threshold,
                                                                  Duration interval, int maxConcurrent,
                                                                  Duration maxBundleAge);

class GenerationManager final : public ::prometheus::Collectable {
 public:
  GenerationManager(Context ctx, std::shared_ptr<Sink> sink, log::Logger logger,
                    std::shared_ptr<GenerationStrategy> strategy);

  // Writes a bundle of the branch HEAD names into the sink, replacing the
  // repository's bundle only once the whole bundle is written: a failed
  // generation keeps the previous one. The work runs under the manager's
  // context with ctx's values. Errors: Internal "bundle generation requires
  // a read-only MVCC cache", "resolve HEAD ref: %w", FailedPrecondition "ref
  // %q does not exist: %w" (no such branch), Internal "%w" (Git's failure),
  // "write bundle: %w".
  Error Generate(const Context& ctx, std::shared_ptr<localrepo::Repo> repo);
  // Generate through the strategy when the flag `bundle_generation` is on;
  // nothing otherwise.
  Error GenerateWithStrategy(const Context& ctx, std::shared_ptr<localrepo::Repo> repo);
  // The signed URL of the repository's bundle.
  Result<std::string> SignedURL(const Context& ctx, const ::ostrel::Repository& repo) const;
  // The configuration that makes `upload-pack` advertise the repository's
  // bundle, or explicitly nothing when it has none (or it cannot be told).
  std::vector<config::GitConfig> UploadPackGitConfig(const Context& ctx, const ::ostrel::Repository& repo) const;

  // "ostrel_bundle_generation_seconds", "ostrel_bundle_generation_bytes_total".
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  Context ctx_;
  std::shared_ptr<Sink> sink_;
  log::Logger logger_;
  std::shared_ptr<GenerationStrategy> strategy_;
  std::unique_ptr<::prometheus::Family<::prometheus::Histogram>> bundleGenerationLatency_;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> bundleGenerationBytes_;
};

// InvalidArgument "cannot create bundle manager: missing sink" without one.
Result<std::shared_ptr<GenerationManager>> NewGenerationManager(const Context& ctx, std::shared_ptr<Sink> sink,
                                                                log::Logger logger,
                                                                std::shared_ptr<GenerationStrategy> strategy);

// The entries advertising url when the flag `bundle_uri` is on and url is
// set: "bundle.version", "bundle.mode", "bundle.heuristic",
// "bundle.default.uri", "bundle.default.creationToken", then
// CapabilitiesGitConfig(ctx, true); otherwise CapabilitiesGitConfig(ctx,
// false).
std::vector<config::GitConfig> UploadPackGitConfig(const Context& ctx, const std::string& signedURL);
// "uploadpack.advertiseBundleURIs": "true" when enable is set and the flag
// `bundle_uri` is on, else "false".
std::vector<config::GitConfig> CapabilitiesGitConfig(const Context& ctx, bool enable);

}  // namespace ostrel::bundleuri

#endif  // OSTREL_INTERNAL_BUNDLEURI_BUNDLEURI_H_
