#include <memory>
#include <thread>

#include "internal/base/defer.h"
#include "internal/base/syncpipe.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/protocol.h"
#include "internal/git/gitcmd/upload_pack.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/ostrel/service/ssh/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ssh {

namespace {

// The client's side of the conversation as the sidechannel delivers it.
class sidechannelReader final : public Reader {
 public:
  explicit sidechannelReader(sidechannel::ServerConn& conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> buf) override { return conn_.Read(buf); }

 private:
  sidechannel::ServerConn& conn_;
};

// Counts the bytes that reach the sidechannel: both bands and their
// framing.
class sidechannelWriter final : public Writer {
 public:
  explicit sidechannelWriter(sidechannel::ServerConn& conn) : conn_(conn) {}
  Error Write(std::string_view data) override {
    Error err = conn_.Write(data);
    n_ += err ? BytesWritten(err) : data.size();
    return err;
  }
  int64_t n() const { return n_; }

 private:
  sidechannel::ServerConn& conn_;
  int64_t n_ = 0;
};

}  // namespace

Result<SSHUploadPackWithSidechannelResponse> server::SSHUploadPackWithSidechannel(
    const Context& ctx, const SSHUploadPackWithSidechannelRequest& request) {
  auto conn = sidechannel::OpenSidechannel(ctx);
  if (!conn) return std::unexpected(structerr::NewInternal("opennig sidechannel: %w", conn.error()));
  // Closed on every way out; the close that answers the call is the one
  // that counts.
  struct closer {
    sidechannel::ServerConn& conn;
    bool closed = false;
    ~closer() {
      if (!closed) (void)conn.Close();
    }
  } closeAtEnd{**conn};

  sidechannelReader input(**conn);
  sidechannelWriter counted(**conn);
  auto sideband = pktline::NewSidebandWriter(counted);
  pktline::writerFunc band1 = sideband->Writer(1);
  pktline::writerFunc band2 = sideband->Writer(2);

  Result<stats::PackfileNegotiation> negotiation =
      sshUploadPack(ctx, request, input, band1, band2, [&conn] { (*conn)->AbortReads(); });
  if (!negotiation) return std::unexpected(structerr::NewInternal("%w", negotiation.error()));
  if (negotiation->Wants > 0) {
    metrics_.uploadPackServedBytes->Add({{"clone_type", std::string(negotiation->CloneType())}})
        .Increment(static_cast<double>(counted.n()));
  }

  closeAtEnd.closed = true;
  if (Error closeErr = (*conn)->Close()) {
    return std::unexpected(structerr::NewInternal("close sidechannel: %w", closeErr));
  }
  SSHUploadPackWithSidechannelResponse response;
  *response.mutable_packfile_negotiation_statistics() = negotiation->ToProto();
  return response;
}

Result<stats::PackfileNegotiation> server::sshUploadPack(const Context& ctx,
                                                         const SSHUploadPackWithSidechannelRequest& request,
                                                         Reader& input, Writer& output, Writer& errors,
                                                         const std::function<void()>& stopInput) {
  const storages::RepositoryMessage repoMessage(request.repository());
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, request.has_repository() ? &repoMessage : nullptr);
  if (!repoPath) return std::unexpected(repoPath.error());

  gitcmd::WarnIfTooManyBitmaps(ctx, logger_, *locator_, request.repository().storage_name(), *repoPath);

  Result<std::vector<config::GitConfig>> configPairs =
      gitcmd::ConvertConfigOptions({request.git_config_options().begin(), request.git_config_options().end()});
  if (!configPairs) return std::unexpected(configPairs.error());

  // The statistics task parses a copy of everything Git reads, behind a
  // pipe that holds no more than the write under way. On every way out the
  // copy ends and the task has ended before this function returns.
  auto [statsReader, statsWriter] = NewSyncPipe();
  TeeReader copier(input, *statsWriter);
  stats::PackfileNegotiation negotiation;
  std::vector<stats::PackfileNegotiationOption> parseOpts;
  if (featureflag::LsRefsPipelineRefInstrumentation.IsEnabled(ctx)) {
    parseOpts.push_back(stats::WithLsRefsPipelineRefPrefixes);
  }
  std::thread statsTask([&, reader = statsReader] {
    if (Error err = negotiation.Parse(*reader, parseOpts)) {
      log::FromContext(ctx).WithError(err).Debug("failed parsing packfile negotiation");
    } else {
      negotiation.UpdateMetrics(*metrics_.packfileNegotiation, *metrics_.packfileNegotiationDeepen);
      negotiation.UpdateLsRefsPipelineRefLogFields(ctx);
      negotiation.UpdateLogFields(ctx);
    }
    (void)reader->Close();
  });
  DeferStack atEnd;
  atEnd.Push([&, writer = statsWriter] {
    (void)writer->Close();
    if (statsTask.joinable()) statsTask.join();
  });
  auto takeStatistics = [&] {
    (void)statsWriter->Close();
    statsTask.join();
  };

  // A fetch counts towards generating the repository's bundle; Git
  // advertises the bundle's signed URL when there is one.
  if (bundleURIManager_ != nullptr) {
    if (Error genErr = bundleURIManager_->GenerateWithStrategy(ctx, repo)) {
      logger_.WithError(genErr).ErrorContext(ctx, "failed generating bundle");
    }
    for (config::GitConfig& c : bundleURIManager_->UploadPackGitConfig(ctx, request.repository())) {
      configPairs->push_back(std::move(c));
    }
  } else {
    for (config::GitConfig& c : bundleuri::CapabilitiesGitConfig(ctx, false)) configPairs->push_back(std::move(c));
  }

  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  std::vector<gitcmd::CmdOpt> opts = {
      gitcmd::WithGitProtocol(logger_, request), gitcmd::WithConfig(std::move(*configPairs)),
      gitcmd::WithPackObjectsHookEnv(&request.repository(), "ssh", *hash)};
  if (cfg_.hooks.packobjects_hook_max_proc > 0) {
    opts.push_back(gitcmd::WithEnv(
        {Sprintf("%s=%d", gitcmd::kPackObjectsHookMaxProcsEnv, cfg_.hooks.packobjects_hook_max_proc)}));
  }

  stderrCapture captured;
  capturingWriter gitStderr(errors, captured);
  Error err = runUploadCommand(ctx, *repo, copier, output, gitStderr, uploadPackRequestTimeoutTickerFactory_(),
                               pktline::PktDone(), /*endsAtPack=*/true, gitcmd::Command{.Name = "upload-pack", .Args = {*repoPath}},
                               std::move(opts), stopInput);
  takeStatistics();
  if (err) {
    if (gitcmd::IsUploadPackMissingObject(negotiation.Filter, captured.text())) {
      return std::unexpected(structerr::NewNotFound("running upload-pack: %w", err));
    }
    return std::unexpected(Errorf("running upload-pack: %w", err));
  }
  return negotiation;
}

}  // namespace ostrel::ssh
