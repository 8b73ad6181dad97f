/*
 * Backs up a repository into a sink and restores it from there. A backup stores the reference list
 * first, then a bundle if that list has entries, then the custom hooks; the locator commits the
 * description of the backup last, after the data it points to. A restore asks the locator for a
 * backup and tries to reset references in place, and falls back to replaying the bundles of the
 * steps in order when that fails. The factory functions at the end decide whether repositories are
 * reached over a connection or locally, and both kinds run through the same create and restore
 * code.
 */
#include "internal/backup/manager.h"

#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvik/monitoring/registry.h"
#include "internal/backup/lazy_writer.h"
#include "internal/backup/local_repository.h"
#include "internal/backup/remote_repository.h"
#include "internal/base/bufio.h"
#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/syncpipe.h"
#include "internal/git/gitcmd/execution_environment.h"
#include "internal/git/gitcmd/show_ref.h"
#include "internal/git/localrepo/bundle.h"
#include "internal/git/localrepo/repo.h"
#include "internal/grpc/status/codes.h"
#include "internal/ostrel/repoutil/create.h"
#include "internal/structerr/structerr.h"

namespace ostrel::backup {
namespace {

// latency is a family, because each phase adds its own labelled histogram to it. bundleBytes has
// no labels, so the single histogram is held directly.
struct backupMetrics {
  ::prometheus::Family<::prometheus::Histogram>& latency;
  ::prometheus::Histogram& bundleBytes;
};

::prometheus::Histogram::BucketBoundaries bundleBuckets() {
  // 20 exponential buckets from 1 byte to 10 GiB.
  ::prometheus::Histogram::BucketBoundaries bounds;
  // Twenty bounds have nineteen steps between them, hence the root of 19. The factor is about
  // 3.37, so the bounds run 1, 3.37, 11.4 and so on, and the last is 1 times factor to the 19th,
  // which is 10 GiB up to rounding.
  const double factor = std::pow(10737418240.0, 1.0 / 19);
  double bound = 1;
  for (int i = 0; i < 20; ++i, bound *= factor) bounds.push_back(bound);
  return bounds;
}

// Registers both metrics on the first call and returns the same object afterwards. The
// initialisation of a function-local static runs once even when several threads arrive together,
// so the names are not registered twice from here.
backupMetrics& metrics() {
  static auto* m = [] {
    ::prometheus::Registry& registry = *monitoring::DefaultRegistry();
    // Allocated and not deleted, so the references stay usable by timers that end while the
    // process is shutting down.
    return new backupMetrics{
        ::prometheus::BuildHistogram()
            .Name("ostrel_backup_latency_seconds")
            .Help("Latency of a repository backup by phase")
            .Register(registry),
        ::prometheus::BuildHistogram()
            .Name("ostrel_backup_bundle_bytes")
            .Help("Size of a Git bundle uploaded in a backup")
            .Register(registry)
            .Add({}, bundleBuckets()),
    };
  }();
  return *m;
}

// Observes the time until its end in the latency of phase.
class phaseTimer {
 public:
  // Adding a label set that the family already has returns the existing histogram, so creating a
  // timer per call does not create a new series per call. The start time is taken last, after the
  // lookup, which is therefore not measured.
  explicit phaseTimer(const char* phase)
      : histogram_(metrics().latency.Add({{"phase", phase}},
                                         ::prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                                   0.5, 1, 2.5, 5, 10})),
        start_(std::chrono::steady_clock::now()) {}
  // Observing in the destructor means that early error returns are timed as well, so the latency
  // covers failed phases along with completed ones.
  ~phaseTimer() {
    histogram_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  ::prometheus::Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// Counts as absent only when both fields are empty; a message with just a storage name or just a
// path is taken as given.
bool absent(const ::ostrel::Repository& repo) { return repo.storage_name().empty() && repo.relative_path().empty(); }

// The branch a head reference names: the rest after "refs/heads/", when
// there is any.
std::string defaultBranchOf(const std::string& head) {
  constexpr std::string_view prefix = "refs/heads/";
  // The strict size comparison makes a bare "refs/heads/" yield the empty string through the last
  // return. "refs/heads/main" yields "main" and "refs/tags/v1" yields "", which callers read as no
  // branch.
  if (head.size() > prefix.size() && head.starts_with(prefix)) return head.substr(prefix.size());
  return "";
}

// The fields are const and set once in the constructor. What belongs to a single backup or restore
// lives in locals and is passed down as arguments, so one call leaves nothing behind in the object
// for the next.
class manager final : public Manager {
 public:
  manager(std::shared_ptr<Sink> sink, log::Logger logger, std::shared_ptr<Locator> locator,
          RepositoryFactory repositoryFactory, ReferenceBackendFunc newReferenceBackend)
      : sink_(std::move(sink)),
        locator_(std::move(locator)),
        logger_(std::move(logger)),
        repositoryFactory_(std::move(repositoryFactory)),
        newRepositoryReferenceBackend_(std::move(newReferenceBackend)) {
    // Makes the metrics exist from construction on, instead of from the first timed phase.
    RegisterMetrics();
  }

  Error Create(const Context& ctx, const CreateRequest& request) override;
  Error Restore(const Context& ctx, const RestoreRequest& request) override;

 private:
  // Creating (the "manager: " prefix is the caller's).
  Result<int64_t> streamRefs(const Context& ctx, Repository& repo, const std::string& path);
  Error writeBundle(const Context& ctx, Repository& repo, const Step& step);
  Error writeCustomHooks(const Context& ctx, Repository& repo, const std::string& path);
  // The pattern lines of an incremental bundle into w: "--all", then every
  // object of the previous step's list negated.
  Error writePatterns(const Context& ctx, const std::string& previousRefPath, Writer& w);

  // Restoring.
  Error restoreFromRefs(const Context& ctx, Repository& repo, const Backup& backup);
  Error restoreFromBundle(const Context& ctx, Repository& repo, const Backup& backup,
                          const git::ReferenceBackend& backend);
  Error restoreRefsOptimistically(const Context& ctx, Repository& repo, const Backup& backup);
  Error verifyRefs(const Context& ctx, Repository& repo, const Backup& backup);
  Result<std::vector<git::Reference>> readRefs(const Context& ctx, const std::string& path);
  // Fetches the bundle at path; false when the sink has no such object.
  Result<bool> restoreBundle(const Context& ctx, Repository& repo, const std::string& path, bool updateHead);
  Error restoreCustomHooks(const Context& ctx, Repository& repo, const std::string& path);
  // Creates the repository when it does not exist; whether the backup's
  // head reference names a branch.
  Result<bool> createEmptyRepoIfNeeded(const Context& ctx, Repository& repo, const Backup& backup,
                                       const git::ReferenceBackend& backend);
  Error createRepo(const Context& ctx, Repository& repo, const Backup& backup, const git::ReferenceBackend& backend);
  Error recreateRepo(const Context& ctx, Repository& repo, const Backup& backup,
                     const git::ReferenceBackend& backend);
  Error removeRepository(const Context& ctx, Repository& repo, const Error& cause);
  // Whether the sink holds any manifest under the prefix.
  Result<bool> anyManifest(const Context& ctx, const std::string& prefix);

  const std::shared_ptr<Sink> sink_;
  const std::shared_ptr<Locator> locator_;
  const log::Logger logger_;
  const RepositoryFactory repositoryFactory_;
  // May be null, as it is for managers from NewManager. Restore tests it before calling, and then
  // goes on without a preferred backend unless the request names one.
  const ReferenceBackendFunc newRepositoryReferenceBackend_;
};

Error manager::Create(const Context& ctx, const CreateRequest& original) {
  CreateRequest request = original;
  // The vanity repository is what the locator files the backup under, while request.Repository is
  // the one opened and read. Without a separate one the two are the same.
  if (absent(request.VanityRepository)) request.VanityRepository = request.Repository;

  Result<std::unique_ptr<Repository>> opened = repositoryFactory_(ctx, request.Repository, request.Server);
  if (!opened) return Errorf("manager: %w", opened.error());
  Repository& repo = **opened;

  Options opts;
  if (!request.PathPrefix.empty()) opts.push_back(WithPathPrefix(request.PathPrefix));
  if (request.Incremental && !request.LatestBackupID.empty()) opts.push_back(WithLatestBackupID(request.LatestBackupID));

  Result<Backup> begun = request.Incremental
                             ? locator_->BeginIncremental(ctx, request.VanityRepository, request.BackupID, opts)
                             : locator_->BeginFull(ctx, request.VanityRepository, request.BackupID, opts);
  if (!begun) return Errorf("manager: %w", begun.error());
  Backup& backup = *begun;
  // A reference into backup.Steps, so the vector must not grow or be replaced while step is in
  // use. It also relies on the locator returning at least one step; the last is the one being
  // written now.
  const Step& step = backup.Steps.back();

  Result<git::ObjectHash> hash = repo.ObjectHash(ctx);
  if (!hash) {
    // A repository that is not found is still a valid thing to back up. It is committed with both
    // flags set and without any refs, bundle or hooks written, so a restore can tell it from a
    // repository that has no references.
    if (structerr::GRPCCode(hash.error()) == codes::NotFound) {
      backup.Empty = true;
      backup.NonExistent = true;
      return locator_->Commit(ctx, backup, opts);
    }
    return Errorf("manager: %w", hash.error());
  }
  // The format is recorded because createRepo needs it to create the repository anew with the same
  // kind of object hash.
  backup.ObjectFormat = hash->Format;

  Result<git::ReferenceName> head = repo.HeadReference(ctx);
  if (!head) return Errorf("manager: %w", head.error());
  backup.HeadReference = head->String();

  Result<int64_t> refs = streamRefs(ctx, repo, step.RefPath);
  if (!refs) return Errorf("manager: %w", refs.error());
  // Without references there is nothing to bundle. The backup is marked Empty instead, and Restore
  // then recreates the repository without looking for a bundle.
  if (*refs > 0) {
    if (Error err = writeBundle(ctx, repo, step)) return Errorf("manager: %w", err);
  }
  backup.Empty = *refs == 0;
  backup.NonExistent = false;

  if (Error err = writeCustomHooks(ctx, repo, step.CustomHooksPath)) return Errorf("manager: %w", err);
  // Commit comes after every write has succeeded. An earlier error returns before it, so a failed
  // attempt is not recorded through the locator as a finished backup.
  if (Error err = locator_->Commit(ctx, backup, opts)) return Errorf("manager: %w", err);
  return Error();
}

// Writes one "target name" line per reference and returns how many were written. readRefs and
// writePatterns parse this same format with ShowRefDecoder, so a change here has to be matched
// there.
Result<int64_t> manager::streamRefs(const Context& ctx, Repository& repo, const std::string& path) {
  phaseTimer timer("refs");
  Result<std::unique_ptr<bucket::ObjectWriter>> w = sink_->GetWriter(ctx, path);
  if (!w) return std::unexpected(Errorf("stream refs: get writer: %w", w.error()));
  bucket::ObjectWriter& object = **w;

  int64_t count = 0;
  // Errors are collected here instead of returned at once, because the object writer, and the
  // iterator if there is one, must still be ended. The first failure skips the later steps, and
  // close or abort errors are joined to it.
  Error err;
  Result<std::unique_ptr<RefIterator>> it = repo.ListRefs(ctx);
  if (!it) {
    err = Errorf("stream refs: %w", it.error());
  } else {
    BufferedWriter out(object);
    while ((*it)->Next()) {
      const git::Reference& ref = (*it)->Ref();
      if (Error werr = out.Write(Sprintf("%s %s\n", ref.Target, ref.Name.String()))) {
        err = Errorf("stream refs: write ref: %w", werr);
        break;
      }
      ++count;
    }
    if (!err) {
      // Next returns false both at the end and on failure, so Err has to be asked which it was.
      // ErrEOF is the ordinary end; without this check a listing cut short would be stored as if
      // complete.
      if (Error iterErr = (*it)->Err(); iterErr && !Is(iterErr, ErrEOF)) {
        err = Errorf("stream refs: ref iterator: %w", iterErr);
      }
    }
    if (!err) {
      // The last lines may still sit in the buffer, so the flush must succeed before the object is
      // closed.
      if (Error werr = out.Flush()) err = Errorf("stream refs: write ref: %w", werr);
    }
    if (Error closeErr = (*it)->Close()) err = Join(err, Errorf("stream refs: close iterator: %w", closeErr));
  }

  // A listing that did not complete is not stored: it could take the place
  // of a complete one of the same backup ID that a manifest lists.
  if (err) {
    if (Error abortErr = object.Abort()) err = Join(err, Errorf("stream refs: abort writer: %w", abortErr));
    return std::unexpected(err);
  }
  // Close errors count as failure: the listing is reported as stored only once the writer has
  // closed without one.
  if (Error closeErr = object.Close()) return std::unexpected(Errorf("stream refs: close writer: %w", closeErr));
  return count;
}

// Negating the previous targets keeps objects reachable from them out of the new bundle. A
// previous line "abc refs/heads/main" becomes "^abc", so with "--all" the bundle holds just what
// was added since. For this reason an incremental bundle can only be applied on top of the steps
// before it.
Error manager::writePatterns(const Context& ctx, const std::string& previousRefPath, Writer& w) {
  BufferedWriter out(w);
  if (Error err = out.Write("--all\n")) return err;
  Result<std::unique_ptr<ReadCloser>> r = sink_->GetReader(ctx, previousRefPath);
  if (!r) return r.error();
  gitcmd::ShowRefDecoder decoder(**r);
  Error err;
  for (;;) {
    git::Reference ref;
    if (Error decodeErr = decoder.Decode(ref)) {
      if (!Is(decodeErr, ErrEOF)) err = decodeErr;
      break;
    }
    if (Error werr = out.Write(Sprintf("^%s\n", ref.Target))) {
      err = werr;
      break;
    }
  }
  // Flushed only after a clean read to the end; otherwise the error is returned and the caller
  // passes it into the pipe.
  if (!err) err = out.Flush();
  (void)(*r)->Close();
  return err;
}

// Streams a bundle from the repository into the sink, for a full step without patterns and for an
// incremental one with patterns produced on a second thread. An empty bundle is a success that
// leaves no object; restoreBundle later reports it as absent.
Error manager::writeBundle(const Context& ctx, Repository& repo, const Step& step) {
  phaseTimer timer("bundle");

  // The patterns of an incremental step reach the repository as a stream,
  // written by a task of their own while the repository reads them.
  std::shared_ptr<SyncPipeReader> patterns;
  std::jthread writer;
  if (!step.PreviousRefPath.empty()) {
    auto [r, w] = NewSyncPipe();
    patterns = std::move(r);
    // The thread has its own copies of the context and path and owns the write end. It still uses
    // this, which stays valid because the thread is joined before the method returns.
    writer = std::jthread([this, ctx, path = step.PreviousRefPath, w = std::move(w)] {
      Error err = writePatterns(ctx, path, *w);
      (void)w->CloseWithError(err);
    });
  }

  // The sink's writer is obtained through a callback, so that a step whose bundle turns out empty
  // need not open an object. The callback refers to ctx and step, which outlive out.
  LazyWriter out([&] { return sink_->GetWriter(ctx, step.BundlePath); });
  Error err = repo.CreateBundle(ctx, out, patterns.get());
  if (patterns) {
    // Ends the writer's task also when the repository stopped reading early.
    Error closeErr = patterns->Close();
    // Must follow the close of the read end. Joining first could wait forever on a writer blocked
    // in a pipe that nobody reads any more.
    writer.join();
    // A close error is reported only when the bundle itself succeeded, so it does not hide the
    // more useful cause.
    if (closeErr && !err) err = closeErr;
  }

  if (err) {
    // Whatever was written is dropped: an empty bundle stores no object, and
    // a failed copy no truncated one.
    const bool empty = Is(err, localrepo::ErrEmptyBundle);
    // Failed bundles are recorded too, with the bytes written up to the failure, and an empty one
    // counts as 0.
    metrics().bundleBytes.Observe(empty ? 0 : static_cast<double>(out.BytesWritten()));
    Error abortErr = out.Abort();
    if (empty) return abortErr ? Errorf("write bundle: %w", abortErr) : Error();
    return Join(Errorf("write bundle: %w", err), abortErr ? Errorf("write bundle: %w", abortErr) : Error());
  }
  metrics().bundleBytes.Observe(static_cast<double>(out.BytesWritten()));
  if (Error closeErr = out.Close()) return Errorf("write bundle: %w", closeErr);
  return Error();
}

// Runs for every existing repository, with or without references. The lazy writer and the abort on
// failure serve the same ends as in writeBundle.
Error manager::writeCustomHooks(const Context& ctx, Repository& repo, const std::string& path) {
  phaseTimer timer("custom_hooks");
  LazyWriter out([&] { return sink_->GetWriter(ctx, path); });
  if (Error err = repo.GetCustomHooks(ctx, out)) {
    Error abortErr = out.Abort();
    return Join(Errorf("write custom hooks: %w", err), abortErr ? Errorf("write custom hooks: %w", abortErr) : Error());
  }
  if (Error err = out.Close()) return Errorf("write custom hooks: %w", err);
  return Error();
}

// Picks a backup, settles which reference backend a newly created repository gets, then restores
// by the cheapest way that works. Custom hooks come last, once the repository is in place.
Error manager::Restore(const Context& ctx, const RestoreRequest& original) {
  RestoreRequest request = original;
  if (absent(request.VanityRepository)) request.VanityRepository = request.Repository;

  Result<std::unique_ptr<Repository>> opened = repositoryFactory_(ctx, request.Repository, request.Server);
  if (!opened) return Errorf("manager: %w", opened.error());
  Repository& repo = **opened;

  Options opts;
  if (!request.PathPrefix.empty()) opts.push_back(WithPathPrefix(request.PathPrefix));

  // Starts as not found, so that the result holds a defined error until one of the two lookups
  // replaces it.
  Result<Backup> found = std::unexpected(ErrDoesntExist);
  bool latest = request.BackupID.empty();
  if (!latest) {
    found = locator_->Find(ctx, request.VanityRepository, request.BackupID, opts);
    // Only a missing backup falls through to the latest one. Any other lookup failure, such as an
    // unreadable manifest, is returned below, so that it does not silently restore a different
    // backup.
    if (!found && Is(found.error(), ErrDoesntExist) && request.UseLatest) latest = true;
  }
  if (latest) {
    found = locator_->FindLatest(ctx, request.VanityRepository, opts);
    if (!found && Is(found.error(), ErrDoesntExist)) {
      // The repository has no backup: it did not exist when the backups
      // were taken, so it goes. Unless the sink holds no backup of anything
      // under the prefix: then the sink or the prefix is wrong, and removing
      // would lose every repository the restore names.
      Result<bool> any = anyManifest(ctx, request.PathPrefix);
      if (!any) return Errorf("manager: %w", any.error());
      if (!*any) return found.error();
      // Reached only after anyManifest has confirmed that the sink holds backups of something
      // under the prefix. This order guards a deletion and must be kept.
      return removeRepository(ctx, repo, found.error());
    }
  }
  if (!found) return Errorf("manager: %w", found.error());
  const Backup& backup = *found;
  // The code below calls Steps.back(), which is undefined on an empty vector.
  if (backup.Steps.empty()) return NewError("manager: no backup steps");

  git::ReferenceBackend backend = request.ReferenceBackend.value_or(git::ReferenceBackend{});
  // A backend named in the request wins over the one chosen by the function. If neither gives a
  // name, the repository's existence is not asked here and ctx is used unchanged.
  if (backend.Name.empty() && newRepositoryReferenceBackend_) backend = newRepositoryReferenceBackend_(ctx);
  Context restoreCtx = ctx;
  if (!backend.Name.empty()) {
    Result<bool> exists = repo.Exists(ctx);
    if (!exists) return Errorf("manager: %w", Errorf("check repository existence: %w", exists.error()));
    // The backend matters only when a repository will be created: an empty backup always recreates
    // it, and otherwise it is created just when it does not exist. The context carries the choice
    // to the Git commands run during the restore.
    if (backup.Empty || !*exists) {
      restoreCtx = gitcmd::ContextWithReferenceBackend(ctx, backend);
    } else {
      // An existing repository keeps its own backend.
      backend = git::ReferenceBackend{};
    }
  }

  // Has to precede the test of Empty, because Create sets both flags for a repository that was not
  // found, and the branch below would create one.
  if (backup.NonExistent) return Error();
  if (backup.Empty) {
    // Recreating instead of resetting drops the references that the repository has now, which a
    // reset from an empty list could not express.
    if (Error err = recreateRepo(restoreCtx, repo, backup, backend)) {
      return Errorf("manager: recreate empty repo: %w", err);
    }
  } else if (Error err = restoreFromRefs(restoreCtx, repo, backup)) {
    // This failure is expected when, for example, the repository does not exist yet, so it is
    // logged as a warning and the bundles are tried. Only a failure of those ends the restore.
    logger_.WithField("storage", request.Repository.storage_name())
        .WithField("relative_path", request.Repository.relative_path())
        .WithField("backup_id", backup.ID)
        .WithError(err)
        .WarnContext(ctx, "unable to reset refs. Proceeding with a normal restore");
    if (Error bundleErr = restoreFromBundle(restoreCtx, repo, backup, backend)) {
      return Errorf("manager: restore from bundle: %w", bundleErr);
    }
  }
  return restoreCustomHooks(restoreCtx, repo, backup.Steps.back().CustomHooksPath);
}

Result<bool> manager::anyManifest(const Context& ctx, const std::string& prefix) {
  // For the prefix "a/b" this lists "a/b/manifests/". The closing slash is added after cleaning,
  // which would strip it, and keeps a sibling such as "a/b/manifests-old" from matching.
  ListIterator it = sink_->List(filepath::Clean(filepath::Join(prefix, std::string("manifests"))) + "/");
  const bool any = it.Next(ctx);
  // One entry is enough to answer, but a failed listing also yields none, so the error is checked
  // before the answer is used.
  if (Error err = it.Err()) return std::unexpected(Errorf("look for manifests: %w", err));
  return any;
}

// Returns the cause even when the removal succeeds, so the caller still sees ErrDoesntExist and
// does not take the outcome for a restored backup. A failed removal gives its own error instead.
Error manager::removeRepository(const Context& ctx, Repository& repo, const Error& cause) {
  if (Error err = repo.Remove(ctx)) return Errorf("manager: repository removed: %w", err);
  return cause;
}

// Needs no bundle, so it can work only if the repository already has the objects that the
// references point to. Every problem is returned as an error, including an empty list, which makes
// Restore fall back to the bundles.
Error manager::restoreFromRefs(const Context& ctx, Repository& repo, const Backup& backup) {
  Result<std::vector<git::Reference>> refs = readRefs(ctx, backup.Steps.back().RefPath);
  if (!refs) return Errorf("read refs from backup: %w", refs.error());
  if (refs->empty()) return NewError("no refs in backup");
  if (Error err = repo.ResetRefs(ctx, *refs, false)) return Errorf("reset refs: %w", err);
  // Checked after the reset, so the references may already have changed when this fails. The
  // fallback resets them again from the same list.
  if (backup.HeadReference.empty()) return NewError("expected HEAD to be a symbolic reference");
  return repo.SetHeadReference(ctx, git::ReferenceName(backup.HeadReference));
}

Error manager::restoreFromBundle(const Context& ctx, Repository& repo, const Backup& backup,
                                 const git::ReferenceBackend& backend) {
  Result<bool> branch = createEmptyRepoIfNeeded(ctx, repo, backup, backend);
  if (!branch) return Errorf("create empty repo: %w", branch.error());
  // Oldest first: each incremental bundle leaves out what the previous step's references reach, so
  // its prerequisites must have been fetched already.
  for (const Step& step : backup.Steps) {
    Result<std::vector<git::Reference>> refs = readRefs(ctx, step.RefPath);
    if (!refs) return Errorf("read refs: %w", refs.error());
    // A step without references was stored without a bundle, so there is nothing to fetch.
    if (refs->empty()) continue;
    // A step in which nothing changed has references but no bundle: the
    // bundles before it hold them all. A bundle that went missing otherwise
    // shows in the check of the references below.
    Result<bool> fetched = restoreBundle(ctx, repo, step.BundlePath, !*branch);
    if (!fetched) return Errorf("restore bundle: %w", fetched.error());
  }
  if (Error err = restoreRefsOptimistically(ctx, repo, backup)) return Errorf("restore refs optimistically: %w", err);
  // The optimistic reset sets what it can; a bundle that lacked an object
  // leaves a reference missing or behind, and the restore must not pass
  // for a complete one.
  if (Error err = verifyRefs(ctx, repo, backup)) return Errorf("verify refs: %w", err);
  // With a known branch, HEAD is set from the backup here, after the references are verified.
  // Otherwise the bundles were fetched with updateHead true, and HEAD is left as they set it.
  if (*branch) {
    if (Error err = repo.SetHeadReference(ctx, git::ReferenceName(backup.HeadReference))) {
      return Errorf("set head reference: %w", err);
    }
  }
  return Error();
}

// Uses the list of the last step only, since that describes the final state. Unlike
// restoreFromRefs it passes true to ResetRefs and accepts an empty list; verifyRefs then checks
// what the reset achieved.
Error manager::restoreRefsOptimistically(const Context& ctx, Repository& repo, const Backup& backup) {
  Result<std::vector<git::Reference>> refs = readRefs(ctx, backup.Steps.back().RefPath);
  if (!refs) return Errorf("read refs from backup: %w", refs.error());
  if (refs->empty()) return Error();
  if (Error err = repo.ResetRefs(ctx, *refs, true)) return Errorf("update refs optimistically: %w", err);
  return Error();
}

// Compares by name in both directions, so missing, moved and surplus references are all found. Say
// the backup has dev and main, and the repository has main at another target plus tmp: that makes
// 3 differences, and the error quotes dev as missing, because the maps are walked in name order.
Error manager::verifyRefs(const Context& ctx, Repository& repo, const Backup& backup) {
  Result<std::vector<git::Reference>> wantedList = readRefs(ctx, backup.Steps.back().RefPath);
  if (!wantedList) return Errorf("read refs from backup: %w", wantedList.error());
  if (wantedList->empty()) return Error();
  std::map<std::string, std::string> wanted;
  for (const git::Reference& ref : *wantedList) wanted[ref.Name.String()] = ref.Target;

  Result<std::unique_ptr<RefIterator>> it = repo.ListRefs(ctx);
  if (!it) return Errorf("list refs: %w", it.error());
  std::map<std::string, std::string> got;
  while ((*it)->Next()) {
    const git::Reference& ref = (*it)->Ref();
    // readRefs leaves HEAD out of the wanted list, so it must be left out here too or it would
    // count as surplus.
    if (ref.Name.String() != "HEAD") got[ref.Name.String()] = ref.Target;
  }
  Error err = (*it)->Err();
  if (err && Is(err, ErrEOF)) err = Error();
  if (Error closeErr = (*it)->Close(); closeErr && !err) err = closeErr;
  if (err) return Errorf("list refs: %w", err);

  size_t differing = 0;
  std::string first;
  for (const auto& [name, target] : wanted) {
    auto g = got.find(name);
    if (g == got.end()) {
      // The counter goes up for each difference, but the text is kept only while it was still 0.
      // This bounds the message however many references differ.
      if (differing++ == 0) first = Sprintf("%q is missing", name);
    } else if (g->second != target) {
      if (differing++ == 0) first = Sprintf("%q points to %s instead of %s", name, g->second, target);
    }
  }
  for (const auto& [name, target] : got) {
    // The increment sits behind the &&, so names that the backup contains do not add to the count.
    if (!wanted.contains(name) && differing++ == 0) first = Sprintf("%q is not in the backup", name);
  }
  if (differing > 0) return Errorf("%d references differ from the backup, first %s", differing, first);
  return Error();
}

// Returns the complete list or an error, never a partial list, because a reset from half of it
// would lose references. HEAD is skipped, since the backup records it separately in HeadReference.
Result<std::vector<git::Reference>> manager::readRefs(const Context& ctx, const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> r = sink_->GetReader(ctx, path);
  if (!r) return std::unexpected(Errorf("read refs: %w", r.error()));
  std::vector<git::Reference> refs;
  gitcmd::ShowRefDecoder decoder(**r);
  Error err;
  for (;;) {
    git::Reference ref;
    if (Error decodeErr = decoder.Decode(ref)) {
      if (!Is(decodeErr, ErrEOF)) err = Errorf("read refs: %w", decodeErr);
      break;
    }
    if (ref.Name.String() != "HEAD") refs.push_back(std::move(ref));
  }
  (void)(*r)->Close();
  if (err) return std::unexpected(err);
  return refs;
}

Result<bool> manager::restoreBundle(const Context& ctx, Repository& repo, const std::string& path, bool updateHead) {
  Result<std::unique_ptr<ReadCloser>> r = sink_->GetReader(ctx, path);
  if (!r) {
    if (Is(r.error(), ErrDoesntExist)) return false;
    return std::unexpected(Errorf("get reader: %q: %w", path, r.error()));
  }
  Error err = repo.FetchBundle(ctx, **r, updateHead);
  // Closed before either error is examined, so the reader is released on failure as well. The
  // fetch error takes precedence over the close error.
  Error closeErr = (*r)->Close();
  if (err) return std::unexpected(Errorf("fetch bundle: %q: %w", path, err));
  if (closeErr) return std::unexpected(Errorf("close bundle: %q: %w", path, closeErr));
  return true;
}

Error manager::restoreCustomHooks(const Context& ctx, Repository& repo, const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> r = sink_->GetReader(ctx, path);
  if (!r) {
    // A missing object means that the backup has no hooks to restore. It counts as success, and
    // SetCustomHooks is not called.
    if (Is(r.error(), ErrDoesntExist)) return Error();
    return Errorf("restore custom hooks: %w", r.error());
  }
  Error err = repo.SetCustomHooks(ctx, **r);
  (void)(*r)->Close();
  if (err) return Errorf("restore custom hooks, %q: %w", path, err);
  return Error();
}

Result<bool> manager::createEmptyRepoIfNeeded(const Context& ctx, Repository& repo, const Backup& backup,
                                              const git::ReferenceBackend& backend) {
  const bool branch = !defaultBranchOf(backup.HeadReference).empty();
  Result<bool> exists = repo.Exists(ctx);
  if (!exists) return std::unexpected(Errorf("check repository existence: %w", exists.error()));
  if (!*exists) {
    if (Error err = createRepo(ctx, repo, backup, backend)) return std::unexpected(err);
  }
  return branch;
}

// The branch is passed as an empty string when the recorded head is not under refs/heads/. Both
// createEmptyRepoIfNeeded and recreateRepo end up here.
Error manager::createRepo(const Context& ctx, Repository& repo, const Backup& backup,
                          const git::ReferenceBackend& backend) {
  Result<git::ObjectHash> hash = git::ObjectHashByFormat(backup.ObjectFormat);
  if (!hash) return Errorf("get object hash: %w", hash.error());
  if (Error err = repo.Create(ctx, *hash, backend, defaultBranchOf(backup.HeadReference))) {
    return Errorf("create repository: %w", err);
  }
  return Error();
}

Error manager::recreateRepo(const Context& ctx, Repository& repo, const Backup& backup,
                            const git::ReferenceBackend& backend) {
  // An error from the removal stops here, so that nothing is created over a repository that may
  // still be there.
  if (Error err = repo.Remove(ctx)) return err;
  if (Error err = createRepo(ctx, repo, backup, backend)) return Errorf("create empty repo: %w", err);
  return Error();
}

}  // namespace

// Calling it again has no further effect, so each manager's constructor can do so.
void RegisterMetrics() { (void)metrics(); }

// Fills in server only when the caller gave none, looking it up in the context by storage name. On
// failure server keeps its zero value.
Error setContextServerInfo(const Context& ctx, storages::ServerInfo& server, const std::string& storage) {
  if (!server.Zero()) return Error();
  Result<storages::ServerInfo> found = storages::ExtractOstrelServer(ctx, storage);
  if (!found) return Errorf("set context server info: %w", found.error());
  server = *found;
  return Error();
}

std::unique_ptr<Manager> newManager(std::shared_ptr<Sink> sink, log::Logger logger, std::shared_ptr<Locator> locator,
                                    RepositoryFactory repositoryFactory, ReferenceBackendFunc newReferenceBackend) {
  return std::make_unique<manager>(std::move(sink), std::move(logger), std::move(locator),
                                   std::move(repositoryFactory), std::move(newReferenceBackend));
}

std::unique_ptr<Manager> NewManager(std::shared_ptr<Sink> sink, log::Logger logger, std::shared_ptr<Locator> locator,
                                    std::shared_ptr<client::Pool> pool) {
  // Captures the pool by shared pointer, because the manager keeps this function and calls it for
  // each create or restore, after NewManager has returned.
  RepositoryFactory factory = [pool](const Context& ctx, const ::ostrel::Repository& repo,
                                     const storages::ServerInfo& given) -> Result<std::unique_ptr<Repository>> {
    // A copy, since the given information is const and may have to be completed from the context.
    storages::ServerInfo server = given;
    if (Error err = setContextServerInfo(ctx, server, repo.storage_name())) return std::unexpected(err);
    Result<std::shared_ptr<rpc::ClientConn>> conn = pool->Dial(ctx, server.Address, server.Token);
    if (!conn) return std::unexpected(conn.error());
    return NewRemoteRepository(repo, std::move(*conn));
  };
  return newManager(std::move(sink), std::move(logger), std::move(locator), std::move(factory), nullptr);
}

std::unique_ptr<Manager> NewManagerLocal(std::shared_ptr<Sink> sink, log::Logger logger,
                                         std::shared_ptr<Locator> locator,
                                         std::shared_ptr<const storages::Locator> storageLocator,
                                         std::shared_ptr<const gitcmd::CommandFactory> gitCmdFactory,
                                         std::shared_ptr<catfile::Cache> catfileCache,
                                         std::shared_ptr<transaction::Manager> txManager,
                                         std::shared_ptr<counter::RepositoryCounter> repoCounter) {
  // The context and server information are ignored, as no connection is made. The dependencies are
  // captured by copy, so moving logger into the manager below does not affect the factory.
  RepositoryFactory factory = [logger, storageLocator, gitCmdFactory, catfileCache, txManager, repoCounter](
                                  const Context&, const ::ostrel::Repository& repo,
                                  const storages::ServerInfo&) -> Result<std::unique_ptr<Repository>> {
    return NewLocalRepository(logger, storageLocator, gitCmdFactory, txManager, repoCounter, catfileCache,
                              localrepo::New(logger, storageLocator, gitCmdFactory, catfileCache,
                                             storages::RepositoryMessage(repo)));
  };
  return newManager(std::move(sink), std::move(logger), std::move(locator), std::move(factory),
                    repoutil::NewRepositoryReferenceBackend);
}

}  // namespace ostrel::backup
