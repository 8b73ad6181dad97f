// FetchRemote: brings the references and objects of a repository outside
// the system, named by URL, into the request's repository.
//
// Git only fetches: as a dry run with porcelain output, into an object
// quarantine. The handler applies the reported changes itself through two
// reference transactions (deletions first and committed on their own, then
// the updates, which are prepared before the fetched objects move into the
// repository and committed after), so a failure before the move discards
// every fetched object. The remote exists only in configuration handed to
// the one Git process through its environment: its URL, credentials and
// header never reach Git's command line, the repository's configuration or
// an error text.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/gitcmd/fetch_porcelain.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/gitcmd/remote.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/updateref/updateref.h"
#include "internal/log/hooks.h"
#include "internal/ostrel/service/repository/server.h"
#include "internal/ostrel/transaction/voting.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::service::repository {

namespace {

constexpr char kRemoteName[] = "inmemory";

// The refspecs of the request's refmaps, in order.
std::vector<std::string> refspecs(const FetchRemoteRequest& request) {
  std::vector<std::string> out;
  for (const std::string& refmap : request.remote_params().mirror_refmaps()) {
    if (refmap == "all_refs") {
      out.push_back("refs/*:refs/*");
    } else if (refmap == "heads") {
      out.push_back("refs/heads/*:refs/heads/*");
    } else if (refmap == "tags") {
      out.push_back("refs/tags/*:refs/tags/*");
    } else {
      out.push_back(refmap);
    }
  }
  if (out.empty()) out.push_back("refs/*:refs/*");
  return out;
}

// Whether url parses as a URL with a user name and a password, both
// non-empty.
bool hasUserAndPassword(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::string();
    std::string out(text);
    curl_free(text);
    return out;
  };
  return !part(CURLUPART_USER).empty() && !part(CURLUPART_PASSWORD).empty();
}

}  // namespace

Error server::buildFetchRemoteConfig(const Context& ctx, localrepo::FetchOpts& opts,
                                     const FetchRemoteRequest& request) const {
  const Remote& remote = request.remote_params();
  // Checked before anything reads the URL: the refusal never repeats it,
  // while later errors might, with the credentials it may carry.
  if (Error err = gitcmd::ValidateRemoteURL(remote.url())) return err;
  std::vector<config::GitConfig> pairs;
  for (std::string& refspec : refspecs(request)) {
    pairs.push_back({Sprintf("remote.%s.fetch", kRemoteName), std::move(refspec)});
  }
  std::string url = remote.url();
  if (!remote.resolved_address().empty()) {
    auto resolved = gitcmd::GetURLAndResolveConfig(url, remote.resolved_address());
    if (!resolved) {
      return Errorf("couldn't get curloptResolve config: %s", log::SanitizeURLs(resolved.error().Message()));
    }
    auto& [resolvedURL, resolveConfig] = *resolved;
    pairs.insert(pairs.end(), resolveConfig.begin(), resolveConfig.end());
    url = resolvedURL;
  }
  pairs.push_back({Sprintf("remote.%s.url", kRemoteName), url});
  if (featureflag::FetchRemoteProactiveAuth.IsEnabled(ctx) && hasUserAndPassword(url)) {
    pairs.push_back({"http.proactiveAuth", "basic"});
  }
  if (!remote.http_authorization_header().empty()) {
    // Keyed by the URL as requested, which is what Git matches it against.
    pairs.push_back(
        {Sprintf("http.%s.extraHeader", remote.url()), "Authorization: " + remote.http_authorization_header()});
  }
  opts.CommandOptions.push_back(gitcmd::WithConfigEnv(std::move(pairs)));
  return Error();
}

Result<FetchRemoteResponse> server::FetchRemote(const Context& rpcCtx, const FetchRemoteRequest& request) {
  if (Error err = validate(rpcCtx, request)) return std::unexpected(err);
  if (!request.has_remote_params()) return std::unexpected(structerr::NewInvalidArgument("missing remote params"));
  if (request.remote_params().url().empty()) {
    return std::unexpected(structerr::NewInvalidArgument("blank or empty remote URL"));
  }

  Context ctx = rpcCtx;
  CancelFunc cancel = [] {};
  if (request.timeout() > 0) std::tie(ctx, cancel) = WithTimeout(rpcCtx, request.timeout() * kSecond);
  Result<std::pair<bool, bool>> changed = fetchRemoteAtomic(ctx, request);
  cancel();
  if (!changed) return std::unexpected(changed.error());

  FetchRemoteResponse response;
  response.set_tags_changed(request.check_tags_changed() ? changed->first : true);
  response.set_repo_changed(changed->second);
  return response;
}

