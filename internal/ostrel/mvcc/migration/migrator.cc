/*
 * Moves a repository's references from the files or reftable backend to "mvcc", blocking writes
 * for the last part of the work. A dry run first builds a staged store; under the block, loose
 * refs are replayed into it or the table list is compared, so that a change made since the dry run
 * is not lost. Switching the configuration is the turning point. A failure before it goes back to
 * the old backend, while a later one is marked errPostSwapCleanup and finished by the next call of
 * migrate. The attempts share no memory: "mvcc", "ref_migration.*" and "refs.mvcc-old" in the
 * repository directory tell how far an earlier one came.
 */
#include "internal/ostrel/mvcc/migration/migrator.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/options.h"
#include "internal/git/reference.h"
#include "internal/git/reference_backend.h"
#include "internal/git/repository_format.h"
#include "internal/git/updateref/updateref.h"
#include "internal/ostrel/storage/storage.h"
#include "internal/safe/locking_file_writer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::migration {
namespace {

// Must match the start of the directory names that Git's dry run creates, since leftovers of
// earlier attempts are found by this prefix.
constexpr std::string_view kStagePrefix = "ref_migration.";
// Lies beside refs, so that moving the old refs here is a plain rename. With the configuration on
// "mvcc", its presence tells swapInterrupted that cleanup is still to be done.
constexpr char kOldRefs[] = "refs.mvcc-old";

const RE2& nameRegex() {
  // Created once and kept until the process ends, so no use of it can come after its destruction.
  static const RE2* re = new RE2("Finished dry-run migration of refs, the result can be found at '([^']*)'");
  return *re;
}

// Git commands of the migration run the "mvcc" build.
Context mvccContext(const Context& ctx) {
  return gitcmd::ContextWithReferenceBackend(ctx, git::ReferenceBackendMVCC);
}

// Wraps both errors: dropStage recognises the marker with Is, and the cause stays in the chain.
Error postSwap(const Error& err) { return Errorf("%w: %w", errPostSwapCleanup, err); }

// The status of path (following a symbolic link), or nothing when it does
// not exist; another failure as a SyscallError.
Result<std::optional<struct stat>> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return st;
  // Absence is an answer and not an error, so callers look at two levels: whether the result holds
  // an error, then whether the optional is empty. Because stat follows links, a dangling link
  // counts as absent.
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(SyscallError("stat " + path, errno));
}

// Unlike statPath this does not follow links, so a dangling one exists. Whatever makes lstat fail
// counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A rename is atomic but stays within one file system, and a directory cannot replace another that
// has entries. That is why callers move or remove the target directory first.
Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SyscallError("rename " + from + " " + to, errno);
  return nullptr;
}

Error writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_EXCL makes an existing file an error, so nothing is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SyscallError("open " + path, errno);
  Error err = FdWriter(fd).Write(content);
  // A failing close is reported unless the write failed before it; then the write's error is the
  // one kept.
  if (::close(fd) != 0 && !err) err = SyscallError("close " + path, errno);
  return err;
}

// The staged directories in the repository directory, in name order.
Result<std::vector<std::string>> stagedDirectories(const std::string& repo_path) {
  Result<std::vector<std::string>> names = os::ReadDirNames(repo_path);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    if (name.starts_with(kStagePrefix)) out.push_back(filepath::Join(repo_path, name));
  }
  return out;
}

// Lets a test fail a named step. An error from the hook is handled as the step's own and, for
// hooks placed before a step, keeps the step from running. The names are matched as strings, so
// renaming one silently disarms tests that use it.
Error hookStep(const stepHook& hook, std::string_view step) { return hook ? hook(step) : Error(); }

// Whether a name under refs is a lock, which the replay skips.
bool isLockFile(std::string_view name) { return name.ends_with(".lock"); }

// Runs Git's dry-run migration in repo; the result directory.
Result<std::string> migrateWithDryRun(const Context& ctx, Repository& repo) {
  StringWriter out, err_out;
  // The dry run leaves the refs of the repository as they are and prints where it put the
  // converted store, so the path has to be taken from its output.
  Error err = repo.ExecAndWait(
      mvccContext(ctx),
      gitcmd::Command{.Name = "refs",
                      .Action = "migrate",
                      .Flags = {gitcmd::Flag{"--ref-format=" + git::ReferenceBackendMVCC.Name},
                                gitcmd::Flag{"--no-reflog"}, gitcmd::Flag{"--dry-run"}}},
      {gitcmd::WithStdout(out), gitcmd::WithStderr(err_out)});
  if (err) return std::unexpected(structerr::New("running refs migrate: %w", err).WithMetadata("stderr", err_out.str()));
  return parseDryRunOutput(out.str());
}

