// The hook manager: the one object through which every Git hook the server
// handles goes, with what the hooks share (the configuration, the locator,
// the Git command factory, the control-group and transaction managers, the
// internal API client and the registry of waiting post-receive hooks) and
// the counter of reference updates the post-receive hook sees.
//
// A push passes its hooks in this order: pre-receive, update (once per
// reference), reference-transaction (once per state of Git's reference
// transaction), post-receive. In a router transaction only the primary
// node (or a call that takes part in no transaction) asks the platform and
// runs the repository's custom hooks; every node then casts the same
// synchronisation vote, and a failing primary stops the transaction
// instead, so that the other nodes' votes fail. The reference-transaction
// hook is voted on by every node, on the exact bytes of its input.
//
// Custom hooks are executables that administrators place into a
// repository ("custom_hooks/<hook>", then "custom_hooks/<hook>.d/*") or into
// the global directory hooks.custom_hooks_dir ("<hook>.d/*"); they run one
// after another, each with the whole standard input, and the first that
// fails stops the rest (see custom_hooks.h).
//
// Thread safety: nothing changes after construction but the updates kept
// between the states of a reference transaction (under a lock of their
// own); shared by every caller.
#ifndef OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_
#define OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/cgroups/cgroups.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/hooks_payload.h"
#include "internal/helper/ticker.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/hook/post_receive_registry.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/wendex/wendex.h"
#include "shared.pb.h"

namespace ostrel::hook {

// The stage of Git's reference transaction the reference-transaction hook
// runs for; the numbers of the hook request's "state".
enum class ReferenceTransactionState : int32_t {
  ReferenceTransactionPrepared = 0,
  ReferenceTransactionCommitted = 1,
  ReferenceTransactionAborted = 2,
  ReferenceTransactionPreparing = 3,
};

// What the hook service and the reference updates with hooks call. env is
// the hook's environment ("NAME=value" entries) and carries the hooks
// payload; a returned error is the hook's failure.
class Manager {
 public:
  virtual ~Manager() = default;
  // Counts the reference updates on stdinReader (every node); on the primary, or
  // without a transaction, waits for the router's signal when asked to,
  // reports the push to the platform, writes the platform's messages to
  // stdoutWriter and runs the custom post-receive hooks.
  virtual Error PostReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                                const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                                Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) = 0;
  // Asks the platform whether the push of the changes on stdinReader is allowed,
  // runs the custom pre-receive hooks and raises the platform's reference
  // counter (primary or no transaction), then casts the synchronisation
  // vote. The platform's refusal is a NotAllowedError.
  virtual Error PreReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                               const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                               Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) = 0;
  // Does nothing: reads no input, writes nothing, succeeds.
  virtual Error ReceiveReportHook(const Context& ctx, const ::ostrel::Repository& repo,
                                  const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                                  Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) = 0;
  // Votes on the SHA-1 of stdinReader's bytes in the phase of state; nothing for aborted
  // or unknown states and for input made only of force deletions. Once
  // prepared, updates that Git lists but rejected (their reference does not
  // hold their old value) are left out of the vote.
  virtual Error ReferenceTransactionHook(const Context& ctx, ReferenceTransactionState state,
                                         const std::vector<std::string>& env, Reader& stdinReader) = 0;
  // Checks one reference update and runs the custom update hooks (primary
  // or no transaction), then casts the synchronisation vote.
  virtual Error UpdateHook(const Context& ctx, const ::ostrel::Repository& repo, std::string_view ref,
                           std::string_view oldValue, std::string_view newValue, const std::vector<std::string>& env,
                           Writer& stdoutWriter, Writer& stderrWriter) = 0;
};

// The platform refused a push, or asking it failed: "Wendex: " and Reason.
// Unwrapping gives the failed call's error (none for a plain refusal), so
// that its type (the rate limit, for one) stays reachable.
class NotAllowedError final : public ErrorNode {
 public:
  NotAllowedError(std::string message, std::string protocol, std::string userID, std::string changes, Error cause)
      : Reason(std::move(message)),
        Protocol(std::move(protocol)),
        UserID(std::move(userID)),
        Changes(std::move(changes)),
        cause_(std::move(cause)) {}

  std::string Message() const override { return "Wendex: " + Reason; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "hook.NotAllowedError"; }

  // The platform's reason, or the text of the failed call: what follows
  // "Wendex: ".
  const std::string Reason;
  const std::string Protocol;
  const std::string UserID;
  // The pre-receive hook's whole standard input.
  const std::string Changes;

 private:
  Error cause_;
};

