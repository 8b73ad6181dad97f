// LastCommitForPath and ListLastCommitsForTree: the commit that last
// changed a path, for one path or for a window of a directory's entries.
#include <map>
#include <string>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/filepath.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/localrepo/parser.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/log/last_commit.h"
#include "internal/git/reference.h"
#include "internal/ostrel/service/commit/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::service::commit {

namespace {

// CommitForTree items per ListLastCommitsForTree response.
constexpr size_t kMaxNumStatBatchSize = 10;

// The caller passes in the outcome of the repository check, so that it is reported ahead of
// revision and path errors. The caller wraps whatever comes back as InvalidArgument.
Error validateLastCommitForPathRequest(const Error& repoErr, const LastCommitForPathRequest& req) {
  if (repoErr) return repoErr;
  if (Error err = git::ValidateRevision(req.revision())) return err;
  const std::string& path = req.path();
  // Both the empty path and "/" stand for the root, so "/" is exempt from the absolute path check.
  if (!path.empty() && path != "/") {
    if (path.starts_with("/")) {
      return structerr::NewInvalidArgument("path is an absolute path").WithMetadata("path", Value(path));
    }
    // Cleaning first catches paths that climb out midway: "w/../ga" becomes "ga" and passes,
    // "w/../../ga" becomes "../ga" and fails. Comparing with "../" rather than ".." lets a name
    // such as "..x" through. The cleaned form is used for this check only.
    const std::string cleaned = filepath::Clean(path);
    if (cleaned == ".." || cleaned.starts_with("../")) {
      return structerr::NewInvalidArgument("path escapes repository").WithMetadata("path", Value(path));
    }
  }
  return Error();
}

// Rejecting negative numbers here is what allows the casts of offset and limit to size_t later on.
Error validateListLastCommitsForTreeRequest(const Error& repoErr, const ListLastCommitsForTreeRequest& req) {
  if (repoErr) return repoErr;
  if (Error err = git::ValidateRevision(req.revision())) return err;
  if (req.offset() < 0) return NewError("offset negative");
  if (req.limit() < 0) return NewError("limit negative");
  return Error();
}

// Git does not take an empty pathspec, so the root is spelled ".".
std::string rootDot(const std::string& path) { return path.empty() || path == "/" ? "." : path; }

}  // namespace

// Answers with an empty response, not an error, when the revision or a commit for the path is not
// found. Callers have to check has_commit.
Result<LastCommitForPathResponse> server::LastCommitForPath(const Context& ctx, const LastCommitForPathRequest& req) {
  if (Error err = validateLastCommitForPathRequest(
          validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr), req)) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  const std::string path = rootDot(req.path());
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return std::unexpected(lent.error());
  DeferStack defers;
  // Gives the borrowed object reader back on every return below.
  defers.Push(lent->second);

  // Works on a copy because the request is const. The separate literal_pathspec field can only
  // switch the option on; when false it leaves the value from the global options alone.
  GlobalOptions options;
  if (req.has_global_options()) options = req.global_options();
  if (req.literal_pathspec()) options.set_literal_pathspecs(true);

  LastCommitForPathResponse resp;
  Result<catfile::Commit> commit =
      gitlog::LastCommitForPath(ctx, *lent->first, *repo, git::Revision(req.revision()), path, &options);
  if (!commit) {
    if (As<catfile::NotFoundError>(commit.error()) != nullptr) return resp;
    return std::unexpected(structerr::NewInternal("%w", commit.error()));
  }
  *resp.mutable_commit() = std::move(commit->GitCommit);
  return resp;
}