// Whoever receives this has to call cleanup, which belongs to the scratch repository. The staged
// directory at path lies in the real repository and is removed separately, by cleanupRepo or
// dropStage.
struct stagedStore {
  std::string path;
  // The status of the packed-refs file that the dry run converted.
  std::optional<struct stat> before;
  std::function<void()> cleanup;
};

// Converts the repository's packed references in a scratch repository
// that sees nothing else of it, and moves the result into the repository.
Result<stagedStore> stagePackedRefs(const Context& ctx, Repository& repo, const std::string& repo_path) {
  // The scratch configuration has to name the same object format, or the object IDs in packed-refs
  // would not fit it.
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("reading object hash: %w", hash.error()));
  Result<Repository::TempRepository> scratch = repo.NewTempRepository(ctx);
  if (!scratch) return std::unexpected(Errorf("creating stand-in: %w", scratch.error()));

  // Wrapped in a lambda so that its error returns meet at one place, which cleans up the scratch
  // repository. On success that duty passes to the caller with out.cleanup.
  auto stage = [&]() -> Result<stagedStore> {
    stagedStore out;
    const std::string source = filepath::Join(repo_path, "packed-refs");
    const std::string link = filepath::Join(scratch->path, "packed-refs");
    int rc;
    do {
      // A hard link pins the file that is converted: if Git replaces packed-refs by a new file,
      // the scratch repository still sees the old one. While the link exists its inode number
      // cannot be reused, which samePackedRefs depends on.
      rc = ::link(source.c_str(), link.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // Takes the status through the link, because the name in the repository may already lead to
      // a newer file.
      Result<std::optional<struct stat>> st = statPath(link);
      if (!st) return std::unexpected(Errorf("stat packed-refs: %w", st.error()));
      out.before = *st;
    } else if (errno != ENOENT) {
      return std::unexpected(Errorf("linking packed-refs: %w", SyscallError("link " + source + " " + link, errno)));
    }

    for (const char* dir : {"objects/info", "refs"}) {
      if (Error err = os::MkdirAll(filepath::Join(scratch->path, dir), 0700)) {
        return std::unexpected(Errorf("creating stand-in %q: %w", std::string(dir), err));
      }
    }
    // Lets the scratch repository find the objects that the packed references name, without
    // copying them.
    if (Error err = writeFile(filepath::Join(scratch->path, "objects/info/alternates"),
                              filepath::Join(repo_path, "objects") + "\n", 0400)) {
      return std::unexpected(Errorf("writing stand-in alternates: %w", err));
    }
    // This HEAD is a placeholder that makes the directory a valid repository; applyLooseRefs later
    // writes the real one into the staged store. Format version 1 is needed for Git to accept the
    // objectformat extension.
    const std::pair<const char*, std::string> files[] = {
        {"HEAD", "ref: refs/heads/main\n"},
        {"config", "[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectformat = " +
                       hash->Format + "\n"},
    };
    for (const auto& [name, content] : files) {
      if (Error err = writeFile(filepath::Join(scratch->path, name), content, 0400)) {
        return std::unexpected(Errorf("writing stand-in %q: %w", std::string(name), err));
      }
    }

    Result<std::string> result = migrateWithDryRun(ctx, *scratch->repo);
    if (!result) return std::unexpected(result.error());
    // Keeps the name that Git chose, so "<scratch>/ref_migration.X" becomes
    // "<repo>/ref_migration.X" and the next attempt can find it by its prefix if this one dies.
    out.path = filepath::Join(repo_path, filepath::Base(*result));
    if (Error err = renamePath(*result, out.path)) return std::unexpected(Errorf("moving staged store: %w", err));
    out.cleanup = scratch->cleanup;
    return out;
  }();
  if (!stage) scratch->cleanup();
  return stage;
}

// Writes one loose ref into the updater's store, over a packed value of the same name. This gives
// the view Git had before, where a loose ref wins over a packed one. If the file is gone, the
// error still satisfies os::IsNotExist, which the walk relies on.
Error applyLooseRef(updateref::Updater& updater, const git::ObjectHash& hash, const std::string& refname,
                    const std::string& path) {
  Result<std::string> content = os::ReadFile(path);
  if (!content) return Errorf("reading file: %w", content.error());
  Result<looseReference> ref = parseLooseReference(refname, *content, hash);
  if (!ref) return ref.error();
  if (ref->symbolic) return updater.UpdateSymbolicReference(git::ReferenceName(refname), git::ReferenceName(ref->value));
  return updater.Update(git::ReferenceName(refname), git::ObjectID(ref->value), git::ObjectID());
}

