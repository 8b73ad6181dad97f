// The repository handle: how request handlers, maintenance and migrations
// read and change one Git repository on a local storage.
//
// A `Repo` names its repository by the six descriptors of a `Repository`
// message (storage, relative path, object directory, alternates and the two
// platform names), resolves its directory through the storage locator,
// starts every Git subcommand through the command factory and borrows
// `cat-file` readers from the shared process cache. A `Factory`, built once
// at start, makes handles:
//
//   std::shared_ptr<Repo> repo = factory.Build(request.repository());
//   Result<git::ObjectID> head = repo->ResolveRevision(ctx, git::Revision("HEAD"));
//
// Building a handle does no input or output and never fails. On first use
// the handle resolves its directory and reads the repository's object hash
// and reference backend from its configuration file, once each, and keeps
// what it found, errors included: a handle built before its repository
// exists keeps failing afterwards, so code that creates a repository builds
// its handle after. The object directory and alternates a request names are
// checked at the same time, once: each must lie inside the repository or in
// one of the repository's own quarantine directories in the storage's
// temporary area, or every later use fails with InvalidArgument.
//
// Every Git run in the repository goes through Exec or ExecAndWait (or a
// function of the command layer that takes the handle as its executor),
// which passes the repository's reference backend on to the process layer.
// Git's error output that ends up in an error text or its "stderr" metadata
// has the user information of URLs replaced by "[FILTERED]".
//
// Thread safety: a handle is immutable after construction and may be used
// from any number of threads; concurrent first users wait for the single
// detection. Handles are shared through std::shared_ptr. Each operation
// runs in its caller's thread, and every child process it starts belongs to
// the caller's context. Factories are immutable values.
#ifndef OSTREL_INTERNAL_GIT_LOCALREPO_REPO_H_
#define OSTREL_INTERNAL_GIT_LOCALREPO_REPO_H_

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/command/command.h"
#include "internal/git/catfile/cache.h"
#include "internal/git/catfile/object_info.h"
#include "internal/git/gitcmd/factory.h"
#include "internal/git/gitcmd/repo_commands.h"
#include "internal/git/gitcmd/repository.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/git/localrepo/fetch.h"
#include "internal/git/localrepo/merge.h"
#include "internal/git/localrepo/rebase.h"
#include "internal/git/object_id.h"
#include "internal/git/reference.h"
#include "internal/git/localrepo/tree.h"
#include "internal/git/reference_backend.h"
#include "internal/git/signature.h"
#include "internal/log/logger.h"
#include "internal/ostrel/config/config.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/ostrel/transaction/manager.h"
#include "internal/tempdir/tempdir.h"
#include "shared.pb.h"

namespace ostrel::localrepo {

// The remote that FetchInternal hands Git: an SSH URL whose host and path
// reach only the SSH transport program, which ignores them.
inline constexpr std::string_view kInternalRemoteURL = "ssh://ostrel/internal.git";

class Repo;
class StorageScopedFactory;
struct BundleHeader;

// Makes repository handles that share the server's logger, locator, command
// factory and `cat-file` cache.
class Factory {
 public:
  Factory() = default;

  // A handle for the request's repository; nothing is checked yet.
  std::shared_ptr<Repo> Build(const ::ostrel::Repository& repo) const;

  // A factory for repositories of one storage: "get storage by name: %w"
  // when the locator does not know it.
  Result<StorageScopedFactory> ScopeByStorage(const Context& ctx, std::string_view storage) const;

  // A factory whose handles run every Git process with opts after the
  // caller's own; the same `cat-file` cache.
  Factory WithCommandOptions(std::vector<gitcmd::CmdOpt> opts) const;

 private:
  friend Factory NewFactory(log::Logger, std::shared_ptr<const storages::Locator>,
                            std::shared_ptr<const gitcmd::CommandFactory>, std::shared_ptr<catfile::Cache>);
  log::Logger logger;
  std::shared_ptr<const storages::Locator> locator;
  std::shared_ptr<const gitcmd::CommandFactory> cmdFactory;
  std::shared_ptr<catfile::Cache> catfileCache;
};

Factory NewFactory(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                   std::shared_ptr<const gitcmd::CommandFactory> cmdFactory,
                   std::shared_ptr<catfile::Cache> catfileCache);

// Makes handles for relative paths of one storage.
class StorageScopedFactory {
 public:
  // A handle for relativePath in the bound storage; no other descriptor.
  std::shared_ptr<Repo> Build(std::string relativePath) const;

