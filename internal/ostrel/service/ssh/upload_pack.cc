#include <memory>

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

// Writes to w, then appends to capture.
class teeWriter final : public Writer {
 public:
  teeWriter(Writer& w, stderrCapture& capture) : w_(w), capture_(capture) {}
  Error Write(std::string_view data) override {
    (void)capture_.Write(data);
    return w_.Write(data);
  }

 private:
  Writer& w_;
  stderrCapture& capture_;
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

  Error err = sshUploadPack(ctx, request, input, band1, band2, [&conn] { (*conn)->AbortReads(); });
  if (err) return std::unexpected(structerr::NewInternal("%w", err));

  closeAtEnd.closed = true;
  if (Error closeErr = (*conn)->Close()) {
    return std::unexpected(structerr::NewInternal("close sidechannel: %w", closeErr));
  }
  return SSHUploadPackWithSidechannelResponse();
}

Error server::sshUploadPack(const Context& ctx, const SSHUploadPackWithSidechannelRequest& request, Reader& input,
                            Writer& output, Writer& errors, const std::function<void()>& stopInput) {
  const storages::RepositoryMessage repoMessage(request.repository());
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  Result<std::string> repoPath = locator_->GetRepoPath(ctx, request.has_repository() ? &repoMessage : nullptr);
  if (!repoPath) return repoPath.error();

  gitcmd::WarnIfTooManyBitmaps(ctx, logger_, *locator_, request.repository().storage_name(), *repoPath);

  Result<std::vector<config::GitConfig>> configPairs =
      gitcmd::ConvertConfigOptions({request.git_config_options().begin(), request.git_config_options().end()});
  if (!configPairs) return configPairs.error();
  // No bundle-URI manager serves this server: Git advertises no bundles.
  configPairs->push_back({"uploadpack.advertiseBundleURIs", "false"});

  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  std::vector<gitcmd::CmdOpt> opts = {
      gitcmd::WithGitProtocol(logger_, request), gitcmd::WithConfig(std::move(*configPairs)),
      gitcmd::WithPackObjectsHookEnv(&request.repository(), "ssh", *hash)};
  if (cfg_.hooks.packobjects_hook_max_proc > 0) {
    opts.push_back(gitcmd::WithEnv(
        {Sprintf("%s=%d", gitcmd::kPackObjectsHookMaxProcsEnv, cfg_.hooks.packobjects_hook_max_proc)}));
  }

  stderrCapture captured;
  teeWriter gitStderr(errors, captured);
  Error err = runUploadCommand(ctx, *repo, input, output, gitStderr, uploadPackRequestTimeoutTickerFactory_(),
                               pktline::PktDone(), gitcmd::Command{.Name = "upload-pack", .Args = {*repoPath}},
                               std::move(opts), stopInput);
  if (err) return Errorf("running upload-pack: %w", err);
  return Error();
}

}  // namespace ostrel::ssh