// Replays every loose reference below `refs` and HEAD; how many loose
// references (HEAD not counted) were replayed.
Result<int> applyLooseRefs(const Context& ctx, updateref::Updater& updater, Repository& repo,
                           const std::string& repo_path) {
  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) return std::unexpected(Errorf("reading object hash: %w", hash.error()));

  int count = 0;
  // Depth first, in lexical order.
  std::function<Error(const std::string&)> walk = [&](const std::string& dir) -> Error {
    Result<std::vector<std::string>> names = os::ReadDirNames(dir);
    // A directory that vanished since its parent was listed holds no refs any more.
    if (!names) return os::IsNotExist(names.error()) ? Error() : names.error();
    for (const std::string& name : *names) {
      const std::string path = filepath::Join(dir, name);
      struct stat st;
      // Uses lstat, so a symbolic link is not walked as a directory. An entry that has disappeared
      // since the listing is passed over.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return SyscallError("lstat " + path, errno);
      }
      // A file ending in ".lock" belongs to a writer and is not a ref; a directory with such a
      // name is still searched. This test comes before the one for dots, so a lock file whose name
      // starts with a dot is skipped instead of failing the walk.
      if (isLockFile(name)) {
        if (S_ISDIR(st.st_mode)) {
          if (Error err = walk(path)) return err;
        }
        continue;
      }
      // The name is the path relative to the repository: "/s/r.git/refs/heads/main" in "/s/r.git"
      // gives "refs/heads/main".
      Result<std::string> refname = filepath::Rel(repo_path, path);
      if (!refname) return Errorf("parsing refname: %w", refname.error());
      // Git allows no ref component that starts with a dot, so such an entry is something unknown.
      // The attempt stops instead of leaving it behind unnoticed.
      if (name.starts_with(".")) return NewError(Sprintf("unexpected entry %q in refs/", *refname));
      if (S_ISDIR(st.st_mode)) {
        if (Error err = walk(path)) return err;
        continue;
      }
      if (Error err = applyLooseRef(updater, *hash, *refname, path)) {
        // The file was deleted between the listing and the read. It is neither replayed nor
        // counted.
        if (os::IsNotExist(err)) continue;
        return err;
      }
      count++;
    }
    return nullptr;
  };
  if (Error err = walk(filepath::Join(repo_path, "refs"))) return std::unexpected(Errorf("walking refs folder: %w", err));
  // HEAD lies outside refs and needs its own call. Here a missing file is an error, since a
  // repository cannot do without HEAD.
  if (Error err = applyLooseRef(updater, *hash, "HEAD", filepath::Join(repo_path, "HEAD"))) {
    return std::unexpected(Errorf("applying HEAD: %w", err));
  }
  return count;
}

// Absent before and after is the same; absent on one side is a change. Device and inode reveal a
// file replaced by rename, size and modification time one written in place. The change time is
// left out, because making the hard link alters it.
bool samePackedRefs(const std::optional<struct stat>& before, const std::optional<struct stat>& after) {
  if (!before && !after) return true;
  if (!before || !after) return false;
  return before->st_dev == after->st_dev && before->st_ino == after->st_ino && before->st_size == after->st_size &&
         before->st_mtim.tv_sec == after->st_mtim.tv_sec && before->st_mtim.tv_nsec == after->st_mtim.tv_nsec;
}

// What a failed swap may have left: whether the configuration may name
// "mvcc" already, so that the staged directory must stay for the repair.
struct swapOutcome {
  // Stays false while the old backend is known to be in force, and dropStage may then delete the
  // staged directory.
  bool mayHaveSwitched = false;
};

// Removes the promoted store again after a failed switch of the
// configuration, unless the configuration names "mvcc" after all.
Error rollbackPromotedStore(const Context& ctx, const std::string& repo_path, const Error& swap_err,
                            const stepHook& hook, swapOutcome& outcome) {
  // A failed commit does not tell whether the new configuration reached its place, so the file on
  // disk is asked. An error injected at "after commit config", for example, arrives here with
  // "mvcc" already configured.
  Result<git::ReferenceBackend> backend = [&]() -> Result<git::ReferenceBackend> {
    if (Error err = hookStep(hook, "detect reference backend")) return std::unexpected(err);
    return git::DetectReferenceBackend(ctx, repo_path);
  }();
  if (!backend) {
    // Nobody knows whether the switch went through: the next attempt
    // either finds the old backend (and removes the promoted store) or
    // completes the swap.
    outcome.mayHaveSwitched = true;
    return Join(swap_err, Errorf("detecting reference backend: %w", backend.error()));
  }
  // The switch did happen, so removing the store now would destroy the live references. The error
  // is marked as post-swap instead.
  if (*backend == git::ReferenceBackendMVCC) {
    outcome.mayHaveSwitched = true;
    return postSwap(swap_err);
  }
  // The old backend is still configured and nothing reads the promoted store. If its removal
  // fails, the next migrate deletes the "mvcc" directory before it starts.
  Error err = hookStep(hook, "remove promoted store");
  if (!err) err = os::RemoveAll(filepath::Join(repo_path, "mvcc"));
  if (err) return Join(swap_err, Errorf("removing promoted %q folder: %w", std::string("mvcc"), err));
  return swap_err;
}

