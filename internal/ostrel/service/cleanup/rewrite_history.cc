// RewriteHistory: removes blobs and replaces texts in the whole history of
// a repository through git-filter-repo and a staging repository.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/base/scanner.h"
#include "internal/command/exit_error.h"
#include "internal/git/checksum.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/ostrel/service/cleanup/objectmap.h"
#include "internal/ostrel/service/cleanup/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::cleanup {

namespace {

// Puts one item on each line, without a line feed after the last: "a" and "b" become "a\nb". An
// item must not contain a line feed itself, or it would count as two.
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text.push_back('\n');
    text += item;
  }
  return text;
}

// A new file "<prefix><random>" in dir holding content: its path.
Result<std::string> writeArgFile(std::string_view prefix, const std::string& dir, std::string_view content) {
  Result<std::pair<int, std::string>> created = os::CreateTemp(dir, std::string(prefix) + "*");
  if (!created) return std::unexpected(Errorf("creating %q file: %w", prefix, created.error()));
  const auto [fd, path] = *created;
  // The descriptor is closed before either result is looked at, so a failed write does not leak
  // it. A failed close counts as a failure too, since the system may report a lost write only
  // then.
  Error writeErr = FdWriter(fd).Write(content);
  const bool closed = ::close(fd) == 0;
  if (writeErr) return std::unexpected(Errorf("writing %q file: %w", prefix, writeErr));
  if (!closed) return std::unexpected(Errorf("closing %q file: %w", prefix, Error(SyscallError("close", errno))));
  return path;
}

// What tells one state of a repository's references from another: the
// checksum that replicas compare (HEAD, branches, tags and the kept
// namespaces), and a digest of the whole listing, so that a change under
// any other prefix (pipelines, temporary references) is seen too.
struct repoChecksum {
  std::string checksum;
  // Takes part in the comparison, but is not reported when the comparison fails.
  std::string listing;
  friend bool operator==(const repoChecksum&, const repoChecksum&) = default;
};

// Runs show-ref once and feeds each line to both digests as it arrives, so the listing is not held
// in memory. The result has meaning only when compared with another one taken from the same
// repository.
Result<repoChecksum> checksumRepo(const Context& ctx, localrepo::Repo& repo) {
  StringWriter errs;
  // Without --head, show-ref leaves out HEAD, and a change of it would go unnoticed.
  auto cmd = repo.Exec(ctx, gitcmd::Command{.Name = "show-ref", .Flags = {gitcmd::Flag{"--head"}}},
                       {gitcmd::WithSetupStdout(), gitcmd::WithStderr(errs)});
  if (!cmd) return std::unexpected(Errorf("spawning git-show-ref: %w", cmd.error()));

  git::Checksum checksum;
  const std::unique_ptr<git::Hasher> listing = git::ObjectHashSHA256.Hash();
  Scanner scanner(**cmd, ScanLines, 4096, kMaxLineSize);
  while (scanner.Scan()) {
    const std::string_view line = scanner.Bytes();
    checksum.AddBytes(line);
    listing->Write(line);
    // The scanner drops line ends. Putting them back keeps the lines "ab", "c" from giving the
    // same digest as "a", "bc".
    listing->Write("\n");
  }
  const Error waitErr = (*cmd)->Wait();
  if (Error err = scanner.Err()) return std::unexpected(err);
  if (waitErr) {
    // show-ref also exits with 1 when it finds no reference at all, so a repository without
    // references ends here.
    if (const auto [code, exited] = command::ExitStatus(waitErr); exited) {
      return std::unexpected(
          structerr::New("git-show-ref failed with exit code %d", code).WithMetadata("stderr", errs.str()));
    }
    return std::unexpected(Errorf("running git-show-ref: %w", waitErr));
  }
  return repoChecksum{.checksum = checksum.String(), .listing = listing->Sum()};
}

}  // namespace