 private:
  friend class Factory;
  StorageScopedFactory(Factory factory, std::string storage)
      : factory(std::move(factory)), storage(std::move(storage)) {}
  Factory factory;
  std::string storage;
};

// A handle of its own for repo (any value with the six descriptors, copied).
std::shared_ptr<Repo> New(log::Logger logger, std::shared_ptr<const storages::Locator> locator,
                          std::shared_ptr<const gitcmd::CommandFactory> cmdFactory,
                          std::shared_ptr<catfile::Cache> catfileCache, const storages::Repository& repo);
// A handle of its own for repo that shares other's services.
std::shared_ptr<Repo> NewFrom(const Repo& other, const storages::Repository& repo);

// "invalid object %q": a revision or object ID that names no object.
class InvalidObjectError final : public ErrorNode {
 public:
  explicit InvalidObjectError(std::string revision) : Revision(std::move(revision)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "localrepo.InvalidObjectError"; }
  std::string Revision;
};

// "object not found": a commit that does not exist.
extern const Error ErrObjectNotFound;
// "reference does not point to expected object": matches the error of an
// UpdateRef whose reference did not hold the expected old value.
extern const Error ErrMismatchingState;

// "error getting alternate object directories": the alternates of the
// repository a snapshot is made of could not be listed; it stays reachable
// through every wrapper of CreateSnapshot's error.
extern const Error ErrSnapshotAlternates;

// The configuration a snapshot carries: of the file's lines (split at
// newlines and kept byte for byte), the section lines of "core" and its
// lines that set repositoryformatversion, and the whole "extensions"
// section, each followed by a newline; empty when nothing is kept. Section
// names are compared without case and without their subsection. Never
// fails.
Result<std::string> filterGitConfig(std::string_view conf);

// Whether rel, a clean path relative to the repository, names something a
// snapshot carries (directory tells whether the entry is a directory):
// "HEAD", "packed-refs", "config", "shallow", "mvcc/manifest", what lies in
// "refs", "reftable", "branches", "mvcc/manifests", "mvcc/refs" and
// "mvcc/pack", and under "objects" only the loose objects, packs and pack
// indexes (and the directories that hold them). Hooks, alternates, "info"
// and everything else are not repository data a snapshot may bring.
bool IsSnapshotMember(std::string_view rel, bool directory);

// The configuration file of a repository restored from outside bytes,
// written afresh from the entries Git's own parser listed
// (`git config --list -z`: key, newline, value, NUL; a key alone where the
// entry has no value). Only core.repositoryformatversion, core.bare,
// extensions.objectformat and extensions.refstorage are kept, the last
// value of each; everything else is dropped, so that nothing that runs a
// program, includes a file or moves the hooks survives. A value these keys
// cannot take fails: "invalid value %q for %s", as does a malformed
// listing ("malformed configuration listing").
Result<std::string> SnapshotConfigFromList(std::string_view listed);

// How GetRemoteReferences runs ls-remote; each option replaces its field.
struct getRemoteReferenceConfig {
  std::vector<std::string> patterns;
  std::vector<::ostrel::config::GitConfig> config;
  std::string sshCommand;
};
using GetRemoteReferencesOption = std::function<void(getRemoteReferenceConfig&)>;
// Patterns after the remote, in order.
GetRemoteReferencesOption WithPatterns(std::vector<std::string> patterns);
// Configuration handed to Git through its environment.
GetRemoteReferencesOption WithConfig(std::vector<config::GitConfig> config);
// "GIT_SSH_COMMAND" when not empty.
GetRemoteReferencesOption WithSSHCommand(std::string command);

// How ReadTree reads; each option sets its field.
struct readTreeConfig {
  bool recursive = false;
  std::string relativePath;
};
using ReadTreeOption = std::function<void(readTreeConfig&)>;
// The whole tree, every level, instead of its entries alone.
ReadTreeOption WithRecursive();
// The tree at this path of the tree-ish ("." and "" name its root).
ReadTreeOption WithRelativePath(std::string path);

// What WriteCommit writes.
struct WriteCommitConfig {
  // A reference to point at the new commit; empty: none is changed.
  std::string Reference;
  // In order; none makes a root commit.
  std::vector<git::ObjectID> Parents;
  // The zero time (that of git::ZonedTime{}, in any zone) stands for now, in
  // UTC; the Unix epoch is a date like any other.
  git::ZonedTime AuthorDate;
  // Required.
  std::string AuthorName;
  std::string AuthorEmail;
  // Required.
  std::string CommitterName;
  std::string CommitterEmail;
  git::ZonedTime CommitterDate;
  // The whole message, byte for byte; no newline is added.
  std::string Message;
  // Carried along for callers; WriteCommit does not read it.
  std::vector<TreeEntry> TreeEntries;
  // The root tree; required.
  git::ObjectID TreeID;
  // An absolute directory for the new object instead of the repository's
  // object directory (created, mode 0700, when missing). Like an object
  // directory a request names, it lies inside the repository or one of its
  // quarantines and holds no ":", NUL or line feed (InvalidArgument).
  std::string AlternateObjectDir;
  // Asks for a signed commit (while the flag gpg_signing is on).
  bool Sign = false;
  // Of it only signing_key, committer_name and committer_email are read.
  config::Git GitConfig;
};

// "invalid commit: %q": Git does not know a revision as a commit.
class InvalidCommitError final : public ErrorNode {
 public:
  explicit InvalidCommitError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "localrepo.InvalidCommitError"; }
  // What Git said after "fatal: Not a valid commit name", trimmed.
  std::string Name;
};