// Promotes the staged store and switches the configuration to "mvcc".
Error swapBackend(const Context& ctx, Repository& repo, const std::string& repo_path, const std::string& stage_path,
                  const stepHook& hook, swapOutcome& outcome) {
  // The store is promoted before the configuration changes, so the configuration does not name a
  // backend whose store is missing. A crash between the two leaves the old backend working and an
  // "mvcc" directory that the next attempt removes.
  Error err = hookStep(hook, "promote store");
  if (!err) err = renamePath(filepath::Join(stage_path, "mvcc"), filepath::Join(repo_path, "mvcc"));
  if (err) return Errorf("moving the %q folder: %w", std::string("mvcc"), err);

  err = [&]() -> Error {
    if (Error e = hookStep(hook, "create config writer")) return Errorf("creating config writer: %w", e);
    // The settings go into a seeded copy of the configuration, which takes effect as a whole with
    // Commit.
    Result<std::unique_ptr<safe::LockingFileWriter>> writer =
        safe::NewLockingFileWriter(filepath::Join(repo_path, "config"), {.Mode = 0644, .SeedFromTarget = true});
    if (!writer) return Errorf("creating config writer: %w", writer.error());
    // The version has to be 1 for Git to honour extensions. --replace-all leaves one value for a
    // key even where the file had several.
    const std::pair<std::string, std::string> settings[] = {
        {"core.repositoryformatversion", "1"},
        {"extensions.refstorage", git::ReferenceBackendMVCC.Name},
    };
    // A lambda again, so that the writer is closed whether a step fails or the commit succeeds. An
    // error of that Close is ignored, as the result is decided by then.
    Error result = [&]() -> Error {
      for (const auto& [key, value] : settings) {
        StringWriter err_out;
        Error e = hookStep(hook, "write config " + key);
        if (!e) {
          e = repo.ExecAndWait(mvccContext(ctx),
                               gitcmd::Command{.Name = "config",
                                               .Flags = {gitcmd::Flag{"--replace-all"},
                                                         gitcmd::ValueFlag{"--file", (*writer)->Path()}},
                                               .Args = {key, value}},
                               {gitcmd::WithStderr(err_out)});
        }
        if (e) return structerr::New("writing %q config: %w", key, e).WithMetadata("stderr", err_out.str());
      }
      Error e = hookStep(hook, "lock config");
      if (!e) e = (*writer)->Lock();
      if (e) return Errorf("locking config file: %w", e);
      e = hookStep(hook, "commit config");
      if (!e) e = (*writer)->Commit(ctx);
      if (!e) e = hookStep(hook, "after commit config");
      if (e) return Errorf("committing config file: %w", e);
      return nullptr;
    }();
    (void)(*writer)->Close();
    return result;
  }();
  // Covers failures before and after the commit alike; the rollback finds out which it was.
  if (err) return rollbackPromotedStore(ctx, repo_path, err, hook, outcome);
  return nullptr;
}

// Moves the staged HEAD and refs into place, the old refs aside.
Error swapRefs(const std::string& repo_path, const std::string& stage_path, const stepHook& hook) {
  // The configuration already names "mvcc" when this runs, so callers mark its errors as
  // post-swap. HEAD goes first and is replaced in one rename; refs needs two, because the existing
  // directory has to make room.
  const std::string refs = filepath::Join(repo_path, "refs"), old_refs = filepath::Join(repo_path, kOldRefs);
  Error err = hookStep(hook, "replace HEAD");
  if (!err) err = renamePath(filepath::Join(stage_path, "HEAD"), filepath::Join(repo_path, "HEAD"));
  if (err) return Errorf("replace HEAD: %w", err);
  err = hookStep(hook, "move old refs aside");
  if (!err) err = renamePath(refs, old_refs);
  if (err) return Errorf("moving old refs aside: %w", err);
  err = hookStep(hook, "move staged refs");
  if (!err) err = renamePath(filepath::Join(stage_path, "refs"), refs);
  // Without a refs directory Git would not recognise the repository, so the old one is put back.
  // If that fails as well, both errors are joined, and the missing directory leads the next
  // attempt to completeSwap.
  if (err) {
    Error restore = hookStep(hook, "restore old refs");
    if (!restore) restore = renamePath(old_refs, refs);
    if (restore) err = Join(err, Errorf("restoring old refs: %w", restore));
    return Errorf("move dry-run refs folder: %w", err);
  }
  return nullptr;
}

