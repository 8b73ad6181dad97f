// The pre-receive and update hooks.

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/git/alternates/alternates.h"
#include "internal/git/object_id.h"
#include "internal/ostrel/hook/custom_hooks.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/structerr/structerr.h"
#include "internal/transaction/voting/voting.h"

namespace ostrel::hook {

namespace {

// Both members hold paths relative to the resolved repository directory, the alternates in the
// order in which the environment listed them.
struct RelativeObjectDirs {
  std::string objectDir;
  std::vector<std::string> alternateDirs;
};

// The object directory and the ":"-separated alternates, made relative to
// the repository directory with its symbolic links resolved (textually:
// the object directories themselves are not resolved).
Result<RelativeObjectDirs> getRelativeObjectDirs(const std::string& repoPath, const std::string& objectDir,
                                                 const std::string& alternateDirs) {
  char buf[PATH_MAX];
  // realpath needs an existing directory, so a missing repository fails here, before any path is
  // computed.
  if (::realpath(repoPath.c_str(), buf) == nullptr) {
    return std::unexpected(Error(SyscallError("lstat " + repoPath, errno)));
  }
  const std::string base(buf);
  RelativeObjectDirs dirs;
  // With a base of /srv/a.git, the object directory /srv/a.git/objects/incoming becomes
  // objects/incoming.
  Result<std::string> objectRel = filepath::Rel(base, objectDir);
  if (!objectRel) return std::unexpected(objectRel.error());
  dirs.objectDir = *objectRel;
  for (const std::string& dir : splitDirectoryList(alternateDirs)) {
    Result<std::string> rel = filepath::Rel(base, dir);
    // One alternate that cannot be made relative fails the whole call; no partial list is
    // returned.
    if (!rel) return std::unexpected(rel.error());
    dirs.alternateDirs.push_back(*rel);
  }
  return dirs;
}

}  // namespace

// Called when the hook's own work failed, not when the vote after it failed. It returns nothing,
// so the caller still reports the hook's error, whatever happens here.
void WendexHookManager::stopTransaction(const Context& ctx, const gitcmd::HooksPayload& payload, std::string_view hook,
                                        const Error& err) const {
  logger.WithError(err).WarnContext(ctx, Sprintf("stopping transaction because %s hook failed", hook));
  // Outside a transaction the warning above is the only effect.
  if (!payload.Transaction) return;
  // A failed stop is logged and not passed on, since it would otherwise hide the error that led to
  // it.
  if (Error stopErr = txManager->Stop(ctx, *payload.Transaction)) {
    logger.WithError(stopErr).ErrorContext(ctx, Sprintf("failed stopping transaction in %s hook", hook));
  }
}

// Ends the pre-receive and update hooks on primary and secondaries alike. Outside a transaction it
// succeeds at once.
Error WendexHookManager::synchronizeHookExecution(const Context& ctx, const gitcmd::HooksPayload& payload,
                                                  std::string_view hook) const {
  if (!payload.Transaction) return Error();
  // The vote is made from the hook's name alone, so a secondary that ran no checks casts the same
  // vote as the primary. Output, references and object IDs do not enter it, while "pre-receive"
  // and "update" give different votes.
  const voting::Vote vote = voting::VoteFromData(Sprintf("synchronize %s hook", hook));
  if (Error err = txManager->Vote(ctx, *payload.Transaction, vote, voting::Phase::Synchronized)) {
    return Errorf("vote failed: %w", err);
  }
  return Error();
}

// Reads the payload and the changes, lets preReceiveHook do the checks where this node has to,
// then votes. The vote comes last, so a primary casts it only after its checks have passed.
Error WendexHookManager::PreReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                                        const std::vector<std::string>& pushOptions,
                                        const std::vector<std::string>& env, Reader& stdinReader, Writer& stdoutWriter,
                                        Writer& stderrWriter) {
  Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(env);
  if (!payload) return structerr::NewInternal("extracting hooks payload: %w", payload.error());

  // The stream can be read only once, but the text is needed twice: in the platform request and as
  // the custom hook's standard input. It is read before the role is looked at, so a secondary
  // consumes its input as well.
  StringWriter changes;
  if (Result<int64_t> n = Copy(changes, stdinReader); !n) {
    return structerr::NewInternal("reading stdin from request: %w", n.error());
  }

  // A node outside a transaction does the work just like a primary. A secondary skips it and goes
  // straight to the vote, so the platform is asked and the custom hooks run on one node per
  // transaction.
  if (!payload->Transaction || payload->Transaction->Primary) {
    if (Error err = preReceiveHook(ctx, *payload, repo, pushOptions, env, changes.str(), stdoutWriter, stderrWriter)) {
      stopTransaction(ctx, *payload, "pre-receive", err);
      // Returned without wrapping, so that a NotAllowedError reaches the caller as it is. No vote
      // is cast on this path.
      return err;
    }
  }

  // A failed vote is returned without a call to stopTransaction, unlike a failure of the hook
  // itself.
  if (Error err = synchronizeHookExecution(ctx, *payload, "pre-receive")) {
    return Errorf("synchronizing pre-receive hook: %w", err);
  }
  return Error();
}