// A custom hook failed: the text and unwrapping of the inner error ("error
// executing %q: %w" around the wait's error), so that the hook's exit
// status stays reachable (command::ExitStatus).
class CustomHookError final : public ErrorNode {
 public:
  explicit CustomHookError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "hook.CustomHookError"; }

 private:
  Error err_;
};

// Runs the custom hooks of one repository and hook, in their order, each
// with args, the environment env, the whole of stdinReader (empty without
// one) and the two writers; the first failure stops the rest.
using CustomHooksExecutor =
    std::function<Error(const Context& ctx, const std::vector<std::string>& args, const std::vector<std::string>& env,
                        Reader* stdinReader, Writer& stdoutWriter, Writer& stderrWriter)>;

// The updates that the prepared state of reference transactions voted on
// in place of Git's list, because Git also listed updates it had rejected
// (see reference_transaction.cc), kept for the same transactions'
// committed or aborted state, whose list is Git's again. Few transactions
// reject updates and every entry normally leaves with its transaction's
// next state; the oldest are dropped beyond a bound, for transactions whose
// Git went away in between.
//
// Thread safety: safe for concurrent use.
class preparedUpdates {
 public:
  // Keeps changes under key, replacing what was there.
  void Put(const std::string& key, std::string changes);
  // What Put kept under key, which is forgotten; nullopt when nothing is.
  std::optional<std::string> Take(const std::string& key);

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::mutex mu_;
  std::map<std::string, std::string> byKey_;
  // The keys of byKey_, oldest first.
  std::deque<std::string> order_;
};

class WendexHookManager final : public Manager, public ::prometheus::Collectable {
 public:
  Error PostReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                        const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                        Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) override;
  Error PreReceiveHook(const Context& ctx, const ::ostrel::Repository& repo,
                       const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                       Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) override;
  Error ReceiveReportHook(const Context& ctx, const ::ostrel::Repository& repo,
                          const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                          Reader& stdinReader, Writer& stdoutWriter, Writer& stderrWriter) override;
  Error ReferenceTransactionHook(const Context& ctx, ReferenceTransactionState state,
                                 const std::vector<std::string>& env, Reader& stdinReader) override;
  Error UpdateHook(const Context& ctx, const ::ostrel::Repository& repo, std::string_view ref,
                   std::string_view oldValue, std::string_view newValue, const std::vector<std::string>& env,
                   Writer& stdoutWriter, Writer& stderrWriter) override;

  // The internal API's check, unchanged.
  Result<wendex::CheckInfo> Check(const Context& ctx) const;

  // The registry given at construction (may be absent).
  std::shared_ptr<PostReceiveRegistry> GetPostReceiveRegistry() const { return postReceiveRegistry; }

  // "ostrel_hook_post_receive_pack_ref_updates_total" by "update_type".
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  friend std::shared_ptr<WendexHookManager> NewManager(
      config::Cfg cfg, std::shared_ptr<const storages::Locator> locator, log::Logger logger,
      std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory, std::shared_ptr<transaction::Manager> txManager,
      std::shared_ptr<const wendex::Client> wendexClient, std::shared_ptr<cgroups::Manager> cgroupsManager,
      std::shared_ptr<PostReceiveRegistry> postReceiveRegistry);
  WendexHookManager() = default;

  // The work of the pre-receive and update hooks on the primary.
  Error preReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, ::ostrel::Repository repo,
                       const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                       const std::string& changes, Writer& stdoutWriter, Writer& stderrWriter) const;
  Error updateHook(const Context& ctx, const gitcmd::HooksPayload& payload, const ::ostrel::Repository& repo,
                   std::string_view ref, std::string_view oldValue, std::string_view newValue,
                   const std::vector<std::string>& env, Writer& stdoutWriter, Writer& stderrWriter) const;
  // changes without the updates that Git rejected but lists to a prepared
  // reference-transaction hook: those whose reference does not hold their
  // old value under Git's lock. changes itself when Git rejected none.
  Result<std::string> preparedChanges(const Context& ctx, const gitcmd::HooksPayload& payload,
                                      const git::ObjectHash& hash, const std::string& changes) const;
  // The work of the post-receive hook on the primary.
  Error postReceiveHook(const Context& ctx, const gitcmd::HooksPayload& payload, const ::ostrel::Repository& repo,
                        const std::vector<std::string>& pushOptions, const std::vector<std::string>& env,
                        const std::string& changes, Writer& stdoutWriter, Writer& stderrWriter) const;
  // Waits for the router's signal for transactionID, at most
  // postReceiveWaitTimeout.
  Error waitForKestraneSignal(const Context& ctx, uint64_t transactionID) const;
  // The vote every node casts after the pre-receive or update hook.
  Error synchronizeHookExecution(const Context& ctx, const gitcmd::HooksPayload& payload, std::string_view hook) const;
  // Stops the payload's transaction after the primary's hook failed (a
  // failed stop is only logged).
  void stopTransaction(const Context& ctx, const gitcmd::HooksPayload& payload, std::string_view hook,
                       const Error& err) const;

  // The hooks of hookName for repo, fixed now (custom_hooks.cc).
  Result<CustomHooksExecutor> newCustomHooksExecutor(const Context& ctx, const ::ostrel::Repository& repo,
                                                     std::string_view hookName) const;
  // The environment of custom hooks: the allowed entries of env, the push
  // options, the object directories (checked to lie inside the repository
  // or its quarantines), Git's directory leading PATH, the execution
  // environment, the MVCC cache's variables, GIT_DIR and the WX_* entries.
  Result<std::vector<std::string>> customHooksEnv(const Context& ctx, const std::vector<std::string>& pushOptions,
                                                  const std::vector<std::string>& env,
                                                  const gitcmd::HooksPayload& payload) const;
  // No error when the absolute object directories (as Git names them in a
  // hook's environment) lie inside the repository at repoPath or one of its
  // quarantines; otherwise Internal with the reason.
  Error checkObjectDirectories(const ::ostrel::Repository& repo, const std::string& repoPath,
                               const std::vector<std::string>& dirs) const;

  config::Cfg cfg;
  std::shared_ptr<const storages::Locator> locator;
  log::Logger logger;
  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory;
  std::shared_ptr<cgroups::Manager> cgroupsManager;
  std::shared_ptr<transaction::Manager> txManager;
  std::shared_ptr<const wendex::Client> wendexClient;
  std::shared_ptr<PostReceiveRegistry> postReceiveRegistry;
  std::unique_ptr<::prometheus::Family<::prometheus::Counter>> refUpdatesCounter;
  std::function<std::unique_ptr<helper::Ticker>(Duration)> kestraneSignalTicker;
  Duration postReceiveWaitTimeout;
  // The one piece of state that changes: see preparedUpdates.
  mutable preparedUpdates prepared;

  friend class ManagerTestPeer;
};

