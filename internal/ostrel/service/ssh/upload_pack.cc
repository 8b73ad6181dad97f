/*
 * Serves a fetch whose data travels over a sidechannel while the gRPC call itself carries only the
 * request and the final statistics. SSHUploadPackWithSidechannel opens the connection, wraps Git's
 * two outputs in sideband framing and counts what is sent. sshUploadPack prepares Git's options,
 * runs upload-pack and returns the negotiation parsed from a copy of the client's input. The
 * served bytes are recorded once Git has succeeded, and the connection is closed before the
 * response is returned.
 */
#include <memory>

#include "internal/base/defer.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/upload_pack.h"
#include "internal/git/pktline/pktline.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/ostrel/service/ssh/server.h"
#include "internal/ostrel/service/uploadpack/uploadpack.h"
#include "internal/structerr/structerr.h"

namespace ostrel::ssh {

namespace {

// Counts the bytes that reach the sidechannel: both bands and their
// framing.
class sidechannelWriter final : public Writer {
 public:
  explicit sidechannelWriter(sidechannel::ServerConn& conn) : conn_(conn) {}
  // A failed write still adds the part its error reports as written, so a 10-byte write that broke
  // off after 4 bytes adds 4.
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

  uploadpack::SidechannelReader input(**conn);
  sidechannelWriter counted(**conn);
  // Band 1 carries Git's standard output and band 2 its standard error. Both go through the same
  // counting writer, so n() covers the two together.
  auto sideband = pktline::NewSidebandWriter(counted);
  pktline::writerFunc band1 = sideband->Writer(1);
  pktline::writerFunc band2 = sideband->Writer(2);

  // The last argument lets the run end a read that is still waiting on the client: aborting the
  // connection's reads wakes an input copy that would otherwise wait for bytes the client may
  // never send.
  Result<stats::PackfileNegotiation> negotiation =
      sshUploadPack(ctx, request, input, band1, band2, [&conn] { (*conn)->AbortReads(); });
  if (!negotiation) return std::unexpected(structerr::NewInternal("%w", negotiation.error()));
  // Recorded before the close, so a close that fails does not lose the count. A failed upload-pack
  // has returned above and is not counted.
  uploadpack::RecordServedBytes(*metrics_.uploadPackServedBytes, *negotiation, counted.n());

  // Set before Close is called, so that closeAtEnd does not close a second time even when this
  // close fails and the function returns early.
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

  // Converted before the collector exists, so a malformed option ends the call without starting
  // the parser thread.
  Result<std::vector<config::GitConfig>> configPairs =
      gitcmd::ConvertConfigOptions({request.git_config_options().begin(), request.git_config_options().end()});
  if (!configPairs) return std::unexpected(configPairs.error());

  // A parse of a copy of everything Git reads, for the statistics; on
  // every way out it has ended before this function returns.
  uploadpack::NegotiationCollector collector(ctx, input, logger_, *metrics_.packfileNegotiation,
                                             *metrics_.packfileNegotiationDeepen);

  Result<std::vector<gitcmd::CmdOpt>> opts =
      uploadpack::GitOptions(ctx, logger_, repo, bundleURIManager_.get(), cfg_.hooks.packobjects_hook_max_proc,
                             {.repository = request.repository(),
                              .gitProtocol = request.git_protocol(),
                              .config = std::move(*configPairs),
                              .transport = "ssh"});
  if (!opts) return std::unexpected(opts.error());

  // Git's standard error goes on to the client, and the text kept here helps choose the error code
  // after a failure.
  stderrCapture captured;
  capturingWriter gitStderr(errors, captured);
  Error err = runUploadCommand(ctx, *repo, collector.reader(), output, gitStderr, uploadPackRequestTimeoutTickerFactory_(),
                               pktline::PktDone(), /*endsAtPack=*/true, gitcmd::Command{.Name = "upload-pack", .Args = {*repoPath}},
                               std::move(*opts), stopInput);
  // Take waits for the parser thread, which fills the negotiation. Reading Filter below without
  // that wait would race with the parse.
  const stats::PackfileNegotiation& negotiation = collector.Take();
  if (err) {
    // The request's filter and Git's error text together tell a missing object from other
    // failures. That case is answered as not found, and the rest keep the plain wrapped error.
    if (gitcmd::IsUploadPackMissingObject(negotiation.Filter, captured.text())) {
      return std::unexpected(structerr::NewNotFound("running upload-pack: %w", err));
    }
    return std::unexpected(Errorf("running upload-pack: %w", err));
  }
  // Returned as a copy, because the reference points into the collector, which is destroyed on
  // return.
  return negotiation;
}

}  // namespace ostrel::ssh