// Checks the object directories, asks the platform for permission, runs the custom hooks and
// raises the push counter, in that order; the first failure ends it. The repository is taken by
// value because its object directories may be rewritten below without changing the caller's
// message.
Error WendexHookManager::preReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload,
                                        ::ostrel::Repository repo, const std::vector<std::string>& pushOptions,
                                        const std::vector<std::string>& env, const std::string& changes,
                                        Writer& stdoutWriter, Writer& stderrWriter) const {
  const storages::RepositoryMessage view(repo);
  Result<std::string> repoPath = locator->GetRepoPath(ctx, &view);
  if (!repoPath) return structerr::NewInternal("getting repo path: %w", repoPath.error());

  // The caller's object directories are paths it chose: they reach the
  // platform and the custom hooks only when they stay inside the
  // repository or its quarantines.
  const std::string objectDir = lastEnvValue(env, "GIT_OBJECT_DIRECTORY");
  const std::string alternateDirs = lastEnvValue(env, "GIT_ALTERNATE_OBJECT_DIRECTORIES");
  // Both variables are checked even when just one is set, although the block below needs both
  // before it uses them.
  std::vector<std::string> envDirs = splitDirectoryList(alternateDirs);
  envDirs.push_back(objectDir);
  if (Error err = checkObjectDirectories(repo, *repoPath, envDirs)) {
    return structerr::NewInternal("getting relative git object directories: %w", err);
  }
  // When both variables are set, they replace the directories named in the request. With only one
  // set, the request's own fields are used instead, and if those are empty too, the platform gets
  // no object directories.
  if (!objectDir.empty() && !alternateDirs.empty()) {
    Result<RelativeObjectDirs> dirs = getRelativeObjectDirs(*repoPath, objectDir, alternateDirs);
    if (!dirs) return structerr::NewInternal("getting relative git object directories: %w", dirs.error());
    repo.set_git_object_directory(dirs->objectDir);
    // Cleared first, because the loop appends and would otherwise leave the request's alternates
    // in front.
    repo.clear_git_alternate_object_directories();
    for (const std::string& dir : dirs->alternateDirs) repo.add_git_alternate_object_directories(dir);
  } else if (!repo.git_object_directory().empty() || !repo.git_alternate_object_directories().empty()) {
    // The request's own directories go to the platform as they came.
    const std::vector<std::string> alternates(repo.git_alternate_object_directories().begin(),
                                              repo.git_alternate_object_directories().end());
    // These paths are only validated, not rewritten. A storage without a temporary directory
    // passes an empty one to the check.
    if (Error err = alternates::ValidateObjectDirectories(*repoPath, locator->TempDir(repo.storage_name()).value_or(""),
                                                          storages::QuarantineDirectoryPrefix(&view),
                                                          repo.git_object_directory(), alternates)) {
      return structerr::NewInternal("getting relative git object directories: %v", err);
    }
  }

  // The required values are checked before the first platform call, so incomplete input neither
  // asks for access nor touches the counter. UserDetails must be tested before its fields are
  // read.
  if (changes.empty()) return structerr::NewInternal("hook got no reference updates");
  if (repo.wx_repository().empty()) return structerr::NewInternal("repository not set");
  if (!payload.UserDetails) return structerr::NewInternal("payload has no receive hooks info");
  if (payload.UserDetails->UserID.empty()) return structerr::NewInternal("user ID not set");
  if (payload.UserDetails->Protocol.empty()) return structerr::NewInternal("protocol not set");

  // Built after the directories are settled, since it copies them from the local repository
  // message.
  wendex::AllowedParams params;
  params.RepoPath = *repoPath;
  params.RelativePath = repo.relative_path();
  params.GitObjectDirectory = repo.git_object_directory();
  params.GitAlternateObjectDirectories.assign(repo.git_alternate_object_directories().begin(),
                                              repo.git_alternate_object_directories().end());
  params.WXRepository = repo.wx_repository();
  params.WXID = payload.UserDetails->UserID;
  params.WXProtocol = payload.UserDetails->Protocol;
  params.Changes = changes;
  params.PushOptions = pushOptions;
  params.ClientContext = payload.OstrelClientContext;
  Result<std::pair<bool, std::string>> allowed = wendexClient->Allowed(ctx, params);
  // The call can fail in two ways: no answer at all, handled here with the cause kept in the
  // error, or an answer that refuses, handled next with the platform's message and an empty cause.
  // Both give a NotAllowedError.
  if (!allowed) {
    return NotAllowedError(allowed.error().Message(), payload.UserDetails->Protocol, payload.UserDetails->UserID,
                           changes, allowed.error());
  }
  if (!allowed->first) {
    return NotAllowedError(allowed->second, payload.UserDetails->Protocol, payload.UserDetails->UserID, changes,
                           Error());
  }

  // The custom hooks run after the platform has agreed and before the counter is raised. A hook
  // that rejects the push therefore leaves no raised count behind.
  Result<CustomHooksExecutor> executor = newCustomHooksExecutor(ctx, repo, "pre-receive");
  if (!executor) return Errorf("creating custom hooks executor: %w", executor.error());
  Result<std::vector<std::string>> hookEnv = customHooksEnv(ctx, pushOptions, env, payload);
  if (!hookEnv) return structerr::NewInternal("constructing custom hook environment: %w", hookEnv.error());
  StringReader input(changes);
  // The hook gets no arguments; it reads the reference updates from its standard input, the same
  // text the platform received.
  if (Error err = (*executor)(ctx, {}, *hookEnv, &input, stdoutWriter, stderrWriter)) {
    return Errorf("executing custom hooks: %w", err);
  }

  // The platform counts the pushes in flight; the post-receive hook lowers
  // the counter again.
  Result<bool> increased = wendexClient->PreReceive(ctx, repo.wx_repository());
  if (!increased) return structerr::NewInternal("calling pre_receive endpoint: %w", increased.error());
  // An answer that the counter was not raised is still an error, with an empty text, so
  // PreReceiveHook stops the transaction and does not vote.
  if (!*increased) return NewError("");
  return Error();
}

