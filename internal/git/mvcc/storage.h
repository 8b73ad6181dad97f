// The durable store of a storage's MVCC data, and the manifest pointer.
//
// Files of a repository that uses the "mvcc" reference backend, below its
// directory `mvcc`:
//
//   manifest                 the pointer: the current manifest's hash as
//                            text (written without a line end, mode 0400)
//   manifest.lock            held while a commit swaps the pointer
//   manifests/<2>/<rest>     one manifest per version, named by its hash
//   <artifact path>          the artifacts that manifests list
//
// Git writes manifests and artifacts; the server only moves the pointer,
// with a compare-and-swap under the lock file, and copies files that are
// missing locally into place from the store.
//
// `ObjectStorage` is shaped for a store that is not the local disk
// (artifacts read through a callback, uploads after a write, an optional
// pointer generation). `LocalStorage`, the only implementation, keeps
// everything in the repositories' own `mvcc` directories, so a read from it
// fails exactly when the file is missing locally, and an upload does
// nothing.
//
// A repository ID is the repository's relative path in its storage.
//
// Thread safety: a LocalStorage may be used from any number of threads;
// commits of one repository exclude each other through the lock file, also
// across processes.
#ifndef OSTREL_INTERNAL_GIT_MVCC_STORAGE_H_
#define OSTREL_INTERNAL_GIT_MVCC_STORAGE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/git/mvcc/runner_cache.h"

namespace ostrel::mvcc {

// Every lost race for a manifest pointer carries this error in its chain.
inline const Error ErrManifestPointerConflict = NewError("mvcc: manifest pointer conflict");

// A manifest pointer: the hash it names and, for stores that keep one, its
// generation.
struct ManifestPointer {
  std::string Hash;
  uint64_t Generation = 0;
  bool HasGeneration = false;

  // "(none)" without a hash, the hash alone without a generation, else
  // "<hash> (generation <n>)".
  std::string String() const;
  friend bool operator==(const ManifestPointer&, const ManifestPointer&) = default;
};

// The pointer moved since the writer's base: Winner is what the commit found.
class ConflictError final : public ErrorNode {
 public:
  ConflictError(ManifestPointer base, ManifestPointer winner) : Base(std::move(base)), Winner(std::move(winner)) {}
  std::string Message() const override;
  Error Unwrap() const override { return ErrManifestPointerConflict; }
  std::string TypeName() const override { return "*mvcc.ConflictError"; }

  ManifestPointer Base;
  ManifestPointer Winner;
};

// Consumes an artifact's content.
using ConsumeFunc = std::function<Error(const Context& ctx, Reader& stream)>;

class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;

  // Moves the repository's pointer from base to new_hash, or fails with a
  // pointer conflict when the pointer is no longer base.
  virtual Error Commit(const Context& ctx, const std::string& repositoryID, const ManifestPointer& base,
                       const std::string& new_hash) = 0;
  // Stores an artifact written locally. The caller closes the stream.
  virtual Error PutArtifact(const Context& ctx, const std::string& repositoryID, const std::string& key,
                            Reader& stream) = 0;
  // Hands the artifact's content to consume. Overlapping reads of one
  // artifact may share one run of consume: consume must own what it uses.
  virtual Error ReadArtifact(const Context& ctx, const std::string& repositoryID, const std::string& key,
                             ConsumeFunc consume) = 0;
  // The manifest named hash; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> ReadManifest(const Context& ctx, const std::string& repositoryID,
                                                           const std::string& hash) = 0;
  virtual Result<ManifestPointer> ReadManifestPointer(const Context& ctx, const std::string& repositoryID) = 0;
  // Ends the store's background work.
  virtual Error TearDown(const Context& ctx) = 0;
};

// The key of one artifact read.
struct artifactKey {
  std::string repositoryID;
  std::string key;
  friend auto operator<=>(const artifactKey&, const artifactKey&) = default;
};

class LocalStorage final : public ObjectStorage {
 public:
  explicit LocalStorage(std::string storage_root) : storageRoot(std::move(storage_root)) {}

  // The compare-and-swap: the new content goes to a temporary file, the
  // lock file "manifest.lock" is taken exclusively (a held one is a
  // conflict: "manifest pointer locked: %w"), the current pointer is read
  // and, when it equals base's hash, the temporary file replaces it;
  // otherwise a ConflictError. The pointer must exist.
  Error Commit(const Context& ctx, const std::string& repositoryID, const ManifestPointer& base,
               const std::string& new_hash) override;
  // Does nothing.
  Error PutArtifact(const Context& ctx, const std::string& repositoryID, const std::string& key,
                    Reader& stream) override;
  // Opens the artifact and runs consume on it, sharing overlapping reads of
  // the same artifact.
  Error ReadArtifact(const Context& ctx, const std::string& repositoryID, const std::string& key,
                     ConsumeFunc consume) override;
  Result<std::unique_ptr<ReadCloser>> ReadManifest(const Context& ctx, const std::string& repositoryID,
                                                   const std::string& hash) override;
  // The pointer file's content, without one trailing line feed; any read
  // failure (a missing file included) unchanged.
  Result<ManifestPointer> ReadManifestPointer(const Context& ctx, const std::string& repositoryID) override;
  // Cancels running reads and forgets them.
  Error TearDown(const Context& ctx) override;

 private:
  std::string mvccDir(const std::string& repositoryID) const;

  const std::string storageRoot;
  KeyedRunnerCache<artifactKey> runnerCache;
};

// A manifest found by scanManifestDir.
struct manifestFile {
  std::string hash;
  std::chrono::system_clock::time_point modTime;
};

// A file found by scanArtifacts; relativePath is slash-separated and
// relative to `mvcc`.
struct artifactEntry {
  std::string relativePath;
  std::chrono::system_clock::time_point modTime;
};

// The manifests of a `manifests` directory: the files in its two-character
// subdirectories, in name order, each named by the subdirectory's name and
// its own. Anything else is ignored. Failing to list the directory itself
// (a missing one included) is returned unchanged.
Result<std::vector<manifestFile>> scanManifestDir(const std::string& dir);

// Every file below an `mvcc` directory in lexical order, except the
// top-level `manifests` directory and the pointer file `manifest`. Entries
// that vanish during the walk are skipped; a missing directory is returned
// as a not-found failure.
Result<std::vector<artifactEntry>> scanArtifacts(const std::string& mvcc_dir);

// The modification time of a stat result.
std::chrono::system_clock::time_point modTimeOf(const struct stat& st);

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_STORAGE_H_