// "should have %d tag header lines, got %d": a value of a tag's header
// holds a newline.
class FormatTagError final : public ErrorNode {
 public:
  FormatTagError(int expected, int actual) : expectedLines(expected), actualLines(actual) {}
  std::string Message() const override;
  std::string TypeName() const override { return "localrepo.FormatTagError"; }
  int expectedLines;
  int actualLines;
};

// "Could not update refs/tags/%s. Please refresh and try again.": Git
// refused the tag object.
class MktagError final : public ErrorNode {
 public:
  MktagError(std::string tagName, std::string stderrText) : tagName_(std::move(tagName)), stderr_(std::move(stderrText)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "localrepo.MktagError"; }
  // What Git printed on its standard error.
  const std::string& Stderr() const { return stderr_; }

 private:
  std::string tagName_;
  std::string stderr_;
};

extern const Error ErrMissingTree;           // "missing tree"
extern const Error ErrMissingAuthorName;     // "missing author name"
extern const Error ErrMissingCommitterName;  // "missing committer name"
extern const Error ErrDisallowedCharacters;  // "disallowed characters"

// How ReadCommit reads; each option sets its field.
struct readCommitConfig {
  bool withTrailers = false;
};
using ReadCommitOpt = std::function<void(readCommitConfig&)>;
// The commit's trailers too (one more Git process).
ReadCommitOpt WithTrailers();

// The text of an annotated tag object: the header (object, type, tag and
// tagger, the tagger's zero time standing for now), an empty line and the
// message unchanged. FormatTagError when a value holds a newline.
Result<std::string> FormatTag(const git::ObjectID& objectID, const std::string& objectType, const std::string& tagName,
                              const std::string& tagBody, const git::Signature& tagger);

class Repo final : public gitcmd::RepositoryExecutor, public gitcmd::Repository {
  struct passkey {};
  struct detectors;

 public:
  Repo(passkey, log::Logger logger, std::shared_ptr<const storages::Locator> locator,
       std::shared_ptr<const gitcmd::CommandFactory> cmdFactory, std::shared_ptr<catfile::Cache> catfileCache,
       ::ostrel::Repository repo, std::string foreignType);

  // The descriptors.
  std::string GetStorageName() const override { return repo_.storage_name(); }
  std::string GetRelativePath() const override { return repo_.relative_path(); }
  std::string GetGitObjectDirectory() const override { return repo_.git_object_directory(); }
  std::vector<std::string> GetGitAlternateObjectDirectories() const override {
    return {repo_.git_alternate_object_directories().begin(), repo_.git_alternate_object_directories().end()};
  }
  std::string GetWxRepository() const override { return repo_.wx_repository(); }
  std::string GetWxProjectPath() const override { return repo_.wx_project_path(); }

  // --- Handle (repo.cc) -----------------------------------------------------

  // Starts c in the repository with the option WithReferenceBackend of the
  // repository's backend after opts. A repository that cannot be resolved,
  // or whose configuration cannot be read, starts nothing: "get repo path:
  // %w" or the detection's error. Otherwise the factory's result unchanged.
  Result<std::shared_ptr<command::Command>> Exec(const Context& ctx, gitcmd::Command c,
                                                 std::vector<gitcmd::CmdOpt> opts = {}) override;
  // Exec, then the process's Wait (an error carrying the exit status when
  // Git fails).
  Error ExecAndWait(const Context& ctx, gitcmd::Command c, std::vector<gitcmd::CmdOpt> opts = {}) override;
  // The command factory's version of Git for ctx.
  Result<std::string> GitVersion(const Context& ctx) override;
  // The object hash and reference backend, detected once per handle.
  Result<git::ObjectHash> ObjectHash(const Context& ctx) override;
  Result<git::ReferenceBackend> ReferenceBackend(const Context& ctx) override;

  // A handle whose new objects go to quarantineDir (an absolute path) and
  // which still sees the repository's objects through its alternates; it
  // shares this handle's detection. Errors: "unexpected repository type
  // %s" when this handle was not built from a Repository message, "repo
  // path: %w", "apply quarantine: %w".
  Result<std::shared_ptr<Repo>> Quarantine(const Context& ctx, const std::string& quarantineDir) const;
  // A handle that sees only the objects of this handle's quarantine (no
  // alternates): "repository wasn't quarantined" when it has none.
  Result<std::shared_ptr<Repo>> QuarantineOnly() const;