Result<std::pair<bool, bool>> server::fetchRemoteAtomic(const Context& ctx, const FetchRemoteRequest& request) {
  StringWriter stdoutBuf;
  StringWriter stderrBuf;
  localrepo::FetchOpts opts;
  opts.Verbose = true;
  opts.DryRun = true;
  opts.Porcelain = true;
  opts.DisableTransactions = true;
  opts.Prune = !request.no_prune();
  opts.Force = request.force();
  opts.Tags = request.no_tags() ? localrepo::FetchOptsTagsNone : localrepo::FetchOptsTagsAll;
  opts.Stdout = &stdoutBuf;
  opts.Stderr = &stderrBuf;

  // Clean-ups run in the reverse order of creation: updaters, quarantine,
  // SSH files.
  auto ssh = gitcmd::BuildSSHInvocation(ctx, logger_, request.ssh_key(), request.known_hosts());
  if (!ssh) return std::unexpected(ssh.error());
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() {
      if (fn) fn();
    }
  } sshCleanup{ssh->second};
  opts.Env = {"GIT_SSH_COMMAND=" + ssh->first};
  if (Error err = buildFetchRemoteConfig(ctx, opts, request)) return std::unexpected(err);

  auto quarantined = quarantine::New(ctx, request.repository(), logger_, *locator_);
  if (!quarantined) return std::unexpected(Errorf("creating quarantine directory: %w", quarantined.error()));
  auto& [quarantineDir, quarantineCleanup] = *quarantined;
  cleanup quarantineRemoval{[&] { quarantineCleanup(); }};
  std::shared_ptr<localrepo::Repo> repo = localRepoFactory_.Build(quarantineDir.QuarantinedRepo());

  if (Error err = repo->FetchRemote(ctx, kRemoteName, opts)) {
    // Status 1 without a word on standard error: some references were not
    // updated (rejected ones, say), the others are reported and applied.
    if (!stderrBuf.str().empty()) {
      return std::unexpected(
          structerr::NewInternal("fetch remote: %q: %w", localrepo::sanitizedStderr(stderrBuf.str()), err));
    }
    if (err.Message() != "exit status 1") return std::unexpected(structerr::NewInternal("fetch remote: %w", err));
  }

  std::unique_ptr<updateref::Updater> pruneUpdater;
  std::unique_ptr<updateref::Updater> refUpdater;
  bool tagsChanged = false;
  bool repoChanged = false;
  Error err = [&]() -> Error {
    auto pruner = updateref::New(ctx, *repo);
    if (!pruner) return Errorf("spawning pruned updater: %w", pruner.error());
    pruneUpdater = std::move(*pruner);
    auto updater = updateref::New(ctx, *repo);
    if (!updater) return Errorf("spawning ref updater: %w", updater.error());
    refUpdater = std::move(*updater);
    if (Error startErr = pruneUpdater->Start()) return Errorf("start reference transaction: %w", startErr);
    if (Error startErr = refUpdater->Start()) return Errorf("start reference transaction: %w", startErr);
    Result<git::ObjectHash> hash = repo->ObjectHash(ctx);
    if (!hash) return Errorf("detecting object hash: %w", hash.error());

    bool refsUpdated = false;
    StringReader output(stdoutBuf.str());
    gitcmd::FetchPorcelainScanner scanner(output, *hash);
    while (scanner.Scan()) {
      const gitcmd::FetchPorcelainStatusLine& line = scanner.StatusLine();
      const git::ReferenceName reference(line.Reference);
      if (line.Type == gitcmd::RefUpdateTypeUpdateFailed || line.Type == gitcmd::RefUpdateTypeUnchanged) continue;
      if (line.Type == gitcmd::RefUpdateTypePruned) {
        // Deleted whatever it holds now.
        if (Error queueErr = pruneUpdater->Update(reference, hash->ZeroOID, git::ObjectID())) {
          return Errorf("queueing pruned ref for deletion: %w", queueErr);
        }
        refsUpdated = true;
        continue;
      }
      if (Error queueErr = refUpdater->Update(reference, line.NewOID, line.OldOID)) {
        return Errorf("queueing ref to be updated: %w", queueErr);
      }
      if (line.Type == gitcmd::RefUpdateTypeTagUpdate ||
          (line.Type == gitcmd::RefUpdateTypeFetched && line.Reference.starts_with("refs/tags"))) {
        tagsChanged = true;
      }
      repoChanged = true;  // every remaining type is a change
      refsUpdated = true;
    }
    if (Error scanErr = scanner.Err()) return Errorf("scanning fetch output: %w", scanErr);

    if (Error prepareErr = pruneUpdater->Prepare()) return Errorf("preparing reference prune: %w", prepareErr);
    if (Error commitErr = pruneUpdater->Commit()) return Errorf("committing reference prune: %w", commitErr);
    if (Error prepareErr = refUpdater->Prepare()) return Errorf("preparing reference update: %w", prepareErr);
    if (Error migrateErr = quarantineDir.Migrate(ctx)) return Errorf("migrating quarantined objects: %w", migrateErr);
    if (Error commitErr = refUpdater->Commit()) return Errorf("committing reference update: %w", commitErr);

    if (!refsUpdated) {
      Error voteErr = transaction::RunOnContext(ctx, [&](const txinfo::Transaction& tx) {
        return txManager_->Vote(ctx, tx, voting::VoteFromData("no references updated"), voting::Phase::Synchronized);
      });
      if (voteErr) return Errorf("vote on no-op fetch: %w", voteErr);
    }
    return Error();
  }();
  // The updaters close before the quarantine goes, aborting what they did
  // not commit; a close failure is the error only when there is none.
  if (refUpdater) {
    if (Error closeErr = refUpdater->Close(); closeErr && !err) err = Errorf("cancel ref updater: %w", closeErr);
  }
  if (pruneUpdater) {
    if (Error closeErr = pruneUpdater->Close(); closeErr && !err) err = Errorf("cancel pruned updater: %w", closeErr);
  }
  if (err) return std::unexpected(err);
  return std::make_pair(tagsChanged, repoChanged);
}

}  // namespace ostrel::service::repository