// Git runs the update hook once for each reference, so a push of three references comes here three
// times and, in a transaction, votes three times if nothing fails. The flow is that of
// PreReceiveHook without standard input.
Error WendexHookManager::UpdateHook(const Context& ctx, const ::ostrel::Repository& repo, std::string_view ref,
                                    std::string_view oldValue, std::string_view newValue,
                                    const std::vector<std::string>& env, Writer& stdoutWriter, Writer& stderrWriter) {
  Result<gitcmd::HooksPayload> payload = gitcmd::HooksPayloadFromEnv(env);
  if (!payload) return structerr::NewInternal("extracting hooks payload: %w", payload.error());

  if (!payload->Transaction || payload->Transaction->Primary) {
    if (Error err = updateHook(ctx, *payload, repo, ref, oldValue, newValue, env, stdoutWriter, stderrWriter)) {
      stopTransaction(ctx, *payload, "update", err);
      return err;
    }
  }

  if (Error err = synchronizeHookExecution(ctx, *payload, "update")) {
    return Errorf("synchronizing update hook: %w", err);
  }
  return Error();
}

// Validates one reference update and runs the custom update hooks for it. It makes no platform
// call of its own.
Error WendexHookManager::updateHook(const Context& ctx, const gitcmd::HooksPayload& payload,
                                    const ::ostrel::Repository& repo, std::string_view ref, std::string_view oldValue,
                                    std::string_view newValue, const std::vector<std::string>& env,
                                    Writer& stdoutWriter, Writer& stderrWriter) const {
  // The object format decides what a valid ID looks like: 40 hexadecimal digits for SHA-1, 64 for
  // SHA-256. It must be known before the two values are checked.
  Result<git::ObjectHash> hash = git::ObjectHashByFormat(payload.ObjectFormat);
  if (!hash) return Errorf("looking up object hash: %w", hash.error());
  if (ref.empty()) return structerr::NewInternal("hook got no reference");
  if (Error err = hash->ValidateHex(oldValue)) return structerr::NewInternal("hook got invalid old value: %w", err);
  if (Error err = hash->ValidateHex(newValue)) return structerr::NewInternal("hook got invalid new value: %w", err);
  if (!payload.UserDetails) return structerr::NewInternal("payload has no receive hooks info");

  Result<CustomHooksExecutor> executor = newCustomHooksExecutor(ctx, repo, "update");
  if (!executor) return structerr::NewInternal("%w", executor.error());
  // Push options are not available to this hook, so an empty list is passed.
  Result<std::vector<std::string>> hookEnv = customHooksEnv(ctx, {}, env, payload);
  if (!hookEnv) return structerr::NewInternal("constructing custom hook environment: %w", hookEnv.error());
  // The arguments follow Git's order for update hooks: reference, old value, new value. The null
  // reader stands for no input, as the update is described by the arguments alone.
  if (Error err = (*executor)(ctx, {std::string(ref), std::string(oldValue), std::string(newValue)}, *hookEnv, nullptr,
                              stdoutWriter, stderrWriter)) {
    return Errorf("executing custom hooks: %w", err);
  }
  return Error();
}

}  // namespace ostrel::hook
