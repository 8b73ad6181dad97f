/*
 * Drives one long-running `git update-ref --stdin` process through reference transactions. New
 * picks the backend and starts the process; Start, Update, Prepare and Commit then write commands
 * to it, and each state change waits for Git's acknowledgement. Failures end up in closeWithError,
 * which waits for the process, turns Git's error text into a typed error where a backend pattern
 * matches, and keeps the result. Once closed, an Updater answers later calls with that kept error,
 * so a new one is needed to go on.
 */
#include "internal/git/updateref/updateref.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/format.h"
#include "internal/git/gitcmd/command.h"
#include "internal/git/gitcmd/hooks.h"
#include "internal/git/gitcmd/options.h"

namespace ostrel::updateref {

const Error ErrPackedRefsLocked = NewError("packed-refs locked");

namespace {

// Kept as the result of a clean close, so that later calls fail although Close itself reported
// success.
const Error errClosed = NewError("closed");

// What update-ref must never receive inside a field: the field separator
// of its "-z" protocol and the line separator of its plain one.
Error checkField(std::string_view what, std::string_view value) {
  // The length is given because the set begins with a NUL, at which a plain C string would end.
  if (value.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos) return Error();
  return Errorf("%s %q contains NUL or newline: %w", what, value, gitcmd::ErrInvalidArg);
}

// The groups of the first match of pattern in text; nullopt without a
// match. A pattern without groups that matches yields an empty list.
std::optional<std::vector<std::string>> match(const git::ReferenceBackend::Pattern& pattern, const std::string& text) {
  // A backend may have no pattern for a failure, which then counts as no match.
  if (!pattern) return std::nullopt;
  const int groups = pattern->NumberOfCapturingGroups();
  // Slot 0 takes the whole match, so there is one slot more than groups and the copy below starts
  // at 1.
  std::vector<re2::StringPiece> found(groups + 1);
  if (!pattern->Match(text, 0, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 1; i <= groups; ++i) out.emplace_back(found[i].data(), found[i].size());
  return out;
}

// Flushes everything written to the file system that holds dir: the lock
// files of a prepared transaction among it.
Error syncFileSystem(const std::string& dir) {
  // syncfs takes a descriptor, and one of any file or directory on the file system will do.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", dir, std::strerror(errno));
  const int rc = ::syncfs(fd);
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Errorf("syncfs %s: %s", dir, std::strerror(err));
  return Error();
}

}  // namespace

std::string ReferenceError::TypeName() const {
  std::string name = ErrorNode::TypeName();
  const size_t colon = name.rfind("::");
  // Only the part after the last "::" is kept, so "a::b::AlreadyLockedError" would give
  // "updateref.AlreadyLockedError".
  return "updateref." + (colon == std::string::npos ? name : name.substr(colon + 2));
}

std::vector<structerr::MetadataItem> AlreadyLockedError::ErrorMetadata() const {
  return {{"reference", ReferenceName}};
}
std::vector<structerr::MetadataItem> ReferenceAlreadyExistsError::ErrorMetadata() const {
  return {{"reference", ReferenceName}};
}
std::vector<structerr::MetadataItem> InvalidReferenceFormatError::ErrorMetadata() const {
  return {{"reference", ReferenceName}};
}
std::vector<structerr::MetadataItem> MultipleUpdatesError::ErrorMetadata() const {
  return {{"reference", ReferenceName}};
}
std::vector<structerr::MetadataItem> FileDirectoryConflictError::ErrorMetadata() const {
  return {{"conflicting_reference", ConflictingReferenceName}, {"existing_reference", ExistingReferenceName}};
}
std::vector<structerr::MetadataItem> InTransactionConflictError::ErrorMetadata() const {
  return {{"first_reference", FirstReferenceName}, {"second_reference", SecondReferenceName}};
}
std::vector<structerr::MetadataItem> NonExistentObjectError::ErrorMetadata() const {
  return {{"reference", ReferenceName}, {"missing_object", ObjectID}};
}
std::vector<structerr::MetadataItem> NonCommitObjectError::ErrorMetadata() const {
  return {{"reference", ReferenceName}, {"non_commit_object", ObjectID}};
}
std::vector<structerr::MetadataItem> MismatchingStateError::ErrorMetadata() const {
  return {{"reference", ReferenceName},
          {"expected_object_id", ExpectedObjectID},
          {"actual_object_id", ActualObjectID}};
}

std::string invalidStateTransitionError::Message() const {
  return Sprintf("expected state %q but it was %q", expected, actual);
}

UpdaterOption WithDisabledTransactions() {
  // In New this only swaps the reference transaction hook for disabled hooks; start, prepare and
  // commit are sent to Git as before.
  return [](updaterConfig& c) { c.disableTransactions = true; };
}

UpdaterOption WithNoDeref() {
  // With --no-deref Git changes a symbolic reference itself and not the reference it points to.
  return [](updaterConfig& c) { c.noDeref = true; };
}

UpdaterOption WithSyncedPrepare(std::string dir, size_t updates) {
  // Small transactions get an option that does nothing, so callers can pass it without looking at
  // the number of updates. For the larger ones, dir must lie on the file system that holds the
  // references, as only that one is synced.
  if (updates < kSyncedPrepareMinUpdates) return [](updaterConfig&) {};
  return [dir = std::move(dir)](updaterConfig& c) { c.syncDir = dir; };
}

UpdaterOption WithRefURI(const git::ReferenceBackend& backend, const std::string& path) {
  // The URI is built now, and both values are held by copy, so the option does not depend on the
  // caller's arguments later.
  return [backend, uri = git::CreateRefURI(backend, path)](updaterConfig& c) {
    c.refBackend = backend;
    c.refURI = uri;
  };
}

Result<std::unique_ptr<Updater>> New(const Context& ctx, gitcmd::RepositoryExecutor& repo,
                                     std::vector<UpdaterOption> opts) {
  updaterConfig cfg;
  // Applied in order, so a later option overrides an earlier one that sets the same field.
  for (const UpdaterOption& opt : opts) opt(cfg);

  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("detecting object hash: %w", hash.error()));