  struct TempRepository {
    std::shared_ptr<Repo> Handle;
    // The new, empty directory: no Git repository until one is created.
    std::string Path;
    // Removes it (failures are logged).
    tempdir::CleanupFunc Cleanup;
  };
  // A handle for a new, empty directory in the storage's temporary area.
  Result<TempRepository> NewTempRepository(const Context& ctx) const;

  // The repository directory, verified to be a Git repository; the
  // locator's error unchanged.
  Result<std::string> Path(const Context& ctx) const;
  // The same for a directory that need not exist yet.
  Result<std::string> PathWithoutVerification(const Context& ctx) const;
  // The absolute object directory of a quarantined handle: inside the
  // repository or a quarantine of this repository in the storage's
  // temporary area. InvalidArgument "object directory path is not set",
  // "validate relative path: %w" (outside the storage), "not a valid
  // relative path: %w" (elsewhere in it), "getting storage's temporary
  // directory: %w"; NotFound "object directory does not exist: %q".
  Result<std::string> ObjectDirectoryPath(const Context& ctx) const;
  // Path, then "objects/info/alternates".
  Result<std::string> InfoAlternatesPath(const Context& ctx) const;
  // The storage's temporary area, created (mode 0700) when missing.
  Result<std::string> StorageTempDir() const;

  // --- Objects (objects.cc) ---------------------------------------------------

  // The header of the object revision names: InvalidObjectError when none,
  // "getting object info reader: %w", "getting object info: %w".
  Result<catfile::ObjectInfo> ReadObjectInfo(const Context& ctx, const git::Revision& revision);
  // The whole object: InvalidObjectError when there is none, "create object
  // reader: %w", "get object from reader: %w", "read object from reader: %w".
  Result<std::string> ReadObject(const Context& ctx, const git::ObjectID& oid);
  // At most limit bytes of the object (none for 0 or less); as ReadObject.
  Result<std::string> ReadObjectWithLimit(const Context& ctx, const git::ObjectID& oid, int64_t limit);
  // Writes content as a blob; as gitcmd::WriteBlob.
  Result<git::ObjectID> WriteBlob(const Context& ctx, Reader& content, const gitcmd::WriteBlobConfig& cfg = {});
  // The objects reachable from the revisions read from revisions (one per
  // line), as `rev-list --objects --missing=print` prints them. A line
  // that git::ValidateStdinRevision refuses stops Git and fails the walk
  // with InvalidArgument "rev-list: %w".
  Error WalkObjects(const Context& ctx, Reader& revisions, Writer& out);
  // A packfile of the objects whose IDs are read from oids.
  Error PackObjects(const Context& ctx, Reader& oids, Writer& out);
  // Unpacks the packfile into loose objects of the handle's object
  // directory.
  Error UnpackObjects(const Context& ctx, Reader& pack);
  // The ID of every object of the repository, one per line, in no order.
  Error ListObjects(const Context& ctx, Writer& out);
  // The streaming operations fail with a structured error ("rev-list: %w",
  // "pack objects: %w", "unpack objects: %w", "cat-file: %w") carrying Git's
  // standard error as the metadata "stderr".

  // --- References and revisions (refs.cc) -------------------------------------