// Collects the whole stream before touching anything: the first request names the repository, and
// every request, the first included, may add blobs and redactions. The work starts once the client
// has closed its side, and the single response is sent only after the rewrite has succeeded.
Error Server::RewriteHistory(rpc::ServerReader<RewriteHistoryRequest, RewriteHistoryResponse>& stream) {
  const Context& ctx = stream.context();
  Result<RewriteHistoryRequest> req = stream.Recv();
  if (!req) return Errorf("receiving initial request: %w", req.error());

  // A copy, because the repository is cleared from the request further down while the message is
  // still needed for the rewrite.
  const ::ostrel::Repository message = req->repository();
  const storages::RepositoryMessage repoMessage(message);
  if (Error err = locator_->ValidateRepository(ctx, req->has_repository() ? &repoMessage : nullptr)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(message);

  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());
  // Checked before the remaining requests are received, so an unsupported repository is refused
  // without reading them.
  if (*hash == git::ObjectHashSHA256) {
    return structerr::NewInvalidArgument("git-filter-repo does not support repositories using the SHA256 object format");
  }

  std::vector<std::string> blobs, redactions;
  // Lets the first request go through the same loop as the later ones, whose check for a
  // repository would otherwise reject it.
  req->clear_repository();
  for (;;) {
    if (req->has_repository()) return structerr::NewInvalidArgument("subsequent requests must not contain repository");
    for (std::string& blob : *req->mutable_blobs()) {
      if (Error err = hash->ValidateHex(blob)) {
        return structerr::NewInvalidArgument("validating object ID: %w", err).WithMetadata("oid", blob);
      }
      blobs.push_back(std::move(blob));
    }
    for (std::string& redaction : *req->mutable_redactions()) {
      // The patterns go into a file with one rule per line, where a line feed would split one
      // pattern into two.
      if (redaction.find('\n') != std::string::npos) {
        return structerr::NewInvalidArgument("redaction pattern contains newline");
      }
      redactions.push_back(std::move(redaction));
    }
    req = stream.Recv();
    if (!req) {
      // The end of the stream is the client saying that it has sent everything; any other error
      // abandons the call before the repository is changed.
      if (Is(req.error(), ErrEOF)) break;
      return Errorf("receiving next request: %w", req.error());
    }
  }
  if (blobs.empty() && redactions.empty()) {
    return structerr::NewInvalidArgument("no object IDs or text replacements specified");
  }

  if (Error err = rewriteHistory(ctx, *repo, message, blobs, redactions)) return err;
  if (Error err = stream.SendAndClose(RewriteHistoryResponse())) {
    return Errorf("sending RewriteHistoryResponse: %w", err);
  }
  return nullptr;
}

// The order matters: take the first checksum, let git-filter-repo write the rewritten history into
// the staging repository, take the second checksum, then fetch the result back. The source's
// references are not changed before the fetch, so a failure in an earlier step leaves them as they
// were.
Error Server::rewriteHistory(const Context& ctx, localrepo::Repo& repo, const ::ostrel::Repository& message,
                             const std::vector<std::string>& blobs, const std::vector<std::string>& redactions) const {
  Result<git::ReferenceName> defaultBranch = repo.HeadReference(ctx);
  if (!defaultBranch) return Errorf("finding HEAD reference: %w", defaultBranch.error());

  auto staging = initStagingRepo(ctx, message, *defaultBranch);
  if (!staging) return Errorf("setting up staging repo: %w", staging.error());
  auto [stagingRepo, stagingPath, removeStaging] = std::move(*staging);
  DeferStack defers;
  // Removes the staging repository on every return from here on. It has to outlive the fetch,
  // which reads from it.
  defers.Push(removeStaging);

  // Taken before git-filter-repo reads the source, so that a reference changed during its run
  // makes the two checksums differ.
  Result<repoChecksum> initial = checksumRepo(ctx, repo);
  if (!initial) return Errorf("calculate initial checksum: %w", initial.error());

  if (Error err = runFilterRepo(ctx, repo, *stagingRepo, blobs, redactions)) {
    return Errorf("rewriting repository history: %w", err);
  }

  // Nothing locks the repository meanwhile: a reference changed since the
  // first look would be reset or deleted by the fetch below.
  Result<repoChecksum> validation = checksumRepo(ctx, repo);
  if (!validation) return Errorf("recalculate checksum: %w", validation.error());
  if (*initial != *validation) {
    return structerr::NewAborted("source repository checksum altered")
        .WithMetadata("initial checksum", initial->checksum)
        .WithMetadata("validation checksum", validation->checksum);
  }

  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  // Every reference forced to its rewritten value, and those the rewrite
  // dropped deleted, in one reference transaction. The remote is the
  // server's own staging repository, never a request's, so local
  // transports stay allowed here.
  StringWriter errs;
  const Error err = repo.ExecAndWait(
      ctx,
      gitcmd::Command{.Name = "fetch",
                      .Flags = {gitcmd::Flag{"--prune"}, gitcmd::Flag{"--no-tags"}, gitcmd::Flag{"--force"},
                                gitcmd::Flag{"--atomic"}, gitcmd::Flag{"--no-show-forced-updates"},
                                gitcmd::Flag{"--no-write-fetch-head"}, gitcmd::Flag{"--quiet"}},
                      .Args = {"file://" + stagingPath, "+refs/*:refs/*"}},
      {gitcmd::WithConfig({{"advice.fetchShowForcedUpdates", "false"}}), gitcmd::WithRefTxHook(&repo, *hash),
       gitcmd::WithStderr(errs)});
  if (err) return structerr::New("fetching rewritten history: %w", err).WithMetadata("stderr", errs.str());
  return nullptr;
}

