/*
 * Prepares and accounts for a fetch on behalf of the transports. NegotiationCollector puts a tee
 * between the client's input and Git and feeds the copy through a pipe to a parser thread, whose
 * result may be read only after Take has joined it. GitOptions turns the request and the server's
 * settings into upload-pack's options, where the order of the configuration entries matters.
 * RecordServedBytes later uses the parsed negotiation to label the bytes sent.
 */
#include "internal/ostrel/service/uploadpack/uploadpack.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/protocol.h"

namespace ostrel::uploadpack {

// The pipe is made first so that its ends can part: the write end becomes the member the tee
// writes to, and the read end moves into the parser thread.
NegotiationCollector::NegotiationCollector(const Context& ctx, Reader& input, const log::Logger& logger,
                                           CounterFamily& features, ::prometheus::Histogram& deepen)
    : NegotiationCollector(NewSyncPipe(), ctx, input, logger, features, deepen) {}

NegotiationCollector::NegotiationCollector(
    std::pair<std::shared_ptr<SyncPipeReader>, std::shared_ptr<SyncPipeWriter>> ends, const Context& ctx,
    Reader& input, const log::Logger& logger, CounterFamily& features, ::prometheus::Histogram& deepen)
    : writer_(std::move(ends.second)), tee_(input, *writer_) {
  // Context and logger are copied into the thread, but the metrics and this object are captured by
  // reference and must outlive it. Joining in Take, which the destructor also calls, keeps that
  // true for the object.
  task_ = std::thread([this, ctx, reader = std::move(ends.first), logger, &features, &deepen] {
    std::vector<stats::PackfileNegotiationOption> opts;
    if (featureflag::LsRefsPipelineRefInstrumentation.IsEnabled(ctx)) {
      opts.push_back(stats::WithLsRefsPipelineRefPrefixes);
    }
    if (Error err = negotiation_.Parse(*reader, opts)) {
      logger.WithError(err).DebugContext(ctx, "failed parsing packfile negotiation");
    } else {
      negotiation_.UpdateMetrics(features, deepen);
      negotiation_.UpdateLsRefsPipelineRefLogFields(ctx);
      negotiation_.UpdateLogFields(ctx);
      // Written on the parser thread without a lock, so it may be read only after Take has joined
      // the thread.
      parsed_ = true;
    }
    // A parser that stopped early must not hold up Git's input copy.
    (void)reader->Close();
  });
}

const stats::PackfileNegotiation& NegotiationCollector::Take() {
  // Closing the write end gives the parser its end of input; without it the join could wait
  // forever. Once joined, the thread is no longer joinable, so later calls, the destructor's
  // included, just return the same result.
  if (task_.joinable()) {
    (void)writer_->Close();
    task_.join();
  }
  return negotiation_;
}

Result<std::vector<gitcmd::CmdOpt>> GitOptions(const Context& ctx, const log::Logger& logger,
                                               const std::shared_ptr<localrepo::Repo>& repo,
                                               bundleuri::GenerationManager* bundles, uint64_t packObjectsHookMaxProc,
                                               Fetch fetch) {
  // A fetch counts towards generating the repository's bundle; Git
  // advertises the bundle's signed URL when there is one.
  if (bundles != nullptr) {
    if (Error err = bundles->GenerateWithStrategy(ctx, repo)) {
      logger.WithError(err).ErrorContext(ctx, "failed generating bundle");
    }
    for (config::GitConfig& c : bundles->UploadPackGitConfig(ctx, fetch.repository)) {
      fetch.config.push_back(std::move(c));
    }
  } else {
    for (config::GitConfig& c : bundleuri::CapabilitiesGitConfig(ctx, false)) fetch.config.push_back(std::move(c));
  }
  // Last, so that it wins over an earlier "false".
  if (fetch.advertiseBundleURIs) fetch.config.push_back({"uploadpack.advertiseBundleURIs", "true"});

  // The pack-objects hook's environment needs the repository's hash, so a repository whose hash
  // cannot be read fails here, before Git is started.
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  std::vector<gitcmd::CmdOpt> opts = {
      gitcmd::WithGitProtocol(logger, std::move(fetch.gitProtocol)), gitcmd::WithConfig(std::move(fetch.config)),
      gitcmd::WithPackObjectsHookEnv(&fetch.repository, std::string(fetch.transport), *hash)};
  // With 0 the variable is left out altogether rather than set to 0.
  if (packObjectsHookMaxProc > 0) {
    opts.push_back(gitcmd::WithEnv({Sprintf("%s=%d", gitcmd::kPackObjectsHookMaxProcEnv, packObjectsHookMaxProc)}));
  }
  return opts;
}

void RecordServedBytes(CounterFamily& served, const stats::PackfileNegotiation& negotiation, int64_t bytes) {
  // A request that wanted no objects, such as one that only lists refs, adds nothing to the
  // counter even though bytes were sent for it.
  if (negotiation.Wants <= 0) return;
  served.Add({{"clone_type", std::string(negotiation.CloneType())}}).Increment(static_cast<double>(bytes));
}

}  // namespace ostrel::uploadpack
