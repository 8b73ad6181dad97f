/*
 * Runs Git's upload-pack over a sidechannel: the client's request is read from that connection and
 * Git's output is written back to it, while the RPC answer carries only the negotiation
 * statistics. Both RPC methods end in postUploadPack and differ in the flag that asks for bundle
 * URIs to be advertised. Input flows from the connection through a hashing reader and a collector
 * into Git's stdin, so the negotiation is parsed from the same bytes Git consumes. On success the
 * statistics are taken once Git has ended, and the connection is closed last.
 */
#include <array>
#include <optional>

#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/command/exit_error.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/upload_pack.h"
#include "internal/grpc/sidechannel/sidechannel.h"
#include "internal/ostrel/service/smarthttp/server.h"
#include "internal/ostrel/service/uploadpack/uploadpack.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::smarthttp {
namespace {

// Two lower-case digits per byte: 0x0a gives "0a" and 0xff gives "ff". Going through unsigned char
// keeps bytes from 0x80 up from turning into negative ints.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += Sprintf("%02x", static_cast<int>(c));
  return out;
}

}  // namespace

Result<PostUploadPackWithSidechannelResponse> server::PostUploadPackWithSidechannel(
    const Context& ctx, const PostUploadPackWithSidechannelRequest& request) {
  auto stats = postUploadPack(ctx, request, false);
  if (!stats) return std::unexpected(stats.error());
  PostUploadPackWithSidechannelResponse resp;
  *resp.mutable_packfile_negotiation_statistics() = std::move(*stats);
  return resp;
}

// Copies the repository, the config options and the protocol into an upload-pack request, so that
// validation, streaming and error codes are the same as for a fetch.
Result<AdvertiseBundleURIResponse> server::AdvertiseBundleURI(const Context& ctx,
                                                              const AdvertiseBundleURIRequest& request) {
  PostUploadPackWithSidechannelRequest req;
  *req.mutable_repository() = request.repository();
  *req.mutable_git_config_options() = request.git_config_options();
  req.set_git_protocol(request.git_protocol());
  auto stats = postUploadPack(ctx, req, true);
  if (!stats) return std::unexpected(stats.error());
  AdvertiseBundleURIResponse resp;
  *resp.mutable_packfile_negotiation_statistics() = std::move(*stats);
  return resp;
}