  // The object revision names: git::ErrReferenceNotFound when Git cannot
  // resolve it, "repository cannot contain empty reference name", the
  // command layer's refusal unchanged, "detecting object hash: %w",
  // "unsupported object hash %q: %w".
  Result<git::ObjectID> ResolveRevision(const Context& ctx, const git::Revision& revision) override;
  // ResolveRevision's answer without a process of its own: the handle's
  // pooled object info reader resolves the name, which Git does by the same
  // rules, and a full object ID is its own answer whether the object exists
  // or not, as rev-parse gives it. A revision no reader may carry (a NUL
  // byte, a line feed) or that starts with a dash goes to ResolveRevision.
  // The same errors, and those of ReadObjectInfo but its InvalidObjectError.
  Result<git::ObjectID> ResolveRevisionWithReader(const Context& ctx, const git::Revision& revision);
  // Whether the revision resolves; false without error when it does not.
  Result<bool> HasRevision(const Context& ctx, const git::Revision& revision);
  // The reference of exactly that name: git::ErrReferenceNotFound, or
  // "%w: conflicts with %q" (git::ErrReferenceAmbiguous) when only a
  // reference below it exists.
  Result<git::Reference> GetReference(const Context& ctx, const git::ReferenceName& name);
  Result<bool> HasBranches(const Context& ctx) override;
  // The references matching the patterns (all for none), by name.
  Result<std::vector<git::Reference>> GetReferences(const Context& ctx, const std::vector<std::string>& patterns = {});
  Result<std::vector<git::Reference>> GetBranches(const Context& ctx);
  // Moves reference from oldValue to newValue in a transaction of its own
  // (the zero ID as oldValue: it must not exist; empty: not checked; the
  // zero ID as newValue deletes it). A reference that does not hold
  // oldValue fails with "commit: %w" around updateref's
  // MismatchingStateError, which also matches ErrMismatchingState.
  Error UpdateRef(const Context& ctx, const git::ReferenceName& reference, const git::ObjectID& newValue,
                  const git::ObjectID& oldValue);
  // Points HEAD itself at reference, a fully qualified name ("%q is a
  // malformed refname" otherwise). Votes are cast by the transaction hook,
  // not through manager.
  Error SetDefaultBranch(const Context& ctx, transaction::Manager& manager, const git::ReferenceName& reference);
  // The references of a remote (a name or a URL) as ls-remote lists them;
  // a symbolic one once, with its target's object ID. A remote that is no
  // remote name must be a URL of the allowed transports, and so must the
  // remote URLs among the options' configuration (InvalidArgument
  // otherwise, and nothing runs). Git runs as gitcmd::WithRemoteURLCheck
  // says (no URL rewrites, network transports only) and not at all when
  // the repository's configuration rewrites URLs (FailedPrecondition, see
  // refuseConfiguredURLRewrites). Git's failure, "create git ls-remote: %w,
  // stderr: %q".
  Result<std::vector<git::Reference>> GetRemoteReferences(const Context& ctx, const std::string& remote,
                                                          const std::vector<GetRemoteReferencesOption>& opts = {});
  // HEAD's branch when it exists, else "refs/heads/main", else
  // "refs/heads/master", else the lowest-named branch; empty without
  // branches. A detached HEAD fails.
  Result<git::ReferenceName> GetDefaultBranch(const Context& ctx) override;
  // The reference HEAD points to; Git's failure for a detached HEAD.
  Result<git::ReferenceName> HeadReference(const Context& ctx) override;
  // The branch that head (a HEAD from elsewhere, such as a bundle) stands
  // for: a symbolic head's target, else "refs/heads/main", then
  // "refs/heads/master", then the first branch that points where head
  // does; "guess head: %w" around git::ErrReferenceNotFound when none does.
  Result<git::ReferenceName> GuessHead(const Context& ctx, const git::Reference& head);

  // --- Configuration (config.cc) ----------------------------------------------
  //
  // Writes edit a copy of the "config" file and replace the file with it
  // under "config.lock", voting through manager when the request takes part
  // in a router transaction. A writer that finds the lock taken fails with
  // safe::ErrFileAlreadyLocked ("committing config: locking file: file
  // already locked"); one whose copy is older than another writer's commit
  // fails with "file concurrently modified". The file is never changed on
  // failure.

  // Sets key to value, replacing all its values. ErrInvalidArg for a bad
  // key ("%w: bad section or name", "%w: missing section or name").
  Error SetConfig(const Context& ctx, const std::string& key, const std::string& value,
                  transaction::Manager& manager);
  // Removes every key whose name matches regex: git::ErrNotFound ("%w: no
  // matching keys") when none does; ErrInvalidArg for a blank or invalid
  // expression.
  Error UnsetMatchingConfig(const Context& ctx, const std::string& regex, transaction::Manager& manager);
  // The configuration as `git config list` prints it.
  Result<std::string> GetConfig(const Context& ctx);
  // The values of key in file order, each trimmed of white space;
  // git::ErrNotFound when it is not set.
  Result<std::vector<std::string>> GetConfigValues(const Context& ctx, const std::string& key);
  struct OffloadState {
    bool Offloaded = false;
    std::string URL;
  };
  // Whether "remote.offload.url" holds exactly one non-empty value.
  Result<OffloadState> IsOffloaded(const Context& ctx);

  // --- Trees (tree.cc) ---------------------------------------------------------

  // The tree treeish names (with WithRelativePath, the tree at that path of
  // it): its entries one level deep, or the whole tree WithRecursive. Every
  // node is written (has its OID). Errors: "getting revision: %w" when it
  // does not resolve, "get catfile reader: %w", "reading resolved revision:
  // %w" around ErrTreeNotExist for a path naming an object the repository
  // lacks (a submodule's commit), "check object type: %w", ErrNotTreeish
  // for anything but a tree, "listEntries: %w" and listEntries' errors.
  Result<TreeEntry> ReadTree(const Context& ctx, const git::Revision& treeish, const std::vector<ReadTreeOption>& opts = {});

  // --- Commits and tags (commit.cc) ------------------------------------------

