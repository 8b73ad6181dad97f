// Copying Git data between repositories of the deployment, which may live
// on other servers: CreateFork clones a new repository from a source, and
// FetchSourceBranch points a reference of the target at a source branch's
// commit, fetching that commit into a quarantine first when the target
// lacks it. Git reaches a source on another server through the internal
// SSH transport (the request's "ostrel-servers" names that server).
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/repo_commands.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/reference.h"
#include "internal/git/remoterepo/remoterepo.h"
#include "internal/git/updateref/updateref.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/structerr/structerr.h"
#include "ssh.pb.h"

namespace ostrel::service::repository {

// The source is only validated and named in the clone request, while repoutil::Create sets up the
// target and calls the seed lambda to fill it. An error from seed makes Create fail, so a refused
// revision or a broken clone ends the call without a fork.
Result<CreateForkResponse> server::CreateFork(const Context& rpcCtx, const CreateForkRequest& request) {
  const ::ostrel::Repository* source = request.has_source_repository() ? &request.source_repository() : nullptr;
  // The source's storage may belong to another server, so it need not exist in this server's
  // configuration.
  if (Error err = validateRepository(rpcCtx, source, {storages::WithSkipStorageExistenceCheck()})) {
    return std::unexpected(structerr::NewInvalidArgument("validating source repository: %w", err));
  }
  // The target is about to be created, so its absence must not count as an error here.
  if (Error err = validate(rpcCtx, request, {storages::WithSkipRepositoryExistenceCheck()})) {
    return std::unexpected(err);
  }
  // A named backend is put into the context, so both the clone and repoutil::Create run with it.
  // Code below this point must use ctx, not rpcCtx, or the choice is lost.
  const git::ReferenceBackend backend = repoutil::NewRepositoryReferenceBackend(rpcCtx);
  const Context ctx = backend.Name.empty() ? rpcCtx : gitcmd::ContextWithReferenceBackend(rpcCtx, backend);

  // Works on the temporary repository that Create hands over, not on the final path. It captures
  // request, ctx and the rest by reference, so it must not be kept beyond this call.
  auto seed = [&](const ::ostrel::Repository& temp) -> Error {
    const storages::RepositoryMessage message(temp);
    // Verification is skipped because the clone has yet to turn this path into a Git repository.
    Result<std::string> path = locator_->GetRepoPath(ctx, &message, {storages::WithRepositoryVerificationSkipped()});
    if (!path) return path.error();

    std::vector<gitcmd::Option> flags = {gitcmd::Flag{"--bare"}, gitcmd::Flag{"--quiet"}};
    const std::string& revision = request.revision();
    // An empty revision clones every branch and tag. "refs/heads/feature" becomes
    // --branch=feature, since git clone takes the short name there.
    if (!revision.empty()) {
      if (!revision.starts_with("refs/heads/")) {
        return structerr::NewInvalidArgument("reference is not a branch").WithMetadata("reference", revision);
      }
      const std::string branch = revision.substr(std::string_view("refs/heads/").size());
      // "refs/heads/" passes the prefix test above but leaves nothing to name.
      if (branch.empty()) return structerr::NewInvalidArgument("branch name is empty");
      // Without this flag, tags that point into the branch's history would come along with it.
      flags.push_back(gitcmd::Flag{"--no-tags"});
      flags.push_back(gitcmd::Flag{"--single-branch"});
      flags.push_back(gitcmd::Flag{Sprintf("--branch=%s", branch)});
    }

    // The clone URL is a fixed constant, so this payload is what tells the transport which
    // repository to read.
    SSHUploadPackWithSidechannelRequest payload;
    *payload.mutable_repository() = request.source_repository();
    StringWriter stderrBuf;
    // Turning off fetch.fsckObjects lets a source with old malformed objects still be forked, as
    // Git would otherwise refuse them on receipt. Hooks are disabled so that the clone's own
    // reference updates trigger none.
    auto clone = gitCmdFactory_->NewWithoutRepo(
        ctx,
        gitcmd::Command{
            .Name = "clone", .Flags = std::move(flags), .Args = {std::string(localrepo::kInternalRemoteURL), *path}},
        {gitcmd::WithInternalFetchWithSidechannel(payload), gitcmd::WithConfig({{"fetch.fsckObjects", "false"}}),
         gitcmd::WithDisabledHooks(), gitcmd::WithStderr(stderrBuf)});
    if (!clone) return Errorf("spawning fetch: %w", clone.error());
    // A successful start says nothing about the transfer; the exit status does, and stderr is
    // complete only after Wait.
    if (Error err = (*clone)->Wait()) {
      return Errorf("fetching source repo: %w, stderr: %q", err, localrepo::sanitizedStderr(stderrBuf.str()));
    }

    std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(temp);
    Result<git::Reference> head = gitcmd::GetSymbolicRef(ctx, *repo, git::ReferenceName("HEAD"));
    if (!head) return Errorf("checking whether HEAD reference is sane: %w", head.error());
    // git clone --branch also accepts a tag when no branch has that name, so the full reference is
    // compared here. With an empty revision whatever HEAD the source had is accepted.
    if (!revision.empty() && head->Target != revision) {
      return structerr::NewInternal("HEAD points to unexpected reference")
          .WithMetadata("expected_target", revision)
          .WithMetadata("actual_target",
                        Sprintf("%s -> %s (symbolic: %t)", head->Name.String(), head->Target, head->IsSymbolic));
    }
    // git clone records the internal URL as the remote "origin", which has no meaning once the
    // fork is done.
    if (Error err = removeOriginInRepo(ctx, *repo)) return Errorf("removing origin remote: %w", err);
    return Error();
  };

  const storages::RepositoryMessage target(request.repository());
  // Skipping the init leaves the creation of the repository to the clone in seed.
  if (Error err = repoutil::Create(ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_,
                                   *repositoryCounter_, target, seed, {repoutil::WithSkipInit()})) {
    // The Internal code applies to plain errors. A code already set inside seed, such as
    // InvalidArgument for a tag, still reaches the caller through the wrapping.
    return std::unexpected(structerr::NewInternal("creating fork: %w", err));
  }
  return CreateForkResponse();
}

// Resolves the source branch to an object ID, makes sure the target has that commit, then moves
// the reference. A missing branch or a failed fetch is answered with result false and no error,
// before the reference is touched.
Result<FetchSourceBranchResponse> server::FetchSourceBranch(const Context& ctx,
                                                            const FetchSourceBranchRequest& request) {
  if (Error err = validate(ctx, request)) return std::unexpected(err);
  // Besides empty names this refuses a leading "-", which Git could take for an option.
  if (Error err = git::ValidateRevision(request.source_branch())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }
  if (Error err = git::ValidateRevision(request.target_ref())) {
    return std::unexpected(structerr::NewInvalidArgument("%w", err));
  }

  auto quarantined = quarantine::New(ctx, request.repository(), logger_, *locator_);
  if (!quarantined) return std::unexpected(quarantined.error());
  auto& [quarantineDir, quarantineCleanup] = *quarantined;
  // Runs the quarantine's cleanup on every return below, the early ones included.
  struct cleanup {
    tempdir::CleanupFunc& fn;
    ~cleanup() { fn(); }
  } removeQuarantine{quarantineCleanup};
  std::shared_ptr<localrepo::Repo> quarantineRepo = localRepoFactory_.Build(quarantineDir.QuarantinedRepo());

  FetchSourceBranchResponse notDone;
  notDone.set_result(false);
  const git::Revision sourceBranch(request.source_branch());
  git::ObjectID oid;
  bool present = false;
  const storages::RepositoryMessage target(request.repository());
  const storages::RepositoryMessage source(request.source_repository());
  // Within one repository the branch's commit is already there, so no connection or fetch is
  // needed.
  if (storages::RepoPathEqual(target, source)) {
    Result<git::ObjectID> resolved = quarantineRepo->ResolveRevision(ctx, sourceBranch);
    if (!resolved) {
      if (Is(resolved.error(), git::ErrReferenceNotFound)) return notDone;
      return std::unexpected(structerr::NewInternal("%w", resolved.error()));
    }
    oid = *resolved;
    present = true;
  } else {
    Result<std::unique_ptr<remoterepo::Repo>> remote = remoterepo::New(ctx, request.source_repository(), *conns_);
    if (!remote) return std::unexpected(structerr::NewInternal("%w", remote.error()));
    Result<git::ObjectID> resolved = (*remote)->ResolveRevision(ctx, sourceBranch);
    if (!resolved) {
      if (Is(resolved.error(), git::ErrReferenceNotFound)) return notDone;
      return std::unexpected(structerr::NewInternal("%w", resolved.error()));
    }
    oid = *resolved;
    // The "^{commit}" suffix makes Git look the object up and peel it to a commit. A bare full ID
    // could resolve without the object being there.
    Result<bool> has = quarantineRepo->HasRevision(ctx, git::Revision(oid.String() + "^{commit}"));
    if (!has) return std::unexpected(structerr::NewInternal("%w", has.error()));
    present = *has;
  }

  if (!present) {
    localrepo::FetchOpts opts;
    opts.Tags = localrepo::FetchOptsTagsNone;
    // Negotiation then offers the source commits from the branches and the target reference,
    // instead of from every reference the target has.
    if (featureflag::FetchSourceBranchNegotiationTips.IsEnabled(ctx)) {
      opts.NegotiationTips = {"refs/heads/*", request.target_ref()};
    }
    opts.HideInternalRefs = featureflag::FetchSourceBranchHideRefs.IsEnabled(ctx);
    // Fetching by ID rather than by branch name keeps to the commit resolved above, even if the
    // branch moves in between.
    if (Error err = quarantineRepo->FetchInternal(ctx, request.source_repository(), {oid.String()}, opts)) {
      if (As<localrepo::FetchFailedError>(err) != nullptr) {
        logger_.WithField("oid", oid.String()).WithError(err).WarnContext(ctx, "git fetch failed");
        return notDone;
      }
      return std::unexpected(err);
    }
  }
  // Must come before the reference update, or the reference would name a commit that exists only
  // in the quarantine.
  if (Error err = quarantineDir.Migrate(ctx)) {
    return std::unexpected(structerr::NewInternal("migrating quarantined objects: %w", err));
  }

  // A repository built from the request itself, not the quarantined view, because the reference
  // change has to land in the target.
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(request.repository());
  git::ObjectID oldValue;
  if (!request.expected_target_old_oid().empty()) {
    // The hash decides what a valid ID looks like: 40 hex digits for SHA-1, 64 for SHA-256.
    Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));
    Result<git::ObjectID> parsed = hash->FromHex(request.expected_target_old_oid());
    if (!parsed) {
      return std::unexpected(structerr::NewInvalidArgument("invalid expected old object ID: %w", parsed.error()));
    }
    oldValue = *parsed;
  }
  if (Error err = repo->UpdateRef(ctx, git::ReferenceName(request.target_ref()), oid, oldValue)) {
    // A reference that no longer holds the expected value gets its own code, so callers can tell a
    // lost race from other failures.
    if (As<updateref::MismatchingStateError>(err) != nullptr) {
      return std::unexpected(structerr::NewFailedPrecondition("%w", err));
    }
    return std::unexpected(err);
  }
  FetchSourceBranchResponse response;
  response.set_result(true);
  return response;
}

}  // namespace ostrel::service::repository