// How many reference updates Git's lines "<old> <new> <ref>" make; lines
// of other than three fields are not counted.
struct RefUpdateCounts {
  int64_t total = 0;
  int64_t created = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
};
RefUpdateCounts countRefUpdates(std::string_view changes);

// The prepared reference-transaction hook's view of Git's lines
// "<old> <new> <reference>" (see reference_transaction.cc), pure for tests
// and fuzzing:
// - checkedReferences: the references of the lines whose old value Git has
//   checked (a full, non-zero object ID of hash; a reference under
//   "refs/"); lines of another shape are not checked.
// - parseReferenceValues: from lines "<value> <reference>", the value of
//   each reference among names (the first line of one counts).
// - withoutRejectedUpdates: changes without the checked lines whose
//   reference has another value than the old one in values, or none; the
//   other lines stay byte for byte, in order.
std::set<std::string, std::less<>> checkedReferences(const git::ObjectHash& hash, std::string_view changes);
std::map<std::string, std::string, std::less<>> parseReferenceValues(std::string_view output,
                                                                     const std::set<std::string, std::less<>>& names);
std::string withoutRejectedUpdates(const git::ObjectHash& hash, std::string_view changes,
                                   const std::map<std::string, std::string, std::less<>>& values);

// Writes the platform's messages for the pusher: each after a line end
// and followed by two, alerts boxed and centred; a message of another type
// stops with "invalid message type: %v".
Error printMessages(const std::vector<wendex::PostReceiveMessage>& messages, Writer& w);

// The manager over its parts; the post-receive wait lasts
// hooks.post_receive_wait_timeout, or 60 seconds when that is not positive.
std::shared_ptr<WendexHookManager> NewManager(config::Cfg cfg, std::shared_ptr<const storages::Locator> locator,
                                              log::Logger logger,
                                              std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                              std::shared_ptr<transaction::Manager> txManager,
                                              std::shared_ptr<const wendex::Client> wendexClient,
                                              std::shared_ptr<cgroups::Manager> cgroupsManager,
                                              std::shared_ptr<PostReceiveRegistry> postReceiveRegistry);

}  // namespace ostrel::hook

#endif  // OSTREL_INTERNAL_OSTREL_HOOK_MANAGER_H_
