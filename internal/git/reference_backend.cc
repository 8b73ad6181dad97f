/*
 * Builds three constant backends at program start and translates between them, their names and
 * their RPC values. Patterns come in two layers: a common set, then those that differ between
 * files and reftable. Copies of a backend share the compiled patterns through shared pointers, so
 * returning one by value compiles nothing again. Conversion back to an RPC value goes by name
 * alone.
 */
#include "internal/git/reference_backend.h"

#include "internal/base/format.h"
#include "internal/git/byte_pattern.h"
#include "internal/protoutil/protoutil.h"

namespace ostrel::git {
namespace {

ReferenceBackend::Pattern Compile(std::string_view pattern) { return CompileBytePattern(pattern); }

// The patterns both backends share.
ReferenceBackend CommonPatterns(std::string name) {
  ReferenceBackend b;
  b.InTransactionConflictRegex = Compile(R"(^fatal: .*: cannot process '(.*)' and '(.*)' at the same time\n$)");
  // The text before "cannot lock ref" is optional here, unlike in the pattern for a reference that
  // already exists.
  b.MismatchingStateRegex = Compile(R"(^fatal: (?:.*: )?cannot lock ref '(.*)': is at (.*) but expected (.*)\n$)");
  b.MultipleUpdatesRegex = Compile(R"(^fatal: .*: multiple updates for ref '(.*)' not allowed\n$)");
  b.RefInvalidFormatRegex = Compile(R"(^fatal: invalid ref format: (.*)\n$)");
  b.ReferenceAlreadyExistsRegex = Compile(R"(^fatal: .*: cannot lock ref '(.*)': reference already exists\n$)");
  b.ReferenceExistsConflictRegex = Compile(R"(^fatal: .*: '(.*)' exists; cannot create '(.*)'\n$)");
  b.Name = std::move(name);
  return b;
}

ReferenceBackend Files() {
  ReferenceBackend b = CommonPatterns("files");
  // With no "$" at the end, further lines may follow the first. A prefix, if present, must name
  // the reference being updated.
  b.NonCommitObjectRegex =
      Compile(R"(^fatal: (?:.*: cannot update ref '.*': )?trying to write non-commit object (.*) to branch '(.*)'\n)");
  b.NonExistentObjectRegex =
      Compile(R"(^fatal: (?:.*: cannot update ref '.*': )?trying to write ref '(.*)' with nonexistent object (.*)\n$)");
  // The shortest match in "(.+?)" ends the name at the first "': Unable to create '".
  b.RefLockedRegex = Compile(R"(^fatal: (prepare|commit): cannot lock ref '(.+?)': Unable to create '.*': File exists.)");
  // Not anchored at the start, since the lock path comes before these words. One alternative
  // matches, so one group stays empty.
  b.PackedRefsLockedRegex = Compile(R"((packed-refs\.lock': File exists\.\n)|(packed-refs\.new: File exists\n$))");
  return b;
}

ReferenceBackend Reftables() {
  ReferenceBackend b = CommonPatterns("reftable");
  b.NonCommitObjectRegex = Compile(R"(^fatal: (?:.*: )?trying to write non-commit object (.*) to branch '(.*)'\n)");
  b.NonExistentObjectRegex = Compile(R"(^fatal: (?:.*: )?trying to write ref '(.*)' with nonexistent object (.*)\n$)");
  // One group, against two for files: this message names no reference.
  b.RefLockedRegex = Compile(R"(^fatal: (prepare|commit): cannot lock references\n)");
  b.PackedRefsLockedRegex = Compile("");
  return b;
}

ReferenceBackend WithName(ReferenceBackend b, std::string name) {
  // b is a copy, so the backend passed in keeps its own name.
  b.Name = std::move(name);
  return b;
}

}  // namespace

const ReferenceBackend ReferenceBackendFiles = Files();
const ReferenceBackend ReferenceBackendReftables = Reftables();
// Must stay below the reftable constant: globals of one file are initialized in order, and an
// earlier copy would have no patterns.
const ReferenceBackend ReferenceBackendMVCC = WithName(ReferenceBackendReftables, "mvcc");

Result<ReferenceBackend> ReferenceBackendByName(std::string_view name) {
  if (name == "reftable") return ReferenceBackendReftables;
  if (name == "mvcc") return ReferenceBackendMVCC;
  if (name == "files") return ReferenceBackendFiles;
  return std::unexpected(Errorf("unknown reference backend: %q", name));
}

Result<ReferenceBackend> ReferenceBackendByProto(::ostrel::ReferenceBackend proto) {
  switch (proto) {
    case REFERENCE_BACKEND_UNSPECIFIED:
      return ReferenceBackend{};
    case REFERENCE_BACKEND_FILES:
      return ReferenceBackendFiles;
    case REFERENCE_BACKEND_REFTABLE:
      return ReferenceBackendReftables;
    case REFERENCE_BACKEND_MVCC:
      return ReferenceBackendMVCC;
    default:
      return std::unexpected(Errorf("unknown reference backend: %q", protoutil::EnumName(proto)));
  }
}

Result<::ostrel::ReferenceBackend> ReferenceBackendToProto(const ReferenceBackend& backend) {
  if (backend.Name.empty()) return REFERENCE_BACKEND_UNSPECIFIED;
  if (backend.Name == ReferenceBackendFiles.Name) return REFERENCE_BACKEND_FILES;
  if (backend.Name == ReferenceBackendReftables.Name) return REFERENCE_BACKEND_REFTABLE;
  if (backend.Name == ReferenceBackendMVCC.Name) return REFERENCE_BACKEND_MVCC;
  return std::unexpected(Errorf("unknown reference backend: %q", backend.Name));
}

std::string CreateRefURI(const ReferenceBackend& backend, std::string_view path) {
  std::string uri = backend.Name;
  uri += "://";
  uri += path;
  return uri;
}

}  // namespace ostrel::git
