/*
 * Keeps a repository's manifests, artifacts and manifest pointer as plain files in its `mvcc`
 * directory, and lists them with their modification times. A commit writes the new pointer aside,
 * takes the lock, compares the current pointer with the writer's base and only then swaps it in.
 * Artifact reads go through the runner cache, so overlapping reads of one file share a single run.
 * The two scans tolerate files that disappear while they walk.
 */
#include "internal/git/mvcc/storage.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/git/mvcc/manifest.h"
#include "internal/safe/locking_file_writer.h"

namespace ostrel::mvcc {

namespace {

constexpr char kPointerFile[] = "manifest";
constexpr char kManifestsDir[] = "manifests";

// lstat as a SyscallError naming the path.
Result<struct stat> lstatPath(const std::string& path) {
  // Links are not followed, so a symbolic link is reported as itself, with its own time, and a
  // dangling one is no error.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SyscallError("lstat " + path, errno));
  return st;
}

// Appends the files below dir (whose path relative to `mvcc` is rel) to out.
Error scanArtifactsIn(const std::string& dir, const std::string& rel, std::vector<artifactEntry>& out) {
  Result<std::vector<std::string>> names = os::ReadDirNames(dir);
  // A subdirectory removed since its parent was listed counts as empty. The same holds for the top
  // directory, which is why scanArtifacts checks that one first.
  if (!names) return os::IsNotExist(names.error()) ? nullptr : names.error();
  for (const std::string& name : *names) {
    const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
    // Both names are reserved at the top level only: `manifest` is skipped there, while
    // `ab/manifest` is listed as an artifact.
    if (rel.empty() && (name == kManifestsDir || name == kPointerFile)) continue;
    Result<struct stat> st = lstatPath(filepath::Join(dir, name));
    if (!st) {
      if (os::IsNotExist(st.error())) continue;
      return Errorf("statting %q: %w", entry_rel, st.error());
    }
    // A symbolic link to a directory fails this test, so it is listed as an entry and the walk
    // can't loop through it.
    if (S_ISDIR(st->st_mode)) {
      if (Error err = scanArtifactsIn(filepath::Join(dir, name), entry_rel, out)) return err;
      continue;
    }
    out.push_back({entry_rel, modTimeOf(*st)});
  }
  return nullptr;
}

}  // namespace

std::chrono::system_clock::time_point modTimeOf(const struct stat& st) {
  // Seconds and nanoseconds are added before the cast, so the fraction is kept as far as the
  // system clock's tick allows.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string ManifestPointer::String() const {
  if (Hash.empty()) return "(none)";
  if (!HasGeneration) return Hash;
  return Sprintf("%s (generation %d)", Hash, Generation);
}

std::string ConflictError::Message() const {
  return Sprintf("mvcc: manifest pointer conflict: expected %s, got %s", Base.String(), Winner.String());
}

std::string LocalStorage::mvccDir(const std::string& repositoryID) const {
  return filepath::Join(storageRoot, repositoryID, "mvcc");
}

Result<ManifestPointer> LocalStorage::ReadManifestPointer(const Context&, const std::string& repositoryID) {
  Result<std::string> content = os::ReadFile(filepath::Join(mvccDir(repositoryID), kPointerFile));
  if (!content) return std::unexpected(content.error());
  // The emptiness check must come first, since back() on an empty string is undefined.
  if (!content->empty() && content->back() == '\n') content->pop_back();
  // HasGeneration stays false: the file holds nothing but the hash.
  return ManifestPointer{.Hash = std::move(*content)};
}

Result<std::unique_ptr<ReadCloser>> LocalStorage::ReadManifest(const Context&, const std::string& repositoryID,
                                                               const std::string& hash) {
  Result<std::string> rel = manifestRelPath(hash);
  if (!rel) return std::unexpected(Errorf("manifest path: %w", rel.error()));
  Result<std::unique_ptr<os::File>> file = os::Open(filepath::Join(mvccDir(repositoryID), *rel));
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<ReadCloser>(std::move(*file));
}

Error LocalStorage::ReadArtifact(const Context& ctx, const std::string& repositoryID, const std::string& key,
                                 ConsumeFunc consume) {
  const std::string path = filepath::Join(mvccDir(repositoryID), key);
  // When a read of the same artifact is already going, this closure is dropped and the caller gets
  // that run's result; its own consume is never called. The path and consume are held by value
  // because the run may go on after this caller has given up.
  return runnerCache.Run(ctx, artifactKey{repositoryID, key},
                         [path, consume = std::move(consume)](const Context& run_ctx) -> Error {
                           // Opening inside the run makes a missing file the shared result of all
                           // who wait; as a failure it is forgotten at once, so the next read
                           // tries again.
                           Result<std::unique_ptr<os::File>> file = os::Open(path);
                           if (!file) return file.error();
                           Error err = consume(run_ctx, **file);
                           (void)(*file)->Close();
                           return err;
                         });
}

Error LocalStorage::PutArtifact(const Context&, const std::string&, const std::string&, Reader&) { return nullptr; }

Error LocalStorage::Commit(const Context& ctx, const std::string& repositoryID, const ManifestPointer& base,
                           const std::string& new_hash) {
  const std::string pointer_path = filepath::Join(mvccDir(repositoryID), kPointerFile);
  Result<std::unique_ptr<safe::LockingFileWriter>> writer =
      safe::NewLockingFileWriter(pointer_path, safe::LockingFileWriterOptions{.Mode = 0400});
  if (!writer) return Errorf("creating file writer: %w", writer.error());
  // Closing removes the temporary file and, if still held, the lock.
  struct Closer {
    // Declared after writer and therefore destroyed before it, so the reference is still valid
    // when Close runs on each way out.
    safe::LockingFileWriter& w;
    ~Closer() { (void)w.Close(); }
  } closer{**writer};

  // Written before the lock is taken, which keeps the time under the lock short.
  if (Error err = (*writer)->Write(new_hash)) return Errorf("copy to writer: %w", err);
  if (Error err = (*writer)->Lock()) {
    // A lock held by another commit is reported as a lost race, so callers can test for
    // ErrManifestPointerConflict in both cases; other lock failures stay distinct.
    if (Is(err, safe::ErrFileAlreadyLocked)) return Errorf("manifest pointer locked: %w", ErrManifestPointerConflict);
    return Errorf("lock manifest pointer: %w", err);
  }

  // Must be read under the lock, or another commit could move the pointer between the check and
  // the swap. A missing pointer file fails here and is not a conflict.
  Result<ManifestPointer> current = ReadManifestPointer(ctx, repositoryID);
  if (!current) return Errorf("read current pointer: %w", current.error());
  // Only the hashes are compared. If two writers start from A and the first commits B, the second
  // finds B here and fails with Base A and Winner B.
  if (current->Hash != base.Hash) return ConflictError(base, *current);
  if (Error err = (*writer)->Commit(ctx)) return Errorf("commit writer: %w", err);
  return nullptr;
}

Error LocalStorage::TearDown(const Context&) {
  // Drain cancels the reads but does not wait for them; the cache's destructor does the waiting.
  runnerCache.Drain();
  return nullptr;
}

Result<std::vector<manifestFile>> scanManifestDir(const std::string& dir) {
  Result<std::vector<std::string>> fanouts = os::ReadDirNames(dir);
  if (!fanouts) return std::unexpected(fanouts.error());
  std::vector<manifestFile> out;
  for (const std::string& fanout : *fanouts) {
    // Skips everything that can't be a fan-out directory before spending an lstat on it.
    if (fanout.size() != 2) continue;
    const std::string fanout_path = filepath::Join(dir, fanout);
    Result<struct stat> fanout_st = lstatPath(fanout_path);
    if (!fanout_st) {
      // Gone since the listing, as when a concurrent cleanup removes it: the scan goes on without
      // it.
      if (os::IsNotExist(fanout_st.error())) continue;
      return std::unexpected(fanout_st.error());
    }
    if (!S_ISDIR(fanout_st->st_mode)) continue;

    Result<std::vector<std::string>> names = os::ReadDirNames(fanout_path);
    if (!names) {
      if (os::IsNotExist(names.error())) continue;
      return std::unexpected(names.error());
    }
    for (const std::string& name : *names) {
      Result<struct stat> st = lstatPath(filepath::Join(fanout_path, name));
      if (!st) {
        if (os::IsNotExist(st.error())) continue;
        return std::unexpected(Errorf("statting %q: %w", name, st.error()));
      }
      if (S_ISDIR(st->st_mode)) continue;
      // The directory's two characters are put back in front of the name: `ab/cd12` gives the hash
      // `abcd12`.
      out.push_back({fanout + name, modTimeOf(*st)});
    }
  }
  return out;
}

Result<std::vector<artifactEntry>> scanArtifacts(const std::string& mvcc_dir) {
  // Without this check a missing `mvcc` directory would look like an empty one, because
  // scanArtifactsIn accepts directories that don't exist.
  Result<struct stat> root = lstatPath(mvcc_dir);
  if (!root) return std::unexpected(root.error());
  std::vector<artifactEntry> out;
  if (Error err = scanArtifactsIn(mvcc_dir, "", out)) return std::unexpected(err);
  return out;
}

}  // namespace ostrel::mvcc