// Lists the directory with ls-tree, sorts and cuts out the window, then finds the last commits for
// just those paths. Responses follow the sorted order, not the order in which commits are found.
Error server::ListLastCommitsForTree(const ListLastCommitsForTreeRequest& req,
                                     rpc::ServerWriter<ListLastCommitsForTreeResponse>& stream) {
  const Context& ctx = stream.context();
  if (Error err = validateListLastCommitsForTreeRequest(
          validateRepository(ctx, req.has_repository() ? &req.repository() : nullptr), req)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(req.repository());
  const storages::RepositoryMessage named(req.repository());
  // Only the error matters here: a repository the locator cannot resolve fails with the locator's
  // own error before a Git command is started.
  if (Result<std::string> p = locator_->GetRepoPath(ctx, &named); !p) return p.error();

  const GlobalOptions* options = req.has_global_options() ? &req.global_options() : nullptr;
  Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
  if (!hash) return structerr::NewInternal("detecting object hash: %w", hash.error());
  std::vector<gitcmd::CmdOpt> opts = gitcmd::ConvertGlobalOptions(options);
  opts.push_back(gitcmd::WithSetupStdout());
  // With -z names arrive unquoted and end in NUL, and --full-name makes them relative to the
  // repository root. There is no -r, so only direct entries appear. A path with a trailing slash,
  // such as "w/", lists what is inside; "w" alone lists the entry itself.
  auto cmd = repo->Exec(ctx,
                        gitcmd::Command{.Name = "ls-tree",
                                        .Flags = {gitcmd::Flag{"-z"}, gitcmd::Flag{"--full-name"}},
                                        .Args = {req.revision()},
                                        .PostSepArgs = {rootDot(req.path())}},
                        std::move(opts));
  if (!cmd) return structerr::NewInternal("%w", cmd.error());
  // The listing is waited for on every way out.
  bool waited = false;
  DeferStack defers;
  // Reads the flag when it runs, not when it is pushed. The command and the flag are declared
  // before the stack and so outlive it.
  defers.Push([&] {
    if (!waited) (void)(*cmd)->Wait();
  });

  auto lent = catfileCache_->ObjectReader(ctx, *repo);
  if (!lent) return lent.error();
  defers.Push(lent->second);

  // Every entry, then trees first, blobs, submodules, each in Git's order.
  localrepo::Parser parser(**cmd, *hash);
  std::vector<localrepo::TreeEntry> entries;
  while (true) {
    Result<localrepo::TreeEntry> entry = parser.NextEntry();
    if (!entry) {
      // End of input is the normal end of the listing; other errors mean output that could not be
      // read or parsed.
      if (Is(entry.error(), ErrEOF)) break;
      return structerr::NewInternal("%w", entry.error());
    }
    entries.push_back(std::move(*entry));
  }
  // The whole listing has to be read before this, since the window counts entries in sorted order.
  localrepo::SortEntries(entries);

  std::vector<std::string> paths;
  const size_t offset = static_cast<size_t>(req.offset());
  // An offset at or past the end is no error and leaves the window empty.
  if (offset < entries.size()) {
    // The window is cut at the last entry: with 28 entries, offset 23 and limit 10 end at 28, not
    // 33, and give 5 paths. A limit of 0 gives none.
    const size_t end = std::min(entries.size(), offset + static_cast<size_t>(req.limit()));
    for (size_t i = offset; i < end; ++i) paths.push_back(entries[i].Path);
  }

  // Collects results by path, because the callback may see the paths in another order than the
  // window has them.
  std::map<std::string, GitCommit> commits;
  if (Error err = gitlog::EachPathLastCommit(ctx, *lent->first, *repo, git::Revision(req.revision()), paths, options,
                                             [&](const std::string& path, const catfile::Commit& commit) {
                                               commits[path] = commit.GitCommit;
                                               return Error();
                                             })) {
    return structerr::NewInternal("%w", err);
  }

  ListLastCommitsForTreeResponse batch;
  for (const std::string& path : paths) {
    auto it = commits.find(path);
    // A path without a commit fails the call rather than leaving a silent gap. Earlier batches may
    // already have been sent by then.
    if (it == commits.end()) return structerr::NewInternal("commit not resolved for %q", path);
    auto* item = batch.add_commits();
    *item->mutable_commit() = std::move(it->second);
    item->set_path_bytes(path);
    // Sends as soon as a batch is full and empties it for reuse, so 25 items go out as 10, 10 and
    // 5.
    if (static_cast<size_t>(batch.commits_size()) == kMaxNumStatBatchSize) {
      if (Error err = stream.Send(batch)) return structerr::NewInternal("%w", err);
      batch.clear_commits();
    }
  }
  // Set before the call, so that the deferred function does not wait a second time even when this
  // Wait fails.
  waited = true;
  // The exit status is checked before the last partial batch goes out, so a failed ls-tree ends
  // the stream with an error.
  if (Error err = (*cmd)->Wait()) return structerr::NewInternal("%w", err);
  // Nothing is sent for an empty window, nor after a last batch that was exactly full.
  if (batch.commits_size() > 0) {
    if (Error err = stream.Send(batch)) return structerr::NewInternal("%w", err);
  }
  return Error();
}

}  // namespace ostrel::service::commit
