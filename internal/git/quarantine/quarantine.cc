#include "internal/git/quarantine/quarantine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/io.h"
#include "internal/base/os.h"
#include "internal/git/alternates/alternates.h"
#include "internal/safe/syncer.h"
#include "internal/structerr/structerr.h"

namespace ostrel::quarantine {
namespace {

// Where an entry of an object directory goes in the move. A pack's index
// names the pack and its reverse index, so those go first; a multi-pack
// index names packs and has companions of its own, so it goes last.
int migrationPriority(std::string_view name) {
  if (name.starts_with("multi-pack-index")) {
    return name == "multi-pack-index" || name == "multi-pack-index-chain" ? 7 : 6;
  }
  if (!name.starts_with("pack")) return 0;
  if (name.ends_with(".keep")) return 1;
  if (name.ends_with(".pack")) return 2;
  if (name.ends_with(".rev")) return 3;
  if (name.ends_with(".idx")) return 4;
  return 5;
}

// At most this many directory flushes wait at once.
constexpr size_t kSyncThreads = 16;

int retryEINTR(auto call) {
  int rc;
  while ((rc = call()) != 0 && errno == EINTR) {
  }
  return rc;
}


// Moves the entries of source into target, in migration order, and removes
// the emptied source; each target directory that received an entry is
// added to changed, a directory after those below it. Flushing is the
// caller's (migrateInto).
Error migrate(const std::string& source, const std::string& target, std::vector<std::string>& changed) {
  Result<std::vector<std::string>> names = os::ReadDirNames(source);
  if (!names) return Errorf("reading directory: %w", names.error());

  for (const std::string& name : migrationOrder(std::move(*names))) {
    const std::string source_path = filepath::Join(source, name);
    const std::string target_path = filepath::Join(target, name);
    struct stat st;
    if (::lstat(source_path.c_str(), &st) != 0) return Errorf("reading directory: %w", SyscallError("lstat " + source_path, errno));

    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(target_path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("creating target directory %q: %w", target_path, SyscallError("mkdir " + target_path, errno));
      }
      if (Error err = migrate(source_path, target_path, changed)) {
        return Errorf("migrating directory %q: %w", source_path, err);
      }
      continue;
    }

    if (Error err = FinalizeObjectFile(source_path, target_path)) {
      return Errorf("migrating object file %q: %w", source_path, err);
    }
  }
  // Every directory moved counts: a new one is an entry of its parent.
  changed.push_back(target);

  if (::rmdir(source.c_str()) != 0) return Errorf("removing source directory: %w", SyscallError("remove " + source, errno));
  return Error();
}

// Flushes every path of paths at once: the file system commits flushes
// that wait together in one go, so a hundred of them cost about what one
// does. The first failure, after all have ended.
Error syncAll(const std::vector<std::string>& paths) {
  const safe::Syncer syncer = safe::NewSyncer();
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first;
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      if (Error err = syncer.Sync(Context(), paths[i])) {
        const std::lock_guard<std::mutex> lock(mu);
        if (!first) first = err;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    const size_t n = std::min<size_t>(paths.size(), kSyncThreads);
    for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
    work();
  }
  return first;
}

// The regular files below dir, into files.
Error listFiles(const std::string& dir, std::vector<std::string>& files) {
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  if (!names) return Errorf("reading directory: %w", names.error());
  for (const std::string& name : *names) {
    const std::string path = filepath::Join(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Errorf("reading directory: %w", SyscallError("lstat " + path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (Error err = listFiles(path, files)) return err;
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(path);
    }
  }
  return Error();
}

Error syncFiles(const std::string& quarantine) {
  std::vector<std::string> files;
  if (Error err = listFiles(quarantine, files)) return err;
  return syncAll(files);
}

}  // namespace

std::pair<std::string, std::string> UnflushedObjects() { return {"core.fsync", "derived-metadata,reference"}; }

Flusher DiskFlusher(Objects objects) {
  return Flusher{.SyncContents = objects == Objects::flushedOnMigration ? syncFiles : nullptr,
                 .SyncDirectories = syncAll};
}

Error migrateInto(const std::string& quarantine, const std::string& target, const Flusher* flusher) {
  Result<std::vector<std::string>> names = os::ReadDirNames(quarantine);
  if (!names) return Errorf("reading directory: %w", names.error());
  // Nothing to move makes nothing new to flush.
  const bool flush = flusher != nullptr && !names->empty();
  if (flush && flusher->SyncContents) {
    if (Error err = flusher->SyncContents(quarantine)) return Errorf("sync quarantine: %w", err);
  }
  std::vector<std::string> changed;
  if (Error err = migrate(quarantine, target, changed)) return err;
  if (flush) {
    if (Error err = flusher->SyncDirectories(changed)) return Errorf("sync directories: %w", err);
  }
  return Error();
}

Error FinalizeObjectFile(const std::string& source, const std::string& target) {
  bool renamed = false;
  int err = 0;
  if (retryEINTR([&] { return ::link(source.c_str(), target.c_str()); }) != 0) {
    err = errno;
    if (err != EEXIST) {
      // The file system refuses links: rename, but never over an existing
      // file (a plain rename where the kernel cannot promise that).
      int rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(source.c_str(), target.c_str());
      err = rc == 0 ? 0 : errno;
      renamed = rc == 0;
    }
  }
  if (err != 0 && err != EEXIST) {
    return Errorf("finalizing object file: %w", SyscallError("link " + source + " " + target, err));
  }
  // A copy that is already there stays; ours goes. A failure to remove it
  // shows when the emptied directory is removed.
  if (!renamed) (void)::unlink(source.c_str());
  return Error();
}

std::vector<std::string> migrationOrder(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return migrationPriority(a) < migrationPriority(b);
  });
  return names;
}