  // The commit revision names (tags peeled), at most 10,240 bytes of its
  // message in body: ErrObjectNotFound when there is none, the reader's
  // other errors unchanged.
  Result<GitCommit> ReadCommit(const Context& ctx, const git::Revision& revision,
                               const std::vector<ReadCommitOpt>& opts = {});
  // Writes a commit with `git commit-tree` (signed with the signing program
  // when asked and configured) and points cfg.Reference at it when set.
  // ErrMissingTree, ErrMissingAuthorName, ErrMissingCommitterName (before
  // anything runs), "getting repo path: %w", "alternate object directory
  // must be an absolute path", ErrDisallowedCharacters, "commit-tree: %w:
  // %s %s" (Git's error, standard error, standard output), "detecting object
  // hash: %w", "hex to object hash: %w", "updating ref: %w" (the commit is
  // written then).
  Result<git::ObjectID> WriteCommit(const Context& ctx, WriteCommitConfig cfg);
  // Whether parent is an ancestor of child: InvalidCommitError when Git
  // does not know one of them as a commit, "determine ancestry: %w,
  // stderr: %q" for other failures.
  Result<bool> IsAncestor(const Context& ctx, const git::Revision& parent, const git::Revision& child);
  // Stores the tag FormatTag builds with `git mktag`; no reference changes.
  // FormatTag's error, a start failure unchanged, MktagError when Git
  // refuses it, "detecting object hash: %w", "could not parse tag ID: %w".
  Result<git::ObjectID> WriteTag(const Context& ctx, const git::ObjectID& objectID, const std::string& objectType,
                                 const std::string& tagName, const std::string& tagBody, const git::Signature& tagger);

  // --- Merging (merge.cc) -----------------------------------------------------

  // Merges theirs into ours (revisions handed to Git as they are, normally
  // commit IDs) without a worktree and returns the merged tree's ID. A
  // conflicted merge returns the tree Git wrote (with conflict markers)
  // together with a MergeTreeConflictError; every other failure an empty ID
  // and an error: ErrMergeTreeUnrelatedHistory, Internal "getting object
  // hash %w", "could not parse exit status of merge-tree(1)", "merge-tree:
  // %w" (with the metadata "exit_status" and "stderr"), "hex to oid: %w" and
  // the errors of parseMergeTreeError. No reference changes.
  [[nodiscard]] std::pair<git::ObjectID, Error> MergeTree(const Context& ctx, const std::string& ours,
                                                          const std::string& theirs,
                                                          const std::vector<MergeTreeOption>& opts = {});

  // --- Rebasing (rebase.cc) ---------------------------------------------------

  // Replays the commits of branch that upstream lacks (merge commits and
  // changes upstream already has left out; with RebaseWithBase only those
  // after the base) onto upstream, each written anew with the committer of
  // RebaseWithCommitter, and returns the new tip; no reference changes.
  // Returns branch when it already contains upstream, and upstream when
  // the branch has nothing to replay. While the flag rebase_with_replay is
  // on, Git's replay does the work, and the commit-by-commit engine takes
  // over when it stops at a conflict. Errors: InvalidArgument "committer
  // missing", "resolving upstream commit: %w", "resolving branch commit:
  // %w", "resolving base commit: %w" (with the metadata "revision");
  // FailedPrecondition "base commit is not an ancestor of branch"; Internal
  // "checking base ancestry: %w", "get merge-base: %w" (also for unrelated
  // histories), "getting object hash %w", "parse merge-base: %w", "rebase
  // using replay: %w" and "rebase using merge-tree: %w" around the engine's
  // error, among them a RebaseConflictError naming the branch commit whose
  // replay conflicted.
  Result<git::ObjectID> Rebase(const Context& ctx, const std::string& upstream, const std::string& branch,
                               const std::vector<RebaseOption>& opts = {});

  // --- Fetching and pushing (fetch.cc) ----------------------------------------
  //
  // Each runs one Git process in the caller's thread and returns once it has
  // exited. Git's standard error in error texts has URL credentials
  // filtered; so do the command lines the process layer logs.

  // `git fetch` from remoteName: a remote configured in the repository, or
  // one that opts.CommandOptions configure for this run. A blank name fails
  // with the validateNotBlank error, one that breaks Git's remote-name rules
  // with InvalidArgument, and so does a remote URL that the options give for
  // this run outside the allowed transports (gitcmd::ValidateRemoteURL);
  // nothing runs then. Git runs as gitcmd::WithRemoteURLCheck says (no URL
  // rewrites, network transports only), and not at all when the
  // repository's configuration rewrites URLs (FailedPrecondition, see
  // refuseConfiguredURLRewrites). "detecting object hash: %w"; a command that cannot
  // start, its error unchanged; Git's failure, a FetchFailedError (with
  // "%w, stderr: %q" when standard error was captured here).
  Error FetchRemote(const Context& ctx, const std::string& remoteName, FetchOpts opts);
  // `git fetch` of refspecs from remoteRepo on the server that holds its
  // storage (the "ostrel-servers" metadata of ctx), through the SSH
  // transport program ostrel-ssh; opts.Stdout is not used. "fetch internal
  // called without refspecs"; "detecting object hash: %w"; any other
  // failure, the transport's included, is a FetchFailedError.
  Error FetchInternal(const Context& ctx, const ::ostrel::Repository& remoteRepo,
                      const std::vector<std::string>& refspecs, FetchOpts opts);
  // `git push` of refspecs to remote: a remote name, or a URL of the
  // allowed transports (InvalidArgument otherwise, and for such a URL among
  // opts.Config). Git runs as gitcmd::WithRemoteURLCheck says (no URL
  // rewrites, network transports only), and not at all when the
  // repository's configuration rewrites URLs (FailedPrecondition, see
  // refuseConfiguredURLRewrites). "refspecs to push must be explicitly
  // specified"; Git's failure, "git push: %w, stderr: %q".
  Error Push(const Context& ctx, const std::string& remote, const std::vector<std::string>& refspecs,
             const PushOptions& opts);

