#include "internal/backup/local_repository.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/backup/bundle_writer.h"
#include "internal/base/scanner.h"
#include "internal/command/command.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/updateref/updateref.h"
#include "internal/grpc/status/codes.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/ostrel/repoutil/custom_hooks.h"
#include "internal/ostrel/repoutil/remove.h"
#include "internal/structerr/structerr.h"

namespace ostrel::backup {
namespace {

// Walks the output of one `for-each-ref` run, after a HEAD entry of its own.
class localRefIterator final : public RefIterator {
 public:
  explicit localRefIterator(std::shared_ptr<command::Command> cmd) : cmd_(std::move(cmd)), lines_(*cmd_, ScanLines) {}
  ~localRefIterator() override {
    if (!closed_) (void)Close();
  }

  // Makes the walk begin with HEAD pointing at target.
  void startAtHead(std::string target) {
    current_ = git::Reference{git::ReferenceName("HEAD"), std::move(target), false};
    init_ = true;
  }

  bool Next() override {
    if (init_) {
      init_ = false;
      return true;
    }
    if (err_) return false;
    if (!lines_.Scan()) {
      if (Error err = lines_.Err()) err_ = Errorf("scan error: %w", err);
      return false;
    }
    // name NUL object NUL symbolic target: the last field is not used, so a
    // symbolic reference is listed as the object it resolves to.
    const std::string_view line = lines_.Bytes();
    const size_t first = line.find('\0');
    const size_t second = first == std::string_view::npos ? first : line.find('\0', first + 1);
    if (second == std::string_view::npos) {
      err_ = NewError("unexpected reference format");
      return false;
    }
    current_ = git::Reference{git::ReferenceName(std::string(line.substr(0, first))),
                              std::string(line.substr(first + 1, second - first - 1)), false};
    return true;
  }

  const git::Reference& Ref() const override { return current_; }
  Error Err() const override { return err_; }

  // Waiting closes the pipe first, so a listing that is not read to its end
  // stops at its next write instead of filling the pipe.
  Error Close() override {
    closed_ = true;
    return cmd_->Wait();
  }

 private:
  std::shared_ptr<command::Command> cmd_;
  Scanner lines_;
  git::Reference current_;
  bool init_ = false;
  Error err_;
  bool closed_ = false;
};

// One reference change of a reset: the reference moves to target (the zero
// ID deletes it), whatever it held before.
struct refChange {
  git::ReferenceName name;
  git::ObjectID target;
};

class localRepository final : public Repository {
 public:
  localRepository(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                  std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                  std::shared_ptr<transaction::Manager> txManager,
                  std::shared_ptr<counter::RepositoryCounter> repoCounter, std::shared_ptr<catfile::Cache> catfileCache,
                  std::shared_ptr<localrepo::Repo> repo)
      : logger_(std::move(logger)),
        locator_(std::move(locator)),
        gitCmdFactory_(std::move(gitCmdFactory)),
        txManager_(std::move(txManager)),
        repoCounter_(std::move(repoCounter)),
        catfileCache_(std::move(catfileCache)),
        repo_(std::move(repo)) {}

  Error Create(const Context& ctx, const git::ObjectHash& hash, const git::ReferenceBackend& backend,
               const std::string& defaultBranch) override {
    // The requested backend is honoured (the empty one chooses none): a
    // restore that asks for reftable must not get files.
    const std::vector<repoutil::CreateOption> opts = {repoutil::WithObjectHash(hash),
                                                      repoutil::WithBranchName(defaultBranch),
                                                      repoutil::WithReferenceBackend(backend)};
    if (Error err = repoutil::Create(
            ctx, logger_, locator_, gitCmdFactory_, catfileCache_, *txManager_, *repoCounter_, *repo_,
            [](const ::ostrel::Repository&) { return Error(); }, opts)) {
      return Errorf("local repository: create: %w", err);
    }
    // A handle detects the object format and reference backend once; the old
    // one looked before the repository existed.
    repo_ = localrepo::New(logger_, locator_, gitCmdFactory_, catfileCache_, *repo_);
    return nullptr;
  }

  Error CreateBundle(const Context& ctx, Writer& out, Reader* patterns) override {
    bundleWriter held(out);
    if (Error err = repo_->CreateBundle(ctx, held, localrepo::CreateBundleOpts{.Patterns = patterns})) {
      return Errorf("local repository: create bundle: %w", err);
    }
    if (Error err = held.Flush()) return Errorf("local repository: create bundle: %w", err);
    return nullptr;
  }

  Result<bool> Exists(const Context& ctx) override {
    Error err = locator_->ValidateRepository(ctx, repo_.get());
    if (!err) return true;
    if (Is(err, storages::ErrRepositoryNotFound)) return false;
    return std::unexpected(Errorf("local repository: exists: %w", err));
  }

  Error FetchBundle(const Context& ctx, Reader& bundle, bool updateHead) override {
    if (Error err = repo_->FetchBundle(ctx, *txManager_, bundle, localrepo::FetchBundleOpts{.UpdateHead = updateHead})) {
      return Errorf("local repository: fetch bundle: %w", err);
    }
    return nullptr;
  }