  // Made before the command, which is given the Updater's stderr_ to write to.
  std::unique_ptr<Updater> updater(new Updater(ctx, *hash));
  // The backend decides which patterns parseStderr tries, so it must be the one Git really uses;
  // an override also saves asking the repository.
  if (cfg.refBackend) {
    updater->referenceBackend_ = *cfg.refBackend;
  } else {
    Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
    if (!backend) return std::unexpected(Errorf("detecting reference backend: %w", backend.error()));
    updater->referenceBackend_ = *backend;
  }

  // With -z the fields end in NUL, which the commands written below rely on.
  std::vector<gitcmd::Option> flags{gitcmd::Flag{"-z"}, gitcmd::Flag{"--stdin"}};
  if (cfg.noDeref) flags.emplace_back(gitcmd::Flag{"--no-deref"});

  std::vector<gitcmd::CmdOpt> cmd_opts{
      cfg.disableTransactions ? gitcmd::WithDisabledHooks() : gitcmd::WithRefTxHook(&repo, *hash),
      gitcmd::WithSetupStdin(),
      gitcmd::WithSetupStdout(),
      gitcmd::WithStderr(updater->stderr_),
  };
  if (!cfg.refURI.empty()) cmd_opts.push_back(gitcmd::WithEnv({"GIT_REFERENCE_BACKEND=" + cfg.refURI}));
  // The files backend writes every lock file at prepare; the sync after it
  // stands in for Git's sync of each (the other components stay synced).
  if (!cfg.syncDir.empty() && updater->referenceBackend_.Name == git::ReferenceBackendFiles.Name) {
    // Set only for the files backend. Elsewhere it stays empty, and prepare returns right after
    // Git's acknowledgement.
    updater->syncDir_ = cfg.syncDir;
    cmd_opts.push_back(gitcmd::WithConfig({{"core.fsync", "objects,derived-metadata"}}));
  }