// Creates an empty bare repository in the storage of message, with HEAD on defaultBranch. On
// success the caller receives the cleanup function and must run it; on failure it has already been
// run here, since the caller gets nothing to call.
Result<std::tuple<std::shared_ptr<localrepo::Repo>, std::string, tempdir::CleanupFunc>> Server::initStagingRepo(
    const Context& ctx, const ::ostrel::Repository& message, const git::ReferenceName& defaultBranch) const {
  auto created = tempdir::NewRepository(ctx, message.storage_name(), logger_, *locator_);
  if (!created) return std::unexpected(created.error());
  auto [stagingMessage, dir, cleanup] = std::move(*created);

  StringWriter errs;
  // There is no repository to run in yet, so the target directory is passed to git-init as an
  // argument.
  auto cmd = gitCmdFactory_->NewWithoutRepo(
      ctx, gitcmd::Command{.Name = "init", .Flags = {gitcmd::Flag{"--bare"}, gitcmd::Flag{"--quiet"}}, .Args = {dir.Path()}},
      {gitcmd::WithStderr(errs)});
  if (!cmd) {
    cleanup();
    return std::unexpected(Errorf("spawning git-init: %w", cmd.error()));
  }
  if (Error err = (*cmd)->Wait()) {
    cleanup();
    return std::unexpected(structerr::New("creating repository: %w", err).WithMetadata("stderr", errs.str()));
  }

  std::shared_ptr<localrepo::Repo> staging = localRepoFactory_.Build(stagingMessage);
  // This needs the initialised repository, so it comes after the wait for git-init.
  if (Error err = staging->SetDefaultBranch(ctx, *txManager_, defaultBranch)) {
    cleanup();
    return std::unexpected(Errorf("setting default branch: %w", err));
  }
  return std::tuple(std::move(staging), dir.Path(), std::move(cleanup));
}

// Writes the rewritten history of source into staging. The argument files live in a temporary
// directory of their own, which is removed on return; that is late enough because the command is
// waited for here.
Error Server::runFilterRepo(const Context& ctx, localrepo::Repo& source, localrepo::Repo& staging,
                            const std::vector<std::string>& blobs, const std::vector<std::string>& redactions) const {
  auto created = tempdir::NewWithPrefix(ctx, source.GetStorageName(), "repo", logger_, *locator_);
  if (!created) return Errorf("create tempdir: %w", created.error());
  auto [dir, cleanup] = std::move(*created);
  DeferStack defers;
  defers.Push(cleanup);

  // An empty path means that the request had nothing of that kind, and the matching option is left
  // out. The caller has made sure that at least one of the two lists has entries.
  std::string stripBlobsPath, replaceTextPath;
  if (!blobs.empty()) {
    Result<std::string> path = writeArgFile("strip-blobs", dir.Path(), join(blobs));
    if (!path) return path.error();
    stripBlobsPath = *path;
  }
  if (!redactions.empty()) {
    Result<std::string> path = writeArgFile("replace-text", dir.Path(), join(redactions));
    if (!path) return path.error();
    replaceTextPath = *path;
  }

  Result<std::string> sourcePath = locator_->GetRepoPath(ctx, &source);
  if (!sourcePath) return Errorf("getting source repo path: %w", sourcePath.error());
  Result<std::string> targetPath = locator_->GetRepoPath(ctx, &staging);
  if (!targetPath) return Errorf("getting target repo path: %w", targetPath.error());

  // Separate source and target keep the rewrite out of the source repository. --partial turns off
  // the clean-up that git-filter-repo does after a full rewrite, such as expiring reflogs and
  // collecting garbage. --force skips its demand for a fresh clone. update-no-add adjusts existing
  // replace references but adds none for the rewritten commits, which the fetch would otherwise
  // carry into the source.
  std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--target=" + *targetPath},
                                       gitcmd::Flag{"--source=" + *sourcePath},
                                       gitcmd::Flag{"--partial"},
                                       gitcmd::Flag{"--force"},
                                       gitcmd::Flag{"--replace-refs=update-no-add"},
                                       gitcmd::Flag{"--quiet"}};
  if (!stripBlobsPath.empty()) flags.push_back(gitcmd::Flag{"--strip-blobs-with-ids=" + stripBlobsPath});
  if (!replaceTextPath.empty()) flags.push_back(gitcmd::Flag{"--replace-text=" + replaceTextPath});

  StringWriter out, errs;
  // Both outputs are captured, since they are the only account of why the tool failed, and are
  // attached to the error below.
  auto cmd = gitCmdFactory_->NewWithoutRepo(ctx, gitcmd::Command{.Name = "filter-repo", .Flags = std::move(flags)},
                                            {gitcmd::WithDisabledHooks(), gitcmd::WithStdout(out),
                                             gitcmd::WithStderr(errs)});
  if (!cmd) return Errorf("spawning git-filter-repo: %w", cmd.error());
  if (Error err = (*cmd)->Wait()) {
    // A process that ended by itself is reported by its exit code; other failures, such as death
    // by a signal, keep the error of the wait.
    if (const auto [code, exited] = command::ExitStatus(err); exited) {
      return structerr::New("git-filter-repo failed with exit code %d", code)
          .WithMetadata("stdout", out.str())
          .WithMetadata("stderr", errs.str());
    }
    return Errorf("running git-filter-repo: %w", err);
  }
  return nullptr;
}

}  // namespace ostrel::service::cleanup