// Runs after writes are allowed again, because the "mvcc" store is in use and nothing here is read
// any more. The staged directory goes last: as long as something else is left, it makes
// swapInterrupted return true, and the next attempt carries on.
Error cleanupRepo(const std::string& repo_path, const std::string& stage_path, const std::string& old_store,
                  const stepHook& hook) {
  Error err = hookStep(hook, "remove old store");
  if (!err) err = os::RemoveAll(filepath::Join(repo_path, old_store));
  if (err) return Errorf("removing %q: %w", old_store, err);
  err = hookStep(hook, "remove old refs");
  if (!err) err = os::RemoveAll(filepath::Join(repo_path, kOldRefs));
  if (err) return Errorf("removing old refs: %w", err);
  err = hookStep(hook, "remove migration folder");
  if (!err) err = os::RemoveAll(stage_path);
  if (err) return Errorf("removing migration folder: %w", err);
  return nullptr;
}

// Runs section between block and unblock: unblock's failure is joined
// before the section's own; writeBlocked is the time between the two.
Error blocked(const std::function<Error()>& block, const std::function<Error()>& unblock, Duration& write_blocked,
              const std::function<Error()>& section) {
  // When block fails, neither the section nor unblock runs, and write_blocked keeps its value.
  if (Error err = block()) return Errorf("failed to block: %w", err);
  const auto start = std::chrono::steady_clock::now();
  // Even a crash of the section must not leave the repository blocked.
  struct unblockGuard {
    // Acts when the section throws. `done` is set before the regular call of unblock, so unblock
    // is not called a second time if it throws itself.
    const std::function<Error()>& unblock;
    bool done = false;
    ~unblockGuard() {
      if (!done) (void)unblock();
    }
  } guard{unblock};
  Error err = section();
  guard.done = true;
  if (Error unblock_err = unblock()) err = Join(Errorf("failed to unblock: %w", unblock_err), err);
  // Taken after unblock has returned, so the time it needs counts as blocked too.
  write_blocked = Duration(std::chrono::steady_clock::now() - start);
  return err;
}

// Removes the staged directory on the way out of a failed attempt, unless
// the configuration may have switched already: then the next attempt needs
// it to complete the swap.
Error dropStage(Error err, const std::string& stage_path, const swapOutcome& outcome) {
  // A modified packed-refs, for example, drops the staged directory, since the next attempt makes
  // a new one. After a switch, or a possible one, it may hold the sole copy of the new HEAD and
  // refs and has to stay.
  if (!err || outcome.mayHaveSwitched || Is(err, errPostSwapCleanup)) return err;
  if (Error remove_err = os::RemoveAll(stage_path)) return Join(err, remove_err);
  return err;
}

