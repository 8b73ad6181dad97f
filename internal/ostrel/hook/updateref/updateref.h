// Reference updates with hooks: how the server's own writes on a user's
// behalf (commits, merges, branch and tag changes of the operation
// services) change one reference with the same checks as a push, without
// Git's receive-pack.
//
// UpdateReference runs, in this order: the hook manager's pre-receive hook
// on the objects still in quarantine (the platform's authorisation, custom
// hooks, the synchronisation vote); the migration of the quarantine into
// the repository; the update hook; its own `update-ref` transaction with
// the reference-transaction hook (and so the router's votes) before
// locking, after locking and after committing; the post-receive hook. Each
// step runs only when the ones before succeeded, so a refusal leaves the
// reference unchanged, and a refusal before the migration leaves the
// objects in quarantine.
//
// What callers tell apart in the error chain: NotAllowedError of the hook
// manager (the platform refused), CustomHookError below (a custom hook
// refused; the hooks' output with it), Error below (locking or committing
// failed, the Git layer's typed reason as its cause), and
// ReferenceChangedError, which marks a failure that came after the
// reference had been changed, so that it is not mistaken for a refusal.
//
// Thread safety: one UpdaterWithHooks serves concurrent calls; each call
// has its own buffers, payload and update-ref process. Concurrent updates
// of one reference are serialised by Git's reference locks.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_UPDATEREF_UPDATEREF_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_UPDATEREF_UPDATEREF_H_

#include <memory>
#include <string>
#include <vector>

#include "errors.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/git/localrepo/repo.h"
#include "internal/git/object_id.h"
#include "internal/git/quarantine/quarantine.h"
#include "internal/git/reference.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/manager.h"
#include "internal/ostrel/storage/storage.h"
#include "shared.pb.h"

namespace ostrel::hook::updateref {

// A custom pre-receive, update or post-receive hook refused the update.
// Its text is the hooks' standard error when that holds more than white
// space, else their standard output when that does, else the cause's text;
// it unwraps to the cause (where the hook's exit status stays reachable).
class CustomHookError final : public ErrorNode {
 public:
  CustomHookError(::ostrel::Error cause, gitcmd::Hook hookType, std::string stdoutText, std::string stderrText)
      : HookType(hookType), Stdout(std::move(stdoutText)), Stderr(std::move(stderrText)), cause_(std::move(cause)) {}

  std::string Message() const override;
  ::ostrel::Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "updateref.CustomHookError"; }

  // The protocol form: the output as bytes and the hook's type.
  ::ostrel::CustomHookError Proto() const;

  // The hook bit of the hooks payload: 4 pre-receive, 2 update, 8
  // post-receive.
  const gitcmd::Hook HookType;
  // Everything the hooks of the call wrote, from the pre-receive hook on.
  const std::string Stdout;
  const std::string Stderr;

 private:
  ::ostrel::Error cause_;
};

// Locking or committing the reference failed: "reference update: %v"
// with the cause, to which it unwraps (reference already locked, not at
// the expected old value, a file/directory conflict, ...).
class Error final : public ErrorNode {
 public:
  Error(git::ReferenceName reference, git::ObjectID oldOID, git::ObjectID newOID, ::ostrel::Error cause)
      : Reference(std::move(reference)),
        OldOID(std::move(oldOID)),
        NewOID(std::move(newOID)),
        Cause(std::move(cause)) {}

  std::string Message() const override;
  ::ostrel::Error Unwrap() const override { return Cause; }
  std::string TypeName() const override { return "updateref.Error"; }

  // The protocol form: the reference and both values.
  ::ostrel::ReferenceUpdateError Proto() const;

  const git::ReferenceName Reference;
  const git::ObjectID OldOID;
  const git::ObjectID NewOID;
  const ::ostrel::Error Cause;
};

// Marks a failure that came after the reference was changed (the
// committed reference-transaction hook or the post-receive hook): the
// caller's write took effect. Its text is the inner error's, to which it
// unwraps.
class ReferenceChangedError final : public ErrorNode {
 public:
  explicit ReferenceChangedError(::ostrel::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  ::ostrel::Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "updateref.ReferenceChangedError"; }

 private:
  ::ostrel::Error err_;
};

class UpdaterWithHooks {
 public:
  UpdaterWithHooks(config::Cfg cfg, log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                   std::shared_ptr<Manager> hookManager, std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                   std::shared_ptr<catfile::Cache> catfileCache);

  // Changes reference in repo from oldOID to newOID (the zero ID as oldOID
  // creates it, as newOID deletes it) with every hook and vote, as user
  // (may be null) over the protocol "web". quarantineDir (may be null)
  // holds the new objects; they are migrated once the pre-receive hook
  // allowed the update.
  ::ostrel::Error UpdateReference(const Context& ctx, const ::ostrel::Repository& repo, const ::ostrel::User* user,
                                  quarantine::Dir* quarantineDir, const git::ReferenceName& reference,
                                  const git::ObjectID& newOID, const git::ObjectID& oldOID,
                                  const std::vector<std::string>& pushOptions = {}) const;

 private:
  std::shared_ptr<localrepo::Repo> localrepo(const ::ostrel::Repository& repo) const;

  config::Cfg cfg;
  log::Logger logger;
  std::shared_ptr<const storages::Locator> locator;
  std::shared_ptr<Manager> hookManager;
  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory;
  std::shared_ptr<catfile::Cache> catfileCache;
};

std::shared_ptr<UpdaterWithHooks> NewUpdaterWithHooks(config::Cfg cfg, log::Logger logger,
                                                      std::shared_ptr<const storages::Locator> locator,
                                                      std::shared_ptr<Manager> hookManager,
                                                      std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                                      std::shared_ptr<catfile::Cache> catfileCache);

// What a failed hook becomes: a CustomHookError when a custom hook of the
// manager failed; otherwise the error with the hooks' standard error
// (", stderr: %q") or, when that is blank, their standard output (",
// stdout: %q") added; otherwise err itself.
::ostrel::Error wrapHookError(const ::ostrel::Error& err, gitcmd::Hook hook, const std::string& stdoutText,
                              const std::string& stderrText);

}  // namespace ostrel::hook::updateref

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_UPDATEREF_UPDATEREF_H_
