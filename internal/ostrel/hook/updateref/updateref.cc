/*
 * Changes one reference on a user's behalf while running the hooks a push would run.
 * UpdateReference checks its input, runs the pre-receive hook, migrates any quarantined objects,
 * runs the update hook, and then drives an update-ref transaction with a reference-transaction
 * hook around its stages, followed by the post-receive hook. The same change line feeds the hooks
 * that read standard input, and one pair of buffers gathers the output of the pre-receive, update
 * and post-receive hooks. The error types record how far the update came: failures up to the
 * commit leave the reference as it was, later ones are wrapped in ReferenceChangedError or, for a
 * custom post-receive hook, only logged.
 */
#include "internal/ostrel/hook/updateref/updateref.h"

#include <optional>

#include "internal/base/format.h"
#include "internal/featureflag/featureflag.h"
#include "internal/git/updateref/updateref.h"
#include "internal/transaction/txinfo/txinfo.h"

namespace ostrel::hook::updateref {

namespace {

using UpdateError = ::ostrel::hook::updateref::Error;

// An empty string counts as blank, since no character outside the set is found.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// A Writer that keeps what it is given, for several hook runs in turn.
class collector final : public Writer {
 public:
  ::ostrel::Error Write(std::string_view data) override {
    // Appending keeps the output of earlier hooks, so a later failure is reported with all text
    // written so far.
    text_.append(data);
    return ::ostrel::Error();
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string CustomHookError::Message() const {
  // White space alone does not count as a message: with "\n" on standard error and "denied" on
  // standard output, the text is "denied".
  if (!isBlank(Stderr)) return Stderr;
  if (!isBlank(Stdout)) return Stdout;
  return cause_.Message();
}

::ostrel::CustomHookError CustomHookError::Proto() const {
  ::ostrel::CustomHookError out;
  out.set_stdout(Stdout);
  out.set_stderr(Stderr);
  switch (HookType) {
    case gitcmd::PreReceiveHook:
      out.set_hook_type(::ostrel::CustomHookError::HOOK_TYPE_PRERECEIVE);
      break;
    case gitcmd::UpdateHook:
      out.set_hook_type(::ostrel::CustomHookError::HOOK_TYPE_UPDATE);
      break;
    case gitcmd::PostReceiveHook:
      out.set_hook_type(::ostrel::CustomHookError::HOOK_TYPE_POSTRECEIVE);
      break;
    // Hooks other than these three have no protocol value of their own here.
    default:
      out.set_hook_type(::ostrel::CustomHookError::HOOK_TYPE_UNSPECIFIED);
  }
  return out;
}

// Only the text of the cause goes in here; callers reach the cause itself through Unwrap.
std::string UpdateError::Message() const { return Sprintf("reference update: %v", Cause); }

::ostrel::ReferenceUpdateError UpdateError::Proto() const {
  ::ostrel::ReferenceUpdateError out;
  out.set_reference_name(Reference.String());
  out.set_old_oid(OldOID.String());
  out.set_new_oid(NewOID.String());
  return out;
}

::ostrel::Error wrapHookError(const ::ostrel::Error& err, gitcmd::Hook hook, const std::string& stdoutText,
                              const std::string& stderrText) {
  // The type looked for is the hook manager's; the one built below is this namespace's class of
  // the same name, with the manager's error as its cause.
  if (As<::ostrel::hook::CustomHookError>(err) != nullptr) {
    return ::ostrel::Error(CustomHookError(err, hook, stdoutText, stderrText));
  }
  // Standard error wins when both have text. %w keeps err in the chain and %q quotes the output,
  // so "no\n" is added as , stderr: "no\n" on a single line.
  if (!isBlank(stderrText)) return Errorf("%w, stderr: %q", err, stderrText);
  if (!isBlank(stdoutText)) return Errorf("%w, stdout: %q", err, stdoutText);
  return err;
}

UpdaterWithHooks::UpdaterWithHooks(config::Cfg cfg, log::Logger logger,
                                   std::shared_ptr<const storages::Locator> locator,
                                   std::shared_ptr<Manager> hookManager,
                                   std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                   std::shared_ptr<catfile::Cache> catfileCache)
    : cfg(std::move(cfg)),
      logger(std::move(logger)),
      locator(std::move(locator)),
      hookManager(std::move(hookManager)),
      gitCmdFactory(std::move(gitCmdFactory)),
      catfileCache(std::move(catfileCache)) {}

std::shared_ptr<UpdaterWithHooks> NewUpdaterWithHooks(config::Cfg cfg, log::Logger logger,
                                                      std::shared_ptr<const storages::Locator> locator,
                                                      std::shared_ptr<Manager> hookManager,
                                                      std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                                      std::shared_ptr<catfile::Cache> catfileCache) {
  return std::make_shared<UpdaterWithHooks>(std::move(cfg), std::move(logger), std::move(locator),
                                            std::move(hookManager), std::move(gitCmdFactory), std::move(catfileCache));
}

// A new object for each call, built on the shared locator, command factory and object cache.
std::shared_ptr<localrepo::Repo> UpdaterWithHooks::localrepo(const ::ostrel::Repository& repo) const {
  return localrepo::New(logger, locator, gitCmdFactory, catfileCache, storages::RepositoryMessage(repo));
}

::ostrel::Error UpdaterWithHooks::UpdateReference(const Context& ctx, const ::ostrel::Repository& repo,
                                                  const ::ostrel::User* user, quarantine::Dir* quarantineDir,
                                                  const git::ReferenceName& reference, const git::ObjectID& newOID,
                                                  const git::ObjectID& oldOID,
                                                  const std::vector<std::string>& pushOptions) const {
  // Running outside a transaction is normal and leaves tx empty; any other failure to read it
  // stops the update before a hook has run.
  std::optional<txinfo::Transaction> tx;
  if (Result<txinfo::Transaction> fromCall = txinfo::TransactionFromContext(ctx); fromCall) {
    tx = *fromCall;
  } else if (!Is(fromCall.error(), txinfo::ErrTransactionNotFound)) {
    return Errorf("getting transaction: %w", fromCall.error());
  }

  // This is the caller's repository, not the quarantined one, so the reference transaction below
  // works on the real repository.
  std::shared_ptr<localrepo::Repo> localRepo = localrepo(repo);
  // The hash decides which IDs are valid: SHA-1 takes 40 hex digits, SHA-256 takes 64.
  Result<git::ObjectHash> hash = localRepo->ObjectHash(ctx);
  if (!hash) return Errorf("detecting object hash: %w", hash.error());

  if (reference.empty()) return NewError("reference cannot be empty");
  // Both values are validated before they go into the change line, so a malformed ID reaches
  // neither the hooks nor Git.
  if (::ostrel::Error err = hash->ValidateHex(oldOID.String())) return Errorf("validating old value: %w", err);
  if (::ostrel::Error err = hash->ValidateHex(newOID.String())) return Errorf("validating new value: %w", err);

  // The format Git uses for the input of receive hooks: old value, new value, reference, newline.
  // Reading consumes a StringReader, so each hook gets a new one over this string.
  const std::string changes = Sprintf("%s %s %s\n", oldOID.String(), newOID.String(), reference.String());
  // Without a user the name and ID are empty strings.
  gitcmd::UserDetails receiveHooksPayload{
      .Username = user ? user->wx_username() : "", .UserID = user ? user->wx_id() : "", .Protocol = "web"};

  const ::ostrel::Repository& hookRepo = quarantineDir ? quarantineDir->QuarantinedRepo() : repo;
  // Read once, so that the payloads before and after the migration carry the same flags.
  const std::map<featureflag::FeatureFlag, bool> flags = featureflag::FromContext(ctx);
  // The payload names a repository, so it has to be built again when the hooks move from the
  // quarantine to the caller's repository.
  auto payloadEnv = [&](const ::ostrel::Repository& forRepo) {
    return gitcmd::NewHooksPayload(ctx, cfg, storages::RepositoryMessage(forRepo), *hash, tx, receiveHooksPayload,
                                   gitcmd::ReceivePackHooks, flags)
        .Env();
  };
  Result<std::string> hooksPayload = payloadEnv(hookRepo);
  if (!hooksPayload) return Errorf("constructing hooks payload: %w", hooksPayload.error());
  std::vector<std::string> env = {*hooksPayload};

  // Shared by the pre-receive, update and post-receive hooks.
  collector stdoutText, stderrText;
  {
    StringReader in(changes);
    // A refusal here returns before Migrate, so the new objects do not enter the repository.
    if (::ostrel::Error err =
            hookManager->PreReceiveHook(ctx, hookRepo, pushOptions, env, in, stdoutText, stderrText)) {
      return Errorf("running pre-receive hooks: %w",
                    wrapHookError(err, gitcmd::PreReceiveHook, stdoutText.str(), stderrText.str()));
    }
  }

  // From here on the hooks see the caller's repository: its objects are
  // where they belong.
  if (quarantineDir) {
    // Must come before the transaction: Git refuses to point a reference at an object the
    // repository lacks. An error further down does not take the migrated objects back.
    if (::ostrel::Error err = quarantineDir->Migrate(ctx)) return Errorf("migrating quarantined objects: %w", err);
    hooksPayload = payloadEnv(repo);
    if (!hooksPayload) return Errorf("constructing quarantined hooks payload: %w", hooksPayload.error());
    env = {*hooksPayload};
  }

  // This hook takes the reference and both values as arguments, not as a line on standard input.
  if (::ostrel::Error err = hookManager->UpdateHook(ctx, hookRepo, reference.String(), oldOID.String(), newOID.String(),
                                                    env, stdoutText, stderrText)) {
    return Errorf("running update hooks: %w",
                  wrapHookError(err, gitcmd::UpdateHook, stdoutText.str(), stderrText.str()));
  }

  // Git runs no reference-transaction hook of its own here: the votes are
  // this function's, around each stage.
  auto updater = ::ostrel::updateref::New(ctx, *localRepo, {::ostrel::updateref::WithDisabledTransactions()});
  if (!updater) return Errorf("creating updater: %w", updater.error());
  // Closing abandons a transaction that was not committed.
  struct closer {
    ::ostrel::updateref::Updater& u;
    // Runs on each return below, after a commit as well. Being declared after updater, it is
    // destroyed first, while the Updater it refers to still exists.
    ~closer() { (void)u.Close(); }
  } closeUpdater{**updater};

  if (::ostrel::Error err = (*updater)->Start()) return Errorf("start reference transaction: %w", err);
  // Only queues the change; the reference is locked in Prepare. oldOID is the expected current
  // value, so the transaction fails if somebody else moved the reference in the meantime.
  if (::ostrel::Error err = (*updater)->Update(reference, newOID, oldOID))
    return Errorf("queueing ref update: %w", err);

  // env is captured by reference and so holds the payload rebuilt after a migration.
  auto referenceTransaction = [&](ReferenceTransactionState state) {
    StringReader in(changes);
    return hookManager->ReferenceTransactionHook(ctx, state, env, in);
  };
  // Voting before the lock is taken means a refusal here costs no lock.
  if (::ostrel::Error err = referenceTransaction(ReferenceTransactionState::ReferenceTransactionPreparing)) {
    return Errorf("executing pre-locked reference-transaction hook: %w", err);
  }
  // A lock held elsewhere or an unexpected old value shows up here; the typed error carries the
  // reference and both IDs to the caller.
  if (::ostrel::Error err = (*updater)->Prepare()) return ::ostrel::Error(UpdateError(reference, oldOID, newOID, err));
  // The lock is held during this vote. On a refusal closeUpdater drops the transaction and the
  // reference keeps its old value.
  if (::ostrel::Error err = referenceTransaction(ReferenceTransactionState::ReferenceTransactionPrepared)) {
    return Errorf("executing preparatory reference-transaction hook: %w", err);
  }
  if (::ostrel::Error err = (*updater)->Commit()) return ::ostrel::Error(UpdateError(reference, oldOID, newOID, err));
  // The commit has happened, so from here on an error can no longer mean that the update was
  // refused.
  if (::ostrel::Error err = referenceTransaction(ReferenceTransactionState::ReferenceTransactionCommitted)) {
    return ::ostrel::Error(ReferenceChangedError(Errorf("executing committing reference-transaction hook: %w", err)));
  }

  StringReader in(changes);
  if (::ostrel::Error err = hookManager->PostReceiveHook(ctx, repo, pushOptions, env, in, stdoutText, stderrText)) {
    // Only a custom hook's failure is swallowed; other errors of the post-receive stage go to the
    // caller.
    if (As<::ostrel::hook::CustomHookError>(err) != nullptr) {
      // The update stands: a custom post-receive hook cannot undo it.
      logger.WithError(err).ErrorContext(ctx, "custom post-receive hook returned an error");
      return ::ostrel::Error();
    }
    // Custom hook errors have returned above, so wrapHookError can only add the collected output
    // here.
    return ::ostrel::Error(
        ReferenceChangedError(Errorf("running post-receive hooks: %w",
                                     wrapHookError(err, gitcmd::PostReceiveHook, stdoutText.str(), stderrText.str()))));
  }
  return ::ostrel::Error();
}

}  // namespace ostrel::hook::updateref