  Error GetCustomHooks(const Context& ctx, Writer& out) override {
    Result<std::string> path = locator_->GetRepoPath(ctx, repo_.get());
    if (!path) return Errorf("get repo path: %w", path.error());
    if (Error err = repoutil::GetCustomHooks(ctx, logger_, *path, out)) {
      return Errorf("local repository: get custom hooks: %w", err);
    }
    return nullptr;
  }

  Result<git::ReferenceName> HeadReference(const Context& ctx) override {
    Result<git::ReferenceName> head = repo_->HeadReference(ctx);
    if (!head) return std::unexpected(Errorf("local repository: head reference: %w", head.error()));
    return head;
  }

  Result<std::unique_ptr<RefIterator>> ListRefs(const Context& ctx) override {
    Result<std::shared_ptr<command::Command>> cmd =
        repo_->Exec(ctx,
                    gitcmd::Command{.Name = "for-each-ref",
                                    .Flags = {gitcmd::Flag{"--format=%(refname)%00%(objectname)%00%(symref)"}},
                                    .Args = {"refs/"}},
                    {gitcmd::WithSetupStdout()});
    if (!cmd) return std::unexpected(cmd.error());
    auto it = std::make_unique<localRefIterator>(std::move(*cmd));

    // An unborn or dangling HEAD has no entry.
    Result<git::ObjectID> head = repo_->ResolveRevision(ctx, git::Revision("HEAD"));
    if (head) {
      it->startAtHead(head->String());
    } else if (!Is(head.error(), git::ErrReferenceNotFound)) {
      return std::unexpected(structerr::NewInternal("local repository: resolve head: %w", head.error()));
    }
    return std::unique_ptr<RefIterator>(std::move(it));
  }

  Result<git::ObjectHash> ObjectHash(const Context& ctx) override {
    Result<git::ObjectHash> hash = repo_->ObjectHash(ctx);
    if (!hash) return std::unexpected(Errorf("local repository: object hash: %w", hash.error()));
    return hash;
  }

  Error Remove(const Context& ctx) override {
    Error err = repoutil::Remove(ctx, logger_, *locator_, *txManager_, *repoCounter_, *repo_);
    if (err && structerr::GRPCCode(err) != codes::NotFound) return Errorf("local repository: remove: %w", err);
    return nullptr;
  }

  Error ResetRefs(const Context& ctx, const std::vector<git::Reference>& refs, bool optimistic) override;

  Error SetCustomHooks(const Context& ctx, Reader& hooks) override {
    if (Error err = repoutil::SetCustomHooks(ctx, logger_, *locator_, *txManager_, hooks, *repo_)) {
      return Errorf("local repository: set custom hooks: %w", err);
    }
    return nullptr;
  }

  Error SetHeadReference(const Context& ctx, const git::ReferenceName& reference) override {
    return repo_->SetDefaultBranch(ctx, *txManager_, reference);
  }

 private:
  // Applies changes in one transaction; an empty list still runs one.
  Error updateRefs(const Context& ctx, const std::vector<refChange>& changes);
  // Applies each change in a transaction of its own and logs those that
  // fail.
  void updateRefsOneByOne(const Context& ctx, const std::vector<refChange>& changes);

