// GetSnapshot: a tar archive of the repository's files, sent while it is
// written.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <thread>

#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/options.h"
#include "internal/httpclient/httpclient.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/service/repository/stream_chunks.h"
#include "internal/ostrel/service/repository/tar_extract.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::repository {

Error server::GetSnapshot(const GetSnapshotRequest& request, rpc::ServerWriter<GetSnapshotResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validate(ctx, request)) return err;
  messageWriter writer([&stream](std::string chunk) {
    GetSnapshotResponse response;
    response.set_data(std::move(chunk));
    return stream.Send(response);
  });
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  // A snapshot whose alternates could not be listed or read lacks their
  // objects and its end marker: the call fails, so that nobody builds a
  // repository from it.
  if (Error err = repo->CreateSnapshot(ctx, writer)) return err;
  return writer.Flush();
}

namespace {

// A refused status: the exchange is stopped before its body reaches the
// extractor.
const Error errRefusedStatus = NewError("refused status");

// The scheme of an absolute URL in lower case, or "" when it cannot be
// parsed.
std::string schemeOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return "";
  std::string out(scheme);
  curl_free(scheme);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool isIPLiteral(const std::string& addr) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, addr.c_str(), buf) == 1 || ::inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

// What may follow the end of a snapshot archive in its download (padding
// to a record size, say) is read and dropped up to this many bytes; past
// that the connection is dropped.
constexpr size_t kMaxTrailingBytes = 1 << 20;

// Reads what follows the archive, at most kMaxTrailingBytes of it: whether
// the body ended within them.
bool drainTrailing(Reader& in) {
  char buf[32768];
  size_t total = 0;
  for (;;) {
    Result<size_t> n = in.Read(buf);
    if (!n) return Is(n.error(), ErrEOF);
    total += *n;
    if (total > kMaxTrailingBytes) return false;
  }
}

// Replaces the unpacked configuration, before any other Git command runs in
// the repository, by a fresh file made from what Git's own parser reads in
// it (includes not followed, nothing run), keeping only the keys a
// repository needs (localrepo::SnapshotConfigFromList). A file Git cannot
// parse fails the snapshot.
Error rewriteUnpackedConfig(const Context& ctx, gitcmd::CommandFactory& factory, const std::string& repoPath) {
  const std::string path = repoPath + "/config";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return SyscallError("lstat " + path, errno);
  }
  StringWriter listed, stderrText;
  auto cmd = factory.NewWithoutRepo(
      ctx,
      gitcmd::Command{.Name = "config",
                      .Flags = {gitcmd::ValueFlag{"--file", path}, gitcmd::Flag{"--no-includes"}, gitcmd::Flag{"--list"},
                                gitcmd::Flag{"-z"}}},
      {gitcmd::WithStdout(listed), gitcmd::WithStderr(stderrText)});
  if (!cmd) return cmd.error();
  if (Error err = (*cmd)->Wait()) {
    std::string text = stderrText.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Errorf("parsing configuration: %w: %s", err, text);
  }
  Result<std::string> kept = localrepo::SnapshotConfigFromList(listed.str());
  if (!kept) return Errorf("parsing configuration: %w", kept.error());
  // The file is replaced, not written through.
  Result<std::pair<int, std::string>> temp = os::CreateTemp(repoPath, "config-*");
  if (!temp) return temp.error();
  Error err = FdWriter(temp->first).Write(*kept);
  if (!err && ::fchmod(temp->first, 0644) != 0) err = SyscallError("chmod " + temp->second, errno);
  ::close(temp->first);
  if (!err && ::rename(temp->second.c_str(), path.c_str()) != 0) err = SyscallError("rename " + path, errno);
  if (err) ::unlink(temp->second.c_str());
  return err;
}

}  // namespace