// Converts packed refs without blocking writers, then blocks them to replay the loose refs, verify
// that packed-refs is unchanged and swap. The time blocked thus depends on the number of loose
// refs and not on the size of packed-refs. Statistics gathered before a failure are returned with
// the error.
std::pair<migrationStats, Error> migrateFilesBackend(const Context& ctx, Repository& repo,
                                                     const std::string& repo_path,
                                                     const std::function<Error()>& block,
                                                     const std::function<Error()>& unblock, const stepHook& hook) {
  migrationStats stats;
  Result<stagedStore> stage = stagePackedRefs(ctx, repo, repo_path);
  if (!stage) return {stats, Errorf("creating dry-run mvcc store: %w", stage.error())};
  // Holds the scratch repository, and with it the hard link to packed-refs, until the function
  // returns. Cleaning up earlier would allow the inode number to be reused before the comparison.
  struct cleanupGuard {
    std::function<void()> fn;
    ~cleanupGuard() {
      if (fn) fn();
    }
  } scratch{stage->cleanup};
  if (stage->before) stats.packedRefsSize = stage->before->st_size;

  swapOutcome outcome;
  Error err = [&]() -> Error {
    // The updater writes into the staged store while the live refs stay untouched. With no-deref,
    // HEAD and other symbolic refs are themselves rewritten, not the branches they point to.
    Result<std::unique_ptr<updateref::Updater>> updater =
        updateref::New(mvccContext(ctx), repo,
                       {updateref::WithNoDeref(), updateref::WithDisabledTransactions(),
                        updateref::WithRefURI(git::ReferenceBackendMVCC, stage->path)});
    if (!updater) return Errorf("creating updateref: %w", updater.error());
    bool closed = false;
    Error result = [&]() -> Error {
      // Started before the block, so that launching the process does not lengthen the time in
      // which writes are refused.
      if (Error e = (*updater)->Start()) return Errorf("start update-ref: %w", e);
      return blocked(block, unblock, stats.writeBlocked, [&]() -> Error {
        Error e = hookStep(hook, "apply loose refs");
        if (e) return Errorf("applying loose-refs: %w", e);
        Result<int> count = applyLooseRefs(ctx, **updater, repo, repo_path);
        if (!count) return Errorf("applying loose-refs: %w", count.error());
        stats.numLooseRefs = *count;
        e = hookStep(hook, "commit update-ref");
        if (!e) e = (*updater)->Commit();
        if (!e) e = hookStep(hook, "after commit update-ref");
        if (e) return Errorf("commit update-ref: %w", e);
        // The updater has to be finished with the staged store before swapBackend moves that
        // store's directory away.
        e = hookStep(hook, "close update-ref");
        if (!e) e = (*updater)->Close();
        // Set even when Close failed, so that the updater is not closed again below.
        closed = true;
        if (e) return Errorf("close update-ref: %w", e);

        if (Error e = hookStep(hook, "stat packed-refs")) return Errorf("stat packed-refs: %w", e);
        // Compared after the replay, not before: if loose refs were packed and deleted during the
        // walk, the walk missed them, but packed-refs has then been replaced and the attempt is
        // given up here.
        Result<std::optional<struct stat>> after = statPath(filepath::Join(repo_path, "packed-refs"));
        if (!after) return Errorf("stat packed-refs: %w", after.error());
        if (!samePackedRefs(stage->before, *after)) return errPackedRefsModified;

        if (Error swap = swapBackend(ctx, repo, repo_path, stage->path, hook, outcome)) {
          return Errorf("swapping backend: %w", swap);
        }
        // From here on the repository is on "mvcc"; the marker keeps the staged directory for the
        // repair.
        if (Error swap = swapRefs(repo_path, stage->path, hook)) return postSwap(swap);
        return nullptr;
      });
    }();
    // Reached with the updater open when the attempt ended early. A close error is kept just when
    // there is no earlier one to report.
    if (!closed) {
      if (Error close_err = (*updater)->Close(); close_err && !result) {
        result = Errorf("close update-ref: %w", close_err);
      }
    }
    if (result) return result;
    if (Error cleanup = cleanupRepo(repo_path, stage->path, "packed-refs", hook)) return postSwap(cleanup);
    return nullptr;
  }();
  return {stats, dropStage(err, stage->path, outcome)};
}

// Needs neither a scratch repository nor a replay, because a reftable stack holds the references
// in one place. The dry run converts it directly, and an unchanged tables.list under the block
// proves the result current. The sizes and counts for loose and packed refs keep their defaults.
std::pair<migrationStats, Error> migrateReftable(const Context& ctx, Repository& repo, const std::string& repo_path,
                                                 const std::function<Error()>& block,
                                                 const std::function<Error()>& unblock, const stepHook& hook) {
  migrationStats stats;
  const std::string tables_list = filepath::Join(repo_path, "reftable", "tables.list");
  // Read before the dry run starts; read afterwards, a write made during the conversion would go
  // unnoticed.
  Result<std::string> before = os::ReadFile(tables_list);
  if (!before) return {stats, Errorf("reading tables.list: %w", before.error())};
  Result<std::string> stage_path = migrateWithDryRun(ctx, repo);
  if (!stage_path) return {stats, Errorf("creating dry-run mvcc store: %w", stage_path.error())};

  swapOutcome outcome;
  Error err = blocked(block, unblock, stats.writeBlocked, [&]() -> Error {
    if (Error e = hookStep(hook, "read tables.list")) return Errorf("reading tables.list: %w", e);
    Result<std::string> after = os::ReadFile(tables_list);
    if (!after) return Errorf("reading tables.list: %w", after.error());
    // Each ref transaction adds a table and compaction replaces some, and both change the names in
    // this list. Comparing its text is therefore enough.
    if (*after != *before) return errReftableModified;
    if (Error swap = swapBackend(ctx, repo, repo_path, *stage_path, hook, outcome)) {
      return Errorf("swapping backend: %w", swap);
    }
    if (Error swap = swapRefs(repo_path, *stage_path, hook)) return postSwap(swap);
    return nullptr;
  });
  if (!err) {
    if (Error cleanup = cleanupRepo(repo_path, *stage_path, "reftable", hook)) err = postSwap(cleanup);
  }
  return {stats, dropStage(err, *stage_path, outcome)};
}

