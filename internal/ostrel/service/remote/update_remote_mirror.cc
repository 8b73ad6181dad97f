#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/defer.h"
#include "internal/base/format.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/helper/text/text.h"
#include "internal/ostrel/service/remote/server.h"
#include "internal/structerr/structerr.h"

namespace ostrel::remote {

namespace {

// At most this many refspecs go into one push.
constexpr size_t kPushBatchSize = 10;
// At most this many diverged names are reported.
constexpr size_t kMaxDivergentRefs = 100;

Error validateUpdateRemoteMirrorRequest(const Context& ctx, const storages::Locator& locator,
                                        const UpdateRemoteMirrorRequest& request) {
  const storages::RepositoryMessage repo(request.repository());
  if (Error err = locator.ValidateRepository(ctx, request.has_repository() ? &repo : nullptr)) return err;
  if (!request.has_remote()) return NewError("missing Remote");
  if (request.remote().url().empty()) return NewError("remote is missing URL");
  // The mirror's URL is a client's: it must name another machine.
  return gitcmd::ValidateRemoteURL(request.remote().url());
}

}  // namespace

Error server::UpdateRemoteMirror(rpc::ServerReader<UpdateRemoteMirrorRequest, UpdateRemoteMirrorResponse>& stream) {
  Result<UpdateRemoteMirrorRequest> first = stream.Recv();
  if (!first) return structerr::NewInternal("receive first request: %w", first.error());
  if (Error err = validateUpdateRemoteMirrorRequest(stream.context(), *locator_, *first)) {
    return structerr::NewInvalidArgument("%w", err);
  }
  if (Error err = updateRemoteMirror(stream, *first)) return structerr::NewInternal("%w", err);
  return nullptr;
}

Error server::updateRemoteMirror(rpc::ServerReader<UpdateRemoteMirrorRequest, UpdateRemoteMirrorResponse>& stream,
                                 const UpdateRemoteMirrorRequest& first) {
  const Context& ctx = stream.context();

  std::vector<std::string> patterns(first.only_branches_matching().begin(), first.only_branches_matching().end());
  for (;;) {
    Result<UpdateRemoteMirrorRequest> next = stream.Recv();
    if (!next) {
      if (Is(next.error(), ErrEOF)) break;
      return Errorf("receive: %w", next.error());
    }
    patterns.insert(patterns.end(), next->only_branches_matching().begin(), next->only_branches_matching().end());
  }

  Result<std::unique_ptr<RE2>> matcher = newReferenceMatcher(patterns);
  if (!matcher) return Errorf("create reference matcher: %w", matcher.error());
  auto matches = [&matcher](const std::string& name) { return RE2::PartialMatch(name, **matcher); };

  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(first.repository());

  Result<std::string> suffix = text::RandomHex(8);
  if (!suffix) return Errorf("generating remote suffix: %w", suffix.error());
  const std::string remoteName = "inmemory-" + *suffix;

  // The remote exists only in the environment of the listing and the
  // pushes; the repository's configuration never changes.
  std::string url = first.remote().url();
  std::vector<config::GitConfig> pairs;
  if (!first.remote().resolved_address().empty()) {
    auto pinned = gitcmd::GetURLAndResolveConfig(url, first.remote().resolved_address());
    if (!pinned) return Errorf("couldn't get curloptResolve config: %w", pinned.error());
    url = std::get<0>(*pinned);
    pairs = std::get<1>(*pinned);
  }
  pairs.push_back({Sprintf("remote.%s.url", remoteName), url});
  if (!first.remote().http_authorization_header().empty()) {
    pairs.push_back({Sprintf("http.%s.extraHeader", first.remote().url()),
                     "Authorization: " + first.remote().http_authorization_header()});
  }

  auto ssh = gitcmd::BuildSSHInvocation(ctx, logger_, first.ssh_key(), first.known_hosts());
  if (!ssh) return Errorf("build ssh invocation: %w", ssh.error());
  DeferStack cleanup;
  cleanup.Push(ssh->second);
  const std::string& sshCommand = ssh->first;

  Result<std::vector<git::Reference>> remoteRefs =
      repo->GetRemoteReferences(ctx, remoteName,
                                {localrepo::WithPatterns({"refs/heads/*", "refs/tags/*"}),
                                 localrepo::WithConfig(pairs), localrepo::WithSSHCommand(sshCommand)});
  if (!remoteRefs) return Errorf("get remote references: %w", remoteRefs.error());

  Result<std::vector<git::Reference>> localRefs = repo->GetReferences(ctx, {"refs/heads/", "refs/tags/"});
  if (!localRefs) return Errorf("get local references: %w", localRefs.error());

  Result<git::ReferenceName> defaultBranch = repo->HeadReference(ctx);
  if (!defaultBranch) return Errorf("get default branch: %w", defaultBranch.error());

  // A commit the local repository does not have is not an ancestor of
  // anything here.
  auto isAncestor = [&](const std::string& parent, const std::string& child) -> Result<bool> {
    Result<bool> ancestor = repo->IsAncestor(ctx, git::Revision(parent), git::Revision(child));
    if (!ancestor) {
      const auto* invalid = As<localrepo::InvalidCommitError>(ancestor.error());
      if (invalid != nullptr && invalid->Name == parent) return false;
    }
    return ancestor;
  };

  std::map<std::string, std::string> remoteOnly;
  for (const git::Reference& ref : *remoteRefs) {
    if (!ref.IsSymbolic) remoteOnly[ref.Name.String()] = ref.Target;
  }

  bool defaultBranchExists = false;
  std::map<std::string, std::string> updates;
  std::vector<std::string> divergent;
  for (const git::Reference& ref : *localRefs) {
    const std::string& name = ref.Name.String();
    if (name == defaultBranch->String()) defaultBranchExists = true;
    if (ref.IsSymbolic) continue;

    auto remote = remoteOnly.find(name);
    if (remote == remoteOnly.end()) {
      updates[name] = ref.Target;
      continue;
    }
    if (remote->second != ref.Target) {
      if (!first.keep_divergent_refs()) {
        updates[name] = ref.Target;
      } else {
        Result<bool> ancestor = isAncestor(remote->second, ref.Target);
        if (!ancestor) return Errorf("checking for ancestry: %w", ancestor.error());
        if (*ancestor) {
          updates[name] = ref.Target;
        } else if (matches(name) && divergent.size() < kMaxDivergentRefs) {
          divergent.push_back(name);
        }
      }
    }
    remoteOnly.erase(remote);
  }

  // What is left exists on the remote alone; it goes only when it is part
  // of the default branch's history, so that work made on the remote stays.
  std::vector<std::string> deletions;
  if (defaultBranchExists && !first.keep_divergent_refs()) {
    for (const auto& [name, oid] : remoteOnly) {
      Result<bool> ancestor = isAncestor(oid, defaultBranch->String());
      if (!ancestor) return Errorf("checking for default branch ancestry: %w", ancestor.error());
      if (*ancestor) deletions.push_back(name);
    }
  }

  std::vector<std::string> refspecs;
  for (const auto& [name, oid] : updates) {
    if (!matches(name)) continue;
    refspecs.push_back(name);
    if (name == defaultBranch->String()) std::swap(refspecs.front(), refspecs.back());
  }
  for (const std::string& name : deletions) {
    if (matches(name)) refspecs.push_back(":" + name);
  }

  for (size_t start = 0; start < refspecs.size(); start += kPushBatchSize) {
    const size_t end = std::min(start + kPushBatchSize, refspecs.size());
    const std::vector<std::string> batch(refspecs.begin() + start, refspecs.begin() + end);
    if (Error err = repo->Push(ctx, remoteName, batch,
                               localrepo::PushOptions{
                                   .SSHCommand = sshCommand, .Force = !first.keep_divergent_refs(), .Config = pairs})) {
      return Errorf("push to mirror: %w", err);
    }
  }

  UpdateRemoteMirrorResponse response;
  for (const std::string& name : divergent) response.add_divergent_refs(name);
  return stream.SendAndClose(response);
}

}  // namespace ostrel::remote