// Checks the request before it opens the sidechannel, so a bad repository or config option fails
// as InvalidArgument without a connection. From then on each return must leave the connection
// closed.
Result<PackfileNegotiationStatistics> server::postUploadPack(const Context& ctx,
                                                             const PostUploadPackWithSidechannelRequest& req,
                                                             bool advertiseBundleURIs) {
  const storages::RepositoryMessage repoMsg(req.repository());
  // A request without a repository reaches the locator as a null pointer, not as an empty message.
  const storages::Repository* target = req.has_repository() ? &repoMsg : nullptr;
  if (Error err = locator_->ValidateRepository(ctx, target)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, target);
  if (!repoPath) return std::unexpected(structerr::NewInvalidArgument("%w", repoPath.error()));
  gitcmd::WarnIfTooManyBitmaps(ctx, logger_, *locator_, req.repository().storage_name(), *repoPath);
  Result<std::vector<config::GitConfig>> gitConfig =
      gitcmd::ConvertConfigOptions({req.git_config_options().begin(), req.git_config_options().end()});
  if (!gitConfig) return std::unexpected(structerr::NewInvalidArgument("%w", gitConfig.error()));

  auto conn = sidechannel::OpenSidechannel(ctx);
  if (!conn) {
    // Only an error marked retryable becomes Unavailable; other failures to open are Internal.
    if (As<sidechannel::RetryableError>(conn.error()) != nullptr) {
      return std::unexpected(structerr::NewUnavailable("open sidechannel: %w", conn.error()));
    }
    return std::unexpected(structerr::NewInternal("open sidechannel: %w", conn.error()));
  }
  // Early returns close the connection through the deferred call, which drops the close error. The
  // success path closes it itself to report that error, and sets the flag so that it is not closed
  // twice.
  bool closed = false;
  DeferStack closeConn;
  closeConn.Push([&] {
    if (!closed) (void)(*conn)->Close();
  });

  uploadpack::SidechannelReader body(**conn);
  voting::VoteHash sha;  // SHA-1 of what Git read
  TeeReader hashed(body, sha);
  std::optional<stats::PackfileNegotiation> negotiation;
  int64_t served = 0;
  {
    // The collector reads from the connection through hashed and body, so this block ends its life
    // before the explicit Close below.
    uploadpack::NegotiationCollector collector(ctx, hashed, logger_, *packfileNegotiationMetrics_,
                                               *packfileNegotiationDeepenMetrics_);
    // The request as parsed; nothing when it did not parse whole.
    auto take = [&collector]() -> std::optional<stats::PackfileNegotiation> {
      // Returning n copies it into the optional, so the statistics can still be used after the
      // collector is gone. This runs more than once on some paths, so Take has to bear repeated
      // calls.
      const stats::PackfileNegotiation& n = collector.Take();
      if (!collector.Parsed()) return std::nullopt;
      return n;
    };
    auto recordServedBytes = [&](const std::optional<stats::PackfileNegotiation>& n) {
      if (n) uploadpack::RecordServedBytes(*uploadPackServedBytesMetrics_, *n, served);
    };

    // The lambda gives every failure one way out: the statistics are taken and the error is
    // wrapped once, below.
    Error err = [&]() -> Error {
      std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
      Result<std::vector<gitcmd::CmdOpt>> opts =
          uploadpack::GitOptions(ctx, logger_, repo, bundleURIManager_.get(), cfg_.hooks.packobjects_hook_max_proc,
                                 {.repository = req.repository(),
                                  .gitProtocol = req.git_protocol(),
                                  .config = std::move(*gitConfig),
                                  .transport = "http",
                                  .advertiseBundleURIs = advertiseBundleURIs});
      if (!opts) return opts.error();
      opts->insert(opts->begin(), {gitcmd::WithStdin(collector.reader()), gitcmd::WithSetupStdout()});
      auto cmd = repo->Exec(ctx,
                            gitcmd::Command{.Name = "upload-pack",
                                            .Flags = {gitcmd::Flag{"--stateless-rpc"}},
                                            .Args = {*repoPath}},
                            std::move(*opts));
      if (!cmd) return structerr::NewFailedPrecondition("spawning upload-pack: %w", cmd.error());

      std::array<char, 64 * 1024> buf;
      for (;;) {
        Result<size_t> n = (*cmd)->Read(buf);
        Error copyErr;
        if (!n) {
          if (Is(n.error(), ErrEOF)) break;
          copyErr = n.error();
        } else if (Error werr = (*conn)->Write(std::string_view(buf.data(), *n))) {
          copyErr = werr;
        }
        if (copyErr) {
          // Git's input must not outlive this call: the wait ends Git
          // (its output closed) and the copy of its input.
          (void)(*cmd)->Wait();
          return structerr::NewFailedPrecondition("copying stdout from upload-pack: %w", copyErr);
        }
        // Counted only after the write succeeded, so a chunk that failed to reach the client is
        // left out.
        served += static_cast<int64_t>(*n);
      }

      if (Error waitErr = (*cmd)->Wait()) {
        negotiation = take();
        // Git may end a shallow fetch with a failing status after serving
        // it; a Git killed by a signal served no whole pack.
        const auto [status, exited] = command::ExitStatus(waitErr);
        const bool signalled = command::ExitSignal(waitErr).second;
        // For example, status 1 with a parsed request that asked to deepen counts as success and
        // its bytes are recorded. The same status without a deepen, or with a request that did not
        // parse, is an error.
        if (exited && status > 0 && !signalled && negotiation && !negotiation->Deepen.empty()) {
          recordServedBytes(negotiation);
          return Error();
        }
        // An unparsed request has no known filter, so the missing-object check gets an empty one.
        const std::string filter = negotiation ? negotiation->Filter : "";
        if (gitcmd::IsUploadPackMissingObject(filter, (*cmd)->Stderr())) {
          return structerr::NewNotFound("waiting for upload-pack: %w, stderr: %q", waitErr, (*cmd)->Stderr());
        }
        return structerr::NewFailedPrecondition("waiting for upload-pack: %w", waitErr);
      }

      negotiation = take();
      recordServedBytes(negotiation);
      logger_.WithFields({{"request_sha", Hex(sha.Sum())}, {"response_bytes", served}})
          .InfoContext(ctx, "request details");
      return Error();
    }();
    // Also covers failures to spawn Git or to copy its output, which return before either call
    // above.
    negotiation = take();
    if (err) return std::unexpected(structerr::NewInternal("running upload-pack: %w", err));
  }

  // Set before Close, so that the deferred call does not close again even when this one fails.
  closed = true;
  if (Error err = (*conn)->Close()) {
    return std::unexpected(structerr::NewInternal("close sidechannel connection: %w", err));
  }
  // A request that did not parse whole still succeeds here, with empty statistics.
  return negotiation ? negotiation->ToProto() : stats::PackfileNegotiation().ToProto();
}

}  // namespace ostrel::smarthttp