  const log::Logger logger_;
  const std::shared_ptr<const storages::Locator> locator_;
  const std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory_;
  const std::shared_ptr<transaction::Manager> txManager_;
  const std::shared_ptr<counter::RepositoryCounter> repoCounter_;
  const std::shared_ptr<catfile::Cache> catfileCache_;
  std::shared_ptr<localrepo::Repo> repo_;
};

// The list comes from a backup in outside storage, so nothing in it reaches
// update-ref unchecked: HEAD is left alone, every other name is a valid
// reference under "refs/" (so never a pseudo-reference such as ORIG_HEAD),
// and every target an object ID of the repository's format other than the
// zero ID (which would delete instead of set).
Error checkResetList(const std::vector<git::Reference>& refs, const git::ObjectHash& hash) {
  for (const git::Reference& ref : refs) {
    const std::string& name = ref.Name.String();
    if (name == "HEAD") continue;
    if (Error err = git::ValidateReference(name)) {
      return structerr::NewInvalidArgument("reset refs: invalid reference %q: %w", name, err);
    }
    if (Error err = hash.ValidateHex(ref.Target)) {
      return structerr::NewInvalidArgument("reset refs: invalid target of %q: %w", name, err);
    }
    if (hash.IsZeroOID(git::ObjectID(ref.Target))) {
      return structerr::NewInvalidArgument("reset refs: invalid target of %q: %w", name, NewError("zero object ID"));
    }
  }
  return nullptr;
}

Error localRepository::ResetRefs(const Context& ctx, const std::vector<git::Reference>& refs, bool optimistic) {
  Result<std::vector<git::Reference>> existing = repo_->GetReferences(ctx);
  if (!existing) return Errorf("get existing refs: %w", existing.error());
  Result<git::ObjectHash> hash = ObjectHash(ctx);
  if (!hash) return Errorf("object hash: %w", hash.error());
  if (Error err = checkResetList(refs, *hash)) return err;

  std::unordered_map<std::string_view, std::string_view> wanted;
  for (const git::Reference& ref : refs) {
    if (ref.Name.String() != "HEAD") wanted.emplace(ref.Name.String(), ref.Target);
  }
  std::unordered_map<std::string_view, std::string_view> current;
  std::vector<refChange> removals;
  for (const git::Reference& ref : *existing) {
    if (ref.Name.String() == "HEAD") continue;
    current.emplace(ref.Name.String(), ref.Target);
    if (!wanted.contains(ref.Name.String())) removals.push_back(refChange{ref.Name, hash->ZeroOID});
  }
  std::vector<refChange> updates;
  for (const git::Reference& ref : refs) {
    if (ref.Name.String() == "HEAD") continue;
    auto it = current.find(ref.Name.String());
    if (it == current.end() || it->second != ref.Target) updates.push_back(refChange{ref.Name, git::ObjectID(ref.Target)});
  }

  if (!optimistic) {
    removals.insert(removals.end(), updates.begin(), updates.end());
    if (Error err = updateRefs(ctx, removals)) return Errorf("update refs: %w", err);
    return nullptr;
  }

  if (Error err = updateRefs(ctx, removals)) return Errorf("remove refs: %w", err);
  // A transaction is all or nothing: one update that cannot be applied (its
  // object is missing, say) would keep every other reference at its old
  // target. Apply what can be applied instead.
  if (Error err = updateRefs(ctx, updates)) {
    logger_.WithError(err).WarnContext(ctx, "reset refs: updating references one by one");
    updateRefsOneByOne(ctx, updates);
  }
  return nullptr;
}

Error localRepository::updateRefs(const Context& ctx, const std::vector<refChange>& changes) {
  // No dereferencing: a symbolic reference is itself deleted or set, never
  // the reference it points to, which the list may want kept as it is. A
  // restore may set 100,000 references: the prepared transaction is synced
  // once rather than reference by reference.
  Result<std::string> path = repo_->Path(ctx);
  if (!path) return Errorf("get repository path: %w", path.error());
  Result<std::unique_ptr<updateref::Updater>> updater =
      updateref::New(ctx, *repo_, {updateref::WithNoDeref(), updateref::WithSyncedPrepare(*path, changes.size())});
  if (!updater) return Errorf("error when running creating new updater: %w", updater.error());
  auto apply = [&]() -> Error {
    if (Error err = (*updater)->Start()) return Errorf("start reset refs transaction: %w", err);
    for (const refChange& change : changes) {
      if (Error err = (*updater)->Update(change.name, change.target, git::ObjectID())) {
        return Errorf("reset ref: %w", err);
      }
    }
    if (Error err = (*updater)->Commit()) return Errorf("commit reset refs: %w", err);
    return nullptr;
  };
  Error err = apply();
  Error closeErr = (*updater)->Close();
  if (!err && closeErr) err = Errorf("close updater: %w", closeErr);
  return err;
}

void localRepository::updateRefsOneByOne(const Context& ctx, const std::vector<refChange>& changes) {
  // One process serves transaction after transaction; a failure ends it, and
  // the next change gets a new one.
  std::unique_ptr<updateref::Updater> updater;
  for (const refChange& change : changes) {
    if (!updater) {
      Result<std::unique_ptr<updateref::Updater>> started =
          updateref::New(ctx, *repo_, {updateref::WithNoDeref()});
      if (!started) {
        logger_.WithError(started.error()).WarnContext(ctx, "reset refs: references not updated");
        return;
      }
      updater = std::move(*started);
    }
    Error err = updater->Start();
    if (!err) err = updater->Update(change.name, change.target, git::ObjectID());
    if (!err) err = updater->Commit();
    if (err) {
      logger_.WithField("reference", change.name.String())
          .WithField("target", change.target.String())
          .WithError(err)
          .WarnContext(ctx, "reset refs: reference not updated");
      updater.reset();
    }
  }
  if (updater) {
    if (Error err = updater->Close()) logger_.WithError(err).WarnContext(ctx, "reset refs: close updater");
  }
}

}  // namespace

std::unique_ptr<Repository> NewLocalRepository(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                                               std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                               std::shared_ptr<transaction::Manager> txManager,
                                               std::shared_ptr<counter::RepositoryCounter> repoCounter,
                                               std::shared_ptr<catfile::Cache> catfileCache,
                                               std::shared_ptr<localrepo::Repo> repo) {
  return std::make_unique<localRepository>(std::move(logger), std::move(locator), std::move(gitCmdFactory),
                                           std::move(txManager), std::move(repoCounter), std::move(catfileCache),
                                           std::move(repo));
}

}  // namespace ostrel::backup