  Result<std::shared_ptr<command::Command>> cmd =
      repo.Exec(ctx, gitcmd::Command{.Name = "update-ref", .Flags = std::move(flags)}, std::move(cmd_opts));
  if (!cmd) return std::unexpected(cmd.error());
  updater->cmd_ = std::move(*cmd);
  // The reader works on the command, so cmd_ has to be in place first.
  updater->stdout_ = std::make_unique<BufferedReader>(*updater->cmd_, 4096);
  return updater;
}

Updater::~Updater() {
  // cmd_ is null when New failed before the process started. Otherwise the process must still be
  // waited for, and an error has nowhere to go from here.
  if (cmd_ != nullptr && !closeErr_) (void)Close();
}

// A call in the wrong state does not just fail: it closes the Updater. Update after Prepare, for
// example, reports that "started" was expected but the state was "prepared", and no commit can
// follow.
Error Updater::expectState(const std::string& expected) {
  if (closeErr_) return closeErr_;
  if (state_ != expected) return closeWithError(invalidStateTransitionError(expected, state_));
  return Error();
}

Error Updater::write(const std::string& data) {
  // A failed write often means that Git has quit; closeWithError then finds the real reason in its
  // error output.
  if (Error err = cmd_->Write(data)) return closeWithError(err);
  return Error();
}

Error Updater::Start() {
  if (Error err = expectState("idle")) return err;
  state_ = "started";
  // Cleared so that the end of ctx during this new transaction counts as a failure again, even
  // after an earlier commit.
  committed_ = false;
  return setState("start");
}

// No reply is read here. If Git rejects the update, that shows at a later write or at the next
// state change, so success only means that the command was written.
Error Updater::Update(const git::ReferenceName& reference, const git::ObjectID& new_oid,
                      const git::ObjectID& old_oid) {
  if (Error err = expectState("started")) return err;
  for (const auto& [what, value] : {std::pair<std::string_view, const std::string&>{"reference", reference.String()},
                                    {"new object ID", new_oid.String()},
                                    {"old object ID", old_oid.String()}}) {
    // The fields are checked before the line is built, so a bad one is not sent even in part. A
    // NUL inside a field would shift the fields after it.
    if (Error err = checkField(what, value)) return closeWithError(err);
  }
  std::string line = "update " + reference.String();
  line += '\0';
  line += new_oid.String();
  line += '\0';
  line += old_oid.String();
  line += '\0';
  return write(line);
}

Error Updater::UpdateSymbolicReference(const git::ReferenceName& reference, const git::ReferenceName& target) {
  if (Error err = expectState("started")) return err;
  if (Error err = checkField("reference", reference.String())) return closeWithError(err);
  if (Error err = checkField("symbolic reference target", target.String())) return closeWithError(err);
  // The two empty fields are the old target and the old object ID: the
  // current value is not compared.
  std::string line = "symref-update " + reference.String();
  line += '\0';
  line += target.String();
  line += '\0';
  line += '\0';
  line += '\0';
  return write(line);
}

Error Updater::Prepare() {
  if (Error err = expectState("started")) return err;
  return prepare();
}

Error Updater::prepare() {
  state_ = "prepared";
  // The sync has to come after Git's "ok", since the lock files are written by then. If it fails,
  // the Updater is closed before a commit is sent.
  if (Error err = setState("prepare")) return err;
  if (syncDir_.empty()) return Error();
  if (Error err = syncFileSystem(syncDir_)) return closeWithError(Errorf("sync prepared references: %w", err));
  return Error();
}

// Works from "started" as well as from "prepared". From "started" with a sync directory it goes
// through prepare, as the sync would otherwise be left out; without one, Git is sent the commit
// alone.
Error Updater::Commit() {
  if (state_ != "prepared") {
    if (Error err = expectState("started")) return err;
    if (!syncDir_.empty()) {
      if (Error err = prepare()) return err;
    }
  } else if (closeErr_) {
    // The "prepared" path does not go through expectState, so an Updater closed since Prepare must
    // be caught here.
    return closeErr_;
  }
  state_ = "idle";
  if (Error err = setState("commit")) return err;
  // Set only after Git's acknowledgement, because closeWithError uses it to excuse a later end of
  // ctx.
  committed_ = true;
  return Error();
}

// Returns no error after a clean end; a second Close returns the kept "closed" error.
Error Updater::Close() { return closeWithError(Error()); }

Error Updater::setState(const std::string& word) {
  std::string command = word;
  command += '\0';
  if (Error err = write(command)) return err;

  std::string line;
  // Blocks until Git has answered with a full line; for "prepare" that is "prepare: ok". If Git
  // quits instead, the read fails and its error output is examined.
  if (Error err = stdout_->ReadUntil('\n', line)) {
    return closeWithError(Errorf("state update to %q failed: %w", word, err));
  }
  if (line != word + ": ok\n") {
    return closeWithError(Errorf("state update to %q not successful: expected ok, got %q", word, line));
  }
  return Error();
}

Error Updater::closeWithError(Error cause) {
  // The first result stays, so the process is waited for once and later failures do not hide the
  // original one.
  if (closeErr_) return closeErr_;

  // Comes before stderr_ is read, as the error text is complete only when the process has ended.
  const Error wait_err = cmd_->Wait();
  // A transaction Git acknowledged as committed stays committed: when
  // nothing was started since, the end of ctx after the commit is no
  // failure of the Updater.
  const bool clean_after_commit = !cause && committed_ && state_ == "idle" && ctx_.Err();
  if (wait_err && !clean_after_commit) {
    // Git's own text goes before cause, which may say no more than that a pipe broke.
    if (Error typed = parseStderr(stderr_.str())) {
      closeErr_ = typed;
      return closeErr_;
    }
    // Without a known text, the exit error is returned with the raw output and the cause attached,
    // so neither is lost.
    closeErr_ = structerr::New("%w", wait_err)
                    .WithMetadata("stderr", stderr_.str())
                    .WithMetadata("close_error", Value(cause));
    return closeErr_;
  }
  // The process ended well but ctx is over: its error replaces cause, which may be a mere
  // consequence.
  if (Error ctx_err = ctx_.Err(); ctx_err && !clean_after_commit) {
    closeErr_ = ctx_err;
    return closeErr_;
  }
  if (!cause) {
    closeErr_ = errClosed;
    return Error();
  }
  closeErr_ = cause;
  return closeErr_;
}

// Tries the patterns in a fixed order, and the first match decides, even if the text would fit a
// later one. An empty Error means that the text is not recognised, and the caller falls back to
// the exit error.
Error Updater::parseStderr(const std::string& text) const {
  const git::ReferenceBackend& b = referenceBackend_;
  if (auto m = match(b.RefLockedRegex, text)) {
    // Backends that share reftable's texts (mvcc) name no reference: the
    // only group is the phase.
    if (b.RefLockedRegex == git::ReferenceBackendReftables.RefLockedRegex && m->size() == 1) {
      return AlreadyLockedError("");
    }
    // The second group holds the name of the locked reference. A match with fewer groups falls
    // through to the patterns below.
    if (m->size() >= 2) return AlreadyLockedError((*m)[1]);
  }
  // The empty pattern of the backends without a packed-refs file matches
  // any text but has no group.
  if (auto m = match(b.PackedRefsLockedRegex, text); m && !m->empty()) return ErrPackedRefsLocked;
  // From here on the number of groups is taken for granted: a backend's pattern needs at least the
  // groups indexed on its line.
  if (auto m = match(b.RefInvalidFormatRegex, text)) return InvalidReferenceFormatError((*m)[0]);
  // Groups come in the order of Git's message, so here and in some lines below they are rearranged
  // to suit the constructor.
  if (auto m = match(b.ReferenceExistsConflictRegex, text)) return FileDirectoryConflictError((*m)[1], (*m)[0]);
  if (auto m = match(b.InTransactionConflictRegex, text)) return InTransactionConflictError((*m)[0], (*m)[1]);
  if (auto m = match(b.NonExistentObjectRegex, text)) return NonExistentObjectError((*m)[0], (*m)[1]);
  if (auto m = match(b.NonCommitObjectRegex, text)) return NonCommitObjectError((*m)[1], (*m)[0]);
  if (auto m = match(b.MismatchingStateRegex, text)) return MismatchingStateError((*m)[0], (*m)[2], (*m)[1]);
  if (auto m = match(b.ReferenceAlreadyExistsRegex, text)) return ReferenceAlreadyExistsError((*m)[0]);
  if (auto m = match(b.MultipleUpdatesRegex, text)) return MultipleUpdatesError((*m)[0]);
  return Error();
}

}  // namespace ostrel::updateref
