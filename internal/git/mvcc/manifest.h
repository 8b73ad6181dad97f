// Manifests: the binary files that describe one version of an MVCC
// repository's reference and object state.
//
// A repository that uses the "mvcc" reference backend keeps its state in
// immutable files ("artifacts") below its directory `mvcc`. Each version is
// described by a manifest that lists the artifacts of the version; Git's
// "mvcc" backend writes manifests, the server only reads them.
//
// Layout (integers unsigned, big-endian; offsets absolute):
//
//   0   4          magic "MVCC"
//   4   1          version, 1
//   5   1          chunk count N, at least 1
//   6   1          path width W, 1 to 128: the size of one PATH record
//   7   1          hash algorithm, 1 = SHA-1, 2 = SHA-256
//   8   12*(N+1)   table of contents: per chunk a 4-byte ID and an 8-byte
//                  start offset, then a terminating entry with ID 0 whose
//                  offset ends the last chunk
//   ...            chunk bodies
//   len-32  32     SHA-256 of every byte before it
//
// Chunks: "PATH" (required once; NUL-terminated paths in W-byte records),
// "OBJS" (at most once; 32-bit start and count of the object artifacts in
// the path list), "REFS" (at most once; 32-bit path indices of the
// reference tables, oldest first). Chunks with other IDs are skipped.
//
// Thread safety: a Manifest is an immutable value once parsed; the
// functions here keep no state.
#ifndef OSTREL_INTERNAL_GIT_MVCC_MANIFEST_H_
#define OSTREL_INTERNAL_GIT_MVCC_MANIFEST_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::mvcc {

// One artifact a walk visits: its name as the manifest lists it and its
// file's absolute path.
struct Artifact {
  std::string Name;
  std::string Path;
};

// Called by a walk for each reference table, then each object artifact.
class ArtifactVisitor {
 public:
  virtual ~ArtifactVisitor() = default;
  virtual Error OnObject(const Context& ctx, const Artifact& artifact) = 0;
  virtual Error OnReference(const Context& ctx, const Artifact& artifact) = 0;
};

// A parsed manifest.
class Manifest {
 public:
  // The artifact paths, in PATH record order, relative to `mvcc`.
  std::vector<std::string> Paths;
  // The header's hash algorithm byte (1 or 2).
  uint8_t HashAlgo = 0;

  // The OBJS chunk's start index and count; (0, 0) without one.
  std::pair<uint32_t, uint32_t> ObjRange() const { return {objStart, objCount}; }
  // The object artifacts: objCount paths from objStart.
  std::span<const std::string> ObjPaths() const;
  // The reference tables in stack order, oldest first.
  const std::vector<std::string>& RefPaths() const { return refStackOrder; }

  // Visits every reference table (OnReference) and then every object
  // artifact (OnObject), each at dir joined with its name, stopping at the
  // first failure ("visit ref: %w", "visit object: %w"; the context's end
  // counts as one).
  Error walk(const Context& ctx, const std::string& dir, ArtifactVisitor& visitor) const;

 private:
  friend Result<Manifest> ParseManifest(std::string_view data);

  uint32_t objStart = 0;
  uint32_t objCount = 0;
  std::vector<std::string> refStackOrder;
};

// Parses a manifest file's bytes. Every check of the layout has its own
// error text; on error there is no manifest. Paths are copied out of data.
Result<Manifest> ParseManifest(std::string_view data);

// Whether path may name an artifact: non-empty, of the characters a-z, 0-9,
// "." and "/", not beginning or ending with "/", without ".." or "//". Such
// a path cannot leave the directory it is relative to.
bool isValidManifestPath(std::string_view path);

// The path of name below the directory of its kind: kind, the first two
// characters of name and the rest, joined with "/". Names shorter than two
// characters fail.
Result<std::string> fanoutRelPath(std::string_view kind, std::string_view name);

// The path of the manifest file named hash, relative to `mvcc`: the
// fan-out of "manifests", for a hash that is lower-case hexadecimal of a
// SHA-1 or SHA-256 length. Hashes from outside (the pointer file, callers,
// Git) pass this check before they become file names.
Result<std::string> manifestRelPath(std::string_view hash);

}  // namespace ostrel::mvcc

#endif  // OSTREL_INTERNAL_GIT_MVCC_MANIFEST_H_