// Finishes a switch to "mvcc" that an earlier attempt left half done: the
// staged HEAD and refs go into place (or, without them, the old refs come
// back, or an empty refs directory is made), then what the old backend
// left is removed.
Error completeSwap(const std::string& repo_path) {
  const std::string refs = filepath::Join(repo_path, "refs"), old_refs = filepath::Join(repo_path, kOldRefs);
  // Remembers whether refs exists before anything is renamed: if it does, it is the directory to
  // move aside.
  Result<std::optional<struct stat>> refs_st = statPath(refs);
  if (!refs_st) return Errorf("stat refs: %w", refs_st.error());
  Result<std::vector<std::string>> staged = stagedDirectories(repo_path);
  if (!staged) return Errorf("globbing for leftover migration directories: %w", staged.error());

  std::string source;
  for (const std::string& dir : *staged) {
    // A staged directory whose HEAD and refs have both been moved has nothing more to give. The
    // first in name order that still has one of them is used.
    if (exists(filepath::Join(dir, "refs")) || exists(filepath::Join(dir, "HEAD"))) {
      source = dir;
      break;
    }
  }
  if (!source.empty()) {
    // swapRefs moves HEAD before refs, so a staged directory may have refs left but no HEAD. Each
    // is therefore tested separately.
    if (const std::string head = filepath::Join(source, "HEAD"); exists(head)) {
      if (Error err = renamePath(head, filepath::Join(repo_path, "HEAD"))) {
        return Errorf("completing interrupted HEAD swap: %w", err);
      }
    }
    if (const std::string staged_refs = filepath::Join(source, "refs"); exists(staged_refs)) {
      // An existing refs is still the old one, as the new one is waiting in the staged directory.
      // What lies at refs.mvcc-old has to go first, because a rename cannot replace a filled
      // directory. If refs is missing, the earlier attempt stopped between its two renames.
      if (*refs_st) {
        if (Error err = os::RemoveAll(old_refs)) return Errorf("removing pre-migration refs: %w", err);
        if (Error err = renamePath(refs, old_refs)) return Errorf("moving old refs aside: %w", err);
      }
      if (Error err = renamePath(staged_refs, refs)) return Errorf("completing interrupted refs swap: %w", err);
    }
  } else if (!*refs_st) {
    // Neither refs nor a staged replacement exists. The old directory comes back if there is one;
    // otherwise an empty one keeps the repository recognisable to Git.
    Result<std::optional<struct stat>> old_st = statPath(old_refs);
    if (!old_st) return Errorf("stat %q: %w", std::string(kOldRefs), old_st.error());
    if (*old_st) {
      if (Error err = renamePath(old_refs, refs)) return Errorf("restoring pre-migration refs: %w", err);
    } else if (::mkdir(refs.c_str(), 0700) != 0) {
      return Errorf("creating empty refs: %w", SyscallError("mkdir " + refs, errno));
    }
  }

  // The configuration no longer tells which backend was used before, so the stores of both are
  // removed.
  for (const char* old_store : {"packed-refs", "reftable"}) {
    if (Error err = os::RemoveAll(filepath::Join(repo_path, old_store))) {
      return Errorf("removing %q: %w", std::string(old_store), err);
    }
  }
  if (Error err = os::RemoveAll(old_refs)) return Errorf("removing pre-migration refs: %w", err);
  // Staged directories go last, so a repair that is interrupted is recognised and repeated by the
  // next attempt.
  for (const std::string& dir : *staged) {
    if (Error err = os::RemoveAll(dir)) return Errorf("removing leftover migration directory: %w", err);
  }
  return nullptr;
}

// Completes an interrupted switch to "mvcc", with writes excluded; nothing
// when there is none (or the configuration cannot be read: the attempt
// fails on it next).
Error repairInterruptedSwap(const Context& ctx, const std::string& repo_path, const std::function<Error()>& block,
                            const std::function<Error()>& unblock) {
  // Writers are blocked just when there is something to repair, so an ordinary attempt does not
  // block them twice.
  if (!swapInterrupted(ctx, repo_path)) return nullptr;
  Duration unused;
  return blocked(block, unblock, unused, [&] { return completeSwap(repo_path); });
}

}  // namespace

// Holds when the configuration names "mvcc" but refs is missing, refs.mvcc-old is there or a
// staged directory remains. Leftovers under another backend do not count, since migrate deletes
// those itself. A directory that cannot be listed counts as interrupted, so that the repair runs
// into the error and reports it.
bool swapInterrupted(const Context& ctx, const std::string& path) {
  Result<git::ReferenceBackend> backend = git::DetectReferenceBackend(ctx, path);
  if (!backend || *backend != git::ReferenceBackendMVCC) return false;
  if (!exists(filepath::Join(path, "refs")) || exists(filepath::Join(path, kOldRefs))) return true;
  Result<std::vector<std::string>> staged = stagedDirectories(path);
  return !staged || !staged->empty();
}

