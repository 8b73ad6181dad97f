// Reference backends: how a repository stores its references ("files",
// "reftable", or the server's multi-version "mvcc"), and the patterns that
// classify what `update-ref` writes to standard error on each of them.
//
// The patterns are matched against the whole standard error of one
// `update-ref` process, without multi-line mode: "^" and "$" anchor at the
// start and end of the text, so a pattern ending in "\n$" only matches when
// that line is all there is.
//
// Thread safety: backends are immutable values sharing immutable compiled
// patterns; any number of threads may match with them.
#ifndef OSTREL_INTERNAL_GIT_REFERENCE_BACKEND_H_
#define OSTREL_INTERNAL_GIT_REFERENCE_BACKEND_H_

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "shared.pb.h"

namespace ostrel::git {

// A reference store. The default-constructed value, with an empty Name and
// no patterns, means "not specified".
struct ReferenceBackend {
  using Pattern = std::shared_ptr<const RE2>;

  // Two references of one transaction that Git cannot update together;
  // groups: first reference, second reference.
  Pattern InTransactionConflictRegex;
  // groups: reference, actual object ID, expected object ID.
  Pattern MismatchingStateRegex;
  // groups: reference.
  Pattern MultipleUpdatesRegex;
  // groups: object ID, reference.
  Pattern NonCommitObjectRegex;
  // groups: reference, object ID.
  Pattern NonExistentObjectRegex;
  // groups: reference.
  Pattern RefInvalidFormatRegex;
  // groups: the failed command word ("prepare" or "commit"), and for
  // "files" the reference.
  Pattern RefLockedRegex;
  // groups: reference.
  Pattern ReferenceAlreadyExistsRegex;
  // groups: existing reference, the reference that could not be created.
  Pattern ReferenceExistsConflictRegex;
  // For "files", groups 1 and 2 are the two ways Git reports the lock; the
  // other backends have no packed-refs file and their pattern is empty, so
  // it matches any text without reporting a lock.
  Pattern PackedRefsLockedRegex;

  // The name in Git's configuration (extensions.refstorage) and in
  // GIT_REFERENCE_BACKEND.
  std::string Name;

  friend bool operator==(const ReferenceBackend& a, const ReferenceBackend& b) { return a.Name == b.Name; }
};

extern const ReferenceBackend ReferenceBackendFiles;
extern const ReferenceBackend ReferenceBackendReftables;
// Uses the very patterns of the reftable backend.
extern const ReferenceBackend ReferenceBackendMVCC;

// The backend of a name ("files", "reftable", "mvcc", case-sensitive);
// "unknown reference backend: %q" for any other.
Result<ReferenceBackend> ReferenceBackendByName(std::string_view name);

// The backend of an RPC value. Unspecified gives the empty backend and no
// error, leaving the default to the caller; an undeclared value fails with
// "unknown reference backend: %q".
Result<ReferenceBackend> ReferenceBackendByProto(::ostrel::ReferenceBackend proto);

// The RPC value of a backend, by its name: unspecified for the empty
// backend; "unknown reference backend: %q" for a name that is none of the
// three.
Result<::ostrel::ReferenceBackend> ReferenceBackendToProto(const ReferenceBackend& backend);

// "<name>://<path>", the form in which Git takes a reference store; the path
// is not escaped.
std::string CreateRefURI(const ReferenceBackend& backend, std::string_view path);

}  // namespace ostrel::git

#endif  // OSTREL_INTERNAL_GIT_REFERENCE_BACKEND_H_
