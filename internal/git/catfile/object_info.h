// Object headers as `cat-file` reports them, and its reply for revisions
// that name no object.
//
// A `cat-file` process answers each request with a header line: the
// object's ID, type and size, or the revision followed by "missing" or
// "ambiguous", or, for a path of a commit that names a submodule entry, the
// entry's ID followed by "submodule". ParseObjectInfo reads one such line;
// the batch-command protocol ends it with NUL, the batch-check mode with a
// newline.
//
// Thread safety: values; ParseObjectInfo uses only the reader it is given.
#ifndef OSTREL_INTERNAL_GIT_CATFILE_OBJECT_INFO_H_
#define OSTREL_INTERNAL_GIT_CATFILE_OBJECT_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/bufio.h"
#include "internal/base/error.h"
#include "internal/git/object.h"
#include "internal/git/object_id.h"
#include "internal/structerr/structerr.h"

namespace ostrel::catfile {

// The header of one object.
struct ObjectInfo : public virtual git::ObjectInfo {
  ObjectInfo() = default;
  ObjectInfo(git::ObjectID oid, std::string type, int64_t size, std::string format)
      : Oid(std::move(oid)), Type(std::move(type)), Size(size), Format(std::move(format)) {}

  // Validated against the repository's hash.
  git::ObjectID Oid;
  // As reported: "blob", "tree", "commit" or "tag".
  std::string Type;
  int64_t Size = 0;
  // The repository's hash format: "sha1" or "sha256".
  std::string Format;

  bool IsBlob() const { return Type == "blob"; }
  git::ObjectID ObjectID() const override { return Oid; }
  int64_t ObjectSize() const override { return Size; }
  std::string ObjectType() const override { return Type; }

  friend bool operator==(const ObjectInfo& a, const ObjectInfo& b) {
    return a.Oid == b.Oid && a.Type == b.Type && a.Size == b.Size && a.Format == b.Format;
  }
};

// A revision that names no object: missing, ambiguous, or a submodule
// entry (whose ID is then the revision). Callers tell it apart by type
// (As<NotFoundError>) to give their own not-found answers.
class NotFoundError final : public ErrorNode, public structerr::ErrorMetadater {
 public:
  explicit NotFoundError(std::string revision) : Revision(std::move(revision)) {}
  // "object not found": the revision is in the metadata, not the text.
  std::string Message() const override { return "object not found"; }
  std::vector<structerr::MetadataItem> ErrorMetadata() const override { return {{"revision", Value(Revision)}}; }
  std::string TypeName() const override { return "catfile.NotFoundError"; }

  // The revision as `cat-file` echoed it.
  std::string Revision;
};

// Reads one header line ended by NUL (nulTerminated) or by a newline, and
// parses it for a repository of hash. Fails with NotFoundError for missing,
// ambiguous and submodule replies, "read info line: %w" when the line
// cannot be read, "parse object ID: %w", "parse object size: %w" or
// "invalid info line: %q" when it is malformed.
Result<ObjectInfo> ParseObjectInfo(const git::ObjectHash& hash, BufferedReader& r, bool nulTerminated);

// The header line without its terminator, parsed as ParseObjectInfo does.
Result<ObjectInfo> ParseObjectInfoLine(const git::ObjectHash& hash, std::string_view line);

}  // namespace ostrel::catfile

#endif  // OSTREL_INTERNAL_GIT_CATFILE_OBJECT_INFO_H_