  // --- Bundles (bundle.cc) -----------------------------------------------------
  //
  // A bundle read from a stream is first spooled into "repo.bundle" in a
  // new directory "repo<n>" of the storage's temporary area, which is
  // removed whichever way the operation ends.

  // Streams a bundle of every reference, or of those opts.Patterns names, to
  // out as Git writes it. "create bundle: %w" around ErrEmptyBundle when
  // nothing is to be bundled, else "create bundle: %w: stderr: %q". A
  // pattern line that git::ValidateStdinRevision refuses stops Git before
  // it writes anything: InvalidArgument "create bundle: %w".
  Error CreateBundle(const Context& ctx, Writer& out, const CreateBundleOpts& opts = {});
  // Fills the repository, which must not exist yet (or be an empty
  // directory), with a mirror clone of the bundle, without the remote the
  // clone configures. What Git created stays when it fails.
  Error CloneBundle(const Context& ctx, Reader& bundle);
  // Fetches every reference of the bundle to the same name, forced, in one
  // atomic update through the reference-transaction hook; references the
  // bundle lacks stay. With opts.UpdateHead, HEAD then points at the branch
  // that the bundle's HEAD stands for (unchanged when the bundle has none).
  // Every failure is "fetch bundle: %w".
  Error FetchBundle(const Context& ctx, transaction::Manager& manager, Reader& bundle,
                    const FetchBundleOpts& opts = {});

  // --- Snapshots (snapshot.cc) -----------------------------------------------

  // Writes the repository into out as one tar archive (out is not closed):
  // "HEAD", "packed-refs", the reduced "config" (filterGitConfig), the trees
  // "refs", "reftable", "branches", the MVCC manifest, manifests,
  // references and packs, the loose objects, packfiles and pack indexes
  // below "objects" (nothing else there, and no directory members),
  // "shallow", and then the object files of every alternate object
  // directory as if they were the repository's own ("objects/..."), each
  // optional. No link below the repository or an alternate is followed:
  // links inside trees are left out, a single file that is a link fails.
  // Errors: the locator's for the repository, unchanged; "get storage path:
  // %w"; Internal "add alternates: %w" around "%w: %w" with
  // ErrSnapshotAlternates when the alternates cannot be listed (one outside
  // the storage, one that does not exist) or around "walking alternates
  // file: %w" when one cannot be read (then the archive is left without its
  // end); Internal "building snapshot failed: %w" for the members before.
  Error CreateSnapshot(const Context& ctx, Writer& out);

 private:
  friend std::shared_ptr<Repo> New(log::Logger, std::shared_ptr<const storages::Locator>,
                                   std::shared_ptr<const gitcmd::CommandFactory>, std::shared_ptr<catfile::Cache>,
                                   const storages::Repository&);
  friend std::shared_ptr<Repo> NewFrom(const Repo&, const storages::Repository&);

  // The repository's configuration file.
  Result<std::string> configPath(const Context& ctx) const;

  // The engines of Rebase: both replay branch onto upstream, leaving out
  // the commits reachable from exclude, and return the new tip.
  Result<git::ObjectID> rebaseUsingReplay(const Context& ctx, const rebaseConfig& cfg, const git::ObjectID& upstream,
                                          const git::ObjectID& branch, const std::vector<git::ObjectID>& exclude,
                                          const git::ObjectHash& hash);
  Result<git::ObjectID> rebaseUsingMergeTree(const Context& ctx, const rebaseConfig& cfg,
                                             const git::ObjectID& upstream, const git::ObjectID& branch,
                                             const std::vector<git::ObjectID>& exclude, const git::ObjectHash& hash);
  // The commit revision names as stored (no mailmap applied), with its whole
  // message in body however long: ErrObjectNotFound when there is none.
  Result<GitCommit> readCommitAsStored(const Context& ctx, const git::Revision& revision);

