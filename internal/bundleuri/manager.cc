/*
 * Writes a repository's default branch as a git bundle to a bucket and builds the git config that
 * points fetching clients at it. A generation resolves HEAD, then streams the output of
 * CreateBundle through a lazily opened writer into the sink; it is called directly or handed to
 * the strategy as a callback. On the fetch side, a signed URL for the stored object becomes config
 * entries for upload-pack. Both sides take the object's key from bundleRelativePath, so they must
 * agree on storage, path and virtual storage. Flags in the call's context gate the strategy and
 * the advertising, not a direct Generate.
 */
#include <chrono>

#include "internal/backup/lazy_writer.h"
#include "internal/base/format.h"
#include "internal/bundleuri/bundleuri.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/git/mvcc/cache.h"
#include "internal/structerr/structerr.h"

namespace ostrel::bundleuri {

GenerationManager::GenerationManager(Context ctx, std::shared_ptr<Sink> sink, log::Logger logger,
                                     std::shared_ptr<GenerationStrategy> strategy)
    : ctx_(std::move(ctx)),
      sink_(std::move(sink)),
      logger_(std::move(logger)),
      strategy_(std::move(strategy)),
      bundleGenerationLatency_(std::make_unique<::prometheus::Family<::prometheus::Histogram>>(
          "ostrel_bundle_generation_seconds", "", ::prometheus::Labels{})),
      bundleGenerationBytes_(std::make_unique<::prometheus::Family<::prometheus::Counter>>(
          "ostrel_bundle_generation_bytes_total", "Total number of bytes written to cloud storage",
          ::prometheus::Labels{})) {}

// Only the sink is mandatory. A null strategy is accepted and suits a manager that is used through
// Generate, SignedURL and UploadPackGitConfig alone.
Result<std::shared_ptr<GenerationManager>> NewGenerationManager(const Context& ctx, std::shared_ptr<Sink> sink,
                                                                log::Logger logger,
                                                                std::shared_ptr<GenerationStrategy> strategy) {
  if (sink == nullptr) {
    return std::unexpected(structerr::NewInvalidArgument("cannot create bundle manager: missing sink"));
  }
  return std::make_shared<GenerationManager>(ctx, std::move(sink), std::move(logger), std::move(strategy));
}

std::vector<::prometheus::MetricFamily> GenerationManager::Collect() const {
  std::vector<::prometheus::MetricFamily> out = bundleGenerationLatency_->Collect();
  for (auto& f : bundleGenerationBytes_->Collect()) out.push_back(std::move(f));
  return out;
}

Error GenerationManager::Generate(const Context& ctx, std::shared_ptr<localrepo::Repo> repo) {
  // A context without an MVCC cache passes; only a cache that is present and writable is refused,
  // before HEAD is read or an object opened.
  if (std::shared_ptr<mvcc::Cache> cache = mvcc::CacheFromContext(ctx); cache != nullptr && !cache->ReadOnly()) {
    return structerr::NewInternal("bundle generation requires a read-only MVCC cache");
  }
  // The call's values (its MVCC cache, reference backend, flags) under the
  // manager's lifetime: a generation the strategy started outlives the
  // fetch that asked for it.
  auto [genCtx, cancel] = WithCancel(WithoutCancel(ctx));
  // WithoutCancel cut the link to the caller's cancellation, so this registration is what stops a
  // running generation when the manager's own context ends.
  ContextCallback stopWithManager = ctx_.OnDone(cancel);
  // Cancels genCtx on each way out. Locals are destroyed in reverse order, so the writer declared
  // below, whose callback refers to genCtx, is gone before the cancel runs.
  struct cancelAtEnd {
    CancelFunc& cancel;
    ~cancelAtEnd() { cancel(); }
  } cancelled{cancel};

  // A HEAD that names a missing branch can still resolve here; that case surfaces later, as
  // ErrEmptyBundle from CreateBundle.
  Result<git::ReferenceName> ref = repo->HeadReference(genCtx);
  if (!ref) return Errorf("resolve HEAD ref: %w", ref.error());

  const std::string key = bundleRelativePath(ctx, repo->GetStorageName(), repo->GetRelativePath());
  backup::LazyWriter writer([&] { return sink_->getWriter(genCtx, key); });

  const auto start = std::chrono::steady_clock::now();
  // The pattern list is this one ref and a newline, such as "refs/heads/main\n", which keeps other
  // branches and tags out of the bundle.
  StringReader patterns(ref->String() + "\n");
  Error err = repo->CreateBundle(genCtx, writer, {.Patterns = &patterns});
  if (err) {
    // The object is dropped, not completed: a bundle cut short must not
    // replace the one the key holds.
    (void)writer.Abort();
    // An empty bundle is a state of the repository, not a failure of the store or of git, so it
    // returns FailedPrecondition and skips the error log.
    if (Is(err, localrepo::ErrEmptyBundle)) {
      return structerr::NewFailedPrecondition("ref %q does not exist: %w", ref->String(), err);
    }
    logger_.WithField("wx_project_path", repo->GetWxProjectPath())
        .WithError(err)
        .ErrorContext(ctx, "failed to generate bundle");
    return structerr::NewInternal("%w", err);
  }
  // A failed Close returns before the metrics and the success message, so those count completed
  // uploads only.
  if (Error closeErr = writer.Close()) return Errorf("write bundle: %w", closeErr);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Upper bounds in seconds, from one second to one day: a generation of 45 seconds falls in the
  // bucket that ends at 60. The measured time includes Close but not the lookup of HEAD.
  static const ::prometheus::Histogram::BucketBoundaries kBuckets{1,    30,    60,    300,   1800,
                                                                   3600, 7200, 18000, 43200, 86400};
  bundleGenerationLatency_->Add({}, kBuckets).Observe(seconds);
  bundleGenerationBytes_->Add({}).Increment(static_cast<double>(writer.BytesWritten()));
  logger_.WithField("wx_project_path", repo->GetWxProjectPath()).InfoContext(ctx, "bundle generated successfully");
  return Error();
}

Error GenerationManager::GenerateWithStrategy(const Context& ctx, std::shared_ptr<localrepo::Repo> repo) {
  // With the flag off this is a successful no-op that never touches strategy_; with it on, a
  // strategy must be set. The callback holds a bare this, so the manager has to outlive the
  // requests it has handed over.
  if (featureflag::BundleGeneration.IsDisabled(ctx)) return Error();
  return strategy_->Evaluate(ctx, std::move(repo), [this](const Context& c, std::shared_ptr<localrepo::Repo> r) {
    return Generate(c, std::move(r));
  });
}

Result<std::string> GenerationManager::SignedURL(const Context& ctx, const ::ostrel::Repository& repo) const {
  return sink_->signedURL(ctx, bundleRelativePath(ctx, repo.storage_name(), repo.relative_path()));
}

std::vector<config::GitConfig> GenerationManager::UploadPackGitConfig(const Context& ctx,
                                                                      const ::ostrel::Repository& repo) const {
  Result<std::string> url = SignedURL(ctx, repo);
  // A missing bundle is the ordinary case; a broken store is no reason to
  // fail a fetch either.
  if (!url) return CapabilitiesGitConfig(ctx, false);
  return bundleuri::UploadPackGitConfig(ctx, *url);
}

// Both conditions fall back to the single "false" entry. Otherwise the result has six entries:
// three for the bundle list, two for the one bundle, and last the switch that advertises them.
std::vector<config::GitConfig> UploadPackGitConfig(const Context& ctx, const std::string& signedURL) {
  if (featureflag::BundleURI.IsDisabled(ctx) || signedURL.empty()) return CapabilitiesGitConfig(ctx, false);
  std::vector<config::GitConfig> entries = {
      {"bundle.version", "1"},
      {"bundle.mode", "all"},
      {"bundle.heuristic", "creationToken"},
      {Sprintf("bundle.%s.uri", kDefaultBundle), signedURL},
      {Sprintf("bundle.%s.creationToken", kDefaultBundle), "1"},
  };
  for (config::GitConfig& c : CapabilitiesGitConfig(ctx, true)) entries.push_back(std::move(c));
  return entries;
}

// The flag is checked again here, so enable alone cannot turn advertising on. The entry is present
// in either case: given to git with -c, an explicit "false" also overrides a value from a config
// file.
std::vector<config::GitConfig> CapabilitiesGitConfig(const Context& ctx, bool enable) {
  return {{"uploadpack.advertiseBundleURIs", enable && featureflag::BundleURI.IsEnabled(ctx) ? "true" : "false"}};
}

}  // namespace ostrel::bundleuri