Error server::untarSnapshot(const Context& ctx, const std::string& path,
                            const CreateRepositoryFromSnapshotRequest& request) const {
  const std::string scheme = schemeOf(request.http_url());
  if (scheme != "http" && scheme != "https") {
    return structerr::NewInvalidArgument("Bad HTTP URL: %w", NewError("only http and https URLs are accepted"));
  }
  httpclient::TransportOptions options{.connect_timeout = 30 * kSecond, .http1_only = true};
  if (!request.resolved_address().empty()) {
    if (!isIPLiteral(request.resolved_address())) {
      return structerr::NewInvalidArgument(
          "creating resolved HTTP client: %w",
          structerr::NewInvalidArgument("invalid resolved address %q", request.resolved_address()));
    }
    options.pinned_address = request.resolved_address();
  }
  std::shared_ptr<httpclient::RoundTripper> client = httpclient::NewTransport(options);

  Result<std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>>> pipe = Pipe();
  if (!pipe) return pipe.error();
  auto [downloadCtx, cancelDownload] = WithCancel(ctx);
  httpclient::Request req{.ctx = downloadCtx, .url = request.http_url()};
  if (!request.http_auth().empty()) req.header.Set("Authorization", request.http_auth());
  std::string refusedStatus;
  PipeWriter& sink = *pipe->second;
  req.stream_body = [&](const httpclient::Response& head, std::string_view data) -> Error {
    if (head.status_code < 200 || head.status_code > 299) {
      refusedStatus = head.status;
      return errRefusedStatus;
    }
    return sink.Write(data);
  };

  Result<httpclient::Response> response = std::unexpected(Error());
  std::thread download([&] {
    response = client->RoundTrip(req);
    static_cast<void>(sink.Close());
  });
  // Only what a snapshot carries is unpacked: no hooks, alternates or
  // other files that a repository would act on.
  Error extractErr = extractTarToDirectory(ctx, logger_, *pipe->first, path, localrepo::IsSnapshotMember);
  // An extraction that stopped early stops the download; after the end of
  // the archive, what the server still sends (padding) is read and dropped,
  // up to a bound past which the download is stopped.
  bool dropped = false;
  if (extractErr) {
    cancelDownload();
  } else if (!drainTrailing(*pipe->first)) {
    dropped = true;
    logger_.WithField("limit_bytes", static_cast<int64_t>(kMaxTrailingBytes))
        .WarnContext(ctx, "dropping snapshot download: too much data after the end of the archive");
    cancelDownload();
  }
  static_cast<void>(pipe->first->Close());
  download.join();

  if (!refusedStatus.empty() || (response && (response->status_code < 200 || response->status_code > 299))) {
    return structerr::NewInternal("HTTP server: %s", refusedStatus.empty() ? response->status : refusedStatus);
  }
  if (extractErr) return extractErr;
  // A download stopped after the whole archive arrived lost nothing.
  if (!response && !dropped) return structerr::NewInternal("HTTP request failed: %w", response.error());
  if (Error err = rewriteUnpackedConfig(ctx, *gitCmdFactory_, path)) return Errorf("reducing configuration: %w", err);
  return Error();
}

Result<CreateRepositoryFromSnapshotResponse> server::CreateRepositoryFromSnapshot(
    const Context& ctx, const CreateRepositoryFromSnapshotRequest& request) {
  if (Error err = validate(ctx, request, {storages::WithSkipRepositoryExistenceCheck()})) {
    return std::unexpected(err);
  }
  auto seed = [&](const ::ostrel::Repository& temp) -> Error {
    const storages::RepositoryMessage message(temp);
    Result<std::string> path = locator_->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
    if (!path) return structerr::NewInternal("getting repo path: %w", path.error());
    if (Error err = untarSnapshot(ctx, *path, request)) return structerr::NewInternal("extracting snapshot: %w", err);
    return Error();
  };
  const storages::RepositoryMessage target(request.repository());
  if (Error err = repoutil::Create(ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_,
                                   *repositoryCounter_, target, seed)) {
    return std::unexpected(structerr::NewInternal("creating repository: %w", err));
  }
  return CreateRepositoryFromSnapshotResponse();
}

}  // namespace ostrel::service::repository