std::pair<migrationStats, Error> migrate(const Context& ctx, const log::Logger& logger, Repository& repo,
                                         const std::function<Error()>& block, const std::function<Error()>& unblock,
                                         const stepHook& hook) {
  // The path is taken without verification, because a half-finished swap may have left the
  // repository incomplete.
  Result<std::string> path = repo.PathWithoutVerification(ctx);
  if (!path) return {{}, Errorf("getting repo path: %w", path.error())};
  // Has to come before the backend check: after a repair the configuration names "mvcc", and the
  // call ends with errAlreadyMigrated although it did useful work.
  if (Error err = repairInterruptedSwap(ctx, *path, block, unblock)) {
    return {{}, Errorf("repairing interrupted swap: %w", err)};
  }

  Result<git::ReferenceBackend> backend = repo.ReferenceBackend(ctx);
  if (!backend) return {{}, Errorf("reference backend: %w", backend.error())};
  if (*backend == git::ReferenceBackendMVCC) return {{}, errAlreadyMigrated};
  if (storages::IsPoolRepository(repo)) return {{}, errPooledRepository};

  Result<std::string> alternates = repo.InfoAlternatesPath(ctx);
  if (!alternates) return {{}, Errorf("getting alternates path: %w", alternates.error())};
  Result<std::optional<struct stat>> alternates_st = statPath(*alternates);
  if (!alternates_st) return {{}, Errorf("stat alternates: %w", alternates_st.error())};
  // The existence of the file is enough, even if it is empty. The check before this one catches
  // the pool itself, this one the repositories that borrow objects.
  if (*alternates_st) return {{}, errPooledRepository};

  // Any repair is done by now, so the repository has to pass verification from here on.
  path = repo.Path(ctx);
  if (!path) return {{}, Errorf("getting repo path: %w", path.error())};

  const std::string mvcc_dir = filepath::Join(*path, "mvcc");
  Result<std::optional<struct stat>> mvcc_st = statPath(mvcc_dir);
  if (!mvcc_st) return {{}, Errorf("stat %q folder: %w", std::string("mvcc"), mvcc_st.error())};
  // The configuration does not name "mvcc" at this point, so this directory comes from an attempt
  // that stopped before the switch and holds no live references. Left in place, it would make the
  // rename in swapBackend fail.
  if (*mvcc_st) {
    logger.WithFields({{"storage_name", Value(repo.GetStorageName())}, {"relative_path", Value(repo.GetRelativePath())}})
        .WarnContext(ctx, "removing leftover mvcc directory from a previous migration attempt");
    if (Error err = os::RemoveAll(mvcc_dir)) {
      return {{}, Errorf("removing leftover %q folder: %w", std::string("mvcc"), err)};
    }
  }
  // A staged directory of an attempt that stopped before the switch.
  Result<std::vector<std::string>> staged = stagedDirectories(*path);
  if (!staged) return {{}, Errorf("globbing for leftover migration directories: %w", staged.error())};
  for (const std::string& dir : *staged) {
    if (Error err = os::RemoveAll(dir)) return {{}, Errorf("removing leftover migration directory: %w", err)};
  }

  if (*backend == git::ReferenceBackendReftables) {
    return migrateReftable(ctx, repo, *path, block, unblock, hook);
  }
  return migrateFilesBackend(ctx, repo, *path, block, unblock, hook);
}

Result<looseReference> parseLooseReference(std::string_view refname, std::string_view content,
                                           const git::ObjectHash& hash) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Surrounding whitespace is dropped, so "ref: refs/heads/main\n" gives a symbolic reference to
  // "refs/heads/main".
  const size_t first = content.find_first_not_of(kSpace);
  content = first == std::string_view::npos ? std::string_view() : content.substr(first);
  // For empty content the search returns npos, and npos + 1 wraps to 0, so the result stays empty.
  content = content.substr(0, content.find_last_not_of(kSpace) + 1);
  // The space after the colon is required; "ref:refs/heads/main" goes on to the hex check as an
  // object ID.
  if (content.starts_with("ref: ")) return looseReference{true, std::string(content.substr(5))};
  if (Error err = hash.ValidateHex(content)) {
    return std::unexpected(Errorf("invalid loose reference %q: %w", std::string(refname), err));
  }
  return looseReference{false, std::string(content)};
}

Result<std::string> parseDryRunOutput(std::string_view output) {
  std::string dir;
  // A partial match allows other output around the sentence. From "... can be found at
  // '/r/ref_migration.X'" it takes "/r/ref_migration.X".
  if (!RE2::PartialMatch(output, nameRegex(), &dir)) return std::unexpected(NewError("couldn't find migration directory"));
  return dir;
}

}  // namespace ostrel::migration