Result<::ostrel::Repository> Apply(std::string_view repo_path, const ::ostrel::Repository& repo,
                                   std::string_view quarantine_path) {
  Result<std::string> relative = filepath::Rel(repo_path, quarantine_path);
  if (!relative) return std::unexpected(Errorf("creating quarantine: %w", relative.error()));

  ::ostrel::Repository quarantined = repo;
  quarantined.clear_git_alternate_object_directories();
  quarantined.add_git_alternate_object_directories(repo.git_object_directory().empty() ? "objects"
                                                                                        : repo.git_object_directory());
  for (const std::string& alternate : repo.git_alternate_object_directories()) {
    quarantined.add_git_alternate_object_directories(alternate);
  }
  quarantined.set_git_object_directory(std::move(*relative));
  return quarantined;
}

Result<std::tuple<Dir, tempdir::CleanupFunc>> New(const Context& ctx, const ::ostrel::Repository& repo,
                                                  const log::Logger& logger, const storages::Locator& locator,
                                                  Objects objects) {
  const storages::RepositoryMessage named(repo);
  Result<std::string> repo_path = locator.GetRepoPath(ctx, &named, {storages::WithRepositoryVerificationSkipped()});
  if (!repo_path) return std::unexpected(structerr::NewInternal("getting repo path: %w", repo_path.error()));

  auto created = tempdir::NewWithPrefix(ctx, repo.storage_name(), storages::QuarantineDirectoryPrefix(&named), logger,
                                        locator);
  if (!created) return std::unexpected(Errorf("creating quarantine: %w", created.error()));
  auto& [dir, cleanup] = *created;

  Result<::ostrel::Repository> quarantined = Apply(*repo_path, repo, dir.Path());
  if (!quarantined) {
    cleanup();
    return std::unexpected(quarantined.error());
  }
  return std::tuple<Dir, tempdir::CleanupFunc>(Dir(repo, std::move(*quarantined), std::move(dir), locator, objects),
                                               std::move(cleanup));
}

Error Dir::Migrate(const Context& ctx) {
  const storages::RepositoryMessage named(repo_);
  Result<std::string> repo_path = locator_->GetRepoPath(ctx, &named, {storages::WithRepositoryVerificationSkipped()});
  if (!repo_path) return Errorf("migrating quarantine: %w", repo_path.error());
  const std::string object_dir = repo_.git_object_directory().empty() ? "objects" : repo_.git_object_directory();
  // The target is a directory the request named: the rule of the object
  // directories keeps the move inside the repository or its quarantines.
  Result<std::string> tmp = locator_->TempDir(repo_.storage_name());
  if (Error err = alternates::ValidateObjectDirectories(*repo_path, tmp.value_or(""),
                                                        storages::QuarantineDirectoryPrefix(&named), object_dir, {})) {
    return Errorf("migrating quarantine: %w", err);
  }
  const Flusher disk = DiskFlusher(objects_);
  return migrateInto(dir_.Path(), filepath::Join(*repo_path, object_dir), storages::NeedsSync(ctx) ? &disk : nullptr);
}

}  // namespace ostrel::quarantine