  // No error unless the configuration Git reads for the repository rewrites
  // remote URLs (gitcmd::RewritesRemoteURLs): then FailedPrecondition
  // "repository configuration rewrites remote URLs: %q" with the first such
  // key, so that a URL a request gives reaches Git as it was checked.
  Error refuseConfiguredURLRewrites(const Context& ctx);
  // FetchRemote; checkRemoteURLs is false only for remotes the server
  // configures itself, such as a bundle file.
  Error fetchRemote(const Context& ctx, const std::string& remoteName, FetchOpts opts, bool checkRemoteURLs);
  // Spools bundle into a new temporary directory: the file's path and the
  // clean-up that removes the directory. "create temp bundle: %w", with
  // nothing left behind.
  Result<std::pair<std::string, tempdir::CleanupFunc>> createTempBundle(const Context& ctx, Reader& bundle);
  // A reader that keeps the first failure of the one it reads, the end
  // excepted: the cause when a process fed from it fails.
  class keepingReader final : public Reader {
   public:
    explicit keepingReader(Reader& r) : r_(r) {}
    Result<size_t> Read(std::span<char> buf) override;
    const Error& Err() const { return err_; }

   private:
    Reader& r_;
    Error err_;
  };
  // FetchBundle through a spooled file and `git fetch`, for any bundle.
  Error fetchSpooledBundle(const Context& ctx, transaction::Manager& manager, Reader& bundle,
                           const FetchBundleOpts& opts);
  // FetchBundle of a bundle whose header has been read, with pack (the
  // rest of source): the prerequisites checked, the objects checked and
  // indexed, the references' connectivity checked, and the references
  // under "refs/" written.
  Error fetchStreamedBundle(const Context& ctx, const BundleHeader& header, Reader& pack, const keepingReader& source);
  // The pack of a bundle with prerequisites, spooled into the storage's
  // temporary area and copied into the repository by Git's indexer, thin
  // packs completed; "read bundle: %w" when source broke off, "spool bundle
  // pack: %w", FetchFailedError "index bundle pack: %w" with Git's stderr.
  Error indexThinPack(const Context& ctx, Reader& pack, const keepingReader& source);
  // The pack of a bundle without prerequisites, written into the
  // repository's pack directory, synced, indexed there and named after its
  // checksum; nothing is left behind on failure. Errors as indexThinPack.
  Error indexPackInPlace(const Context& ctx, Reader& pack, const keepingReader& source);
  static std::string indexPackFsckFlag();
  // Every prerequisite is in the repository and connected to its history,
  // or a FetchFailedError that names what is not.
  Error verifyPrerequisites(const Context& ctx, const std::vector<git::ObjectID>& prerequisites);
  // Every object the object IDs tips reach is in the repository, or Git's
  // error with its standard error.
  Error checkConnected(const Context& ctx, const std::vector<std::string>& tips);
  // The references under "refs/" of the bundle at bundlePath.
  Result<std::vector<git::Reference>> listBundleReferences(const Context& ctx, const std::string& bundlePath);
  // Writes refs, whose objects the repository holds, in one transaction.
  Error writeBundleReferences(const Context& ctx, const std::vector<git::Reference>& refs);
  // Points HEAD at the branch of the bundle's HEAD, if it has one: "update
  // head from bundle: %w".
  Error updateHeadFromBundle(const Context& ctx, transaction::Manager& manager, const std::string& bundlePath);
  // The same for the bundle's HEAD, head.
  Error setHeadFromBundle(const Context& ctx, transaction::Manager& manager, const git::Reference& head);
  // The bundle's HEAD, or nothing when it has none: "find bundle HEAD: %w".
  Result<std::optional<git::Reference>> findBundleHead(const Context& ctx, const std::string& bundlePath);

  // The descriptors; foreignType_ names the type they were copied from when
  // that was no Repository message.
  const ::ostrel::Repository repo_;
  const std::string foreignType_;
  const log::Logger logger_;
  const std::shared_ptr<const storages::Locator> locator_;
  const std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory_;
  const std::shared_ptr<catfile::Cache> catfileCache_;
  // Shared with the handles Quarantine derives; replaced only there.
  std::shared_ptr<detectors> detect_;
};

// err, or "%w, stderr: %q" with Git's standard error (URL user information
// filtered) when there is any.
Error errorWithStderr(const Error& err, std::string_view stderrText);

// Git's standard error as it may be shown: URL user information replaced
// by "[FILTERED]".
std::string sanitizedStderr(std::string_view stderrText);

// A date as Git reads it from GIT_AUTHOR_DATE and GIT_COMMITTER_DATE, in the
// time's own zone: "Tue Mar 05 2024 14:07:09 +0100".
std::string formatCommitDate(const git::ZonedTime& t);

// The patterns of the files under a repository's "objects" directory that
// hold objects (loose objects, packs and their indexes, of either hash),
// each anchored at the end of the path.
const std::vector<std::unique_ptr<RE2>>& objectFiles();

}  // namespace ostrel::localrepo

#endif  // OSTREL_INTERNAL_GIT_LOCALREPO_REPO_H_
